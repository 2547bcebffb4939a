"""A finished export reaches the disk before its name does: the real
service along the whole road (export_road.py), its fsync and rename calls
seen, and failed, by a preloaded library (sync_record.cpp)."""
import os
import shutil
import tempfile
import unittest

from export_road import DAY, Road
from export_service import TESTS_DIR

RECORDINGS = [("cam5_10_00_00.avi", DAY.replace(hour=10), 2)]
PRELOAD = os.path.join(TESTS_DIR, "export_sync_record.so")


class ExportSync(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        notes = tempfile.mkdtemp(prefix="velmo-sync-")
        cls.addClassCleanup(shutil.rmtree, notes, ignore_errors=True)
        cls.record = os.path.join(notes, "record.txt")
        cls.fail_file = os.path.join(notes, "fail.txt")
        cls.road = Road(RECORDINGS, service_env={"LD_PRELOAD": PRELOAD,
                                                 "VELMO_TEST_SYNC_RECORD": cls.record,
                                                 "VELMO_TEST_SYNC_FAIL": cls.fail_file})
        cls.addClassCleanup(cls.road.stop)

    def export(self, failing):
        """One export with fsync failing for paths that end in failing;
        the task's status record and the record's lines of its run."""
        with open(self.fail_file, "w") as f:
            f.write(failing)
        with open(self.record, "w"):
            pass
        task = self.road.create(DAY.replace(hour=10), DAY.replace(hour=10, second=2))
        status = self.road.service.wait_state(task, ["done", "failed"], timeout=120)
        with open(self.record) as f:
            lines = [line.rstrip("\n") for line in f if task in line or
                     line.rstrip("\n") == "fsync " + self.folder]
        return task, status, lines

    @property
    def folder(self):
        return os.path.realpath(self.road.apache.doc_root)

    def expected_calls(self, task):
        partial = os.path.join(self.road.apache.doc_root, task + ".mp4.part")
        return ["fsync " + os.path.realpath(partial),
                "rename %s %s" % (partial, partial[:-len(".part")]),
                "fsync " + self.folder]

    def test_the_file_is_synced_before_its_rename_and_the_folder_after(self):
        task, status, lines = self.export("")
        self.assertEqual((status["state"], status["progress"]), ("done", 100), status)
        self.assertEqual(lines, self.expected_calls(task))
        self.road.remove(task)

    def test_a_failed_sync_fails_the_export_with_its_reason_and_export_name(self):
        for failing, calls, left, reason in [
                (".mp4.part", 1, ".mp4.part", "Could not write %s.part to disk: "
                                              "Input/output error"),
                (self.folder, 3, ".mp4", "Could not write the name of %s to disk: "
                                         "Input/output error")]:
            with self.subTest(failing=failing):
                task, status, lines = self.export(failing)
                self.assertEqual(status["state"], "failed", status)
                # The answer names the file by its export name, never by its
                # place on the service's machine (the log does).
                self.assertEqual(status["message"], "%s.mp4 could not be finished: %s"
                                 % (task, reason % (task + ".mp4")))
                self.assertNotIn(self.road.apache.doc_root, status["message"])
                self.assertEqual(lines, self.expected_calls(task)[:calls])
                self.assertEqual([n for n in os.listdir(self.road.apache.doc_root) if task in n],
                                 [task + left])
                self.road.remove(task)
                self.assertEqual(os.listdir(self.road.apache.doc_root), [])


if __name__ == "__main__":
    unittest.main()
