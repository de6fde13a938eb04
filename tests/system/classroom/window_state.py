#!/usr/bin/python3
"""Reads the program's window the way a screen reader does and prints it as JSON.

Runs inside a sandbox computer, on the accessibility bus of the session the program runs in.
Prints {"window": [x, y, w, h] or null, "controls": [...], "menus": [...], "message": {...} or
null}: every button, entry and shape of the main window with its role, name, tooltip
(description), text, enabled and focused state and screen extents; the menu bar's entries with
their names and extents; and the open message box, if any, with its text, its icon's name and
its OK button.
"""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

import pyatspi  # noqa: E402

TITLE = "Zorvan 1.23.6.5"
KINDS = {"push button", "text", "image"}


def extents(node):
    e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return [e.x, e.y, e.width, e.height]


def text_of(node):
    try:
        t = node.queryText()
    except NotImplementedError:
        return None
    return t.getText(0, -1)


def descendants(node):
    for child in node:
        if child is None:
            continue
        yield child
        yield from descendants(child)


def control(node):
    states = node.getState()
    return {
        "role": node.getRoleName(),
        "name": node.name,
        "description": node.description,
        "text": text_of(node) if node.getRoleName() == "text" else None,
        "enabled": states.contains(pyatspi.STATE_SENSITIVE) and states.contains(pyatspi.STATE_ENABLED),
        "focused": states.contains(pyatspi.STATE_FOCUSED),
        "extents": extents(node),
    }


def message(box):
    labels = [n for n in descendants(box) if n.getRoleName() == "label"]
    icons = [n.name for n in descendants(box) if n.getRoleName() == "icon"]
    buttons = [n for n in descendants(box) if n.getRoleName() == "push button"]
    return {
        "text": "".join(text_of(n) or "" for n in labels),
        "extents": extents(box),
        "icon": icons,
        "buttons": [{"name": b.name, "extents": extents(b)} for b in buttons],
    }


def main():
    # A program busy in a handler does not answer; give up quickly and let the caller retry.
    Atspi.set_timeout(3000, 5000)
    state = {"window": None, "controls": [], "menus": [], "message": None}
    for app in pyatspi.Registry.getDesktop(0):
        if app is None or app.name != "zorvan":
            continue
        for top in app:
            if top is None:
                continue
            if top.getRoleName() == "frame" and top.name == TITLE:
                state["window"] = extents(top)
                nodes = list(descendants(top))
                state["controls"] = [control(n) for n in nodes if n.getRoleName() in KINDS]
                state["menus"] = [{"name": n.name, "extents": extents(n)} for n in nodes if n.getRoleName() == "menu item"]
            elif top.getRoleName() in ("alert", "dialog") and top.getState().contains(pyatspi.STATE_SHOWING):
                state["message"] = message(top)
    json.dump(state, sys.stdout, ensure_ascii=False)
    print()


if __name__ == "__main__":
    main()
