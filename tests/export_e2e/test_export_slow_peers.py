"""clip_export_server against peers that stall: SIGTERM ends it within a
few seconds while its runs wait on a silent media server and on an archive
API that trickles its answer."""
import json
import os
import shutil
import signal
import socket
import tempfile
import threading
import time
import unittest

from export_service import PROGRAM, ExportService


class StallingArchiveApi:
    """An archive API on a free port. For camera "trickle" it sends one byte
    of an endless answer head every 0.3 s; for any other camera a whole
    description whose media server accepts connections and never answers."""

    def __init__(self):
        self.media = socket.socket()
        self.media.bind(("127.0.0.1", 0))
        self.media.listen(16)  # connections complete in the backlog, unanswered
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.over = threading.Event()
        self.connections = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.over.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(conn)
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                return
            head += chunk
        if b"id=trickle" in head:
            answer = b"HTTP/1.1 200 OK\r\n" + b"X" * 100000
            for i in range(len(answer)):
                if self.over.wait(0.3):
                    return
                try:
                    conn.sendall(answer[i:i + 1])
                except OSError:
                    return
        body = json.dumps({"State": "OK", "Result": {
            "ip": "127.0.0.1", "port": self.media.getsockname()[1],
            "ranges": [{"begin": "2024-05-01T10:00:00", "end": "2024-05-01T10:05:00",
                        "file": "1.avi"}]}}).encode()
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                     b"Connection: close\r\n\r\n%s" % (len(body), body))

    def close(self):
        self.over.set()
        for s in [self.listener, self.media] + self.connections:
            s.close()


class SlowPeers(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="velmo-export-")
        self.exports = os.path.join(self.work, "exports")
        self.api = StallingArchiveApi()
        self.service = None

    def tearDown(self):
        if self.service:
            self.service.kill()
        self.api.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def test_sigterm_ends_the_service_within_seconds_while_peers_stall(self):
        self.service = ExportService(self.exports, program=PROGRAM, args=[
            "-j", "3", "--api-ip", "127.0.0.1", "--api-port", str(self.api.port)],
            env={"VELMO_LOG_ROOT": os.path.join(self.work, "logs")})
        tasks = [self.service.create(camera) for camera in ("silent", "silent", "trickle")]
        for task in tasks:
            self.service.wait_state(task, ["working"], timeout=20)
        time.sleep(1)  # every run now waits on its peer
        begin = time.monotonic()
        self.assertEqual(self.service.terminate(signal.SIGTERM, timeout=60), 0)
        # Each stall alone lasts 10 s (the time-outs); before, they were waited
        # out one after the other. The stop takes a fraction of a second
        # (tests/bench/export_stop); the bound leaves room for a busy machine.
        self.assertLess(time.monotonic() - begin, 8.0)
        self.assertEqual(os.listdir(self.exports) if os.path.isdir(self.exports) else [], [])


if __name__ == "__main__":
    unittest.main()
