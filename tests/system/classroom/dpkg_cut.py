#!/usr/bin/python3
"""A power cut at a chosen moment of dpkg's work, inside a sandbox computer.

Armed, dpkg runs this as its status logger (status-logger= in /etc/dpkg/dpkg.cfg.d) and feeds
it a line per change of a package's state ("status: epoptes-client: unpacked"). At the first
line after one that matches the armed pattern (so dpkg is still at work, its journal holding
the matched change), it disarms itself and kills with SIGKILL the process group of the session
recorded in /run/power-cut/session, then every other process of that session: nothing of the
operation gets to clean up. What it matched and killed goes to /run/power-cut/fired.

Usage: power-cut arm PATTERN    (Python regular expression over the whole line)
       power-cut start COMMAND... (COMMAND as the leader of a new session, recorded; waits
                                  for it and exits as it did, 128+N when killed by signal N)
       power-cut left           (the processes of the recorded session still alive)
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


def members(session, besides=()):
    """pid and command line of each process in the session."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) in besides:
            continue
        try:
            fields = read("/proc/%s/stat" % name).rsplit(")", 1)[1].split()
            line = read("/proc/%s/cmdline" % name).replace("\0", " ").strip()
        except (OSError, IndexError):
            continue
        if int(fields[3]) == session and fields[0] != "Z":
            found.append((int(name), line))
    return found


def cut(matched, line):
    os.unlink(CONFIG)  # one cut: dpkg's later runs go on undisturbed
    session = int(read(SESSION))
    # This process is in the session's group too: the cutting is done from outside it.
    if os.fork() != 0:
        os.wait()
        return
    os.setsid()
    victims = members(session)
    try:
        os.killpg(session, signal.SIGKILL)
    except ProcessLookupError:
        pass
    for _ in range(100):  # any in a group of their own
        left = members(session)
        if not left:
            break
        for pid, _line in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    with open(FIRED + ".new", "w") as f:
        f.write("after: %s\nat: %s\n" % (matched, line))
        f.writelines("killed: %d %s\n" % v for v in victims)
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
        for pid, line in members(int(read(SESSION)), besides=(os.getpid(),)):
            print(pid, line)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
