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


def _socket_inodes(pid):
    """The inodes of the sockets process pid holds open."""
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[len("socket:["):-1])
    except OSError:
        pass
    return inodes


def _loopback_sockets(local_port, state=None, remote_port=None):
    """The inodes of the IPv4 TCP sockets on local_port, in the state (hex,
    0A is LISTEN) and towards remote_port when given."""
    found = set()
    with open("/proc/net/tcp") as table:
        for line in list(table)[1:]:
            fields = line.split()
            # addresses as hex "0100007F:PORT"
            if int(fields[1].split(":")[1], 16) != local_port:
                continue
            if state is not None and fields[3] != state:
                continue
            if remote_port is not None and int(fields[2].split(":")[1], 16) != remote_port:
                continue
            found.add(fields[9])
    return found


def owns_listener(pid, port):
    """Whether process pid holds the socket listening on loopback port:
    an answer on the port may come from another copy of the stack that
    took the port first."""
    return bool(_loopback_sockets(port, state="0A") & _socket_inodes(pid))


def holds_connection(pid, port, client_port):
    """Whether process pid still holds its end of the connection from
    client_port to its port (a socket it has closed may live on in the
    system, without an owner, until what it was given is delivered)."""
    return bool(_loopback_sockets(port, remote_port=client_port) & _socket_inodes(pid))


class ExportService:
    """Starts the program and waits until it listens; stdout is collected.
    Without a port it takes a free one, and another when the one it chose
    was taken before the program could bind it. With output_file, each
    line of its output is also written there as it comes."""

    def __init__(self, export_dir, program=FAKE_PROGRAM, args=(), env=None, port=None,
                 output_file=None):
        self.export_dir = export_dir
        self.output_file = output_file
        for _ in range(10):
            self.port = port or free_port()
            if self._start(program, args, env):
                return
            if port or "cannot listen" not in self.output():
                raise RuntimeError("the export service ended at start: %s" % self.output())
        raise RuntimeError("the export service found no free port: %s" % self.output())

    def _start(self, program, args, env):
        """Whether the program listens on self.port; False when it ended."""
        self.argv = [program, "--ip", "127.0.0.1", "--port", str(self.port),
                     "--export-dir", self.export_dir] + list(args)
        self.proc = subprocess.Popen(self.argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, env=dict(os.environ, **(env or {})),
                                     **harness.part_options())
        self.lines = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        deadline = time.time() + 60
        while time.time() < deadline:
            if self.proc.poll() is not None:
                self._reader.join(timeout=5)
                self._close()
                return False
            try:
                if owns_listener(self.proc.pid, self.port) and self.get("/ping") == b"pong":
                    return True
            except OSError:
                pass
            time.sleep(0.05)
        self.kill()
        raise RuntimeError("the export service did not answer /ping: %s" % self.output())

    def _read(self):
        with open(self.output_file or os.devnull, "a") as echo:
            for line in self.proc.stdout:
                self.lines.append(line)
                echo.write(line)
                echo.flush()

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
        if self.proc.stdout.closed:
            return
        self.proc.stdout.close()
        if harness.E2E_LOGS:
            # Kept with the test's other logs (tests/support/run_e2e.py).
            name = "%s-%d-%d.txt" % (os.path.basename(self.argv[0]), self.port, self.proc.pid)
            with open(os.path.join(harness.E2E_LOGS, name), "w") as f:
                f.write(self.output())
