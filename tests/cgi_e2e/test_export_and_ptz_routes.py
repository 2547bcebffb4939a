"""The export-task and PTZ routes of WebCgiGate through a private Apache,
with the export service and the PTZ service simulated."""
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


if __name__ == "__main__":
    unittest.main()
