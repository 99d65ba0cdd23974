#!/usr/bin/python3
"""A small Secret Service on the session bus of DBUS_SESSION_BUS_ADDRESS, for the failure cases
a real keyring does not show on demand.

usage: fake_secret_service.py MODE STATE_FILE [NAME=HEX]
  normal       a working store with one unlocked collection
  locked       the collection and its items are locked and cannot be unlocked
  dismiss      unlocking asks for a prompt, which the user dismisses
  duplicate    CreateItem never replaces, so writing a name twice gives two matching items
  other-bytes  every secret read comes back with its last byte changed
After every change the items are written to STATE_FILE as JSON (label, attributes, content
type, secret in hex), so a test can see exactly what the client stored. NAME=HEX starts the
store with one item of this program for the entry NAME.
"""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

MODE = sys.argv[1]
STATE_FILE = sys.argv[2]

SERVICE = "org.freedesktop.Secret.Service"
COLLECTION = "org.freedesktop.Secret.Collection"
ITEM = "org.freedesktop.Secret.Item"
PROMPT = "org.freedesktop.Secret.Prompt"
PROPS = "org.freedesktop.DBus.Properties"
ROOT = "/org/freedesktop/secrets"
COLL_PATH = ROOT + "/collection/login"
SESSION_PATH = ROOT + "/session/1"

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
locked = MODE in ("locked", "dismiss")
items = {}  # path -> Item
counter = [0]


def save():
    state = []
    for path, it in sorted(items.items()):
        state.append({"path": path, "label": it.label, "attributes": it.attributes,
                      "content_type": it.content_type, "secret": it.secret.hex()})
    with open(STATE_FILE + ".new", "w") as f:
        json.dump(state, f)
    import os
    os.replace(STATE_FILE + ".new", STATE_FILE)


class Props(dbus.service.Object):
    iface = ""

    def props(self):
        return {}

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        return self.props()[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return dbus.Dictionary(self.props(), signature="sv")

    @dbus.service.method(PROPS, in_signature="ssv", out_signature="")
    def Set(self, iface, name, value):
        pass


def secret_struct(it):
    value = it.secret
    if MODE == "other-bytes" and value:
        value = value[:-1] + bytes([value[-1] ^ 1])
    return dbus.Struct((dbus.ObjectPath(SESSION_PATH), dbus.ByteArray(b""), dbus.ByteArray(value),
                        dbus.String(it.content_type)), signature="oayays")


class Item(Props):
    def __init__(self, path, label, attributes, secret, content_type):
        super().__init__(bus, path)
        self.path = path
        self.label = label
        self.attributes = attributes
        self.secret = secret
        self.content_type = content_type

    def props(self):
        return {"Locked": dbus.Boolean(locked), "Label": dbus.String(self.label),
                "Attributes": dbus.Dictionary(self.attributes, signature="ss"),
                "Created": dbus.UInt64(0), "Modified": dbus.UInt64(0)}

    @dbus.service.method(ITEM, in_signature="", out_signature="o")
    def Delete(self):
        if locked:
            raise dbus.exceptions.DBusException("item is locked",
                                                name="org.freedesktop.Secret.Error.IsLocked")
        del items[self.path]
        self.remove_from_connection()
        save()
        return dbus.ObjectPath("/")

    @dbus.service.method(ITEM, in_signature="o", out_signature="(oayays)")
    def GetSecret(self, session):
        if locked:
            raise dbus.exceptions.DBusException("item is locked",
                                                name="org.freedesktop.Secret.Error.IsLocked")
        return secret_struct(self)


class Prompt(Props):
    @dbus.service.method(PROMPT, in_signature="s", out_signature="")
    def Prompt(self, window_id):
        GLib.idle_add(lambda: self.Completed(True, dbus.Array([], signature="o", variant_level=1)))

    @dbus.service.method(PROMPT, in_signature="", out_signature="")
    def Dismiss(self):
        self.Completed(True, dbus.Array([], signature="o", variant_level=1))

    @dbus.service.signal(PROMPT, signature="bv")
    def Completed(self, dismissed, result):
        pass


def matching(attributes):
    return [p for p, it in sorted(items.items())
            if all(it.attributes.get(k) == v for k, v in attributes.items())]


class Collection(Props):
    def props(self):
        return {"Locked": dbus.Boolean(locked), "Label": dbus.String("Login"),
                "Items": dbus.Array([dbus.ObjectPath(p) for p in sorted(items)], signature="o"),
                "Created": dbus.UInt64(0), "Modified": dbus.UInt64(0)}

    @dbus.service.method(COLLECTION, in_signature="a{sv}(oayays)b", out_signature="oo",
                         byte_arrays=True)
    def CreateItem(self, properties, secret, replace):
        if locked:
            raise dbus.exceptions.DBusException("collection is locked",
                                                name="org.freedesktop.Secret.Error.IsLocked")
        label = str(properties.get("org.freedesktop.Secret.Item.Label", ""))
        attributes = {str(k): str(v) for k, v in
                      properties.get("org.freedesktop.Secret.Item.Attributes", {}).items()}
        value = bytes(secret[2])
        content_type = str(secret[3])
        if replace and MODE != "duplicate":
            for p in matching(attributes):
                if items[p].attributes == attributes:
                    it = items[p]
                    it.label, it.secret, it.content_type = label, value, content_type
                    save()
                    return (dbus.ObjectPath(p), dbus.ObjectPath("/"))
        counter[0] += 1
        path = COLL_PATH + "/" + str(counter[0])
        items[path] = Item(path, label, attributes, value, content_type)
        save()
        return (dbus.ObjectPath(path), dbus.ObjectPath("/"))

    @dbus.service.method(COLLECTION, in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, attributes):
        return dbus.Array([dbus.ObjectPath(p) for p in matching(attributes)], signature="o")


class Service(Props):
    def props(self):
        return {"Collections": dbus.Array([dbus.ObjectPath(COLL_PATH)], signature="o")}

    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, value):
        if algorithm != "plain":
            raise dbus.exceptions.DBusException("only plain",
                                                name="org.freedesktop.DBus.Error.NotSupported")
        return (dbus.String("", variant_level=1), dbus.ObjectPath(SESSION_PATH))

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        found = dbus.Array([dbus.ObjectPath(p) for p in matching(attributes)], signature="o")
        empty = dbus.Array([], signature="o")
        return (empty, found) if locked else (found, empty)

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        if MODE == "locked":
            return (dbus.Array([], signature="o"), dbus.ObjectPath("/"))
        if MODE == "dismiss":
            counter[0] += 1
            path = ROOT + "/prompt/" + str(counter[0])
            Prompt(bus, path)
            return (dbus.Array([], signature="o"), dbus.ObjectPath(path))
        return (dbus.Array(objects, signature="o"), dbus.ObjectPath("/"))

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Lock(self, objects):
        return (dbus.Array([], signature="o"), dbus.ObjectPath("/"))

    @dbus.service.method(SERVICE, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, paths, session):
        if locked:
            raise dbus.exceptions.DBusException("item is locked",
                                                name="org.freedesktop.Secret.Error.IsLocked")
        out = dbus.Dictionary({}, signature="o(oayays)")
        for p in paths:
            if p in items:
                out[dbus.ObjectPath(p)] = secret_struct(items[p])
        return out

    @dbus.service.method(SERVICE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        return dbus.ObjectPath(COLL_PATH if name == "default" else "/")


class Session(Props):
    @dbus.service.method("org.freedesktop.Secret.Session", in_signature="", out_signature="")
    def Close(self):
        pass


Service(bus, ROOT)
Collection(bus, COLL_PATH)
Session(bus, SESSION_PATH)
if len(sys.argv) > 3:
    entry, value = sys.argv[3].split("=", 1)
    counter[0] += 1
    path = COLL_PATH + "/" + str(counter[0])
    items[path] = Item(path, "keyring:" + entry + "@brennoak",
                       {"service": "brennoak", "username": entry}, bytes.fromhex(value),
                       "application/octet-stream")
save()
name = dbus.service.BusName("org.freedesktop.secrets", bus, do_not_queue=True)
GLib.MainLoop().run()
