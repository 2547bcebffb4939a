"""WebCgiGate end to end: through a private Apache on loopback, with the video
server's database simulated; and direct runs for what Apache cannot send."""
import base64
import datetime
import http.client
import os
import re
import select
import shutil
import socket
import subprocess
import threading
import time
import unittest

import harness
from harness import compact_json, request, table_text

ARCHIVE_COLUMNS = ["StartTime", "EndTime", "Path", "FileName", "FileSize"]
MACHINE_ID = "{6F1B2A9C-0D3E-4F5A-8B7C-9D0E1F2A3B4C}"


def ole(y, mo, d, h=0, mi=0, s=0):
    days = (datetime.date(y, mo, d) - datetime.date(1899, 12, 30)).days
    return days + (h * 3600 + mi * 60 + s) / 86400.0


def ole_text(value):
    return repr(value)


def iso(value):
    """The answer's time text of an OLE date (Apache runs the program in UTC):
    rounded to the millisecond, then whole seconds."""
    seconds = round((value - 25569.0) * 86400000.0) // 1000
    return datetime.datetime.utcfromtimestamp(seconds).strftime("%Y-%m-%dT%H:%M:%S")


class SlowClients:
    """Slow-loris clients: count connections, each sending a request head one
    header line every 0.25 s and never finishing it. A connection the server
    ends is opened again at once, so that count of them stay open; lifetimes
    holds how long each ended one lived."""

    def __init__(self, port, count):
        self.port = port
        self.count = count
        self.lifetimes = []
        self.opened = threading.Event()
        self.over = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self.thread.start()
        if not self.opened.wait(30):
            raise RuntimeError("the slow clients could not connect")
        return self

    def __exit__(self, *exc):
        self.over.set()
        self.thread.join()

    def _open(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        s.sendall(b"GET /getdeviceinfo HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        return s, time.monotonic()

    def _run(self):
        connections = [self._open() for _ in range(self.count)]
        self.opened.set()
        while not self.over.wait(0.25):
            for i, (s, since) in enumerate(connections):
                # Readable: the server answered (408) or closed.
                ended = bool(select.select([s], [], [], 0)[0])
                if not ended:
                    try:
                        s.send(b"X-Slow: 1\r\n")
                    except OSError:
                        ended = True
                if ended:
                    self.lifetimes.append(time.monotonic() - since)
                    s.close()
                    connections[i] = self._open()
        for s, _ in connections:
            s.close()


def mapped_files_of(program):
    """The files mapped by the running processes of program (by path)."""
    files = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink("/proc/%s/exe" % pid) != program:
                continue
            with open("/proc/%s/maps" % pid) as maps:
                files.update(line.split(None, 5)[5].strip() for line in maps
                             if len(line.split(None, 5)) == 6)
        except OSError:
            pass
    return sorted(f for f in files if f.startswith("/"))


class WebCgiGateThroughApache(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Each clean-up is registered before what it undoes starts, so a
        # set-up that fails half-way leaves nothing behind.
        cls.registry = harness.temp_registry()
        cls.addClassCleanup(shutil.rmtree, cls.registry, ignore_errors=True)
        cls.db = harness.VideoServer()
        cls.addClassCleanup(cls.db.stop)
        harness.set_setting(cls.registry, "DataBaseServerAddr", "REG_SZ", cls.db.address)
        harness.set_setting(cls.registry, "DataBaseServerPort", "REG_DWORD", cls.db.port)
        harness.set_setting(cls.registry, "MediaServerPort", "REG_DWORD", 8900)
        harness.set_setting(cls.registry, "GlobalIPAddres", "REG_SZ", "192.0.2.10")
        harness.set_setting(cls.registry, "GlobalRTSPPort", "REG_DWORD", 8554)
        harness.vreg(cls.registry, "set", r"HKLM\SOFTWARE\Microsoft\SQMClient", "MachineId",
                     "REG_SZ", MACHINE_ID)
        # The daily log on, at its most detailed level, under its default
        # root: the program's folder followed by "videolog".
        harness.enable_daily_log(cls.registry, level=5)
        cls.apache = harness.ApacheInstance(harness.BIN_DIR, cls.registry, tz="UTC",
                                            extra_routes=["/notaroute"])
        cls.addClassCleanup(cls.apache.stop)
        cls.daily_logs = cls.apache.daily_log_root
        cls.apache.extra_env["VELMO_RUN_DIR"] = os.path.join(cls.apache.log_dir, "run")
        cls.apache.start()

    def get(self, path, **kwargs):
        answer = request(self.apache.url(path), **kwargs)
        self.assertNotEqual(answer.status, 500, "Apache failed the request")
        return answer

    def assertAnswer(self, answer, expected):
        self.assertEqual(answer.status, 200)
        self.assertEqual(answer.headers["Content-Type"], "application/json; charset=utf-8")
        self.assertTrue(answer.length_is_exact(), dict(answer.headers))
        self.assertEqual(answer.body.decode("utf-8"), compact_json(expected).decode("utf-8"))

    def answer_address(self, camera, address):
        return [r"select Comps\.TCP_IP .* where cameras\.GIndex=%d$" % camera,
                table_text(["TCP_IP"], [[address]] if address else [])]

    # --- archive description routes ----------------------------------------
    def test_get_archive_sorts_drops_duplicates_and_files_by_start_date(self):
        rows = [
            [ole_text(ole(2023, 5, 2, 10)), ole_text(ole(2023, 5, 2, 11)), "D:\\arch", "c.avi", 1],
            [ole_text(ole(2023, 5, 1, 23, 59)), ole_text(ole(2023, 5, 2, 0, 10)), "D:\\arch\\",
             "a.avi", 1],
            [ole_text(ole(2023, 5, 2, 10)), ole_text(ole(2023, 5, 2, 12)), "D:\\dup", "d.avi", 1],
        ]
        self.db.configure(patterns=[
            self.answer_address(5, "10.0.0.5"),
            [r"VideoArchive\.Path, FileName.*GIndex=5\)", table_text(ARCHIVE_COLUMNS, rows)],
        ])
        answer = self.get("/api/v1/get_archive?id=5&begin=2023-05-01T00:00:00&end=2023-05-03T00:00:00")
        self.assertAnswer(answer, {"ErrorMessage": None, "State": "OK", "Result": {
            "ip": "10.0.0.5", "port": 8900, "truncated": False, "limit": 1001,
            "from": iso(ole(2023, 5, 1, 23, 59)), "to": iso(ole(2023, 5, 2, 12)),
            "ranges": [
                {"begin": iso(ole(2023, 5, 1, 23, 59)), "end": iso(ole(2023, 5, 2, 0, 10)),
                 "file": "D:\\arch\\2023_05_01\\a.avi"},
                {"begin": iso(ole(2023, 5, 2, 10)), "end": iso(ole(2023, 5, 2, 11)),
                 "file": "D:\\arch\\2023_05_02\\c.avi"},
            ]}})
        sql = self.db.sql_requests()
        self.assertEqual(len(sql), 2)
        self.assertIn("GIndex=5", sql[1])
        self.assertIn("FROM VideoEvents JOIN VideoArchive ON VideoEvents.PathID=VideoArchive.ID", sql[1])
        # A recording that runs across the span's begin belongs to it.
        self.assertIn("( EndTime > 45047))", sql[1])

    def test_get_archive_truncates_at_1001_rows(self):
        for count, truncated in ((1001, True), (1000, False)):
            rows = [[ole_text(ole(2023, 1, 1) + i / 1440.0), ole_text(ole(2023, 1, 1) + (i + 0.5) / 1440.0),
                     "E:\\v", "f%d.avi" % i, 1] for i in range(count)]
            self.db.configure(patterns=[
                self.answer_address(7, "10.0.0.7"),
                [r"GIndex=7\) AND", table_text(ARCHIVE_COLUMNS, rows)],
            ])
            result = self.get("/api/v1/get_archive?id=7&begin=2023-01-01T00:00:00"
                              "&end=2023-01-02T00:00:00").json()["Result"]
            self.assertEqual(result["truncated"], truncated)
            self.assertEqual(result["limit"], 1001)
            self.assertEqual(len(result["ranges"]), count)

    def test_get_archive_of_unknown_camera_is_a_request_error(self):
        self.db.configure(patterns=[self.answer_address(9, None)])
        self.assertAnswer(self.get("/api/v1/get_archive?id=9&begin=2023-01-01T00:00:00"
                                   "&end=2023-01-02T00:00:00"),
                          {"ErrorMessage": "Request error", "State": "Error"})

    def test_get_archive_ex_keeps_every_row_in_query_order(self):
        rows = [[ole_text(ole(2023, 5, 2, 10)), ole_text(ole(2023, 5, 2, 11)), "D:\\a", "x.avi"],
                [ole_text(ole(2023, 5, 2, 10)), ole_text(ole(2023, 5, 2, 12)), "D:\\b\\", "y.avi"]]
        self.db.configure(patterns=[
            self.answer_address(5, "10.0.0.5"),
            [r"VideoArchive\.Path as Path", table_text(["StartTime", "EndTime", "Path", "FileName"], rows)],
        ])
        self.assertAnswer(
            self.get("/api/v1/get_archive_ex?id=5&begin=2023-05-02T00:00:00&end=2023-05-03T00:00:00"),
            {"ErrorMessage": None, "State": "OK", "Result": {"ip": "10.0.0.5", "port": 8900, "ranges": [
                {"begin": iso(ole(2023, 5, 2, 10)), "end": iso(ole(2023, 5, 2, 11)),
                 "file": "D:\\a\\2023_05_02\\x.avi"},
                {"begin": iso(ole(2023, 5, 2, 10)), "end": iso(ole(2023, 5, 2, 12)),
                 "file": "D:\\b\\2023_05_02\\y.avi"}]}})

    def test_archive_record_joins_path_and_name_as_they_are(self):
        for path, file in (("D:\\arch\\", "D:\\arch\\r.avi"), ("D:\\arch", "D:\\archr.avi")):
            row = [ole_text(ole(2023, 5, 1, 23, 59)), ole_text(ole(2023, 5, 2, 0, 30)), path, "r.avi", 1]
            self.db.configure(patterns=[
                self.answer_address(5, "10.0.0.5"),
                [r"StartTime <= .* <= EndTime", table_text(ARCHIVE_COLUMNS, [row])],
            ])
            self.assertAnswer(self.get("/api/v1/archive_record?id=5&time=2023-05-02T00:00:00"),
                              {"ErrorMessage": None, "State": "OK", "Result": {
                                  "ip": "10.0.0.5", "port": 8900, "begin": iso(ole(2023, 5, 1, 23, 59)),
                                  "end": iso(ole(2023, 5, 2, 0, 30)), "file": file}})

    def test_get_archive_range_and_its_empty_case(self):
        self.db.configure(patterns=[[r"MIN\(StartTime\).*GIndex=5$", table_text(
            ["StartTime", "EndTime"], [[ole_text(ole(2023, 1, 1, 8)), ole_text(ole(2023, 6, 1, 20))]])]])
        self.assertAnswer(self.get("/api/v1/get_archive_range?id=5"),
                          {"ErrorMessage": None, "State": "OK", "Result": {
                              "begin": iso(ole(2023, 1, 1, 8)), "end": iso(ole(2023, 6, 1, 20))}})
        self.assertEqual(self.db.sql_requests(),
                         ["SELECT MIN(StartTime) AS StartTime, MAX(EndTime) AS EndTime FROM "
                          "VideoEvents WHERE GIndex=5"])
        self.db.configure(patterns=[[r"MIN\(StartTime\)", table_text(["StartTime", "EndTime"], [["", ""]])]])
        self.assertAnswer(self.get("/api/v1/get_archive_range?id=5"),
                          {"ErrorMessage": "Database error", "State": "Error"})

    def test_api_get_cameras_answers_accounts_but_never_logs_them(self):
        settings = ("<Camera><ONVIF><Profiles><Record><MediaUri>rtsp://10.0.0.5/main</MediaUri>"
                    "</Record></Profiles></ONVIF><SpecialAccount><UserName>YWRtaW4=</UserName>"
                    "<Password>0L/QsNGA0L7Qu9GM</Password></SpecialAccount></Camera>")
        self.db.configure(patterns=[[r"FROM Cameras c JOIN vInsp AS v ON c\.GType=v\.GIndex", table_text(
            ["ID", "GIndex", "Name", "Settings", "GType", "vInspParams"],
            [[1, 5, "Ворота", settings, 80, ""]])]])
        self.assertAnswer(self.get("/api/v1/get_cameras"), {"ErrorMessage": None, "State": "OK", "Result": [
            {"id": 5, "name": "Ворота", "request": "rtsp://10.0.0.5/main", "login": "admin",
             "password": "пароль"}]})
        with open(os.path.join(self.apache.log_dir, "error.log"), encoding="utf-8", errors="replace") as f:
            error_log = f.read()
        daily = ""
        for folder, _, files in os.walk(self.daily_logs):
            for name in files:
                with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                    daily += f.read()
        self.assertIn('Request respond:', daily)
        self.assertIn('"password":"***"', daily)
        # The program's debug output (variables, answer) is in the daily log
        # at trace level, and never in Apache's error log.
        self.assertIn('"CONTEXT_PREFIX" = "/api/v1/get_cameras"', daily)
        for debug_line in ("All variables", "CONTEXT_PREFIX", '"password":'):
            self.assertNotIn(debug_line, error_log)
        for secret in ("пароль", "0L/QsNGA0L7Qu9GM", "YWRtaW4="):
            self.assertNotIn(secret, error_log)
            self.assertNotIn(secret, daily)

    def daily_log_sizes(self):
        sizes = {}
        for folder, _, files in os.walk(self.daily_logs):
            for name in files:
                path = os.path.join(folder, name)
                sizes[path] = os.path.getsize(path)
        return sizes

    def test_answer_goes_into_the_daily_log_once(self):
        before = self.daily_log_sizes()
        answer = self.get("/getdeviceinfo")
        added = b""
        for path in self.daily_log_sizes():
            with open(path, "rb") as f:
                f.seek(before.get(path, 0))
                added += f.read()
        self.assertEqual(answer.status, 200)
        self.assertEqual(added.count(b"Request respond:"), 1, added)
        self.assertEqual(added.count(answer.body), 1, added)

    def test_daily_log_lies_beside_the_program(self):
        self.get("/getdeviceinfo")
        found = []
        for folder, _, files in os.walk(self.apache.daily_log_root):
            found += [os.path.relpath(os.path.join(folder, name), self.apache.daily_log_root)
                      for name in files]
        self.assertTrue(any(re.fullmatch(r"WebCgiGate/\d{4}-\d\d-\d\d/\d+\.log", f) for f in found),
                        found)

    def test_program_and_modules_come_from_the_instance_not_the_build(self):
        # Apache's user may not reach the build folder (a checkout in a
        # private home folder, run as root): what the program maps, its
        # back-end module included, comes from the instance's own folder.
        # The database holds the request, so the program can be looked at.
        self.db.configure(mode="silent")
        self.addCleanup(self.db.configure)
        pending = threading.Thread(target=self.get, args=("/getcameras",))
        pending.start()
        program = os.path.join(self.apache.cgi_dir, "WebCgiGate")
        module = os.path.join(self.apache.cgi_dir, "libwebcgigate_database.so")
        mapped = []
        deadline = time.time() + 60
        try:
            while module not in mapped and time.time() < deadline:
                mapped = mapped_files_of(program)
                time.sleep(0.05)
        finally:
            self.db.post("/_sim/release")
            pending.join()
        self.assertIn(module, mapped)
        build_dir = os.path.realpath(harness.BUILD_DIR) + os.sep
        self.assertEqual([f for f in mapped if f.startswith(build_dir)], [])

    def test_server_keeps_no_login_and_refuses_trace(self):
        answer = request(self.apache.url("/getdeviceinfo"), method="TRACE")
        self.assertEqual(answer.status, 405)
        # A failed run (unknown route) and a good one: no file of the
        # instance keeps the request's Authorization header.
        self.get("/notaroute")
        self.get("/getdeviceinfo")
        token = base64.b64encode(b"operator:demo-pass")
        for folder, _, files in os.walk(self.apache.dir):
            for name in files:
                if not os.path.isfile(os.path.join(folder, name)):
                    continue  # mod_cgid's socket
                with open(os.path.join(folder, name), "rb") as f:
                    self.assertNotIn(token, f.read(), os.path.join(folder, name))
        for path in (self.registry, os.path.join(self.apache.dir, "htpasswd")):
            self.assertEqual(os.stat(path).st_mode & 0o007, 0, path)

    # --- camera, device and address routes ------------------------------------
    def test_get_cameras_reports_states(self):
        self.db.configure(cameras_state=table_text(["GIndex", "CamNumber", "State"],
                                                   [[5, 1, 1], [7, 2, 0]]))
        self.assertAnswer(self.get("/getcameras"), {"cameras": [
            {"id": "5", "channel": 1, "status": "Working"},
            {"id": "7", "channel": 2, "status": "Signal_lost"}]})

    def test_database_down_is_a_database_error(self):
        self.db.configure(mode="http500")
        self.assertAnswer(self.get("/getcameras"), {"ErrorMessage": "Database error", "State": "Error"})

    def test_archive_ranges_in_seconds(self):
        self.db.configure(patterns=[[r"MIN\(StartTime\)", table_text(
            ["StartTime", "EndTime"], [[ole_text(ole(2023, 1, 1)), ole_text(ole(2023, 1, 2))]])]])
        self.assertAnswer(self.get("/getarchiveranges?cameraid=5"),
                          {"cameraid": 5, "ranges": [{"from": 1672531200, "to": 1672617600}]})
        # Whole seconds that the database keeps a hair below the second
        # (10:00:00 is 45047.416666666664).
        self.db.configure(patterns=[[r"MIN\(StartTime\)", table_text(
            ["StartTime", "EndTime"],
            [[ole_text(ole(2023, 5, 1, 10)), ole_text(ole(2023, 5, 1, 10, 0, 20))]])]])
        self.assertAnswer(self.get("/getarchiveranges?cameraid=5"),
                          {"cameraid": 5, "ranges": [{"from": 1682935200, "to": 1682935220}]})

    def test_stream_addresses(self):
        cases = [
            ("/getliveurl?cameraid=5", "rtsp://192.0.2.10:8554/live?id=5"),
            ("/getarchiveurl?cameraid=5", "rtsp://192.0.2.10:8554/archive?id=5"),
            ("/getarchiveurl?cameraid=5&todatetime=2023-05-01T10:00:00",
             "rtsp://192.0.2.10:8554/archive?id=5&end=2023-05-01T10:00:00"),
            ("/getarchiveurl?cameraid=5&fromdatetime=2023-05-01T09:00:00&todatetime=2023-05-01T10:00:00",
             "rtsp://192.0.2.10:8554/archive?id=5&begin=2023-05-01T09:00:00&end=2023-05-01T10:00:00"),
        ]
        for path, address in cases:
            with self.subTest(path=path):
                self.assertAnswer(self.get(path), {"rtspurl": address})

    def test_device_info_and_feature_flags(self):
        self.assertAnswer(self.get("/getdeviceinfo"), {
            "firmware_version": "ARM_VIREO_PRO_1_20_3_9", "vendor": "AO ZTM VELMO", "model": "KMTR",
            "ptz-status": "not supported", "serialnumber": MACHINE_ID.strip("{}")})
        flags = self.get("/multiserverfeaturesinfo").json()
        self.assertEqual(len(flags), 15)
        self.assertFalse(any(flags.values()))

    def test_slow_clients_do_not_hold_up_a_normal_request(self):
        self.assertEqual(self.get("/getdeviceinfo").status, 200)
        with SlowClients(self.apache.port, 50) as slow:
            time.sleep(0.5)
            for _ in range(3):
                begin = time.monotonic()
                answer = self.get("/getdeviceinfo")
                took = time.monotonic() - begin
                self.assertEqual(answer.status, 200)
                self.assertLess(took, 1.0)
                time.sleep(1)
            lifetimes = list(slow.lifetimes)
        # The request-read limit frees each slow client's worker: at most 4 s
        # for a head (2 s at their rate), allowing for a loaded machine.
        self.assertGreaterEqual(len(lifetimes), 50)
        self.assertLess(max(lifetimes), 5.0)

    # --- requests that fail the checks ----------------------------------------
    def test_bad_requests(self):
        cases = [
            ("/notaroute", "GET"),             # no such route
            ("/getcameras", "POST"),           # wrong method
            ("/getliveurl", "GET"),            # missing parameter
            ("/getliveurl?cameraid=x", "GET"),  # not an integer
        ]
        for path, method in cases:
            with self.subTest(path=path, method=method):
                body = {"a": 1} if method == "POST" else None
                self.assertAnswer(self.get(path, method=method, body=body),
                                  {"ErrorMessage": "Request error", "State": "Error"})

    def test_a_refused_body_keeps_the_connection(self):
        # The checks refuse these before reading the body, which the program
        # reads away before it ends: a body left unread would reach Apache as
        # a reset, and the client would lose the answer and the connection.
        # Each refusal on one kept-alive connection, then a request after it.
        token = base64.b64encode(b"operator:demo-pass").decode()
        json_type = {"Content-Type": "application/json"}
        refused = compact_json({"ErrorMessage": "Request error", "State": "Error"})
        cases = [
            ("/getcameras", json_type, 200),  # wrong method
            ("/notaroute", json_type, 200),  # no such route
            ("/createarchivetask", {"Content-Type": "text/plain"}, 200),
            ("/createarchivetask", dict(json_type, Origin="http://evil.example.com"), 403),
        ]
        bodies = [("small", b'{"a":1}'), ("at the request-body limit", b"x" * 65536),
                  ("chunked", [b"x" * 30000] * 2)]
        for path, headers, status in cases:
            for name, body in bodies:
                with self.subTest(path=path, headers=headers, body=name):
                    conn = http.client.HTTPConnection("127.0.0.1", self.apache.port, timeout=60)
                    try:
                        conn.connect()
                        opened = conn.sock
                        conn.request("POST", path, body=body, encode_chunked=isinstance(body, list),
                                     headers=dict(headers, Authorization="Basic " + token))
                        answer = conn.getresponse()
                        self.assertEqual((answer.status, answer.read()), (status, refused))
                        self.assertFalse(answer.will_close)
                        conn.request("GET", "/getdeviceinfo",
                                     headers={"Authorization": "Basic " + token})
                        after = conn.getresponse()
                        self.assertIs(conn.sock, opened)
                        self.assertEqual(after.status, 200)
                        self.assertIn(b"serialnumber", after.read())
                    finally:
                        conn.close()

    def test_no_login_no_answer(self):
        for auth in (None, ("operator", "wrong")):
            answer = request(self.apache.url("/api/v1/get_cameras"), auth=auth)
            self.assertEqual(answer.status, 401)


class WebCgiGateDirect(unittest.TestCase):
    """Runs the program with a crafted environment: what Apache never sends."""

    def run_gate(self, **variables):
        env = {"PATH": os.environ.get("PATH", ""), "VELMO_REGISTRY_ROOT": harness.temp_registry(),
               "TZ": "UTC"}
        env.update(variables)
        try:
            return subprocess.run([os.path.join(harness.BIN_DIR, "WebCgiGate")], env=env,
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        finally:
            shutil.rmtree(env["VELMO_REGISTRY_ROOT"], ignore_errors=True)

    def test_requests_apache_cannot_send(self):
        error = compact_json({"ErrorMessage": "Request error", "State": "Error"})
        expected = (b"Content-Type: application/json; charset=utf-8\r\nContent-Length: %d\r\n\r\n"
                    % len(error)) + error
        cases = [
            {"REQUEST_SCHEME": "http", "REQUEST_METHOD": "GET"},                       # no route
            {"CONTEXT_PREFIX": "/getdeviceinfo", "REQUEST_SCHEME": "HTTP", "REQUEST_METHOD": "GET"},
            {"CONTEXT_PREFIX": "/getdeviceinfo", "REQUEST_SCHEME": "ftp", "REQUEST_METHOD": "GET"},
            {"CONTEXT_PREFIX": "/GETDEVICEINFO", "REQUEST_SCHEME": "http", "REQUEST_METHOD": "GET"},
        ]
        for variables in cases:
            with self.subTest(variables=variables):
                result = self.run_gate(**variables)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stdout, expected)


if __name__ == "__main__":
    unittest.main()
