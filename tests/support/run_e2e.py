#!/usr/bin/env python3
"""Runs one end-to-end test for ctest and keeps its logs when it fails:

    run_e2e.py NAME COMMAND [ARG...]

The command gets a folder of its own for its logs in VELMO_E2E_LOGS (a new
folder in the temp folder, which Apache's user can reach; the private
Apache instances, the export services and the demo put their logs there).
When the command passes the folder is removed; when it fails the folder is
moved to BUILD_DIR/e2e-logs/NAME-<time> (VELMO_BUILD_DIR) and its path is
printed last. The command's exit code is this program's.
"""
import datetime
import os
import shutil
import subprocess
import sys
import tempfile


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    name, command = sys.argv[1], sys.argv[2:]
    logs = tempfile.mkdtemp(prefix="velmo-e2e-%s-" % name)
    # Apache's children (another user when run as root) pass through it to
    # their own folders.
    os.chmod(logs, 0o755)
    code = subprocess.call(command, env=dict(os.environ, VELMO_E2E_LOGS=logs))
    if code == 0:
        shutil.rmtree(logs, ignore_errors=True)
        return 0
    kept = logs
    build_dir = os.environ.get("VELMO_BUILD_DIR")
    if build_dir:
        target = os.path.join(build_dir, "e2e-logs", "%s-%s" % (
            name, datetime.datetime.now().strftime("%Y%m%d-%H%M%S-%f")))
        try:
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.move(logs, target)
            kept = target
        except OSError as error:
            print("run_e2e: the logs stay in %s (%s)" % (logs, error), flush=True)
    print("run_e2e: %s failed (exit code %d); its logs are kept in %s" % (name, code, kept),
          flush=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
