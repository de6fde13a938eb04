#!/usr/bin/python3
"""Fills the kept classroom cache (BUILD/classroom-apt) once with everything the classroom tests on
this machine's own system install: downloaded here, in one sandbox on the machine's network, so
the tests that need it can start side by side and each find it whole. A later run downloads
nothing.

Usage: packages.py BUILD_DIR SOURCE_DIR VERSION
"""
import os
import subprocess
import sys

import computers
from computers import failures, fetched, log

if len(sys.argv) != 4:
    sys.exit(__doc__)
BUILD, SOURCE, VERSION = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
DEB = os.path.join(BUILD, "zorvan_%s_%s.deb" % (VERSION, ARCH))


def main():
    unable = computers.configure(SOURCE, os.path.join(BUILD, "classroom-packages-run"),
                                 os.path.join(BUILD, "classroom-apt"), DEB, BUILD)
    if unable:
        print(unable)
        return 1
    computers.exit_on_signals()
    computers.prefetch(computers.classroom_steps(DEB))
    for what, count, size in fetched:
        log("downloaded for %s: %d packages, %.1f MB" % (what, count, size / 1e6))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
