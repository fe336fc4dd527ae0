#!/usr/bin/python3
"""Finds a text in what an application shows, through the accessibility bus
(as a screen reader reads it), apart from the application:
  screen_text.py APP TEXT    exit status 0 when a node of the application
                             APP names or holds TEXT, 1 when none does"""
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


def holds(node, text, depth=0):
    if node is None or depth > 80:
        return False
    try:
        if text in (node.get_name() or ""):
            return True
        iface = node.get_text_iface()
        if iface is not None and text in (iface.get_text(0, iface.get_character_count()) or ""):
            return True
        return any(holds(node.get_child_at_index(i), text, depth + 1) for i in range(node.get_child_count()))
    except GLib.Error:
        return False


def main():
    app, text = sys.argv[1], sys.argv[2]
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        node = desktop.get_child_at_index(i)
        if node is not None and node.get_name() == app and holds(node, text):
            return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
