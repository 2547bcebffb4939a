"""A service full of failed tasks, for the list benchmarks
(tests/bench/export_list_*): the service's archive API is a port where
nothing listens, so each task fails at once and stays listed."""
import http.client
import json
import os
import socket
import threading
import time

from export_service import PROGRAM, ExportService

MAKERS = 8  # connections that make the tasks
CREATE = "/api/v1/export/create?id=camera-%d&from=2024-05-01T10:00:00&to=2024-05-01T10:05:00"


def get(port, target, conn=None):
    """The body of a success answer; on a new connection when none is given."""
    own = conn is None
    if own:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        conn.request("GET", target)
        answer = conn.getresponse()
        body = answer.read()
        if answer.status != 200 or b'"State":"OK"' not in body[-20:]:
            raise RuntimeError("unexpected answer %d %r" % (answer.status, body[:200]))
        return body
    finally:
        if own:
            conn.close()


def in_parallel(count, work):
    """Runs work(i) on count threads; raises the first failure."""
    failures = []

    def run(i):
        try:
            work(i)
        except Exception as e:  # noqa: BLE001 (reported by the caller)
            failures.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise failures[0]


class FailingService:
    """The real service on a free port with `tasks` failed tasks, made
    MAKERS at a time; waits, without a list, until each has failed."""

    def __init__(self, folder, tasks, env=None):
        self._closed = socket.socket()  # bound, never listening: refused at once
        self._closed.bind(("127.0.0.1", 0))
        try:
            self.service = ExportService(os.path.join(folder, "exports"), program=PROGRAM,
                                         args=["-j", "2", "--api-ip", "127.0.0.1", "--api-port",
                                               str(self._closed.getsockname()[1])],
                                         env=env)
        except Exception:
            self._closed.close()
            raise
        self.port = self.service.port
        try:
            in_parallel(MAKERS, lambda i: self._make(range(i, tasks, MAKERS)))
        except Exception:
            self.close()
            raise

    def _make(self, numbers):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            ids = [json.loads(get(self.port, CREATE % n, conn))["Result"]["id"] for n in numbers]
            for task in ids:
                while b'"state":"failed"' not in get(self.port, "/api/v1/export?id=" + task, conn):
                    time.sleep(0.01)
        finally:
            conn.close()

    def close(self):
        self.service.kill()
        self._closed.close()
