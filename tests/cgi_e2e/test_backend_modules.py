"""WebCgiGate's back ends are modules that a route loads on its first call.
A route whose module cannot be loaded answers the error it gives when its
back end cannot be reached, and the daily log says why."""
import os
import shutil
import subprocess
import tempfile
import unittest

import harness
from apache_instance import free_port
from harness import compact_json

# A copy of the program finds its modules next to itself first.
BROKEN_MODULES = {
    # damaged: no shared object at all
    "libwebcgigate_database.so": b"not a shared object\n",
    # a shared object, but without the entry point
    "libwebcgigate_export.so": "/lib/x86_64-linux-gnu/libz.so.1",
    # empty
    "libwebcgigate_ptz.so": b"",
}


def error_answer(message):
    body = compact_json({"ErrorMessage": message, "State": "Error"})
    return (b"Content-Type: application/json; charset=utf-8\r\nContent-Length: %d\r\n\r\n"
            % len(body)) + body


class BackendModules(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="velmo-modules-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.program = os.path.join(self.work, "bin", "WebCgiGate")
        os.makedirs(os.path.dirname(self.program))
        shutil.copy2(os.path.join(harness.BIN_DIR, "WebCgiGate"), self.program)
        for name, content in BROKEN_MODULES.items():
            target = os.path.join(self.work, "bin", name)
            if isinstance(content, bytes):
                with open(target, "wb") as f:
                    f.write(content)
            else:
                shutil.copy(content, target)
        self.registry = os.path.join(self.work, "registry")
        harness.enable_daily_log(self.registry)
        self.logs = os.path.join(self.work, "logs")

    def run_route(self, route, query="", program=None):
        env = {"PATH": os.environ.get("PATH", ""), "TZ": "UTC", "CONTEXT_PREFIX": route,
               "REQUEST_SCHEME": "http", "REQUEST_METHOD": "GET", "QUERY_STRING": query,
               "VELMO_REGISTRY_ROOT": self.registry, "VELMO_LOG_ROOT": self.logs,
               "VELMO_RUN_DIR": os.path.join(self.work, "run")}
        return subprocess.run([program or self.program], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)

    def daily_log(self):
        text = ""
        for folder, _, files in os.walk(self.logs):
            for name in files:
                with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                    text += f.read()
        return text

    def test_route_answers_its_own_error_and_the_log_says_why(self):
        cases = [
            ("/api/v1/get_cameras", "", "Database error", "libwebcgigate_database.so",
             "file too short"),
            ("/getcameras", "", "Database error", "libwebcgigate_database.so", "file too short"),
            ("/getarchivetaskstatus", "archivetaskid=6f1b2a9c-0d3e-4f5a-8b7c-9d0e1f2a3b4c",
             "Archive task service error", "libwebcgigate_export.so",
             "has no entry point velmo_create_export_backend"),
            ("/execute", "action=getposition&cameraid=5", "PTZ error", "libwebcgigate_ptz.so",
             "file too short"),
        ]
        for route, query, message, module, reason in cases:
            with self.subTest(route=route):
                shutil.rmtree(self.logs, ignore_errors=True)
                result = self.run_route(route, query)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stdout, error_answer(message))
                log = self.daily_log()
                self.assertIn("Back-end module %s cannot be used" % module, log)
                self.assertIn(reason, log)

    def test_routes_without_a_back_end_never_load_one(self):
        result = self.run_route("/multiserverfeaturesinfo")
        self.assertEqual(result.returncode, 0)
        self.assertIn(b'"IsVideoWallDisabled":false', result.stdout)
        self.assertNotIn("Back-end module", self.daily_log())

    def test_a_loaded_module_reports_and_logs_into_the_programs_own(self):
        # The program as built, its modules found in the build; nobody
        # listens on the database port.
        harness.set_setting(self.registry, "DataBaseServerAddr", "REG_SZ", "127.0.0.1")
        harness.set_setting(self.registry, "DataBaseServerPort", "REG_DWORD", free_port())
        result = self.run_route("/getarchiveranges", "cameraid=5",
                                program=os.path.join(harness.BIN_DIR, "WebCgiGate"))
        self.assertEqual(result.stdout, error_answer("Database error"))
        log = self.daily_log()
        # A line the module writes itself, and its report entry in the
        # program's report dump.
        self.assertIn("SELECT MIN(StartTime) AS StartTime, MAX(EndTime) AS EndTime FROM "
                      "VideoEvents WHERE GIndex=5", log)
        self.assertIn("getGlobalArchiveRange: getDataFromXMLRPC failed. Connection error.", log)
        self.assertNotIn("Back-end module", log)


if __name__ == "__main__":
    unittest.main()
