#!/usr/bin/env python3
"""Simulated export service.

Answers the export service's HTTP API on one address and port, as its
clients rely on it (every route GET, status 200, "application/json", the
answer in the envelope {"State": "OK", "Result": ...}):

  /api/v1/export/create?id=&from=&to=  new task in state "in_queue"
                                       -> {"id": the task's UUID}
  /api/v1/export?id=                   -> the task's status record; an
                                          unknown UUID gives the unset record
  /api/v1/export/remove?id=            -> {"status": ""}; forgets the task
  /api/v1/exports                      -> every task's status record

Error form (status 200): {"State": "error", "ErrorMessage": text} with
"bad request arguments" (create without id, from or to), the date-time
reader's text (a from or to that is no ISO extended date-time), "no id" and
"invalid uuid string". There is no route "/config" (404).

Status record: id, camera, from, to, progress, state ("nil", "in_queue",
"working", "done", "failed"), relative_path (id + ".mp4"), message.

Control, over HTTP on the same address and port (JSON bodies):
  POST /_sim/config    merge into the configuration (keys below)
  GET  /_sim/requests  every API request so far, oldest first: method, path,
                       query (as sent), params, authorization (or null),
                       headers
  POST /_sim/reset     forget the tasks, the requests and the configuration

Configuration:
  tasks            list of task records to add (any fields; "steps" is a
                   list of partial records that successive status queries
                   walk through, the last one staying)
  next_ids         UUIDs that the next creates hand out, in order
  remove_delay_ms  a remove waits this long before it answers (as the
                   service does while a working export stops)
  answer           null for normal answers, or {"status", "reason", "body"}
                   sent instead of every API answer
  reset            true: API connections are closed at once, unanswered
  create_steps     "steps" given to every task that a create makes

Run:  export_service_sim.py [--address 127.0.0.1] [--port 0] [--watch-stdin]
Port 0 picks a free port. When listening, prints "LISTENING <address>
<port>"; when the address cannot be bound, prints "BIND-FAILED <reason>" and
exits with status 2. Ends on SIGTERM, SIGINT, or, with --watch-stdin, when
standard input reaches its end (its parent has gone).
"""

import argparse
import copy
import http.server
import json
import os
import re
import socket
import sys
import threading
import time
import urllib.parse
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sim_runner  # noqa: E402

NIL_ID = "00000000-0000-0000-0000-000000000000"
ISO_EXTENDED = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?$")
DATE_TIME_ERROR = "bad lexical cast: source type value could not be interpreted as target"


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.tasks = {}
        self.requests = []
        self.next_ids = []
        self.remove_delay_ms = 0
        self.answer = None
        self.close_at_once = False
        self.create_steps = []

    def configure(self, config):
        for task in config.get("tasks", []):
            record = unset_record()
            record.update({k: v for k, v in task.items() if k != "steps"})
            record["relative_path"] = task.get("relative_path", record["id"] + ".mp4")
            self.tasks[record["id"]] = {"record": record, "steps": list(task.get("steps", []))}
        self.next_ids.extend(config.get("next_ids", []))
        self.remove_delay_ms = config.get("remove_delay_ms", self.remove_delay_ms)
        if "answer" in config:
            self.answer = config["answer"]
        self.close_at_once = config.get("reset", self.close_at_once)
        self.create_steps = config.get("create_steps", self.create_steps)


def unset_record(task_id=NIL_ID):
    return {"id": task_id, "camera": "", "from": "not-a-date-time", "to": "not-a-date-time",
            "progress": 0, "state": "nil", "relative_path": "", "message": ""}


def read_id(params):
    """The canonical UUID text, or raises ValueError with the service's text."""
    text = params.get("id", "")
    if not text:
        raise ValueError("no id")
    try:
        return str(uuid.UUID(text))
    except ValueError:
        raise ValueError("invalid uuid string") from None


def check_time(text):
    if not ISO_EXTENDED.match(text):
        raise ValueError(DATE_TIME_ERROR)
    return text


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "ExportServiceSim/1"
    state = None
    verbose = False

    def log_message(self, fmt, *args):
        if self.verbose:
            sys.stderr.write("export_service_sim: " + (fmt % args) + "\n")

    def send_json(self, status, value, reason=None):
        self.send_text(status, json.dumps(value), reason)

    def send_text(self, status, text, reason=None):
        sim_runner.reply(self, status, text, "application/json", reason)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def do_POST(self):
        parsed = urllib.parse.urlsplit(self.path)
        if parsed.path == "/_sim/config":
            with self.state.lock:
                self.state.configure(json.loads(self.read_body() or b"{}"))
            return self.send_json(200, {"ok": True})
        if parsed.path == "/_sim/reset":
            self.read_body()
            with self.state.lock:
                self.state.reset()
            return self.send_json(200, {"ok": True})
        self.read_body()
        self.record(parsed)
        self.send_text(404, "", "Not Found")

    def do_GET(self):
        parsed = urllib.parse.urlsplit(self.path)
        if parsed.path == "/_sim/requests":
            with self.state.lock:
                return self.send_json(200, self.state.requests)
        params = self.record(parsed)
        with self.state.lock:
            answer = copy.deepcopy(self.state.answer)
            close_at_once = self.state.close_at_once
        if close_at_once:
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if answer is not None:
            return self.send_text(answer.get("status", 200), answer.get("body", ""),
                                  answer.get("reason"))
        routes = {
            "/api/v1/export/create": self.create,
            "/api/v1/export": self.status,
            "/api/v1/export/remove": self.remove,
            "/api/v1/exports": self.list,
        }
        route = routes.get(parsed.path)
        if route is None:
            return self.send_text(404, "", "Not Found")
        try:
            result = route(params)
        except ValueError as error:
            return self.send_json(200, {"State": "error", "ErrorMessage": str(error)})
        self.send_json(200, {"State": "OK", "Result": result})

    def record(self, parsed):
        params = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        entry = {"method": self.command, "path": parsed.path, "query": parsed.query,
                 "params": params, "authorization": self.headers.get("Authorization"),
                 "headers": dict(self.headers.items())}
        with self.state.lock:
            self.state.requests.append(entry)
        return params

    def create(self, params):
        if not all(params.get(key) for key in ("id", "from", "to")):
            raise ValueError("bad request arguments")
        begin, end = check_time(params["from"]), check_time(params["to"])
        with self.state.lock:
            task_id = self.state.next_ids.pop(0) if self.state.next_ids else str(uuid.uuid4())
            record = unset_record(task_id)
            record.update({"camera": params["id"], "from": begin, "to": end, "state": "in_queue",
                           "relative_path": task_id + ".mp4"})
            self.state.tasks[task_id] = {"record": record,
                                         "steps": copy.deepcopy(self.state.create_steps)}
        return {"id": task_id}

    def status(self, params):
        task_id = read_id(params)
        with self.state.lock:
            task = self.state.tasks.get(task_id)
            if task is None:
                return unset_record()
            if task["steps"]:
                task["record"].update(task["steps"].pop(0))
            return copy.deepcopy(task["record"])

    def remove(self, params):
        task_id = read_id(params)
        with self.state.lock:
            delay = self.state.remove_delay_ms
        time.sleep(delay / 1000.0)
        with self.state.lock:
            self.state.tasks.pop(task_id, None)
        return {"status": ""}

    def list(self, params):
        with self.state.lock:
            return [copy.deepcopy(task["record"]) for task in self.state.tasks.values()]


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that went away (its time-out) is no fault of the simulator.
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--watch-stdin", action="store_true")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()

    Handler.state = State()
    Handler.verbose = args.verbose
    server = sim_runner.bind(Server, args.address, args.port, Handler)
    sim_runner.serve(server, args.watch_stdin)


if __name__ == "__main__":
    main()
