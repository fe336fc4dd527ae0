#!/usr/bin/python3
"""A desktop portal backend for the tests: the GlobalShortcuts and
RemoteDesktop backend interfaces that the real xdg-desktop-portal frontend
routes to (through a .portal file in XDG_DESKTOP_PORTAL_DIR and
XDG_CURRENT_DESKTOP), driven by the tests over its own control object.

    portal_backend.py --dir <folder> [--inject wtype|xdotool|none]

Writes <folder>/quortest.portal before it takes its bus names, and the line
"ready" to standard output once both names are owned. The control object
org.quor.TestPortal at /org/quor/TestPortal:
  Activate(s id) / Deactivate(s id)  press and release a bound shortcut
  SetConsent(b)                      whether the next remote-desktop Start is granted
  Keys() -> a(uu)                    every (keysym, state) the application sent
  ClearKeys()
  Consents() -> u                    how many remote-desktop consent dialogs were shown
  Bound() -> a(ss)                   the bound shortcuts (id, trigger)
  SessionsClosed() -> u
  Withdraw()                         the desktop closes every remote-desktop session
  ChangeTrigger(s id, s trigger)     the user gives a bound shortcut another trigger
Keys the application sends are passed on to the desktop with --inject (wtype
on Wayland, xdotool on X11), as a real backend hands them to its compositor,
one chord per call once every key is up again.
"""
import argparse
import ctypes
import ctypes.util
import os
import subprocess
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BACKEND_NAME = "org.freedesktop.impl.portal.desktop.quortest"
CONTROL_NAME = "org.quor.TestPortal"
IMPL = "org.freedesktop.impl.portal."
OBJ = "/org/freedesktop/portal/desktop"

_xkb = ctypes.CDLL(ctypes.util.find_library("xkbcommon") or "libxkbcommon.so.0")
_xkb.xkb_keysym_get_name.argtypes = [ctypes.c_uint32, ctypes.c_char_p, ctypes.c_size_t]
_xkb.xkb_keysym_to_utf32.argtypes = [ctypes.c_uint32]
_xkb.xkb_keysym_to_utf32.restype = ctypes.c_uint32


def keysym_name(keysym):
    buf = ctypes.create_string_buffer(64)
    n = _xkb.xkb_keysym_get_name(keysym, buf, len(buf))
    return buf.value.decode() if n > 0 else "0x%x" % keysym


MODIFIERS = {"Control_L": "ctrl", "Control_R": "ctrl", "Shift_L": "shift", "Shift_R": "shift",
             "Alt_L": "alt", "Alt_R": "alt", "Super_L": "logo", "Super_R": "logo"}


def names(batch):
    return [keysym_name(sym) for sym, _ in batch]


def names_pressed(batch):
    return [(keysym_name(sym), pressed) for sym, pressed in batch]


class Injector:
    def __init__(self, how):
        self.how = how
        self.down = set()
        self.batch = []

    def key(self, keysym, pressed):
        if self.how == "none":
            return
        name = keysym_name(keysym)
        self.batch.append((keysym, pressed))
        if pressed:
            self.down.add(name)
        else:
            self.down.discard(name)
        if not self.down:
            batch, self.batch = self.batch, []
            if self.how == "wtype":
                args = ["wtype"]
                # A key without modifiers is typed as its character: wtype
                # reads key names without regard to case.
                chars = [_xkb.xkb_keysym_to_utf32(sym) for sym, _ in batch]
                if all(c >= 0x20 and c != 0x7f for c in chars) and not any(n in MODIFIERS for n in names(batch)):
                    text = "".join(chr(c) for (_, pressed), c in zip(batch, chars) if pressed)
                    subprocess.run(["wtype", "--", text], check=False, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
                    return
                for name, pressed in names_pressed(batch):
                    mod = MODIFIERS.get(name)
                    if mod:
                        args += ["-M" if pressed else "-m", mod]
                    else:
                        args += ["-P" if pressed else "-p", name]
            else:
                args = ["xdotool"]
                for name, pressed in names_pressed(batch):
                    args += ["keydown" if pressed else "keyup", name]
            subprocess.run(args, check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Session(dbus.service.Object):
    def __init__(self, backend, path, kind):
        super().__init__(backend.bus, path)
        self.backend, self.path, self.kind = backend, path, kind
        self.shortcuts = []
        self.started = False

    @dbus.service.method(IMPL + "Session", in_signature="", out_signature="")
    def Close(self):
        self.backend.sessions.pop(self.path, None)
        self.backend.closed += 1
        self.Closed()
        self.remove_from_connection()

    @dbus.service.signal(IMPL + "Session", signature="")
    def Closed(self):
        pass


class RemoteSessions(dbus.service.Object):
    # A base class of its own: dbus-python finds a method by its Python name
    # along the class hierarchy, and both interfaces name it CreateSession.
    @dbus.service.method(IMPL + "RemoteDesktop", in_signature="oosa{sv}", out_signature="ua{sv}")
    def CreateSession(self, handle, session_handle, app_id, options):
        self.sessions[str(session_handle)] = Session(self, str(session_handle), "remote")
        return dbus.UInt32(0), dbus.Dictionary({}, signature="sv")


class Backend(RemoteSessions):
    def __init__(self, bus, injector):
        super().__init__(bus, OBJ)
        self.bus = bus
        self.injector = injector
        self.sessions = {}
        self.consent = True
        self.consents = 0
        self.keys = []
        self.closed = 0

    # GlobalShortcuts
    @dbus.service.method(IMPL + "GlobalShortcuts", in_signature="oosa{sv}", out_signature="ua{sv}")
    def CreateSession(self, handle, session_handle, app_id, options):
        self.sessions[str(session_handle)] = Session(self, str(session_handle), "shortcuts")
        return dbus.UInt32(0), dbus.Dictionary({}, signature="sv")

    @dbus.service.method(IMPL + "GlobalShortcuts", in_signature="ooa(sa{sv})sa{sv}", out_signature="ua{sv}")
    def BindShortcuts(self, handle, session_handle, shortcuts, parent_window, options):
        session = self.sessions.get(str(session_handle))
        if session is None:
            return dbus.UInt32(2), dbus.Dictionary({}, signature="sv")
        session.shortcuts = [(str(i), str(o.get("preferred_trigger", ""))) for i, o in shortcuts]
        return dbus.UInt32(0), dbus.Dictionary({"shortcuts": self._described(session)}, signature="sv")

    @dbus.service.method(IMPL + "GlobalShortcuts", in_signature="oo", out_signature="ua{sv}")
    def ListShortcuts(self, handle, session_handle):
        session = self.sessions.get(str(session_handle))
        if session is None:
            return dbus.UInt32(2), dbus.Dictionary({}, signature="sv")
        return dbus.UInt32(0), dbus.Dictionary({"shortcuts": self._described(session)}, signature="sv")

    @staticmethod
    def _described(session):
        return dbus.Array([dbus.Struct((i, dbus.Dictionary({
            "description": dbus.String(i),
            "trigger_description": dbus.String(t or "unassigned")}, signature="sv")))
            for i, t in session.shortcuts], signature="(sa{sv})")

    @dbus.service.signal(IMPL + "GlobalShortcuts", signature="osta{sv}")
    def Activated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(IMPL + "GlobalShortcuts", signature="osta{sv}")
    def Deactivated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(IMPL + "GlobalShortcuts", signature="oa(sa{sv})")
    def ShortcutsChanged(self, session_handle, shortcuts):
        pass

    # RemoteDesktop

    @dbus.service.method(IMPL + "RemoteDesktop", in_signature="oosa{sv}", out_signature="ua{sv}")
    def SelectDevices(self, handle, session_handle, app_id, options):
        if str(session_handle) not in self.sessions:
            return dbus.UInt32(2), dbus.Dictionary({}, signature="sv")
        return dbus.UInt32(0), dbus.Dictionary({}, signature="sv")

    @dbus.service.method(IMPL + "RemoteDesktop", in_signature="oossa{sv}", out_signature="ua{sv}")
    def Start(self, handle, session_handle, app_id, parent_window, options):
        session = self.sessions.get(str(session_handle))
        if session is None:
            return dbus.UInt32(2), dbus.Dictionary({}, signature="sv")
        self.consents += 1
        if not self.consent:
            return dbus.UInt32(1), dbus.Dictionary({}, signature="sv")
        session.started = True
        return dbus.UInt32(0), dbus.Dictionary({"devices": dbus.UInt32(1)}, signature="sv")

    @dbus.service.method(IMPL + "RemoteDesktop", in_signature="oa{sv}iu", out_signature="")
    def NotifyKeyboardKeysym(self, session_handle, options, keysym, state):
        session = self.sessions.get(str(session_handle))
        if session is None or not session.started:
            raise dbus.DBusException("session not started", name="org.freedesktop.DBus.Error.Failed")
        self.keys.append((int(keysym) & 0xFFFFFFFF, int(state)))
        self.injector.key(int(keysym) & 0xFFFFFFFF, int(state) == 1)

    @dbus.service.method(IMPL + "RemoteDesktop", in_signature="oa{sv}iu", out_signature="")
    def NotifyKeyboardKeycode(self, session_handle, options, keycode, state):
        raise dbus.DBusException("keycodes are not recorded", name="org.freedesktop.DBus.Error.NotSupported")

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface == IMPL + "RemoteDesktop":
            return {"AvailableDeviceTypes": dbus.UInt32(1), "version": dbus.UInt32(1)}
        if interface == IMPL + "GlobalShortcuts":
            return {"version": dbus.UInt32(1)}
        return {}


class Control(dbus.service.Object):
    def __init__(self, bus, backend):
        super().__init__(bus, "/org/quor/TestPortal")
        self.backend = backend

    def _shortcut_session(self, shortcut_id):
        for path, session in self.backend.sessions.items():
            if session.kind == "shortcuts" and any(i == shortcut_id for i, _ in session.shortcuts):
                return path
        raise dbus.DBusException("no session binds " + shortcut_id, name="org.freedesktop.DBus.Error.Failed")

    @dbus.service.method(CONTROL_NAME, in_signature="s", out_signature="")
    def Activate(self, shortcut_id):
        path = self._shortcut_session(str(shortcut_id))
        self.backend.Activated(dbus.ObjectPath(path), shortcut_id, dbus.UInt64(GLib.get_monotonic_time() // 1000),
                               dbus.Dictionary({}, signature="sv"))

    @dbus.service.method(CONTROL_NAME, in_signature="s", out_signature="")
    def Deactivate(self, shortcut_id):
        path = self._shortcut_session(str(shortcut_id))
        self.backend.Deactivated(dbus.ObjectPath(path), shortcut_id, dbus.UInt64(GLib.get_monotonic_time() // 1000),
                                 dbus.Dictionary({}, signature="sv"))

    @dbus.service.method(CONTROL_NAME, in_signature="b", out_signature="")
    def SetConsent(self, granted):
        self.backend.consent = bool(granted)

    @dbus.service.method(CONTROL_NAME, in_signature="", out_signature="a(uu)")
    def Keys(self):
        return dbus.Array([dbus.Struct((dbus.UInt32(k), dbus.UInt32(s))) for k, s in self.backend.keys],
                          signature="(uu)")

    @dbus.service.method(CONTROL_NAME, in_signature="", out_signature="")
    def ClearKeys(self):
        self.backend.keys.clear()

    @dbus.service.method(CONTROL_NAME, in_signature="", out_signature="u")
    def Consents(self):
        return dbus.UInt32(self.backend.consents)

    @dbus.service.method(CONTROL_NAME, in_signature="", out_signature="a(ss)")
    def Bound(self):
        out = [(i, t) for s in self.backend.sessions.values() if s.kind == "shortcuts" for i, t in s.shortcuts]
        return dbus.Array([dbus.Struct(x) for x in out], signature="(ss)")

    @dbus.service.method(CONTROL_NAME, in_signature="ss", out_signature="")
    def ChangeTrigger(self, shortcut_id, trigger):
        path = self._shortcut_session(str(shortcut_id))
        session = self.backend.sessions[path]
        session.shortcuts = [(i, str(trigger) if i == str(shortcut_id) else t) for i, t in session.shortcuts]
        self.backend.ShortcutsChanged(dbus.ObjectPath(path), Backend._described(session))

    @dbus.service.method(CONTROL_NAME, in_signature="", out_signature="")
    def Withdraw(self):
        for session in list(self.backend.sessions.values()):
            if session.kind == "remote":
                session.Close()

    @dbus.service.method(CONTROL_NAME, in_signature="", out_signature="u")
    def SessionsClosed(self):
        return dbus.UInt32(self.backend.closed)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--inject", choices=["wtype", "xdotool", "none"], default="none")
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    with open(os.path.join(args.dir, "quortest.portal"), "w") as f:
        f.write("[portal]\nDBusName=%s\nInterfaces=%sGlobalShortcuts;%sRemoteDesktop;\nUseIn=quortest\n"
                % (BACKEND_NAME, IMPL, IMPL))
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    backend = Backend(bus, Injector(args.inject))
    Control(bus, backend)
    names = [dbus.service.BusName(BACKEND_NAME, bus), dbus.service.BusName(CONTROL_NAME, bus)]
    print("ready", flush=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()
    del names


if __name__ == "__main__":
    sys.exit(main())
