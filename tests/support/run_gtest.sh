#!/bin/bash
# Runs a GoogleTest program for ctest (velmo_add_test). GoogleTest reports
# the tests of a suite whose set-up failed as "[  SKIPPED ]" and exits with
# 1; ctest's pattern for GoogleTest skips would then count them as skipped
# and the run as passed. Here the marker is renamed, so the exit code
# decides: a set-up that fails is a failed test.
exec "$@" > >(exec sed -u 's/\[  SKIPPED \]/[  SKIPPED (exit code decides) ]/') 2>&1
