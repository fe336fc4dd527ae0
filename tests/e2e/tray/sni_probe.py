#!/usr/bin/python3
"""Reads and clicks a status item over D-Bus, as a panel would:
  sni_probe.py props NAME PATH            the item's properties as JSON
  sni_probe.py layout NAME MENUPATH       the menu tree as JSON
  sni_probe.py click NAME MENUPATH ID     sends the "clicked" event to item ID"""
import json
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(name, path, iface, method, args, reply):
    return bus.call_sync(name, path, iface, method, args, GLib.VariantType(reply), Gio.DBusCallFlags.NONE, 5000,
                         None).unpack()


def node(n):
    item_id, props, children = n
    out = {"id": item_id}
    for k, v in props.items():
        out[k] = v
    out["children"] = [node(c) for c in children]
    return out


cmd, name, path = sys.argv[1:4]
if cmd == "props":
    (props,) = call(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                    GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")
    print(json.dumps({k: v for k, v in props.items() if isinstance(v, (str, int, bool))}))
elif cmd == "layout":
    _, layout = call(name, path, "com.canonical.dbusmenu", "GetLayout", GLib.Variant("(iias)", (0, -1, [])),
                     "(u(ia{sv}av))")
    print(json.dumps(node(layout), ensure_ascii=False))
elif cmd == "click":
    item = int(sys.argv[4])
    call(name, path, "com.canonical.dbusmenu", "Event",
         GLib.Variant("(isvu)", (item, "clicked", GLib.Variant("i", 0), int(time.time()))), "()")
else:
    sys.exit("unknown command " + cmd)
