#!/usr/bin/python3
# A stand-in for "the other application": a GTK window with an entry and a
# text view; every change writes their contents to <out>.entry / <out>.view.
#   gtk_target.py OUT TITLE [--password] [--focus-view] [--entry-text TEXT] [--caret N] [--select A:B]
#                 [--late-paste MS] [--slow-read MS] [--many N] [--keys] [--stamps] [--app-id ID] [--bus-name NAME]
# --app-id: the program name GTK gives the window as its Wayland app id and
# the accessibility bus as the application's name (else the script's name).
# --bus-name NAME: NAME claimed on the session bus before the window shows,
# as a GApplication claims its application id.
# --many: N labels in front of the entry, as in a large application.
# --late-paste: the entry reads the clipboard MS milliseconds after the paste
# chord instead of at once, as a busy application would.
# --slow-read: the entry asks for the clipboard at once but is busy for MS
# milliseconds before it reads the answer; <out>.asked is written once the
# request is out.
# --keys: every key press the window is given, a line each in <out>.keys:
# the held modifiers and the key's name, as "alt+k" or "Alt_L".
# --stamps: every change of the entry, a line each in <out>.entry.stamps: the
# monotonic clock in nanoseconds (the clock of std::chrono::steady_clock) and
# the entry's length in characters, written at the change itself, so that a
# reader times the text's arrival without polling for it.
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import GLib  # noqa: E402

out, title = sys.argv[1], sys.argv[2]
args = sys.argv[3:]


def opt(name):
    return args[args.index(name) + 1] if name in args else None


# Before GTK starts, which otherwise names the program after argv[0].
if opt("--app-id") is not None:
    GLib.set_prgname(opt("--app-id"))
from gi.repository import Gdk, Gtk  # noqa: E402

if opt("--bus-name") is not None:
    from gi.repository import Gio  # noqa: E402
    # Kept for the process's life; 4: do not queue behind another owner.
    session_bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    session_bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                          GLib.Variant("(su)", (opt("--bus-name"), 4)), GLib.VariantType("(u)"),
                          Gio.DBusCallFlags.NONE, -1, None)


def save(path, text):
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    import os
    os.replace(path + ".tmp", path)


win = Gtk.Window(title=title)
win.set_default_size(400, 300)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=4)
entry = Gtk.Entry()
if "--password" in args:
    entry.set_visibility(False)
    entry.set_input_purpose(Gtk.InputPurpose.PASSWORD)
view = Gtk.TextView()
view.set_size_request(380, 200)
view.set_accepts_tab(False)
many = opt("--many")
if many is not None:
    grid = Gtk.Grid()
    for i in range(int(many)):
        grid.attach(Gtk.Label(label=str(i)), i % 40, i // 40, 1, 1)
    box.pack_start(grid, False, False, 0)
box.pack_start(entry, False, False, 0)
box.pack_start(view, True, True, 0)
win.add(box)

if "--stamps" in args:
    stamps = open(out + ".entry.stamps", "w", encoding="utf-8", buffering=1)

    def stamp(e):
        stamps.write(f"{time.monotonic_ns()} {len(e.get_text())}\n")

    # Connected first: the stamp is taken before the text's file is written.
    entry.connect("changed", stamp)
entry.connect("changed", lambda e: save(out + ".entry", e.get_text()))
view.get_buffer().connect("changed", lambda b: save(out + ".view", b.get_text(b.get_start_iter(), b.get_end_iter(), True)))
win.connect("destroy", Gtk.main_quit)

if "--keys" in args:
    open(out + ".keys", "w").close()
    MODIFIERS = ((Gdk.ModifierType.CONTROL_MASK, "ctrl"), (Gdk.ModifierType.MOD1_MASK, "alt"),
                 (Gdk.ModifierType.SHIFT_MASK, "shift"), (Gdk.ModifierType.SUPER_MASK, "super"))

    def on_key(_w, ev):
        held = [name for mask, name in MODIFIERS if ev.state & mask]
        with open(out + ".keys", "a", encoding="utf-8") as f:
            f.write("+".join(held + [Gdk.keyval_name(Gdk.keyval_to_lower(ev.keyval)) or "?"]) + "\n")
        return False

    win.connect("key-press-event", on_key)

def insert(text):
    if text is not None:
        pos = entry.get_position()
        entry.insert_text(text, pos)
        entry.set_position(pos + len(text))


late = opt("--late-paste")
if late is not None:
    def read_late():
        Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).request_text(lambda _c, t: insert(t))
        return False

    def on_paste(e):
        e.stop_emission_by_name("paste-clipboard")
        GLib.timeout_add(int(late), read_late)

    entry.connect("paste-clipboard", on_paste)

slow = opt("--slow-read")
if slow is not None:
    def on_paste_slow(e):
        e.stop_emission_by_name("paste-clipboard")
        Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).request_text(lambda _c, t: insert(t))
        # A round trip: the request has reached the compositor, which has
        # passed it on to the clipboard's owner, before the marker says so.
        Gdk.Display.get_default().sync()
        save(out + ".asked", "1")
        time.sleep(int(slow) / 1000)

    entry.connect("paste-clipboard", on_paste_slow)

text = opt("--entry-text")
if text is not None:
    entry.set_text(text)
win.show_all()
if "--focus-view" in args:
    view.grab_focus()
else:
    entry.grab_focus()
    caret = opt("--caret")
    if caret is not None:
        GLib.idle_add(lambda: entry.set_position(int(caret)) or False)
    select = opt("--select")
    if select is not None:
        a, b = (int(x) for x in select.split(":"))
        GLib.idle_add(lambda: entry.select_region(a, b) or False)
save(out + ".ready", "1")
Gtk.main()
