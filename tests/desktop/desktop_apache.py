#!/usr/bin/env python3
"""The private Apache instance for the desktop tools' tests.

    desktop_apache.py --bin DIR --registry DIR --passwd-file FILE [--prepare-only]

Prepares the instance of tests/apache with FILE as its password file (the
file the configurator rewrites) and prints one line:

    READY <port> <instance folder> <configuration file> <pid file>

Without --prepare-only it also starts Apache, and stops it and removes the
instance when its standard input closes. With --prepare-only the caller
starts and stops Apache itself (as a service) and removes the folder.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "apache"))
from apache_instance import ApacheInstance  # noqa: E402


class DesktopApache(ApacheInstance):
    def __init__(self, passwd_file, **kwargs):
        super().__init__(**kwargs)
        self.passwd_file = os.path.abspath(passwd_file)

    def _prepare(self):
        super()._prepare()
        with open(self.conf) as f:
            text = f.read()
        text = text.replace('AuthUserFile "%s"' % os.path.join(self.dir, "htpasswd"),
                            'AuthUserFile "%s"' % self.passwd_file)
        with open(self.conf, "w") as f:
            f.write(text)


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--bin", required=True)
    p.add_argument("--registry", required=True)
    p.add_argument("--passwd-file", required=True)
    p.add_argument("--prepare-only", action="store_true")
    args = p.parse_args()
    inst = DesktopApache(args.passwd_file, bin_dir=args.bin, registry_root=args.registry,
                         instance_dir=None)
    if args.prepare_only:
        inst._prepare()
    else:
        inst.start()
    print("READY %d %s %s %s" % (inst.port, inst.dir, inst.conf,
                                 os.path.join(inst.dir, "httpd.pid")), flush=True)
    if args.prepare_only:
        return 0
    try:
        sys.stdin.read()
    finally:
        inst.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
