#!/usr/bin/python3
"""The removals against the real dpkg and apt, in one sandbox computer without a network, the
program laid out from the build, on small packages built there with dpkg-deb under the Epoptes
names (epoptes-client, epoptes, x11vnc) and a third party's (fixture-waiting, whose dependency
exists nowhere).

A cut is dpkg killed with SIGKILL by the package's own preinst on a first installation: the
package stays "install reinstreq half-installed", which apt and dpkg refuse to remove. Shown:
- remove-client and remove-server remove such a part (nothing of it is left, dpkg --audit says
  nothing), and a second run has nothing to do;
- a third party's package left unconfigured is not the Epoptes part: both removals (and --check)
  have nothing to do, again and again, and leave it as it is; with the client part installed
  beside it apt refuses the removal, and remove-client fails naming epoptes-client and
  fixture-waiting's missing dependency, also in a Russian session (ru_RU.UTF-8 made for the
  test, LANGUAGE=ru): the completion step reads dpkg's own words and goes on;
- x11vnc installed by hand stays where the client part never was, and so does x11vnc that apt
  brought for another package still installed (its removal would take that package too); marked
  by apt as brought for a package no longer there, it is taken.

Usage: removals.py SANDBOX BUILD WORK
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "classroom"))
from computers import check, failures, same  # noqa: E402  the classroom tests' report

if len(sys.argv) != 4:
    sys.exit(__doc__)
SANDBOX, BUILD, WORK = (os.path.abspath(a) for a in sys.argv[1:])
STATE = os.path.join(WORK, "removals.state")
ZORVAN = "/opt/zorvan/zorvan"
RUSSIAN = {"LANG": "ru_RU.UTF-8", "LANGUAGE": "ru"}


def sh(script, *args):
    result = subprocess.run([SANDBOX, "--enter", STATE, "--", "/bin/sh", "-c", script, "sh", *args],
                            capture_output=True, cwd="/")
    return result.returncode, result.stdout.decode(errors="replace"), result.stderr.decode(errors="replace")


def out(script, *args):
    return sh(script, *args)[1]


def zorvan(*args, env=None):
    """(exit status, the JSON report) of a command."""
    assignments = ["%s=%s" % item for item in (env or {}).items()]
    code, stdout, stderr = sh('exec env "$@"', *assignments, ZORVAN, *args, "--json")
    try:
        return code, json.loads(stdout)
    except ValueError:
        return code, {"unreadable": stdout, "stderr": stderr}


def state(package):
    return out('dpkg-query -W -f="\\${Status}" "$1" 2>/dev/null', package)


REMOVED = ("", "deinstall ok config-files", "unknown ok not-installed", "purge ok not-installed")

# A package in /tmp/pkgs/NAME.deb: its control fields, one file in FOLDER, and a preinst that
# kills its dpkg once /run/cut-NAME is there (and removes it: one cut).
MAKE = r'''set -e
name=$1 folder=$2 fields=$3
d=/tmp/pkgs/$name
mkdir -p "$d/DEBIAN" "$d/$folder"
printf 'Package: %s\nVersion: 99\nArchitecture: all\nMaintainer: Zorvan tests <tests@example.org>\n%sDescription: built for the test\n' "$name" "$fields" >"$d/DEBIAN/control"
printf '#!/bin/sh\nif [ -e /run/cut-%s ]; then rm -f /run/cut-%s; kill -KILL "$PPID"; fi\nexit 0\n' "$name" "$name" >"$d/DEBIAN/preinst"
chmod 0755 "$d/DEBIAN/preinst"
echo "$name" >"$d/$folder/README.test"
dpkg-deb -Zgzip --build "$d" "/tmp/pkgs/$name.deb" >/dev/null
'''


def make_packages():
    for name, folder, fields in (("epoptes-client", "usr/share/epoptes-client", ""),
                                 ("epoptes", "usr/share/doc/epoptes", ""),
                                 ("x11vnc", "usr/share/doc/x11vnc", ""),
                                 ("school-help", "usr/share/doc/school-help", "Depends: x11vnc\n"),
                                 ("fixture-waiting", "usr/share/fixture-waiting", "Depends: zorvan-missing-dependency\n")):
        code, _o, err = sh(MAKE, name, folder, fields)
        if not check("package %s built" % name, code == 0, err):
            return False
    # The server part's proof path.
    sh("mkdir -p /tmp/pkgs/epoptes/usr/bin && : >/tmp/pkgs/epoptes/usr/bin/epoptes && "
       "dpkg-deb -Zgzip --build /tmp/pkgs/epoptes /tmp/pkgs/epoptes.deb >/dev/null")
    return True


def install(name, cut=False):
    if cut:
        sh("touch /run/cut-$1", name)
    return sh("dpkg -i /tmp/pkgs/$1.deb", name)[0]


def half_installed_removed(command, package):
    """A first installation cut in its preinst, then the removal."""
    install(package, cut=True)
    if not same("%s cut in its preinst is half installed" % package, "install reinstreq half-installed",
                state(package)):
        return
    code, report = zorvan(command)
    same("%s over a half-installed %s exits 0" % (command, package), 0, code)
    check("%s over a half-installed %s reports done" % (command, package),
          report.get("ok") and report.get("changed"), report)
    check("%s: nothing of %s is left (%s)" % (command, package, state(package)), state(package) in REMOVED)
    same("%s: dpkg --audit afterwards" % command, "", out("dpkg --audit 2>&1"))
    code, report = zorvan(command)
    check("%s run again has nothing to do" % command, code == 0 and report.get("changed") is False, report)


def third_party_unfinished():
    install("fixture-waiting")
    if not same("fixture-waiting is left unconfigured", "install ok unpacked", state("fixture-waiting")):
        return
    for command in ("remove-client", "remove-server"):
        code, report = zorvan(command, "--check")
        check("%s --check over another package's unfinished work: nothing to do" % command,
              code == 0 and report.get("changed") is False, report)
        for attempt in ("", " again"):
            code, report = zorvan(command)
            check("%s%s over another package's unfinished work: nothing to remove" % (command, attempt),
                  code == 0 and report.get("changed") is False and "нечего" in report.get("message", ""), report)
    same("fixture-waiting is left as it was", "install ok unpacked", state("fixture-waiting"))

    # The client part beside it: apt refuses, and the removal says so, also in Russian.
    install("epoptes-client")
    make_russian = sh("localedef -i ru_RU -f UTF-8 ru_RU.UTF-8")
    check("ru_RU.UTF-8 made in the computer", make_russian[0] == 0, make_russian[2])
    russian = out('env LANG=ru_RU.UTF-8 LANGUAGE=ru dpkg --help | head -1')
    check("dpkg speaks Russian in that session", "Использование" in russian, russian)
    code, report = zorvan("remove-client", env=RUSSIAN)
    reason = report.get("reason") or ""
    same("remove-client beside it in a Russian session exits 1", 1, code)
    check("its reason names what is left: epoptes-client", reason.startswith(
        "Не удалено: пакет epoptes-client (состояние dpkg: installed)."), reason)
    check("its reason names fixture-waiting and its dependency, not an exit code of dpkg",
          "fixture-waiting" in reason and "zorvan-missing-dependency" in reason and "код завершения" not in reason,
          reason)
    same("epoptes-client is still installed", "install ok installed", state("epoptes-client"))
    sh("dpkg --purge fixture-waiting epoptes-client")


def hand_installed_x11vnc():
    install("x11vnc")
    code, report = zorvan("remove-client")
    check("remove-client where x11vnc was installed by hand: nothing to remove",
          code == 0 and report.get("changed") is False, report)
    same("x11vnc installed by hand stays", "install ok installed", state("x11vnc"))
    sh("apt-mark auto x11vnc >/dev/null")
    install("school-help")
    code, report = zorvan("remove-client")
    check("remove-client where apt brought x11vnc for another package: nothing to remove",
          code == 0 and report.get("changed") is False, report)
    same("x11vnc and the package needing it stay", ["install ok installed"] * 2,
         [state("x11vnc"), state("school-help")])
    sh("dpkg --purge school-help")
    code, report = zorvan("remove-client")
    check("remove-client where apt brought x11vnc: removed", code == 0 and report.get("changed") is True, report)
    check("x11vnc brought by apt is removed (%s)" % state("x11vnc"), state("x11vnc") in REMOVED)


def main():
    if os.geteuid() != 0:
        print("skipped: the test makes a sandbox computer, which needs root")
        return 77
    os.makedirs(WORK, exist_ok=True)
    if os.path.exists(STATE):
        subprocess.run([SANDBOX, "--stop", STATE], cwd="/")
    subprocess.run([SANDBOX, "--net", "--hostname", "zorvan-removals", "--layout", BUILD, "--start", STATE],
                   check=True, cwd="/")
    try:
        if make_packages():
            half_installed_removed("remove-client", "epoptes-client")
            half_installed_removed("remove-server", "epoptes")
            third_party_unfinished()
            hand_installed_x11vnc()
    finally:
        subprocess.run([SANDBOX, "--stop", STATE], cwd="/")
    print("%d check(s) failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
