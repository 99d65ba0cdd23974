#!/usr/bin/python3
"""A desktop portal on the session bus that answers only the colour-scheme setting: 1 (the
desktop prefers dark)."""
import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()


class Settings(dbus.service.Object):
    @dbus.service.method("org.freedesktop.portal.Settings", in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        if namespace == "org.freedesktop.appearance" and key == "color-scheme":
            return dbus.UInt32(1, variant_level=1)
        raise dbus.exceptions.DBusException("unknown setting", name="org.freedesktop.portal.Error.NotFound")

    @dbus.service.method("org.freedesktop.portal.Settings", in_signature="s", out_signature="a{sa{sv}}")
    def ReadOne(self, key):
        return {}


name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
Settings(bus, "/org/freedesktop/portal/desktop")
GLib.MainLoop().run()
