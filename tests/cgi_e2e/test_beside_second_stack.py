"""The gateway's end-to-end suite while a second copy of the stack runs on
the same machine (the demo, kept busy with database requests and exports
through its own Apache): neither disturbs the other."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness

SUITE = ["test_web_cgi_gate", "test_export_and_ptz_routes", "test_backend_modules"]
USER, PASSWORD = "operator", "demo-pass"


class GatewaySuiteBesideTheDemo(unittest.TestCase):
    def test_suite_passes_and_the_demo_answers_throughout(self):
        if harness.E2E_LOGS:
            logs = os.path.join(harness.E2E_LOGS, "demo")
        else:
            logs = tempfile.mkdtemp(prefix="velmo-demo-logs-")
            self.addCleanup(shutil.rmtree, logs, ignore_errors=True)
        demo, printed = harness.start_demo(self, logs)
        base = re.search(r"WebCgiGate answers on (http://127\.0\.0\.1:\d+)", printed)
        self.assertIsNotNone(base, printed)
        base = base.group(1)

        done = threading.Event()
        failures, rounds = [], []

        def keep_the_demo_busy():
            while not done.is_set():
                for path in ("/getcameras",
                             "/api/v1/archive_record?id=5&time=2023-05-01T08:02:30"):
                    answer = harness.request(base + path, auth=(USER, PASSWORD))
                    if answer.status != 200 or answer.json().get("ErrorMessage") is not None:
                        failures.append((path, answer.status, answer.body))
                answer = harness.request(base + "/createarchivetask", method="POST",
                                         auth=(USER, PASSWORD),
                                         body={"CameraId": "5", "From": "2023-05-01T08:00:10",
                                               "To": "2023-05-01T08:00:15"})
                if answer.status != 200 or answer.json().get("State") != "Created":
                    failures.append(("/createarchivetask", answer.status, answer.body))
                rounds.append(1)
                time.sleep(0.2)

        busy = threading.Thread(target=keep_the_demo_busy)
        busy.start()
        try:
            suite = subprocess.run([sys.executable, "-m", "unittest"] + SUITE,
                                   cwd=os.path.dirname(os.path.abspath(__file__)),
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                   timeout=500)
        finally:
            done.set()
            busy.join()
        self.assertEqual(suite.returncode, 0, suite.stdout[-6000:])
        self.assertEqual(failures, [])
        self.assertGreater(len(rounds), 0)
        # The demo ran on throughout and stops as asked.
        self.assertIsNone(demo.poll(), demo.stdout.read() if demo.poll() is not None else "")
        demo.send_signal(signal.SIGTERM)
        rest, _ = demo.communicate(timeout=120)
        self.assertEqual(demo.returncode, 0, rest)


if __name__ == "__main__":
    unittest.main()
