#!/bin/bash
# Runs a GoogleTest program for ctest (velmo_add_test). GoogleTest reports
# the tests of a suite whose set-up failed as "[  SKIPPED ]" and exits with
# 1; ctest's pattern for GoogleTest skips would then count them as skipped
# and the run as passed. Here the marker is renamed, so the exit code
# decides: a set-up that fails is a failed test.
# ctest hands over only the first variable of a test's ENVIRONMENT list
# through gtest_discover_tests; the source folder is this script's own.
export VELMO_SOURCE_DIR="${VELMO_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}"
exec "$@" > >(exec sed -u 's/\[  SKIPPED \]/[  SKIPPED (exit code decides) ]/') 2>&1
