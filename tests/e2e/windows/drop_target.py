#!/usr/bin/python3
# A window that takes drops of "text/uri-list" (accept) or only of a type
# nobody offers (refuse); an accepted drop writes the URIs to OUT.
#   drop_target.py OUT TITLE accept|refuse
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

out, title, mode = sys.argv[1], sys.argv[2], sys.argv[3]

win = Gtk.Window(title=title)
win.set_default_size(300, 300)
win.move(900, 100)
area = Gtk.EventBox()
area.add(Gtk.Label(label=mode))
win.add(area)

target = "text/uri-list" if mode == "accept" else "application/x-nothing-offers-this"
area.drag_dest_set(Gtk.DestDefaults.ALL, [Gtk.TargetEntry.new(target, 0, 0)], Gdk.DragAction.COPY | Gdk.DragAction.LINK)


def received(widget, context, x, y, data, info, time):
    with open(out + ".tmp", "w", encoding="utf-8") as f:
        f.write("\n".join(data.get_uris()))
    import os
    os.replace(out + ".tmp", out)


area.connect("drag-data-received", received)
win.connect("destroy", Gtk.main_quit)
win.show_all()
print("ready", flush=True)
Gtk.main()
