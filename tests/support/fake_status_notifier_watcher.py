#!/usr/bin/python3
"""A StatusNotifierWatcher stand-in on the session bus of DBUS_SESSION_BUS_ADDRESS.

usage: fake_status_notifier_watcher.py MODE RECORD_FILE
  host      registrations are accepted; IsStatusNotifierHostRegistered is true
  no-host   registrations are accepted; IsStatusNotifierHostRegistered is false
  refuse    registrations are refused with the error org.example.Watcher.Refused
  hang      registrations are recorded and never answered
  not-bool  IsStatusNotifierHostRegistered answers a string
Each RegisterStatusNotifierItem argument is appended to RECORD_FILE as a line, before it is
answered. "ready" is printed once the name is owned.
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

MODE = sys.argv[1]
RECORD = sys.argv[2]
IFACE = "org.kde.StatusNotifierWatcher"
PROPS = "org.freedesktop.DBus.Properties"


class Refused(dbus.exceptions.DBusException):
    _dbus_error_name = "org.example.Watcher.Refused"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.pending = []

    @dbus.service.method(IFACE, in_signature="s", out_signature="",
                         async_callbacks=("reply", "error"))
    def RegisterStatusNotifierItem(self, service, reply, error):
        with open(RECORD, "a") as f:
            f.write(service + "\n")
        if MODE == "refuse":
            error(Refused("the stand-in refuses every item"))
        elif MODE == "hang":
            self.pending.append((reply, error))
        else:
            reply()

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if name == "IsStatusNotifierHostRegistered":
            if MODE == "not-bool":
                return dbus.String("yes", variant_level=1)
            return dbus.Boolean(MODE != "no-host", variant_level=1)
        if name == "ProtocolVersion":
            return dbus.Int32(0, variant_level=1)
        raise dbus.exceptions.DBusException("no property " + name,
                                            name="org.freedesktop.DBus.Error.UnknownProperty")


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    name = dbus.service.BusName("org.kde.StatusNotifierWatcher", bus, do_not_queue=True)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del watcher, name


main()
