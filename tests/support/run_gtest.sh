#!/bin/bash
# Runs a GoogleTest program for ctest (velmo_add_test):
#   run_gtest.sh [NAME=VALUE...] PROGRAM [ARG...]
# with the variables set in its environment (velmo_add_test passes the build
# and source folders). GoogleTest reports the tests of a suite whose set-up
# failed as "[  SKIPPED ]" and exits with 1; ctest's pattern for GoogleTest
# skips would then count them as skipped and the run as passed. Here the
# marker is renamed, so the exit code decides: a set-up that fails is a
# failed test.
exec env "$@" > >(exec sed -u 's/\[  SKIPPED \]/[  SKIPPED (exit code decides) ]/') 2>&1
