"""The steps before `make test` and `make demo` build: packages are checked
with one query and sudo is called only to install what is missing; the
configure step runs only when the build folder is new or its flags
changed."""
import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

# Stand-ins for the system's tools: each records its command line. As the
# real dpkg-query does, a package unknown to dpkg is named on stderr and
# makes the exit code 1 (the others are still listed).
STUBS = {
    "dpkg-query": 'shift 2\ncode=0\nfor p; do if [[ " $MISSING " == *" $p "* ]]; then '
                  'echo "dpkg-query: no packages found matching $p" >&2; code=1; '
                  'else echo "$p install ok installed"; fi; done\nexit $code',
    "sudo": '[ -z "$SUDO_REFUSES" ] || exit 1\n[ "$1" != -n ] || shift\n"$@"',
    "apt-get": "true",
    "id": 'echo "$USER_ID"',
}


class InstallDeps(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="velmo-make-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        for name, body in STUBS.items():
            path = os.path.join(self.work, name)
            with open(path, "w") as f:
                f.write('#!/bin/bash\necho "%s $*" >> "%s/calls"\n%s\n' % (name, self.work, body))
            os.chmod(path, 0o755)

    def run_install_deps(self, *args, **env):
        env = dict(os.environ, PATH=self.work + ":" + os.environ["PATH"], **env)
        calls = os.path.join(self.work, "calls")
        if os.path.exists(calls):
            os.unlink(calls)
        done = subprocess.run([os.path.join(ROOT, "scripts", "install-deps")] + list(args),
                              env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=60)
        with open(calls) if os.path.exists(calls) else open(os.devnull) as f:
            return done, [c for c in f.read().splitlines() if not c.startswith("id")]

    def test_installs_exactly_what_is_missing(self):
        apt = "apt-get install -y -qq --no-install-recommends ffmpeg lldb"
        rows = [
            # name, missing, user id, sudo refuses: exit code, calls after the query
            ("all installed", "", "1000", "", 0, []),
            ("unknown to dpkg, as root", "ffmpeg lldb", "0", "", 0,
             ["apt-get update -qq", apt]),
            ("unknown to dpkg, through sudo", "ffmpeg lldb", "1000", "", 0,
             ["sudo -n true", "sudo apt-get update -qq", "apt-get update -qq",
              "sudo " + apt, apt]),
            ("not root and no sudo", "ffmpeg lldb", "1000", "1", 1, ["sudo -n true"]),
        ]
        for name, missing, uid, refuses, code, after in rows:
            with self.subTest(name):
                done, calls = self.run_install_deps(MISSING=missing, USER_ID=uid,
                                                    SUDO_REFUSES=refuses)
                self.assertEqual(done.returncode, code, done.stdout + done.stderr)
                self.assertTrue(calls[0].startswith("dpkg-query -W"), calls)
                self.assertEqual(calls[1:], after)
                if refuses:
                    self.assertIn("these packages are missing: ffmpeg lldb", done.stderr)
                    self.assertIn("\n  apt-get update && apt-get install -y "
                                  "--no-install-recommends ffmpeg lldb\n", done.stderr)

    def test_help_and_a_wrong_option(self):
        done, calls = self.run_install_deps("--help")
        self.assertEqual((done.returncode, calls, done.stderr), (0, [], ""))
        self.assertTrue(done.stdout.startswith("usage: install-deps"), done.stdout)
        done, calls = self.run_install_deps("--bogus")
        self.assertEqual((done.returncode, calls), (2, []))
        self.assertTrue(done.stderr.startswith("install-deps: unknown option: --bogus\nusage:"),
                        done.stderr)


class MakeSteps(unittest.TestCase):
    def planned(self, build_dir, *args):
        """What `make -n` would run for the arguments. Run under `make test`,
        the outer make's variables (BUILD_DIR, CMAKE_FLAGS) would reach this
        one through MAKEFLAGS and the environment: it starts without them."""
        env = {k: v for k, v in os.environ.items()
               if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES", "BUILD_DIR",
                            "CMAKE_FLAGS", "JOBS", "DEMO_OPTS")}
        return subprocess.run(["make", "-s", "-n", "-C", ROOT, "BUILD_DIR=" + build_dir] + list(args),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              check=True, timeout=60, env=env).stdout

    def test_deps_never_calls_sudo_itself(self):
        self.assertEqual(self.planned(tempfile.gettempdir(), "deps").split(),
                         ["scripts/install-deps"])

    def test_demo_options_reach_the_demo(self):
        planned = self.planned(tempfile.gettempdir(), "-o", "build", "demo",
                               "DEMO_OPTS=--logs /tmp/kept")
        self.assertIn("python3 scripts/demo.py --logs /tmp/kept %s" % tempfile.gettempdir(),
                      planned)

    def test_configure_runs_only_when_new_or_changed(self):
        build = tempfile.mkdtemp(prefix="velmo-make-build-")
        self.addCleanup(shutil.rmtree, build, ignore_errors=True)
        configure = "cmake -S . -B %s -G Ninja" % build
        self.assertIn(configure, self.planned(build, "configure"))
        open(os.path.join(build, "build.ninja"), "w").close()
        with open(os.path.join(build, ".make-cmake-flags"), "w") as f:
            f.write("-DVELMO_WERROR=ON\n")
        self.assertNotIn("cmake", self.planned(build, "configure", "CMAKE_FLAGS=-DVELMO_WERROR=ON"))
        self.assertIn(configure, self.planned(build, "configure"))
        self.assertIn(configure + " -DVELMO_WERROR=OFF",
                      self.planned(build, "configure", "CMAKE_FLAGS=-DVELMO_WERROR=OFF"))


if __name__ == "__main__":
    unittest.main()
