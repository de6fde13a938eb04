"""A sandbox computer with its own virtual screen (Xvfb) on which the program's window runs
with GTK's accessibility bridge on, driven from outside as a person would: xdotool moves the
pointer onto a control found in the accessibility tree (window_state.py, run inside) and clicks
or types; states, texts and message boxes are read back through AT-SPI, indicator colours from
the pixels of a screenshot. Shared by the classroom tests that click through the window."""
import json
import os
import subprocess
import time

import computers
from computers import Abort, check, eventually, same, wait_for

# What the tests need inside and a root lacks until the package has brought GTK.
ROOT_TEST_PACKAGES = ["libgail-common"]
NOTIFIER_TITLE = "Подождите"
GREEN, RED = (0, 128, 0), (255, 0, 0)
SCREEN = (1024, 768)

# The controls as a screen reader finds them: role, name, and the tooltip where names repeat.
CONTROLS = {
    "BitBtn1": ("push button", "Сервер", None),
    "BitBtn2": ("push button", "Удаление", "Удаление серверной части\nна компьютере учителя"),
    "BitBtn3": ("push button", "Клиент", None),
    "BitBtn4": ("push button", "Удаление", "Удаление клиентской части\nна компьютере обучающегося"),
    "BitBtn5": ("push button", "Добавить", None),
    "Edit1": ("text", "Имя учетной записи пользователя для группы epoptes", None),
    "Edit2": ("text", "Статический ip-адрес компьютера учителя", None),
    "Shape2": ("image", "Состояние серверной части", None),
    "Shape3": ("image", "Состояние клиентсвкой части", None),
}
# Copied into every sandbox, where any account can run them.
HELPERS = {"window_state.py": "/usr/local/bin/zorvan-window-state", "epoptes_query.py": "/usr/local/bin/epoptes-query",
           "rfb_listen.py": "/usr/local/bin/rfb-listen"}
INPUTS = ("BitBtn1", "BitBtn2", "BitBtn3", "BitBtn4", "BitBtn5", "Edit1", "Edit2")

timings = []  # (step, seconds) of each press


# ---- one sandbox computer on its own virtual screen ----------------------------------------
class Computer(computers.Computer):
    """A sandbox computer (computers.Computer) with its own virtual screen, the package `deb`
    installed and the accessibility bridge on; its screenshots go into the folder `shots`."""

    def __init__(self, name, hostname, deb, shots, **options):
        super().__init__(name, hostname, deb=deb, **options)
        self.shots = shots
        self.xvfb = None
        self.display = None

    def sandbox_options(self):
        # The accessibility bridge of GTK 2 and a session bus for the AT-SPI bus to live on.
        return ["--x11", "--env", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/classroom-session-bus",
                "--env", "GTK_MODULES=gail:atk-bridge"] + super().sandbox_options()

    def start(self):
        self.start_screen()
        super().start(env=self.x_env())
        if self.root:
            self.run("env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y", "--no-install-recommends",
                     *ROOT_TEST_PACKAGES)
        self.run("dbus-daemon", "--session", "--fork", "--address=unix:path=/run/classroom-session-bus")
        for helper, path in HELPERS.items():
            self.put_helper(helper, path)

    def start_screen(self):
        read_end, write_end = os.pipe()
        # Tied to this script, so a killed test leaves no screen behind.
        self.xvfb = subprocess.Popen(
            ["setpriv", "--pdeathsig", "TERM", "--", "Xvfb", "-displayfd", str(write_end), "-screen", "0",
             "%dx%dx24" % SCREEN, "-dpi", "96", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as r:
            number = r.readline().strip()
        if not number:
            raise Abort("Xvfb did not start")
        self.display = ":" + number

    def stop(self):
        super().stop()
        if self.xvfb and self.xvfb.poll() is None:
            self.xvfb.terminate()
            try:
                self.xvfb.wait(10)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()
                self.xvfb.wait()

    def x_env(self):
        env = {k: v for k, v in os.environ.items() if k != "XAUTHORITY"}
        env["DISPLAY"] = self.display
        return env

    # -- the window
    def start_program(self, *launcher):
        """The window, started through `launcher` (a command that runs its arguments) if given."""
        self.background("zorvan.log", *launcher, "/opt/zorvan/zorvan")
        wait_for("the window of " + self.name, lambda: self.window()["window"], 30)

    def window(self):
        result = self.run("/usr/bin/python3", HELPERS["window_state.py"], check=False)
        try:
            return json.loads(result.stdout)
        except ValueError:
            return {"window": None, "controls": [], "menus": [], "message": None}

    def controls(self):
        def window_with_controls():
            state = self.window()
            return state if state["controls"] else None
        state = wait_for("the controls of " + self.name, window_with_controls, 30)
        found = {}
        for key, (role, name, description) in CONTROLS.items():
            matches = [c for c in state["controls"] if c["role"] == role and c["name"] == name
                       and (description is None or c["description"] == description)]
            if len(matches) != 1:
                raise Abort("%s: %d controls look like %s" % (self.name, len(matches), key))
            found[key] = matches[0]
        return found

    def xdo(self, *args):
        return subprocess.run(["xdotool", *args], env=self.x_env(), capture_output=True, text=True)

    def click(self, control):
        x, y, w, h = control["extents"]
        self.xdo("mousemove", "--sync", str(x + w // 2), str(y + h // 2))
        self.xdo("click", "1")

    def type_into(self, key, text):
        self.click(self.controls()[key])
        wait_for(key + " focused", lambda: self.controls()[key]["focused"], 10)
        self.xdo("type", "--delay", "40", text)
        wait_for(key + " holding " + text, lambda: self.controls()[key]["text"] == text, 10)

    def screenshot(self, name):
        path = os.path.join(self.shots, "%s.png" % name)
        subprocess.run(["import", "-window", "root", path], env=self.x_env(), check=True)
        return path

    def notifier_visible(self):
        return self.xdo("search", "--onlyvisible", "--name", "^%s$" % NOTIFIER_TITLE).returncode == 0

    def message_title(self):
        """The title of the window that is transient for another one: the message box."""
        for window in self.xdo("search", "--onlyvisible", "--classname", "zorvan").stdout.split():
            props = subprocess.run(["xprop", "-id", window, "WM_TRANSIENT_FOR", "_NET_WM_NAME"],
                                   env=self.x_env(), capture_output=True, text=True).stdout
            if "window id" in props:
                line = [l for l in props.splitlines() if l.startswith("_NET_WM_NAME")]
                return line[0].split("=", 1)[1].strip() if line and "=" in line[0] else None
        return None

    def press(self, key, step, notifier=True):
        """Clicks a button and waits for the message the handler ends with; returns its text."""
        return self.answered(self.controls()[key], key, step, notifier)

    def choose(self, caption, step):
        """Clicks the menu entry with that caption once, as a person does (xdotool's click is a
        press and release at once), and waits for its message; returns its text."""
        def entry():
            found = [m for m in self.window()["menus"] if m["name"] == caption]
            return found[0] if len(found) == 1 else None
        return self.answered(wait_for("the menu entry " + caption, entry, 30), caption, step, False)

    def answered(self, target, key, step, notifier):
        t0 = time.monotonic()
        self.click(target)
        if notifier:
            seen = eventually(self.notifier_visible, 30, 0.1)
            if seen:
                time.sleep(1.5)  # so the picture shows it counting
                self.screenshot(step + "-notifier")
            check("%s: the notifier is shown while %s works" % (self.name, key), seen)
            wait_for("the notifier to end", lambda: not self.notifier_visible(), 900, 0.5)
        box = wait_for("a message box", lambda: self.window()["message"], 120)
        timings.append((step, time.monotonic() - t0))
        self.screenshot(step + "-message")
        same("%s: %s's message box is an information box with one OK button" % (self.name, key),
             (["Information"], ["OK"]), (box["icon"], [b["name"] for b in box["buttons"]]))
        same("%s: %s's message box has an empty title" % (self.name, key), "", self.message_title())
        x, y, w, h = box["extents"]
        check("%s: %s's message box is centred on the screen" % (self.name, key),
              abs(x + w / 2 - SCREEN[0] / 2) <= 1 and abs(y + h / 2 - SCREEN[1] / 2) <= 1, box["extents"])
        self.click(box["buttons"][0])
        wait_for("the message box to close", lambda: not self.window()["message"], 10)
        return box["text"]

    def expect(self, step, enabled, texts, colours, focused=None):
        """The enabled controls, entry texts and indicator colours, read from outside."""
        controls = self.controls()
        same("%s, %s: enabled controls" % (self.name, step), sorted(enabled),
             sorted(k for k in INPUTS if controls[k]["enabled"]))
        same("%s, %s: entry texts" % (self.name, step), texts,
             {k: controls[k]["text"] for k in ("Edit1", "Edit2")})
        same("%s, %s: indicator colours told to a screen reader" % (self.name, step),
             {k: "rgb(%d,%d,%d)" % c for k, c in colours.items()},
             {k: controls[k]["description"] for k in colours})
        if focused:
            check("%s, %s: %s has the keyboard focus" % (self.name, step, focused), controls[focused]["focused"])
        # The window repaints once the box is gone; look until it shows the colours.
        drawn = {}

        def painted():
            path = self.screenshot(step)
            for k in colours:
                x, y, w, h = controls[k]["extents"]
                drawn[k] = pixel(path, x + w // 2, y + h // 2)
            return drawn == colours
        eventually(painted, 5, 0.3)
        same("%s, %s: indicator colours on the screen" % (self.name, step), colours, drawn)


def pixel(path, x, y):
    raw = subprocess.run(["convert", path, "-crop", "1x1+%d+%d" % (x, y), "+repage", "-depth", "8", "rgb:-"],
                         capture_output=True, check=True).stdout
    return tuple(raw[:3])
