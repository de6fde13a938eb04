#!/usr/bin/python3
"""A classroom in a box: the installed .deb on a teacher's and a pupil's sandbox computer, each
with its own virtual screen, set up and torn down only by clicking Zorvan's buttons, with the
real dpkg, apt, adduser and Epoptes packages.

The window is driven from outside as a person would: xdotool moves the pointer onto a control
found in the accessibility tree and clicks or types; states, entry texts and message texts are
read back through AT-SPI (window_state.py, run inside the sandbox), indicator colours from the
pixels of a screenshot. After the teacher's installation the test starts the Epoptes daemon
as its service unit would, and after the pupil's the client likewise; the account added
through Zorvan then asks the daemon (epoptes_query.py) which clients it has, which proves the
group membership and the fetched certificate together. The pupil is first pointed at an address
where nothing answers (the failure names it), then at the teacher. The menu entry Проверка,
clicked once on each computer then, shows what `zorvan diagnose` says there: the pupil
connected, the teacher serving it. A pupil account's session
client, started as its autostart entry would, hands the teacher a thumbnail (compared with the
pupil's screen scaled down) and, after get_monitored, a reverse VNC connection to a listening
viewer of the test's own (rfb_listen.py), whose frame is compared with the pupil's screen.
A third pupil without a route out shows the failed installation. Every screen, the thumbnail
and the VNC frame are saved under BUILD/classroom-shots.

Teacher and pupil each have their own network namespace, joined by a link of test addresses
(192.0.2.0/24) that reaches nothing else; the machine's ports stay free. Their apt has no route
to the package sources: a first sandbox on the machine's network downloads what each install
will need into BUILD/classroom-apt (kept between runs, so only a first, cold, run fetches
anything), and each computer installs from a copy of that cache.

Usage: scenario.py BUILD_DIR SOURCE_DIR VERSION [--name NAME --deb FILE [--root DIR]]

With --deb another package is installed than the one in BUILD_DIR, and with --root the
computers are made from that system root (tools/sandbox --root) instead of this machine; the
run then keeps its screenshots and work files (and with --root its apt cache) under
BUILD/classroom-NAME-*. A root gets GTK's accessibility module after the package, so the
package's own Depends bring GTK.
"""
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import time

import computers
import desktop
from computers import (Abort, check, downloads, eventually, failures, fetched, in_group, keep_downloads, log,
                       query_as, same, server_lines, wait_for)
from desktop import GREEN, HELPERS, RED, ROOT_TEST_PACKAGES, timings

options = computers.command_line(__doc__, "name", "deb", "root")
BUILD, SOURCE, DEB = options.build, options.source, options.deb
HERE = os.path.dirname(os.path.abspath(__file__))
PREFIX = os.path.join(BUILD, "classroom-" + options.name + "-" if options.name else "classroom-")
WORK = PREFIX + "run"
SHOTS = PREFIX + "shots"
CACHE = PREFIX + "apt" if options.root else os.path.join(BUILD, "classroom-apt")  # one per base
ROOT = os.path.abspath(options.root) if options.root else None

TEACHER_ADDRESS, PUPIL_ADDRESS = "192.0.2.1", "192.0.2.2"
NOBODY_ADDRESS = "192.0.2.99"  # on the link, but no computer has it
VNC_PORT = 5500
THUMB = (128, 96)
TEACHER_ACCOUNT, OUTSIDER_ACCOUNT, PUPIL_ACCOUNT = "uchitel", "gost", "uchenik"


MESSAGES = {
    "server installed": "Установка СЕРВЕРНОЙ ЧАСТИ выполнена успешно!\n"
    "Добавьте необходимых пользователей в группу epoptes и перезагрузите компьютер!",
    "account added": "Пользователь " + TEACHER_ACCOUNT + " добавлен в группу epoptes!",
    "client installed": "Установка КЛИЕНТСКОЙ ЧАСТИ выполнена успешно!\nПерезагрузите компьютер!",
    "client removed": "Удаление КЛИЕНТСКОЙ ЧАСТИ выполнено успешно!",
    "server removed": "Удаление СЕРВЕРНОЙ ЧАСТИ выполнено успешно!",
    "client failed": "Установка КЛИЕНТСКОЙ ЧАСТИ прервана!",
}
# Where the teacher's repository of the room's packages does not answer, the pupil says so and
# uses its own package sources (here its copy of the prepared packages).
def room_silent(address):
    return ("Репозиторий пакетов компьютера учителя http://%s:8789/ не ответил: пакеты КЛИЕНТСКОЙ ЧАСТИ взяты из "
            "источников пакетов этого компьютера." % address)


# The teacher names the packages for its pupils its own sources (the prepared ones) could not give.
ROOM_MISSING = "Из источников пакетов этого компьютера не удалось получить для компьютеров обучающихся: "


def server_message_is(message):
    head, note = (message or "")[:len(MESSAGES["server installed"])], (message or "")[len(MESSAGES["server installed"]):]
    return head == MESSAGES["server installed"] and (not note or note.startswith("\n" + ROOM_MISSING))


MESSAGES["no certificate"] = (MESSAGES["client failed"] + "\n" + room_silent(NOBODY_ADDRESS) +
                              "\nКомпьютер учителя по адресу " + NOBODY_ADDRESS +
                              " не выдал свой сертификат. Проверьте адрес, включён ли компьютер учителя и "
                              "установлена ли на нём СЕРВЕРНАЯ ЧАСТЬ.")


# ---- one sandbox computer on its own virtual screen ----------------------------------------
class Computer(desktop.Computer):
    """A computer of this run with its own screen (desktop.Computer): this run's package unless
    told otherwise, its screenshots in this run's folder."""

    def __init__(self, name, hostname, deb=None, **options):
        super().__init__(name, hostname, deb or DEB, SHOTS, **options)


figures = []  # (what, measured) to print at the end


def prefetch(root=None, deb=None):
    """What the computers will install, into the kept cache; `root` and `deb` as they have them."""
    steps = computers.install_steps(deb or DEB)
    if root:
        steps.append(("the test tools a root lacks", ["--no-install-recommends", deb or DEB, *ROOT_TEST_PACKAGES]))
    computers.prefetch(steps, root)


def client_info(teacher, handle):
    return computers.client_info(teacher, TEACHER_ACCOUNT, handle)


def find_client(teacher, **wanted):
    return computers.find_client(teacher, TEACHER_ACCOUNT, **wanted)


def thumbshot(teacher, handle, width=128, height=96):
    """What the teacher's window asks a session client for: raw RGB behind a two-line header."""
    data = query_as(teacher, TEACHER_ACCOUNT, "command", handle, "thumbshot %d %d" % (width, height)).stdout
    parts = data.split(b"\n", 2)
    if len(parts) != 3 or parts[1] != b"%dx%d" % (width, height) or not parts[0].isdigit():
        return None
    stride = int(parts[0])
    return (stride, parts[2]) if len(parts[2]) >= stride * height else None


# ---- the scenario ---------------------------------------------------------------------------
def teacher_sets_up(teacher):
    teacher.start_program()
    teacher.expect("teacher-0-start", {"BitBtn1", "Edit2"}, {"Edit1": "", "Edit2": ""},
                   {"Shape2": RED, "Shape3": RED})

    message = teacher.press("BitBtn1", "teacher-1-install-server")
    check("teacher: the message after pressing Сервер", server_message_is(message), repr(message))
    keep_downloads(teacher)
    teacher.expect("teacher-2-server-mode", {"BitBtn2", "Edit1"}, {"Edit1": "", "Edit2": ""},
                   {"Shape2": GREEN, "Shape3": RED}, focused="Edit1")
    check("teacher: /usr/bin/epoptes is installed", teacher.sh("test -x /usr/bin/epoptes", check=False).returncode == 0)
    same("teacher: dpkg's status of epoptes", "install ok installed", teacher.package_status("epoptes"))
    check("teacher: the group epoptes exists", teacher.sh("getent group epoptes", check=False).returncode == 0)
    check("teacher: /etc/epoptes/server.crt was made",
          teacher.sh("test -s /etc/epoptes/server.crt", check=False).returncode == 0)

    for account in (TEACHER_ACCOUNT, OUTSIDER_ACCOUNT):
        teacher.run("adduser", "--disabled-password", "--gecos", "", account)
    teacher.type_into("Edit1", TEACHER_ACCOUNT)
    teacher.expect("teacher-3-name-typed", {"BitBtn2", "BitBtn5", "Edit1"},
                   {"Edit1": TEACHER_ACCOUNT, "Edit2": ""}, {"Shape2": GREEN, "Shape3": RED})
    same("teacher: the message after pressing Добавить", MESSAGES["account added"],
         teacher.press("BitBtn5", "teacher-4-add-account", notifier=False))
    teacher.expect("teacher-5-account-added", {"BitBtn2", "Edit1"}, {"Edit1": "", "Edit2": ""},
                   {"Shape2": GREEN, "Shape3": RED}, focused="Edit1")
    check("teacher: %s is in the group epoptes" % TEACHER_ACCOUNT, in_group(teacher, TEACHER_ACCOUNT))
    same("teacher: the account list", TEACHER_ACCOUNT + "\n", teacher.out("cat /opt/zorvan/users.txt"))

    computers.start_daemon(teacher)


def pupil_tries_nobody(pupil):
    """First pointed at an address where nothing answers: the package comes, the certificate not.
    It needs no teacher, so it runs while the teacher is set up."""
    pupil.start()
    pupil.start_program()
    pupil.expect("pupil-0-start", {"BitBtn1", "Edit2"}, {"Edit1": "", "Edit2": ""}, {"Shape2": RED, "Shape3": RED})
    pupil.type_into("Edit2", NOBODY_ADDRESS)
    same("pupil: the message after pressing Клиент with an address nobody has", MESSAGES["no certificate"],
         pupil.press("BitBtn3", "pupil-1-nobody-answers"))
    keep_downloads(pupil)
    pupil.expect("pupil-2-after-no-certificate", {"BitBtn1", "Edit2"}, {"Edit1": "", "Edit2": ""},
                 {"Shape2": RED, "Shape3": RED})
    same("pupil: dpkg's status of epoptes-client without a teacher", "install ok installed",
         pupil.package_status("epoptes-client"))
    same("pupil: the certificate left by the failed fetch", "", pupil.out("cat /etc/epoptes/server.crt"))
    same("pupil: the SERVER lines after the failure", [(3, NOBODY_ADDRESS + " SERVER")], server_lines(pupil))


def pupil_joins(teacher, pupil):
    pupil.type_into("Edit2", TEACHER_ADDRESS)
    pupil.expect("pupil-3-address-typed", {"BitBtn1", "BitBtn3", "Edit2"}, {"Edit1": "", "Edit2": TEACHER_ADDRESS},
                 {"Shape2": RED, "Shape3": RED})
    same("pupil: the message after pressing Клиент again", MESSAGES["client installed"],
         pupil.press("BitBtn3", "pupil-4-install-client"))
    keep_downloads(pupil)
    pupil.expect("pupil-5-client-mode", {"BitBtn4"}, {"Edit1": "", "Edit2": TEACHER_ADDRESS},
                 {"Shape2": RED, "Shape3": GREEN})
    same("pupil: exactly one SERVER line, on line 3", [(3, TEACHER_ADDRESS + " SERVER")], server_lines(pupil))
    same("pupil: the address record", TEACHER_ADDRESS, pupil.out("cat /opt/zorvan/ip.txt"))
    same("pupil: dpkg's status of epoptes-client", "install ok installed", pupil.package_status("epoptes-client"))
    teacher_crt = teacher.run("cat", "/etc/epoptes/server.crt").stdout
    check("pupil: /etc/epoptes/server.crt is byte for byte the teacher's",
          pupil.run("cat", "/etc/epoptes/server.crt", check=False).stdout == teacher_crt and len(teacher_crt) > 0)

    computers.start_client(pupil)
    try:
        handle = wait_for("the daemon to list the pupil",
                          lambda: find_client(teacher, hostname=pupil.hostname, uid="0"), 60, 1)
    except Abort as e:
        handle = None
        log(str(e) + "\n" + pupil.out("cat /tmp/epoptes-client.log") + teacher.out("cat /tmp/epoptesd.log"))
    check("teacher: the daemon lists the pupil's computer, asked by %s" % TEACHER_ACCOUNT, handle, handle)
    # The command line sees the same connection, from the kernel's socket tables.
    status = json.loads(teacher.run("/opt/zorvan/zorvan", "status", "--json").stdout)
    same("teacher: zorvan status --json lists the connected pupil", [PUPIL_ADDRESS], status["server"]["connected"])
    denied = query_as(teacher, OUTSIDER_ACCOUNT, "clients")
    check("teacher: an account outside the group epoptes cannot ask the daemon", denied.returncode != 0,
          denied.stdout.decode(errors="replace"))
    return handle


def checked_from_the_windows(teacher, pupil):
    """Проверка, clicked once on each computer, shows what `zorvan diagnose` says there right after:
    the pupil connected at the teacher's address, the teacher serving its one pupil; neither
    window changes."""
    for computer, says in ((pupil, "Компьютер подключён к компьютеру учителя %s:789" % TEACHER_ADDRESS),
                           (teacher, "подключено сейчас: 1 (%s)" % PUPIL_ADDRESS)):
        text = computer.choose("Проверка", computer.name + "-check")
        same("%s: Проверка shows what zorvan diagnose says" % computer.name,
             computer.out("/opt/zorvan/zorvan diagnose"), (text or "") + "\n")
        check("%s: Проверка says %s" % (computer.name, says), says in (text or ""), text)
    pupil.expect("pupil-check-after", {"BitBtn4"}, {"Edit1": "", "Edit2": TEACHER_ADDRESS},
                 {"Shape2": RED, "Shape3": GREEN})
    teacher.expect("teacher-check-after", {"BitBtn2", "Edit1"}, {"Edit1": "", "Edit2": ""},
                   {"Shape2": GREEN, "Shape3": RED})


def rgb_of(path, size=None):
    """The picture's pixels as raw RGB bytes, scaled to `size` if given."""
    argv = ["convert", path]
    if size:
        argv += ["-filter", "Box", "-resize", "%dx%d!" % size]
    return subprocess.run(argv + ["-depth", "8", "rgb:-"], capture_output=True, check=True).stdout


def difference(a, b):
    """Mean absolute difference per channel (0-255) and the share of pixels that differ at all."""
    if len(a) != len(b) or not a:
        return None
    total = sum(abs(x - y) for x, y in zip(a, b))
    differing = sum(1 for i in range(0, len(a), 3) if a[i:i + 3] != b[i:i + 3])
    return total / len(a), differing / (len(a) // 3)


def save_rgb(data, size, name):
    raw = os.path.join(WORK, name + ".rgb")
    with open(raw, "wb") as f:
        f.write(data)
    path = os.path.join(SHOTS, name + ".png")
    subprocess.run(["convert", "-size", "%dx%d" % size, "-depth", "8", "rgb:" + raw, path], check=True)
    return path


def pupil_session(teacher, pupil):
    """A pupil account's session: its client reaches the daemon, hands out a thumbnail of the
    pupil's screen and lets the teacher watch that screen over a reverse VNC connection."""
    pupil.run("adduser", "--disabled-password", "--gecos", "", PUPIL_ACCOUNT)
    exec_line = [l.split("=", 1)[1] for l in pupil.out("cat /etc/xdg/autostart/epoptes-client.desktop").splitlines()
                 if l.startswith("Exec=")][0]
    log("pupil: %s logs in; its session starts %s as the autostart entry does" % (PUPIL_ACCOUNT, exec_line))
    pupil.sh('exec su - "$1" -c "$2"', PUPIL_ACCOUNT,
             "DISPLAY=%s setsid %s >/tmp/session-client.log 2>&1 </dev/null &" % (pupil.display, exec_line))
    handle = eventually(lambda: find_client(teacher, user=PUPIL_ACCOUNT), 60, 1)
    if not check("teacher: the daemon lists the session of %s" % PUPIL_ACCOUNT, handle,
                 pupil.out("cat /tmp/session-client.log")):
        return
    screen = pupil.screenshot("pupil-6-screen")

    shot = thumbshot(teacher, handle, *THUMB)
    if check("teacher: the daemon hands out a thumbnail of the pupil's screen", shot,
             pupil.out("tail -n 5 /tmp/session-client.log")):
        stride, data = shot
        rows = b"".join(data[row * stride: row * stride + THUMB[0] * 3] for row in range(THUMB[1]))
        save_rgb(rows, THUMB, "pupil-7-thumbnail")
        mean, share = difference(rows, rgb_of(screen, THUMB))
        log("thumbnail %dx%d against the pupil's screen scaled alike: mean difference %.2f/255, %.1f%% of pixels differ"
            % (THUMB + (mean, 100 * share)))
        figures.append(("thumbnail mean difference", "%.2f/255" % mean))
        check("teacher: the thumbnail shows the pupil's screen (mean difference under 4/255)", mean < 4, mean)

    # Watching: a listening viewer on the teacher's side, the pupil's x11vnc connecting back.
    teacher.background("rfb-listen.log", "/usr/bin/python3", HELPERS["rfb_listen.py"], str(VNC_PORT), "/tmp/vnc-frame.ppm")
    wait_for("the viewer to listen", lambda: str(VNC_PORT) in teacher.out("ss -Htln"), 10)
    query_as(teacher, TEACHER_ACCOUNT, "command", handle, 'get_monitored "%s:%d"' % (TEACHER_ADDRESS, VNC_PORT))
    got = eventually(lambda: teacher.sh("test -s /tmp/vnc-frame.ppm", check=False).returncode == 0, 60, 0.5)
    if not check("teacher: the listening viewer gets the pupil's screen over VNC", got,
                 teacher.out("cat /tmp/rfb-listen.log") + pupil.out("tail -n 5 /tmp/session-client.log")):
        return
    screen = pupil.screenshot("pupil-8-screen-watched")
    frame_path = os.path.join(WORK, "vnc-frame.ppm")
    with open(frame_path, "wb") as f:
        f.write(teacher.run("cat", "/tmp/vnc-frame.ppm").stdout)
    subprocess.run(["convert", frame_path, os.path.join(SHOTS, "pupil-9-vnc-frame.png")], check=True)
    frame, pupil_screen = rgb_of(frame_path), rgb_of(screen)
    result = difference(frame, pupil_screen)
    if not check("teacher: the VNC frame is as large as the pupil's screen", result, "%d vs %d bytes" % (len(frame), len(pupil_screen))):
        return
    mean, share = result
    log("VNC frame against the pupil's screen: mean difference %.3f/255, %.3f%% of pixels differ" % (mean, 100 * share))
    figures.append(("VNC frame mean difference", "%.3f/255 (%.3f%% of pixels differ)" % (mean, 100 * share)))
    check("teacher: the VNC frame is the pupil's screen (mean difference under 1/255)", mean < 1, mean)


def pupil_leaves(pupil):
    # apt chooses the viewer among the alternatives epoptes-client recommends.
    viewers = [p for p in ("tigervnc-viewer", "xtightvncviewer", "ssvnc", "xvnc4viewer", "realvnc-vnc-viewer")
               if pupil.package_status(p) == "install ok installed"]
    check("pupil: the installation brought x11vnc and a VNC viewer",
          pupil.package_status("x11vnc") == "install ok installed" and viewers, viewers)
    same("pupil: the message after pressing the lower Удаление", MESSAGES["client removed"],
         pupil.press("BitBtn4", "pupil-5-remove-client"))
    pupil.expect("pupil-6-fresh", {"BitBtn1", "Edit2"}, {"Edit1": "", "Edit2": ""}, {"Shape2": RED, "Shape3": RED})
    same("pupil: no SERVER line after the removal", [], server_lines(pupil))
    same("pupil: the address record after the removal", "", pupil.out("cat /opt/zorvan/ip.txt"))
    check("pupil: epoptes-client is removed", pupil.package_status("epoptes-client") != "install ok installed"
          and pupil.sh("test -d /usr/share/epoptes-client", check=False).returncode != 0,
          pupil.package_status("epoptes-client"))
    for package in ["x11vnc"] + viewers:
        check("pupil: %s is removed" % package, pupil.package_status(package) != "install ok installed",
              pupil.package_status(package))


def teacher_leaves(teacher):
    same("teacher: the message after pressing the upper Удаление", MESSAGES["server removed"],
         teacher.press("BitBtn2", "teacher-6-remove-server"))
    teacher.expect("teacher-7-fresh", {"BitBtn1", "Edit2"}, {"Edit1": "", "Edit2": ""}, {"Shape2": RED, "Shape3": RED})
    check("teacher: epoptes is removed", teacher.package_status("epoptes") != "install ok installed"
          and teacher.sh("test -e /usr/bin/epoptes", check=False).returncode != 0, teacher.package_status("epoptes"))
    check("teacher: %s is no longer in the group epoptes" % TEACHER_ACCOUNT, not in_group(teacher, TEACHER_ACCOUNT))
    same("teacher: the account list after the removal", "", teacher.out("cat /opt/zorvan/users.txt"))


def pupil_without_sources(lonely):
    lonely.start()
    depends = subprocess.run(["dpkg-deb", "-f", os.path.join(WORK, "epoptes-client.deb"), "Depends"],
                             capture_output=True, text=True).stdout
    missing = [d.split()[0] for d in depends.split(",") if "|" not in d
               and lonely.package_status(d.split()[0].split(":")[0]) != "install ok installed"]
    if not check("offline pupil: some dependency of epoptes-client must come from the sources", missing):
        return
    check("offline pupil: no route out", lonely.sh("ip route get 192.0.2.1", check=False).returncode != 0)
    lonely.start_program()
    lonely.type_into("Edit2", TEACHER_ADDRESS)
    # Under the failure, apt's own cause: the package sources out of reach, and where to read more.
    message = lonely.press("BitBtn3", "offline-1-install-client") or ""
    head, _, reason = message.partition("\n")
    same("offline pupil: the message after pressing Клиент", MESSAGES["client failed"], head)
    silent, _, reason = reason.partition("\n")
    same("offline pupil: the teacher's repository did not answer, so its own sources were used",
         room_silent(TEACHER_ADDRESS), silent)
    check("offline pupil: the reason names the unreachable sources and the log, not the teacher",
          reason.startswith("Источник") and "недоступ" in reason and "сертификат" not in reason
          and reason.endswith("Подробности: /var/log/zorvan.log"), repr(reason))
    lonely.expect("offline-2-after-failure", {"BitBtn1", "Edit2"}, {"Edit1": "", "Edit2": ""},
                  {"Shape2": RED, "Shape3": RED})
    status = lonely.package_status("epoptes-client")
    log("offline pupil: dpkg's status of epoptes-client: %r; missing: %s" % (status, ", ".join(missing)))
    check("offline pupil: apt unpacked nothing (no half-installed epoptes-client)",
          status in ("", "unknown ok not-installed", "deinstall ok config-files") and
          lonely.sh("test -e /usr/share/epoptes-client", check=False).returncode != 0, status)
    check("offline pupil: its dependency %s is not installed" % missing[0],
          lonely.package_status(missing[0]) != "install ok installed")
    # A failed installation is not undone.
    same("offline pupil: line 3 of /etc/hosts stays", TEACHER_ADDRESS + " SERVER",
         lonely.out("sed -n 3p /etc/hosts").rstrip("\n"))
    same("offline pupil: the address record stays", TEACHER_ADDRESS, lonely.out("cat /opt/zorvan/ip.txt"))


def screen_held_by(display, pid):
    """Whether the display's socket is still there and the X server holding it is `pid`; another
    program's server may take the same number once ours is gone."""
    number = display[1:]
    if not os.path.exists("/tmp/.X11-unix/X" + number):
        return False
    try:
        with open("/tmp/.X%s-lock" % number) as f:
            return f.read().strip() == str(pid)
    except FileNotFoundError:
        pass
    # No lock: ours left behind, unless a live server listens there (another test's, between its
    # lock and its socket as it starts or ends).
    with open("/proc/net/unix") as f:
        return not any(line.split()[-1] == "/tmp/.X11-unix/X" + number for line in f if len(line.split()) >= 8)


def timed(what, step, *args):
    phase = time.monotonic()
    step(*args)
    timings.append((what, time.monotonic() - phase))


def main():
    computers.begin(SOURCE, WORK, CACHE, DEB, BUILD)
    shutil.rmtree(SHOTS, ignore_errors=True)
    os.makedirs(SHOTS)
    cold = not any(n.endswith(".deb") for n in os.listdir(CACHE))
    log("apt cache %s: %s" % (CACHE, "empty, packages will be downloaded" if cold else "filled by an earlier run"))

    teacher = Computer("teacher", "zorvan-teacher", address=TEACHER_ADDRESS, root=ROOT)
    pupil = Computer("pupil", "zorvan-pupil", address=PUPIL_ADDRESS, join=teacher, root=ROOT)
    # Offline, the computer gets the package's own dependencies from the cache, but none of the
    # packages epoptes-client itself depends on.
    depends = subprocess.run(["dpkg-deb", "-f", os.path.join(WORK, "epoptes-client.deb"), "Depends"],
                             capture_output=True, text=True).stdout
    lonely = Computer("offline", "zorvan-pupil", net=True, root=ROOT,
                      uncached=[a.split()[0].split(":")[0] for d in depends.split(",") for a in d.split("|")])
    everyone = [teacher, pupil, lonely]


    side = concurrent.futures.ThreadPoolExecutor(max_workers=2)
    try:
        try:
            phase = time.monotonic()
            prefetch(ROOT)
            timings.append(("prefetch into the cache", time.monotonic() - phase))
            # The offline pupil and the pupil's first try need no teacher, only its link: beside
            # its set-up.
            side.submit(computers.to_its_end, "offline pupil scenario", timed, "offline pupil",
                        pupil_without_sources, lonely, then=lonely)
            teacher.start()
            first_try = side.submit(timed, "pupil tried an address nobody has", pupil_tries_nobody, pupil)
            timed("teacher set up", teacher_sets_up, teacher)
            first_try.result()
            phase = time.monotonic()
            pupil_joins(teacher, pupil)
            timings.append(("pupil joined", time.monotonic() - phase))
            phase = time.monotonic()
            checked_from_the_windows(teacher, pupil)
            timings.append(("Проверка on both", time.monotonic() - phase))
            phase = time.monotonic()
            pupil_session(teacher, pupil)
            timings.append(("pupil's session watched", time.monotonic() - phase))
            phase = time.monotonic()
            pupil_leaves(pupil)
            teacher_leaves(teacher)
            timings.append(("both torn down", time.monotonic() - phase))
        except Abort as e:
            check("classroom scenario ran to its end", False, e)
        for c in (teacher, pupil):
            c.stop()
    finally:
        side.shutdown()
        computers.stop_all(everyone)
    for c in everyone:
        if c.display:
            check("%s: its screen %s is gone" % (c.name, c.display),
                  eventually(lambda: c.xvfb.poll() is not None and not screen_held_by(c.display, c.xvfb.pid), 5, 0.1))
    if cold:
        log("downloaded %d packages into %s" % (len(downloads), CACHE))
    else:
        check("a run with the cache filled downloads nothing", not downloads, " ".join(downloads))

    for what, count, size in fetched:
        log("downloaded for %s: %d packages, %.1f MB" % (what, count, size / 1e6))
    for what, figure in figures:
        log("%s: %s" % (what, figure))
    for step, seconds in timings:
        log("took %6.1f s: %s" % (seconds, step))
    log("%s run, %d check(s) failed; screenshots in %s" % ("cold" if cold else "warm", len(failures), SHOTS))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
