#!/usr/bin/python3
"""A small stand-in for logind's Inhibit on the bus of DBUS_SYSTEM_BUS_ADDRESS.

usage: fake_logind.py MODE EVENTS_FILE
  normal   each Inhibit answers the write end of a fresh pipe; the read end is watched, and the
           release (end of file: every copy of the write end closed) is recorded
  refuse   each Inhibit is refused with an access error
  silent   each Inhibit is recorded and never answered
Each event is one JSON line appended to EVENTS_FILE:
  {"event": "inhibit", "n": N, "args": [what, who, why, mode], "pid": CALLER_PID}
  {"event": "released", "n": N}
"""
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

MODE = sys.argv[1]
EVENTS = sys.argv[2]
NAME = "org.freedesktop.login1"
PATH = "/org/freedesktop/login1"
MANAGER = "org.freedesktop.login1.Manager"


def record(entry):
    with open(EVENTS, "a") as out:
        out.write(json.dumps(entry) + "\n")


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.count = 0
        self.pending = []

    @dbus.service.method(MANAGER, in_signature="ssss", out_signature="h", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def Inhibit(self, what, who, why, mode, sender=None, reply=None, error=None):
        self.count += 1
        n = self.count
        daemon = self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        pid = int(daemon.GetConnectionUnixProcessID(sender, dbus_interface="org.freedesktop.DBus"))
        record({"event": "inhibit", "n": n, "args": [str(what), str(who), str(why), str(mode)],
                "pid": pid})
        if MODE == "refuse":
            error(dbus.exceptions.DBusException("Permission denied",
                                                name="org.freedesktop.DBus.Error.AccessDenied"))
            return
        if MODE == "silent":
            self.pending.append((reply, error))
            return
        read_end, write_end = os.pipe()

        def released(fd, condition):
            if condition & (GLib.IO_HUP | GLib.IO_ERR) or not os.read(fd, 1):
                record({"event": "released", "n": n})
                os.close(fd)
                return False
            return True

        GLib.io_add_watch(read_end, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, released)
        answer = dbus.types.UnixFd(write_end)  # holds its own copy
        os.close(write_end)
        reply(answer)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    manager = Manager(bus)
    _name = dbus.service.BusName(NAME, bus)
    record({"event": "ready"})
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
