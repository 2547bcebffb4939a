"""clip_export_server beside a client that holds many connections open and
sends nothing on them (or a byte of a head), re-opening each one the
service cuts: requests on new connections are still answered. How fast is
measured by tests/bench/export_idle_clients."""
import os
import resource
import select
import shutil
import socket
import tempfile
import threading
import unittest

from export_service import ExportService

# A scaled-down number: the benchmark holds 1,000.
IDLE_CONNECTIONS = 300


class IdleHolder:
    """Holds `count` connections to the port, sending `sends` on each and
    then nothing; each one the service closes is opened again at once.
    Counts the re-openings."""

    def __init__(self, port, count, sends=b""):
        self.port = port
        self.sends = sends
        self.socks = [self._connect() for _ in range(count)]
        self.reopened = 0
        self.changed = threading.Condition()
        self.over = threading.Event()
        self.thread = threading.Thread(target=self._hold, daemon=True)
        self.thread.start()

    def _connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        sock.sendall(self.sends)
        return sock

    def _hold(self):
        while not self.over.is_set():
            ready, _, _ = select.select(self.socks, [], [], 0.1)
            for sock in ready:
                try:
                    data = sock.recv(4096)
                except OSError:
                    data = b""
                if data:
                    raise AssertionError("an idle connection got %r" % data)
                sock.close()
                self.socks[self.socks.index(sock)] = self._connect()
                with self.changed:
                    self.reopened += 1
                    self.changed.notify_all()

    def wait_reopened(self, count):
        with self.changed:
            return self.changed.wait_for(lambda: self.reopened >= count, timeout=120)

    def close(self):
        self.over.set()
        self.thread.join()
        for sock in self.socks:
            sock.close()


class IdleConnections(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="velmo-export-")
        self.service = ExportService(os.path.join(self.work, "exports"))
        self.holder = None

    def tearDown(self):
        if self.holder:
            self.holder.close()
        self.service.kill()
        shutil.rmtree(self.work, ignore_errors=True)

    def ping_and_status(self):
        for _ in range(10):
            self.assertEqual(self.service.get("/ping"), b"pong")
        status = self.service.status("0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b")
        self.assertEqual(status["state"], "nil")

    def test_requests_are_answered_beside_idle_connections(self):
        for kind, sends in (("nothing sent", b""), ("one byte of a head", b"G")):
            with self.subTest(kind):
                self.holder = IdleHolder(self.service.port, IDLE_CONNECTIONS, sends)
                self.ping_and_status()
                # Once the service has cut each of them, and they came back.
                self.assertTrue(self.holder.wait_reopened(IDLE_CONNECTIONS),
                                self.holder.reopened)
                self.ping_and_status()
                # The service still holds no thread for them: a task runs and
                # its status is read while they stay.
                task = self.service.create("cam1")
                self.assertEqual(self.service.wait_state(task, ("done",))["progress"], 100)
                self.holder.close()
                self.holder = None


class DescriptorLimit(unittest.TestCase):
    """Started with the soft descriptor limit that a service manager or a
    desktop session gives (1,024), the service raises it to the hard limit,
    so that 1,000 idle connections of one client fit beside a request."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="velmo-export-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        self.assertGreaterEqual(hard, 2 * 1024 + 2 * 1000, "the hard limit is too low to tell")
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
        try:
            self.service = ExportService(os.path.join(self.work, "exports"))
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        self.addCleanup(self.service.kill)
        self.hard = hard

    def test_the_limit_is_raised_and_idle_connections_are_kept(self):
        with open("/proc/%d/limits" % self.service.proc.pid) as limits:
            line = next(l for l in limits if l.startswith("Max open files"))
        self.assertEqual(line.split()[3:5], [str(self.hard)] * 2)
        idle = [socket.create_connection(("127.0.0.1", self.service.port), timeout=30)
                for _ in range(1000)]
        try:
            self.assertEqual(self.service.get("/ping"), b"pong")
            # None of them has given way to the request (at half of 1,024
            # the first 488 would have).
            ended, _, _ = select.select(idle, [], [], 0)
            self.assertEqual(len(ended), 0)
        finally:
            for sock in idle:
                sock.close()


if __name__ == "__main__":
    unittest.main()
