#!/usr/bin/python3
"""The classroom explains itself: a teacher and six pupils set up by classroom.yml with the real
packages (sandbox computers on a link of test addresses, 198.51.100.0/24, each with its own
sshd), every root client connected, then one fault each on five pupils, injected at once as a
classroom meets it: the client removed by hand with dpkg, the certificate replaced (and the
client restarted, as at the next boot), the teacher's port dropped by a firewall on the pupil
(nftables in its network namespace), the client stopped as systemd stops it (SIGQUIT to its
process group), the client's /etc/default/epoptes-client naming another server (restarted).

The real daemon's own list (asked over its socket as the console asks it) proves that only the
healthy pupil is connected; `zorvan diagnose --json` on each pupil names its cause and on the
teacher lists the healthy one alone, also asked by an account without rights while a pupil's
account holds a plain connection to port 789 (no pupil); classroom-check.yml fails naming each faulty pupil with its
code and not the healthy one, also under --limit (the teacher still asked). One rerun of
classroom.yml mends what is the pupil's own; with the clients started again as their service
would be, the check then names the firewalled pupil alone. The teacher's daemon stopped:
`daemon-not-running` on the teacher, `teacher-refused` on a pupil, and the check fails at once
with the teacher's cause; a package of another's that the real dpkg left unconfigured on the
teacher and on a pupil changes none of those verdicts. Waits are bounded by the daemon's own drop of a vanished client
(about 20 s), never fixed sleeps; the log gives each step's seconds.

Usage: diagnose_classroom.py BUILD_DIR SOURCE_DIR VERSION
"""
import json
import os
import re
import sys
import threading
import time

import computers
from computers import Abort, Computer, check, eventually, failures, know_hosts, log, same, serve_ssh

ARGS = computers.command_line(__doc__)
BUILD, SOURCE, DEB = ARGS.build, ARGS.source, ARGS.deb
WORK = os.path.join(BUILD, "classroom-diagnose-run")
CACHE = os.path.join(BUILD, "classroom-apt")  # the classroom tests' kept downloads

TEACHER, TEACHER_ADDRESS = "teacher-pc", "198.51.100.1"
ELSEWHERE = "198.51.100.77"  # nothing answers there
ACCOUNT = "uchitel"
# Each pupil's fault and the cause diagnose names for it (None: the healthy one).
FAULTS = {"pc1": None, "pc2": "client-not-installed", "pc3": "certificate-mismatch", "pc4": "teacher-unreachable",
          "pc5": "client-not-running", "pc6": "server-name-elsewhere"}
PUPILS = {name: "198.51.100.%d" % (10 + n) for n, name in enumerate(FAULTS, 1)}
OUTSIDE = {"pc4"}  # a fault outside the pupil: named again after the rerun, not mended
PLAYBOOKS = "/usr/share/zorvan/ansible"
CONFIG = PLAYBOOKS + "/ansible.cfg"
INVENTORY = "/root/classroom.ini"
DAEMON_LOG = "epoptesd.log"
DROP = 60  # seconds: the daemon drops a vanished client within about 20 s, each look takes a few
PING_TIMEOUT = 30  # seconds: the daemon pings every 10 s and drops a client unanswered for about 20
RECAP = re.compile(r"^(\S+)\s+: ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)", re.M)

steps = []  # (what, seconds)


class Room:
    def __init__(self):
        self.teacher = Computer(TEACHER, "dx-teacher", address=TEACHER_ADDRESS, deb=DEB)
        self.pupils = {name: Computer(name, "dx-" + name, address=address, join=self.teacher)
                       for name, address in PUPILS.items()}

    def all(self):
        return [self.teacher] + list(self.pupils.values())

    def start(self):
        self.teacher.start()
        key = computers.controller_key(self.teacher)
        serve_ssh(self.teacher, key)
        at_once([lambda p=p: (p.start(), serve_ssh(p, key)) for p in self.pupils.values()])
        know_hosts(self.teacher, *(c.address for c in self.all()))
        self.teacher.run("adduser", "--disabled-password", "--gecos", "", ACCOUNT)
        self.teacher.put_helper("epoptes_query.py", computers.EPOPTES_QUERY)
        computers.write_inventory(self.teacher, INVENTORY, (TEACHER, TEACHER_ADDRESS), ACCOUNT,
                                  {name: (p.address, None) for name, p in self.pupils.items()})
        self.serve_like_systemd()

    def serve_like_systemd(self):
        computers.serve_like_systemd(self.teacher, DAEMON_LOG)

    def playbook(self, playbook, *args):
        """ansible-playbook on the teacher; returns (exit status, output, recap)."""
        argv = ["env", "ANSIBLE_CONFIG=" + CONFIG, "ANSIBLE_NOCOLOR=1", "ANSIBLE_FORCE_COLOR=0",
                "ansible-playbook", "-i", INVENTORY, os.path.join(PLAYBOOKS, playbook), *args]
        t0 = time.monotonic()
        result = self.teacher.run(*argv, check=False)
        output = result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")
        computers.keep_playbook_output(argv, output, playbook)
        recap = {m[0]: {"changed": int(m[2]), "unreachable": int(m[3]), "failed": int(m[4])}
                 for m in RECAP.findall(output)}
        log("%s %s: exit %d after %.1f s" % (playbook, " ".join(args), result.returncode, time.monotonic() - t0))
        return result.returncode, output, recap

    def listed(self):
        """The pupils whose root client the teacher's daemon holds, asked as the teacher's account."""
        names = {"dx-" + name: name for name in self.pupils}
        found = set()
        for handle in computers.query_as(self.teacher, ACCOUNT, "clients").stdout.decode().split():
            info = computers.client_info(self.teacher, ACCOUNT, handle)
            if info.get("uid") == "0" and info.get("hostname") in names:
                found.add(names[info["hostname"]])
        return found

    def wait_listed(self, expected, what):
        t0 = time.monotonic()
        listed = eventually(lambda: self.listed() == expected, DROP, 1)
        same("%s: the daemon's own list holds %s" % (what, ", ".join(sorted(expected)) or "no pupil"),
             sorted(expected), sorted(self.listed()))
        steps.append(("%s: the daemon's list settled" % what, time.monotonic() - t0))
        return listed


def at_once(jobs):
    """Runs the callables in threads; the first failure is raised after all have ended."""
    errors = []

    def run(job):
        try:
            job()
        except BaseException as e:  # noqa: B902 - carried over to the caller
            errors.append(e)
    threads = [threading.Thread(target=run, args=(job,)) for job in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def timed(what, function, *args):
    t0 = time.monotonic()
    value = function(*args)
    steps.append((what, time.monotonic() - t0))
    return value


# ---- the clients, as systemd runs them ------------------------------------------------------
def restart_client(pupil):
    computers.stop_client(pupil)
    computers.start_client(pupil)


# ---- the faults ---------------------------------------------------------------------------
def remove_client(pupil):
    pupil.sh("dpkg --remove epoptes-client >/tmp/dpkg-remove.log 2>&1")
    # Its prerm stops the service where systemd runs; here nothing did.
    computers.stop_client(pupil)


def replace_certificate(pupil):
    pupil.sh("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=elsewhere -days 30 -keyout /tmp/other.key "
             "-out /etc/epoptes/server.crt 2>/dev/null")
    restart_client(pupil)


def drop_teachers_port(pupil):
    pupil.sh("nft add table inet classroom && "
             "nft add chain inet classroom out '{ type filter hook output priority 0; }' && "
             "nft add rule inet classroom out tcp dport 789 drop")


def settings_elsewhere(pupil):
    pupil.sh('printf "SERVER=%s\\n" >>/etc/default/epoptes-client' % ELSEWHERE)
    restart_client(pupil)


INJECT = {"pc2": remove_client, "pc3": replace_certificate, "pc4": drop_teachers_port, "pc5": computers.stop_client,
          "pc6": settings_elsewhere}


# ---- what diagnose and the check say --------------------------------------------------------
def diagnose(computer):
    result = computer.run("zorvan", "diagnose", "--json", check=False)
    try:
        return result.returncode, json.loads(result.stdout)
    except ValueError:
        return result.returncode, {"stdout": result.stdout.decode(errors="replace"),
                                   "stderr": result.stderr.decode(errors="replace")}


def fatal_lines(output):
    """{host: its failure} of the check's output: one line, or an object Ansible spread over lines."""
    failures, host = {}, None
    for line in output.splitlines():
        m = re.match(r"fatal: \[([^\]]+)\]: FAILED! => (.*)$", line)
        if m:
            host = m[1].split(" ")[0]
            failures[host] = m[2]
            if m[2] != "{":
                host = None
        elif host:
            failures[host] += "\n" + line
            if line == "}":
                host = None
    return failures


def check_names(output, status, expected, what):
    """The check failed with one line for each pupil of `expected` {name: code}, naming its
    address and code, and no line for any other pupil."""
    check("%s: classroom-check.yml fails" % what, status != 0, output[-3000:])
    lines = fatal_lines(output)
    for name, code in expected.items():
        line = lines.get(name, "")
        check("%s: the check names %s (%s) with %s" % (what, name, PUPILS[name], code),
              "%s (%s): %s: " % (name, PUPILS[name], code) in line, line or output[-3000:])
    same("%s: the check names no other pupil" % what, sorted(expected),
         sorted(h for h in lines if h in PUPILS))


def phantom_no_pupil(room):
    """pc2's account without rights holds a plain connection to the teacher's port, as `nc SERVER
    789` does: asked by an account outside the group epoptes (the daemon's socket closed to it),
    status and diagnose still name the healthy pupil alone."""
    phantom = room.pupils["pc2"]
    phantom.background("phantom.log", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "python3", "-c",
                       "import socket, time; s = socket.create_connection(('%s', 789)); time.sleep(600)"
                       % TEACHER_ADDRESS)
    try:
        held = eventually(lambda: PUPILS["pc2"] in room.teacher.out("ss -Htn state established '( sport = :789 )'"),
                          10, 0.2)
        check("phantom: pc2 holds a plain connection to port 789", held)
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "zorvan"]
        status = json.loads(room.teacher.run(*nobody, "status", "--json").stdout)
        same("phantom: status as an account without rights lists the healthy pupil alone", [PUPILS["pc1"]],
             status["server"]["connected"])
        answer = json.loads(room.teacher.run(*nobody, "diagnose", "--json").stdout)
        same("phantom: diagnose as an account without rights counts the healthy pupil alone",
             ([PUPILS["pc1"]], "connections"), (answer.get("connected"), answer.get("pupils_from")))
    finally:
        phantom.end_background("phantom.log")


def faults_named(room):
    pupils = room.pupils
    t0 = time.monotonic()
    at_once([lambda n=n: INJECT[n](pupils[n]) for n in INJECT])
    steps.append(("the five faults injected at once", time.monotonic() - t0))
    room.wait_listed({n for n, code in FAULTS.items() if code is None}, "faults")

    answers = {}
    at_once([lambda n=n: answers.__setitem__(n, diagnose(pupils[n])) for n in pupils])

    def verdict(name):
        status, answer = answers[name]
        return status, answer.get("cause"), answer.get("connected")

    def expected(name):
        return (1, FAULTS[name], False) if FAULTS[name] else (0, None, True)

    # The pupil's own reading of its connection may agree with the daemon's list only within the
    # daemon's ping timeout (a firewall's drops show on the pupil's socket after a probe or two):
    # asked again for that long, not retried past it.
    t0 = time.monotonic()
    for name in [n for n in FAULTS if verdict(n) != expected(n)]:
        eventually(lambda: answers.__setitem__(name, diagnose(pupils[name])) or verdict(name) == expected(name),
                   PING_TIMEOUT, 1)
    steps.append(("the pupils' own verdicts agreed with the daemon's list", time.monotonic() - t0))
    for name, code in FAULTS.items():
        status, answer = answers[name]
        same("%s: zorvan diagnose names %s" % (name, code or "no cause (connected)"),
             (1, code, False) if code else (0, None, True),
             (status, answer.get("cause"), answer.get("connected")))
        if code:
            check("%s: its reason is said" % name, answer.get("reason"), answer)
    status, answer = diagnose(room.teacher)
    same("teacher: zorvan diagnose: serving, the healthy pupil alone connected",
         (0, None, True, [PUPILS["pc1"]]),
         (status, answer.get("cause"), answer.get("serving"), answer.get("connected")))
    phantom_no_pupil(room)

    expected = {n: code for n, code in FAULTS.items() if code}
    status, output, _ = timed("classroom-check.yml over the faults",
                              room.playbook, "classroom-check.yml", "-e", "zorvan_check_timeout=2")
    check_names(output, status, expected, "faults")
    status, output, _ = room.playbook("classroom-check.yml", "-e", "zorvan_check_timeout=2", "--limit", "pc5")
    check_names(output, status, {"pc5": "client-not-running"}, "--limit pc5")
    check("--limit pc5: the teacher's computer was asked", "[pc5 -> %s" % TEACHER in output, output[-3000:])


def rerun_mends(room):
    pupils = room.pupils
    status, output, recap = timed("the rerun of classroom.yml", room.playbook, "classroom.yml", "-e",
                                  "zorvan_deb=" + DEB)
    check("rerun: classroom.yml succeeds", status == 0, output[-3000:])
    mended = {n for n, code in FAULTS.items() if code and n not in OUTSIDE}
    same("rerun: the teacher and the healthy pupil are unchanged", {TEACHER: 0, "pc1": 0},
         {h: recap.get(h, {}).get("changed") for h in (TEACHER, "pc1")})
    for name in ("pc2", "pc3", "pc6"):
        check("rerun: %s changed" % name, recap.get(name, {}).get("changed"), recap.get(name))
    same("rerun: pc2's epoptes-client is installed again", "install ok installed",
         pupils["pc2"].package_status("epoptes-client"))
    check("rerun: pc6's settings name no other server",
          not re.search(r"^\s*SERVER=", pupils["pc6"].out("cat /etc/default/epoptes-client"), re.M),
          pupils["pc6"].out("cat /etc/default/epoptes-client"))
    # Where systemd runs the rerun restarts each client it changed and starts a stopped one;
    # in a sandbox the test does what systemd would.
    at_once([lambda n=n: restart_client(pupils[n]) for n in sorted(mended)])
    room.wait_listed(set(pupils) - OUTSIDE, "rerun")
    status, output, _ = room.playbook("classroom-check.yml", "-e", "zorvan_check_timeout=2")
    check_names(output, status, {n: FAULTS[n] for n in OUTSIDE}, "after the rerun")
    check("after the rerun: %d of %d connected" % (len(PUPILS) - len(OUTSIDE), len(PUPILS)),
          "%d из %d компьютеров обучающихся подключены" % (len(PUPILS) - len(OUTSIDE), len(PUPILS)) in output,
          output[-3000:])


def unpack_unrelated(computer):
    """A package of another's that dpkg cannot configure: built with dpkg-deb, its dependency
    missing, so the real dpkg leaves it unpacked."""
    computer.sh("mkdir -p /tmp/unrelated/DEBIAN && printf '%s\\n' 'Package: zorvan-unrelated' 'Version: 1' "
                "'Architecture: all' 'Maintainer: Zorvan tests <tests@example.org>' "
                "'Depends: zorvan-missing-dependency' 'Description: left unconfigured' >/tmp/unrelated/DEBIAN/control && "
                "dpkg-deb --build /tmp/unrelated /tmp/unrelated.deb >/dev/null && "
                "! dpkg -i /tmp/unrelated.deb >/tmp/unrelated.log 2>&1")
    same("%s: the unrelated package is left unpacked" % computer.name, "install ok unpacked",
         computer.package_status("zorvan-unrelated"))


def teacher_stopped(room):
    teacher = room.teacher
    # Another package's unfinished work is neither the teacher's cause nor the pupil's.
    at_once([lambda c=c: unpack_unrelated(c) for c in (teacher, room.pupils["pc1"])])
    status, answer = diagnose(teacher)
    same("unrelated package: the teacher still serves", (0, None, True), (status, answer.get("cause"), answer.get("serving")))
    teacher.end_background(DAEMON_LOG)
    computers.wait_for("the daemon's port to close",
                       lambda: teacher.sh("! ss -ltn | grep -q ':789 '", check=False).returncode == 0, 30)
    status, answer = diagnose(teacher)
    same("daemon stopped: the teacher's diagnose names daemon-not-running", (1, "daemon-not-running", False),
         (status, answer.get("cause"), answer.get("serving")))
    status, answer = diagnose(room.pupils["pc1"])
    same("daemon stopped: pc1's diagnose names teacher-refused", (1, "teacher-refused", False),
         (status, answer.get("cause"), answer.get("connected")))
    t0 = time.monotonic()
    status, output, _ = room.playbook("classroom-check.yml")  # the default 60 s wait: a teacher's cause ends it
    seconds = time.monotonic() - t0
    steps.append(("classroom-check.yml with the daemon stopped", seconds))
    lines = fatal_lines(output)
    check("daemon stopped: the check fails with the teacher's cause",
          status != 0 and "daemon-not-running" in lines.get(TEACHER, ""), output[-3000:])
    same("daemon stopped: no pupil is asked", [], sorted(h for h in lines if h in PUPILS))
    check("daemon stopped: the check does not wait for the pupils (%.0f s)" % seconds, seconds < 60)


def main():
    computers.begin(SOURCE, WORK, CACHE, DEB, BUILD)
    started = time.monotonic()
    timed("prefetch", computers.prefetch,
          computers.classroom_steps(DEB))
    room = Room()
    try:
        try:
            timed("the computers started", room.start)
            status, output, _ = timed("classroom.yml", room.playbook, "classroom.yml", "-e", "zorvan_deb=" + DEB)
            if not check("classroom.yml sets the classroom up", status == 0, output[-3000:]):
                raise Abort("the classroom was not set up")
            at_once([lambda p=p: computers.start_client(p) for p in room.pupils.values()])
            # The firewall's tool, from the kept cache, before the faults.
            room.pupils["pc4"].sh("DEBIAN_FRONTEND=noninteractive apt-get install -y nftables >/tmp/nft.log 2>&1")
            if not room.wait_listed(set(PUPILS), "set up"):
                raise Abort("the pupils did not connect")
            faults_named(room)
            rerun_mends(room)
            teacher_stopped(room)
        except Abort as e:
            check("the classroom ran to its end", False, e)
    finally:
        computers.stop_all(room.all())
    for what, seconds in steps:
        log("%s: %.1f s" % (what, seconds))
    log("the whole test: %.1f s" % (time.monotonic() - started))
    log("%d check(s) failed; Ansible's output in %s/ansible-*.log" % (len(failures), WORK))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
