"""clip_export_server beside a client that holds many connections open and
sends nothing on them, re-opening each one the service cuts: requests on
new connections are still answered. How fast is measured by
tests/bench/export_requests."""
import os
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
    """Holds `count` connections to the port, sending nothing; each one the
    service closes is opened again at once. Counts the re-openings."""

    def __init__(self, port, count):
        self.port = port
        self.socks = [self._connect() for _ in range(count)]
        self.reopened = 0
        self.changed = threading.Condition()
        self.over = threading.Event()
        self.thread = threading.Thread(target=self._hold, daemon=True)
        self.thread.start()

    def _connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=30)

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
        self.holder = IdleHolder(self.service.port, IDLE_CONNECTIONS)
        self.ping_and_status()
        # Once the service has cut each of them, and they came back.
        self.assertTrue(self.holder.wait_reopened(IDLE_CONNECTIONS), self.holder.reopened)
        self.ping_and_status()
        # The service still holds no thread for them: a task runs and its
        # status is read while they stay.
        task = self.service.create("cam1")
        self.assertEqual(self.service.wait_state(task, ("done",))["progress"], 100)


if __name__ == "__main__":
    unittest.main()
