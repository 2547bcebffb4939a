"""The private Apache instance stops whole: after its parent was killed,
the children it left (they keep the port and answer) end too."""
import os
import shutil
import signal
import socket
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from apache_instance import ApacheInstance, instance_processes


class ApacheInstanceStop(unittest.TestCase):
    def test_stop_after_the_parent_was_killed_leaves_no_child(self):
        work = tempfile.mkdtemp(prefix="velmo-apache-stop-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        apache = ApacheInstance(os.path.join(work, "bin"), os.path.join(work, "registry"))
        apache.start()
        self.addCleanup(apache.stop)
        # An answer comes from a child: the port alone is the parent's.
        with self.assertRaises(urllib.error.HTTPError) as answer:
            urllib.request.urlopen(apache.url("/"), timeout=30)
        self.assertEqual(answer.exception.code, 401)
        parent = apache.pid()
        children = [pid for pid in instance_processes(parent) if pid != parent]
        self.assertNotEqual(children, [], "Apache started no child")
        os.kill(parent, signal.SIGKILL)
        while parent in instance_processes(parent):
            time.sleep(0.05)
        # What the stop must mend: the children still hold the port.
        with socket.create_connection(("127.0.0.1", apache.port), timeout=10):
            pass
        apache.stop()
        self.assertEqual(instance_processes(parent), [])
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", apache.port), timeout=10).close()


if __name__ == "__main__":
    unittest.main()
