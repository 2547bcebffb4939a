"""The road of one export request, end to end on loopback: a client talks
to a private Apache; WebCgiGate creates the task on clip_export_server; the
export thread asks WebCgiGate (through Apache) for the archive description,
which comes from the simulated video server's database; the simulated media
server serves AVI recordings written by the product's own writer; the MP4
lands in Apache's document root and is downloaded through Apache.

Used by the end-to-end test, the demo (run this file) and the benchmark.

    python3 tests/export_e2e/export_road.py [BUILD_DIR]
"""
import argparse
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
if __name__ == "__main__":
    # Before the harness reads the build folder.
    _PARSER = argparse.ArgumentParser(
        description="One export along the whole road on loopback (Apache, WebCgiGate, "
                    "clip_export_server, simulated database and media server); prints the "
                    "task, its status, the download link and ffprobe's view of the file.")
    _PARSER.add_argument("build_dir", nargs="?", metavar="BUILD_DIR",
                         default=os.path.join(SOURCE_DIR, "build"),
                         help="the build folder (default: build in the checkout)")
    _BUILD_DIR = os.path.abspath(_PARSER.parse_args().build_dir)
    if not os.path.exists(os.path.join(_BUILD_DIR, "bin", "clip_export_server")):
        _PARSER.error("%s holds no built programs (bin/clip_export_server); build first: "
                      "cmake --build %s" % (_BUILD_DIR, _BUILD_DIR))
    os.environ["VELMO_BUILD_DIR"] = _BUILD_DIR
sys.path.insert(0, HERE)

from export_service import PROGRAM, ExportService, harness  # noqa: E402

USER, PASSWORD = "operator", "demo-pass"
CAMERA = "5"
DAY = datetime.datetime(2024, 5, 1)
ARCHIVE_COLUMNS = ["StartTime", "EndTime", "Path", "FileName", "FileSize"]


def ole(moment):
    """An OLE date (days since 1899-12-30) as the database keeps times."""
    return (moment - datetime.datetime(1899, 12, 30)).total_seconds() / 86400.0


def iso(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%S")


class MediaServer(harness.Simulator):
    """tests/media_server_sim as a child; it ends with its standard input."""

    def __init__(self, root):  # pylint: disable=super-init-not-called
        script = os.path.join(SOURCE_DIR, "tests", "media_server_sim", "media_server_sim.py")
        self.proc = subprocess.Popen([sys.executable, script, "--address", "127.0.0.1",
                                      "--port", "0", "--root", root],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     **harness.part_options())
        line = self.proc.stdout.readline().split()
        if not line or line[0] != "LISTENING":
            self.stop()
            raise RuntimeError("the media server simulator did not start: %s" % line)
        self.address, self.port = line[1], int(line[2])

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def configure(self, **config):
        answer = self.command("config " + json.dumps(config))
        if answer != "OK":
            raise RuntimeError("media server simulator: " + answer)

    def stop(self):
        super().stop()
        self.proc.stdout.close()


def make_recording(path, seconds, extra=()):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run([os.path.join(harness.BIN_DIR, "make_recording"), path,
                    "--seconds", str(seconds)] + list(extra),
                   check=True, stdout=subprocess.DEVNULL)


class Road:
    """Everything of the road, started; stop() ends it all.

    recordings: [(file name, start datetime, seconds)] of camera 5; the files
    lie in <work>/media/archive/YYYY_MM_DD/ as the database names them. Every
    other camera exists and has no recordings. service_env: more of the
    export service's environment.
    """

    def __init__(self, recordings, work=None, recording_options=(), service_args=(),
                 program=PROGRAM, reuse_recordings=None, service_env=None):
        self.service_env = dict(service_env or {})
        self.started = []
        self.own_work = work is None
        self.work = work or tempfile.mkdtemp(prefix="velmo-road-")
        if self.own_work:
            # Apache's children read the registry store in it.
            harness.share_with_web_server(self.work, 0o750)
        try:
            self._start(recordings, recording_options, service_args, program, reuse_recordings)
        except BaseException:
            self.stop()
            raise

    def _start(self, recordings, recording_options, service_args, program, reuse):
        media_root = reuse or os.path.join(self.work, "media")
        rows = []
        for name, start, seconds in recordings:
            folder = os.path.join(media_root, "archive", start.strftime("%Y_%m_%d"))
            path = os.path.join(folder, name)
            if not os.path.exists(path):
                make_recording(path, seconds, recording_options)
            end = start + datetime.timedelta(seconds=seconds)
            rows.append([repr(ole(start)), repr(ole(end)), "archive", name, os.path.getsize(path)])
        self.media = MediaServer(media_root)
        self.started.append(self.media)

        self.db = harness.VideoServer()
        self.started.append(self.db)
        self.db.configure(patterns=[
            [r"select Comps\.TCP_IP .* where cameras\.GIndex=\d+$",
             harness.table_text(["TCP_IP"], [["127.0.0.1"]])],
            [r"VideoArchive\.Path, FileName.*GIndex=%s\)" % CAMERA,
             harness.table_text(ARCHIVE_COLUMNS, rows)],
            [r"VideoArchive\.Path, FileName", harness.table_text(ARCHIVE_COLUMNS, [])],
        ])

        self.registry = os.path.join(self.work, "registry")
        # Apache first: its port is known once it listens. WebCgiGate reads
        # the settings at each request.
        self.apache = harness.ApacheInstance(harness.BIN_DIR, self.registry, tz="UTC",
                                             user=USER, password=PASSWORD)
        self.started.append(self.apache)
        self.apache.start()
        self._service_options = dict(
            program=program,
            args=["--api-ip", "127.0.0.1", "--api-port", str(self.apache.port),
                  "--api-login", USER] + list(service_args),
            env=dict(self.service_env, CLIP_EXPORT_API_PASSW=PASSWORD, TZ="UTC",
                     VELMO_REGISTRY_ROOT=self.registry))
        self.service = ExportService(self.apache.doc_root, **self._service_options)
        self.started.append(self.service)
        settings = {
            "DataBaseServerAddr": ("REG_SZ", self.db.address),
            "DataBaseServerPort": ("REG_DWORD", self.db.port),
            "ArchiveServerAddress": ("REG_SZ", "127.0.0.1"),
            "ArchiveServerPort": ("REG_DWORD", self.service.port),
            "MediaServerPort": ("REG_DWORD", self.media.port),
            "IPAddrForExportLinks": ("REG_SZ", "127.0.0.1"),
            "GlobalPort": ("REG_DWORD", self.apache.port),
        }
        for name, (reg_type, value) in settings.items():
            harness.set_setting(self.registry, name, reg_type, value)

    def restart_service(self):
        """Starts the export service again on its port, as after a crash;
        the one before must have ended."""
        self.started.remove(self.service)
        self.service = ExportService(self.apache.doc_root, port=self.service.port,
                                     **self._service_options)
        self.started.append(self.service)

    # --- the client's side ---------------------------------------------------
    def call(self, path, **kwargs):
        answer = harness.request(self.apache.url(path), auth=(USER, PASSWORD), **kwargs)
        if answer.status != 200:
            raise AssertionError("%s answered %d: %r" % (path, answer.status, answer.body))
        return answer.json()

    def create(self, begin, end, camera=CAMERA):
        created = self.call("/createarchivetask", method="POST",
                            body={"CameraId": camera, "From": iso(begin), "To": iso(end)})
        if created.get("State") != "Created":
            raise AssertionError("not created: %s" % created)
        return created["ArchiveTaskId"]

    def status(self, task):
        return self.call("/getarchivetaskstatus?archivetaskid=" + task)

    def wait(self, task, timeout=120):
        """Polls until the task is no longer working; its last status."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            status = self.status(task)
            if status["State"] != "Working":
                return status
            time.sleep(0.05)
        raise AssertionError("task %s still working after %d s" % (task, timeout))

    def download(self, url, path):
        answer = harness.request(url, auth=(USER, PASSWORD))
        if answer.status != 200:
            raise AssertionError("download of %s answered %d" % (url, answer.status))
        with open(path, "wb") as f:
            f.write(answer.body)
        return path

    def remove(self, task):
        return self.call("/removearchive?archivetaskid=" + task, method="DELETE")

    def file_of(self, task):
        return os.path.join(self.apache.doc_root, task + ".mp4")

    def stop(self):
        for part in reversed(self.started):
            try:
                part.kill() if isinstance(part, ExportService) else part.stop()
            except Exception:  # noqa: BLE001 - the rest must stop too
                pass
        self.started = []
        if self.own_work:
            shutil.rmtree(self.work, ignore_errors=True)


def probe(path):
    """ffprobe's view of a file: format duration and the streams' codecs."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                          "format=duration:stream=codec_type,codec_name,nb_frames,width,height",
                          "-of", "json", path], check=True, stdout=subprocess.PIPE, text=True)
    return json.loads(out.stdout)


def demo():
    recordings = [("cam5_10_00_00.avi", DAY.replace(hour=10), 6),
                  ("cam5_10_00_06.avi", DAY.replace(hour=10, second=6), 6)]
    road = Road(recordings, recording_options=["--audio-rate", "16000"])
    try:
        begin, end = DAY.replace(hour=10, second=2), DAY.replace(hour=10, second=10)
        print("export of camera %s from %s to %s through %s" % (CAMERA, iso(begin), iso(end),
                                                                road.apache.url()))
        task = road.create(begin, end)
        print("task:", task)
        status = road.wait(task)
        print("status:", json.dumps(status))
        if status["State"] != "ReadyForDownload":
            return 1
        print("download link:", status["Url"])
        target = road.download(status["Url"], os.path.join(road.work, "export.mp4"))
        print("ffprobe of the exported file:")
        print(json.dumps(probe(target), indent=2))
        print("remove:", json.dumps(road.remove(task)))
        return 0
    finally:
        road.stop()


if __name__ == "__main__":
    sys.exit(demo())
