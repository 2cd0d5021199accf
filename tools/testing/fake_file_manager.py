#!/usr/bin/python3
"""org.freedesktop.FileManager1 for tests, on the bus of $DBUS_SESSION_BUS_ADDRESS.

Prints "ready" once it owns the name and "ShowItems URI ..." for every call."""
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startupId" direction="in"/></method>
  <method name="ShowFolders"><arg type="as" name="uris" direction="in"/><arg type="s" name="startupId" direction="in"/></method>
</interface></node>"""


def on_call(conn, sender, path, iface, method, params, inv):
    uris, _ = params.unpack()
    print(method + " " + " ".join(uris), flush=True)
    inv.return_value(None)


def on_bus(conn, name):
    conn.register_object("/org/freedesktop/FileManager1", Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], on_call, None, None)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE, on_bus,
                 lambda c, n: print("ready", flush=True), lambda c, n: sys.exit(1))
GLib.MainLoop().run()
