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
    "demo.py": [sys.executable, os.path.join(ROOT, "scripts", "demo.py")],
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

    def test_the_help_is_whole(self):
        done, _ = self.run_in_empty_folder(TOOLS["demo.py"] + ["--help"])
        self.assertIn("build tree, which the demo names.\n", done.stdout)

    def test_a_wrong_command_line_says_what_is_wrong_and_leaves_nothing(self):
        # "." is the empty folder the tool runs in: no build folder.
        rows = [
            ("make_recording", ["--seconds", "1"],
             "make_recording: OUT.avi comes first, not --seconds\nusage: make_recording"),
            ("make_recording", ["--bogus"], "make_recording: OUT.avi comes first, not --bogus\n"),
            ("make_recording", ["out.avi", "--seconds", "abc"],
             'make_recording: --seconds needs a number, not "abc"\n'),
            ("make_recording", ["out.avi", "--fps", "25x"],
             'make_recording: --fps needs a number, not "25x"\n'),
            ("make_recording", ["out.avi", "--bogus", "1"],
             "make_recording: unknown option --bogus\n"),
            ("export_road.py", ["."], "holds no built programs"),
            ("demo.py", ["."], "holds no built programs"),
        ]
        for tool, args, said in rows:
            with self.subTest(tool=tool, args=args):
                done, left = self.run_in_empty_folder(TOOLS[tool] + args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(said, done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                self.assertEqual(left, [])


if __name__ == "__main__":
    unittest.main()
