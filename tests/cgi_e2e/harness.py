"""Shared pieces of the end-to-end tests: the built programs, the registry
store, the simulators and HTTP requests with Basic authentication."""
import base64
import ctypes
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

SOURCE_DIR = os.environ.get("VELMO_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD_DIR = os.environ.get("VELMO_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
BIN_DIR = os.path.join(BUILD_DIR, "bin")
SIM_DIR = os.path.join(SOURCE_DIR, "tests", "simulators")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "apache"))

from apache_instance import (E2E_LOGS, ApacheInstance, runs_as_root,  # noqa: E402,F401
                             share_with_web_server)

SETTINGS_KEY = r"HKLM\SOFTWARE\VELMO\KMTR"
# True when the simulators and services started from here should leave the
# caller's process group: the demo sets it, so a Ctrl+C in its terminal
# reaches the demo alone, which then stops its parts in its own order.
OWN_PROCESS_GROUPS = False


_LIBC = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def part_options():
    """Popen's options for a part: in the caller's process group, or, for
    the demo, in a group of its own and ended (SIGTERM) when the process
    that started it dies, so a demo killed outright leaves nothing behind."""
    if not OWN_PROCESS_GROUPS:
        return {}
    parent = os.getpid()

    def end_with_parent():
        _LIBC.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)
        if os.getppid() != parent:  # the parent died before the call
            os._exit(1)

    return {"process_group": 0, "preexec_fn": end_with_parent}


def vreg(root, *args):
    env = dict(os.environ, VELMO_REGISTRY_ROOT=root)
    return subprocess.run([os.path.join(BIN_DIR, "vreg")] + list(args), env=env, check=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True).stdout


def set_setting(root, name, reg_type, value):
    vreg(root, "set", SETTINGS_KEY, name, reg_type, str(value), "--view", "32")


def enable_daily_log(root, level=5):
    """The full product's key with the daily log on at the given level."""
    vreg(root, "set", r"HKLM\SOFTWARE\VELMO\VIREO_PRO\INSTALLPATH", "Path", "REG_SZ",
         "/opt/velmo")
    vreg(root, "set", r"HKLM\SOFTWARE\VELMO\VIREO_PRO", "VideoDebug", "REG_SZ", "true")
    vreg(root, "set", r"HKLM\SOFTWARE\VELMO\VIREO_PRO", "VideoLogLevel", "REG_DWORD",
         str(level))


def make_ptz_certificates(folder):
    """The PTZ simulator's test CA, server certificate and the client's
    certificate and key in folder; the web server's group may read them,
    other local users may not."""
    subprocess.run([sys.executable, os.path.join(SIM_DIR, "ptz_service_sim.py"),
                    "--make-certs", folder], check=True, stdout=subprocess.DEVNULL)
    share_with_web_server(folder, 0o750)
    for name in os.listdir(folder):
        share_with_web_server(os.path.join(folder, name), 0o640)


def start_demo(test, logs, **popen):
    """scripts/demo.py on BUILD_DIR, its logs kept in logs, started for the
    test until it waits for Ctrl+C, and asked to stop (SIGTERM) at the
    test's end: the process and what it printed so far."""
    demo = subprocess.Popen([sys.executable, os.path.join(SOURCE_DIR, "scripts", "demo.py"),
                             "--logs", logs, BUILD_DIR],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **popen)
    test.addCleanup(demo.wait, 60)
    test.addCleanup(lambda: demo.poll() is None and demo.send_signal(signal.SIGTERM))
    printed = ""
    for line in demo.stdout:
        printed += line
        if line.startswith("Ctrl+C stops the demo"):
            break
    test.assertIn("Ctrl+C stops the demo", printed)
    return demo, printed


class Simulator:
    """A simulator script run as a child process; it ends with its standard
    input, so it never outlives the test."""

    def __init__(self, script, *args):
        self.proc = subprocess.Popen([sys.executable, os.path.join(SIM_DIR, script),
                                      "--watch-stdin"] + list(args),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     **part_options())
        line = self.proc.stdout.readline().split()
        if not line or line[0] != "LISTENING":
            self.stop()
            raise RuntimeError("%s did not start: %s" % (script, line))
        self.address, self.port = line[1], int(line[2])

    def url(self, path):
        return "http://%s:%d%s" % (self.address, self.port, path)

    def post(self, path, payload=None):
        data = json.dumps(payload or {}).encode()
        with urllib.request.urlopen(urllib.request.Request(self.url(path), data=data,
                                                           method="POST"), timeout=10) as r:
            return r.read()

    def get_json(self, path):
        with urllib.request.urlopen(self.url(path), timeout=10) as r:
            return json.loads(r.read())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class VideoServer(Simulator):
    def __init__(self):
        address = "127.0.0.%d" % random.randint(2, 250)
        super().__init__("video_server_sim.py", "--address", address, "--port", "0")

    def configure(self, **config):
        self.post("/_sim/config", config)
        self.post("/_sim/reset")

    def sql_requests(self):
        return [r["params"][0]["sqlRequest"] for r in self.get_json("/_sim/requests")
                if r.get("method") == "GetTableData"]


def table_text(columns, rows):
    text = "%d;+;%s;+;" % (len(rows), ";-;".join(columns))
    for row in rows:
        text += ";-;".join(str(v) for v in row) + ";+;"
    return text


def compact_json(value):
    """The bytes of the answer body WebCgiGate writes for value."""
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True).encode()


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def length_is_exact(self):
        """Apache passes the program's Content-Length on, unless it began
        sending before the program closed its output: then it chunks the body
        instead (the direct runs check the program's own header)."""
        length = self.headers.get("Content-Length")
        if length is None:
            return self.headers.get("Transfer-Encoding") == "chunked"
        return int(length) == len(self.body)

    def json(self):
        return json.loads(self.body.decode("utf-8"))


def request(url, method="GET", body=None, auth=("operator", "demo-pass")):
    headers = {}
    if auth is not None:
        token = base64.b64encode(("%s:%s" % auth).encode()).decode()
        headers["Authorization"] = "Basic " + token
    data = None
    if body is not None:
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    req = urllib.request.Request(url, data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return Answer(r.status, r.headers, r.read())
    except urllib.error.HTTPError as e:
        return Answer(e.code, e.headers, e.read())


def temp_registry():
    root = tempfile.mkdtemp(prefix="velmo-registry-")
    return root
