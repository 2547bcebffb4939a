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

# Stand-ins for the system's tools: each records its command line.
STUBS = {
    "dpkg-query": 'shift 2\nfor p; do [[ " $MISSING " == *" $p "* ]] || '
                  'echo "$p install ok installed"; done',
    "sudo": '"$@"',
    "apt-get": "true",
    "id": "echo 1000",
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

    def run_install_deps(self, missing):
        env = dict(os.environ, PATH=self.work + ":" + os.environ["PATH"], MISSING=missing)
        done = subprocess.run([os.path.join(ROOT, "scripts", "install-deps")], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout)
        with open(os.path.join(self.work, "calls")) as f:
            return f.read().splitlines()

    def test_nothing_missing_is_one_query_without_sudo(self):
        calls = self.run_install_deps("")
        self.assertEqual([c.split()[0] for c in calls], ["dpkg-query"])

    def test_a_missing_package_is_installed_through_sudo(self):
        calls = self.run_install_deps("ffmpeg lldb")
        self.assertEqual([c.split()[0] for c in calls if not c.startswith("id ")],
                         ["dpkg-query", "sudo", "apt-get", "sudo", "apt-get"])
        self.assertEqual([c for c in calls if c.startswith("sudo")],
                         ["sudo apt-get update -qq",
                          "sudo apt-get install -y -qq --no-install-recommends ffmpeg lldb"])


class MakeSteps(unittest.TestCase):
    def planned(self, build_dir, *args):
        """What `make -n` would run for the arguments. Run under `make test`,
        the outer make's variables (BUILD_DIR, CMAKE_FLAGS) would reach this
        one through MAKEFLAGS and the environment: it starts without them."""
        env = {k: v for k, v in os.environ.items()
               if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES", "BUILD_DIR",
                            "CMAKE_FLAGS", "JOBS")}
        return subprocess.run(["make", "-s", "-n", "-C", ROOT, "BUILD_DIR=" + build_dir] + list(args),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              check=True, timeout=60, env=env).stdout

    def test_deps_never_calls_sudo_itself(self):
        self.assertEqual(self.planned(tempfile.gettempdir(), "deps").split(),
                         ["scripts/install-deps"])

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
