#!/usr/bin/python3
"""The room's packages on the teacher's computer: a signed apt repository of the carried
epoptes-client and everything a pupil of this release and architecture could need for it, served
read-only over HTTP to the classroom. Run by the install and removal scripts of the server part,
under the operation's lock (its descriptor is not handed to the server, nor to gpg's agent).

  room-repository make     bring the repository up to date and serve it
  room-repository check    exit 0 where `make` has nothing to do, 1 where it has
  room-repository remove   stop serving and remove the repository, its key and unit

The package set is worked out from apt's own cache (each package's candidate, as the teacher's
own sources give it); the packages are fetched by apt, indexed by apt-ftparchive and
signed by gpg with the room's key, which lives here until remove-server.
"""
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOM = "/var/lib/zorvan/room"
REPOSITORY = ROOM + "/repository"  # what the server shows, and nothing else
GNUPG = ROOM + "/gnupg"
STATE = ROOM + "/state.json"
MISSING = ROOM + "/missing.txt"
CLIENT_DEB = "/opt/zorvan/deb/epoptes-client.deb"
ARCHIVES = "/var/cache/apt/archives"
APT_LISTS = "/var/lib/apt/lists"
PORT = 8789
UNIT_NAME = "zorvan-room.service"
UNIT = "/etc/systemd/system/" + UNIT_NAME
PIDFILE = "/run/zorvan-room.pid"
SERVER_LOG = "/var/log/zorvan-room.log"
KEY = "zorvan-room.gpg"
KEY_ARMOURED = "zorvan-room.asc"
SERVER = ["/usr/bin/python3", "-m", "twisted", "--log-format", "text", "web", "--listen", "tcp:%d" % PORT, "--path",
          REPOSITORY]
ENV = dict(os.environ, LC_ALL="C.UTF-8", LANGUAGE="C", DEBIAN_FRONTEND="noninteractive")


def say(text):
    print("room-repository: " + text, flush=True)


# ---- the package set: a pure function over package records ---------------------------------
def stanzas(text):
    """The records of a Packages-format text, each a dict of its fields."""
    records, fields, last = [], {}, None
    for line in text.splitlines():
        if not line.strip():
            if fields:
                records.append(fields)
            fields, last = {}, None
        elif line[0] in " \t" and last:
            fields[last] += "\n" + line
        elif ":" in line:
            last, value = line.split(":", 1)
            fields[last] = value.strip()
    if fields:
        records.append(fields)
    return records


def alternatives(field):
    """[[name, ...] per relation] of a Depends-like field, versions and qualifiers left out."""
    groups = []
    for relation in field.split(","):
        names = []
        for alternative in relation.split("|"):
            alternative = re.sub(r"\(.*?\)|\[.*?\]|<.*?>", "", alternative).strip()
            if alternative:
                names.append(alternative.split(":", 1)[0])
        if names:
            groups.append(names)
    return groups


def base(record):
    """Whether every installation has it."""
    return record.get("Essential", "").lower() == "yes" or record.get("Priority", "") == "required"


class Listed:
    """Package records as a Packages-format text gives them, by name."""

    def __init__(self, records):
        self.records = {r["Package"]: r for r in records if "Package" in r}
        self.offered = {}
        for name, record in sorted(self.records.items()):
            for group in alternatives(record.get("Provides", "")):
                self.offered.setdefault(group[0], []).append(name)

    def record(self, name):
        return self.records.get(name)

    def providers(self, name):
        return self.offered.get(name, [])

    def base_names(self):
        return sorted(n for n, r in self.records.items() if base(r))


class AptPackages:
    """Each package's candidate as this computer's apt has it (its sources, and what is installed
    that they no longer list), looked up in apt's own cache as the set needs it: reading every
    record of a distribution's lists takes a slow computer many seconds."""

    def __init__(self):
        import apt_pkg
        apt_pkg.init()
        self.apt_pkg = apt_pkg
        self.cache = apt_pkg.Cache(None)
        self.depcache = apt_pkg.DepCache(self.cache)
        self.records = apt_pkg.PackageRecords(self.cache)
        self.known = {}

    def candidate(self, name):
        try:
            package = self.cache[name]
        except KeyError:
            return None
        return self.depcache.get_candidate_ver(package)

    def record(self, name):
        if name not in self.known:
            version, record = self.candidate(name), None
            if version is not None:
                # A source's record where one lists it, with its file and hash; else dpkg's own.
                files = sorted(version.file_list, key=lambda f: f[0].index_type == "Debian dpkg status file")
                if files and self.records.lookup(files[0]):
                    record = stanzas(self.records.record)[0]
            self.known[name] = record
        return self.known[name]

    def providers(self, name):
        try:
            offered = self.cache[name].provides_list
        except KeyError:
            return []
        names = set()
        for _, _, version in offered:
            candidate = self.candidate(version.parent_pkg.name)
            if candidate is not None and candidate.id == version.id:
                names.add(version.parent_pkg.name)
        return sorted(names)

    def base_names(self):
        names = []
        for package in self.cache.packages:
            version = self.depcache.get_candidate_ver(package)
            if version is not None and (package.essential or version.priority == self.apt_pkg.PRI_REQUIRED):
                names.append(package.name)
        return sorted(names)


def package_set(roots, packages):
    """(the packages to serve, the relations nothing available satisfies) for a package whose
    Depends, Pre-Depends and Recommends are `roots` (a list of field values), over `packages`
    (Listed or AptPackages). Depends, Pre-Depends and Recommends count, recursively; what every
    installation has is left out: the Essential packages, those of Priority required, and what
    they depend on; of alternatives the first that something available satisfies; a virtual
    package by one of its providers, one already chosen or had by every installation where there
    is one, else the first by name."""

    def closure(queue, have, fields, unsatisfied=None):
        chosen = set()

        def satisfier(name):
            if packages.record(name) is not None:
                return name
            offered = packages.providers(name)
            for provider in offered:
                if provider in chosen or provider in have:
                    return provider
            return offered[0] if offered else None

        while queue:
            for group in alternatives(queue.pop(0)):
                found = next((s for s in map(satisfier, group) if s), None)
                if found is None:
                    if unsatisfied is not None and " | ".join(group) not in unsatisfied:
                        unsatisfied.append(" | ".join(group))
                    continue
                if found in chosen or found in have:
                    continue
                chosen.add(found)
                record = packages.record(found)
                queue += [record[f] for f in fields if f in record]
        return chosen

    every = set(packages.base_names())
    every |= closure([", ".join(sorted(every))], set(), ("Pre-Depends", "Depends"))
    unsatisfied = []
    chosen = closure(list(roots), every, ("Pre-Depends", "Depends", "Recommends"), unsatisfied)
    return sorted(chosen), unsatisfied


# ---- the repository -------------------------------------------------------------------------
def run(argv, **kwargs):
    """A tool with its output in the operation log; never handed the lock."""
    return subprocess.run(argv, env=ENV, stdin=subprocess.DEVNULL, close_fds=True, **kwargs)


def output(argv):
    result = run(argv, stdout=subprocess.PIPE, check=True)
    return result.stdout.decode("utf-8", "replace")


def codename():
    """This computer's release, as its os-release names it."""
    fields = {}
    try:
        with open("/etc/os-release") as f:
            for line in f:
                if "=" in line:
                    k, v = line.rstrip("\n").split("=", 1)
                    fields[k] = v.strip('"')
    except OSError:
        pass
    return fields.get("VERSION_CODENAME") or fields.get("VERSION_ID") or "unknown"


def release():
    """(codename, architecture) of this computer."""
    return codename(), output(["dpkg", "--print-architecture"]).strip()


def sources_stamp():
    """What the candidates depend on besides the carried package: apt's lists and preferences."""
    stamp = []
    for folder in (APT_LISTS, "/etc/apt/preferences.d"):
        try:
            names = sorted(os.listdir(folder))
        except OSError:
            continue
        for name in names:
            path = os.path.join(folder, name)
            try:
                st = os.stat(path)
            except OSError:
                continue
            if os.path.isfile(path) and name != "lock":
                stamp.append("%s %d %d" % (path, st.st_size, st.st_mtime_ns))
    for path in ("/etc/apt/preferences", CLIENT_DEB):
        try:
            st = os.stat(path)
            stamp.append("%s %d %d" % (path, st.st_size, st.st_mtime_ns))
        except OSError:
            pass
    return hashlib.sha256("\n".join(stamp).encode()).hexdigest()


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def listening():
    """Whether something listens on the room's port here."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == PORT and fields[3] == "0A":
                        return True
        except (OSError, StopIteration, ValueError, IndexError):
            continue
    return False


def systemd_runs():
    return os.path.isdir("/run/systemd/system")


def read_state():
    try:
        with open(STATE) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def up_to_date():
    state = read_state()
    files = [KEY, "InRelease", "Release.gpg", "Packages"]
    # No tool runs here: a rerun with nothing to do starts neither apt nor dpkg.
    return (state.get("stamp") == sources_stamp() and state.get("release", [None])[0] == codename() and
            all(os.path.isfile(os.path.join(REPOSITORY, n)) for n in files) and
            os.path.isfile(UNIT) and listening())


def gpg(*args, **kwargs):
    return run(["gpg", "--homedir", GNUPG, "--batch", "--no-tty", "--quiet", *args], **kwargs)


def make_key():
    """The room's key, made once: a reinstalled teacher's computer makes a new one."""
    os.makedirs(GNUPG, mode=0o700, exist_ok=True)
    os.chmod(GNUPG, 0o700)
    held = gpg("--list-secret-keys", "--with-colons", stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    if any(line.startswith(b"sec:") for line in held.splitlines()):
        return False
    name = socket.gethostname()
    gpg("--passphrase", "", "--quick-generate-key", "Zorvan room key (%s)" % name, "ed25519", "sign", "never",
        check=True)
    say("made the room's key")
    return True


def write(path, data):
    with open(path + ".new", "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.chmod(path + ".new", 0o644)
    os.replace(path + ".new", path)


def fetch(wanted, available):
    """Brings each wanted package's candidate file into the repository: one already there or in
    apt's own cache (its hash checked) is taken as it is, the rest fetched by apt. Returns
    (fetched, failed names)."""
    missing = []
    for name in wanted:
        record = available[name]
        target = os.path.join(REPOSITORY, os.path.basename(record["Filename"]))
        if os.path.isfile(target) and sha256(target) == record.get("SHA256"):
            continue
        cached = os.path.join(ARCHIVES, os.path.basename(record["Filename"]).replace(":", "%3a"))
        if os.path.isfile(cached) and sha256(cached) == record.get("SHA256"):
            shutil.copyfile(cached, target + ".part")
            os.chmod(target + ".part", 0o644)
            os.replace(target + ".part", target)
            continue
        missing.append(name)
    if not missing:
        return 0, []
    work = tempfile.mkdtemp(prefix=".fetch-", dir=ROOM)
    try:
        import pwd
        os.chown(work, pwd.getpwnam("_apt").pw_uid, -1)  # apt fetches as its own account where it can
    except (KeyError, OSError):
        pass
    try:
        say("fetching %d packages from this computer's sources: %s" % (len(missing), " ".join(missing)))
        run(["apt-get", "download", *["%s=%s" % (n, available[n]["Version"]) for n in missing]], cwd=work)
        got = {}
        for fname in os.listdir(work):
            if fname.endswith(".deb"):
                got[fname.split("_", 1)[0]] = fname
        failed = []
        for name in missing:
            fname = got.get(name)
            path = os.path.join(work, fname) if fname else None
            if not path or sha256(path) != available[name].get("SHA256"):
                failed.append(name)
                continue
            os.chmod(path, 0o644)
            os.replace(path, os.path.join(REPOSITORY, os.path.basename(available[name]["Filename"])))
        return len(missing) - len(failed), failed
    finally:
        shutil.rmtree(work, ignore_errors=True)


def index(codename, arch):
    """Packages, Release, InRelease and Release.gpg by apt-ftparchive and gpg."""
    packages = run(["apt-ftparchive", "packages", "."], cwd=REPOSITORY, stdout=subprocess.PIPE, check=True).stdout
    write(os.path.join(REPOSITORY, "Packages"), packages)
    # apt-ftparchive would list an earlier Release among the indexes.
    for name in ("Release", "InRelease", "Release.gpg"):
        try:
            os.remove(os.path.join(REPOSITORY, name))
        except FileNotFoundError:
            pass
    release_text = run(["apt-ftparchive",
                        "-o", "APT::FTPArchive::Release::Origin=Zorvan",
                        "-o", "APT::FTPArchive::Release::Label=Zorvan room",
                        "-o", "APT::FTPArchive::Release::Suite=" + codename,
                        "-o", "APT::FTPArchive::Release::Codename=" + codename,
                        "-o", "APT::FTPArchive::Release::Architectures=%s all" % arch,
                        "-o", "APT::FTPArchive::Release::Description=Packages for the pupils' computers",
                        "release", "."], cwd=REPOSITORY, stdout=subprocess.PIPE, check=True).stdout
    write(os.path.join(REPOSITORY, "Release"), release_text)
    for out, how in (("InRelease", "--clearsign"), ("Release.gpg", "--detach-sign")):
        signed = gpg(how, "--armor", "--digest-algo", "SHA512", "--output", "-", os.path.join(REPOSITORY, "Release"),
                     stdout=subprocess.PIPE, check=True).stdout
        write(os.path.join(REPOSITORY, out), signed)
    write(os.path.join(REPOSITORY, KEY), gpg("--export", stdout=subprocess.PIPE, check=True).stdout)
    write(os.path.join(REPOSITORY, KEY_ARMOURED), gpg("--export", "--armor", stdout=subprocess.PIPE, check=True).stdout)


def unit_text():
    return ("# Made by zorvan install-server; removed by zorvan remove-server.\n"
            "[Unit]\n"
            "Description=Zorvan: packages for the pupils' computers (HTTP, port %d)\n"
            "After=network.target\n\n"
            "[Service]\n"
            "User=nobody\nGroup=nogroup\n"
            "ExecStart=%s\n"
            "Restart=on-failure\n"
            "NoNewPrivileges=yes\nProtectSystem=strict\nProtectHome=yes\nPrivateTmp=yes\n\n"
            "[Install]\nWantedBy=multi-user.target\n") % (PORT, " ".join(SERVER))


def pid_running():
    try:
        with open(PIDFILE) as f:
            pid = int(f.read().strip())
        os.kill(pid, 0)
        return pid
    except (OSError, ValueError):
        return None


def wait_listening(seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if listening():
            return True
        time.sleep(0.1)
    return False


def serve():
    """The server: systemd's where systemd runs, otherwise started here as the unit would (a
    sandbox, a container), until the computer restarts."""
    text = unit_text()
    try:
        with open(UNIT) as f:
            same = f.read() == text
    except OSError:
        same = False
    if not same:
        write(UNIT, text.encode())
    if systemd_runs():
        run(["systemctl", "daemon-reload"])
        run(["systemctl", "enable", UNIT_NAME])
        run(["systemctl", "restart" if not same else "start", UNIT_NAME], check=True)
    elif not pid_running():
        with open(SERVER_LOG, "ab") as log:
            child = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", *SERVER],
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=log, close_fds=True,
                                     start_new_session=True, env=ENV, cwd="/")
        write(PIDFILE, b"%d\n" % child.pid)
    if not wait_listening():
        raise SystemExit("room-repository: the server does not listen on port %d (see %s)" % (
            PORT, "journalctl -u " + UNIT_NAME if systemd_runs() else SERVER_LOG))
    say("serving on port %d" % PORT)


def make():
    os.makedirs(REPOSITORY, exist_ok=True)
    os.chmod(ROOM, 0o755)
    os.chmod(REPOSITORY, 0o755)
    suite, arch = release()
    new_key = make_key()
    # What this computer has installed counts too where its sources no longer list it: an
    # Essential or required package is then still had by every installation, any other is named
    # as not to be had (apt's candidate is then the installed version, with no file).
    packages = AptPackages()
    control = stanzas(output(["dpkg-deb", "-f", CLIENT_DEB, "Package", "Version", "Depends", "Pre-Depends",
                              "Recommends"]))[0]
    roots = [control[f] for f in ("Pre-Depends", "Depends", "Recommends") if f in control]
    wanted, unsatisfied = package_set(roots, packages)
    available = {n: packages.record(n) for n in wanted}
    unreachable = [n for n in wanted if "Filename" not in available[n]]
    wanted = [n for n in wanted if "Filename" in available[n]]
    fetched, failed = fetch(wanted, available)
    # The carried client itself, under the name apt would give it.
    carried = "%s_%s_all.deb" % (control["Package"], control["Version"].split(":")[-1])
    keep = {os.path.basename(available[n]["Filename"]) for n in wanted if n not in failed} | {carried}
    if not os.path.isfile(os.path.join(REPOSITORY, carried)) or sha256(os.path.join(REPOSITORY, carried)) != sha256(CLIENT_DEB):
        shutil.copyfile(CLIENT_DEB, os.path.join(REPOSITORY, carried + ".part"))
        os.chmod(os.path.join(REPOSITORY, carried + ".part"), 0o644)
        os.replace(os.path.join(REPOSITORY, carried + ".part"), os.path.join(REPOSITORY, carried))
        fetched += 1
    removed = 0
    for name in os.listdir(REPOSITORY):
        if name.endswith(".deb") and name not in keep:
            os.remove(os.path.join(REPOSITORY, name))
            removed += 1
    state = read_state()
    if fetched or removed or new_key or state.get("release") != [suite, arch] or \
            not os.path.isfile(os.path.join(REPOSITORY, "InRelease")):
        index(suite, arch)
    cannot = sorted(set(unreachable) | set(failed)) + unsatisfied
    write(MISSING, "".join(n + "\n" for n in cannot).encode())
    write(STATE, json.dumps({"stamp": sources_stamp(), "release": [suite, arch]}).encode())
    # The agent gpg started would outlive the operation.
    run(["gpgconf", "--homedir", GNUPG, "--kill", "gpg-agent"], stderr=subprocess.DEVNULL)
    say("%d packages for the pupils (%s, %s): %d fetched, %d removed" % (len(keep), suite, arch, fetched, removed))
    if cannot:
        say("not to be had from this computer's sources: " + ", ".join(cannot))
    serve()


def remove():
    if systemd_runs() and os.path.exists(UNIT):
        run(["systemctl", "disable", "--now", UNIT_NAME])
    pid = pid_running()
    if pid:
        os.killpg(pid, signal.SIGTERM)  # its own session, started by make
        deadline = time.monotonic() + 10
        while pid_running() and time.monotonic() < deadline:
            time.sleep(0.1)
    for path in (UNIT, PIDFILE):
        try:
            os.remove(path)
        except FileNotFoundError:
            pass
    if systemd_runs():
        run(["systemctl", "daemon-reload"])
    if os.path.isdir(GNUPG):
        run(["gpgconf", "--homedir", GNUPG, "--kill", "gpg-agent"], stderr=subprocess.DEVNULL)
    shutil.rmtree(ROOM, ignore_errors=True)
    try:
        os.rmdir(os.path.dirname(ROOM))
    except OSError:
        pass
    if os.path.exists(ROOM) or os.path.exists(UNIT):
        raise SystemExit("room-repository: could not remove %s" % ROOM)
    say("removed")


def main(argv):
    if argv == ["check"]:
        return 0 if up_to_date() else 1
    if argv == ["make"]:
        make()
        return 0
    if argv == ["remove"]:
        remove()
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
