#!/bin/bash
# Runs a GoogleTest program (through run_gtest.sh) in a PID namespace of its
# own. The desktop tools' tests find programs by module name and stop them;
# in their own namespace they see, and can signal, only what they started,
# never a program of another test or user of the machine, and whatever they
# left running ends with them. Needs the right to create namespaces (root).
exec unshare --pid --fork --mount-proc "$(dirname "$0")/../support/run_gtest.sh" "$@"
