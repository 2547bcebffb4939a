"""scripts/demo.py --once: every example works, and the logs stay."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("VELMO_BUILD_DIR", os.path.join(ROOT, "build"))


class DemoOnce(unittest.TestCase):
    def test_examples_work_and_logs_stay(self):
        logs = tempfile.mkdtemp(prefix="velmo-demo-logs-")
        self.addCleanup(shutil.rmtree, logs, ignore_errors=True)
        done = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "demo.py"), "--once",
                               "--logs", logs, BUILD_DIR],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=500)
        self.assertEqual(done.returncode, 0, done.stdout)
        # The download link answered the MP4 and ffprobe read it.
        self.assertRegex(done.stdout, r"GET http://127\.0\.0\.1:\d+/\S+\.mp4 -> 200")
        # Every frame of the two minutes asked for (08:00:30 to 08:02:30, at
        # 25 a second across two recording joins), none outside them.
        self.assertRegex(done.stdout, r'"codec_name": "h264",[^}]*"nb_frames": "3000"')
        # /getarchiveurl answered the demo's RTSP server, and it played.
        self.assertRegex(done.stdout, r"ffmpeg played rtsp://127\.0\.0\.1:\d+/archive\?id=5&\S+: "
                                      r"125 video frames")  # five seconds at 25 a second
        self.assertIn("Logs (kept when the demo ends): " + logs, done.stdout)
        kept = [os.path.relpath(os.path.join(folder, name), logs)
                for folder, _, files in os.walk(logs) for name in files]
        for expected in (r"apache/error\.log", r"apache/access\.log",
                         r"videolog/WebCgiGate/\d{4}-\d\d-\d\d/\d+\.log",
                         r"videolog/clip_export_server/\d{4}-\d\d-\d\d/\d+\.log",
                         r"clip_export_server\.txt"):
            self.assertTrue(any(re.fullmatch(expected, f) for f in kept),
                            "%s not among %s" % (expected, kept))


if __name__ == "__main__":
    unittest.main()
