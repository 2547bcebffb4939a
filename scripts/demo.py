#!/usr/bin/env python3
"""The main job on loopback: WebCgiGate behind a private Apache, the real
clip_export_server, an RTSP server of recorded archive, and simulated outside
servers (the video server's database, the media server, the PTZ service).

Prints the routes and example curl commands with the demo login, answers
them until Ctrl+C or until one of its parts ends (it names the part), then
stops everything it started. With --once it runs the examples itself (an
export downloaded and read by ffprobe, the archive address played by
ffmpeg) and exits; it fails when one of them fails.

Everything the demo's Apache reads or writes lies in a folder of the
demo's own in the temp folder; no other folder's permissions change. When
the demo stops, the logs and the exports are moved to a folder under the
build tree, which the demo names.
"""
import argparse
import datetime
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "cgi_e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "export_e2e"))

import harness  # noqa: E402
from apache_instance import ROUTES  # noqa: E402
from export_road import MediaServer, make_recording, ole, probe  # noqa: E402
from export_service import ExportService  # noqa: E402

USER, PASSWORD = "operator", "demo-pass"
DAY = datetime.datetime(2023, 5, 1)
# Camera 5's recordings: three minutes from 08:00, one file a minute, as the
# database lists them ("archive" is their folder under the media server's
# root). Camera 7 has none.
RECORDINGS = [("cam5_08_%02d_00.avi" % m, DAY.replace(hour=8, minute=m), 60) for m in range(3)]
BEGIN = RECORDINGS[0][1]
END = RECORDINGS[-1][1] + datetime.timedelta(seconds=RECORDINGS[-1][2])
EXPORT_SPAN = ("2023-05-01T08:00:30", "2023-05-01T08:02:30")
ARCHIVE_COLUMNS = ["StartTime", "EndTime", "Path", "FileName", "FileSize"]


def iso(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%S")


def video_server_config(rows):
    """The database: two cameras; camera 5's recordings answered by the
    span each query asks for (tests/simulators/video_server_sim.py)."""
    cameras = [
        [1, 5, "Gate", "<Camera><RecordParams><VideoRequest>rtsp://10.0.0.5/main</VideoRequest>"
                       "</RecordParams></Camera>", 80, "viewer;c2VjcmV0"],
        [2, 7, "Двор", "<Camera><RecordParams><VideoRequest>rtsp://10.0.0.7/main</VideoRequest>"
                       "</RecordParams></Camera>", 80, "viewer;c2VjcmV0"],
    ]
    return {
        "cameras_state": harness.table_text(["GIndex", "CamNumber", "State"], [[5, 1, 1], [7, 2, 0]]),
        "patterns": [
            [r"TCP_IP .*GIndex=(5|7)$", harness.table_text(["TCP_IP"], [["127.0.0.1"]])],
            [r"TCP_IP ", harness.table_text(["TCP_IP"], [])],
            [r"FROM Cameras c", harness.table_text(
                ["ID", "GIndex", "Name", "Settings", "GType", "vInspParams"], cameras)],
        ],
        "archive": {"5": rows, "7": []},
    }


class Demo:
    def __init__(self, build_dir, kept_logs):
        build_dir = os.path.abspath(build_dir)
        harness.BIN_DIR = os.path.join(build_dir, "bin")
        self.build_dir = build_dir
        self.kept_logs = kept_logs
        self.started = []
        # The demo's own folder: Apache's children (the web server's group)
        # read the programs, certificates and registry store here and write
        # the logs and exports; other local users see nothing.
        self.work = tempfile.mkdtemp(prefix="velmo-demo-")
        harness.share_with_web_server(self.work, 0o750)
        self.logs = os.path.join(self.work, "logs")
        os.makedirs(self.logs)
        self.registry = os.path.join(self.work, "registry")
        self.env = dict(os.environ, TZ=os.environ.get("TZ", "UTC"))

    def recordings(self):
        """Camera 5's recordings, kept in the build tree (the media server's
        root) and made again only when their maker is newer than they are.
        Each is written beside its place under a name of its own and
        renamed into it, so neither a stopped run nor two demos starting at
        once leave a half-made recording to be taken for a whole one."""
        media_root = os.path.join(self.build_dir, "demo-recordings")
        maker = os.path.getmtime(os.path.join(harness.BIN_DIR, "make_recording"))
        files = []
        for name, start, seconds in RECORDINGS:
            path = os.path.join(media_root, "archive", start.strftime("%Y_%m_%d"), name)
            if not os.path.exists(path) or os.path.getmtime(path) < maker:
                os.makedirs(os.path.dirname(path), exist_ok=True)
                handle, making = tempfile.mkstemp(suffix=".avi", dir=os.path.dirname(path))
                os.close(handle)
                try:
                    make_recording(making, seconds, ["--audio-rate", "16000"])
                    os.replace(making, path)
                finally:
                    if os.path.exists(making):
                        os.unlink(making)
            files.append(path)
        return media_root, files

    def start(self):
        media_root, files = self.recordings()
        rows = []
        for (name, start, seconds), path in zip(RECORDINGS, files):
            end = start + datetime.timedelta(seconds=seconds)
            rows.append([ole(start), ole(end), "archive", name, os.path.getsize(path)])
        self.media = MediaServer(media_root)
        self.started.append(self.media)
        db = harness.VideoServer()
        self.started.append(db)
        db.configure(**video_server_config(rows))
        ptz = self.start_ptz_service()
        rtsp_port = self.rtsp_port = self.start_rtsp_server(files)

        # Apache first: its port is known once it listens. WebCgiGate reads
        # the settings at each request.
        self.apache = harness.ApacheInstance(harness.BIN_DIR, self.registry, tz=self.env["TZ"],
                                             user=USER, password=PASSWORD, log_root=self.logs,
                                             instance_dir=os.path.join(self.work, "apache"))
        self.apache.start()
        harness.enable_daily_log(self.registry, level=4)
        # The real export service: it asks WebCgiGate (through Apache) for
        # the archive description and writes the MP4 into Apache's document
        # root; its daily log lies beside WebCgiGate's.
        self.export = ExportService(
            self.apache.doc_root, program=os.path.join(harness.BIN_DIR, "clip_export_server"),
            args=["--api-ip", "127.0.0.1", "--api-port", str(self.apache.port),
                  "--api-login", USER],
            env={"CLIP_EXPORT_API_PASSW": PASSWORD, "TZ": self.env["TZ"],
                 "VELMO_REGISTRY_ROOT": self.registry,
                 "VELMO_LOG_ROOT": self.apache.daily_log_root},
            output_file=os.path.join(self.logs, "clip_export_server.txt"))
        self.started.append(self.export)
        settings = {
            "DataBaseServerAddr": ("REG_SZ", db.address), "DataBaseServerPort": ("REG_DWORD", db.port),
            "ArchiveServerAddress": ("REG_SZ", "127.0.0.1"),
            "ArchiveServerPort": ("REG_DWORD", self.export.port),
            "MediaServerPort": ("REG_DWORD", self.media.port),
            "GlobalPort": ("REG_DWORD", self.apache.port),
            # /getliveurl and /getarchiveurl answer addresses of the RTSP server.
            "GlobalIPAddres": ("REG_SZ", "127.0.0.1"), "GlobalRTSPPort": ("REG_DWORD", rtsp_port),
            "IPAddrForExportLinks": ("REG_SZ", "127.0.0.1"),
            "PTZServiceAddress": ("REG_SZ", "127.0.0.1"), "PTZServicePort": ("REG_DWORD", ptz.port),
            "PTZClientCertificateBase": ("REG_SZ", os.path.join(self.work, "ptz", "velmo")),
            "PTZServiceCAFile": ("REG_SZ", os.path.join(self.work, "ptz", "ca.crt")),
        }
        for name, (reg_type, value) in settings.items():
            harness.set_setting(self.registry, name, reg_type, value)
        self.parts = [("Apache", self.apache_ended), ("clip_export_server", self.export.proc.poll),
                      ("rtsp_server", self.rtsp.poll),
                      ("the media server simulator", self.media.proc.poll),
                      ("the database simulator", db.proc.poll),
                      ("the PTZ service simulator", ptz.proc.poll)]

    def apache_ended(self):
        """None while Apache runs, else how it ended (not known)."""
        pid = self.apache.pid()
        try:
            if pid is not None:
                os.kill(pid, 0)
                return None
        except ProcessLookupError:
            pass
        return "how is not known"

    def ended_part(self):
        """The name of a part that has ended and how it ended, or None."""
        for name, poll in self.parts:
            code = poll()
            if isinstance(code, int):
                code = ("killed by %s" % signal.Signals(-code).name if code < 0
                        else "exit status %d" % code)
            if code is not None:
                return name, code
        return None

    def start_ptz_service(self):
        certs = os.path.join(self.work, "ptz")
        os.makedirs(certs)
        harness.make_ptz_certificates(certs)
        script = os.path.join(certs, "script.json")
        with open(script, "w") as f:
            json.dump({"default": {"result": {"result": "ok", "pan": 10, "tilt": -5, "zoom": 1}}}, f)
        ptz = harness.Simulator("ptz_service_sim.py", "--address", "127.0.0.1", "--port", "0",
                                "--cert", os.path.join(certs, "server.crt"),
                                "--key", os.path.join(certs, "server.key"),
                                "--client-ca", os.path.join(certs, "ca.crt"),
                                "--script", script)
        self.started.append(ptz)
        return ptz

    def start_rtsp_server(self, files):
        """Camera 5's recordings over RTSP, at the paths WebCgiGate's
        addresses name (/live, /archive): rtsp_server plays picture and sound
        through the vrarchive and vrarchive_audio elements on one producer.
        Its port."""
        description = os.path.join(self.work, "archive.json")
        with open(description, "w") as f:
            json.dump({"Records": {"ip": "127.0.0.1", "port": self.media.port, "ranges": [
                {"begin": iso(start), "end": iso(start + datetime.timedelta(seconds=seconds)),
                 "file": path} for (_, start, seconds), path in zip(RECORDINGS, files)],
                "from": iso(BEGIN), "to": iso(END)}}, f)
        url_file = os.path.join(self.work, "rtsp_url")
        env = dict(self.env, GST_PLUGIN_PATH=os.path.join(self.build_dir, "lib", "gstreamer-1.0"))
        with open(os.path.join(self.logs, "rtsp_server.txt"), "w") as out:
            self.rtsp = subprocess.Popen(
                [os.path.join(harness.BIN_DIR, "rtsp_server"), "--json", description,
                 "--url-file", url_file, "--mount", "/archive", "--mount", "/live", "--audio", "1"],
                env=env, stdout=out, stderr=subprocess.STDOUT, **harness.part_options())
        for _ in range(200):
            if os.path.exists(url_file):
                with open(url_file) as f:
                    return int(re.match(r"rtsp://127\.0\.0\.1:(\d+)/", f.read()).group(1))
            if self.rtsp.poll() is not None:
                break
            time.sleep(0.1)
        raise RuntimeError("rtsp_server did not start; see %s" % self.logs)

    def legend(self):
        """The names the README's examples use, with this run's values."""
        return [
            "PORT      = %d  (Apache: WebCgiGate's routes and the exports)" % self.apache.port,
            "RTSP_PORT = %d  (the RTSP server of camera 5's recordings)" % self.rtsp_port,
            "ID        = the \"ArchiveTaskId\" that /createarchivetask answers",
            "URL       = the \"Url\" that /getarchivetaskstatus answers once \"ReadyForDownload\"",
        ]

    def examples(self):
        base = self.apache.url()
        login = "-u %s:%s" % (USER, PASSWORD)
        span = "fromdatetime=%s&todatetime=%s" % (iso(BEGIN), iso(END))
        return [
            "curl -s %s '%s/getdeviceinfo'" % (login, base),
            "curl -s %s '%s/getcameras'" % (login, base),
            "curl -s %s '%s/api/v1/get_cameras'" % (login, base),
            "curl -s %s '%s/api/v1/get_archive?id=5&begin=2023-05-01T00:00:00&end=2023-05-02T00:00:00'" % (login, base),
            "curl -s %s '%s/api/v1/archive_record?id=5&time=2023-05-01T08:02:30'" % (login, base),
            "curl -s %s '%s/getarchiveranges?cameraid=5'" % (login, base),
            "curl -s %s '%s/getliveurl?cameraid=5'" % (login, base),
            "curl -s %s '%s/getarchiveurl?cameraid=5&%s'" % (login, base, span),
            "ffplay -rtsp_transport tcp 'rtsp://127.0.0.1:%d/archive?id=5&begin=%s&end=%s'"
            % (self.rtsp_port, iso(BEGIN), iso(END)),
            "curl -s %s '%s/execute?action=getposition&cameraid=5'" % (login, base),
            "curl -s %s -X POST -H 'Content-Type: application/json' -d '{\"CameraId\":\"5\",\"From\":\"%s\",\"To\":\"%s\"}' '%s/createarchivetask'"
            % (login, EXPORT_SPAN[0], EXPORT_SPAN[1], base),
            "curl -s %s '%s/getarchivetaskstatus?archivetaskid=ID'  # repeat until ReadyForDownload" % (login, base),
            "curl -s %s -o export.mp4 'URL' && ffprobe -v error -show_entries format=duration:stream=codec_name export.mp4" % login,
            "curl -s %s -X DELETE '%s/removearchive?archivetaskid=ID'" % (login, base),
            "curl -s -o /dev/null -w '%%{http_code}\\n' '%s/getcameras'  # no login: 401" % base,
        ]

    def show(self, path, **kwargs):
        answer = harness.request(self.apache.url(path), auth=(USER, PASSWORD), **kwargs)
        print("%s %s -> %d %s" % (kwargs.get("method", "GET"), path, answer.status,
                                  answer.body.decode("utf-8")))
        if answer.status != 200:
            raise RuntimeError("%s answered %d" % (path, answer.status))
        return answer.json()

    def run_examples(self):
        """The examples, as their user would follow them; raises when one
        of them does not work."""
        for path in ("/getdeviceinfo", "/getcameras", "/api/v1/get_cameras",
                     "/api/v1/get_archive?id=5&begin=2023-05-01T00:00:00&end=2023-05-02T00:00:00",
                     "/getarchiveranges?cameraid=5", "/getliveurl?cameraid=5",
                     "/execute?action=getposition&cameraid=5"):
            self.show(path)
        archive = self.show("/getarchiveurl?cameraid=5&fromdatetime=%s&todatetime=%s"
                            % (iso(BEGIN), iso(END)))["rtspurl"]
        # The server sends at the recording's pace: five seconds of it.
        played = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-rtsp_transport", "tcp",
                                 "-i", archive, "-t", "5", "-map", "0:v", "-f", "framecrc", "-"],
                                stdout=subprocess.PIPE, text=True, timeout=60)
        frames = sum(1 for line in played.stdout.splitlines() if not line.startswith("#"))
        print("ffmpeg played %s: %d video frames" % (archive, frames))
        if played.returncode != 0 or frames == 0:
            raise RuntimeError("the archive address did not play")
        # The database answers by the span asked for.
        for path, wanted, unwanted in (
                ("/api/v1/get_archive?id=5&begin=2020-01-01T00:00:00&end=2020-01-02T00:00:00",
                 None, "cam5_"),
                ("/api/v1/archive_record?id=5&time=2023-05-01T08:02:30",
                 "cam5_08_02_00.avi", "cam5_08_00"),
        ):
            answer = harness.request(self.apache.url(path), auth=(USER, PASSWORD))
            text = answer.body.decode("utf-8")
            print("GET %s -> %d %s" % (path, answer.status, text))
            if (wanted and wanted not in text) or unwanted in text:
                raise RuntimeError("%s answered records outside its span" % path)
        # Two exports: the one downloaded stays (and is kept with the logs),
        # a short one is removed.
        task = self.create_export(*EXPORT_SPAN)
        removed = self.create_export("2023-05-01T08:00:00", "2023-05-01T08:00:05")
        status = self.wait_export(task)
        download = harness.request(status["Url"], auth=(USER, PASSWORD))
        print("GET %s -> %d, %d bytes" % (status["Url"], download.status, len(download.body)))
        if download.status != 200:
            raise RuntimeError("the download answered %d" % download.status)
        target = os.path.join(self.work, "export.mp4")
        with open(target, "wb") as f:
            f.write(download.body)
        print("ffprobe of the download:\n" + json.dumps(probe(target), indent=2))
        self.wait_export(removed)
        self.show("/removearchive?archivetaskid=" + removed, method="DELETE")

    def create_export(self, begin, end):
        return self.show("/createarchivetask", method="POST",
                         body={"CameraId": "5", "From": begin, "To": end})["ArchiveTaskId"]

    def wait_export(self, task):
        deadline = time.time() + 120
        status = {"State": "Working"}
        while status["State"] == "Working" and time.time() < deadline:
            status = self.show("/getarchivetaskstatus?archivetaskid=" + task)
            time.sleep(0.5)
        if status["State"] != "ReadyForDownload":
            raise RuntimeError("the export did not finish: %s" % status)
        return status

    def stop(self):
        """Stops everything in the demo's order: first what answers
        requests, then the exports are kept, then the export service is
        asked to end (its stop removes every export it still has), then the
        simulators; the logs move last, complete."""
        if getattr(self, "apache", None):
            self.apache.stop()
        if getattr(self, "rtsp", None):
            self.rtsp.terminate()
            self.rtsp.wait()
        doc_root = os.path.join(self.work, "apache", "htdocs")
        self.keep(sorted(os.listdir(doc_root)) if os.path.isdir(doc_root) else [], doc_root,
                  os.path.join(self.kept_logs, "exports"))
        for part in reversed(self.started):
            try:
                if isinstance(part, ExportService):
                    try:
                        part.terminate()
                    except subprocess.TimeoutExpired:
                        part.kill()
                else:
                    part.stop()
            except Exception:  # noqa: BLE001 - the rest must stop too
                pass
        self.keep(sorted(os.listdir(self.logs)), self.logs, self.kept_logs)
        shutil.rmtree(self.work, ignore_errors=True)

    @staticmethod
    def keep(names, source, target):
        """Moves the named files of source into target, made when needed."""
        for name in names:
            os.makedirs(target, exist_ok=True)
            shutil.move(os.path.join(source, name), os.path.join(target, name))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir", nargs="?", metavar="BUILD_DIR",
                        default=os.path.join(ROOT, "build"),
                        help="the build folder (default: build in the checkout)")
    parser.add_argument("--once", action="store_true", help="run the examples and exit")
    parser.add_argument("--logs", metavar="FOLDER",
                        help="folder the logs and exports are moved to when the demo stops "
                             "(default: a new one under BUILD_DIR/demo-logs)")
    args = parser.parse_args()
    if not os.path.exists(os.path.join(args.build_dir, "bin", "clip_export_server")):
        parser.error("%s holds no built programs (bin/clip_export_server); build first: "
                     "make demo, or cmake --build %s" % (args.build_dir, args.build_dir))
    kept = os.path.abspath(args.logs or os.path.join(
        args.build_dir, "demo-logs", datetime.datetime.now().strftime("%Y%m%d-%H%M%S")))
    demo = Demo(args.build_dir, kept)
    code = 0
    stop = []
    # Its parts are in process groups of their own: the terminal's Ctrl+C
    # (and a closed terminal's hang-up) reach the demo alone.
    harness.OWN_PROCESS_GROUPS = True
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *a: stop.append(1))
    try:
        demo.start()
        print("WebCgiGate answers on %s (login %s / %s)" % (demo.apache.url(), USER, PASSWORD))
        print("Logs while the demo runs: %s" % demo.logs)
        print("  why a route answered an error: videolog/WebCgiGate/<date>/<pid>.log there, "
              "one file per request")
        print("When the demo stops, its logs and exports move to: %s\n" % kept)
        if args.once:
            demo.run_examples()
            return 0
        print("Routes: " + ", ".join(ROUTES))
        print("Camera 5 has recordings from %s to %s; camera 7 has none." % (iso(BEGIN), iso(END)))
        print("\n" + "\n".join(demo.legend()))
        print("\nTry:\n  " + "\n  ".join(demo.examples()))
        print("\nCtrl+C stops the demo.", flush=True)
        while not stop:
            ended = demo.ended_part()
            if ended:
                print("\n%s ended (%s); the demo stops." % ended)
                code = 1
                break
            time.sleep(0.5)
    except KeyboardInterrupt:
        pass
    except Exception as error:  # noqa: BLE001 - told, then everything stops
        print("demo failed: %s" % error)
        code = 1
    finally:
        # A second Ctrl+C would cut the stop short and lose what it keeps.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        demo.stop()
        print("\nstopped; the logs and exports are in %s" % kept, flush=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
