#!/usr/bin/python3
"""The session's accessibility bus launcher, for the tests of a permission
probe whose peer hangs.

    a11y_bus_peer.py <folder>

Owns org.a11y.Bus on the session bus with the launcher's object
/org/a11y/bus: the property org.a11y.Status IsEnabled (false at first,
written with Set) and org.a11y.Bus.GetAddress, which answers the session bus's
own address, a bus that a client can join. Controlled over
org.quor.TestA11y at /org/quor/TestA11y:
  Hang()       GetAddress answers the address of <folder>/hung.sock from now
               on: a socket that accepts every connection and never says a
               word, so a client joining it waits for as long as it lets itself
  Release()    closes the held connections; GetAddress answers the session
               bus again
  Held() -> u  connections the hung socket holds now
Prints "ready" once the name is owned; ends on SIGTERM.
"""
import os
import signal
import socket
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PROPS = "org.freedesktop.DBus.Properties"


class Launcher(dbus.service.Object):
    def __init__(self, bus, folder):
        super().__init__(bus, "/org/a11y/bus")
        self.enabled = False
        self.hanging = False
        self.hung_path = os.path.join(folder, "hung.sock")
        self.held = []
        self.listener = None

    @dbus.service.method("org.a11y.Bus", out_signature="s")
    def GetAddress(self):
        if self.hanging:
            return "unix:path=" + self.hung_path
        return os.environ["DBUS_SESSION_BUS_ADDRESS"]

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface == "org.a11y.Status" and name in ("IsEnabled", "ScreenReaderEnabled"):
            return dbus.Boolean(self.enabled if name == "IsEnabled" else False)
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.InvalidArgs")

    @dbus.service.method(PROPS, in_signature="ssv")
    def Set(self, interface, name, value):
        if interface == "org.a11y.Status" and name == "IsEnabled":
            self.enabled = bool(value)
            return
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.InvalidArgs")

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != "org.a11y.Status":
            return {}
        return {"IsEnabled": dbus.Boolean(self.enabled), "ScreenReaderEnabled": dbus.Boolean(False)}

    def hang(self):
        if self.listener is None:
            if os.path.exists(self.hung_path):
                os.unlink(self.hung_path)
            self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.listener.bind(self.hung_path)
            self.listener.listen(16)
            GLib.io_add_watch(self.listener.fileno(), GLib.IO_IN, self.accept)
        self.hanging = True

    def accept(self, _fd, _condition):
        conn, _ = self.listener.accept()
        self.held.append(conn)
        return True

    def release(self):
        for conn in self.held:
            conn.close()
        self.held = []
        self.hanging = False


class Control(dbus.service.Object):
    def __init__(self, bus, launcher):
        super().__init__(bus, "/org/quor/TestA11y")
        self.launcher = launcher

    @dbus.service.method("org.quor.TestA11y")
    def Hang(self):
        self.launcher.hang()

    @dbus.service.method("org.quor.TestA11y")
    def Release(self):
        self.launcher.release()

    @dbus.service.method("org.quor.TestA11y", out_signature="u")
    def Held(self):
        return dbus.UInt32(len(self.launcher.held))


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    launcher = Launcher(bus, sys.argv[1])
    control = Control(bus, launcher)
    name = dbus.service.BusName("org.a11y.Bus", bus, do_not_queue=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    print("ready", flush=True)
    loop.run()
    del name, control
    return 0


if __name__ == "__main__":
    sys.exit(main())
