"""What clients of clip_export_server get when it stops: an answer to a
request that had arrived is written whole, a create that arrives during the
stop gets the error answer, and a connection that waits for its next
request is closed without a word. The export run is the fake one
(fake_export_run.h)."""
import json
import os
import shutil
import signal
import socket
import tempfile
import time
import unittest

from export_service import ExportService, holds_connection, owns_listener

CREATE = "/api/v1/export/create?id=cam&from=2024-05-01T10:00:00&to=2024-05-01T10:05:00"
REFUSED = {"ErrorMessage": "enqueue on stopped ThreadPool", "State": "error"}
TASKS = 1200


def request(target):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % target).encode()


def read_to_end(conn, timeout=60):
    """Every byte until the service closes the connection (a reset counts
    as a close)."""
    conn.settimeout(timeout)
    data = b""
    while True:
        try:
            chunk = conn.recv(65536)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


def split_answers(data):
    """The answers in the bytes, each (status, headers, body); an answer cut
    short fails the test's assertion on the rest."""
    answers = []
    while data:
        head, found, rest = data.partition(b"\r\n\r\n")
        assert found, "an answer head without its end: %r" % data[:200]
        lines = head.decode().split("\r\n")
        headers = {k.strip().lower(): v.strip()
                   for k, _, v in (line.partition(":") for line in lines[1:])}
        length = int(headers["content-length"])
        assert len(rest) >= length, "a body of %d bytes cut at %d" % (length, len(rest))
        answers.append((int(lines[0].split()[1]), headers, rest[:length]))
        data = rest[length:]
    return answers


class Stop(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="velmo-export-")
        self.service = ExportService(os.path.join(self.work, "exports"))
        self.conns = []

    def tearDown(self):
        self.service.kill()
        for conn in self.conns:
            conn.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def connect(self, receive_buffer=None):
        conn = socket.socket()
        if receive_buffer:  # before connect, so that the window stays small
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        conn.connect(("127.0.0.1", self.service.port))
        self.conns.append(conn)
        return conn

    def stop_begins(self):
        """Sends SIGTERM and waits until the listener has closed: from then
        on the service refuses creates."""
        self.service.proc.send_signal(signal.SIGTERM)
        deadline = time.time() + 30
        while owns_listener(self.service.proc.pid, self.service.port):
            self.assertLess(time.time(), deadline, "the listener never closed")
            time.sleep(0.01)

    def assert_ends_cleanly(self):
        self.assertEqual(self.service.proc.wait(timeout=60), 0)

    def make_a_long_list(self):
        """Enough tasks with long camera ids that the list (about 8 MB)
        cannot go out while the client does not read."""
        for i in range(TASKS):
            self.service.create("%04d" % i + "c" * 7000)

    def test_a_steady_slow_reader_gets_the_whole_list_and_a_trickling_one_is_cut_off(self):
        self.make_a_long_list()
        for reader, read in [
                ("steady, 80 KB/s", self.read_steadily),
                # Far below the answer's least progress (30 KiB in a span
                # of 30 s): let go one span after its first bytes.
                ("a byte every half second", lambda: self.read_a_trickle(1)),
                # 512 B/s: the system takes more every few seconds, yet not
                # enough in a span.
                ("256 bytes every half second", lambda: self.read_a_trickle(256))]:
            with self.subTest(reader=reader):
                read()

    def read_steadily(self):
        # It takes 16 KB every 0.2 s for a while: far less than the
        # system's send buffer frees for a write to go on, but every bit of
        # it is progress. Then it reads the rest.
        conn = self.connect(receive_buffer=16384)
        conn.sendall(request("/api/v1/exports"))
        conn.settimeout(60)
        data = b""
        slow_until = time.time() + 7
        while time.time() < slow_until:
            data += conn.recv(16384)
            time.sleep(0.2)
        head = data.partition(b"\r\n\r\n")[0].decode()
        length = int(head.lower().split("content-length:")[1].split()[0])
        while len(data) - len(head) - 4 < length:
            chunk = conn.recv(1 << 20)
            self.assertTrue(chunk, "the list was cut at %d of %d bytes" % (len(data), length))
            data += chunk
        (status, _, body), = split_answers(data)
        self.assertEqual((status, len(json.loads(body)["Result"])), (200, TASKS))

    def read_a_trickle(self, size):
        # A small window, a few bytes every half second. The service lets
        # the connection go one span after its first bytes; the system may
        # still deliver what it had taken, so it is the service's end of the
        # connection that counts.
        conn = self.connect(receive_buffer=2048)
        client_port = conn.getsockname()[1]
        conn.sendall(request("/api/v1/exports"))
        conn.settimeout(60)
        begin = time.time()
        self.assertEqual(conn.recv(1), b"H")  # the service has it
        while holds_connection(self.service.proc.pid, self.service.port, client_port):
            self.assertLess(time.time() - begin, 60, "the trickling reader still holds its thread")
            try:
                conn.recv(size)
            except ConnectionResetError:
                pass
            time.sleep(0.5)
        conn.close()

    def test_a_client_that_takes_nothing_does_not_hold_the_stop(self):
        # The stop gives answers being written a bound; this client reads
        # nothing until the service has ended, and then gets what the
        # system had taken of its answer: the list cut short.
        self.make_a_long_list()
        conn = self.connect(receive_buffer=16384)
        conn.sendall(request("/api/v1/exports"))
        first = conn.recv(1)
        self.assertEqual(first, b"H")
        self.service.proc.send_signal(signal.SIGTERM)
        self.assert_ends_cleanly()
        head, _, body = (first + read_to_end(conn)).partition(b"\r\n\r\n")
        length = int(head.decode().lower().split("content-length:")[1].split()[0])
        self.assertLess(len(body), length)

    def test_pipelined_requests_behind_a_list_during_a_stop(self):
        # The stop comes while the service is writing the list. The request
        # behind it is answered with "Connection: close", and nothing after
        # that one is processed.
        for behind in ([CREATE], [CREATE, CREATE]):
            with self.subTest(behind=behind):
                if self.service.proc.poll() is not None:  # the row before stopped it
                    self.service = ExportService(os.path.join(self.work, "exports"))
                self.make_a_long_list()
                conn = self.connect(receive_buffer=16384)
                conn.sendall(request("/api/v1/exports") + b"".join(request(t) for t in behind))
                first = conn.recv(1)  # the list's answer is being written
                self.assertEqual(first, b"H")
                self.stop_begins()
                answers = split_answers(first + read_to_end(conn))
                self.assertEqual(len(answers), 2, [a[:2] for a in answers])
                (list_status, list_headers, list_body), (create_status, create_headers,
                                                         create_body) = answers
                self.assertEqual(list_status, 200)
                self.assertNotEqual(list_headers.get("connection"), "close")
                listed = json.loads(list_body)
                self.assertEqual(listed["State"], "OK")
                self.assertEqual(len(listed["Result"]), TASKS)
                self.assertEqual(create_status, 200)
                self.assertEqual(json.loads(create_body), REFUSED)
                self.assertEqual(create_headers.get("connection"), "close")
                self.assert_ends_cleanly()

    def test_a_create_on_an_idle_keep_alive_connection_after_the_stop(self):
        conn = self.connect()
        conn.sendall(request("/ping"))
        conn.settimeout(30)
        pong = b""
        while not pong.endswith(b"pong"):
            pong += conn.recv(4096)
        self.stop_begins()
        try:
            conn.sendall(request(CREATE))
        except (BrokenPipeError, ConnectionResetError):
            pass  # already closed: nothing was sent, nothing made
        answers = split_answers(read_to_end(conn))
        # Closed without an answer, or the whole error answer: never a task.
        for status, _, body in answers:
            self.assertEqual((status, json.loads(body)), (200, REFUSED))
        self.assertLessEqual(len(answers), 1)
        self.assert_ends_cleanly()

    def test_half_a_request_at_the_stop_gets_no_answer(self):
        conn = self.connect()
        conn.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        self.stop_begins()
        self.assertEqual(read_to_end(conn), b"")
        self.assert_ends_cleanly()


if __name__ == "__main__":
    unittest.main()
