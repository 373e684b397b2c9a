#!/usr/bin/python3
"""A panel of the tests' own on the session bus, for the tray's tests.

  panel.py watch OUT      owns org.kde.StatusNotifierWatcher and appends one
                          line "BUS PATH" to OUT for each item that registers
  panel.py props BUS PATH the item's properties, one "Name=value" a line
  panel.py layout BUS MENU the menu's items, one "id|type|label|toggle-type|toggle-state" a line
  panel.py click BUS MENU ID  clicks the item as a panel does
"""
import sys
import time

import gi
from gi.repository import Gio, GLib

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


def watch(out):
    items = []
    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)

    def call(conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            # The indicator library passes its object path, not a bus name.
            bus, obj = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            items.append(bus + obj)
            with open(out, "a") as f:
                f.write(f"{bus} {obj}\n")
            conn.emit_signal(None, path, iface, "StatusNotifierItemRegistered", GLib.Variant("(s)", (bus + obj,)))
        invocation.return_value(None)

    def get(conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def acquired(conn, name):
        conn.register_object("/StatusNotifierWatcher", node.interfaces[0], call, get, None)

    def owned(conn, name):
        with open(out, "a") as f:
            f.write("OWNED\n")

    Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                     acquired, owned, lambda c, n: sys.exit(1))
    GLib.MainLoop().run()


def bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def props(name, path):
    answer = bus().call_sync(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                             GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), None, 0, 5000, None)
    for key, value in sorted(answer.unpack()[0].items()):
        if isinstance(value, (str, int, bool)):
            print(f"{key}={value}")


def layout(name, menu):
    answer = bus().call_sync(name, menu, "com.canonical.dbusmenu", "GetLayout",
                             GLib.Variant("(iias)", (0, -1, [])), None, 0, 5000, None)
    _, (root, _, children) = answer.unpack()
    for child in children:
        ident, p, _ = child
        if not p.get("visible", True):
            continue
        print("|".join([str(ident), p.get("type", "standard"), p.get("label", ""), p.get("toggle-type", ""),
                        str(p.get("toggle-state", ""))]))


def click(name, menu, ident):
    try:
        bus().call_sync(name, menu, "com.canonical.dbusmenu", "Event",
                        GLib.Variant("(isvu)", (int(ident), "clicked", GLib.Variant("s", ""), int(time.time()))),
                        None, 0, 5000, None)
    except GLib.Error as e:
        # The menu no longer has an item of that number: it was built anew
        # since its layout was read, and the click reached nothing.
        if Gio.DBusError.get_remote_error(e) == "org.freedesktop.DBus.Error.InvalidArgs":
            sys.exit(3)
        raise


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    {"watch": watch, "props": props, "layout": layout, "click": click}[command](*args)
