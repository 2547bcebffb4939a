#!/usr/bin/env python3
"""A private Apache instance that runs WebCgiGate as CGI on 127.0.0.1.

Used by the end-to-end tests and by `make demo`. The instance lives in its
own folder: configuration (from httpd.conf.in), password file (written with
htpasswd), logs and a copy of the CGI programs with WebCgiGate's back-end
modules beside it, as an installation lays them out, so nothing is read
from the build folder. Started as root, Apache's children run as www-data:
what they read is shared with that user's group only (never with every
local user), and the folders they write (the logs, the programs' daily-log
root "videolog" beside the CGI programs, the crash dumps' folder "dumps",
named to the programs in VELMO_DUMP_FOLDER) belong to that user. Nothing
outside the instance's folder and the folders handed to it changes its
permissions.

Under an end-to-end test (VELMO_E2E_LOGS set by tests/support/run_e2e.py)
the instance's folder lies in that test's log folder and its logs stay when
the instance stops, so a failed test's logs can be read.
"""
import argparse
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def program_routes():
    """WebCgiGate's route texts, from the one list the program is built from."""
    with open(os.path.join(HERE, "..", "..", "cgi", "route_names.h")) as f:
        return re.findall(r'ROUTE\(\w+, "([^"]+)"', f.read())


ROUTES = program_routes()
CGI_PROGRAMS = ["WebCgiGate", "vrdump"]
# WebCgiGate looks for its back-end modules beside itself first.
BACKEND_MODULES = ["libwebcgigate_database.so", "libwebcgigate_export.so",
                   "libwebcgigate_ptz.so"]
WEB_USER = "www-data"
# By its path: /usr/sbin is not on every user's PATH.
APACHE = "/usr/sbin/apache2"
# The folder of an end-to-end test's logs (tests/support/run_e2e.py).
E2E_LOGS = os.environ.get("VELMO_E2E_LOGS")


def runs_as_root():
    return os.geteuid() == 0


def share_with_web_server(path, mode):
    """Gives path to the web server's group with the given mode (owner and
    group only). The folders above it are left as they are: path must lie
    in a folder the web server's user can pass through (the temp folder).
    When Apache's children run as the caller, the owner alone keeps the
    rights."""
    if not runs_as_root():
        os.chmod(path, mode & 0o700)
        return
    os.chown(path, -1, pwd.getpwnam(WEB_USER).pw_gid)
    os.chmod(path, mode)


def _stat_fields(path):
    """State and process group from a /proc stat file."""
    with open(path) as f:
        state, _, pgid = f.read().rsplit(")", 1)[1].split()[:3]
    return state, int(pgid)


def _has_live_thread(pid):
    """Whether a thread of the process has yet to end. A killed process's
    main thread can be a zombie while its other threads still end, and
    until the last of them has ended its files (the listening socket) stay
    open."""
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return False
    for tid in tids:
        try:
            if _stat_fields("/proc/%d/task/%s/stat" % (pid, tid))[0] not in "ZX":
                return True
        except (OSError, ValueError):
            pass
    return False


def instance_processes(group):
    """The processes of the process group that still live: zombies whose
    threads have all ended are left out."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if _stat_fields("/proc/%s/stat" % pid)[1] == group and _has_live_thread(int(pid)):
                found.append(int(pid))
        except (OSError, ValueError):
            pass
    return found


def free_port(host="127.0.0.1"):
    """A port that was free a moment ago: whoever binds it must be ready to
    find it taken by then (ApacheInstance.start tries another)."""
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class ApacheInstance:
    def __init__(self, bin_dir, registry_root, instance_dir=None, tz="UTC", extra_env=None,
                 user="operator", password="demo-pass", cgi_program="WebCgiGate", port=None,
                 extra_routes=(), log_root=None):
        """log_root: a folder for the logs that outlives the instance:
        Apache's in its "apache" folder, the CGI programs' daily logs in
        its "videolog" folder (VELMO_LOG_ROOT). Without it both lie in the
        instance's folder."""
        self.bin_dir = os.path.abspath(bin_dir)
        self.registry_root = os.path.abspath(registry_root)
        self.own_dir = instance_dir is None
        self.dir = instance_dir or tempfile.mkdtemp(prefix="velmo-apache-", dir=E2E_LOGS)
        self.tz = tz
        self.extra_env = dict(extra_env or {})
        self.user = user
        self.password = password
        self.cgi_program = cgi_program
        self.chosen_port = port is None
        self.port = port or free_port()
        self.routes = list(ROUTES) + list(extra_routes)
        self.as_root = runs_as_root()
        self.log_root = log_root and os.path.abspath(log_root)
        if self.log_root:
            self.extra_env["VELMO_LOG_ROOT"] = self.daily_log_root
        # The product locks of this instance's own: another copy of the
        # stack on the machine holds nothing here.
        self.extra_env["VELMO_RUN_DIR"] = os.path.join(self.dir, "run", "locks")
        self.conf = os.path.join(self.dir, "httpd.conf")

    # --- paths -----------------------------------------------------------
    @property
    def cgi_dir(self):
        return os.path.join(self.dir, "cgi-bin")

    @property
    def doc_root(self):
        return os.path.join(self.dir, "htdocs")

    @property
    def log_dir(self):
        if self.log_root:
            return os.path.join(self.log_root, "apache")
        return os.path.join(self.dir, "logs")

    @property
    def dump_dir(self):
        """Where a crashing CGI program's dump goes (VELMO_DUMP_FOLDER): the
        CGI folder is not the web server user's to write."""
        return os.path.join(self.log_root or self.dir, "dumps")

    @property
    def daily_log_root(self):
        """The root of the CGI programs' daily logs: by default their folder
        followed by "videolog"."""
        return os.path.join(self.log_root or self.cgi_dir, "videolog")

    def url(self, path=""):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    # --- set-up ----------------------------------------------------------
    def _prepare(self):
        for d in (self.cgi_dir, self.doc_root, self.log_dir, self.daily_log_root, self.dump_dir,
                  os.path.join(self.dir, "run")):
            os.makedirs(d, exist_ok=True)
        os.chmod(self.dir, 0o755)
        lib_dir = os.path.join(os.path.dirname(self.bin_dir), "lib")
        for folder, names in ((self.bin_dir, CGI_PROGRAMS), (lib_dir, BACKEND_MODULES)):
            for name in names:
                src = os.path.join(folder, name)
                if os.path.exists(src):
                    shutil.copy2(src, os.path.join(self.cgi_dir, name))
                    os.chmod(os.path.join(self.cgi_dir, name), 0o755)
        passwd = os.path.join(self.dir, "htpasswd")
        subprocess.run(["htpasswd", "-cbB", passwd, self.user, self.password], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        share_with_web_server(passwd, 0o640)
        user_lines = ""
        if self.as_root:
            user_lines = "User www-data\nGroup www-data"
            www = pwd.getpwnam("www-data")
            for d in (self.log_dir, self.doc_root, self.daily_log_root, self.dump_dir):
                os.chown(d, www.pw_uid, www.pw_gid)
            if self.log_root:
                share_with_web_server(self.log_root, 0o755)
            os.makedirs(self.registry_root, exist_ok=True)
            # Read by the CGI programs; written by its owner only.
            share_with_web_server(self.registry_root, 0o750)
        routes = "\n".join('ScriptAlias "%s" "%s/%s"' % (r, self.cgi_dir, self.cgi_program)
                           for r in self.routes)
        self.extra_env.setdefault("VELMO_DUMP_FOLDER", self.dump_dir)
        extra = "\n".join('SetEnv %s "%s"' % (k, v) for k, v in self.extra_env.items())
        values = {
            "INSTANCE_DIR": self.dir, "PORT": str(self.port), "USER_LINES": user_lines,
            "REGISTRY_ROOT": self.registry_root, "TZ": self.tz, "EXTRA_ENV": extra,
            "DOC_ROOT": self.doc_root, "PASSWD_FILE": passwd, "ROUTES": routes,
            "CGI_DIR": self.cgi_dir, "LOG_DIR": self.log_dir,
        }
        with open(os.path.join(HERE, "httpd.conf.in")) as f:
            text = f.read()
        for k, v in values.items():
            text = text.replace("@%s@" % k, v)
        with open(self.conf, "w") as f:
            f.write(text)

    # --- life cycle ------------------------------------------------------
    def start(self, timeout=60):
        env = dict(os.environ)
        env.pop("VELMO_REGISTRY_ROOT", None)
        # Apache binds before it leaves for the background: a port taken
        # since it was chosen fails the start at once, and then another is
        # tried (unless the caller named the port).
        for _ in range(10):
            self._prepare()
            started = subprocess.run([APACHE, "-f", self.conf, "-k", "start"], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if started.returncode == 0:
                break
            if not (self.chosen_port and "could not bind" in started.stdout):
                raise RuntimeError("Apache did not start: " + started.stdout)
            self.port = free_port()
        else:
            raise RuntimeError("Apache found no free port: " + started.stdout)
        # Under a test (not the demo), a check only root can make is named.
        if not self.as_root and (E2E_LOGS or os.environ.get("VELMO_BUILD_DIR")):
            print("NOT CHECKED (needs root): Apache's children switching to %s; they run as %s"
                  % (WEB_USER, pwd.getpwuid(os.geteuid()).pw_name), file=sys.stderr, flush=True)
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return self
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("Apache did not start; see %s" % os.path.join(self.log_dir, "error.log"))

    def pid(self):
        try:
            with open(os.path.join(self.dir, "httpd.pid")) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    def stop(self, timeout=20):
        """Stops the whole instance: Apache leaves for the background in a
        session of its own, so the instance is the process group its parent
        leads. A running parent is asked to stop (it stops its children);
        children a dead parent left behind keep the port and answer, and
        heed no SIGTERM: they, and whatever outlived the asked stop, are
        killed."""
        group = self.pid()
        if group is not None and group in instance_processes(group):
            os.kill(group, signal.SIGTERM)
            self._wait_ended(group, timeout)
        if group is not None and instance_processes(group):
            try:
                os.killpg(group, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self._wait_ended(group, timeout)
        if not self.own_dir:
            return
        if E2E_LOGS:
            # The logs stay with the test's; the program copies go.
            for name in CGI_PROGRAMS + BACKEND_MODULES:
                try:
                    os.unlink(os.path.join(self.cgi_dir, name))
                except FileNotFoundError:
                    pass
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    @staticmethod
    def _wait_ended(group, timeout):
        deadline = time.time() + timeout
        while instance_processes(group) and time.time() < deadline:
            time.sleep(0.05)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--bin", required=True, help="folder of the built programs")
    p.add_argument("--registry", required=True, help="registry store root")
    p.add_argument("--port", type=int)
    p.add_argument("--tz", default=os.environ.get("TZ", "UTC"))
    p.add_argument("--user", default="operator")
    p.add_argument("--password", default="demo-pass")
    p.add_argument("--env", action="append", default=[], help="NAME=VALUE for the CGI")
    args = p.parse_args()
    extra = dict(e.split("=", 1) for e in args.env)
    inst = ApacheInstance(args.bin, args.registry, tz=args.tz, extra_env=extra, user=args.user,
                          password=args.password, port=args.port)
    inst.start()
    print("apache listening on %s (instance %s)" % (inst.url(), inst.dir), flush=True)
    stop = []
    signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
    try:
        while not stop:
            time.sleep(0.5)
    except KeyboardInterrupt:
        pass
    inst.stop()


if __name__ == "__main__":
    sys.exit(main())
