#!/usr/bin/python3
"""A small stand-in for BlueZ (org.bluez) with heart-rate sensors, on a private D-Bus bus.

It exports one adapter (hci0) and a few Bluetooth LE devices that appear when a client starts
discovery, connect, resolve a Heart Rate service and notify Heart Rate Measurement values.
Halvo's BlueZ backend talks to it exactly as to BlueZ, because it is handed over as the system
bus (DBUS_SYSTEM_BUS_ADDRESS).

Try the application without a sensor:

    /usr/bin/python3 tools/testing/fake_bluez.py --spawn-bus
    # prints: DBUS_SYSTEM_BUS_ADDRESS=unix:path=/tmp/...; run the app with it in its environment

Tests start a dbus-daemon themselves, pass its address in DBUS_SYSTEM_BUS_ADDRESS, start this
script with --interval 0 (values only on request) and steer it through the control interface
org.halvo.FakeBlueZ at /org/halvo/FakeBlueZ (see CONTROL_XML). The script prints READY on
standard output once it owns org.bluez. When the bus daemon goes away, it waits for a new one at
the same address and starts afresh there (no devices in the tree, nothing connected, like a
restarted bluetoothd) and prints READY again.

Needs Debian's python3-gi: run it with /usr/bin/python3.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile

from gi.repository import Gio, GLib

ADAPTER_PATH = "/org/bluez/hci0"
HR_SERVICE = "0000180d-0000-1000-8000-00805f9b34fb"
HR_MEASUREMENT = "00002a37-0000-1000-8000-00805f9b34fb"
BODY_LOCATION = "00002a38-0000-1000-8000-00805f9b34fb"
BATTERY_SERVICE = "0000180f-0000-1000-8000-00805f9b34fb"
BATTERY_LEVEL = "00002a19-0000-1000-8000-00805f9b34fb"

BLUEZ_XML = """
<node>
  <interface name="org.freedesktop.DBus.ObjectManager">
    <method name="GetManagedObjects">
      <arg type="a{oa{sa{sv}}}" name="objects" direction="out"/>
    </method>
    <signal name="InterfacesAdded"><arg type="o"/><arg type="a{sa{sv}}"/></signal>
    <signal name="InterfacesRemoved"><arg type="o"/><arg type="as"/></signal>
  </interface>
  <interface name="org.bluez.Adapter1">
    <method name="StartDiscovery"/>
    <method name="StopDiscovery"/>
    <method name="SetDiscoveryFilter"><arg type="a{sv}" direction="in"/></method>
    <property name="Address" type="s" access="read"/>
    <property name="Name" type="s" access="read"/>
    <property name="Alias" type="s" access="read"/>
    <property name="Powered" type="b" access="read"/>
    <property name="Discovering" type="b" access="read"/>
  </interface>
  <interface name="org.bluez.Device1">
    <method name="Connect"/>
    <method name="Disconnect"/>
    <property name="Address" type="s" access="read"/>
    <property name="AddressType" type="s" access="read"/>
    <property name="Name" type="s" access="read"/>
    <property name="Alias" type="s" access="read"/>
    <property name="RSSI" type="n" access="read"/>
    <property name="UUIDs" type="as" access="read"/>
    <property name="Paired" type="b" access="read"/>
    <property name="Connected" type="b" access="read"/>
    <property name="ServicesResolved" type="b" access="read"/>
    <property name="Adapter" type="o" access="read"/>
  </interface>
  <interface name="org.bluez.GattService1">
    <property name="UUID" type="s" access="read"/>
    <property name="Primary" type="b" access="read"/>
    <property name="Device" type="o" access="read"/>
  </interface>
  <interface name="org.bluez.GattCharacteristic1">
    <method name="ReadValue">
      <arg type="a{sv}" direction="in"/><arg type="ay" direction="out"/>
    </method>
    <method name="StartNotify"/>
    <method name="StopNotify"/>
    <property name="UUID" type="s" access="read"/>
    <property name="Service" type="o" access="read"/>
    <property name="Flags" type="as" access="read"/>
    <property name="Notifying" type="b" access="read"/>
    <property name="Value" type="ay" access="read"/>
  </interface>
</node>
"""

CONTROL_XML = """
<node>
  <interface name="org.halvo.FakeBlueZ">
    <!-- Sends one value on a characteristic of a connected device (uuid "" = 2a37). -->
    <method name="Notify">
      <arg type="s" name="address" direction="in"/>
      <arg type="s" name="uuid" direction="in"/>
      <arg type="ay" name="value" direction="in"/>
      <arg type="b" name="sent" direction="out"/>
    </method>
    <!-- Stops (true) or resumes (false) the periodic values of a device. -->
    <method name="SetSilent">
      <arg type="s" name="address" direction="in"/><arg type="b" name="silent" direction="in"/>
    </method>
    <!-- The link drops; the device stays in the object tree and in range. -->
    <method name="DropLink"><arg type="s" name="address" direction="in"/></method>
    <!-- The device goes out of range and leaves the object tree. -->
    <method name="Vanish"><arg type="s" name="address" direction="in"/></method>
    <!-- The device is in range again; a running or the next discovery finds it. -->
    <method name="Return"><arg type="s" name="address" direction="in"/></method>
    <!-- The next `count` calls of `method` (Connect, StartNotify, StartDiscovery, ...) fail. -->
    <method name="FailNext">
      <arg type="s" name="method" direction="in"/>
      <arg type="s" name="error_name" direction="in"/>
      <arg type="s" name="message" direction="in"/>
      <arg type="u" name="count" direction="in"/>
    </method>
    <!-- How often each BlueZ method was called. -->
    <method name="Calls"><arg type="a{su}" name="calls" direction="out"/></method>
    <!-- While held (true), a connect never resolves the services (ServicesResolved stays false). -->
    <method name="HoldServices">
      <arg type="s" name="address" direction="in"/><arg type="b" name="hold" direction="in"/>
    </method>
    <!-- Whether a client holds a notification subscription on the device's 2a37. -->
    <method name="Notifying">
      <arg type="s" name="address" direction="in"/><arg type="b" name="notifying" direction="out"/>
    </method>
  </interface>
</node>
"""


def dev_path(address):
    return ADAPTER_PATH + "/dev_" + address.replace(":", "_")


class Device:
    def __init__(self, spec):
        self.address = spec.get("address", "0C:8C:DC:1A:2B:3C").upper()
        self.name = spec.get("name")
        self.hr = spec.get("hr", "1") == "1"
        rssi = spec.get("rssi", "-55")
        self.rssi = None if rssi == "none" else int(rssi)
        self.gatt = spec.get("gatt", "hr")  # hr | nohrm
        self.bpm = int(spec.get("bpm", "72"))
        self.connect_ms = int(spec.get("connect_ms", "0"))
        self.disconnect_ms = int(spec.get("disconnect_ms", "0"))
        self.hold_services = False
        self.pending_connect = None  # (invocation, timer id) of a Connect under way
        self.path = dev_path(self.address)
        self.in_range = True
        self.in_tree = False
        self.connected = False
        self.resolved = False
        self.silent = False
        self.notifying = {}  # char path -> set of senders
        self.chars = {}  # char path -> (uuid, flags)
        self.services = {}  # service path -> uuid
        self.removal = None

    def uuids(self):
        return [HR_SERVICE] if self.hr else []

    def alias(self):
        return self.name if self.name else self.address.replace(":", "-")

    def build_gatt(self):
        self.services = {self.path + "/service000c": HR_SERVICE, self.path + "/service0020": BATTERY_SERVICE}
        self.chars = {}
        if self.gatt == "hr":
            self.chars[self.path + "/service000c/char000d"] = (HR_MEASUREMENT, ["notify"])
        self.chars[self.path + "/service000c/char0010"] = (BODY_LOCATION, ["read"])
        self.chars[self.path + "/service0020/char0021"] = (BATTERY_LEVEL, ["read", "notify"])
        self.notifying = {p: set() for p in self.chars}


class FakeBluez:
    def __init__(self, conn, args):
        self.conn = conn
        self.args = args
        self.node = Gio.DBusNodeInfo.new_for_xml(BLUEZ_XML)
        self.control_node = Gio.DBusNodeInfo.new_for_xml(CONTROL_XML)
        self.devices = [Device(s) for s in args.device] or [Device({"name": "Halvo Fake HR"})]
        self.adapters = args.adapters
        self.sessions = set()
        self.registrations = {}  # path -> [registration ids]
        self.calls = {}
        self.failures = {}  # method -> [error_name, message, count]
        self.tick = 0
        self.closed = False
        if self.adapters:
            self.export(ADAPTER_PATH, {"org.bluez.Adapter1": None}, announce=False)
        conn.register_object("/", self.iface("org.freedesktop.DBus.ObjectManager"), self.on_call, None, None)
        conn.register_object("/org/halvo/FakeBlueZ", self.control_node.interfaces[0], self.on_control, None, None)
        if args.interval > 0:
            GLib.timeout_add(int(args.interval * 1000), self.on_tick)

    # --- object tree ------------------------------------------------------------------------

    def iface(self, name):
        return self.node.lookup_interface(name)

    def export(self, path, interfaces, announce=True):
        ids = []
        for name in interfaces:
            ids.append(self.conn.register_object(path, self.iface(name), self.on_call, self.on_get, None))
        self.registrations[path] = ids
        if announce:
            self.conn.emit_signal(None, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
                                  GLib.Variant("(oa{sa{sv}})", (path, self.props_of(path))))

    def unexport(self, path):
        ids = self.registrations.pop(path, None)
        if ids is None:
            return
        names = list(self.props_of(path).keys())
        for i in ids:
            self.conn.unregister_object(i)
        self.conn.emit_signal(None, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved",
                              GLib.Variant("(oas)", (path, names)))

    def device_at(self, path):
        for d in self.devices:
            if path == d.path or path.startswith(d.path + "/"):
                return d
        return None

    def device_by_address(self, address):
        for d in self.devices:
            if d.address == address.upper():
                return d
        return None

    def props_of(self, path):
        if path == ADAPTER_PATH:
            return {"org.bluez.Adapter1": {
                "Address": GLib.Variant("s", "00:1A:7D:DA:71:13"),
                "Name": GLib.Variant("s", "fake-hci0"),
                "Alias": GLib.Variant("s", "fake-hci0"),
                "Powered": GLib.Variant("b", True),
                "Discovering": GLib.Variant("b", bool(self.sessions)),
            }}
        d = self.device_at(path)
        if d is None:
            return {}
        if path == d.path:
            p = {
                "Address": GLib.Variant("s", d.address),
                "AddressType": GLib.Variant("s", "random"),
                "Alias": GLib.Variant("s", d.alias()),
                "UUIDs": GLib.Variant("as", d.uuids()),
                "Paired": GLib.Variant("b", False),
                "Connected": GLib.Variant("b", d.connected),
                "ServicesResolved": GLib.Variant("b", d.resolved),
                "Adapter": GLib.Variant("o", ADAPTER_PATH),
            }
            if d.name:
                p["Name"] = GLib.Variant("s", d.name)
            if self.sessions and d.in_range and d.rssi is not None:
                p["RSSI"] = GLib.Variant("n", d.rssi)
            return {"org.bluez.Device1": p}
        if path in d.services:
            return {"org.bluez.GattService1": {
                "UUID": GLib.Variant("s", d.services[path]),
                "Primary": GLib.Variant("b", True),
                "Device": GLib.Variant("o", d.path),
            }}
        if path in d.chars:
            uuid, flags = d.chars[path]
            return {"org.bluez.GattCharacteristic1": {
                "UUID": GLib.Variant("s", uuid),
                "Service": GLib.Variant("o", path.rsplit("/", 1)[0]),
                "Flags": GLib.Variant("as", flags),
                "Notifying": GLib.Variant("b", bool(d.notifying.get(path))),
                "Value": GLib.Variant("ay", b""),
            }}
        return {}

    def changed(self, path, iface, props, invalidated=()):
        self.conn.emit_signal(None, path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                              GLib.Variant("(sa{sv}as)", (iface, props, list(invalidated))))

    # --- behaviour --------------------------------------------------------------------------

    def appear(self, d):
        if d.removal:
            GLib.source_remove(d.removal)
            d.removal = None
        if not d.in_tree:
            d.in_tree = True
            self.export(d.path, {"org.bluez.Device1": None})
        elif d.rssi is not None:
            self.changed(d.path, "org.bluez.Device1", {"RSSI": GLib.Variant("n", d.rssi)})

    def leave_tree(self, d):
        d.removal = None
        if d.connected:
            return False
        for p in list(d.chars) + list(d.services):
            self.unexport(p)
        if d.in_tree:
            self.unexport(d.path)
            d.in_tree = False
        return False

    def drop_link(self, d):
        if not d.connected:
            return
        for p in list(d.chars) + list(d.services):
            self.unexport(p)
        d.chars, d.services, d.notifying = {}, {}, {}
        d.connected = d.resolved = False
        self.changed(d.path, "org.bluez.Device1",
                     {"Connected": GLib.Variant("b", False), "ServicesResolved": GLib.Variant("b", False)})

    def resolve(self, d):
        if not d.connected:
            return False
        d.resolved = True
        self.changed(d.path, "org.bluez.Device1", {"ServicesResolved": GLib.Variant("b", True)})
        return False

    def link_up(self, d, invocation):
        d.connected = True
        self.changed(d.path, "org.bluez.Device1", {"Connected": GLib.Variant("b", True)})
        d.build_gatt()
        for p in d.services:
            self.export(p, {"org.bluez.GattService1": None})
        for p in d.chars:
            self.export(p, {"org.bluez.GattCharacteristic1": None})
        invocation.return_value(None)
        # Like BlueZ, the reply can come before the services are resolved.
        if not d.hold_services:
            GLib.timeout_add(30, self.resolve, d)

    def finish_connect(self, d):
        invocation, _ = d.pending_connect
        d.pending_connect = None
        if d.in_range:
            self.link_up(d, invocation)
        else:
            invocation.return_dbus_error("org.bluez.Error.Failed", "le-connection-abort-by-local")
        return False

    def finish_disconnect(self, d, invocation):
        self.drop_link(d)
        invocation.return_value(None)
        return False

    def send_value(self, d, uuid, value):
        for p, (u, _) in d.chars.items():
            if u == uuid:
                self.changed(p, "org.bluez.GattCharacteristic1", {"Value": GLib.Variant("ay", bytes(value))})
                return True
        return False

    def on_tick(self):
        if self.closed:
            return False
        self.tick += 1
        for d in self.devices:
            hrm = [p for p, (u, _) in d.chars.items() if u == HR_MEASUREMENT]
            if d.connected and not d.silent and hrm and d.notifying.get(hrm[0]):
                bpm = d.bpm + (self.tick % 7) - 3
                rr = round(60000 / bpm * 1024 / 1000)
                self.send_value(d, HR_MEASUREMENT, [0x16, bpm, rr & 0xFF, rr >> 8])
        return True

    def take_failure(self, method, invocation):
        f = self.failures.get(method)
        if not f or f[2] == 0:
            return False
        f[2] -= 1
        invocation.return_dbus_error(f[0], f[1])
        return True

    def on_get(self, conn, sender, path, iface, prop):
        # None for an absent property (a nameless device's Name): GDBus answers with an error.
        return self.props_of(path).get(iface, {}).get(prop)

    def on_call(self, conn, sender, path, iface, method, params, invocation):
        self.calls[method] = self.calls.get(method, 0) + 1
        if self.take_failure(method, invocation):
            return
        if method == "GetManagedObjects":
            tree = {}
            for p in self.registrations:
                tree[p] = self.props_of(p)
            invocation.return_value(GLib.Variant("(a{oa{sa{sv}}})", (tree,)))
        elif method == "SetDiscoveryFilter":
            invocation.return_value(None)
        elif method == "StartDiscovery":
            if sender in self.sessions:
                invocation.return_dbus_error("org.bluez.Error.InProgress", "Operation already in progress")
                return
            first = not self.sessions
            self.sessions.add(sender)
            if first:
                self.changed(ADAPTER_PATH, "org.bluez.Adapter1", {"Discovering": GLib.Variant("b", True)})
            for d in self.devices:
                if d.in_range:
                    self.appear(d)
            invocation.return_value(None)
        elif method == "StopDiscovery":
            if sender not in self.sessions:
                invocation.return_dbus_error("org.bluez.Error.Failed", "No discovery started")
                return
            self.sessions.discard(sender)
            if not self.sessions:
                self.changed(ADAPTER_PATH, "org.bluez.Adapter1", {"Discovering": GLib.Variant("b", False)})
                for d in self.devices:
                    if d.in_tree:
                        self.changed(d.path, "org.bluez.Device1", {}, ["RSSI"])
                        if self.args.temporary_timeout > 0 and not d.connected:
                            d.removal = GLib.timeout_add(int(self.args.temporary_timeout * 1000),
                                                         self.leave_tree, d)
            invocation.return_value(None)
        elif method == "Connect":
            d = self.device_at(path)
            if d.connected:
                invocation.return_dbus_error("org.bluez.Error.AlreadyConnected", "Already Connected")
                return
            if d.pending_connect:
                invocation.return_dbus_error("org.bluez.Error.InProgress", "In Progress")
                return
            if not d.in_range:
                invocation.return_dbus_error("org.bluez.Error.Failed", "le-connection-abort-by-local")
                return
            if d.connect_ms > 0:
                d.pending_connect = (invocation, GLib.timeout_add(d.connect_ms, self.finish_connect, d))
            else:
                self.link_up(d, invocation)
        elif method == "Disconnect":
            d = self.device_at(path)
            if d.pending_connect:
                # As in BlueZ, a Disconnect cancels a Connect under way.
                pending, timer = d.pending_connect
                d.pending_connect = None
                GLib.source_remove(timer)
                pending.return_dbus_error("org.bluez.Error.Failed", "le-connection-abort-by-local")
            if d.disconnect_ms > 0:
                GLib.timeout_add(d.disconnect_ms, self.finish_disconnect, d, invocation)
            else:
                self.drop_link(d)
                invocation.return_value(None)
        elif method == "StartNotify":
            d = self.device_at(path)
            senders = d.notifying.setdefault(path, set())
            if sender in senders:
                invocation.return_dbus_error("org.bluez.Error.InProgress", "Operation already in progress")
                return
            first = not senders
            senders.add(sender)
            if first:
                self.changed(path, "org.bluez.GattCharacteristic1", {"Notifying": GLib.Variant("b", True)})
            invocation.return_value(None)
        elif method == "StopNotify":
            d = self.device_at(path)
            d.notifying.get(path, set()).discard(sender)
            invocation.return_value(None)
        elif method == "ReadValue":
            d = self.device_at(path)
            uuid = d.chars[path][0]
            invocation.return_value(GLib.Variant("(ay)", (bytes([1] if uuid == BODY_LOCATION else [87]),)))
        else:
            invocation.return_dbus_error("org.bluez.Error.NotSupported", "Not supported")

    def on_control(self, conn, sender, path, iface, method, params, invocation):
        if method == "FailNext":
            m, name, message, count = params.unpack()
            self.failures[m] = [name, message, count]
            invocation.return_value(None)
            return
        if method == "Calls":
            invocation.return_value(GLib.Variant("(a{su})", (self.calls,)))
            return
        args = params.unpack()
        d = self.device_by_address(args[0])
        if d is None:
            invocation.return_dbus_error("org.halvo.FakeBlueZ.Error.UnknownDevice", args[0])
            return
        if method == "Notify":
            sent = d.connected and self.send_value(d, args[1] or HR_MEASUREMENT, args[2])
            invocation.return_value(GLib.Variant("(b)", (sent,)))
        elif method == "SetSilent":
            d.silent = args[1]
            invocation.return_value(None)
        elif method == "DropLink":
            self.drop_link(d)
            invocation.return_value(None)
        elif method == "Vanish":
            d.in_range = False
            self.drop_link(d)
            self.leave_tree(d)
            invocation.return_value(None)
        elif method == "Return":
            d.in_range = True
            if self.sessions:
                self.appear(d)
            invocation.return_value(None)
        elif method == "HoldServices":
            d.hold_services = args[1]
            invocation.return_value(None)
        elif method == "Notifying":
            on = any(d.notifying.get(p) for p, (u, _) in d.chars.items() if u == HR_MEASUREMENT)
            invocation.return_value(GLib.Variant("(b)", (on,)))


def parse_device(text):
    spec = {}
    for part in text.split(","):
        if not part:
            continue
        key, sep, value = part.partition("=")
        if not sep:
            raise argparse.ArgumentTypeError("expected key=value in %r" % part)
        spec[key.strip()] = value.strip()
    return spec


def spawn_bus():
    """Starts a private dbus-daemon that allows everything and activates nothing."""
    folder = tempfile.mkdtemp(prefix="fake-bluez-")
    os.mkdir(os.path.join(folder, "services"))
    config = os.path.join(folder, "bus.conf")
    with open(config, "w") as f:
        f.write("<busconfig><type>session</type><listen>unix:dir=%s</listen>"
                "<servicedir>%s/services</servicedir><policy context=\"default\">"
                "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                "<allow own=\"*\"/></policy></busconfig>" % (folder, folder))
    daemon = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"],
                              stdout=subprocess.PIPE, text=True)
    address = daemon.stdout.readline().strip()
    if not address:
        sys.exit("dbus-daemon did not start")
    return daemon, address, folder


def main():
    parser = argparse.ArgumentParser(
        description="A stand-in for BlueZ with Bluetooth LE heart-rate sensors, on a private D-Bus bus.",
        epilog="Example: /usr/bin/python3 tools/testing/fake_bluez.py --spawn-bus, then start the "
               "application with the printed DBUS_SYSTEM_BUS_ADDRESS in its environment, scan and connect "
               "to \"Halvo Fake HR\".")
    parser.add_argument("--spawn-bus", action="store_true",
                        help="start a private dbus-daemon and print its address (for trying the application)")
    parser.add_argument("--bus", help="bus address to serve on (default: DBUS_SYSTEM_BUS_ADDRESS)")
    parser.add_argument("--adapters", type=int, choices=(0, 1), default=1, help="0: BlueZ without an adapter")
    parser.add_argument("--device", type=parse_device, action="append", default=[],
                        help="a device, as key=value pairs joined by commas: address=0C:8C:DC:1A:2B:3C, "
                             "name=TEXT (leave out for a nameless device), hr=1|0 (advertises the Heart Rate "
                             "service), rssi=-55|none, gatt=hr|nohrm (nohrm: no 2a37 characteristic), bpm=72, "
                             "connect_ms=0 and disconnect_ms=0 (how long Connect and Disconnect take). "
                             "Repeat for more devices. Default: one sensor named \"Halvo Fake HR\".")
    parser.add_argument("--interval", type=float, default=1.0,
                        help="seconds between heart-rate values of each subscribed sensor (0: only on request)")
    parser.add_argument("--temporary-timeout", type=float, default=30.0,
                        help="seconds after discovery stops until unconnected devices leave the tree (0: never)")
    args = parser.parse_args()

    daemon = None
    folder = None
    address = args.bus or os.environ.get("DBUS_SYSTEM_BUS_ADDRESS")
    if args.spawn_bus:
        daemon, address, folder = spawn_bus()
        print("DBUS_SYSTEM_BUS_ADDRESS=" + address, flush=True)
    if not address:
        sys.exit("no bus: give --bus, set DBUS_SYSTEM_BUS_ADDRESS, or use --spawn-bus")

    loop = GLib.MainLoop()
    state = {"fake": None, "owner": 0}

    def acquired(*_):
        print("READY", flush=True)

    def lost(conn, _name):
        if conn is None or conn.is_closed():
            return  # the bus went away; closed() takes over
        print("lost the name org.bluez (is another BlueZ on this bus?)", file=sys.stderr, flush=True)
        loop.quit()

    def closed(*_):
        state["fake"].closed = True
        Gio.bus_unown_name(state["owner"])
        GLib.timeout_add(50, serve)

    def serve():
        try:
            conn = Gio.DBusConnection.new_for_address_sync(
                address,
                Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
                None, None)
        except GLib.Error:
            if state["fake"] is None:
                raise
            return True  # the bus is not back yet: try again
        conn.set_exit_on_close(False)
        conn.connect("closed", closed)
        state["fake"] = FakeBluez(conn, args)
        state["owner"] = Gio.bus_own_name_on_connection(conn, "org.bluez", Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                                                        acquired, lost)
        return False

    serve()
    for s in (signal.SIGINT, signal.SIGTERM):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, s, loop.quit)
    try:
        loop.run()
    finally:
        state["fake"] = None
        if daemon:
            daemon.terminate()
            daemon.wait()
        if folder:
            shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
