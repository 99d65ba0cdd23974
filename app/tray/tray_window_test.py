"""The tray of the real program, clicked as a tray host does: with a StatusNotifierWatcher stand-in
on the private session bus, the program's menu is read with GetLayout and its entries clicked with
Event. "Open Brennoak" shows the hidden main window again, "New vorle…" reaches the main page as
"new-vorle", "Quit" opens the quit dialog. Runs inside Xvfb on a private
session bus (see page/tests/run_in_session.sh)."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.environ["BRENNOAK_SOURCE_DIR"], "page", "tests"))
from harness import Page, check, finish, wait_for  # noqa: E402

BIN, WORK = sys.argv[1], sys.argv[2]

try:
    import dbus
except ImportError:
    # python3-dbus belongs to the system's python; another python3 may come first on PATH.
    if os.path.exists("/usr/bin/python3") and os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    print("skipped: python3-dbus is not installed")
    sys.exit(77)
for tool in ("xwininfo",):
    if subprocess.run(["sh", "-c", "command -v " + tool], capture_output=True).returncode != 0:
        print("skipped: %s is not installed" % tool)
        sys.exit(77)

record = os.path.join(WORK, "watcher.record")
watcher_out = open(os.path.join(WORK, "watcher.out"), "w+")
watcher = subprocess.Popen(
    ["/usr/bin/python3", os.path.join(os.environ["BRENNOAK_SOURCE_DIR"], "tests", "support",
                                      "fake_status_notifier_watcher.py"), "host", record],
    stdout=watcher_out, stderr=subprocess.STDOUT)


def watcher_ready():
    watcher_out.seek(0)
    return "ready" in watcher_out.read()


if not wait_for(watcher_ready, 20):
    print("skipped: the StatusNotifierWatcher stand-in did not start")
    watcher.kill()
    sys.exit(77)

bus = dbus.SessionBus()
MENU = "com.canonical.dbusmenu"


def item_name():
    try:
        lines = [l.strip() for l in open(record) if l.strip()]
    except OSError:
        return None
    return lines[-1] if lines else None


def layout(name):
    menu = bus.get_object(name, "/MenuBar", introspect=False)
    return menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)


def entries(node):
    """(id, label) of every entry under a layout node, depth first."""
    ident, props, children = node
    out = []
    if "label" in props:
        out.append((int(ident), str(props["label"])))
    for child in children:
        out.extend(entries(child))
    return out


def click(name, ident):
    menu = bus.get_object(name, "/MenuBar", introspect=False)
    menu.Event(dbus.Int32(ident), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
               dbus_interface=MENU, signature="isvu")


COVER = """
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, GLib
w = Gtk.Window(title="cover")
w.set_default_size(900, 800)
w.connect("map-event", lambda *a: print("ready", flush=True))
w.show_all()
Gtk.main()
"""


def stacking():
    """Where the main window is against the covering one, from the root's children. xwininfo
    lists them top-most first."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    order = []
    for line in tree.splitlines():
        m = re.match(r'     (0x[0-9a-f]+) "(Brennoak|cover)": \(.*\)  (\d+)x(\d+)', line)
        if m and int(m.group(3)) > 100:
            order.append(m.group(2))
    if order.count("Brennoak") != 1 or order.count("cover") != 1:
        return "unreadable: %r" % order
    return "main above cover" if order.index("Brennoak") < order.index("cover") else "main below cover"


def dialog_windows():
    """The dialog windows on the screen: top-level windows titled "Brennoak" of the dialog's
    width that are mapped."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    found = []
    for line in tree.splitlines():
        m = re.match(r'\s+(0x[0-9a-f]+) "Brennoak": \(.*\)  420x(\d+)', line)
        if not m:
            continue
        info = subprocess.run(["xwininfo", "-id", m.group(1)], capture_output=True, text=True).stdout
        if "Map State: IsViewable" in info:
            found.append(m.group(1))
    return found


def drive(p):
    name = wait_for(item_name, 30)
    check(name is not None and name.startswith("org.kde.StatusNotifierItem-"),
          "the program registers its tray item with the watcher: %r" % name)
    if name is None:
        print(open(p.log).read()[-3000:])
        return

    def menu_ready():
        try:
            got = dict((label, ident) for ident, label in entries(layout(name)[1]))
        except dbus.DBusException:
            return None
        return got if "Quit" in got else None
    ids = wait_for(menu_ready, 20) or {}
    for label in ("Open Brennoak", "New vorle…", "Quit"):
        if not check(label in ids, "the tray menu has %r: %r" % (label, ids)):
            return

    # Open Brennoak: the main window comes above a window that covers it. (Bare Xvfb has no
    # window manager, so closing main, which minimises it, changes nothing to look at.)
    cover = subprocess.Popen(["/usr/bin/python3", "-c", COVER], stdout=subprocess.PIPE, text=True)
    try:
        check(cover.stdout.readline().strip() == "ready", "the covering window is shown")
        check(wait_for(lambda: stacking() == "main below cover", 20),
              "the covering window starts above main: %s" % stacking())
        click(name, ids["Open Brennoak"])
        check(wait_for(lambda: stacking() == "main above cover", 20),
              "Open Brennoak brings the main window forward: %s" % stacking())
    finally:
        cover.kill()
        cover.wait()

    # New vorle…: one "new-vorle" with a null payload on main.
    p.js("window.__got = []; __BRENNOAK__.listen('new-vorle', e => window.__got.push(e.payload));")
    click(name, ids["New vorle…"])
    got = wait_for(lambda: p.js("return window.__got") or None, 20)
    check(got == [None], "New vorle… sends new-vorle with no payload to main: %r" % got)

    # Quit: the quit dialog opens and the program goes on.
    click(name, ids["Quit"])

    def confirm_open():
        labels = p.invoke("test_windows").get("ok") or []
        return labels if any(l.startswith("confirm-") for l in labels) else None
    labels = wait_for(confirm_open, 20)
    check(labels is not None, "Quit opens the quit dialog: %r" % p.invoke("test_windows"))
    # A window the program lists is not yet one the user sees: the dialog is mapped on the
    # screen within 4 s of the click.
    mapped = wait_for(lambda: dialog_windows() or None, 1)
    check(mapped is not None, "Quit's dialog window is on the screen within 4 s: %s" %
          subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout[-3000:])
    got = p.js("return window.__got")
    check(got == [None], "no second new-vorle reached main: %r" % got)
    log = open(p.log, errors="replace").read()
    check("AddressSanitizer" not in log and "runtime error:" not in log,
          "no sanitizer report in the program's log: %s" % log[-3000:])


p = None
try:
    p = Page(BIN, WORK)
    drive(p)
finally:
    if p is not None:
        p.close()
    watcher.kill()
    watcher.wait()
finish()
