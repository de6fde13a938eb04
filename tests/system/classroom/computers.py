"""What the classroom tests (and the room bench, bench/room.py) share: checks and their report,
sandbox computers on a link of test addresses (tools/sandbox --address/--join) each with its own
copy of the kept apt cache, sshd on them for a controller, the download of that cache on the
machine's network, and questions to the teacher's Epoptes daemon. A test reads its command line
with command_line() and calls begin() once before it makes a computer."""
import argparse
import contextlib
import fcntl
import os
import shlex
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LAN_PREFIX = 24
EPOPTES_QUERY = "/usr/local/bin/epoptes-query"  # epoptes_query.py inside a computer

SKIP = 77  # the test cannot run here: CTest's SKIP_RETURN_CODE

SANDBOX = WORK = CACHE = None


def command_line(doc, *options):
    """A classroom test's arguments: BUILD_DIR SOURCE_DIR VERSION, and --NAME VALUE for each of
    `options`. build and source are made absolute; deb is the package built in BUILD_DIR, or the
    one --deb names."""
    parser = argparse.ArgumentParser(usage=doc)
    for name in ("build", "source", "version"):
        parser.add_argument(name)
    for name in options:
        parser.add_argument("--" + name)
    args = parser.parse_args()
    args.build, args.source = os.path.abspath(args.build), os.path.abspath(args.source)
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()
    given = getattr(args, "deb", None)
    args.deb = os.path.abspath(given) if given else os.path.join(args.build, "zorvan_%s_%s.deb" % (args.version, arch))
    return args


def begin(source, work, cache, deb, build):
    """configure() for a test: where it cannot run here the test ends so (SKIP); from then on a
    stopping signal unwinds (exit_on_signals)."""
    unable = configure(source, work, cache, deb, build)
    if unable:
        print("skipped: " + unable, flush=True)
        sys.exit(SKIP)
    exit_on_signals()


def configure(source, work, cache, deb, build):
    """Readies a run: the checkout (for tools/sandbox), this run's work folder with the two
    Epoptes packages the .deb carries, the apt cache kept between runs. Returns why the test
    cannot run here, or None."""
    global SANDBOX, WORK, CACHE
    if os.geteuid() != 0:
        return "This test makes sandbox computers and needs root."
    if not os.path.isfile(deb):
        return "The package %s is missing: build it with `cmake --build %s --target deb`." % (deb, build)
    SANDBOX, WORK, CACHE = os.path.join(source, "tools", "sandbox"), work, cache
    os.makedirs(WORK, exist_ok=True)
    os.makedirs(CACHE, exist_ok=True)
    # A run that was killed outright leaves its sandboxes; end them first.
    for name in os.listdir(WORK):
        if name.endswith(".state"):
            subprocess.run([SANDBOX, "--stop", os.path.join(WORK, name)], cwd="/")
    # The previous run's Ansible output (keep_playbook_output) would be taken for this one's.
    for name in os.listdir(WORK):
        if name.startswith("ansible-") and name.endswith(".log"):
            os.remove(os.path.join(WORK, name))
    subprocess.run(["dpkg-deb", "-x", deb, os.path.join(WORK, "deb")], check=True)
    for part in ("epoptes-client.deb", "epoptes-server.deb"):
        shutil.copy(os.path.join(WORK, "deb", "opt", "zorvan", "deb", part), WORK)
    shutil.rmtree(os.path.join(WORK, "deb"))
    return None


def keep_playbook_output(argv, output, playbook=None):
    """Keeps one ansible-playbook run's command and output in the work folder, numbered in the
    order the runs came (ansible-NN[-PLAYBOOK].log)."""
    runs = len([n for n in os.listdir(WORK) if n.startswith("ansible-")])
    name = "ansible-%02d%s.log" % (runs + 1, "-" + playbook if playbook else "")
    with open(os.path.join(WORK, name), "w") as f:
        f.write(" ".join(argv) + "\n" + output)


def exit_on_signals():
    """A stopped test still ends its computers: the signal becomes an exit that unwinds."""
    def stop_on_signal(number, _frame):
        raise SystemExit(128 + number)
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, stop_on_signal)


class Abort(Exception):
    """A step after which the rest of the test has nothing to stand on."""


# ---- reporting ------------------------------------------------------------------------------
failures = []
started = time.monotonic()


def log(text):
    print("[%6.1fs] %s" % (time.monotonic() - started, text), flush=True)


def to_its_end(what, step, *args, then=None):
    """step(*args), for a thread of a test's own: what stops it is a failed check "WHAT ran to its
    end" (a thread's exception would go unseen); `then`, a computer, is stopped after it."""
    try:
        step(*args)
    except Abort as e:
        check("%s ran to its end" % what, False, e)
    except Exception as e:
        check("%s ran to its end" % what, False, repr(e))
    finally:
        if then is not None:
            then.stop()


def check(what, passed, detail=""):
    print(("ok - " if passed else "not ok - ") + what, flush=True)
    if not passed:
        failures.append(what)
        if detail:
            print("    " + str(detail).replace("\n", "\n    "), flush=True)
    return passed


def same(what, expected, actual):
    return check(what, expected == actual, "expected %r\n got      %r" % (expected, actual))


def eventually(condition, seconds, interval=0.2):
    """The condition's first true value within the time, or None."""
    try:
        return wait_for("", condition, seconds, interval)
    except Abort:
        return None


def wait_for(what, condition, seconds, interval=0.2):
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Abort("gave up waiting %d s for %s" % (seconds, what))
        time.sleep(interval)


# ---- one sandbox computer --------------------------------------------------------------------
class Computer:
    """One sandbox computer. `address` puts it in its own network namespace on the test link
    (`join`: the Computer holding that link); `net` gives it no route at all; `deb` is a package
    installed in it at the start; `root` a root file system other than the machine's; `cache`
    whether it gets a copy of the kept apt cache, less the packages named in `uncached`; `links`
    more options of tools/sandbox's for links after the first (another --address, --join,
    --no-default-route)."""

    def __init__(self, name, hostname, net=False, cache=True, address=None, join=None, deb=None, root=None,
                 uncached=(), links=()):
        self.name, self.hostname, self.net, self.cache, self.links = name, hostname, net, cache, list(links)
        self.uncached = set(uncached)
        self.address, self.join, self.root, self.deb = address, join, root, deb
        self.state_file = os.path.join(WORK, name + ".state")
        self.unshare_pid = self.pid1 = None

    def sandbox_options(self):
        argv = ["--hostname", self.hostname, "--apt-cache", self.apt_cache]
        if self.deb:
            argv += ["--deb", self.deb]
        if self.net:
            argv.append("--net")
        if self.address:
            argv += ["--address", "%s/%d" % (self.address, LAN_PREFIX)]
        if self.join:
            argv += ["--join", self.join.state_file]
        argv += self.links
        if self.root:
            argv += ["--root", self.root]
        return argv

    def start(self, env=None):
        self.apt_cache = os.path.join(WORK, "apt-" + self.name)
        shutil.rmtree(self.apt_cache, ignore_errors=True)
        os.makedirs(self.apt_cache)
        if self.cache:
            with cache_lock():
                for deb in os.listdir(CACHE):
                    if deb.endswith(".deb") and deb.split("_")[0] not in self.uncached:
                        os.link(os.path.join(CACHE, deb), os.path.join(self.apt_cache, deb))
        subprocess.run([SANDBOX, *self.sandbox_options(), "--start", self.state_file], check=True, env=env, cwd="/")
        with open(self.state_file) as f:
            state = [line.rstrip("\n").split("=", 1) for line in f if "=" in line]
        values = dict(state)
        self.unshare_pid, self.pid1 = values["unshare"], values["pid1"]
        # What tools/sandbox --enter gives a command inside.
        self.inside_env = dict(value.split("=", 1) for key, value in state if key == "inside")

    def stop(self):
        if os.path.exists(self.state_file):
            subprocess.run([SANDBOX, "--stop", self.state_file], cwd="/")

    def entering(self):
        """nsenter's command line into the running sandbox, as tools/sandbox --enter runs it; None
        where the sandbox no longer runs as it started (--enter then says why). The tests run
        thousands of commands: --enter's bash, env and sh would start three processes more for
        each, and starting a process costs more than most of those commands."""
        try:
            with open("/proc/%s/stat" % self.pid1) as f:
                state, parent = f.read().rsplit(")", 1)[1].split()[:2]
            # Never a command let loose on the machine's own root.
            if state == "Z" or parent != self.unshare_pid or os.path.samefile("/proc/%s/root/" % self.pid1, "/"):
                return None
        except (OSError, ValueError):
            return None
        return ["nsenter", "-t", self.pid1, "-m", "-u", "-i", "-n", "-p", "-r", "-w", "--"]

    def run(self, *argv, input=None, check=True):
        entering = self.entering() if self.unshare_pid else None
        if entering:
            result = subprocess.run(entering + list(argv), input=input, capture_output=True, cwd="/",
                                    env=self.inside_env)
        else:
            result = subprocess.run([SANDBOX, "--enter", self.state_file, "--", *argv], input=input,
                                    capture_output=True, cwd="/")
        if check and result.returncode != 0:
            raise Abort("%s: %s failed (%d): %s" % (self.name, " ".join(argv), result.returncode,
                                                   result.stderr.decode(errors="replace")))
        return result

    def sh(self, script, *args, check=True):
        return self.run("/bin/sh", "-c", script, "sh", *args, check=check)

    def out(self, script, *args):
        return self.sh(script, *args, check=False).stdout.decode()

    def background(self, log_name, *argv):
        """Starts argv in a session of its own; its id goes to /tmp/LOG_NAME.pid."""
        self.sh('log=$1; shift; setsid "$@" >"$log" 2>&1 </dev/null & echo $! >"$log.pid"', "/tmp/" + log_name, *argv)

    def end_background(self, log_name, signal="TERM"):
        """Ends what background(log_name, ...) started: its whole session, by `signal`, then by
        SIGKILL what is left after 10 s."""
        self.sh('pid=$(cat "$1.pid" 2>/dev/null) || exit 0; kill "-$2" "-$pid" 2>/dev/null; i=0; '
                'while kill -0 "-$pid" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done; '
                'kill -KILL "-$pid" 2>/dev/null; rm -f "$1.pid"', "/tmp/" + log_name, signal, check=False)

    def put(self, path, data, mode="0755"):
        self.run("/bin/sh", "-c", 'cat >"$1" && chmod "$2" "$1"', "sh", path, mode, input=data)

    def put_helper(self, name, path):
        """One of the helper scripts beside this file, where any account can run it."""
        with open(os.path.join(HERE, name), "rb") as f:
            self.put(path, f.read())

    def package_status(self, package):
        return self.out('dpkg-query -W -f="\\${Status}" "$1" 2>/dev/null', package)

    def service_command(self, unit):
        """The ExecStart of an installed systemd unit, as an argument vector."""
        text = self.out('cat "$1"', unit)
        lines = [l.split("=", 1)[1] for l in text.splitlines() if l.startswith("ExecStart=")]
        if len(lines) != 1:
            raise Abort("%s: no single ExecStart in %s" % (self.name, unit))
        return shlex.split(lines[0])


def server_lines(computer):
    """The lines of /etc/hosts naming SERVER, with their numbers."""
    return [(n, l) for n, l in enumerate(computer.out("cat /etc/hosts").splitlines(), 1) if "SERVER" in l.split()]


def stop_all(everyone):
    """Ends every computer and checks that nothing of its sandbox is left running."""
    for c in everyone:
        c.stop()
    for c in everyone:
        if c.unshare_pid:
            check("%s: nothing of the sandbox left running" % c.name,
                  eventually(lambda: process_ended(c.unshare_pid), 10, 0.1))


def process_ended(pid):
    try:
        with open("/proc/%s/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"  # only waiting to be reaped
    except FileNotFoundError:
        return True


# ---- ssh between the computers ----------------------------------------------------------------
CONTROLLER_KEY = "/root/.ssh/id_ed25519"


def controller_key(controller):
    """A new key of the controller's root (the computer Ansible runs on); returns its public half."""
    controller.run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", CONTROLLER_KEY)
    return controller.run("cat", CONTROLLER_KEY + ".pub").stdout


def serve_ssh(computer, controller_public_key, sudoer=None):
    """Starts the computer's own sshd: fresh host keys, root by the controller's key only; with
    `sudoer` (an account name), root's login refused and that account (the controller's key, sudo
    without a password) instead, as on most installed systems."""
    computer.sh("rm -f /etc/ssh/ssh_host_*; ssh-keygen -A >/dev/null && mkdir -p /run/sshd /root/.ssh")
    # The first value sshd reads wins, and Debian's sshd_config reads this folder first. PAM has
    # nothing to add for a key login here.
    computer.put("/etc/ssh/sshd_config.d/classroom.conf",
                 b"PermitRootLogin %s\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                 b"UsePAM no\n" % (b"no" if sudoer else b"prohibit-password"), "0644")
    computer.put("/root/.ssh/authorized_keys", controller_public_key, "0600")
    if sudoer:
        # sudo from the kept cache (the computers have no route to the package sources).
        computer.sh("DEBIAN_FRONTEND=noninteractive apt-get install -y sudo >/tmp/sudo-install.log 2>&1")
        computer.run("adduser", "--disabled-password", "--gecos", "", sudoer)
        computer.run("usermod", "-p", "*", sudoer)  # no password, yet not locked for sshd
        computer.sh('mkdir -p "/home/$1/.ssh" && cp /root/.ssh/authorized_keys "/home/$1/.ssh/" && chown -R "$1:" "/home/$1/.ssh"',
                    sudoer)
        computer.put("/etc/sudoers.d/classroom", ("%s ALL=(ALL:ALL) NOPASSWD: ALL\n" % sudoer).encode(), "0440")
    computer.run("/usr/sbin/sshd", "-E", "/tmp/sshd.log")


def write_inventory(controller, path, teacher, account, pupils):
    """The classroom's inventory on the controller: `teacher` (name, address) with its `account`
    in the group epoptes, `pupils` {name: (address, login account or None for root)}."""
    lines = ["[teacher]", "%s ansible_host=%s zorvan_accounts=\"['%s']\"" % (teacher[0], teacher[1], account),
             "", "[pupils]"]
    lines += ["%s ansible_host=%s%s" % (name, address, " ansible_user=" + user if user else "")
              for name, (address, user) in pupils.items()]
    lines += ["", "[all:vars]", "ansible_user=root", "ansible_python_interpreter=/usr/bin/python3",
              "ansible_pipelining=true", ""]
    controller.put(path, "\n".join(lines).encode(), "0644")


def know_hosts(controller, *addresses):
    """The controller's root trusts the computers' new host keys (and forgets older ones)."""
    controller.sh('rm -f /root/.ansible/cp/*; for a; do ssh-keygen -R "$a" >/dev/null 2>&1; '
                  'for i in $(seq 50); do keys=$(ssh-keyscan -T 2 "$a" 2>/dev/null) && [ -n "$keys" ] && break; '
                  'sleep 0.2; done; printf "%s\\n" "$keys" >>/root/.ssh/known_hosts; done', *addresses)


# ---- the kept apt cache ----------------------------------------------------------------------
downloads = []
fetched = []  # (what for, packages, bytes) of each download step


def install_steps(deb):
    """What a pupil, the teacher and Zorvan itself install, as steps of prefetch()."""
    # The pupil's first: the server package recommends epoptes-client, so its step would take all.
    return [("a pupil (epoptes-client with its Recommends)",
             ["--install-recommends", os.path.join(WORK, "epoptes-client.deb")]),
            ("the teacher (epoptes with its dependencies)", [os.path.join(WORK, "epoptes-server.deb")]),
            ("Zorvan itself", [deb])]


def classroom_steps(deb):
    """Everything the classroom tests on this machine's own system take from the kept cache: what
    the classroom.packages test downloads once for all of them."""
    return install_steps(deb) + [("the pupil reached through sudo", ["sudo"]), ("the pupils' firewall", ["nftables"])]


@contextlib.contextmanager
def cache_lock():
    """The kept cache is shared by tests running at the same time: one writer at a time, and no
    computer copies it while a writer is at work."""
    with open(CACHE.rstrip("/") + ".lock", "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        yield


def prefetch(steps, root=None):
    """Downloads into the kept cache what each computer's installation will take from it, in a
    sandbox on the machine's network (the classroom's computers have no route to the sources).
    `steps`: (what for, arguments of apt-get install); `root` as the computers have it."""
    state = os.path.join(WORK, "prefetch.state")
    argv = [SANDBOX, "--hostname", "zorvan-prefetch", "--apt-cache", CACHE] + (["--root", root] if root else [])
    with cache_lock():
        subprocess.run(argv + ["--start", state], check=True, cwd="/")
        try:
            for what, args in steps:
                before = set(os.listdir(CACHE))
                result = subprocess.run([SANDBOX, "--enter", state, "--", "env", "DEBIAN_FRONTEND=noninteractive",
                                         "apt-get", "install", "-y", "--download-only", *args], capture_output=True,
                                        cwd="/")
                check("prefetch for %s" % what, result.returncode == 0, result.stderr.decode(errors="replace"))
                new = sorted(n for n in set(os.listdir(CACHE)) - before if n.endswith(".deb"))
                fetched.append((what, len(new), sum(os.path.getsize(os.path.join(CACHE, n)) for n in new)))
                downloads.extend(new)
        finally:
            subprocess.run([SANDBOX, "--stop", state], cwd="/")


def keep_downloads(computer):
    """Adds what the computer's apt fetched to the cache that outlives the run."""
    with cache_lock():
        for deb in os.listdir(computer.apt_cache):
            target = os.path.join(CACHE, deb)
            if deb.endswith(".deb") and not os.path.exists(target):
                # Whole or not at all: another test may link it into its computers at any moment.
                shutil.copy2(os.path.join(computer.apt_cache, deb), target + ".part")
                os.replace(target + ".part", target)
                downloads.append(deb)


def in_group(computer, account):
    return "epoptes" in computer.out('id -nG "$1"', account).split()


def query_as(teacher, account, *args):
    return teacher.sh('exec su - "$1" -c "$2"', account,
                      shlex.join(["/usr/bin/python3", EPOPTES_QUERY, *args]), check=False)


def client_info(teacher, account, handle):
    text = query_as(teacher, account, "command", handle, "info").stdout.decode(errors="replace")
    return dict(l.split("=", 1) for l in text.splitlines() if "=" in l)


def find_client(teacher, account, **wanted):
    """The handle of a client the daemon lists whose info matches, asked as `account`."""
    for handle in query_as(teacher, account, "clients").stdout.decode().split():
        info = client_info(teacher, account, handle)
        if all(info.get(k) == v for k, v in wanted.items()):
            return handle
    return None


def serve_like_systemd(teacher, log_name):
    """On a real teacher's computer the package's installation starts its daemon; here a watcher
    does so as soon as dpkg has it installed, with the unit's own ExecStart."""
    unit = subprocess.run(["dpkg-deb", "--fsys-tarfile", os.path.join(WORK, "epoptes-server.deb")],
                          capture_output=True, check=True).stdout
    text = subprocess.run(["tar", "-xOf", "-", "./lib/systemd/system/epoptes.service"], input=unit,
                          capture_output=True, check=True).stdout.decode()
    daemon = [shlex.split(l.split("=", 1)[1]) for l in text.splitlines() if l.startswith("ExecStart=")][0]
    teacher.background(log_name, "/usr/bin/python3", "-c", INSTALLED_THEN, "epoptes", *daemon)


# python3 -c INSTALLED_THEN PACKAGE COMMAND...: waits until dpkg has PACKAGE installed, then
# becomes COMMAND. One process that reads dpkg's status (and its journal) when they change: a
# shell loop asking dpkg-query five times a second started three processes for each look.
INSTALLED_THEN = r"""
import os, sys, time
def status(package, text):
    for stanza in text.split("\n\n"):
        fields = dict(l.split(": ", 1) for l in stanza.splitlines() if ": " in l and not l.startswith(" "))
        if fields.get("Package") == package:
            yield fields.get("Status")
def installed(package):
    found = None
    for found in status(package, open("/var/lib/dpkg/status").read()):
        pass
    updates = "/var/lib/dpkg/updates"
    for name in sorted(n for n in os.listdir(updates) if n.isdigit()):
        try:
            found = next(status(package, open(os.path.join(updates, name)).read()), found)
        except FileNotFoundError:
            pass
    return found == "install ok installed"
seen = None
while True:
    try:
        now = [(s.st_mtime_ns, s.st_size) for s in map(os.stat, ("/var/lib/dpkg/status", "/var/lib/dpkg/updates"))]
    except FileNotFoundError:
        now = None
    if now != seen:
        seen = now
        try:
            if installed(sys.argv[1]):
                os.execvp(sys.argv[2], sys.argv[2:])
        except (OSError, ValueError):
            seen = None
    time.sleep(0.2)
"""


def start_daemon(teacher):
    """At boot systemd would start the daemon; in a sandbox policy-rc.d kept the package from it."""
    daemon = teacher.service_command("/lib/systemd/system/epoptes.service")
    log("%s: starting the daemon as epoptes.service does: %s" % (teacher.name, shlex.join(daemon)))
    teacher.background("epoptesd.log", *daemon)
    wait_for("the daemon's socket", lambda: teacher.sh("test -S /run/epoptes/epoptes.socket",
                                                       check=False).returncode == 0, 60)


def stop_client(pupil):
    """As systemd stops epoptes-client.service (KillSignal=SIGQUIT, to the whole group): on
    SIGTERM epoptes-client would relaunch itself, and hold the stop for its 10 s."""
    pupil.end_background("epoptes-client.log", "QUIT")


def start_client(pupil):
    """The pupil's root epoptes-client, as its service starts it at boot."""
    client = pupil.service_command("/lib/systemd/system/epoptes-client.service")
    log("%s: starting the client as epoptes-client.service does: %s" % (pupil.name, shlex.join(client)))
    pupil.background("epoptes-client.log", *client)
