"""The tools a newcomer runs by hand answer --help with their usage and
leave nothing behind; an option in the place of a file name is refused."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("VELMO_BUILD_DIR", os.path.join(ROOT, "build"))
TOOLS = {
    "make_recording": [os.path.join(BUILD_DIR, "bin", "make_recording")],
    "export_road.py": [sys.executable, os.path.join(ROOT, "tests", "export_e2e", "export_road.py")],
}


class ToolUsage(unittest.TestCase):
    def run_in_empty_folder(self, argv):
        folder = tempfile.mkdtemp(prefix="velmo-usage-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        done = subprocess.run(argv, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=60)
        return done, os.listdir(folder)

    def test_help_prints_the_usage_and_writes_nothing(self):
        for name, argv in TOOLS.items():
            for option in ("--help", "-h"):
                with self.subTest(tool=name, option=option):
                    done, left = self.run_in_empty_folder(argv + [option])
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertTrue(done.stdout.startswith("usage: " + name), done.stdout)
                    self.assertEqual(done.stderr, "")
                    self.assertEqual(left, [])

    def test_an_option_is_no_file_name(self):
        done, left = self.run_in_empty_folder(TOOLS["make_recording"] + ["--seconds", "1"])
        self.assertEqual(done.returncode, 2)
        self.assertTrue(done.stderr.startswith("usage: make_recording"), done.stderr)
        self.assertEqual(left, [])


if __name__ == "__main__":
    unittest.main()
