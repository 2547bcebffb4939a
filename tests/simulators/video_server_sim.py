#!/usr/bin/env python3
"""Simulated database service of the video server.

Speaks XML-RPC over HTTP on one address and port, as the video server's
database service does:

  GetTableData(struct {SenderName, sqlRequest})  -> string (table text)
  GetCamerasState(struct {SenderName})           -> string (table text)

GetTableData answers from a table of expected SQL texts to table texts, then
from the patterns, then, for the archive queries, from the recordings listed
under "archive" as the database would: only the records of the camera whose
times meet every condition of the query, in the selected columns, within
its row limit; MIN(StartTime) and MAX(EndTime) over the camera's records.
Any other SQL text gets fault 1 "unexpected SQL". Every request is
recorded. The answer mode makes the service misbehave on purpose.

Control, over HTTP on the same address and port (JSON bodies):
  POST /_sim/config    replace the configuration (see DEFAULT_CONFIG)
  GET  /_sim/requests  every request so far, oldest first
  POST /_sim/reset     forget the recorded requests
  POST /_sim/release   end the held connections of mode "silent" and switch
                       to mode "close"

Answer modes:
  answer        normal answers
  fault         an XML-RPC fault (fault_code, fault_string)
  http500       HTTP status 500 with a well-formed fault body
  malformed     status 200 with a body that is not well-formed XML
  empty_string  a well-formed answer holding the empty string
  empty_body    status 200 without a body
  silent        read the request, never answer; hold the connection until
                /_sim/release (or the end of the simulator)
  close         read the request, close the connection without an answer

Run:  video_server_sim.py --address 127.0.0.2 --port 8082 [--config FILE]
      [--watch-stdin] [--verbose]
Port 0 picks a free port. When listening, prints "LISTENING <address> <port>"
on standard output; when the address cannot be bound, prints "BIND-FAILED
<reason>" and exits with status 2. Ends on SIGTERM, SIGINT, or, with
--watch-stdin, when standard input reaches its end (its parent has gone).
"""

import argparse
import datetime
import http.server
import json
import os
import re
import sys
import threading
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sim_runner  # noqa: E402

DEFAULT_CONFIG = {
    "tables": {},            # SQL text -> table text
    "patterns": [],          # [regular expression, table text], tried in order
                             # when the SQL text is not in "tables"
    "archive": {},           # camera GIndex (text) -> [[StartTime, EndTime, Path,
                             # FileName, FileSize]], times as OLE dates
    "cameras_state": "0;+;GIndex;-;CamNumber;-;State;+;",
    "mode": "answer",
    "fault_code": 4,
    "fault_string": "database is not available",
}

MODES = {"answer", "fault", "http500", "malformed", "empty_string", "empty_body",
         "silent", "close"}


class State:
    def __init__(self, config):
        self.lock = threading.Lock()
        self.config = dict(DEFAULT_CONFIG)
        self.config.update(config)
        self.requests = []
        self.release = threading.Event()
        self.verbose = False

    def set_config(self, config):
        unknown = set(config) - set(DEFAULT_CONFIG)
        if unknown:
            raise ValueError("unknown keys: " + ", ".join(sorted(unknown)))
        if config.get("mode", "answer") not in MODES:
            raise ValueError("unknown mode: " + str(config.get("mode")))
        with self.lock:
            self.config = dict(DEFAULT_CONFIG)
            self.config.update(config)
            self.release.clear()

    def snapshot(self):
        with self.lock:
            return dict(self.config)

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)

    def do_release(self):
        with self.lock:
            self.config["mode"] = "close"
        self.release.set()


def plain(value):
    """XML-RPC values as JSON values."""
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (str, int, float, bool)) or value is None:
        return value
    if isinstance(value, xmlrpc.client.Binary):
        return {"base64": value.data.hex()}
    return str(value)


ARCHIVE_COLUMNS = ["StartTime", "EndTime", "Path", "FileName", "FileSize"]
# A time in a condition: a column, an OLE date, or a quoted date text
# "dd.MM.yyyy hh:mm:ss[.zzz]", plain or in CAST(... AS datetime).
OPERAND = r"(?:StartTime|EndTime|-?\d+(?:\.\d+)?(?:e[-+]?\d+)?|(?:CAST\()?'[^']*'(?: AS datetime\))?)"
COMPARISON = re.compile(r"(%s)\s*(<=|>=|<|>|=)\s*(%s)" % (OPERAND, OPERAND))
BETWEEN = re.compile(r"(%s)\s+BETWEEN\s+(%s)\s+AND\s+(%s)" % (OPERAND, OPERAND, OPERAND))
ARCHIVE_QUERY = re.compile(
    r"^\s*SELECT\s+(?:TOP\((?P<top>\d+)\)\s+)?(?P<columns>.*?)\s+FROM VideoEvents\s+JOIN "
    r"VideoArchive ON .*?WHERE\s+\(VideoEvents\.GIndex=(?P<camera>\d+)\)\s+AND\s+"
    r"(?P<conditions>.*?)(?:\s+LIMIT (?P<limit>\d+))?\s*$", re.S)
RANGE_QUERY = re.compile(r"^SELECT MIN\(StartTime\) AS StartTime, MAX\(EndTime\) AS EndTime "
                         r"FROM VideoEvents WHERE GIndex=(\d+)$")


def ole_of(operand, row):
    """The OLE date an operand of a condition stands for in a row."""
    if operand in ("StartTime", "EndTime"):
        return float(row[ARCHIVE_COLUMNS.index(operand)])
    text = re.search(r"'([^']*)'", operand)
    if text is None:
        return float(operand)
    day, _, clock = text.group(1).partition(" ")
    clock, _, milliseconds = clock.partition(".")
    moment = datetime.datetime.strptime(day + " " + clock, "%d.%m.%Y %H:%M:%S")
    seconds = (moment - datetime.datetime(1899, 12, 30)).total_seconds()
    return (seconds + int(milliseconds or 0) / 1000.0) / 86400.0


def archive_answer(archive, sql):
    """The table text the database answers an archive query with, or None
    when sql is no archive query."""
    match = RANGE_QUERY.match(sql)
    if match:
        rows = archive.get(match.group(1), [])
        if not rows:
            return table_text(["StartTime", "EndTime"], [["", ""]])
        return table_text(["StartTime", "EndTime"], [[min(r[0] for r in rows),
                                                      max(r[1] for r in rows)]])
    match = ARCHIVE_QUERY.match(sql)
    if match is None:
        return None
    conditions = match.group("conditions")
    checks = []
    for found in BETWEEN.finditer(conditions):
        checks.append(lambda row, g=found.groups(): (
            ole_of(g[1], row) <= ole_of(g[0], row) <= ole_of(g[2], row)))
    rest = BETWEEN.sub(" ", conditions)
    compare = {"<": float.__lt__, ">": float.__gt__, "<=": float.__le__, ">=": float.__ge__,
               "=": float.__eq__}
    for found in COMPARISON.finditer(rest):
        checks.append(lambda row, g=found.groups(): compare[g[1]](ole_of(g[0], row),
                                                                  ole_of(g[2], row)))
    # Only conditions joined by AND are understood.
    if not checks or re.sub(r"[()\s]|AND", "", COMPARISON.sub(" ", rest)):
        return None
    rows = [r for r in archive.get(match.group("camera"), []) if all(c(r) for c in checks)]
    limit = match.group("top") or match.group("limit")
    if limit:
        rows = rows[:int(limit)]
    names = []
    for column in match.group("columns").split(","):
        words = column.split()
        names.append(words[-1] if len(words) == 3 and words[1].lower() == "as"
                     else words[0].split(".")[-1])
    return table_text(names, [[r[ARCHIVE_COLUMNS.index(n)] for n in names] for r in rows])


def table_text(columns, rows):
    text = "%d;+;%s;+;" % (len(rows), ";-;".join(columns))
    for row in rows:
        text += ";-;".join(str(v) for v in row) + ";+;"
    return text


def fault_body(code, text):
    return xmlrpc.client.dumps(xmlrpc.client.Fault(code, text), methodresponse=True)


def value_body(value):
    return xmlrpc.client.dumps((value,), methodresponse=True)


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "VideoServerSim/1.0"

    def log_message(self, format, *args):
        if self.server.state.verbose:
            sys.stderr.write("sim: " + (format % args) + "\n")

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def send(self, status, body, content_type="text/xml"):
        sim_runner.reply(self, status, body, content_type)

    def do_GET(self):
        if self.path == "/_sim/requests":
            with self.server.state.lock:
                text = json.dumps(self.server.state.requests)
            self.send(200, text, "application/json")
            return
        self.serve_call(b"")

    def do_POST(self):
        body = self.read_body()
        state = self.server.state
        if self.path == "/_sim/config":
            try:
                state.set_config(json.loads(body.decode("utf-8")))
            except (ValueError, TypeError) as error:
                self.send(400, str(error), "text/plain")
                return
            self.send(200, "{}", "application/json")
        elif self.path == "/_sim/reset":
            with state.lock:
                state.requests.clear()
            self.send(200, "{}", "application/json")
        elif self.path == "/_sim/release":
            state.do_release()
            self.send(200, "{}", "application/json")
        else:
            self.serve_call(body)

    def serve_call(self, body):
        state = self.server.state
        entry = {
            "http_method": self.command,
            "path": self.path,
            "headers": {k: v for k, v in self.headers.items()},
            "body": body.decode("utf-8", errors="replace"),
        }
        try:
            params, method = xmlrpc.client.loads(body.decode("utf-8"))
            entry["method"] = method
            entry["params"] = plain(params)
        except Exception as error:  # anything the parser rejects
            entry["method"] = None
            entry["params"] = None
            entry["parse_error"] = str(error)
        state.record(entry)
        self.answer(state.snapshot(), entry)

    def answer(self, config, entry):
        mode = config["mode"]
        if mode == "silent":
            self.server.state.release.wait()
            self.close_connection = True
            return
        if mode == "close":
            self.close_connection = True
            return
        if mode == "fault":
            self.send(200, fault_body(config["fault_code"], config["fault_string"]))
        elif mode == "http500":
            self.send(500, fault_body(config["fault_code"], config["fault_string"]))
        elif mode == "malformed":
            self.send(200, "<?xml version='1.0'?>\n<methodResponse><params><param>"
                           "<value><string>broken</string></value></param></params>")
        elif mode == "empty_string":
            self.send(200, value_body(""))
        elif mode == "empty_body":
            self.send(200, "")
        else:
            self.answer_call(config, entry)

    def answer_call(self, config, entry):
        method = entry.get("method")
        params = entry.get("params") or []
        argument = params[0] if params and isinstance(params[0], dict) else {}
        if method == "GetTableData":
            sql = argument.get("sqlRequest")
            table = config["tables"].get(sql)
            if table is None and isinstance(sql, str):
                for pattern, text in config["patterns"]:
                    if re.search(pattern, sql):
                        table = text
                        break
            if table is None and isinstance(sql, str):
                try:
                    table = archive_answer(config["archive"], sql)
                except ValueError:
                    table = None
            if table is not None:
                self.send(200, value_body(table))
            else:
                self.send(200, fault_body(1, "unexpected SQL"))
        elif method == "GetCamerasState":
            self.send(200, value_body(config["cameras_state"]))
        else:
            self.send(200, fault_body(-32601, "unknown method: " + str(method)))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description="Simulated database service of the video server.")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8086)
    parser.add_argument("--config", help="JSON file with the initial configuration")
    parser.add_argument("--watch-stdin", action="store_true",
                        help="end when standard input reaches its end")
    parser.add_argument("--verbose", action="store_true", help="log requests to standard error")
    args = parser.parse_args()

    config = {}
    if args.config:
        with open(args.config, encoding="utf-8") as f:
            config = json.load(f)
    state = State({})
    state.set_config(config)
    state.verbose = args.verbose

    server = sim_runner.bind(Server, args.address, args.port, Handler)
    server.state = state
    sim_runner.serve(server, args.watch_stdin, on_stop=state.release.set)


if __name__ == "__main__":
    main()
