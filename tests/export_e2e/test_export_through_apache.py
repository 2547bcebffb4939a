"""WebCgiGate's export routes through a private Apache, against the export
service itself (with the fake export run, which writes a small file into
Apache's document root)."""
import os
import shutil
import time
import unittest

from export_service import ExportService, harness

FROM, TO = "2024-05-01T10:00:00", "2024-05-01T10:05:00"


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
        cls.service = ExportService(cls.apache.doc_root)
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


if __name__ == "__main__":
    unittest.main()
