#!/usr/bin/python3
"""What serving the room's packages costs, in one run: a teacher whose only source is a local
repository of the prepared packages (the installation disc's stand-in) and N pupils (default 10)
that reach only the test link, set up at once by `zorvan install-client`; then N fresh pupils
installing the same client part at once from a local mirror of the same repository (another
computer on the link, Python's http.server, the same signed files), as the baseline.

One table: the bytes the pupils read from anywhere but the teacher (their lists and archives
come from the teacher's address alone: 0), the packages the teacher's apt fetched from its disc
and how often each (target: once), the teacher's server's processor time and the wave's wall
time against the mirror's (target: at most 1.5x), and install-server with nothing to do against
`apt-get update` of the same disc (target: at most 2x). Needs root, the .deb and the prepared
packages (ctest --test-dir BUILD -R classroom.packages).

Usage: python3 bench/room_packages.py [--pupils N] BUILD
"""
import argparse
import concurrent.futures
import glob
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "system", "classroom"))
import computers  # noqa: E402
from computers import Computer, log  # noqa: E402

TEACHER_ADDRESS, MIRROR_ADDRESS = "192.0.2.1", "192.0.2.2"
REPOSITORY = "/var/lib/zorvan/room/repository"
DISC = "/srv/disc"


def cpu_of(computer, pidfile):
    """Processor seconds of the process whose id the file holds, as /proc says."""
    text = computer.out('cat /proc/$(cat "$1")/stat', pidfile)
    fields = text.rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wave(pupils, argv_for):
    t0 = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(len(pupils)) as pool:
        results = list(pool.map(lambda p: p.run(*argv_for(p), check=False), pupils))
    return time.monotonic() - t0, [r.returncode for r in results]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pupils", type=int, default=10)
    parser.add_argument("build")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    debs = sorted(glob.glob(os.path.join(build, "zorvan_*_%s.deb" % arch)))
    deb = debs[-1] if debs else os.path.join(build, "zorvan.deb")
    unable = computers.configure(SOURCE, os.path.join(build, "bench-room-packages"), os.path.join(build, "classroom-apt"),
                                 deb, build)
    if unable:
        sys.exit(unable)
    computers.exit_on_signals()
    teacher = Computer("teacher", "teacher", address=TEACHER_ADDRESS, deb=deb)
    mirror = Computer("mirror", "mirror", address=MIRROR_ADDRESS, join=teacher, cache=False)
    first = [Computer("a%d" % n, "a%d" % n, address="192.0.2.%d" % (10 + n), join=teacher, deb=deb)
             for n in range(args.pupils)]
    second = [Computer("b%d" % n, "b%d" % n, address="192.0.2.%d" % (100 + n), join=teacher, deb=deb)
              for n in range(args.pupils)]
    everyone = [teacher, mirror] + first + second
    rows = []
    try:
        teacher.start()
        mirror.start()
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda c: c.start(), first + second))
        for pupil in first + second:
            pupil.sh("rm -f /var/cache/apt/archives/*.deb")
        teacher.sh('mkdir -p "$1" && cp /var/cache/apt/archives/*.deb "$1"/ && cd "$1" && apt-ftparchive packages . '
                   '>Packages && mkdir -p /etc/apt/off && mv /etc/apt/sources.list.d/* /etc/apt/off/ 2>/dev/null; '
                   'echo "deb [trusted=yes] file:$1 ./" >/etc/apt/sources.list && rm -f /var/cache/apt/archives/*.deb '
                   '&& apt-get update >/dev/null 2>&1', DISC)
        teacher.run("zorvan", "install-server", "--quiet")
        computers.start_daemon(teacher)  # the pupils' certificate fetch needs it
        fetched = {}
        for line in teacher.out("cat /var/log/zorvan.log").splitlines():
            if line.startswith("room-repository: fetching"):
                for name in line.split(": ", 2)[2].split():
                    fetched[name] = fetched.get(name, 0) + 1
        rows.append(("teacher: packages fetched from its disc, at most once each",
                     "%d, most %d times" % (len(fetched), max(fetched.values() or [0])),
                     "ok" if fetched and max(fetched.values()) == 1 else "FAIL"))

        # The mirror: the teacher's own repository's files, served by a plain HTTP server.
        tar = teacher.run("tar", "-C", REPOSITORY, "-cf", "-", ".").stdout
        mirror.run("sh", "-c", "mkdir -p /srv/mirror && tar -C /srv/mirror -xf -", input=tar)
        mirror.background("mirror.log", "/bin/sh", "-c", "cd /srv/mirror && exec python3 -m http.server 8789")
        computers.eventually(lambda: mirror.out("ss -Hltn 'sport = :8789'"), 10)

        before = cpu_of(teacher, "/run/zorvan-room.pid")
        served_wall, statuses = wave(first, lambda p: ["zorvan", "install-client", "--quiet", TEACHER_ADDRESS])
        served_cpu = cpu_of(teacher, "/run/zorvan-room.pid") - before
        foreign = sum(1 for p in first for n in p.out("ls /var/lib/zorvan/lists").split()
                      if n not in ("partial", "lock", "auxfiles") and not n.startswith(TEACHER_ADDRESS + ":"))
        rows.append(("pupils set up from the teacher", "%d of %d" % (statuses.count(0), len(first)),
                     "ok" if statuses.count(0) == len(first) else "FAIL"))
        rows.append(("pupils' lists from anywhere but the teacher (no other route)", str(foreign),
                     "ok" if foreign == 0 else "FAIL"))

        key = teacher.run("cat", REPOSITORY + "/zorvan-room.gpg").stdout
        line = "deb [signed-by=/etc/apt/keyrings/zorvan-room.gpg] http://%s:8789/ ./\n" % MIRROR_ADDRESS
        for pupil in second:
            pupil.run("sh", "-c", "mkdir -p /etc/apt/keyrings && cat >/etc/apt/keyrings/zorvan-room.gpg", input=key)
            pupil.put("/etc/apt/sources.list.d/zorvan-room.list", line.encode(), "0644")
        mirror_pid = mirror.out("cat /tmp/mirror.log.pid").strip()
        mirror.sh("echo %s >/tmp/mirror.pid" % mirror_pid)
        before = cpu_of(mirror, "/tmp/mirror.pid")
        opts = "-o Dir::Etc::SourceParts=/nonexistent/ -o Dir::Etc::SourceList=/etc/apt/sources.list.d/zorvan-room.list"
        mirror_wall, statuses = wave(second, lambda p: [
            "sh", "-c", "apt-get %s update -q && DEBIAN_FRONTEND=noninteractive apt-get %s install -y -q "
            "--install-recommends /opt/zorvan/deb/epoptes-client.deb" % (opts, opts)])
        mirror_cpu = cpu_of(mirror, "/tmp/mirror.pid") - before
        rows.append(("pupils set up from the mirror", "%d of %d" % (statuses.count(0), len(second)),
                     "ok" if statuses.count(0) == len(second) else "FAIL"))
        for what, ours, theirs in (("processor", served_cpu, mirror_cpu), ("wall", served_wall, mirror_wall)):
            ratio = ours / theirs if theirs > 0 else float("inf")
            rows.append(("serving %d pupils, %s time: teacher against the mirror" % (len(first), what),
                         "%.2f s / %.2f s = %.2fx" % (ours, theirs, ratio), "ok" if ratio <= 1.5 else "FAIL"))

        t0 = time.monotonic()
        teacher.run("zorvan", "install-server", "--quiet")
        rerun = time.monotonic() - t0
        t0 = time.monotonic()
        teacher.run("apt-get", "update", "-q")
        update = time.monotonic() - t0
        rows.append(("install-server with nothing changed against apt-get update", "%.2f s / %.2f s = %.2fx" % (
            rerun, update, rerun / update), "ok" if rerun <= 2 * update else "FAIL"))
    finally:
        computers.stop_all(everyone)
    print("%-70s %-28s %s" % ("figure", "value", "target"))
    for row in rows:
        print("%-70s %-28s %s" % row)
    return 1 if any(r[2] == "FAIL" for r in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
