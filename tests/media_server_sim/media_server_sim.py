#!/usr/bin/env python3
"""Simulated media server: serves recorded AVI files over the media
server's TCP protocol (docs/media_server_protocol.md), one thread per
connection.

  media_server_sim.py --address 127.0.0.1 --port 0 --root DIR [--verbose]

Once listening it prints "LISTENING <address> <port>" (port 0 takes a free
port). It ends when its standard input ends, so it never outlives the test
that started it. Every other line of standard input is a command, answered
by one line on standard output:

  config <json>   replace the configuration (below)          -> "OK"
  requests        every request so far, oldest first, as one
                  JSON array of {"conn", "request", ...}       -> the array
  reset           forget the recorded requests                -> "OK"

What the server does for one connection:
  open     resolves the UTF-16LE path under --root (absolute paths that
           exist are taken as they are; "\\" counts as "/") and answers the
           file information, layout 0 without audio, layout 1 with the long
           audio block (or the short one with "audio_block": "short"); a
           missing file gives error 1, a name not ending in ".avi" error 3,
           a file that is no readable AVI error 4.
  speed    recorded only.
  seek     moves to the last key frame at or before the position and
           answers the seek acknowledgement.
  resume   adds the number of video frames it may send (audio frames go
           along freely) and sends them; after the last frame it sends end
           of file.
  ack, 0x0307, 0x1007   recorded only.
  query    answers the query text back (n at offset 9, the text at 17).
  close    the server closes the connection.
Video frames go out as type 0x15 with the key flag from the index and the
time from the frame rate; audio frames as type 0x04. Times travel as uint32
microseconds and wrap, as the protocol has them.

Configuration (each "config" replaces all of it):
  refuse        true: the port refuses connections until set false again
  counted       false: frames are sent without the acknowledgement mark
  audio_block   "long" (default) or "short"
  faults        list of {"file": substring of the path ("*" or missing: any
                file), "mode", "after_frames" (video frames sent first,
                default 0), "code", "detail"}; the first rule whose file
                matches applies to a connection:
    open_error         error reply (code, default 1) to the open
    open_silence       never answers the open
    open_big           a file information reply longer than 10240 bytes
    error_mid_stream   error reply (code, default 5) instead of the next
                       frame; nothing more is sent
    close_mid_message  half of the next frame's message, then the
                       connection is closed
    short_length       a message that announces a length of 8
    size_past_end      a video frame whose size field reaches past its
                       message
    silence            nothing more is sent, the connection stays open
"""
import argparse
import json
import os
import socket
import struct
import sys
import threading
import time

from avi_index import AviError, Recording

REQUEST_NAMES = {0x0107: "open", 0x0307: "0307", 0x0407: "resume", 0x0507: "speed",
                 0x0607: "close", 0x0707: "seek", 0x1007: "1007", 0x6407: "ack",
                 0xC807: "query"}
WRAP = 1 << 32


class State:
    """What the whole server shares: configuration, request log, cache."""

    def __init__(self, root, verbose):
        self.root = root
        self.verbose = verbose
        self.lock = threading.Lock()
        self.config = {}
        self.requests = []
        self.recordings = {}
        self.connections = 0

    def log(self, conn, request, **fields):
        entry = {"conn": conn, "request": request}
        entry.update(fields)
        with self.lock:
            self.requests.append(entry)
        if self.verbose:
            print("media_server_sim: %s" % json.dumps(entry), file=sys.stderr, flush=True)

    def recording(self, path):
        with self.lock:
            rec = self.recordings.get(path)
        if rec is None:
            rec = Recording(path)
            with self.lock:
                self.recordings[path] = rec
        return rec


def message(type_, body=b"", word=0):
    return struct.pack("<IIB", 9 + len(body), word, type_) + body


def recv_exact(sock, n):
    out = bytearray()
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return bytes(out)


def recv_message(sock):
    head = recv_exact(sock, 4)
    if head is None:
        return None
    length = struct.unpack("<I", head)[0]
    if length < 10 or length > (1 << 20):
        return None
    rest = recv_exact(sock, length - 4)
    return None if rest is None else head + rest


class Connection:
    def __init__(self, state, sock, number):
        self.state = state
        self.sock = sock
        self.number = number
        self.rec = None
        self.position = 0        # next entry to send
        self.credits = 0
        self.fault = None
        self.sent_video = 0
        self.stopped = False     # nothing more is sent
        self.eof_sent = False

    # -- requests -----------------------------------------------------------
    def run(self):
        try:
            while True:
                msg = recv_message(self.sock)
                if msg is None:
                    self.state.log(self.number, "disconnected")
                    return
                if not self.handle(msg):
                    return
                self.pump()
        except OSError as error:
            self.state.log(self.number, "socket error", error=str(error))
        finally:
            try:
                self.sock.close()
            except OSError:
                pass

    def handle(self, msg):
        command = struct.unpack_from("<H", msg, 8)[0]
        name = REQUEST_NAMES.get(command, "0x%04X" % command)
        a, b = struct.unpack_from("<II", msg, 10) if len(msg) >= 18 else (0, 0)
        if name == "open":
            return self.open(msg)
        if name == "resume":
            frames = struct.unpack_from("<i", msg, 10)[0]
            self.state.log(self.number, name, frames=frames, received=b)
            self.credits += max(frames, 0)
        elif name == "seek":
            value = struct.unpack_from("<Q", msg, 10)[0]
            position = value & ((1 << 63) - 1)
            self.state.log(self.number, name, position_us=position, flag=bool(value >> 63))
            if self.rec is not None:
                self.position = self.rec.seek_entry(position)
                self.eof_sent = False
            self.send(message(0x64))
        elif name == "speed":
            self.state.log(self.number, name, speed=struct.unpack_from("<q", msg, 10)[0])
        elif name == "ack":
            self.state.log(self.number, name, bytes=a)
        elif name == "close":
            self.state.log(self.number, name)
            return False
        elif name == "query":
            n = struct.unpack_from("<I", msg, 10)[0]
            text = msg[14:14 + n]
            self.state.log(self.number, name, text=text.decode("utf-8", "replace"))
            self.send(message(0xC8, struct.pack("<II", len(text), 0) + text))
        else:
            self.state.log(self.number, name, first=a, second=b, length=len(msg))
        return True

    def open(self, msg):
        raw = msg[10:]
        path = raw.decode("utf-16-le", "replace").split("\x00", 1)[0]
        self.fault = self.find_fault(path)
        self.state.log(self.number, "open", path=path,
                       fault=self.fault["mode"] if self.fault else None)
        mode = self.fault["mode"] if self.fault else None
        if mode == "open_silence":
            self.stopped = True
            return True
        if mode == "open_error":
            return self.error(self.fault.get("code", 1))
        if mode == "open_big":
            self.send(message(0x03, b"\x00" * 10300, 0))
            return True
        local = path.replace("\\", "/")
        if not (os.path.isabs(local) and os.path.exists(local)):
            local = os.path.join(self.state.root, local.lstrip("/"))
        if not os.path.isfile(local):
            return self.error(1)
        if not local.lower().endswith(".avi"):
            return self.error(3)
        try:
            self.rec = self.state.recording(local)
        except (AviError, OSError, ValueError, struct.error) as error:
            self.state.log(self.number, "bad file", error=str(error))
            return self.error(4)
        self.send(self.file_info())
        return True

    def error(self, code, detail=0):
        self.send(message(0x08, struct.pack("<BI", code, detail & 0xFFFFFFFF)))
        return True

    def find_fault(self, path):
        for rule in self.state.config.get("faults", []):
            pattern = rule.get("file", "*")
            if pattern in ("*", "") or pattern in path:
                return rule
        return None

    def file_info(self):
        rec = self.rec
        body = struct.pack("<dIIidI", rec.duration, rec.width, rec.height, rec.video_codec,
                           rec.fps, rec.video_frames)
        body += struct.pack("<I", len(rec.codec_data))
        audio = rec.audio_block()
        if audio is None:
            return message(0x03, body + rec.codec_data, 0)
        if self.state.config.get("audio_block", "long") == "short":
            body += struct.pack("<iiiI", audio["codec"], audio["bits"], audio["sample_rate"],
                                rec.audio_frames)
        else:
            body += struct.pack("<iiiiI", audio["channels"], audio["codec"], audio["bits"],
                                audio["sample_rate"], rec.audio_frames)
        return message(0x03, body + rec.codec_data, 1)

    # -- frames -------------------------------------------------------------
    def send(self, data):
        self.sock.sendall(data)

    def pump(self):
        """Sends frames while there are credits; end of file after the last."""
        rec = self.rec
        if rec is None or self.stopped:
            return
        word = 0x00010000 if self.state.config.get("counted", True) else 0
        parts = []
        entries = rec.entries
        while self.credits > 0 and self.position < len(entries):
            e = entries[self.position]
            if e.video and self.fault_due():
                self.flush(parts)
                self.inject()
                return
            if e.video:
                head = struct.pack("<IIBIIIB", 22 + e.size, word, 0x15, e.time_us % WRAP, e.size,
                                   0, 1 if e.key else 0)
                self.credits -= 1
                self.sent_video += 1
            else:
                head = struct.pack("<IIBII", 17 + e.size, word, 0x04, e.time_us % WRAP, e.size)
            parts.append(head)
            parts.append(rec.frame(e))
            self.position += 1
            if len(parts) >= 512:
                self.flush(parts)
        if self.position >= len(entries) and not self.eof_sent:
            parts.append(message(0x09))
            self.eof_sent = True
        self.flush(parts)

    def flush(self, parts):
        if not parts:
            return
        total = sum(len(p) for p in parts)
        sent = self.sock.sendmsg(parts)
        if sent < total:
            self.sock.sendall(b"".join(bytes(p) for p in parts)[sent:])
        parts.clear()

    def fault_due(self):
        f = self.fault
        return (f is not None and f["mode"] not in ("open_error", "open_silence", "open_big")
                and self.sent_video >= f.get("after_frames", 0))

    def inject(self):
        mode = self.fault["mode"]
        self.stopped = True
        self.state.log(self.number, "fault", mode=mode, after_frames=self.sent_video)
        e = self.rec.entries[self.position]
        if mode == "error_mid_stream":
            self.error(self.fault.get("code", 5), self.fault.get("detail", 0))
        elif mode == "close_mid_message":
            whole = struct.pack("<IIBIIIB", 22 + e.size, 0, 0x15, e.time_us % WRAP, e.size, 0, 0)
            self.send(whole + bytes(self.rec.frame(e))[:e.size // 2])
            self.sock.shutdown(socket.SHUT_RDWR)
        elif mode == "short_length":
            self.send(struct.pack("<IIB", 8, 0, 0x15))
        elif mode == "size_past_end":
            self.send(struct.pack("<IIBIIIB", 22 + 4, 0, 0x15, 0, 1000, 0, 1) + b"abcd")
        # "silence": nothing


class Listener:
    """The listening socket; refusing means bound but not listening. The
    socket is only replaced on the accepting thread, between two accepts."""

    def __init__(self, address, port):
        self.sock = self._socket(address, port, listen=True)
        self.address, self.port = self.sock.getsockname()
        self.wanted = False
        self.refusing = False
        self.changed = threading.Event()

    @staticmethod
    def _socket(address, port, listen):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((address, port))
        if listen:
            sock.listen(64)
        sock.settimeout(0.05)
        return sock

    def set_refusing(self, refuse):
        """Returns once the port refuses (or accepts again)."""
        self.changed.clear()
        self.wanted = refuse
        self.changed.wait()

    def serve(self, state):
        while True:
            if self.wanted != self.refusing:
                self.sock.close()
                self.sock = self._socket(self.address, self.port, listen=not self.wanted)
                self.refusing = self.wanted
                self.changed.set()
            if self.refusing:
                time.sleep(0.05)
                continue
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            conn.settimeout(None)
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with state.lock:
                state.connections += 1
                number = state.connections
            state.log(number, "connected")
            threading.Thread(target=Connection(state, conn, number).run, daemon=True).start()


def commands(state, listener):
    for line in sys.stdin:
        line = line.strip()
        if line.startswith("config"):
            try:
                config = json.loads(line[len("config"):].strip() or "{}")
            except ValueError as error:
                print("ERROR %s" % error, flush=True)
                continue
            state.config = config
            if bool(config.get("refuse")) != listener.refusing:
                listener.set_refusing(bool(config.get("refuse")))
            print("OK", flush=True)
        elif line == "requests":
            with state.lock:
                print(json.dumps(state.requests), flush=True)
        elif line == "reset":
            with state.lock:
                state.requests = []
            print("OK", flush=True)
        elif line:
            print("ERROR unknown command", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--root", default=".")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    try:
        listener = Listener(args.address, args.port)
    except OSError as error:
        print("BIND-FAILED %s" % error, flush=True)
        sys.exit(2)
    state = State(os.path.abspath(args.root), args.verbose)
    threading.Thread(target=listener.serve, args=(state,), daemon=True).start()
    print("LISTENING %s %d" % (listener.address, listener.port), flush=True)
    try:
        commands(state, listener)
    except KeyboardInterrupt:
        pass  # Ctrl+C in the terminal of the demo that started it: it ends as the demo does
    os._exit(0)


if __name__ == "__main__":
    main()
