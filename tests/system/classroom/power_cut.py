#!/usr/bin/python3
"""Power cuts in the middle of an operation, and package sources out of reach, with the .deb,
the real dpkg, apt and Epoptes packages in sandbox computers on a link of test addresses.

A cut is SIGKILL to every process of the operation's session at once, at a chosen moment of
dpkg's work: dpkg's status logger (dpkg_cut.py, armed for one run) fires at the first change
after the one it waits for, so dpkg is still at work and its journal holds that change; it
stops and kills the whole operation, dpkg included. Cut so: install-server while apt unpacks
the server part's dependencies (the teacher), install-client right after dpkg unpacked
epoptes-client (a pupil, the teacher reachable), remove-client while dpkg removes
epoptes-client and again while it removes x11vnc, and on a second pupil through the window,
pressing «Клиент». Each time, before anything runs again, `zorvan status --json` does not
report that part as installed; then the same command (or a second press, in a window started
again) ends in the normal success, the part is installed with the client's Recommends, or
removed, and `dpkg --audit` says nothing.

With the package sources out of reach (no name server; a source at an address of the link
where nothing answers) install-client and install-server exit 1 with a reason that names the
source's host as apt does and /var/log/zorvan.log, and says nothing of the certificate; the log
holds apt's own "E:" lines of the run.

Packages come from the kept classroom cache (BUILD/classroom-apt), as in the other classroom
tests; the window's screens are saved under BUILD/classroom-power-cut-shots.

Usage: power_cut.py BUILD_DIR SOURCE_DIR VERSION
"""
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import time

import computers
import desktop
from computers import Abort, check, failures, keep_downloads, log, same, wait_for
from desktop import GREEN, RED

ARGS = computers.command_line(__doc__)
BUILD, SOURCE, DEB = ARGS.build, ARGS.source, ARGS.deb
WORK = os.path.join(BUILD, "classroom-power-cut-run")
SHOTS = os.path.join(BUILD, "classroom-power-cut-shots")
CACHE = os.path.join(BUILD, "classroom-apt")  # the classroom scenario's

TEACHER_ADDRESS, PUPIL_ADDRESS, WINDOW_PUPIL_ADDRESS = "192.0.2.1", "192.0.2.2", "192.0.2.3"
OFFLINE_ADDRESS, SILENT_SOURCE = "198.51.100.10", "198.51.100.99"  # nothing has the second
ZORVAN = "/opt/zorvan/zorvan"
CUT = "/usr/local/bin/power-cut"  # dpkg_cut.py inside a computer
LOG = "/var/log/zorvan.log"
CLIENT_DEB = "/opt/zorvan/deb/epoptes-client.deb"
MESSAGES = {"client installed": "Установка КЛИЕНТСКОЙ ЧАСТИ выполнена успешно!\nПерезагрузите компьютер!"}

# The change of dpkg's status after which each operation is cut (at the next change).
CUT_AFTER = {
    "install-server": r"status: (?!epoptes:)\S+: unpacked",  # apt's first dependency of the server part
    "install-client": r"status: epoptes-client: unpacked",
    "remove-client": r"status: epoptes-client: half-configured",  # its prerm ran, its files go next
    # epoptes-client gone and the record emptied: only x11vnc, half removed, shows the job undone
    "remove-client, at x11vnc": r"status: x11vnc: half-configured",
}

timings = []


def zorvan(computer, *args):
    """A command of the command line as the leader of its own session: (exit status, the JSON
    report or None, standard error)."""
    result = computer.run(CUT, "start", ZORVAN, *args, "--json", check=False)
    try:
        report = json.loads(result.stdout)
    except ValueError:
        report = None
    return result.returncode, report, result.stderr.decode(errors="replace")


def status(computer):
    return json.loads(computer.run(ZORVAN, "status", "--json").stdout)


def audit(computer):
    return computer.out("dpkg --audit 2>&1")


def journal(computer):
    """(package, status) of each entry of dpkg's journal, in its order."""
    text = computer.out('for f in $(ls /var/lib/dpkg/updates | sort); do cat "/var/lib/dpkg/updates/$f"; echo; done')
    entries, package = [], None
    for line in text.splitlines():
        if line.startswith("Package: "):
            package = line.split(" ", 1)[1]
        elif line.startswith("Status: ") and package:
            entries.append((package, line.split(" ", 1)[1]))
    return entries


def tail(text, lines=15):
    return "\n".join(text.splitlines()[-lines:])


def installed(computer, package):
    return computer.package_status(package) == "install ok installed"


def recommends_missing(computer):
    """The Recommends of epoptes-client of which no alternative is installed."""
    field = computer.out('dpkg-deb -f "$1" Recommends', CLIENT_DEB)
    wanted = [[a.split()[0].split(":")[0] for a in entry.split("|")] for entry in field.split(",") if entry.strip()]
    return [entry for entry in wanted if not any(installed(computer, a) for a in entry)]


def wait_for_cut(computer, what, seconds):
    fired = wait_for("the cut of " + what, lambda: computer.out("cat /run/power-cut/fired"), seconds, 0.5)
    log("%s: %s cut:\n    %s" % (computer.name, what, fired.strip().replace("\n", "\n    ")))
    check("%s: nothing of the cut %s is left running" % (computer.name, what),
          computers.eventually(lambda: not computer.out(CUT + " left").strip(), 10, 0.2),
          computer.out(CUT + " left"))
    entries = journal(computer)
    log("%s: dpkg's journal after the cut: %s" % (computer.name, ", ".join("%s %s" % e for e in entries)))
    # dpkg may finish its package and fold the journal before the kill lands; pending triggers
    # are unfinished work all the same, and dpkg --audit lists either.
    check("%s: the cut left dpkg's work unfinished (dpkg --audit)" % computer.name,
          audit(computer).strip(), entries)
    return entries


def cut_command(computer, what, *args, at=None):
    """Runs the command with the cut armed (at CUT_AFTER[at], or the command's own); returns
    dpkg's journal as the cut left it."""
    computer.run(CUT, "arm", CUT_AFTER[at or what])
    t0 = time.monotonic()
    code, _report, err = zorvan(computer, what, *args)
    timings.append(("%s, cut" % what, time.monotonic() - t0))
    if not computer.out("cat /run/power-cut/fired"):
        raise Abort("%s: %s was not cut (exit %d):\n%s" % (computer.name, what, code, tail(err)))
    same("%s: the cut %s ended by SIGKILL" % (computer.name, what), 128 + 9, code)
    return wait_for_cut(computer, what, 10)


def run_again(computer, what, *args):
    """The same command once more: exit 0, ok, and dpkg with nothing unfinished."""
    t0 = time.monotonic()
    code, report, err = zorvan(computer, what, *args)
    timings.append(("%s, run again" % what, time.monotonic() - t0))
    check("%s: %s run again exits 0 and reports success" % (computer.name, what),
          code == 0 and report and report["ok"], "exit %d, %r\n%s" % (code, report, tail(err)))
    same("%s: dpkg --audit after %s run again" % (computer.name, what), "", audit(computer))
    return report


# ---- the teacher: install-server cut while apt brings the dependencies -----------------------
def teacher_cut(teacher):
    teacher.start()
    teacher.put_helper("dpkg_cut.py", CUT)
    cut_command(teacher, "install-server")
    state = status(teacher)
    check("teacher: after the cut, status does not report the server part installed",
          not state["server"]["installed"], state["server"])
    run_again(teacher, "install-server")
    keep_downloads(teacher)
    check("teacher: status reports the server part installed", status(teacher)["server"]["installed"])
    check("teacher: epoptes is installed", installed(teacher, "epoptes"), teacher.package_status("epoptes"))
    check("teacher: /etc/epoptes/server.crt was made",
          teacher.sh("test -s /etc/epoptes/server.crt", check=False).returncode == 0)
    computers.start_daemon(teacher)


# ---- a pupil: install-client and remove-client cut, then the window ---------------------------
def client_state_check(pupil, step, expected):
    client = status(pupil)["client"]
    same("%s: %s, status reports the client part (installed, package)" % (pupil.name, step), expected,
         (client["installed"], client["package"]))


def client_installed_check(pupil, teacher, step):
    client_state_check(pupil, step, (True, True))
    check("%s: %s, epoptes-client is installed" % (pupil.name, step), installed(pupil, "epoptes-client"),
          pupil.package_status("epoptes-client"))
    same("%s: %s, every Recommends of epoptes-client is installed" % (pupil.name, step), [],
         recommends_missing(pupil))
    teacher_crt = teacher.run("cat", "/etc/epoptes/server.crt").stdout
    check("%s: %s, /etc/epoptes/server.crt is the teacher's" % (pupil.name, step),
          teacher_crt and pupil.run("cat", "/etc/epoptes/server.crt", check=False).stdout == teacher_crt)


def pupil_cuts(teacher, pupil):
    pupil.start()
    pupil.put_helper("dpkg_cut.py", CUT)
    entries = cut_command(pupil, "install-client", TEACHER_ADDRESS)
    check("pupil: the cut left epoptes-client unpacked in dpkg's journal",
          ("epoptes-client", "install ok unpacked") in entries, entries)
    client_state_check(pupil, "after the cut install-client", (False, False))
    run_again(pupil, "install-client", TEACHER_ADDRESS)
    keep_downloads(pupil)
    client_installed_check(pupil, teacher, "install-client run again")

    cut_command(pupil, "remove-client")
    client_state_check(pupil, "after the cut remove-client", (False, False))
    removed_check(pupil, "remove-client run again")

    # Cut later, when nothing but x11vnc says the removal is unfinished.
    run_again(pupil, "install-client", TEACHER_ADDRESS)
    cut_command(pupil, "remove-client", at="remove-client, at x11vnc")
    check("pupil: the cut at x11vnc came after epoptes-client was removed",
          pupil.package_status("epoptes-client") in REMOVED, pupil.package_status("epoptes-client"))
    removed_check(pupil, "remove-client cut at x11vnc, run again")


# "purge ok config-files": dpkg purges a removed package that has no conffiles (x11vnc) and
# records that before it drops the record; a cut in between leaves the record, the files gone.
REMOVED = ("", "deinstall ok config-files", "purge ok config-files", "unknown ok not-installed")


def removed_check(pupil, step):
    """remove-client once more finishes the removal."""
    run_again(pupil, "remove-client")
    client_state_check(pupil, step, (False, False))
    for package in ("epoptes-client", "x11vnc"):
        check("pupil: %s, %s is removed" % (step, package), pupil.package_status(package) in REMOVED,
              pupil.package_status(package))


def window_cut(teacher, pupil):
    """Pressing «Клиент», cut; the window started again, «Клиент» pressed again."""
    pupil.start()
    pupil.put_helper("dpkg_cut.py", CUT)
    pupil.start_program(CUT, "start")
    pupil.expect("window-0-start", {"BitBtn1", "Edit2"}, {"Edit1": "", "Edit2": ""}, {"Shape2": RED, "Shape3": RED})
    pupil.type_into("Edit2", TEACHER_ADDRESS)
    pupil.run(CUT, "arm", CUT_AFTER["install-client"])
    t0 = time.monotonic()
    pupil.click(pupil.controls()["BitBtn3"])
    wait_for_cut(pupil, "window's installation", 600)
    timings.append(("«Клиент», cut", time.monotonic() - t0))
    check("%s: the window is gone with the cut" % pupil.name, not pupil.window()["window"])
    client_state_check(pupil, "after the window's cut", (False, False))

    pupil.start_program(CUT, "start")
    pupil.xdo("mousemove", "--sync", "0", "0")  # off «Клиент», whose tooltip would cover the indicators
    same("%s: the window started again shows no message box" % pupil.name, None, pupil.window()["message"])
    pupil.expect("window-1-after-cut", {"BitBtn1", "Edit2"}, {"Edit1": "", "Edit2": ""},
                 {"Shape2": RED, "Shape3": RED})
    pupil.type_into("Edit2", TEACHER_ADDRESS)
    same("%s: the message after pressing «Клиент» in the window started again" % pupil.name, MESSAGES["client installed"],
         pupil.press("BitBtn3", "window-2-install-client"))
    same("%s: no other message box follows" % pupil.name, None, pupil.window()["message"])
    pupil.expect("window-3-client-mode", {"BitBtn4"}, {"Edit1": "", "Edit2": TEACHER_ADDRESS},
                 {"Shape2": RED, "Shape3": GREEN})
    same("%s: dpkg --audit after the window's second press" % pupil.name, "", audit(pupil))
    client_installed_check(pupil, teacher, "the window's second press")


# ---- package sources out of reach ---------------------------------------------------------------
def source_hosts(computer):
    """The hosts apt would fetch the client part's dependencies from, as it names them."""
    uris = computer.out('apt-get install -y --print-uris --install-recommends "$1"', CLIENT_DEB)
    return sorted(set(re.findall(r"^'[a-z+]+://([^/']+)/", uris, re.M)))


def silence_sources(computer, hosts):
    """Points the computer's package sources at an address of its link where nothing answers;
    apt's lists, named after each source, go along."""
    for host in hosts:
        computer.sh('for f in /etc/apt/sources.list /etc/apt/sources.list.d/*; do [ -f "$f" ] && '
                    'sed -i "s#://$1/#://$2/#g" "$f"; done; cd /var/lib/apt/lists && '
                    'for f in "$1"_*; do [ -e "$f" ] && mv "$f" "$2_${f#"$1"_}"; done; true', host, SILENT_SOURCE)


def out_of_reach(name, silent):
    # The kept cache gives the package its own dependencies, but none of the packages the two
    # parts depend on or recommend: those must come from the sources.
    parts = []
    for part in ("epoptes-client.deb", "epoptes-server.deb"):
        for field in ("Depends", "Recommends"):
            parts += subprocess.run(["dpkg-deb", "-f", os.path.join(computers.WORK, part), field],
                                    capture_output=True, text=True, check=True).stdout.split(",")
    uncached = {a.split()[0].split(":")[0] for d in parts if d.strip() for a in d.split("|")}
    computer = computers.Computer(name, "zorvan-offline", address=OFFLINE_ADDRESS, uncached=uncached, deb=DEB)
    try:
        computer.start()
        computer.put_helper("dpkg_cut.py", CUT)
        hosts = source_hosts(computer)
        if silent:
            silence_sources(computer, hosts)
            hosts = source_hosts(computer)
            same("%s: apt's sources now name only the silent address" % name, [SILENT_SOURCE], hosts)
        if not check("%s: the client part's dependencies must come from the sources" % name, hosts):
            return
        for command in (["install-client", TEACHER_ADDRESS], ["install-server"]):
            what = command[0]
            t0 = time.monotonic()
            code, report, err = zorvan(computer, *command)
            timings.append(("%s, %s" % (what, name), time.monotonic() - t0))
            reason = (report or {}).get("reason") or ""
            log("%s: %s exit %d, reason: %r" % (name, what, code, reason))
            same("%s: %s exits 1" % (name, what), 1, code)
            check("%s: %s's reason names the source (%s)" % (name, what, ", ".join(hosts)),
                  any(h in reason for h in hosts), reason)
            check("%s: %s's reason names %s" % (name, what, LOG), LOG in reason, reason)
            check("%s: %s's reason says nothing of the certificate" % (name, what), "сертификат" not in reason.lower(),
                  reason)
            apt_errors = [l for l in err.splitlines() if l.startswith("E: ")]
            logged = computer.out('cat "$1"', LOG).splitlines()
            check("%s: %s: apt said why on standard error" % (name, what), apt_errors, tail(err))
            same("%s: %s: apt's E: lines are in %s" % (name, what, LOG), [],
                 [l for l in apt_errors if l not in logged])
        same("%s: %s is root:adm 0640" % (name, LOG), "root adm 640", computer.out('stat -c "%U %G %a" "$1"', LOG).strip())
    finally:
        computer.stop()


def main():
    computers.begin(SOURCE, WORK, CACHE, DEB, BUILD)
    shutil.rmtree(SHOTS, ignore_errors=True)
    os.makedirs(SHOTS)
    cold = not any(n.endswith(".deb") for n in os.listdir(CACHE))
    log("apt cache %s: %s" % (CACHE, "empty, packages will be downloaded" if cold else "filled by an earlier run"))
    teacher = computers.Computer("teacher", "zorvan-teacher", address=TEACHER_ADDRESS, deb=DEB)
    pupil = computers.Computer("pupil", "zorvan-pupil", address=PUPIL_ADDRESS, join=teacher, deb=DEB)
    window_pupil = desktop.Computer("window-pupil", "zorvan-pupil2", DEB, SHOTS, address=WINDOW_PUPIL_ADDRESS,
                                    join=teacher)
    everyone = [teacher, pupil, window_pupil]
    offline = concurrent.futures.ThreadPoolExecutor(max_workers=4)
    try:
        phase = time.monotonic()
        computers.prefetch(computers.install_steps(DEB))
        timings.append(("prefetch into the cache", time.monotonic() - phase))
        # The sources out of reach take computers of their own, apart from the cuts: beside them.
        for name, silent in (("no-name-server", False), ("silent-source", True)):
            offline.submit(computers.to_its_end, name, out_of_reach, name, silent)
        try:
            teacher_cut(teacher)
            # Each pupil's cuts are its own; the teacher only gives both its certificate.
            cases = [offline.submit(computers.to_its_end, "%s's cuts" % pupil_of_case.name, case, teacher,
                                    pupil_of_case, then=pupil_of_case)
                     for case, pupil_of_case in ((pupil_cuts, pupil), (window_cut, window_pupil))]
            concurrent.futures.wait(cases)
        except Abort as e:
            check("the teacher's cut ran to its end", False, e)
        for c in everyone:
            c.stop()
    finally:
        offline.shutdown()
        computers.stop_all(everyone)
    for step, seconds in timings + desktop.timings:
        log("took %6.1f s: %s" % (seconds, step))
    log("%s run, %d check(s) failed" % ("cold" if cold else "warm", len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
