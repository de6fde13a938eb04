#!/usr/bin/python3
"""A room whose pupils reach only the teacher's computer: the teacher's own only apt source is a
local repository (the installation disc's stand-in, made of the classroom's prepared packages),
the pupils' own sources do not answer (their network is the test link) and their apt caches are
emptied. classroom.yml sets up the teacher and one pupil, the other pupil is set up by `zorvan
install-client ADDRESS` alone (the window's path); both get every package from the teacher's
repository on port 8789 (its server's log names each pupil, their lists name that address only),
the teacher's apt fetched each package from its disc once, a rerun of install-server fetches
nothing, and the daemon lists both pupils. Something else answering at the teacher's address with
another key is refused with both fingerprints. remove-client and remove-server leave no source,
key, unit, repository or listener.

Usage: room_packages.py BUILD_DIR SOURCE_DIR VERSION
"""
import os
import re
import shutil
import subprocess
import sys
import time

import computers
from computers import Abort, Computer, check, eventually, failures, know_hosts, log, same, serve_ssh

if len(sys.argv) != 4:
    sys.exit(__doc__)
BUILD, SOURCE, VERSION = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
WORK = os.path.join(BUILD, "classroom-room-run")
CACHE = os.path.join(BUILD, "classroom-apt")
ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
DEB = os.path.join(BUILD, "zorvan_%s_%s.deb" % (VERSION, ARCH))

TEACHER, TEACHER_ADDRESS = "teacher-pc", "192.0.2.1"
ROLE_PUPIL, ROLE_ADDRESS = "pc1", "192.0.2.11"
LONE_PUPIL, LONE_ADDRESS = "pc2", "192.0.2.12"
ACCOUNT = "uchitel"
PLAYBOOKS = "/usr/share/zorvan/ansible"
INVENTORY = "/root/classroom.ini"
DISC = "/srv/disc"
SERVER_LOG = "/var/log/zorvan-room.log"
ROOM_PORT = 8789


def playbook(teacher, name, *args):
    argv = ["env", "ANSIBLE_CONFIG=" + PLAYBOOKS + "/ansible.cfg", "ANSIBLE_NOCOLOR=1", "ansible-playbook", "-i",
            INVENTORY, os.path.join(PLAYBOOKS, name), *args]
    t0 = time.monotonic()
    result = teacher.run(*argv, check=False)
    output = result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")
    computers.keep_playbook_output(argv, output, name)
    log("%s %s: exit %d after %.1f s" % (name, " ".join(args), result.returncode, time.monotonic() - t0))
    return result.returncode, output


def make_disc(teacher):
    """The teacher's only source: a local repository of the prepared packages, as a disc would be."""
    teacher.sh('mkdir -p "$1" && cp /var/cache/apt/archives/*.deb "$1"/ && cd "$1" && '
               'apt-ftparchive packages . >Packages && mkdir -p /etc/apt/sources.list.d.off && '
               'mv /etc/apt/sources.list.d/* /etc/apt/sources.list.d.off/ 2>/dev/null; '
               # A local file source on the teacher only, as apt's manual keeps [trusted=yes].
               'echo "deb [trusted=yes] file:$1 ./" >/etc/apt/sources.list && '
               'rm -f /var/cache/apt/archives/*.deb && apt-get update >/tmp/disc-update.log 2>&1', DISC)


def forget_cache(pupil):
    """No package of the pupil's own: what it installs comes over the network or not at all."""
    pupil.sh("rm -f /var/cache/apt/archives/*.deb")


def fetched_from_disc(teacher):
    """{package: times} the teacher's repository asked its apt for a package, over every run."""
    counts = {}
    for line in teacher.out("cat /var/log/zorvan.log").splitlines():
        if line.startswith("room-repository: fetching"):
            for name in line.split(": ", 2)[2].split():
                counts[name] = counts.get(name, 0) + 1
    return counts


def room_clean(computer, what):
    left = computer.out("ls -d /etc/apt/sources.list.d/zorvan-room.list /etc/apt/keyrings/zorvan-room.gpg "
                        "/var/lib/zorvan /etc/systemd/system/zorvan-room.service 2>/dev/null")
    same("%s: %s leaves no source, key, repository or unit" % (computer.name, what), "", left)
    listening = computer.out("ss -Hltn 'sport = :%d'" % ROOM_PORT)
    same("%s: %s leaves nothing listening on port %d" % (computer.name, what, ROOM_PORT), "", listening)


def main():
    unable = computers.configure(SOURCE, WORK, CACHE, DEB, BUILD)
    if unable:
        print(unable)
        return 77
    computers.exit_on_signals()
    teacher = Computer(TEACHER, TEACHER, address=TEACHER_ADDRESS, deb=DEB)
    role_pupil = Computer(ROLE_PUPIL, ROLE_PUPIL, address=ROLE_ADDRESS, join=teacher, deb=DEB)
    lone_pupil = Computer(LONE_PUPIL, LONE_PUPIL, address=LONE_ADDRESS, join=teacher, deb=DEB)
    everyone = [teacher, role_pupil, lone_pupil]
    try:
        for c in everyone:
            c.start()
        make_disc(teacher)
        for pupil in (role_pupil, lone_pupil):
            forget_cache(pupil)
        key = computers.controller_key(teacher)
        serve_ssh(teacher, key)
        serve_ssh(role_pupil, key)
        know_hosts(teacher, TEACHER_ADDRESS, ROLE_ADDRESS)
        teacher.run("adduser", "--disabled-password", "--gecos", "", ACCOUNT)
        teacher.put_helper("epoptes_query.py", computers.EPOPTES_QUERY)
        computers.write_inventory(teacher, INVENTORY, (TEACHER, TEACHER_ADDRESS), ACCOUNT,
                                  {ROLE_PUPIL: (ROLE_ADDRESS, None)})
        computers.serve_like_systemd(teacher, "epoptesd.log")

        status, output = playbook(teacher, "classroom.yml")
        if not check("classroom.yml sets up the teacher and its pupil", status == 0, output[-4000:]):
            raise Abort("the room was not set up")
        served = teacher.out("ls /var/lib/zorvan/room/repository")
        check("teacher: the repository holds the carried client, signed", all(
            n in served.split() for n in ("InRelease", "Release.gpg", "Packages", "zorvan-room.gpg")) and
            "epoptes-client_" in served, served)
        missing = teacher.out("cat /var/lib/zorvan/room/missing.txt").split()
        log("teacher: %d packages served, not on its disc: %s" % (served.count(".deb"), " ".join(missing) or "none"))
        # The disc holds what this machine lacks; what it has, the pupils have installed too.
        lacking = [n for n in missing if "|" not in n and not role_pupil.package_status(n).endswith("installed")]
        check("what the teacher's disc lacks, the pupils have installed", not lacking, lacking)
        counts = fetched_from_disc(teacher)
        check("teacher: its apt took each package from its disc once", counts and max(counts.values()) == 1,
              {n: c for n, c in counts.items() if c != 1})
        log("teacher: %d packages taken from its disc" % len(counts))

        t0 = time.monotonic()
        again = teacher.run("zorvan", "install-server", "--json", check=False)
        check("teacher: a rerun of install-server has nothing to do", b'"changed":false' in again.stdout,
              again.stdout.decode(errors="replace"))
        rerun = time.monotonic() - t0
        t0 = time.monotonic()
        teacher.run("apt-get", "update", check=False)
        update = time.monotonic() - t0
        log("teacher: install-server with nothing to do took %.2f s, apt-get update against its disc %.2f s"
            % (rerun, update))
        check("teacher: a rerun with nothing to do costs at most twice apt-get update", rerun <= 2 * update + 0.2,
              "%.2f s against %.2f s" % (rerun, update))

        lone = lone_pupil.run("zorvan", "install-client", TEACHER_ADDRESS, check=False)
        check("%s: zorvan install-client %s alone succeeds" % (LONE_PUPIL, TEACHER_ADDRESS), lone.returncode == 0,
              lone.stderr.decode(errors="replace")[-3000:] + lone.stdout.decode(errors="replace"))
        requests = teacher.out("cat " + SERVER_LOG)
        for pupil in (role_pupil, lone_pupil):
            same("%s: epoptes-client installed" % pupil.name, "install ok installed",
                 pupil.package_status("epoptes-client"))
            lists = pupil.out("ls /var/lib/zorvan/lists").split()
            check("%s: its apt read the teacher's repository at %s only" % (pupil.name, TEACHER_ADDRESS),
                  lists and all(n.startswith("%s:%d_" % (TEACHER_ADDRESS, ROOM_PORT)) for n in lists
                                if n not in ("partial", "lock", "auxfiles")),
                  lists)
            check("%s: the teacher's server sent it packages" % pupil.name,
                  re.search(r'"%s" .*"GET /[^ ]*\.deb HTTP' % re.escape(pupil.address), requests), requests[-2000:])
            same("%s: the source names the teacher, signed by the room's key" % pupil.name,
                 "deb [signed-by=/etc/apt/keyrings/zorvan-room.gpg] http://%s:%d/ ./\n" % (TEACHER_ADDRESS, ROOM_PORT),
                 pupil.out("cat /etc/apt/sources.list.d/zorvan-room.list"))
            same("%s: the kept key is the teacher's" % pupil.name,
                 teacher.run("cat", "/var/lib/zorvan/room/repository/zorvan-room.gpg").stdout,
                 pupil.run("cat", "/etc/apt/keyrings/zorvan-room.gpg", check=False).stdout)

        for pupil in (role_pupil, lone_pupil):
            computers.start_client(pupil)

        def listed():
            names = set()
            for handle in computers.query_as(teacher, ACCOUNT, "clients").stdout.decode().split():
                info = computers.client_info(teacher, ACCOUNT, handle)
                if info.get("uid") == "0":
                    names.add(info.get("hostname"))
            return names == {ROLE_PUPIL, LONE_PUPIL}
        check("teacher: the daemon lists both pupils", eventually(listed, 60, 1))

        # Something else at the teacher's address, with a key of its own.
        teacher.sh("kill $(cat /run/zorvan-room.pid); export GNUPGHOME=$(mktemp -d); mkdir -p /tmp/impostor && "
                   "gpg --batch --passphrase '' --quick-generate-key impostor ed25519 sign never 2>/dev/null && "
                   "gpg --export >/tmp/impostor/zorvan-room.gpg && cp /var/lib/zorvan/room/repository/InRelease "
                   "/tmp/impostor/ && gpgconf --kill gpg-agent")
        teacher.background("impostor.log", "/bin/sh", "-c", "cd /tmp/impostor && exec python3 -m http.server 8789")
        eventually(lambda: teacher.out("ss -Hltn 'sport = :%d'" % ROOM_PORT), 10)
        lone_pupil.sh("rm -f /etc/epoptes/server.crt")
        refused = lone_pupil.run("zorvan", "install-client", TEACHER_ADDRESS, "--json", check=False)
        text = refused.stdout.decode(errors="replace")
        check("%s: another key at the teacher's address is refused, both fingerprints named" % LONE_PUPIL,
              refused.returncode == 1 and "показал другой ключ репозитория пакетов" in text and
              text.count("отпечаток") == 1 and "ключа учителя: " in text, text)
        same("%s: the kept key stays the teacher's" % LONE_PUPIL,
             teacher.run("cat", "/var/lib/zorvan/room/repository/zorvan-room.gpg").stdout,
             lone_pupil.run("cat", "/etc/apt/keyrings/zorvan-room.gpg", check=False).stdout)
        teacher.end_background("impostor.log")

        removed = lone_pupil.run("zorvan", "remove-client", check=False)
        check("%s: remove-client succeeds" % LONE_PUPIL, removed.returncode == 0, removed.stderr.decode()[-2000:])
        room_clean(lone_pupil, "remove-client")
        status, output = playbook(teacher, "classroom.yml", "-e", "zorvan_state=absent")
        check("classroom.yml -e zorvan_state=absent succeeds", status == 0, output[-3000:])
        room_clean(role_pupil, "remove-client")
        room_clean(teacher, "remove-server")
    except Abort as e:
        check("the test ran to its end", False, e)
    finally:
        computers.stop_all(everyone)
    print("%d failed" % len(failures) if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
