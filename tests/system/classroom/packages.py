#!/usr/bin/python3
"""Fills the kept classroom cache (BUILD/classroom-apt) once with everything the classroom tests on
this machine's own system install: downloaded here, in one sandbox on the machine's network, so
the tests that need it can start side by side and each find it whole. A later run downloads
nothing.

Usage: packages.py BUILD_DIR SOURCE_DIR VERSION
"""
import os
import sys

import computers
from computers import failures, fetched, log

ARGS = computers.command_line(__doc__)
BUILD, SOURCE, DEB = ARGS.build, ARGS.source, ARGS.deb


def main():
    computers.begin(SOURCE, os.path.join(BUILD, "classroom-packages-run"), os.path.join(BUILD, "classroom-apt"), DEB,
                    BUILD)
    computers.prefetch(computers.classroom_steps(DEB))
    for what, count, size in fetched:
        log("downloaded for %s: %d packages, %.1f MB" % (what, count, size / 1e6))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
