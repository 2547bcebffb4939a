"""scripts/demo.py: every example works (--once), the logs and exports
stay, and a part that ends stops the demo."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "cgi_e2e"))

import harness  # noqa: E402

BUILD_DIR = harness.BUILD_DIR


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
        # The database answers by the span asked for: nothing in 2020, and
        # the record that holds 08:02:30.
        self.assertRegex(done.stdout, r"GET /api/v1/get_archive\?id=5&begin=2020\S+ -> 200 (?!.*cam5_)")
        self.assertRegex(done.stdout, r"GET /api/v1/archive_record\?id=5&time=2023-05-01T08:02:30 "
                                      r"-> 200 .*cam5_08_02_00\.avi")
        self.assertIn("When the demo stops, its logs and exports move to: " + logs, done.stdout)
        kept = kept_files(logs)
        for expected in (r"apache/error\.log", r"apache/access\.log",
                         r"videolog/WebCgiGate/\d{4}-\d\d-\d\d/\d+\.log",
                         r"videolog/clip_export_server/\d{4}-\d\d-\d\d/\d+\.log",
                         r"clip_export_server\.txt"):
            self.assertTrue(any(re.fullmatch(expected, f) for f in kept),
                            "%s not among %s" % (expected, kept))
        # The export downloaded stays with the logs; the removed one does not.
        task = re.search(r"GET http://127\.0\.0\.1:\d+/(\S+)\.mp4 -> 200", done.stdout).group(1)
        self.assertEqual([f for f in kept if f.startswith("exports/")],
                         ["exports/%s.mp4" % task])

    def test_a_part_that_ends_stops_the_demo(self):
        logs, demo, seen = start_demo(self)
        os.kill(child_running(demo.pid, "clip_export_server"), signal.SIGKILL)
        rest, _ = demo.communicate(timeout=120)
        self.assertIn("clip_export_server ended (killed by SIGKILL); the demo stops.", rest)
        self.assertEqual(demo.returncode, 1, seen + rest)
        self.assertIn("apache/error.log", kept_files(logs))

    def test_a_demo_killed_outright_leaves_its_parts_ending(self):
        logs, demo, seen = start_demo(self)
        work = os.path.dirname(re.search(r"Logs while the demo runs: (\S+)", seen).group(1))
        parts = [child_running(demo.pid, name) for name in ("clip_export_server", "rtsp_server")]
        demo.kill()
        demo.wait(60)
        # Apache runs as a daemon of its own; the test stops it as its
        # service would be stopped.
        with open(os.path.join(work, "apache", "httpd.pid")) as f:
            self.addCleanup(os.kill, int(f.read()), signal.SIGTERM)
        deadline = time.time() + 60
        while any(map(running, parts)) and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual([pid for pid in parts if running(pid)], [])


class DemoCtrlC(unittest.TestCase):
    def test_ctrl_c_keeps_an_export_made_through_the_printed_example(self):
        # In a process group of its own, as a terminal's foreground job is:
        # Ctrl+C is SIGINT to the whole group.
        logs, demo, seen = start_demo(self, process_group=0)
        running_logs = re.search(r"Logs while the demo runs: (\S+)", seen).group(1)

        def run_example(route, task=None):
            """The printed curl example of the route, run as a user would."""
            lines = [line.strip() for line in seen.splitlines()
                     if line.strip().startswith("curl") and route in line]
            self.assertEqual(len(lines), 1, seen)
            command = lines[0].replace("=ID", "=%s" % task)
            return json.loads(subprocess.run(command, shell=True, stdout=subprocess.PIPE,
                                             text=True, check=True, timeout=60).stdout)

        task = run_example("/createarchivetask")["ArchiveTaskId"]
        deadline = time.time() + 120
        status = {"State": "Working"}
        while status["State"] == "Working" and time.time() < deadline:
            status = run_example("/getarchivetaskstatus", task)
            time.sleep(0.2)
        self.assertEqual(status["State"], "ReadyForDownload", status)
        # The export service's output is written while it runs.
        with open(os.path.join(running_logs, "clip_export_server.txt")) as f:
            self.assertNotEqual(f.read(), "")

        os.killpg(demo.pid, signal.SIGINT)
        rest, _ = demo.communicate(timeout=120)
        self.assertEqual(demo.returncode, 0, seen + rest)
        self.assertIn("stopped; the logs and exports are in " + logs, rest)
        kept = kept_files(logs)
        self.assertIn("exports/%s.mp4" % task, kept)
        self.assertIn("clip_export_server.txt", kept)
        probed = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams",
                                 "v", "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0",
                                 os.path.join(logs, "exports", task + ".mp4")],
                                stdout=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual(probed.stdout.strip(), "3000")  # 08:00:30 to 08:02:30 at 25 a second


def start_demo(test, **popen):
    """The demo, started for the test until it waits for Ctrl+C: the folder
    its logs go to, the process and what it printed so far."""
    logs = tempfile.mkdtemp(prefix="velmo-demo-logs-")
    test.addCleanup(shutil.rmtree, logs, ignore_errors=True)
    return (logs,) + harness.start_demo(test, logs, **popen)


def kept_files(folder):
    return sorted(os.path.relpath(os.path.join(parent, name), folder)
                  for parent, _, files in os.walk(folder) for name in files)


def running(pid):
    """Whether pid runs (an ended process not yet reaped does not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def child_running(parent, program):
    """The pid of parent's child that runs program (a file name)."""
    deadline = time.time() + 30
    while time.time() < deadline:
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/stat" % pid) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                if ppid == parent and os.path.basename(os.readlink("/proc/%s/exe" % pid)) == program:
                    return int(pid)
            except (OSError, ValueError, IndexError):
                pass
        time.sleep(0.1)
    raise AssertionError("no %s child of %d" % (program, parent))


if __name__ == "__main__":
    unittest.main()
