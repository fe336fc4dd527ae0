#!/usr/bin/python3
# A desktop panel of the test's own: a dock window at X,Y of W x H that
# reserves the space of the twelve _NET_WM_STRUT_PARTIAL values (left,
# right, top, bottom, then the rows or columns each edge covers). Runs until
# it is stopped.
#   panel.py X Y W H LEFT RIGHT TOP BOTTOM LSY LEY RSY REY TSX TEX BSX BEX
import subprocess
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11, Gtk  # noqa: E402,F401

x, y, w, h = (int(v) for v in sys.argv[1:5])
strut = ",".join(sys.argv[5:17])

win = Gtk.Window(title="Test panel")
win.set_type_hint(Gdk.WindowTypeHint.DOCK)
win.set_decorated(False)
win.set_default_size(w, h)
win.move(x, y)
win.realize()
xid = win.get_window().get_xid()
# Set before the window is mapped, as panels do: the window manager reads it
# when it takes the window on.
subprocess.run(["xprop", "-id", str(xid), "-f", "_NET_WM_STRUT_PARTIAL", "32c", "-set", "_NET_WM_STRUT_PARTIAL", strut],
               check=True)
win.show_all()
Gtk.main()
