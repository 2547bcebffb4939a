#!/usr/bin/env python3
"""Simulated PTZ service: JSON-RPC 2.0 over HTTPS.

Each request is one JSON-RPC 2.0 request POSTed to "/"; its positional
params start with the camera id. The answer is chosen by that camera id from
a script file (JSON):

  {"cameras": {"<camera id>": ANSWER, ...}, "default": ANSWER}

  ANSWER  {"result": value}                    a response with that result
          {"error": {"code", "message", "data"}}  an error response
          {"silent": true}                     read the request, never answer
          {"http_status": N, "body": "text"}   a raw HTTP answer
  A "reply_id" member in a result or error answer replaces the reply's id.

Without a script every call is answered {"result": "ok"} as its result. The
service asks for a client certificate and accepts the call without one; one
that is presented must chain to --client-ca. Every request is appended to
--record as one JSON line: method, params, id and client_certificate (the
subject's common name, or null).

Certificates for tests (openssl command line), then exit:
  ptz_service_sim.py --make-certs DIR
writes into DIR: ca.crt and ca.key (the test CA), server.crt and server.key
(for 127.0.0.1 and localhost, signed by the CA), velmo.crt and velmo.prkey
(the client's certificate, CN velmo-client, and its PKCS#1 RSA key, signed by
the CA) and other_ca.crt (an unrelated CA).

Run:  ptz_service_sim.py --cert server.crt --key server.key --client-ca ca.crt
      [--script FILE] [--record FILE] [--address 127.0.0.1] [--port 0]
      [--watch-stdin]
      ptz_service_sim.py --plain [--script FILE] ...   (plain HTTP, no TLS)
Port 0 picks a free port. When listening, prints "LISTENING <address>
<port>"; when the address cannot be bound, prints "BIND-FAILED <reason>" and
exits with status 2. Ends on SIGTERM, SIGINT, or, with --watch-stdin, when
standard input reaches its end.
"""

import argparse
import http.server
import json
import os
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sim_runner  # noqa: E402

SILENT_HOLD_SECONDS = 120


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE, timeout=60)


def make_ca(folder, name, common_name):
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-keyout", os.path.join(folder, name + ".key"),
            "-out", os.path.join(folder, name + ".crt"), "-subj", "/CN=" + common_name,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")


def sign(folder, key_path, out_path, common_name, extensions):
    with tempfile.TemporaryDirectory() as scratch:
        request = os.path.join(scratch, "request.csr")
        extension_file = os.path.join(scratch, "extensions.cnf")
        with open(extension_file, "w") as out:
            out.write(extensions)
        openssl("req", "-new", "-key", key_path, "-out", request, "-subj", "/CN=" + common_name)
        openssl("x509", "-req", "-in", request, "-days", "2", "-set_serial",
                str(int.from_bytes(os.urandom(8), "big")),
                "-CA", os.path.join(folder, "ca.crt"), "-CAkey", os.path.join(folder, "ca.key"),
                "-extfile", extension_file, "-out", out_path)


def make_certs(folder):
    os.makedirs(folder, exist_ok=True)
    make_ca(folder, "ca", "velmo-test-ca")
    make_ca(folder, "other_ca", "unrelated-test-ca")
    os.remove(os.path.join(folder, "other_ca.key"))
    server_key = os.path.join(folder, "server.key")
    openssl("genrsa", "-out", server_key, "2048")
    sign(folder, server_key, os.path.join(folder, "server.crt"), "127.0.0.1",
         "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
         "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    client_key = os.path.join(folder, "velmo.prkey")
    openssl("genrsa", "-traditional", "-out", client_key, "2048")
    sign(folder, client_key, os.path.join(folder, "velmo.crt"), "velmo-client",
         "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    script = {}
    record_path = None
    record_lock = threading.Lock()
    verbose = False

    def log_message(self, fmt, *args):
        if self.verbose:
            sys.stderr.write("ptz_service_sim: " + (fmt % args) + "\n")

    def client_name(self):
        if not isinstance(self.connection, ssl.SSLSocket):
            return None
        certificate = self.connection.getpeercert()
        if not certificate:
            return None
        for attributes in certificate.get("subject", ()):
            for key, value in attributes:
                if key == "commonName":
                    return value
        return ""

    def send_body(self, status, body, content_type="application/json"):
        sim_runner.reply(self, status, body, content_type)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        try:
            request = json.loads(self.rfile.read(length) or b"null")
        except ValueError:
            return self.send_body(400, "not JSON", "text/plain")
        if not isinstance(request, dict):
            return self.send_body(400, "not a JSON-RPC request", "text/plain")
        params = request.get("params") or []
        self.record({"method": request.get("method"), "params": params, "id": request.get("id"),
                     "client_certificate": self.client_name()})
        camera = str(params[0]) if params else ""
        answer = self.script.get("cameras", {}).get(camera,
                                                     self.script.get("default", {"result": "ok"}))
        if answer.get("silent"):
            time.sleep(SILENT_HOLD_SECONDS)
            self.close_connection = True
            return
        if "http_status" in answer:
            return self.send_body(answer["http_status"], answer.get("body", ""))
        reply = {"jsonrpc": "2.0", "id": answer.get("reply_id", request.get("id"))}
        if "error" in answer:
            reply["error"] = answer["error"]
        else:
            reply["result"] = answer.get("result")
        self.send_body(200, json.dumps(reply))

    def record(self, entry):
        if not self.record_path:
            return
        with self.record_lock, open(self.record_path, "a") as out:
            out.write(json.dumps(entry) + "\n")


class PlainServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that went away (its time-out) is no fault of the simulator.
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)


class TlsServer(PlainServer):
    context = None

    def get_request(self):
        connection, address = self.socket.accept()
        # The handshake runs on the request's thread, so a client that stalls
        # in it holds up nobody else.
        return self.context.wrap_socket(connection, server_side=True,
                                        do_handshake_on_connect=False), address

    def finish_request(self, request, client_address):
        try:
            request.settimeout(30)
            request.do_handshake()
            request.settimeout(None)
        except (ssl.SSLError, OSError):
            return  # the client refused our certificate, or went away
        super().finish_request(request, client_address)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--make-certs", metavar="DIR")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--client-ca")
    parser.add_argument("--plain", action="store_true")
    parser.add_argument("--script")
    parser.add_argument("--record")
    parser.add_argument("--watch-stdin", action="store_true")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()

    if args.make_certs:
        make_certs(args.make_certs)
        return
    if not args.plain and not (args.cert and args.key and args.client_ca):
        parser.error("--cert, --key and --client-ca are required")
    if args.script:
        with open(args.script) as source:
            Handler.script = json.load(source)
    Handler.record_path = args.record
    Handler.verbose = args.verbose
    if args.plain:
        server_class = PlainServer
    else:
        server_class = TlsServer
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        context.load_verify_locations(args.client_ca)
        context.verify_mode = ssl.CERT_OPTIONAL
        TlsServer.context = context
    server = sim_runner.bind(server_class, args.address, args.port, Handler)
    sim_runner.serve(server, args.watch_stdin)


if __name__ == "__main__":
    main()
