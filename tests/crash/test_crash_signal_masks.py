"""No thread of the product's running programs blocks a crash signal.

A fault on a thread that blocks its signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE;
SIGABRT sent to the process) reaches no handler: the kernel gives it the
default action, so the crash handler never runs and no dump is written.
Threads inherit their creator's mask, and GLib starts its own worker with
every signal blocked. The programs that install the crash handler unblock
the five signals on the installing thread and on every thread as it starts
(platform/thread_signal_stacks.h), whoever creates it.

Each thread's blocked mask (SigBlk of /proc/PID/task/TID/status) is read
while the program works: WebCgiGate in the middle of a request, started by
the tests' Apache; clip_export_server during an export; rtsp_server while
a client plays. Every thread that blocks a crash signal is named, except
one caught in the C library's own start or end of a thread, when it blocks
every signal for a moment.

rtsp_server, the tests' and the demo's RTSP server, installs no crash
handler and does not start its threads through thread_signal_stacks: GLib's
worker there ("gmain") blocks every signal, and so do the threads started
from it (the RTSP server's pool, GStreamer's streaming threads), which
inherit its mask; a fault anywhere in that program gets the default action
anyway. There a thread is named when it blocks a crash signal without
blocking every signal: a mask the program's own code set.

Apache (and so WebCgiGate) and clip_export_server are started with the
crash signals blocked, as a server's thread may start a program;
rtsp_server, which does not unblock them, with none blocked."""
import datetime
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "export_e2e"))

from export_road import DAY, Road, iso  # noqa: E402
from export_service import harness  # noqa: E402
from test_crash_through_apache import processes_running  # noqa: E402

CRASH_SIGNALS = [signal.SIGSEGV, signal.SIGBUS, signal.SIGILL, signal.SIGFPE, signal.SIGABRT]
RECORDING = ("cam5_10_00_00.avi", DAY.replace(hour=10), 20)
# Waits for an event: only a hang takes this long.
HANG_S = 120


# The C library's own signals (cancellation and set-id), which
# pthread_sigmask and sigfillset never block: a mask that blocks either was
# set by the C library (or the sanitizer runtime) itself, which blocks every
# signal around a thread's start and end, for a few instructions.
RUNTIME_SIGNALS_MASK = 1 << 31 | 1 << 32


def threads_blocking_crash_signals(pid):
    """{"TID NAME": blocked mask} for each thread of pid that blocks a
    crash signal; empty when the process has ended. A thread caught while
    the C library starts or ends it is not named."""
    found = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return found
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:  # the thread has ended
            continue
        blocked = int(fields["SigBlk"], 16)
        if blocked & RUNTIME_SIGNALS_MASK:
            continue
        if any(blocked >> (s - 1) & 1 for s in CRASH_SIGNALS):
            found["%s %s" % (tid, fields["Name"].strip())] = blocked
    return found


def blocks_every_signal(mask):
    """Whether mask blocks every signal a thread can block, as GLib's worker
    does (sigfillset leaves out the C library's own two, 32 and 33)."""
    return all(mask >> (n - 1) & 1 for n in range(1, 65)
               if n not in (signal.SIGKILL, signal.SIGSTOP, 32, 33))


def thread_names(pid):
    names = set()
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                names.add(f.read().strip())
    except OSError:
        pass
    return names


class SilentDatabase:
    """Accepts connections and answers nothing until released: a request
    of WebCgiGate waits on it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.connected = threading.Event()
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)
            self.connected.set()

    def close(self):
        self.sock.close()
        for conn in self.held:
            conn.close()


class CrashSignalMasks(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        previous = signal.pthread_sigmask(signal.SIG_BLOCK, CRASH_SIGNALS)
        try:
            cls.road = Road([RECORDING])
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, previous)
        cls.addClassCleanup(cls.road.stop)

    def assert_no_thread_blocks(self, pid, found):
        self.assertEqual({thread: "%016x" % mask for thread, mask in found.items()}, {},
                         "threads of %d that block crash signals (SigBlk)" % pid)

    def test_webcgigate_in_the_middle_of_a_request(self):
        road = self.road
        database = SilentDatabase()
        self.addCleanup(database.close)
        for name, reg_type, value, restored in [
                ("DataBaseServerAddr", "REG_SZ", "127.0.0.1", road.db.address),
                ("DataBaseServerPort", "REG_DWORD", database.port, road.db.port)]:
            harness.set_setting(road.registry, name, reg_type, value)
            self.addCleanup(harness.set_setting, road.registry, name, reg_type, restored)
        # The answer is an error: the database never answers.
        asker = threading.Thread(target=harness.request,
                                 args=(road.apache.url("/api/v1/get_cameras"),), daemon=True)
        asker.start()
        self.assertTrue(database.connected.wait(HANG_S), "WebCgiGate asked the database")
        gates = processes_running(os.path.join(road.apache.cgi_dir, "WebCgiGate"))
        self.assertEqual(len(gates), 1, gates)
        found = threads_blocking_crash_signals(gates[0])
        print("WebCgiGate threads: %s" % sorted(thread_names(gates[0])), flush=True)
        database.close()
        asker.join(HANG_S)
        self.assert_no_thread_blocks(gates[0], found)

    def test_clip_export_server_during_an_export(self):
        road = self.road
        pid = road.service.proc.pid
        begin = RECORDING[1]
        task = road.create(begin, begin + datetime.timedelta(seconds=RECORDING[2]))
        found, names = {}, set()
        deadline = time.monotonic() + HANG_S
        while road.status(task)["State"] == "Working" and time.monotonic() < deadline:
            found.update(threads_blocking_crash_signals(pid))
            names |= thread_names(pid)
        self.assertEqual(road.status(task)["State"], "ReadyForDownload")
        print("clip_export_server threads: %s" % sorted(names), flush=True)
        self.assert_no_thread_blocks(pid, found)

    def test_rtsp_server_while_a_client_plays(self):
        road = self.road
        work = tempfile.mkdtemp(prefix="velmo-masks-")
        self.addCleanup(subprocess.run, ["rm", "-rf", work])
        name, begin, seconds = RECORDING
        end = begin + datetime.timedelta(seconds=seconds)
        path = os.path.join(road.work, "media", "archive", begin.strftime("%Y_%m_%d"), name)
        description = os.path.join(work, "archive.json")
        with open(description, "w") as f:
            json.dump({"Records": {"ip": "127.0.0.1", "port": road.media.port, "ranges": [
                {"begin": iso(begin), "end": iso(end), "file": path}],
                "from": iso(begin), "to": iso(end)}}, f)
        url_file = os.path.join(work, "rtsp_url")
        env = dict(os.environ,
                   GST_PLUGIN_PATH=os.path.join(harness.BUILD_DIR, "lib", "gstreamer-1.0"))
        server = subprocess.Popen(
            [os.path.join(harness.BIN_DIR, "rtsp_server"), "--json", description,
             "--url-file", url_file, "--mount", "/archive"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        self.addCleanup(server.wait)
        self.addCleanup(server.send_signal, signal.SIGTERM)
        deadline = time.monotonic() + HANG_S
        while not os.path.exists(url_file) and server.poll() is None:
            self.assertLess(time.monotonic(), deadline, "rtsp_server listens")
            time.sleep(0.05)
        with open(url_file) as f:
            url = f.read().strip()
        self.assertRegex(url, r"^rtsp://127\.0\.0\.1:\d+/archive")
        client = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp",
                                   "-i", url, "-t", "3", "-f", "null", "-"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        found, names = {}, set()
        deadline = time.monotonic() + HANG_S
        while client.poll() is None and time.monotonic() < deadline:
            found.update(threads_blocking_crash_signals(server.pid))
            names |= thread_names(server.pid)
        client.kill()
        _, errors = client.communicate()
        self.assertEqual(client.returncode, 0, errors)
        print("rtsp_server threads: %s" % sorted(names), flush=True)
        print("rtsp_server threads that block crash signals: %s" % sorted(found), flush=True)
        own = {thread: mask for thread, mask in found.items() if not blocks_every_signal(mask)}
        self.assert_no_thread_blocks(server.pid, own)


if __name__ == "__main__":
    unittest.main()
