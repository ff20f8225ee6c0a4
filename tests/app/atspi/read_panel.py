#!/usr/bin/python3
"""Reads the running program over AT-SPI as a screen reader does and prints
one line per object that has a role worth reading: its role, its name, and
for radio buttons and meters their state or value.

  read_panel.py <application name> <window title>

Exits 1 when no window of that title shows within 10 seconds."""
import sys
import time

import pyatspi


def find_window(app_name, title):
    for _ in range(100):
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is None or app.name != app_name:
                continue
            for window in app:
                if window is not None and window.name == title:
                    return window
        time.sleep(0.1)
    return None


def walk(node, depth=0):
    role = node.getRoleName()
    line = "%s%s: %r" % ("  " * depth, role, node.name)
    if node.getRole() == pyatspi.ROLE_RADIO_BUTTON:
        line += " checked" if node.getState().contains(pyatspi.STATE_CHECKED) else " unchecked"
    if node.getRole() in (pyatspi.ROLE_PROGRESS_BAR, pyatspi.ROLE_LEVEL_BAR):
        try:
            line += " value %g" % node.queryValue().currentValue
        except NotImplementedError:
            pass
        line += " %r" % node.description
    if node.getState().contains(pyatspi.STATE_FOCUSED):
        line += " focused"
    print(line)
    for child in node:
        if child is not None:
            walk(child, depth + 1)


def main():
    window = find_window(sys.argv[1], sys.argv[2])
    if window is None:
        print("no window %r of %r" % (sys.argv[2], sys.argv[1]))
        return 1
    walk(window)
    return 0


if __name__ == "__main__":
    sys.exit(main())
