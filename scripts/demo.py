#!/usr/bin/env python3
"""The main job on loopback: WebCgiGate behind a private Apache, with the
video server's database, the export service and the PTZ service simulated.

Prints the routes and example curl commands with the demo login, answers
them until Ctrl+C, then stops everything it started. With --once it runs the
examples itself and exits.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "cgi_e2e"))

import harness  # noqa: E402
from apache_instance import ROUTES  # noqa: E402

USER, PASSWORD = "operator", "demo-pass"


def ole(days_from_2023_05_01, hour, minute=0):
    return 45047 + days_from_2023_05_01 + (hour * 60 + minute) / 1440.0


def video_server_config():
    cameras = [
        [1, 5, "Gate", "<Camera><RecordParams><VideoRequest>rtsp://10.0.0.5/main</VideoRequest>"
                       "</RecordParams></Camera>", 80, "viewer;c2VjcmV0"],
        [2, 7, "Двор", "<Camera><RecordParams><VideoRequest>rtsp://10.0.0.7/main</VideoRequest>"
                       "</RecordParams></Camera>", 80, "viewer;c2VjcmV0"],
    ]
    recordings = [[repr(ole(0, h)), repr(ole(0, h, 59)), "D:\\archive", "cam5_%02d.avi" % h, 1]
                  for h in range(8, 12)]
    return {
        "cameras_state": harness.table_text(["GIndex", "CamNumber", "State"], [[5, 1, 1], [7, 2, 0]]),
        "patterns": [
            [r"TCP_IP .*GIndex=(5|7)$", harness.table_text(["TCP_IP"], [["127.0.0.1"]])],
            [r"TCP_IP ", harness.table_text(["TCP_IP"], [])],
            [r"MIN\(StartTime\).*GIndex=5$", harness.table_text(
                ["StartTime", "EndTime"], [[repr(ole(0, 8)), repr(ole(0, 11, 59))]])],
            [r"FROM Cameras c", harness.table_text(
                ["ID", "GIndex", "Name", "Settings", "GType", "vInspParams"], cameras)],
            [r"GIndex=5\)", harness.table_text(
                ["StartTime", "EndTime", "Path", "FileName", "FileSize"], recordings)],
            [r"GIndex=", harness.table_text(
                ["StartTime", "EndTime", "Path", "FileName", "FileSize"], [])],
        ],
    }


class Demo:
    def __init__(self, build_dir):
        harness.BIN_DIR = os.path.join(os.path.abspath(build_dir), "bin")
        self.started = []
        self.work = tempfile.mkdtemp(prefix="velmo-demo-")
        # Apache's children (the web server's group) read the certificates
        # and the registry store here; other local users see nothing.
        harness.share_with_web_server(self.work, 0o750)
        self.registry = os.path.join(self.work, "registry")

    def start(self):
        db = harness.VideoServer()
        self.started.append(db)
        db.configure(**video_server_config())
        export = harness.Simulator("export_service_sim.py", "--address", "127.0.0.1", "--port", "0")
        self.started.append(export)
        export.post("/_sim/config", {"create_steps": [
            {"state": "working", "progress": 30}, {"state": "working", "progress": 70},
            {"state": "done", "progress": 100}]})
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

        settings = {
            "DataBaseServerAddr": ("REG_SZ", db.address), "DataBaseServerPort": ("REG_DWORD", db.port),
            "ArchiveServerAddress": ("REG_SZ", "127.0.0.1"),
            "ArchiveServerPort": ("REG_DWORD", export.port),
            "MediaServerPort": ("REG_DWORD", 8881), "GlobalIPAddres": ("REG_SZ", "127.0.0.1"),
            "GlobalRTSPPort": ("REG_DWORD", 554), "IPAddrForExportLinks": ("REG_SZ", "127.0.0.1"),
            "PTZServiceAddress": ("REG_SZ", "127.0.0.1"), "PTZServicePort": ("REG_DWORD", ptz.port),
            "PTZClientCertificateBase": ("REG_SZ", os.path.join(certs, "velmo")),
            "PTZServiceCAFile": ("REG_SZ", os.path.join(certs, "ca.crt")),
        }
        for name, (reg_type, value) in settings.items():
            harness.set_setting(self.registry, name, reg_type, value)
        # WebCgiGate's daily log on; it lies beside the program, in the
        # instance's "videolog" folder.
        harness.enable_daily_log(self.registry, level=4)
        self.apache = harness.ApacheInstance(harness.BIN_DIR, self.registry,
                                             tz=os.environ.get("TZ", "UTC"),
                                             user=USER, password=PASSWORD)
        self.apache.start()
        harness.set_setting(self.registry, "GlobalPort", "REG_DWORD", self.apache.port)

    def examples(self):
        base = self.apache.url()
        login = "-u %s:%s" % (USER, PASSWORD)
        return [
            "curl -s %s '%s/getdeviceinfo'" % (login, base),
            "curl -s %s '%s/getcameras'" % (login, base),
            "curl -s %s '%s/api/v1/get_cameras'" % (login, base),
            "curl -s %s '%s/api/v1/get_archive?id=5&begin=2023-05-01T00:00:00&end=2023-05-02T00:00:00'" % (login, base),
            "curl -s %s '%s/getarchiveranges?cameraid=5'" % (login, base),
            "curl -s %s '%s/getliveurl?cameraid=5'" % (login, base),
            "curl -s %s '%s/execute?action=getposition&cameraid=5'" % (login, base),
            "curl -s %s -X POST -d '{\"CameraId\":\"5\",\"From\":\"2023-05-01T08:00:00\",\"To\":\"2023-05-01T08:30:00\"}' '%s/createarchivetask'" % (login, base),
            "curl -s %s '%s/getarchivetaskstatus?archivetaskid=<ArchiveTaskId>'  # repeat: Working 30, 70, then ReadyForDownload" % (login, base),
            "curl -s %s -X DELETE '%s/removearchive?archivetaskid=<ArchiveTaskId>'" % (login, base),
            "curl -s -o /dev/null -w '%%{http_code}\\n' '%s/getcameras'  # no login: 401" % base,
        ]

    def run_examples(self):
        def show(path, **kwargs):
            answer = harness.request(self.apache.url(path), auth=(USER, PASSWORD), **kwargs)
            print("%s %s -> %d %s" % (kwargs.get("method", "GET"), path, answer.status,
                                      answer.body.decode("utf-8")))
            return answer
        for path in ("/getdeviceinfo", "/getcameras", "/api/v1/get_cameras",
                     "/api/v1/get_archive?id=5&begin=2023-05-01T00:00:00&end=2023-05-02T00:00:00",
                     "/getarchiveranges?cameraid=5", "/getliveurl?cameraid=5",
                     "/execute?action=getposition&cameraid=5"):
            show(path)
        task = show("/createarchivetask", method="POST",
                    body={"CameraId": "5", "From": "2023-05-01T08:00:00",
                          "To": "2023-05-01T08:30:00"}).json()["ArchiveTaskId"]
        for _ in range(3):
            show("/getarchivetaskstatus?archivetaskid=" + task)
        show("/removearchive?archivetaskid=" + task, method="DELETE")
        print("\nDaily log files:")
        for folder, _, files in sorted(os.walk(self.apache.daily_log_root)):
            for name in sorted(files):
                print("  " + os.path.join(folder, name))

    def start_archive_playback(self):
        """Recorded archive over RTSP: a recording made by the product's AVI
        writer, served by rtsp_server through the vrarchive element. Returns
        the rtsp:// address, or None when those programs were not built."""
        server = os.path.join(harness.BIN_DIR, "rtsp_server")
        maker = os.path.join(harness.BIN_DIR, "make_recording")
        if not (os.access(server, os.X_OK) and os.access(maker, os.X_OK)):
            return None
        recording = os.path.join(self.work, "archive.avi")
        subprocess.run([maker, recording, "--seconds", "30"], check=True,
                       stdout=subprocess.DEVNULL)
        description = os.path.join(self.work, "archive.json")
        with open(description, "w") as f:
            json.dump({"Records": {"ip": "127.0.0.1", "port": 8881, "ranges": [
                {"begin": "2023-05-01T08:00:00", "end": "2023-05-01T08:00:30", "file": recording}],
                "from": "2023-05-01T08:00:00", "to": "2023-05-01T08:00:30"}}, f)
        url_file = os.path.join(self.work, "rtsp_url")
        env = dict(os.environ, GST_PLUGIN_PATH=os.path.join(os.path.dirname(harness.BIN_DIR),
                                                            "lib", "gstreamer-1.0"))
        self.rtsp = subprocess.Popen([server, "--json", description, "--url-file", url_file],
                                     env=env, stdout=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(url_file):
                with open(url_file) as f:
                    return f.read().strip()
            time.sleep(0.1)
        return None

    def stop(self):
        if getattr(self, "rtsp", None):
            self.rtsp.terminate()
            self.rtsp.wait()
        if getattr(self, "apache", None):
            self.apache.stop()
        for sim in reversed(self.started):
            sim.stop()
        shutil.rmtree(self.work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--once", action="store_true", help="run the examples and exit")
    args = parser.parse_args()
    demo = Demo(args.build_dir)
    try:
        demo.start()
        print("\nWebCgiGate answers on %s (login %s / %s)" % (demo.apache.url(), USER, PASSWORD))
        print("Daily logs: %s\n" % demo.apache.daily_log_root)
        rtsp = demo.start_archive_playback()
        if rtsp:
            print("Recorded archive over RTSP: %s" % rtsp)
            print("  ffplay -rtsp_transport tcp %s\n" % rtsp)
        if args.once:
            demo.run_examples()
            return 0
        print("Routes: " + ", ".join(ROUTES))
        print("\nTry:\n  " + "\n  ".join(demo.examples()))
        print("\nCtrl+C stops the demo.")
        stop = []
        signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
        while not stop:
            time.sleep(0.5)
    except KeyboardInterrupt:
        pass
    finally:
        demo.stop()
        print("\nstopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
