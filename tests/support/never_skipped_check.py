"""Checks that a GoogleTest set-up that fails fails under ctest.

GoogleTest prints "[  SKIPPED ]" for the tests of a suite whose set-up
failed; ctest's pattern for GoogleTest skips would then report them as
skipped and the run as passed. velmo_add_test runs every GoogleTest program
through run_gtest.sh, which leaves the verdict to the exit code. This check
runs a program whose set-up fails through that wrapper, and makes sure every
registered GoogleTest test goes through it.

Usage (ctest runs it in the build folder): never_skipped_check.py WRAPPER PROBE"""
import json
import re
import subprocess
import sys

wrapper, probe = sys.argv[1], sys.argv[2]
run = subprocess.run([wrapper, "VELMO_PROBE=1", probe], stdout=subprocess.PIPE, text=True)
problems = []
if run.returncode == 0:
    problems.append("a failed set-up exited with 0")
if re.search(r"\[  SKIPPED \]", run.stdout):
    problems.append("a failed set-up still matches ctest's skip pattern:\n" + run.stdout)

listing = json.loads(subprocess.run(["ctest", "--show-only=json-v1"], check=True,
                                    stdout=subprocess.PIPE, text=True).stdout)
for test in listing["tests"]:
    command = test.get("command", [])
    if any(arg.startswith("--gtest_filter=") for arg in command) and (
            not command or not command[0].endswith("run_gtest.sh")):
        problems.append("not run through run_gtest.sh: " + test["name"])
if problems:
    print("\n".join(problems))
    sys.exit(1)
print("a failed set-up fails; %d tests checked" % len(listing["tests"]))
