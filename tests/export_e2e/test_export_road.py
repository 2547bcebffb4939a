"""The whole road of an export through the real Apache, WebCgiGate and
clip_export_server, with the video server and the media server simulated
(export_road.py)."""
import os
import signal
import subprocess
import time
import unittest

from export_road import DAY, PASSWORD, USER, Road, harness, probe

RECORDINGS = [("cam5_10_00_00.avi", DAY.replace(hour=10), 4),
              ("cam5_10_00_04.avi", DAY.replace(hour=10, second=4), 4)]


class ExportRoad(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.road = Road(RECORDINGS, recording_options=["--audio-rate", "16000"])

    @classmethod
    def tearDownClass(cls):
        cls.road.stop()

    def setUp(self):
        self.road.media.configure()

    def test_export_download_and_remove(self):
        # Across the border of the two recordings, starting inside the first.
        task = self.road.create(DAY.replace(hour=10, second=1), DAY.replace(hour=10, second=7))
        status = self.road.wait(task)
        self.assertEqual(status["State"], "ReadyForDownload", status)
        self.assertEqual(status["Percents"], 100)
        self.assertEqual(status["Url"], "http://127.0.0.1:%d/%s.mp4" % (self.road.apache.port, task))
        target = self.road.download(status["Url"], os.path.join(self.road.work, task + ".mp4"))
        info = probe(target)
        codecs = sorted(s["codec_name"] for s in info["streams"])
        self.assertEqual(codecs, ["aac", "h264"])
        self.assertAlmostEqual(float(info["format"]["duration"]), 6.0, delta=1.1)

        removed = self.road.remove(task)
        self.assertEqual(removed, {"ArchiveTaskId": task, "ErrorMessage": None, "Success": True})
        self.assertFalse(os.path.exists(self.road.file_of(task)))

    def test_whole_second_spans_hold_every_frame(self):
        # The database keeps 10:00:04 a hair below the second; the export
        # still starts and ends on the frames of the whole seconds asked for.
        for first, last, frames in [(1, 7, 150), (4, 8, 100), (2, 4, 50), (0, 8, 200)]:
            with self.subTest(span=(first, last)):
                task = self.road.create(DAY.replace(hour=10, second=first),
                                        DAY.replace(hour=10, second=last))
                status = self.road.wait(task)
                self.assertEqual(status["State"], "ReadyForDownload", status)
                target = self.road.download(status["Url"], os.path.join(self.road.work, task + ".mp4"))
                out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v",
                                      "-show_entries", "packet=pts_time,flags", "-of", "csv=p=0",
                                      target], check=True, stdout=subprocess.PIPE, text=True).stdout
                packets = [line.split(",") for line in out.split()]
                self.assertEqual(len(packets), frames)
                self.assertEqual([round(float(p[0]) * 1000) for p in packets],
                                 [40 * i for i in range(frames)])
                self.assertEqual([i for i, p in enumerate(packets) if p[1].startswith("K")],
                                 list(range(0, frames, 25)))
                self.road.remove(task)

    def test_a_refused_media_server_fails_the_task_without_a_file(self):
        self.road.media.configure(refuse=True)
        task = self.road.create(DAY.replace(hour=10, second=1), DAY.replace(hour=10, second=3))
        status = self.road.wait(task)
        self.assertEqual((status["State"], status["ErrorMessage"]),
                         ("Error", "lost connection with the media server!"))
        self.assertFalse(os.path.exists(self.road.file_of(task)))
        self.road.remove(task)

    def test_a_span_without_records_fails_with_no_records(self):
        task = self.road.create(DAY.replace(hour=10), DAY.replace(hour=10, minute=5), camera="6")
        record = self.road.service.wait_state(task, ["done", "failed"])
        self.assertEqual((record["state"], record["message"]), ("failed", "no records"))
        self.assertFalse(os.path.exists(self.road.file_of(task)))
        self.road.remove(task)


class ExportRoadStop(unittest.TestCase):
    def test_sigterm_during_an_export_leaves_no_partial_file(self):
        road = Road(RECORDINGS[:1])
        try:
            # The media server goes silent after a few frames: the export
            # stays in the middle of its file until it is stopped.
            road.media.configure(faults=[{"mode": "silence", "after_frames": 10}])
            task = road.create(DAY.replace(hour=10), DAY.replace(hour=10, second=4))
            road.service.wait_state(task, ["working"])
            deadline = time.time() + 20
            while not os.path.exists(road.file_of(task)) and time.time() < deadline:
                time.sleep(0.05)
            self.assertTrue(os.path.exists(road.file_of(task)))
            self.assertEqual(road.service.terminate(signal.SIGTERM, timeout=60), 0)
            self.assertEqual(os.listdir(road.apache.doc_root), [])
        finally:
            road.stop()

    def test_sigkill_mid_export_leaves_only_a_partial_file_that_the_restart_removes(self):
        road = Road(RECORDINGS[:1])
        try:
            road.media.configure(faults=[{"mode": "silence", "after_frames": 10}])
            task = road.create(DAY.replace(hour=10), DAY.replace(hour=10, second=4))
            partial = road.file_of(task) + ".part"
            deadline = time.time() + 20
            while not os.path.exists(partial) and time.time() < deadline:
                time.sleep(0.05)
            self.assertTrue(os.path.exists(partial))
            # What an earlier run left: a finished export of a task nobody
            # knows any more, and a file of the operator's own.
            stale = os.path.join(road.apache.doc_root, "0b6c1f9e-3f43-4a8e-9d2c-7f1e0c5a9b21.mp4")
            own = os.path.join(road.apache.doc_root, "notes.txt")
            for path in (stale, own):
                with open(path, "w") as f:
                    f.write("left")
            road.service.kill()  # SIGKILL: no clean stop
            self.assertEqual(sorted(os.listdir(road.apache.doc_root)),
                             sorted(os.path.basename(p) for p in (partial, stale, own)))
            # Neither name of the half-written export is served.
            for url in (road.apache.url("/%s.mp4" % task), road.apache.url("/%s.mp4.part" % task)):
                answer = harness.request(url, auth=(USER, PASSWORD))
                self.assertIn(answer.status, (403, 404), url)

            road.restart_service()
            self.assertEqual(os.listdir(road.apache.doc_root), ["notes.txt"])
            self.assertEqual(road.status(task)["State"], "Error")  # unknown now
            # A remove of an id it does not know also deletes that id's file.
            with open(stale, "w") as f:
                f.write("left")
            removed = road.remove(os.path.basename(stale)[:-4])
            self.assertEqual(removed["Success"], True, removed)
            self.assertEqual(os.listdir(road.apache.doc_root), ["notes.txt"])
        finally:
            road.stop()


if __name__ == "__main__":
    unittest.main()
