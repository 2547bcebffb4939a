"""The export-task and PTZ routes of WebCgiGate through a private Apache,
with the export service and the PTZ service simulated."""
import base64
import http.client
import json
import os
import shutil
import tempfile
import unittest

import harness
from harness import compact_json, request

TASK_ID = "0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b"


class ExportAndPtzRoutes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Each clean-up is registered before what it undoes starts, so a
        # set-up that fails half-way leaves nothing behind.
        cls.registry = harness.temp_registry()
        cls.addClassCleanup(shutil.rmtree, cls.registry, ignore_errors=True)
        cls.certs = tempfile.mkdtemp(prefix="velmo-ptz-")
        cls.addClassCleanup(shutil.rmtree, cls.certs, ignore_errors=True)
        cls.export = harness.Simulator("export_service_sim.py", "--address", "127.0.0.1",
                                       "--port", "0")
        cls.addClassCleanup(cls.export.stop)
        harness.make_ptz_certificates(cls.certs)
        cls.ptz_record = os.path.join(cls.certs, "requests.jsonl")
        cls.ptz_script = os.path.join(cls.certs, "script.json")
        with open(cls.ptz_script, "w") as f:
            json.dump({"cameras": {"3": {"result": {"result": "notSupported", "reason": "no PTZ"}}},
                       "default": {"result": {"result": "ok", "x": 10, "y": 20, "z": 1}}}, f)
        cls.ptz = harness.Simulator(
            "ptz_service_sim.py", "--address", "127.0.0.1", "--port", "0",
            "--cert", os.path.join(cls.certs, "server.crt"),
            "--key", os.path.join(cls.certs, "server.key"),
            "--client-ca", os.path.join(cls.certs, "ca.crt"),
            "--script", cls.ptz_script, "--record", cls.ptz_record)
        cls.addClassCleanup(cls.ptz.stop)
        settings = {
            "ArchiveServerAddress": ("REG_SZ", "127.0.0.1"),
            "ArchiveServerPort": ("REG_DWORD", cls.export.port),
            "IPAddrForExportLinks": ("REG_SZ", "video.example.org"),
            "GlobalPort": ("REG_DWORD", 8080),
            "GlobalHttpsPort": ("REG_DWORD", 8443),
            "PTZServiceAddress": ("REG_SZ", "127.0.0.1"),
            "PTZServicePort": ("REG_DWORD", cls.ptz.port),
            "PTZClientCertificateBase": ("REG_SZ", os.path.join(cls.certs, "velmo")),
            "PTZServiceCAFile": ("REG_SZ", os.path.join(cls.certs, "ca.crt")),
        }
        for name, (reg_type, value) in settings.items():
            harness.set_setting(cls.registry, name, reg_type, value)
        # The daily log on (errors only): a refused request leaves its line.
        harness.enable_daily_log(cls.registry, level=1)
        cls.apache = harness.ApacheInstance(harness.BIN_DIR, cls.registry, tz="UTC")
        cls.addClassCleanup(cls.apache.stop)
        cls.apache.start()

    def setUp(self):
        self.export.post("/_sim/reset")

    def call(self, path, **kwargs):
        answer = request(self.apache.url(path), **kwargs)
        self.assertEqual(answer.status, 200)
        self.assertTrue(answer.length_is_exact(), dict(answer.headers))
        return answer

    def test_create_poll_and_remove_a_task(self):
        self.export.post("/_sim/config", {
            "next_ids": [TASK_ID],
            "create_steps": [{"state": "working", "progress": 40},
                             {"state": "done", "progress": 100}]})
        created = self.call("/createarchivetask", method="POST",
                            body={"CameraId": "5", "From": "2023-05-01T10:00:00",
                                  "To": "2023-05-01T10:05:00"})
        self.assertEqual(created.body, compact_json({
            "ArchiveTaskId": TASK_ID, "CameraId": "5", "ErrorMessage": None,
            "From": "2023-05-01T10:00:00", "State": "Created", "To": "2023-05-01T10:05:00"}))
        sent = [r for r in self.export.get_json("/_sim/requests")
                if r["path"] == "/api/v1/export/create"][0]["params"]
        self.assertEqual(sent, {"id": "5", "from": "2023-05-01T10:00:00", "to": "2023-05-01T10:05:00"})

        working = self.call("/getarchivetaskstatus?archivetaskid=" + TASK_ID).json()
        self.assertEqual((working["State"], working["Percents"]), ("Working", 40))
        done = self.call("/getarchivetaskstatus?archivetaskid=" + TASK_ID).json()
        self.assertEqual(done["State"], "ReadyForDownload")
        self.assertEqual(done["Url"], "http://video.example.org:8080/%s.mp4" % TASK_ID)

        removed = self.call("/removearchive?archivetaskid=" + TASK_ID, method="DELETE").json()
        self.assertEqual(removed, {"ArchiveTaskId": TASK_ID, "ErrorMessage": None, "Success": True})
        self.assertEqual(self.call("/removearchive?archivetaskid=" + TASK_ID).json(),
                         {"ErrorMessage": "Request error", "State": "Error"})  # GET, not DELETE

    def test_camera_id_that_is_not_utf8_is_a_request_error(self):
        # Read with replaced characters, it would name another camera.
        for camera in (b"5\xff", b"\\ud800"):
            with self.subTest(camera=camera):
                body = (b'{"CameraId":"%s","From":"2023-05-01T10:00:00","To":"2023-05-01T10:05:00"}'
                        % camera)
                answer = self.call("/createarchivetask", method="POST", body=body)
                self.assertEqual(answer.json(), {"ErrorMessage": "Request error", "State": "Error"})
        self.assertEqual(self.export.get_json("/_sim/requests"), [])

    def test_failed_export_without_records_gets_no_link(self):
        self.export.post("/_sim/config", {"tasks": [
            {"id": TASK_ID, "camera": "5", "state": "failed", "progress": 0, "message": "no records",
             "from": "2023-05-01T10:00:00", "to": "2023-05-01T10:05:00"}]})
        status = self.call("/getarchivetaskstatus?archivetaskid=" + TASK_ID).json()
        self.assertEqual((status["State"], status["ErrorMessage"]), ("Error", "no records"))
        self.assertNotIn("Url", status)

    def test_export_service_down_is_an_archive_task_error(self):
        self.export.post("/_sim/config", {"reset": True})
        self.assertEqual(self.call("/getarchivetaskstatus?archivetaskid=" + TASK_ID).json(),
                         {"ErrorMessage": "Archive task service error", "State": "Error"})

    def test_ptz_actions(self):
        answer = self.call("/execute?action=getposition&cameraid=5").json()
        self.assertEqual(answer, {"result": "ok", "x": 10, "y": 20, "z": 1,
                                  "ErrorMessage": None, "Success": True})
        with open(self.ptz_record) as f:
            calls = [json.loads(line) for line in f]
        self.assertEqual(calls[-1]["params"][0], 5)
        self.assertEqual(calls[-1]["client_certificate"], "velmo-client")
        # The camera answers that it cannot do it: not a success.
        self.assertEqual(self.call("/execute?action=getposition&cameraid=3").json(),
                         {"ErrorMessage": "", "State": "Error"})
        # An action outside the table is refused by the checks; nothing is sent.
        with open(self.ptz_record) as f:
            before = len(f.readlines())
        self.assertEqual(self.call("/execute?action=explode&cameraid=5").json(),
                         {"ErrorMessage": "Request error", "State": "Error"})
        with open(self.ptz_record) as f:
            self.assertEqual(len(f.readlines()), before)

    def send(self, method, path, headers, body=None):
        """One request with exactly these headers (and Basic authentication):
        (status, JSON answer)."""
        token = base64.b64encode(b"operator:demo-pass").decode()
        conn = http.client.HTTPConnection("127.0.0.1", self.apache.port, timeout=60)
        try:
            conn.request(method, path, body=body,
                         headers=dict(headers, Authorization="Basic " + token))
            answer = conn.getresponse()
            return answer.status, json.loads(answer.read())
        finally:
            conn.close()

    def export_requests(self):
        return [r for r in self.export.get_json("/_sim/requests") if not r["path"].startswith("/_")]

    def test_a_task_is_created_from_json_only(self):
        body = json.dumps({"CameraId": "5", "From": "2023-05-01T10:00:00",
                           "To": "2023-05-01T10:05:00"}).encode()
        for content_type, created in [
                ("application/json", True),
                ("application/json; charset=utf-8", True),
                ("application/json;charset=UTF-8", True),
                ("text/plain", False),
                ("text/plain; charset=utf-8", False),
                ("application/x-www-form-urlencoded", False),
                ("multipart/form-data; boundary=xyz", False),
                ("application/xml", False),
                (None, False)]:
            with self.subTest(content_type=content_type):
                self.export.post("/_sim/reset")
                headers = {"Content-Type": content_type} if content_type else {}
                status, answer = self.send("POST", "/createarchivetask", headers, body)
                self.assertEqual(status, 200)
                if created:
                    self.assertEqual(answer["State"], "Created", answer)
                    self.assertEqual(len(self.export_requests()), 1)
                else:
                    self.assertEqual(answer, {"ErrorMessage": "Request error", "State": "Error"})
                    self.assertEqual(self.export_requests(), [])

    def test_routes_that_change_something_refuse_cross_site_requests(self):
        own = "http://127.0.0.1:%d" % self.apache.port
        create = ("POST", "/createarchivetask",
                  json.dumps({"CameraId": "5", "From": "2023-05-01T10:00:00",
                              "To": "2023-05-01T10:05:00"}).encode())
        remove = ("DELETE", "/removearchive?archivetaskid=" + TASK_ID, None)
        execute = ("GET", "/execute?action=getposition&cameraid=5", None)
        status = ("GET", "/getarchivetaskstatus?archivetaskid=" + TASK_ID, None)
        refused = {"ErrorMessage": "Request error", "State": "Error"}
        for (method, path, body), headers, allowed in [
                (create, {}, True),  # curl, the desktop tools
                (create, {"Origin": own, "Sec-Fetch-Site": "same-origin"}, True),
                (create, {"Sec-Fetch-Site": "none"}, True),
                (create, {"Sec-Fetch-Site": "cross-site"}, False),
                (create, {"Origin": "http://evil.example.com"}, False),
                (create, {"Origin": "http://evil.example.com", "Sec-Fetch-Site": "cross-site"}, False),
                (create, {"Origin": "null"}, False),
                # Sent empty: Apache sets the variable to the empty text.
                (create, {"Origin": ""}, False),
                (create, {"Sec-Fetch-Site": ""}, False),
                (create, {"Origin": own + ":80"}, False),  # a second port
                (remove, {}, True),
                (remove, {"Origin": own}, True),
                (remove, {"Origin": "http://evil.example.com"}, False),
                (execute, {}, True),
                (execute, {"Sec-Fetch-Site": "same-origin"}, True),
                (execute, {"Sec-Fetch-Site": "cross-site"}, False),  # an <img> on another site
                (status, {"Sec-Fetch-Site": "cross-site"}, True),  # reads only
        ]:
            with self.subTest(method=method, path=path, headers=headers):
                self.export.post("/_sim/reset")
                self.export.post("/_sim/config", {"next_ids": [TASK_ID]})
                if body is not None:
                    headers = dict(headers, **{"Content-Type": "application/json"})
                with open(self.ptz_record) as f:
                    ptz_before = len(f.readlines())
                code, answer = self.send(method, path, headers, body)
                with open(self.ptz_record) as f:
                    ptz_calls = len(f.readlines()) - ptz_before
                service_calls = len(self.export_requests()) + ptz_calls
                if allowed:
                    self.assertEqual(code, 200, answer)
                    self.assertNotEqual(answer, refused)
                    self.assertEqual(service_calls, 1)
                else:
                    self.assertEqual((code, answer), (403, refused))
                    self.assertEqual(service_calls, 0)
        daily = ""
        for folder, _, files in os.walk(self.apache.daily_log_root):
            for name in files:
                with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                    daily += f.read()
        self.assertIn("Cross-site request refused: Origin:http://evil.example.com "
                      "Sec-Fetch-Site: Host:127.0.0.1:%d" % self.apache.port, daily)


if __name__ == "__main__":
    unittest.main()
