#!/usr/bin/python3
# The window below the overlay: an undecorated GTK window at a given place
# that appends "x y" (root coordinates) to OUT for every button press.
#   click_target.py OUT TITLE X Y WIDTH HEIGHT
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402

out, title = sys.argv[1], sys.argv[2]
x, y, w, h = (int(v) for v in sys.argv[3:7])

win = Gtk.Window(title=title)
win.set_decorated(False)
win.set_default_size(w, h)
win.move(x, y)
area = Gtk.EventBox()
win.add(area)


def pressed(_widget, event):
    with open(out, "a", encoding="utf-8") as f:
        f.write(f"{int(event.x_root)} {int(event.y_root)}\n")
    return True


area.connect("button-press-event", pressed)
win.connect("destroy", Gtk.main_quit)
win.show_all()
Gtk.main()
