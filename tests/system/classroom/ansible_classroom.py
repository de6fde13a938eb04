#!/usr/bin/python3
"""A classroom of five set up by Ansible: the role and playbooks the .deb installs, run by
ansible-playbook on the teacher's sandbox computer over ssh to itself and four pupils, each a
sandbox computer with its own sshd (root by key only) on the test link 192.0.2.0/24, with the
real dpkg, apt and Epoptes packages from the kept classroom cache.

The teacher gets the server part and its account in the group epoptes, every pupil the client
part with exactly one SERVER line on line 3 of /etc/hosts and the teacher's certificate byte
for byte. Started as their services would be at boot, the four pupils' root clients show up in
classroom-check.yml and in the teacher's daemon. A second run changes nothing and runs no dpkg,
apt, adduser or deluser (stand-ins in front of them log every call, and dpkg's log stays as it
was). A pupil whose cable is pulled right after a run, its ssh connection kept, holds up neither
playbook: classroom.yml fails it alone, unreachable, and the check names it ssh-unreachable and
counts the others, each within a bound of seconds. A fresh pupil whose way to port 789 is
blocked fails alone with Zorvan's certificate message, the check names it, and once unblocked a
rerun mends it alone. zorvan_state=absent leaves no Epoptes package and no SERVER line anywhere.

The playbooks run as the README says, with the ansible.cfg beside them (30 computers at once).
One pupil is reached as an account with sudo, its root login refused. Before anything is
installed, classroom.yml --check exits 0 with every computer changed, installs nothing and runs
no dpkg or apt. Something else answering at the teacher's address with a certificate of its own
(`openssl s_server`) fails the pupil being set up, named with that certificate's fingerprint and
without it, and leaves the pupils set up before untouched; a rerun under --limit mends it. The
teacher's computer installed afresh (epoptes purged: a new certificate) gives every pupil the
new certificate in one run, and the check counts them all. On the teacher's computer
`zorvan install-client` is refused (exit 1) with its certificate, key and /etc/hosts byte for
byte and no dpkg or apt run.

Figures in the log: the playbook's wall time for the classroom of four on fresh computers (the
others at once against one pupil is bench/room.py's figure), the times the four pupils' dpkg
ran, and what each pupil installed from its package sources (packages and bytes, through its
copy of the cache).

Usage: ansible_classroom.py BUILD_DIR SOURCE_DIR VERSION
"""
import os
import re
import resource
import sys
import time

import computers
from computers import Abort, Computer, check, eventually, failures, know_hosts, log, same, serve_ssh, server_lines

ARGS = computers.command_line(__doc__)
BUILD, SOURCE, DEB = ARGS.build, ARGS.source, ARGS.deb
WORK = os.path.join(BUILD, "classroom-ansible-run")
CACHE = os.path.join(BUILD, "classroom-apt")  # the classroom scenario's

TEACHER, TEACHER_ADDRESS = "teacher-pc", "192.0.2.1"
PUPILS = {"pc%d" % n: "192.0.2.%d" % (10 + n) for n in range(1, 5)}
BLOCKED = "pc4"
VANISHED = "pc2"  # its cable pulled right after a run
# Either run with a vanished pupil: its own work (about 20 s here) and what ssh may wait on that
# pupil (15 s on a kept connection, 10 s on a new one: ansible.cfg), with room for a busy machine.
VANISHED_BOUND = 60
SUDOER, ADMIN = "pc3", "admin"  # reached as an account with sudo, root's ssh login refused
ACCOUNT = "uchitel"
PLAYBOOKS = "/usr/share/zorvan/ansible"
CONFIG = PLAYBOOKS + "/ansible.cfg"  # as the README's command names it
INVENTORY = "/root/classroom.ini"
# Stand-ins in front of the tools a second run must not start; each logs its call, then runs the tool.
WATCHED = {"dpkg": "/usr/bin/dpkg", "apt-get": "/usr/bin/apt-get", "apt": "/usr/bin/apt",
           "adduser": "/usr/sbin/adduser", "deluser": "/usr/sbin/deluser"}
CARRIED = {"zorvan", "epoptes", "epoptes-client"}  # installed from files, not from the sources
CERTIFICATE_MESSAGE = "не выдал свой сертификат"
DAEMON_LOG = "epoptesd.log"
RECAP = re.compile(r"^(\S+)\s+: ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)", re.M)

figures = []


def children_cpu():
    """Processor seconds of the waited-for children so far: ansible-playbook and what it waits for."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


class Classroom:
    """The teacher (the link's holder, with the .deb and so the playbooks) and its pupils."""

    def __init__(self, pupils):
        self.teacher = Computer(TEACHER, TEACHER, address=TEACHER_ADDRESS, deb=DEB)
        self.pupils = {name: Computer(name, name, address=address, join=self.teacher)
                       for name, address in pupils.items()}

    def all(self):
        return [self.teacher] + list(self.pupils.values())

    def start(self):
        teacher = self.teacher
        teacher.start()
        self.key = computers.controller_key(teacher)
        serve_ssh(teacher, self.key)
        for name, pupil in self.pupils.items():
            pupil.start()
            serve_ssh(pupil, self.key, sudoer=ADMIN if name == SUDOER else None)
        know_hosts(teacher, *(c.address for c in self.all()))
        teacher.run("adduser", "--disabled-password", "--gecos", "", ACCOUNT)
        teacher.put_helper("epoptes_query.py", computers.EPOPTES_QUERY)
        self.write_inventory()
        self.serve_like_systemd()

    def restart_pupil(self, name):
        """The pupil as a fresh computer: everything it had is gone."""
        pupil = self.pupils[name]
        pupil.stop()
        pupil.start()
        serve_ssh(pupil, self.key, sudoer=ADMIN if name == SUDOER else None)
        know_hosts(self.teacher, pupil.address)

    def stop(self):
        for c in reversed(self.all()):
            c.stop()

    def write_inventory(self):
        computers.write_inventory(self.teacher, INVENTORY, (TEACHER, TEACHER_ADDRESS), ACCOUNT,
                                  {name: (p.address, ADMIN if name == SUDOER else None) for name, p in self.pupils.items()})

    def serve_like_systemd(self):
        computers.serve_like_systemd(self.teacher, DAEMON_LOG)

    def playbook(self, playbook, *args, inventory=INVENTORY, env=(), limit=None):
        """Runs ansible-playbook on the teacher (ended after `limit` seconds, if given); returns
        (exit status, output, recap, seconds)."""
        argv = ["env", "ANSIBLE_CONFIG=" + CONFIG, "ANSIBLE_NOCOLOR=1", "ANSIBLE_FORCE_COLOR=0", *env,
                *(["timeout", "-k", "5", str(limit)] if limit else []),
                "ansible-playbook", "-i", inventory, os.path.join(PLAYBOOKS, playbook), *args]
        t0, cpu0 = time.monotonic(), children_cpu()
        result = self.teacher.run(*argv, check=False)
        seconds = time.monotonic() - t0
        self.cpu = children_cpu() - cpu0
        output = result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")
        computers.keep_playbook_output(argv, output, playbook)
        recap = {m[0]: {"ok": int(m[1]), "changed": int(m[2]), "unreachable": int(m[3]), "failed": int(m[4])}
                 for m in RECAP.findall(output)}
        log("%s %s: exit %d after %.1f s; %s" % (playbook, " ".join(args), result.returncode, seconds,
                                                   ", ".join("%s changed=%d failed=%d" % (h, r["changed"], r["failed"])
                                                             for h, r in recap.items())))
        return result.returncode, output, recap, seconds


# ---- what the computers hold ---------------------------------------------------------------
def installed(computer):
    """{package: version} of what dpkg has installed."""
    text = computer.out("dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Version}\\n'")
    return {f[1]: f[2] for f in (l.split() for l in text.splitlines()) if len(f) == 3 and f[0] == "ii"}


def from_sources(computer, before, after):
    """The packages the computer installed since `before`, and those of them that came from the
    package sources (through its apt cache) with their bytes; Zorvan and the Epoptes packages
    come from files."""
    new = {p: v for p, v in after.items() if before.get(p) != v}
    files = {}
    for name in os.listdir(computer.apt_cache):
        parts = name[:-4].split("_") if name.endswith(".deb") else []
        if len(parts) == 3:
            files[(parts[0], parts[1].replace("%3a", ":"))] = os.path.getsize(os.path.join(computer.apt_cache, name))
    fetched = [(p, files[(p, v)]) for p, v in new.items() if (p, v) in files and p not in CARRIED]
    return new, fetched


def dpkg_span(computer, since):
    """The first and last second dpkg logged a change since the log had `since` lines."""
    stamps = [l[:19] for l in computer.out("tail -n +%d /var/log/dpkg.log 2>/dev/null" % (since + 1)).splitlines()
              if l[:4].isdigit()]
    if not stamps:
        return None
    return tuple(time.mktime(time.strptime(s, "%Y-%m-%d %H:%M:%S")) for s in (stamps[0], stamps[-1]))


def dpkg_log_lines(computer):
    return int(computer.out("cat /var/log/dpkg.log 2>/dev/null | wc -l").strip() or 0)


def watch_tools(computer):
    """Puts the stand-ins in front of the watched tools (root's PATH finds /usr/local/sbin first)."""
    for tool, real in WATCHED.items():
        computer.put("/usr/local/sbin/" + tool,
                     ('#!/bin/sh\necho "%s $*" >>/tmp/tool-calls\nexec %s "$@"\n' % (tool, real)).encode())


def tool_calls(computer):
    return computer.out("cat /tmp/tool-calls 2>/dev/null").splitlines()


def clients_listed(room):
    """The host names of the root clients the teacher's daemon lists, asked as the teacher's account."""
    names = set()
    for handle in computers.query_as(room.teacher, ACCOUNT, "clients").stdout.decode().split():
        info = computers.client_info(room.teacher, ACCOUNT, handle)
        if info.get("uid") == "0":
            names.add(info.get("hostname"))
    return names


def pupil_is_set_up(room, name, teacher_crt):
    pupil = room.pupils[name]
    same("%s: dpkg's status of epoptes-client" % name, "install ok installed", pupil.package_status("epoptes-client"))
    same("%s: exactly one SERVER line, on line 3" % name, [(3, TEACHER_ADDRESS + " SERVER")], server_lines(pupil))
    check("%s: /etc/epoptes/server.crt is byte for byte the teacher's" % name,
          teacher_crt and pupil.run("cat", "/etc/epoptes/server.crt", check=False).stdout == teacher_crt)


def nothing_of_epoptes(computer):
    for package in ("epoptes", "epoptes-client"):
        check("%s: %s is not installed" % (computer.name, package),
              computer.package_status(package) != "install ok installed", computer.package_status(package))
    same("%s: no SERVER line" % computer.name, [], server_lines(computer))


# ---- the steps -----------------------------------------------------------------------------
def whole_classroom(room):
    teacher = room.teacher
    before = {name: installed(p) for name, p in room.pupils.items()}
    log_start = {name: dpkg_log_lines(p) for name, p in room.pupils.items()}
    status, output, recap, seconds = room.playbook("classroom.yml", "-e", "zorvan_deb=" + DEB)
    if not check("classroom.yml succeeds on every computer", status == 0, output[-4000:]):
        raise Abort("the classroom was not set up")
    same("every computer ran the play, none failed", sorted([TEACHER, *room.pupils]),
         sorted(h for h, r in recap.items() if r["failed"] == 0 and r["unreachable"] == 0))
    figures.append(("playbook wall time, teacher and 4 pupils", "%.1f s (controller processor time %.1f s)"
                    % (seconds, room.cpu)))

    same("teacher: dpkg's status of epoptes", "install ok installed", teacher.package_status("epoptes"))
    check("teacher: %s is in the group epoptes" % ACCOUNT, computers.in_group(teacher, ACCOUNT))
    teacher_crt = teacher.run("cat", "/etc/epoptes/server.crt", check=False).stdout
    for name in room.pupils:
        pupil_is_set_up(room, name, teacher_crt)

    spans = {}
    for name, pupil in room.pupils.items():
        new, fetched = from_sources(pupil, before[name], installed(pupil))
        figures.append(("%s installed" % name, "%d packages, %d of them fetched from the package sources: %.1f MB"
                        % (len(new), len(fetched), sum(size for _, size in fetched) / 1e6)))
        spans[name] = dpkg_span(pupil, log_start[name])
    if check("every pupil's dpkg logged its work", all(spans.values()), spans):
        first = min(s[0] for s in spans.values())
        for name, (a, b) in spans.items():
            figures.append(("%s's dpkg ran" % name, "from %+.0f s to %+.0f s" % (a - first, b - first)))
        latest_start, earliest_end = max(s[0] for s in spans.values()), min(s[1] for s in spans.values())
        figures.append(("the four pupils' dpkg runs overlap", "%s (the last began %.0f s after the first, "
                        "the first ended %.0f s after it)" % (latest_start <= earliest_end, latest_start - first,
                                                              earliest_end - first)))
    return seconds


def pupils_connect(room):
    for pupil in room.pupils.values():
        computers.start_client(pupil)
    status, output, _, _ = room.playbook("classroom-check.yml")
    check("classroom-check.yml succeeds with every pupil connected", status == 0, output[-2000:])
    check("classroom-check.yml says 4 of 4", "4 из 4 компьютеров обучающихся подключены" in output, output[-2000:])
    listed = eventually(lambda: clients_listed(room) == set(room.pupils), 30, 1)
    check("teacher: the daemon lists the four pupils' root clients", listed, repr(clients_listed(room)))


def second_run(room):
    for c in room.all():
        watch_tools(c)
    lines = {c.name: dpkg_log_lines(c) for c in room.all()}
    status, output, recap, seconds = room.playbook("classroom.yml", "-e", "zorvan_deb=" + DEB)
    check("second run: classroom.yml succeeds", status == 0, output[-3000:])
    rerun = (seconds, room.cpu)
    # The floor: one ad-hoc command on every pupil at once.
    t0, cpu0 = time.monotonic(), children_cpu()
    floor = room.teacher.run("env", "ANSIBLE_CONFIG=" + CONFIG, "ansible", "-i", INVENTORY, "pupils", "--become", "-m",
                             "ansible.builtin.command", "-a", "zorvan status --json", check=False)
    floor_figures = (time.monotonic() - t0, children_cpu() - cpu0)
    check("the floor (one ad-hoc zorvan status on every pupil) succeeds", floor.returncode == 0,
          floor.stdout.decode(errors="replace")[-2000:])
    figures.append(("second run over the set-up room against the floor", "%.1f s, %.1f s processor time; floor %.1f s, "
                    "%.1f s: %.2f× the wall time, %.2f× the processor time" % (rerun + floor_figures + (
                        rerun[0] / floor_figures[0], rerun[1] / max(floor_figures[1], 0.01)))))
    same("second run: changed=0 on every computer", {c.name: 0 for c in room.all()},
         {h: r["changed"] for h, r in recap.items()})
    for c in room.all():
        same("second run: %s ran no dpkg, apt, adduser or deluser" % c.name, [], tool_calls(c))
        same("second run: %s's dpkg log is as it was" % c.name, lines[c.name], dpkg_log_lines(c))


def cable(room, name, state):
    """Plugs the pupil's cable in ("up") or pulls it ("down"): its port of the teacher's link."""
    room.teacher.run("ip", "link", "set", "zl" + room.pupils[name].pid1, state)


def vanished_pupil(room):
    """A pupil whose cable is pulled right after a run, its ssh connection still kept open: a
    rerun of classroom.yml at once fails it alone, unreachable, and once the teacher's daemon has
    dropped it the check at once names it ssh-unreachable and counts the others; each run within
    its bound. Nothing on the pupil is told: neither its sshd nor its client sees the cable go."""
    pupil = room.pupils[VANISHED]
    others = sorted(set(room.pupils) - {VANISHED})
    cable(room, VANISHED, "down")
    status, output, recap, seconds = room.playbook("classroom.yml", "-e", "zorvan_deb=" + DEB,
                                                   limit=3 * VANISHED_BOUND)
    figures.append(("classroom.yml with %s's cable pulled" % VANISHED, "%.1f s" % seconds))
    check("vanished: classroom.yml ends within %d s" % VANISHED_BOUND, seconds <= VANISHED_BOUND,
          "%.1f s" % seconds)
    check("vanished: classroom.yml fails", status != 0)
    same("vanished: %s alone is unreachable" % VANISHED, [VANISHED],
         sorted(h for h, r in recap.items() if r["unreachable"] or r["failed"]))
    same("vanished: the other computers are set up and unchanged", {n: 0 for n in [TEACHER] + others},
         {h: r["changed"] for h, r in recap.items() if h != VANISHED})

    t0 = time.monotonic()
    dropped = eventually(lambda: VANISHED not in clients_listed(room), 60, 0.5)
    check("vanished: the teacher's daemon drops %s" % VANISHED, dropped)
    figures.append(("the daemon dropped %s after" % VANISHED, "%.1f s" % (time.monotonic() - t0)))
    status, output, recap, seconds = room.playbook("classroom-check.yml", "-e", "zorvan_check_timeout=4",
                                                   limit=3 * VANISHED_BOUND)
    figures.append(("classroom-check.yml with %s vanished" % VANISHED, "%.1f s" % seconds))
    check("vanished: classroom-check.yml ends within %d s" % VANISHED_BOUND, seconds <= VANISHED_BOUND,
          "%.1f s" % seconds)
    check("vanished: classroom-check.yml fails", status != 0)
    check("vanished: the check counts the others, %s missing" % VANISHED,
          "3 из 4 компьютеров обучающихся подключены; не подключены: %s" % VANISHED in output, output[-3000:])
    line = "%s (%s): ssh-unreachable: " % (VANISHED, pupil.address)
    check("vanished: the check names %s ssh-unreachable" % VANISHED,
          any(line in l for l in output.splitlines() if l.startswith("fatal: [%s]" % VANISHED)), output[-3000:])
    same("vanished: the check fails %s alone" % VANISHED, [VANISHED],
         sorted(h for h, r in recap.items() if r["unreachable"] or r["failed"]))

    cable(room, VANISHED, "up")
    # Its client's connection died unseen on the teacher's side: started again, as at boot.
    computers.stop_client(pupil)
    computers.start_client(pupil)
    check("vanished: back, %s is listed again" % VANISHED,
          eventually(lambda: clients_listed(room) == set(room.pupils), 60, 1), repr(clients_listed(room)))


def blocked_pupil(room):
    room.restart_pupil(BLOCKED)
    blocked = room.pupils[BLOCKED]
    # Policy routing refuses the Epoptes port alone; ssh goes on as before.
    blocked.run("ip", "rule", "add", "ipproto", "tcp", "dport", "789", "prohibit")
    for c in room.all():
        watch_tools(c)
        c.sh(": >/tmp/tool-calls")
    status, output, recap, _ = room.playbook("classroom.yml", "-e", "zorvan_deb=" + DEB)
    check("blocked: classroom.yml fails", status != 0)
    same("blocked: only %s fails" % BLOCKED, [BLOCKED], sorted(h for h, r in recap.items() if r["failed"]))
    failure = [l for l in output.splitlines() if l.startswith("fatal: [%s]" % BLOCKED)]
    check("blocked: Ansible's output holds Zorvan's certificate message for %s" % BLOCKED,
          any(CERTIFICATE_MESSAGE in l for l in failure), "\n".join(failure) or output[-3000:])
    others = [c for c in room.all() if c is not blocked]
    same("blocked: the other computers are unchanged", {c.name: 0 for c in others},
         {h: r["changed"] for h, r in recap.items() if h != BLOCKED})
    for c in others:
        same("blocked: %s ran no dpkg, apt, adduser or deluser" % c.name, [], tool_calls(c))
    status, output, _, _ = room.playbook("classroom-check.yml", "-e", "zorvan_check_timeout=4")
    check("blocked: classroom-check.yml fails", status != 0)
    check("blocked: classroom-check.yml names %s alone" % BLOCKED,
          "3 из 4 компьютеров обучающихся подключены; не подключены: %s" % BLOCKED in output, output[-2000:])

    blocked.run("ip", "rule", "del", "ipproto", "tcp", "dport", "789", "prohibit")
    status, output, recap, _ = room.playbook("classroom.yml", "-e", "zorvan_deb=" + DEB)
    check("unblocked: the rerun succeeds", status == 0, output[-3000:])
    same("unblocked: the rerun changes %s alone" % BLOCKED, [BLOCKED], sorted(h for h, r in recap.items() if r["changed"]))
    pupil_is_set_up(room, BLOCKED, room.teacher.run("cat", "/etc/epoptes/server.crt", check=False).stdout)
    computers.start_client(blocked)
    status, output, _, _ = room.playbook("classroom-check.yml")
    check("unblocked: classroom-check.yml says 4 of 4", status == 0 and "4 из 4" in output, output[-2000:])


def documented_command(room):
    """The README's command reads the ansible.cfg beside the playbooks: thirty computers at once."""
    out = room.teacher.out("ANSIBLE_CONFIG=%s ansible-config dump --only-changed 2>&1" % CONFIG)
    check("the README's command takes 30 computers at once (forks = 30 from %s)" % CONFIG,
          re.search(r"^DEFAULT_FORKS\(%s\) = 30$" % re.escape(CONFIG), out, re.M), out)
    out = room.teacher.out("ssh -o BatchMode=yes -o ConnectTimeout=5 root@%s true 2>&1; echo exit=$?"
                           % room.pupils[SUDOER].address)
    check("%s refuses root's ssh login (the playbooks reach it as %s with sudo)" % (SUDOER, ADMIN),
          "exit=0" not in out, out)


def check_mode_on_a_fresh_room(room):
    """--check where nothing is installed yet (Zorvan only on the teacher, whose playbooks these
    are): every computer would change, none changes, no package tool runs."""
    for c in room.all():
        watch_tools(c)
    before = {c.name: installed(c) for c in room.all()}
    lines = {c.name: dpkg_log_lines(c) for c in room.all()}
    # Connections of their own, so the timed first run after it starts as cold as a fresh room's.
    status, output, recap, _ = room.playbook("classroom.yml", "--check", "-e", "zorvan_deb=" + DEB,
                                             env=("ANSIBLE_SSH_CONTROL_PATH_DIR=/root/.ansible/cp-check",))
    check("--check on a fresh room: classroom.yml exits 0", status == 0, output[-3000:])
    same("--check: every computer would change", {c.name: True for c in room.all()},
         {h: r["changed"] > 0 and r["failed"] == 0 for h, r in recap.items()})
    for c in room.all():
        same("--check: %s ran no dpkg, apt, adduser or deluser" % c.name, [], tool_calls(c))
        same("--check: %s installed nothing" % c.name, before[c.name], installed(c))
        same("--check: %s's dpkg log is as it was" % c.name, lines[c.name], dpkg_log_lines(c))
    room.teacher.sh('for s in /root/.ansible/cp-check/*; do [ -S "$s" ] && ssh -S "$s" -O exit x; done >/dev/null 2>&1',
                    check=False)
    for c in room.all():
        c.sh("cd /usr/local/sbin && rm -f %s /tmp/tool-calls" % " ".join(WATCHED))


def certificate(computer, path="/etc/epoptes/server.crt"):
    result = computer.run("cat", path, check=False)
    return result.stdout if result.returncode == 0 else None


def restart_daemon(room):
    room.serve_like_systemd()
    computers.wait_for("the teacher's daemon", lambda: room.teacher.sh(
        "test -S /run/epoptes/epoptes.socket && ss -ltn | grep -q ':789 '", check=False).returncode == 0, 60)


def impostor(room):
    """Something else answers at the teacher's address with a certificate of its own: a pupil
    being set up fails alone, named, without that certificate; the others are left alone."""
    teacher = room.teacher
    kept = {name: certificate(p) for name, p in room.pupils.items() if name != BLOCKED}
    teacher.end_background(DAEMON_LOG)
    computers.wait_for("the daemon's port to close", lambda: teacher.sh("! ss -ltn | grep -q ':789 '",
                                                                        check=False).returncode == 0, 30)
    teacher.sh("rm -f /run/epoptes/epoptes.socket; openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=impostor "
               "-days 2 -keyout /tmp/impostor.key -out /tmp/impostor.crt 2>/dev/null")
    teacher.background("impostor.log", "openssl", "s_server", "-quiet", "-accept", "789",
                       "-cert", "/tmp/impostor.crt", "-key", "/tmp/impostor.key")
    computers.wait_for("the impostor's port", lambda: teacher.sh("ss -ltn | grep -q ':789 '",
                                                                 check=False).returncode == 0, 30)
    fingerprint = teacher.out("openssl x509 -noout -fingerprint -sha256 -in /tmp/impostor.crt").strip().split("=")[-1]
    room.restart_pupil(BLOCKED)
    status, output, recap, _ = room.playbook("classroom.yml", "-e", "zorvan_deb=" + DEB)
    check("impostor: classroom.yml fails", status != 0)
    same("impostor: only the pupil being set up (%s) fails" % BLOCKED, [BLOCKED],
         sorted(h for h, r in recap.items() if r["failed"]))
    failure = [l for l in output.splitlines() if l.startswith("fatal: [%s]" % BLOCKED)]
    check("impostor: Ansible's output names %s with the other certificate's fingerprint" % BLOCKED,
          fingerprint and any(fingerprint in l for l in failure), "\n".join(failure) or output[-3000:])
    impostor_crt = certificate(teacher, "/tmp/impostor.crt")
    held = certificate(room.pupils[BLOCKED]) or b""
    check("impostor: %s does not hold the impostor's certificate" % BLOCKED,
          impostor_crt.strip() not in held, held)
    same("impostor: the pupils set up before are unchanged", {name: 0 for name in kept},
         {h: r["changed"] for h, r in recap.items() if h in kept})
    same("impostor: their certificates are untouched", kept, {name: certificate(room.pupils[name]) for name in kept})
    teacher.end_background("impostor.log")
    restart_daemon(room)
    # Under --limit the teacher's play does not run: the pupil's play learns address and certificate itself.
    status, output, _, _ = room.playbook("classroom.yml", "-e", "zorvan_deb=" + DEB, "--limit", BLOCKED)
    check("impostor gone: the rerun under --limit %s sets it up" % BLOCKED, status == 0, output[-3000:])
    pupil_is_set_up(room, BLOCKED, certificate(teacher))
    computers.start_client(room.pupils[BLOCKED])


def teacher_afresh(room):
    """The teacher's computer installed afresh (a new certificate): one run of classroom.yml gives
    every pupil the new certificate, and the check counts them all."""
    teacher = room.teacher
    old = certificate(teacher)
    teacher.end_background(DAEMON_LOG)
    teacher.sh("DEBIAN_FRONTEND=noninteractive apt-get purge -y epoptes >/tmp/purge.log 2>&1")
    check("teacher afresh: purging epoptes removed its certificate", certificate(teacher) is None)
    room.serve_like_systemd()
    status, output, recap, seconds = room.playbook("classroom.yml", "-e", "zorvan_deb=" + DEB)
    check("teacher afresh: classroom.yml succeeds", status == 0, output[-3000:])
    new = certificate(teacher)
    check("teacher afresh: the teacher has a new certificate", new and new != old)
    same("teacher afresh: every pupil changed", sorted(room.pupils),
         sorted(h for h, r in recap.items() if r["changed"] and h in room.pupils))
    for name in room.pupils:
        pupil_is_set_up(room, name, new)
    # Where systemd runs the role restarts each client; here the test does.
    for pupil in room.pupils.values():
        computers.stop_client(pupil)
        computers.start_client(pupil)
    status, output, _, _ = room.playbook("classroom-check.yml")
    check("teacher afresh: classroom-check.yml says 4 of 4", status == 0 and "4 из 4" in output, output[-2000:])


def no_client_on_the_teacher(room):
    """install-client on the teacher's own computer is refused and changes nothing."""
    teacher = room.teacher
    watch_tools(teacher)
    teacher.sh(": >/tmp/tool-calls")
    files = ("/etc/epoptes/server.crt", "/etc/epoptes/server.key", "/etc/hosts")
    before = {f: certificate(teacher, f) for f in files}
    for address in (PUPILS["pc1"], TEACHER_ADDRESS):
        result = teacher.run("zorvan", "install-client", address, check=False)
        same("teacher: zorvan install-client %s exits 1" % address, 1, result.returncode)
    same("teacher: certificate, key and /etc/hosts byte for byte", before, {f: certificate(teacher, f) for f in files})
    same("teacher: no dpkg or apt ran", [], tool_calls(teacher))


def classroom_removed(room):
    status, output, recap, _ = room.playbook("classroom.yml", "-e", "zorvan_state=absent")
    check("absent: classroom.yml succeeds", status == 0, output[-3000:])
    for c in room.all():
        nothing_of_epoptes(c)


def main():
    computers.begin(SOURCE, WORK, CACHE, DEB, BUILD)

    # The scenario shares the cache but fetches no sudo: filled by it alone, this run still downloads.
    cold = not any(n.startswith("sudo_") and n.endswith(".deb") for n in os.listdir(CACHE))
    log("apt cache %s: %s" % (CACHE, "without sudo yet, packages may be downloaded" if cold else "filled by an earlier run"))
    computers.prefetch(computers.classroom_steps(DEB))
    room = Classroom(PUPILS)
    try:
        try:
            room.start()
            for step in (documented_command, check_mode_on_a_fresh_room, whole_classroom, pupils_connect,
                         second_run, vanished_pupil, blocked_pupil, impostor, teacher_afresh,
                         no_client_on_the_teacher, classroom_removed):
                log("-- " + step.__name__)
                step(room)
        except Abort as e:
            check("the classroom of five ran to its end", False, e)
    finally:
        room.stop()
    for c in room.all():
        if c.unshare_pid:
            check("%s: nothing of the sandbox left running" % c.name,
                  eventually(lambda: computers.process_ended(c.unshare_pid), 10, 0.1))
    if cold:
        log("downloaded %d packages into %s" % (len(computers.downloads), CACHE))
    else:
        check("a run with the cache filled downloads nothing", not computers.downloads, " ".join(computers.downloads))
    for what, count, size in computers.fetched:
        log("downloaded for %s: %d packages, %.1f MB" % (what, count, size / 1e6))
    for what, figure in figures:
        log("%s: %s" % (what, figure))
    log("%d check(s) failed; Ansible's output in %s/ansible-*.log" % (len(failures), WORK))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
