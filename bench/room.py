#!/usr/bin/python3
"""The room bench: what a classroom costs the teacher's computer when it runs the Ansible role.

A teacher and N pupils (default 30) as sandbox computers on the test link 192.0.2.0/24, each
with its own sshd (root by the teacher's key) and Zorvan installed from the .deb of BUILD_DIR.
dpkg, apt, epoptes-client and the room's repository are stood in by small scripts, so only
Ansible, the role and the command line are measured (the server package's stand-in leaves a certificate made for the run,
the one every pupil's epoptes-client -c then "fetches"); a listener on the teacher's port 789 stands in for the daemon and
every pupil holds a TCP connection to it that carries data both ways, so the check counts real
connections. ansible-playbook
runs on the teacher's computer, over ssh to itself and to the pupils.

One table: the teacher then one pupil (--limit), the other N-1 at once, again over all with
nothing to do, classroom-check.yml, and the floor (one ad-hoc `zorvan status --json` on every
pupil at once); for each the wall time, the processor time of ansible-playbook (or ansible) with
its children and the ssh connection masters they left behind, that per pupil, the teacher's
computer's peak memory (PSS of all its processes, sampled every 0.2 s) and the load average.
Then the three targets: set-up processor time per pupil <= 1.0 s, the rerun with nothing to do
<= 3x the floor's wall time, and, with --pupils 5, the other four at once <= 2x the teacher and
one pupil's. Not a test: a missed target shows as FAIL and does not change
the exit status; a run that could not measure exits 1.

Usage: bench/room.py [--pupils N] [--playbooks DIR] [BUILD_DIR]
  BUILD_DIR     a build folder holding zorvan_*.deb (default: build)
  --pupils N    the number of pupils, 2..200 (default 30); Ansible gets -f N
  --playbooks   a folder on this machine with classroom.yml, classroom-check.yml and roles/,
                measured instead of those the .deb installs (/usr/share/zorvan/ansible); an
                ansible.cfg in the measured folder is used (ANSIBLE_CONFIG)
"""
import argparse
import concurrent.futures
import fcntl
import glob
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import threading

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "tests", "system", "classroom"))
import computers  # noqa: E402
from computers import Abort, Computer  # noqa: E402

TEACHER, TEACHER_ADDRESS = "teacher-pc", "192.0.2.1"
ACCOUNT = "uchitel"
INSTALLED_PLAYBOOKS = "/usr/share/zorvan/ansible"
COPIED_PLAYBOOKS = "/root/measured-playbooks"
INVENTORY = "/root/room.ini"
MEASURE = "/usr/local/bin/room-measure"
LISTENER = "/usr/local/bin/room-listener"
LIFETIME = 7200  # seconds the listener and the pupils' connections live at most
RECAP = re.compile(r"^(\S+)\s+: ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)", re.M)

# The operations' tools, stood in: each does to the system what the command line looks at,
# at once. Anything else goes to the real dpkg.
STANDINS = {
    # The server package makes its group and its certificate (the run's), as the real one's does.
    "dpkg": r"""#!/bin/sh
[ "$1" = -i ] || exec /usr/bin/dpkg "$@"
case $2 in
*/epoptes-server.deb)
	touch /usr/bin/epoptes && groupadd -f epoptes && mkdir -p /etc/epoptes &&
		printf '%s\n' "@CERTIFICATE@" >/etc/epoptes/server.crt ;;
*/epoptes-client.deb) mkdir -p /usr/share/epoptes-client ;;
esac
""",
    "apt": r"""#!/bin/sh
case "$*" in
"-y install --install-recommends "*/epoptes-client.deb) mkdir -p /usr/share/epoptes-client ;;
"-y remove epoptes") rm -f /usr/bin/epoptes ;;
"-y remove epoptes-client") rm -rf /usr/share/epoptes-client ;;
esac
exit 0
""",
    # Like the real one: empties the certificate, then "fetches" the teacher's where SERVER is named.
    "epoptes-client": r"""#!/bin/sh
[ "$1" = -c ] || exit 0
mkdir -p /etc/epoptes
: >/etc/epoptes/server.crt
grep -q '[[:space:]]SERVER\([[:space:]]\|$\)' /etc/hosts || exit 1
printf '%s\n' "@CERTIFICATE@" >/etc/epoptes/server.crt
""",
}

# The room's repository, stood in: made and served at once, as far as `check` and the role look.
ROOM_STANDIN = r"""#!/bin/sh
case $1 in
make) mkdir -p /var/lib/zorvan/room && : >/var/lib/zorvan/room/served ;;
check) [ -e /var/lib/zorvan/room/served ] ;;
remove) rm -rf /var/lib/zorvan/room ;;
esac
"""

# The daemon's stand-in: accepts on port 789, says hello and holds every connection until its peer
# closes. The pupils send a line every few seconds, so each connection carries data both ways
# lately, as the daemon's pings do, and counts as a pupil.
LISTENER_CODE = r"""import select, socket, sys, time
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("0.0.0.0", 789))
server.listen(512)
held = []
end = time.monotonic() + float(sys.argv[1])
while time.monotonic() < end:
    ready = select.select([server] + held, [], [], 1)[0]
    for s in ready:
        if s is server:
            held.append(server.accept()[0])
            held[-1].sendall(b"hello\n")  # the daemon speaks first, as over TLS
        elif not s.recv(4096):
            held.remove(s)
            s.close()
"""

# Runs one measured command on the teacher's computer and prints its figures as JSON. The ssh
# connection masters (ControlPersist) leave the process tree; as its subreaper this process gets
# them back and, reaping them, their processor time too. Every run starts without masters and
# ends those it leaves.
MEASURE_CODE = r"""import ctypes, json, os, resource, signal, subprocess, sys, time
timeout, log, argv = float(sys.argv[1]), sys.argv[2], sys.argv[3:]

def masters():
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if cmdline.startswith(b"ssh: ") and b"[mux]" in cmdline:
            found.append(int(pid))
    return found

def end(pids, number=signal.SIGTERM):
    for pid in pids:
        try:
            os.kill(pid, number)
        except ProcessLookupError:
            pass

def cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime

end(masters())
PR_SET_CHILD_SUBREAPER = 36
if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
    sys.exit("prctl: cannot become a subreaper")
timed_out = False
started = time.monotonic()
with open(log, "wb") as out:
    child = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        status = child.wait(timeout)
    except subprocess.TimeoutExpired:
        timed_out = True
        os.killpg(child.pid, signal.SIGKILL)
        status = child.wait()
wall = time.monotonic() - started
tree = cpu()
left = masters()
end(left)
deadline = time.monotonic() + 10
while True:
    try:
        pid, _ = os.waitpid(-1, os.WNOHANG)
    except ChildProcessError:
        break
    if pid == 0:
        if time.monotonic() > deadline:
            break
        if time.monotonic() > deadline - 5:
            end(left, signal.SIGKILL)
        time.sleep(0.05)
print(json.dumps({"status": status, "timed_out": timed_out, "wall": wall, "cpu": tree,
                  "masters_cpu": cpu() - tree, "masters": len(left)}))
"""


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def pid_namespace(computer):
    """The pid namespace of the computer, as its PID 1 on this machine has it."""
    return os.readlink("/proc/%s/ns/pid" % computer.pid1)


class MemorySampler(threading.Thread):
    """The peak over samples of the summed PSS of every process in one pid namespace."""

    def __init__(self, namespace, interval=0.2):
        super().__init__(daemon=True)
        self.namespace, self.interval = namespace, interval
        self.peak_kib = 0
        self.done = threading.Event()

    def sample(self):
        total = 0
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.readlink("/proc/%s/ns/pid" % pid) != self.namespace:
                    continue
                with open("/proc/%s/smaps_rollup" % pid) as f:
                    total += next((int(l.split()[1]) for l in f if l.startswith("Pss:")), 0)
            except (OSError, ValueError):
                continue
        return total

    def run(self):
        while True:
            self.peak_kib = max(self.peak_kib, self.sample())
            if self.done.wait(self.interval):
                return

    def finish(self):
        self.done.set()
        self.join(10)
        return self.peak_kib / 1024


class Room:
    def __init__(self, pupils, deb, playbooks_source, certificate):
        self.deb, self.playbooks_source, self.certificate = deb, playbooks_source, certificate
        self.teacher = Computer(TEACHER, TEACHER, cache=False, address=TEACHER_ADDRESS)
        self.pupils = {"pc%d" % n: Computer("pc%d" % n, "pc%d" % n, cache=False, address="192.0.2.%d" % (10 + n),
                                            join=self.teacher) for n in range(1, pupils + 1)}
        self.playbooks = INSTALLED_PLAYBOOKS
        self.env = ["env", "ANSIBLE_NOCOLOR=1", "ANSIBLE_FORCE_COLOR=0"]

    def all(self):
        return [self.teacher] + list(self.pupils.values())

    def prepare(self, computer):
        """Zorvan from the .deb (the real dpkg), then the stand-ins in front of the tools. What it
        depends on only to make the room's repository, which is stood in too, may be missing here."""
        computer.run("/usr/bin/dpkg", "-i", "--force-depends", self.deb)
        computer.put("/opt/zorvan/room-repository", ROOM_STANDIN.encode())
        for tool, body in STANDINS.items():
            computer.put("/usr/local/sbin/" + tool, body.replace("@CERTIFICATE@", self.certificate).encode())

    def start_pupil(self, pupil):
        pupil.start()
        self.prepare(pupil)
        computers.serve_ssh(pupil, self.key)

    def start(self):
        teacher = self.teacher
        teacher.start()
        computers.log("teacher: started; installing Zorvan")
        self.prepare(teacher)
        self.key = computers.controller_key(teacher)
        computers.serve_ssh(teacher, self.key)
        teacher.run("adduser", "--disabled-password", "--gecos", "", ACCOUNT)
        teacher.put(LISTENER, LISTENER_CODE.encode())
        teacher.put(MEASURE, MEASURE_CODE.encode())
        teacher.background("listener.log", "/usr/bin/timeout", str(LIFETIME), "/usr/bin/python3", LISTENER, str(LIFETIME))
        # Two at a time: starting a computer waits on mounts and dpkg as much as it computes.
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            for n, done in enumerate(concurrent.futures.as_completed(
                    [pool.submit(self.start_pupil, p) for p in self.pupils.values()]), 1):
                done.result()
                if n % 10 == 0 or n == len(self.pupils):
                    computers.log("%d of %d pupils started" % (n, len(self.pupils)))
        computers.know_hosts(teacher, *(c.address for c in self.all()))
        known = int(teacher.out("grep -c ssh-ed25519 /root/.ssh/known_hosts").strip() or 0)
        if known < len(self.all()):
            raise Abort("the teacher knows %d host keys of %d computers" % (known, len(self.all())))
        self.write_inventory()
        if self.playbooks_source:
            archive = subprocess.run(["tar", "-C", self.playbooks_source, "-c", "."], capture_output=True, check=True)
            teacher.run("/bin/sh", "-c", 'mkdir -p "$1" && tar -C "$1" -x', "sh", COPIED_PLAYBOOKS, input=archive.stdout)
            self.playbooks = COPIED_PLAYBOOKS
        if teacher.sh('test -f "$1"/ansible.cfg', self.playbooks, check=False).returncode == 0:
            self.env.append("ANSIBLE_CONFIG=%s/ansible.cfg" % self.playbooks)

    def write_inventory(self):
        computers.write_inventory(self.teacher, INVENTORY, (TEACHER, TEACHER_ADDRESS), ACCOUNT,
                                  {name: (p.address, None) for name, p in self.pupils.items()})

    def connect_pupils(self):
        """Each pupil opens a connection to the teacher's port 789, holds it and talks on it."""
        for pupil in self.pupils.values():
            pupil.background("hold.log", "/bin/bash", "-c",
                             'exec 3<>/dev/tcp/%s/789 && end=$((SECONDS + %d)) && '
                             'while ((SECONDS < end)); do echo ping >&3; sleep 5; done' % (TEACHER_ADDRESS, LIFETIME))

    def connected(self):
        text = self.teacher.out("zorvan status --json")
        try:
            return len(json.loads(text)["server"]["connected"])
        except (ValueError, KeyError, TypeError):
            return 0

    def stop(self):
        # The teacher holds the link: it ends last. The pupils end two at a time.
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            list(pool.map(lambda c: c.stop(), self.pupils.values()))
        self.teacher.stop()


def summarise(output, expected_hosts):
    """Failed or unreachable hosts of a playbook's recap, and the hosts with changes."""
    recap = {m[0]: (int(m[2]), int(m[3]) + int(m[4])) for m in RECAP.findall(output)}
    bad = sorted(h for h, (_, failed) in recap.items() if failed) + sorted(set(expected_hosts) - set(recap))
    return bad, sorted(h for h, (changed, _) in recap.items() if changed)


def main():
    parser = argparse.ArgumentParser(description="The room bench.", usage=__doc__.split("Usage: ", 1)[1])
    parser.add_argument("build", nargs="?", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--pupils", type=int, default=30)
    parser.add_argument("--playbooks")
    args = parser.parse_args()
    n = args.pupils
    if not 2 <= n <= 200:
        parser.error("--pupils must be 2..200")
    build = os.path.abspath(args.build)
    debs = sorted(glob.glob(os.path.join(build, "zorvan_*.deb")))
    if len(debs) != 1:
        sys.exit("bench/room.py: want one zorvan_*.deb in %s (cmake --build %s --target deb), found %d"
                 % (build, build, len(debs)))
    playbooks_source = os.path.abspath(args.playbooks) if args.playbooks else None
    if playbooks_source and not os.path.isfile(os.path.join(playbooks_source, "classroom.yml")):
        sys.exit("bench/room.py: no classroom.yml in %s" % playbooks_source)

    # In this checkout, where every computer sees it (a /tmp of this machine it would not).
    work = os.path.join(SOURCE, "build-bench", "room")
    os.makedirs(work, exist_ok=True)
    # A second run would end this one's computers (configure() stops what a run left).
    lock = open(os.path.join(work, "lock"), "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        sys.exit("bench/room.py: another room bench runs in %s" % work)
    unable = computers.configure(SOURCE, work, os.path.join(work, "no-apt-cache"), debs[0], build)
    if unable:
        sys.exit("bench/room.py: " + unable)
    for old in glob.glob(os.path.join(work, "ansible-*.log")):
        os.remove(old)
    deb = os.path.join(work, "zorvan.deb")  # where every computer sees it
    shutil.copy(debs[0], deb)

    # Every wait below is bounded; this bounds the whole run, and any end stops the computers.
    computers.exit_on_signals()
    def out_of_time(*_):
        raise SystemExit("bench/room.py: out of time")
    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(900 + 60 * n)
    step_timeout = 120 + 20 * n

    load_start = load()
    # The teacher's certificate, a real one: a command line may read it as such.
    certificate = subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", "/dev/null", "-subj", "/CN=%s" % TEACHER, "-days", "2"],
        capture_output=True, text=True, check=True).stdout.strip()
    room = Room(n, deb, playbooks_source, certificate)
    rows = []
    ok = True
    try:
        room.start()
        teacher_ns = pid_namespace(room.teacher)
        pupils = list(room.pupils)

        def measure(what, per, argv, judge):
            sampler = MemorySampler(teacher_ns)
            load_before = load()
            sampler.start()
            log = "/tmp/measured.log"
            result = room.teacher.run("/usr/bin/python3", MEASURE, str(step_timeout), log, *room.env, *argv)
            peak = sampler.finish()
            figures = json.loads(result.stdout)
            output = room.teacher.out('cat "$1"', log)
            with open(os.path.join(work, "ansible-%d.log" % (len(rows) + 1)), "w") as f:
                f.write(shlex.join(room.env + argv) + "\n" + output)
            note = "timed out" if figures["timed_out"] else judge(figures["status"], output)
            cpu = figures["cpu"] + figures["masters_cpu"]
            rows.append((what, figures["wall"], cpu, cpu / per, peak, "%s-%s" % (load_before, load()), note or "ok"))
            computers.log("%s: %.1f s, %.1f s of processor (%.1f s of it in ssh masters, %d left at the end), %s"
                          % (what, figures["wall"], cpu, figures["masters_cpu"], figures["masters"], note or "ok"))
            return output

        def playbook(name, *extra):
            return ["ansible-playbook", "-i", INVENTORY, "-f", str(n), os.path.join(room.playbooks, name), *extra]

        def judge_playbook(hosts, changes):
            def judge(status, output):
                bad, changed = summarise(output, hosts)
                problems = ["exit %d" % status] if status else []
                problems += ["failed or unreachable: " + ",".join(bad)] if bad else []
                if changes == "none" and changed:
                    problems.append("changed: " + ",".join(changed[:5]) + ("..." if len(changed) > 5 else ""))
                if changes == "all" and sorted(changed) != sorted(hosts):
                    problems.append("unchanged: " + ",".join(sorted(set(hosts) - set(changed))[:5]))
                return "; ".join(problems)
            return judge

        measure("the teacher, then one pupil (--limit %s,pc1)" % TEACHER, 1,
                playbook("classroom.yml", "--limit", "%s,pc1" % TEACHER), judge_playbook([TEACHER, "pc1"], "all"))
        measure("the other %d pupils at once" % (n - 1), n - 1,
                playbook("classroom.yml", "--limit", "pupils:!pc1"), judge_playbook(pupils[1:], "all"))
        measure("again over all %d computers, nothing to do" % (n + 1), n,
                playbook("classroom.yml"), judge_playbook([TEACHER] + pupils, "none"))

        room.connect_pupils()
        if not computers.eventually(lambda: room.connected() == n, 30, 0.5):
            raise Abort("%d of %d pupils connected to the listener" % (room.connected(), n))
        summary = "%d из %d компьютеров обучающихся подключены" % (n, n)
        measure("classroom-check.yml", n, playbook("classroom-check.yml"),
                lambda status, output: "" if status == 0 and summary in output else "exit %d, no «%s»" % (status, summary))

        def judge_floor(status, output):
            # Each pupil's `zorvan status --json` also shows what the set-up left there.
            reports = re.findall(r"^(\S+) \| CHANGED \| rc=0 >>\n(\{.*\})$", output, re.M)
            wanted = {"address": TEACHER_ADDRESS, "certificate": True, "installed": True, "package": True}
            set_up = [h for h, text in reports
                      if {k: json.loads(text)["client"].get(k) for k in wanted} == wanted]
            return "" if status == 0 and len(set_up) == n else "exit %d, %d of %d pupils set up" % (status, len(set_up), n)
        measure("the floor: one ad-hoc task on every pupil", n,
                ["ansible", "pupils", "-i", INVENTORY, "-f", str(n), "-m", "ansible.builtin.command",
                 "-a", "zorvan status --json"], judge_floor)
    except Abort as e:
        print("bench/room.py: %s" % e, file=sys.stderr)
        ok = False
    finally:
        signal.alarm(0)
        computers.log("stopping the computers")
        room.stop()
    left = [c.name for c in room.all() if c.unshare_pid and
            not computers.eventually(lambda: computers.process_ended(c.unshare_pid), 10, 0.1)]
    if left:
        print("bench/room.py: still running: %s" % " ".join(left), file=sys.stderr)
        ok = False
    for c in room.all():
        shutil.rmtree(os.path.join(work, "apt-" + c.name), ignore_errors=True)

    print()
    with open("/proc/cpuinfo") as f:
        model = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "?")
    print("machine: %d cores (%s), load average %s at start, %s at end" % (os.cpu_count(), model, load_start, load()))
    print("room: a teacher and %d pupils; Ansible with -f %d%s; playbooks: %s" % (
        n, n, "" if len(room.env) == 3 else ", " + room.env[3], playbooks_source or INSTALLED_PLAYBOOKS + " (the .deb's)"))
    print("processor: ansible-playbook or ansible with its children and the ssh masters they left; "
          "memory: the teacher's computer, PSS of all its processes")
    print()
    fmt = "%-52s %8s %9s %9s %10s %11s  %s"
    print(fmt % ("run", "wall s", "cpu s", "cpu/pupil", "peak MiB", "load 1 min", "result"))
    for what, wall, cpu, per, peak, loads, note in rows:
        print(fmt % (what, "%.1f" % wall, "%.1f" % cpu, "%.2f" % per, "%.0f" % peak, loads, note))
    if len(rows) == 5:
        print()
        setup, rerun, floor = rows[1][3], rows[2][1], rows[4][1]
        print("set-up: processor time per pupil (the other %d at once) %.2f s, target <= 1.0 s: %s"
              % (n - 1, setup, "PASS" if setup <= 1.0 else "FAIL"))
        print("nothing to do again / the floor (wall time) %.1f s / %.1f s = %.2fx, target <= 3x: %s"
              % (rerun, floor, rerun / floor, "PASS" if rerun / floor <= 3 else "FAIL"))
        # The target is a classroom of four's (--pupils 5); for more, the controller's own
        # processor time per pupil bounds it.
        others, first = rows[1][1], rows[0][1]
        verdict = ("PASS" if others / first <= 2 else "FAIL") if n == 5 else "not judged (the target is for --pupils 5)"
        print("the other %d at once / the teacher and one pupil (wall time) %.1f s / %.1f s = %.2fx, target <= 2x for "
              "four: %s" % (n - 1, others, first, others / first, verdict))
    print("Ansible's output: %s/ansible-*.log" % work)
    return 0 if ok and len(rows) == 5 else 1


if __name__ == "__main__":
    sys.exit(main())
