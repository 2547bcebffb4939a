"""clip_export_server (or its stand-in with a fake export run) as a child
process of a test, on a free loopback port."""
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "cgi_e2e"))

import harness  # noqa: E402

BIN_DIR = harness.BIN_DIR
TESTS_DIR = os.path.join(harness.BUILD_DIR, "tests")
FAKE_PROGRAM = os.path.join(TESTS_DIR, "clip_export_server_fake")
PROGRAM = os.path.join(BIN_DIR, "clip_export_server")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ExportService:
    """Starts the program and waits until it listens; stdout is collected."""

    def __init__(self, export_dir, program=FAKE_PROGRAM, args=(), env=None, port=None):
        self.port = port or free_port()
        self.export_dir = export_dir
        self.argv = [program, "--ip", "127.0.0.1", "--port", str(self.port),
                     "--export-dir", export_dir] + list(args)
        self.proc = subprocess.Popen(self.argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=dict(os.environ, **(env or {})))
        self.lines = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        deadline = time.time() + 20
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("the export service ended at start: %s" % self.output())
            try:
                if self.get("/ping") == b"pong":
                    return
            except OSError:
                time.sleep(0.05)
        self.kill()
        raise RuntimeError("the export service did not answer /ping: %s" % self.output())

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)

    def output(self):
        return "".join(self.lines)

    def get(self, target):
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.port, target),
                                    timeout=30) as r:
            return r.read()

    def call(self, target):
        return json.loads(self.get(target))

    def create(self, camera, begin="2024-05-01T10:00:00", end="2024-05-01T10:05:00"):
        answer = self.call("/api/v1/export/create?id=%s&from=%s&to=%s" % (camera, begin, end))
        assert answer["State"] == "OK", answer
        return answer["Result"]["id"]

    def status(self, task):
        return self.call("/api/v1/export?id=" + task)["Result"]

    def wait_state(self, task, states, timeout=60, progress=None):
        deadline = time.time() + timeout
        while time.time() < deadline:
            status = self.status(task)
            if status["state"] in states and progress in (None, status["progress"]):
                return status
            time.sleep(0.05)
        raise AssertionError("task %s never reached %s: %s" % (task, states, status))

    def terminate(self, sig=signal.SIGTERM, timeout=30):
        """Sends the signal; the exit code."""
        self.proc.send_signal(sig)
        code = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=5)
        self._close()
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._reader.join(timeout=5)
        self._close()

    def _close(self):
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream and not stream.closed:
                stream.close()
