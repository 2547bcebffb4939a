"""The export service as a program: command line, exit codes, stop signals
and what it keeps out of its output and logs. The export run is the fake one
(fake_export_run.h)."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

from export_service import FAKE_PROGRAM, ExportService, harness

PASSWORD = "Pa55-word-never-shown"


def run(*args, env=None):
    return subprocess.run([FAKE_PROGRAM] + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=30,
                          env=dict(os.environ, **(env or {})))


class CommandLine(unittest.TestCase):
    def test_help_and_version_end_with_zero(self):
        for args, expected, absent in [
                (["-h"], "Options:\n  -h [ --help ]", "commit:"),
                (["/h", "-v"], "Options:", "clip_export_server ("),
                (["--version"], "clip_export_server (", "Options:")]:
            with self.subTest(args=args):
                done = run(*args)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertTrue(done.stdout.startswith("cli args: %s %s " % (FAKE_PROGRAM,
                                                                             " ".join(args))))
                self.assertIn(expected, done.stdout)
                self.assertNotIn(absent, done.stdout)

    def test_a_command_line_error_ends_with_an_error_code(self):
        done = run("--threads", "4", "--port", "abc")
        self.assertEqual(done.returncode, 2)
        self.assertIn("abc", done.stderr)
        self.assertNotIn("listenning", done.stdout)

    def test_an_address_that_cannot_be_bound_ends_with_an_error_code(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            done = run("--ip", "127.0.0.1", "--port", str(port),
                       "--export-dir", tempfile.gettempdir())
        self.assertEqual(done.returncode, 1)
        self.assertIn("listenning on http://127.0.0.1:%d" % port, done.stdout)


class Running(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="velmo-export-")
        self.exports = os.path.join(self.work, "exports")
        self.logs = os.path.join(self.work, "logs")
        self.service = None

    def tearDown(self):
        if self.service:
            self.service.kill()
        shutil.rmtree(self.work, ignore_errors=True)

    def start(self, args=(), env=None):
        self.service = ExportService(self.exports, args=args, env=env)
        return self.service

    def test_sigterm_removes_every_task_and_its_file(self):
        service = self.start(["-j", "2"])
        done = service.create("cam1")
        service.wait_state(done, ["done"])
        blocked = service.create("block")
        service.wait_state(blocked, ["working"], progress=10)  # its file is written
        files = [os.path.join(self.exports, t + ".mp4") for t in (done, blocked)]
        self.assertTrue(all(os.path.exists(f) for f in files))
        self.assertEqual(service.terminate(signal.SIGTERM), 0)
        self.assertEqual(os.listdir(self.exports), [])

    def test_sigint_stops_the_service_too(self):
        service = self.start()
        self.assertEqual(service.terminate(signal.SIGINT), 0)

    def test_the_password_stays_out_of_output_and_logs(self):
        registry = os.path.join(self.work, "registry")
        harness.enable_daily_log(registry, level=3)
        env = {"VELMO_REGISTRY_ROOT": registry, "VELMO_LOG_ROOT": self.logs}
        service = self.start(["--api-login", "exporter", "--api-passw", PASSWORD], env=env)
        request = urllib_request_with_auth(service.port)
        self.assertEqual(request, b"pong")
        self.assertEqual(service.terminate(), 0)
        out = service.output()
        self.assertIn("--api-passw ***", out)
        self.assertIn("passw is empty = no", out)
        self.assertNotIn(PASSWORD, out)
        logs = self.read_logs()
        self.assertIn("HTTP @ ", logs)  # the request was logged ...
        self.assertIn("passw is empty = no", logs)
        self.assertNotIn(PASSWORD, logs)
        self.assertNotIn("c2VjcmV0", logs)  # ... without its credentials

    def test_an_answer_is_logged_with_its_first_part_and_its_size(self):
        registry = os.path.join(self.work, "registry")
        harness.enable_daily_log(registry, level=3)
        service = self.start(env={"VELMO_REGISTRY_ROOT": registry, "VELMO_LOG_ROOT": self.logs})
        for n in range(8):
            service.create("camera-%d" % n)
        answer = service.get("/api/v1/exports").decode()
        self.assertGreater(len(answer), 1024)
        self.assertEqual(service.terminate(), 0)
        logs = self.read_logs()
        self.assertIn("\n%s...(%d bytes)\n" % (answer[:512], len(answer)), logs)
        self.assertNotIn(answer[:513], logs)

    def read_logs(self):
        logs = ""
        for base, _, names in os.walk(self.logs):
            for name in names:
                with open(os.path.join(base, name), errors="replace") as f:
                    logs += f.read()
        return logs

    def test_the_password_may_come_from_the_environment(self):
        service = self.start(["--api-login", "exporter"],
                             env={"CLIP_EXPORT_API_PASSW": PASSWORD})
        self.assertEqual(service.terminate(), 0)
        self.assertIn("passw is empty = no", service.output())
        self.assertNotIn(PASSWORD, service.output())


def urllib_request_with_auth(port):
    import urllib.request
    req = urllib.request.Request("http://127.0.0.1:%d/ping" % port,
                                 headers={"Authorization": "Basic c2VjcmV0"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.read()


if __name__ == "__main__":
    unittest.main()
