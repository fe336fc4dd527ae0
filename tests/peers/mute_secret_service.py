#!/usr/bin/python3
"""A Secret Service that never answers, for the tests of a keyring that hangs.

    mute_secret_service.py <record file>

Owns org.freedesktop.secrets on the session bus and takes every method call
on the keyring's objects without ever replying, as a keyring daemon stuck behind a prompt
or a dead disk does. Each call it holds is appended to the record file as
"<interface>.<member>", so a test knows that a caller now waits on it. Prints
"ready" once the name is owned; ends on SIGTERM with the calls unanswered.
"""
import signal
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
from gi.repository import GLib

NAME = "org.freedesktop.secrets"


def main():
    record = sys.argv[1]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    held = []

    def hold(_conn, msg):
        if not isinstance(msg, dbus.lowlevel.MethodCallMessage):
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        # Only the keyring's own objects: anything else that finds this
        # connection (a portal looking for its backends) is refused at once.
        if msg.get_destination() not in (NAME, bus.get_unique_name()):
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        if not (msg.get_path() or "").startswith("/org/freedesktop/secrets"):
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        # Kept, so that nothing answers it when the message goes.
        held.append(msg)
        with open(record, "a") as out:
            out.write(f"{msg.get_interface()}.{msg.get_member()}\n")
        return dbus.lowlevel.HANDLER_RESULT_HANDLED

    bus.add_message_filter(hold)
    if bus.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        print(f"{NAME} is owned already", file=sys.stderr)
        return 1
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    print("ready", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
