#!/usr/bin/env python3
"""Stand-in for the product's config_migrator: the configurator runs it as

    config_migrator <install folder> <port>

It appends its arguments, one per line, and a blank line to the file named
by VELMO_STANDIN_RECORD, sleeps VELMO_STANDIN_SLEEP seconds (default 0) and
exits with VELMO_STANDIN_EXIT (default 0).
"""
import os
import sys
import time

with open(os.environ["VELMO_STANDIN_RECORD"], "a", encoding="utf-8") as record:
    record.write("\n".join(sys.argv[1:]) + "\n\n")
time.sleep(float(os.environ.get("VELMO_STANDIN_SLEEP", "0")))
sys.exit(int(os.environ.get("VELMO_STANDIN_EXIT", "0")))
