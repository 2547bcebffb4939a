"""WebCgiGate crashes in the middle of sixteen requests at once, through the
tests' Apache: each crash leaves a full dump in the dump folder the web
server's user can write, without a hang, that lldb opens on the crashing
frame, and no process is left behind.

The crash comes from a preloaded library (crash_on_connect.cpp): the
program's first connect() writes through a null pointer, on its way to the
video server's database."""
import os
import pwd
import re
import shutil
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cgi_e2e"))

import harness  # noqa: E402
from apache_instance import WEB_USER, free_port  # noqa: E402

CONCURRENT = 16
# A full dump of WebCgiGate comes within 2 s of its crash on a quiet
# machine (make bench measures sixteen at once: tests/bench/crash_dump).
# This limit only catches a hand-over that hangs or waits out the writer's
# own time-out (30 s), on a busy machine.
CRASH_TO_DUMP_LIMIT_S = 20.0
PRELOAD = "libcrash_on_connect.so"


class CrashingApache(harness.ApacheInstance):
    """The tests' Apache with the crashing library preloaded into the CGI."""

    def _prepare(self):
        os.makedirs(self.cgi_dir, exist_ok=True)
        shutil.copy2(os.path.join(harness.BUILD_DIR, "lib", PRELOAD),
                     os.path.join(self.cgi_dir, PRELOAD))
        os.chmod(os.path.join(self.cgi_dir, PRELOAD), 0o755)
        super()._prepare()


def processes_running(path):
    """Ids of the processes whose program is `path`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/exe" % entry) == path:
                found.append(int(entry))
        except OSError:
            pass
    return found


class CrashThroughApache(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.registry = harness.temp_registry()
        cls.addClassCleanup(shutil.rmtree, cls.registry, ignore_errors=True)
        # Nobody listens there: the program crashes before it connects.
        harness.set_setting(cls.registry, "DataBaseServerAddr", "REG_SZ", "127.0.0.1")
        harness.set_setting(cls.registry, "DataBaseServerPort", "REG_DWORD", free_port())
        harness.enable_daily_log(cls.registry, level=5)
        cls.apache = CrashingApache(harness.BIN_DIR, cls.registry, tz="UTC")
        cls.addClassCleanup(cls.apache.stop)
        cls.crash_times = os.path.join(cls.apache.dir, "crash-times")
        os.makedirs(cls.crash_times)
        if harness.runs_as_root():
            www = pwd.getpwnam(WEB_USER)
            os.chown(cls.crash_times, www.pw_uid, www.pw_gid)
        cls.apache.extra_env["LD_PRELOAD"] = os.path.join(cls.apache.cgi_dir, PRELOAD)
        cls.apache.extra_env["VELMO_TEST_CRASH_TIMES"] = cls.crash_times
        cls.apache.start()

    def test_every_crash_of_sixteen_at_once_leaves_a_dump_that_lldb_opens(self):
        answers = []

        def ask():
            answers.append(harness.request(self.apache.url("/api/v1/get_cameras")).status)

        askers = [threading.Thread(target=ask) for _ in range(CONCURRENT)]
        for asker in askers:
            asker.start()
        for asker in askers:
            asker.join(timeout=300)
        self.assertEqual(len(answers), CONCURRENT)
        self.assertTrue(all(status >= 500 for status in answers), answers)

        crashed = sorted(int(name) for name in os.listdir(self.crash_times))
        self.assertEqual(len(crashed), CONCURRENT, "each request's program crashed")
        dumps = sorted(os.listdir(self.apache.dump_dir))
        self.assertEqual(len(dumps), CONCURRENT, "one dump per crash, no temporary file: %s" % dumps)
        program = os.path.join(self.apache.cgi_dir, "WebCgiGate")
        self.assertEqual(processes_running(program), [], "every crashed program has ended")
        self.assertEqual(processes_running(os.path.join(self.apache.cgi_dir, "vrdump")), [],
                         "no writer is left")

        pattern = re.compile(r"WebCgiGate_(\d+)_\d{4}-\d\d-\d\dT\d\d\.\d\d\.\d\d\.dmp$")
        for name in dumps:
            match = pattern.match(name)
            self.assertIsNotNone(match, name)
            pid = int(match.group(1))
            self.assertIn(pid, crashed)
            path = os.path.join(self.apache.dump_dir, name)
            with open(os.path.join(self.crash_times, str(pid))) as f:
                crash_time = int(f.read()) / 1e9
            elapsed = os.stat(path).st_mtime - crash_time
            print("WebCgiGate %d: crash to full dump %.0f ms" % (pid, elapsed * 1000), flush=True)
            self.assertLess(elapsed, CRASH_TO_DUMP_LIMIT_S, name)
            backtrace = subprocess.run(["lldb", "-b", "-c", path, "-o", "bt"],
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                       text=True, timeout=300).stdout
            self.assertIn("stop reason = signal SIGSEGV", backtrace, backtrace[:4000])
            self.assertIn("crashInsideRequest", backtrace, backtrace[:4000])
            self.assertIn("WebCgiGate`", backtrace, backtrace[:4000])


if __name__ == "__main__":
    unittest.main()
