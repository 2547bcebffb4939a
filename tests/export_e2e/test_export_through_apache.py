"""WebCgiGate's export routes through a private Apache, against the export
service itself (with the fake export run, which writes a small file into
Apache's document root)."""
import base64
import http.client
import json
import os
import resource
import shutil
import tempfile
import time
import unittest

from export_service import ExportService, harness
from test_export_clients import IDLE_CONNECTIONS, IdleHolder

FROM, TO = "2024-05-01T10:00:00", "2024-05-01T10:05:00"
GATE_REFUSED = {"ErrorMessage": "Request error", "State": "Error"}
SERVICE_REFUSED = {"ErrorMessage": "cross-site request refused", "State": "error"}
# What a browser sends for an <img> of another site's page.
IMAGE = {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "no-cors", "Sec-Fetch-Dest": "image"}


def send(port, method, path, headers=None, body=None):
    """One request with exactly these headers (and Basic authentication):
    (status, JSON answer)."""
    token = base64.b64encode(b"operator:demo-pass").decode()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request(method, path, body=body,
                     headers=dict(headers or {}, Authorization="Basic " + token))
        answer = conn.getresponse()
        return answer.status, json.loads(answer.read())
    finally:
        conn.close()


class ExportRoutesAgainstTheService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.registry = harness.temp_registry()
        cls.addClassCleanup(shutil.rmtree, cls.registry, ignore_errors=True)
        # Apache first: its port is known once it listens. WebCgiGate reads
        # the settings at each request.
        cls.apache = harness.ApacheInstance(harness.BIN_DIR, cls.registry, tz="UTC")
        cls.addClassCleanup(cls.apache.stop)
        cls.apache.start()
        # The service's own log, for its refusals.
        harness.enable_daily_log(cls.registry, level=2)
        cls.service_logs = tempfile.mkdtemp(prefix="velmo-export-logs-")
        cls.addClassCleanup(shutil.rmtree, cls.service_logs, ignore_errors=True)
        cls.service = ExportService(cls.apache.doc_root,
                                    env={"VELMO_REGISTRY_ROOT": cls.registry,
                                         "VELMO_LOG_ROOT": cls.service_logs})
        cls.addClassCleanup(cls.service.kill)
        settings = {
            "ArchiveServerAddress": ("REG_SZ", "127.0.0.1"),
            "ArchiveServerPort": ("REG_DWORD", cls.service.port),
            "IPAddrForExportLinks": ("REG_SZ", "127.0.0.1"),
            "GlobalPort": ("REG_DWORD", cls.apache.port),
        }
        for name, (reg_type, value) in settings.items():
            harness.set_setting(cls.registry, name, reg_type, value)

    def call(self, path, **kwargs):
        answer = harness.request(self.apache.url(path), **kwargs)
        self.assertEqual(answer.status, 200, answer.body)
        return answer.json()

    def create(self, camera):
        created = self.call("/createarchivetask", method="POST",
                            body={"CameraId": camera, "From": FROM, "To": TO})
        self.assertEqual(created["State"], "Created", created)
        return created["ArchiveTaskId"]

    def poll(self, task, until, timeout=30):
        deadline = time.time() + timeout
        seen = []
        while time.time() < deadline:
            status = self.call("/getarchivetaskstatus?archivetaskid=" + task)
            seen.append(status["State"])
            if status["State"] == until:
                return status, seen
            time.sleep(0.1)
        self.fail("task %s never %s: %s" % (task, until, seen))

    def test_create_poll_download_and_remove(self):
        task = self.create("slow")
        status, seen = self.poll(task, "ReadyForDownload")
        self.assertIn("Working", seen)
        self.assertEqual(status["Percents"], 100)
        self.assertEqual(status["Url"], "http://127.0.0.1:%d/%s.mp4" % (self.apache.port, task))
        download = harness.request(status["Url"])
        self.assertEqual((download.status, download.body), (200, b"fake export of slow\n"))

        removed = self.call("/removearchive?archivetaskid=" + task, method="DELETE")
        self.assertEqual(removed, {"ArchiveTaskId": task, "ErrorMessage": None, "Success": True})
        self.assertFalse(os.path.exists(os.path.join(self.apache.doc_root, task + ".mp4")))
        self.assertEqual(harness.request(status["Url"]).status, 404)

    def test_status_calls_beside_idle_connections_to_the_service(self):
        # One client holds many connections to the service, sending nothing
        # (or one byte of a head) and opening each again as the service cuts
        # it; the gateway's calls still reach the service.
        for kind, sends in (("nothing sent", b""), ("one byte of a head", b"G")):
            with self.subTest(kind):
                holder = IdleHolder(self.service.port, IDLE_CONNECTIONS, sends)
                self.addCleanup(holder.close)
                task = self.create("cam1")
                self.poll(task, "ReadyForDownload")
                self.assertTrue(holder.wait_reopened(IDLE_CONNECTIONS), holder.reopened)
                status, _ = self.poll(task, "ReadyForDownload")
                self.assertEqual(status["Percents"], 100)
                holder.close()

    def test_the_service_logs_how_many_connections_it_holds(self):
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        lines = []
        for folder, _, names in os.walk(self.service_logs):
            for name in names:
                with open(os.path.join(folder, name), errors="replace") as log:
                    lines += [l for l in log if "connections at once" in l]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("descriptor limit %d: at most %d connections at once"
                      % (hard, min(4096, hard // 2)), lines[0])

    def test_remove_while_working(self):
        task = self.create("block")
        self.poll(task, "Working")
        started = time.time()
        removed = self.call("/removearchive?archivetaskid=" + task, method="DELETE")
        # Success: the service answered before the gateway gave up on it; the
        # bound catches a hang only.
        self.assertTrue(removed["Success"])
        self.assertLess(time.time() - started, 30)
        self.assertFalse(os.path.exists(os.path.join(self.apache.doc_root, task + ".mp4")))
        self.assertEqual(self.service.status(task)["state"], "nil")

    def test_failed_task_shows_its_message(self):
        task = self.create("fail")
        status, _ = self.poll(task, "Error")
        self.assertEqual(status["ErrorMessage"], "fake export failed")

    def tasks(self):
        return {t["id"] for t in self.service.call("/api/v1/exports")["Result"]}

    def test_acting_routes_refuse_requests_from_other_sites(self):
        service = "http://127.0.0.1:%d" % self.service.port
        gate = "http://127.0.0.1:%d" % self.apache.port
        evil = "http://evil.example"
        # (who, route, headers, served): "service" is the export service
        # itself, "gateway" WebCgiGate through Apache.
        rows = [
            ("service", "create", {}, True),  # the gateway, curl, scripts
            ("service", "create", dict(IMAGE, Origin=evil), False),
            ("service", "create", IMAGE, False),  # an <img> to loopback: no Origin
            ("service", "create", {"Sec-Fetch-Site": "CROSS-SITE"}, False),
            ("service", "create", {"Sec-Fetch-Site": "same-site"}, False),
            ("service", "create", {"Origin": evil}, False),  # fetch or a form
            ("service", "create", {"Origin": "null"}, False),
            ("service", "create", {"Origin": gate}, False),  # another port
            ("service", "create", {"Origin": "http://[::1]:%d" % self.service.port}, False),
            ("service", "create", {"Origin": "http://127.0.0.1.:%d" % self.service.port}, False),
            ("service", "create", {"Origin": service, "Sec-Fetch-Site": "same-origin"}, True),
            # Both apply one rule (common/cross_site.h): these differed once.
            ("service", "create", {"Origin": ""}, False),
            ("service", "create", {"Sec-Fetch-Site": ""}, False),
            ("service", "create", {"Origin": service + ":80"}, False),
            ("gateway", "create", {"Origin": ""}, False),
            ("gateway", "create", {"Sec-Fetch-Site": ""}, False),
            ("gateway", "create", {"Origin": gate + ":80"}, False),
            ("gateway", "create", {"Origin": gate}, True),
            ("service", "create", {"Sec-Fetch-Site": "none"}, True),
            ("service", "remove", {}, True),
            ("service", "remove", dict(IMAGE, Origin=evil), False),
            ("service", "remove", {"Sec-Fetch-Site": "same-site"}, False),
            ("service", "remove", {"Origin": service, "Sec-Fetch-Site": "same-origin"}, True),
            ("service", "status", IMAGE, True),  # reads only
            ("gateway", "create", {"Sec-Fetch-Site": "same-site"}, False),
            ("gateway", "create", {"Sec-Fetch-Site": "Same-Site", "Origin": gate}, False),
            ("gateway", "remove", {"Sec-Fetch-Site": "same-site"}, False),
            ("gateway", "execute", {"Sec-Fetch-Site": "same-site"}, False),
            ("gateway", "create", {"Sec-Fetch-Site": "same-origin", "Origin": gate}, True),
            ("gateway", "remove", {"Sec-Fetch-Site": "same-origin", "Origin": gate}, True),
        ]
        for who, route, headers, served in rows:
            with self.subTest(who=who, route=route, headers=headers):
                task = self.service.create("cam1") if route in ("remove", "status") else None
                before = self.tasks()
                if who == "service":
                    path = {"create": "/api/v1/export/create?id=cam1&from=%s&to=%s" % (FROM, TO),
                            "remove": "/api/v1/export/remove?id=%s" % task,
                            "status": "/api/v1/export?id=%s" % task}[route]
                    status, answer = send(self.service.port, "GET", path, headers)
                    refused = SERVICE_REFUSED
                else:
                    method, path, body = {
                        "create": ("POST", "/createarchivetask", json.dumps(
                            {"CameraId": "cam1", "From": FROM, "To": TO}).encode()),
                        "remove": ("DELETE", "/removearchive?archivetaskid=%s" % task, None),
                        "execute": ("GET", "/execute?action=getposition&cameraid=5", None),
                    }[route]
                    if body:
                        headers = dict(headers, **{"Content-Type": "application/json"})
                    status, answer = send(self.apache.port, method, path, headers, body)
                    refused = GATE_REFUSED
                after = self.tasks()
                if not served:
                    self.assertEqual((status, answer), (403 if who == "gateway" else 200, refused))
                    self.assertEqual(after, before)
                elif route == "create":
                    self.assertEqual(len(after - before), 1, answer)
                elif route == "remove":
                    self.assertEqual(after, before - {task}, answer)
                else:
                    self.assertEqual(answer["Result"]["id"], task)
                for left in after - before | ({task} & after):
                    self.service.call("/api/v1/export/remove?id=" + left)
        logs = ""
        for folder, _, names in os.walk(self.service_logs):
            for name in names:
                with open(os.path.join(folder, name), errors="replace") as f:
                    logs += f.read()
        self.assertIn("cross-site request refused: /api/v1/export/remove?id=", logs)
        self.assertIn(" Origin: http://evil.example Sec-Fetch-Site: cross-site Host: 127.0.0.1:%d"
                      % self.service.port, logs)

    def test_a_json_body_is_taken_in_every_spelling_of_its_type(self):
        body = json.dumps({"CameraId": "cam1", "From": FROM, "To": TO}).encode()
        for content_type, created in [
                ("application/json; charset=utf8", True),
                ("application/json;", True),
                ("APPLICATION/Json ;\tCharset=\"UTF8\"", True),
                ("application/json; charset=utf-16", False),
                ("text/plain; charset=utf-8", False)]:
            with self.subTest(content_type=content_type):
                before = self.tasks()
                status, answer = send(self.apache.port, "POST", "/createarchivetask",
                                      {"Content-Type": content_type}, body)
                if created:
                    self.assertEqual((status, answer["State"]), (200, "Created"), answer)
                    self.assertEqual(self.tasks() - before, {answer["ArchiveTaskId"]})
                    self.call("/removearchive?archivetaskid=" + answer["ArchiveTaskId"],
                              method="DELETE")
                else:
                    self.assertEqual((status, answer), (200, GATE_REFUSED))
                    self.assertEqual(self.tasks(), before)


if __name__ == "__main__":
    unittest.main()
