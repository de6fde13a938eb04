#!/usr/bin/python3
"""A power cut at a chosen moment of dpkg's work, inside a sandbox computer.

Armed, dpkg runs this as its status logger (status-logger= in /etc/dpkg/dpkg.cfg.d) and feeds
it a line per change of a package's state ("status: epoptes-client: unpacked"). At the first
line after one that matches the armed pattern (so dpkg is still at work, its journal holding
the matched change), it disarms itself, stops every process of the operation (the session
recorded in /run/power-cut/session and all descended from its leader, dpkg included) and then
kills them with SIGKILL: nothing of it runs on or cleans up. What it matched and killed goes
to /run/power-cut/fired.

Usage: power-cut arm PATTERN    (Python regular expression over the whole line)
       power-cut start COMMAND... (COMMAND as the leader of a new session, recorded; waits
                                  for it and exits as it did, 128+N when killed by signal N)
       power-cut left           (the processes of the operation still alive)
"""
import os
import re
import signal
import sys

FOLDER = "/run/power-cut"
CONFIG = "/etc/dpkg/dpkg.cfg.d/zz-power-cut"
PATTERN, SESSION, FIRED = (os.path.join(FOLDER, n) for n in ("pattern", "session", "fired"))


def read(path):
    with open(path) as f:
        return f.read()


def processes():
    """pid: (parent, session, command line) of every live process."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            fields = read("/proc/%s/stat" % name).rsplit(")", 1)[1].split()
            line = read("/proc/%s/cmdline" % name).replace("\0", " ").strip()
        except (OSError, IndexError):
            continue
        if fields[0] != "Z":
            found[int(name)] = (int(fields[1]), int(fields[3]), line)
    return found


def operation(leader, besides=()):
    """pid and command line of each process of the operation: the session of `leader` and
    everything descended from it (apt starts dpkg in a session of its own)."""
    table = processes()
    chosen = {pid for pid, (_parent, session, _line) in table.items() if session == leader}
    grown = True
    while grown:
        more = {pid for pid, (parent, _s, _l) in table.items() if parent in chosen} - chosen
        chosen |= more
        grown = bool(more)
    return sorted((pid, table[pid][2]) for pid in chosen - set(besides))


def cut(matched, line):
    os.unlink(CONFIG)  # one cut: dpkg's later runs go on undisturbed
    leader = int(read(SESSION))
    # This process belongs to the operation: the cutting is done from outside it.
    if os.fork() != 0:
        os.wait()
        return
    os.setsid()
    me = os.getpid()
    # First every process stopped, so none runs on, forks or cleans up; then all killed.
    victims = {}
    while True:
        found = [v for v in operation(leader, besides=[me]) if v[0] not in victims]
        if not found:
            break
        for pid, command in found:
            victims[pid] = command
            try:
                os.kill(pid, signal.SIGSTOP)
            except ProcessLookupError:
                pass
    for pid in victims:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    with open(FIRED + ".new", "w") as f:
        f.write("after: %s\nat: %s\n" % (matched, line))
        f.writelines("killed: %d %s\n" % v for v in sorted(victims.items()))
    os.rename(FIRED + ".new", FIRED)
    os._exit(0)


def log_status():
    pattern = re.compile(read(PATTERN))
    matched = None
    for raw in sys.stdin.buffer:
        line = raw.decode(errors="replace").rstrip("\n")
        if matched is not None:
            cut(matched, line)
            return
        if pattern.fullmatch(line):
            matched = line


def main():
    if len(sys.argv) == 1:
        log_status()
    elif sys.argv[1] == "arm" and len(sys.argv) == 3:
        os.makedirs(FOLDER, exist_ok=True)
        if os.path.exists(FIRED):
            os.unlink(FIRED)
        with open(PATTERN, "w") as f:
            f.write(sys.argv[2])
        with open(CONFIG, "w") as f:
            f.write("status-logger=%s\n" % os.path.abspath(sys.argv[0]))
    elif sys.argv[1] == "start" and len(sys.argv) > 2:
        child = os.fork()
        if child != 0:  # outside the session: it outlives the cut and tells how the command ended
            status = os.waitpid(child, 0)[1]
            sys.exit(128 + os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status))
        os.setsid()
        os.makedirs(FOLDER, exist_ok=True)
        with open(SESSION, "w") as f:
            f.write(str(os.getpid()))
        os.execvp(sys.argv[2], sys.argv[2:])
    elif sys.argv[1] == "left":
        killed = [int(l.split()[1]) for l in read(FIRED).splitlines() if l.startswith("killed: ")]
        alive = processes()
        for pid, line in operation(int(read(SESSION)), besides=(os.getpid(),)):
            print(pid, line)
        for pid in killed:
            if pid in alive:
                print(pid, alive[pid][2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
