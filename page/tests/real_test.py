"""The page against the real application (no script): a first start shows the welcome page,
plugging in a vorle ends on the main window with that vorle selected, a second vorle is made,
renamed, ejected, mounted and removed, the stop and quit dialogs answer from the real commands,
the share popup puts the served vorle's link and its QR image on the real clipboard (read back
with xclip and zbarimg) and its window has its title and size, and with a desktop that prefers
dark the page is dark. Skipped while the program does not answer the window and receiving
commands yet, or without xclip, zbarimg or xdotool."""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from harness import Page, check, finish, request, wait_for  # noqa: E402

BIN, WORK = sys.argv[1], sys.argv[2]
HOME = os.path.join(WORK, "home")
BOOKMARKS = os.path.join(HOME, ".config", "gtk-3.0", "bookmarks")


def bookmarked(name):
    try:
        return any(line.rstrip("\n").endswith(" " + name) for line in open(BOOKMARKS, encoding="utf-8"))
    except OSError:
        return False


def click_css(p, css):
    """Clicks the element through WebDriver, as a user would."""
    ref = p.element(css)
    if not ref:
        return False
    r = request("POST", p.s + "/element/%s/click" % ref, {})
    return not (isinstance(r.get("value"), dict) and "error" in r["value"])


def own_id(p, name):
    rows = p.invoke("vorles").get("ok") or []
    return next((r["id"] for r in rows if r["name"] == name), None)


def clipboard(kind):
    """What the real clipboard holds as kind, read by another X client."""
    r = subprocess.run(["xclip", "-selection", "clipboard", "-t", kind, "-o"], capture_output=True, timeout=20)
    return r.stdout if r.returncode == 0 else None


def share_flows(p):
    """The share popup against the real sharing service, loaded in the main window: the link it
    shows and its two copy buttons, read back from the X clipboard; then the popup's own window."""
    vid = own_id(p, "Field notes")
    check(vid is not None, "share: the vorle's id")

    def served_link():
        view = p.invoke("share_view", {"vorleId": vid}).get("ok")
        return view.get("link") if isinstance(view, dict) else None
    link = wait_for(served_link, 60, 0.25)
    if not check(isinstance(link, str) and link.startswith("https://"),
                 "share: the served vorle has a link: %r (%r; %r)" % (link, p.invoke("share_view", {"vorleId": vid}), p.invoke("vorles"))):
        return
    p.open("#share/" + vid)
    check(p.wait_text("Share Brennoak"), "share: the popup: %r" % p.text())
    check(wait_for(lambda: p.js("const f = document.querySelector('.link-field'); return f ? f.value : null") == link),
          "share: the popup shows the link")
    check(wait_for(lambda: p.js("return !!document.querySelector('.qr svg path')")), "share: the QR picture is shown")

    p.click_text("Copy")
    check(p.wait_text("Link copied."), "share: copied: %r" % p.text())
    got = clipboard("UTF8_STRING")
    check(got is not None and got.decode() == link, "share: exactly the link is on the clipboard: %r" % got)

    # Without a mail program the words say what to do, never the desktop's own reason.
    p.click_text("Send by email")
    check(wait_for(lambda: any(w in (p.text() or "") for w in ("Your mail program should open now.",
                                                                 "No mail program to open: copy the link and send it yourself."))),
          "send by email: plain words: %r" % p.text())
    check("Operation not supported" not in (p.text() or ""), "send by email: no technical reason shown")

    p.click_text("Copy QR image")
    check(p.wait_text("QR image copied."), "share: QR copied: %r" % p.text())
    png = clipboard("image/png")
    check(png is not None and png[:8] == b"\x89PNG\r\n\x1a\n", "share: a PNG is on the clipboard")
    if png:
        image = os.path.join(WORK, "clipboard-qr.png")
        with open(image, "wb") as f:
            f.write(png)
        decoded = subprocess.run(["zbarimg", "--raw", "-q", image], capture_output=True, text=True, timeout=20)
        check(decoded.stdout.rstrip("\n") == link, "share: the QR image reads back as the link: %r" % decoded.stdout)

    # The popup's own window, as the share button opens it.
    p.open("")
    check(wait_for(lambda: p.text(".view-header h1") == "Field notes", 20), "share: back on the main window")
    check("ok" in p.invoke("open_share", {"vorleId": vid}), "share: open_share answers")

    def share_window():
        r = subprocess.run(["xdotool", "search", "--name", "^Share .*Field notes"], capture_output=True, text=True)
        ids = r.stdout.split()
        return ids[0] if ids else None
    win = wait_for(share_window, 20)
    if not check(win is not None, "share: a share window is shown"):
        return
    title = subprocess.run(["xdotool", "getwindowname", win], capture_output=True, text=True).stdout.rstrip("\n")
    check(title == "Share \u201cField notes\u201d", "share: the window's title: %r" % title)
    geometry = subprocess.run(["xdotool", "getwindowgeometry", win], capture_output=True, text=True).stdout
    check("Geometry: 400x560" in geometry, "share: the window is 400 x 560: %r" % geometry)


def more_flows(p):
    """A second vorle made, renamed, ejected, mounted and removed through the window, each step
    read back from its folder and the file manager's bookmarks; then the dialogs against the real
    commands."""
    brennoak = os.path.join(HOME, "Brennoak")
    check(os.path.isfile(os.path.join(brennoak, "Field notes", ".brennoak-drive")), "the first vorle's folder and marker")
    check(bookmarked("Field notes"), "the first vorle is bookmarked")

    p.click_text("+ New vorle\u2026")
    check(wait_for(lambda: p.element("#new-vorle-name") is not None), "the new-vorle form")
    p.type_into("#new-vorle-name", "Spare")
    p.click_text("Make it")
    check(wait_for(lambda: p.text(".view-header h1") == "Spare", 30), "the new vorle is selected: %r" % p.text(".view-header h1"))
    check(os.path.isfile(os.path.join(brennoak, "Spare", ".brennoak-drive")), "its folder and marker")

    p.click_text("\u22ef")
    p.click_text("Rename\u2026")
    check(wait_for(lambda: p.element("#rename-field") is not None), "the rename field")
    p.type_into("#rename-field", "Old letters")
    p.click_text("Rename", ".ask button")
    check(wait_for(lambda: p.text(".view-header h1") == "Old letters", 30), "renamed: %r" % p.text(".view-header h1"))
    check(wait_for(lambda: os.path.isdir(os.path.join(brennoak, "Old letters"))) and
          not os.path.exists(os.path.join(brennoak, "Spare")), "the folder moved: %r" % os.listdir(brennoak))
    check(wait_for(lambda: bookmarked("Old letters") and not bookmarked("Spare")), "the bookmark follows the name")

    pill = "[data-menu-button='mount']"
    check("Mounted" in (p.text(pill) or ""), "mounted at first: %r" % p.text(pill))
    click_css(p, pill)
    p.click_text("Eject (keeps sharing)")
    check(wait_for(lambda: "Ejected" in (p.text(pill) or ""), 20), "ejected: %r" % p.text(pill))
    check(wait_for(lambda: not bookmarked("Old letters")), "no bookmark once ejected")
    check(os.path.isdir(os.path.join(brennoak, "Old letters")), "ejecting keeps the folder")
    click_css(p, pill)
    p.click_text("Mount")
    check(wait_for(lambda: "Mounted" in (p.text(pill) or ""), 20), "mounted again: %r" % p.text(pill))
    check(wait_for(lambda: bookmarked("Old letters")), "bookmarked again")

    p.click_text("\u22ef")
    p.click_text("Remove this vorle\u2026")
    check(p.wait_text("Remove \u201c\u2068Old letters\u2069\u201d?") or p.wait_text("Remove \u201cOld letters\u201d?", seconds=1),
          "the remove question: %r" % p.text(".ask"))
    p.click_text("Remove", ".ask button")
    check(wait_for(lambda: p.text(".view-header h1") == "Field notes", 30), "after removal the vorle left is selected: %r" % p.text(".view-header h1"))
    check(wait_for(lambda: not os.path.exists(os.path.join(brennoak, "Old letters"))), "the removed vorle's folder is gone")
    check(wait_for(lambda: not bookmarked("Old letters")), "and its bookmark")
    check(p.texts(".side-row") and all("Old letters" not in t for t in p.texts(".side-row")), "and its row: %r" % p.texts(".side-row"))

    # The dialogs, loaded in the main window, answered by the real commands.
    vid = own_id(p, "Field notes")
    check(vid is not None, "the vorle's id")
    p.open("#stop/" + vid)
    check(p.wait_text("Stop sharing \u201c\u2068Field notes\u2069\u201d?") or p.wait_text("Stop sharing \u201cField notes\u201d?", seconds=1),
          "the stop dialog names the vorle: %r" % p.text())
    p.open("#quit")
    check(p.wait_text("Quit Brennoak?"), "the quit dialog: %r" % p.text())
    buttons = p.js("return Array.from(document.querySelectorAll('.dialog .actions button')).map(b => b.textContent + '|' + b.className)")
    # The vorle left is served by the real sharing service once it has started: then the
    # dialog says its sharing stops and the buttons turn to "Don't quit" and a danger Quit.
    body = p.text(".dialog-body") or ""
    if "Sharing" in body and "stops" in body:
        check(buttons == ["Don't quit|", "Quit|danger"], "while sharing: Don't quit and a danger Quit: %r" % buttons)
    else:
        check(buttons == ["Cancel|", "Quit|primary"], "nothing shared, received or copied: Cancel and a primary Quit: %r" % buttons)
    p.open("")
    check(wait_for(lambda: p.text(".view-header h1") == "Field notes", 20), "back on the main window")

def entry_flows(p):
    """The entry-removal question follows its entry by name across a reload that moves it (a copy
    finishing before it in the sorted list), removes that entry only, and goes when its entry is
    gone."""
    vid = own_id(p, "Field notes")
    folder = os.path.join(HOME, "Brennoak", "Field notes")
    source = os.path.join(WORK, "to-drop")
    os.makedirs(source, exist_ok=True)
    for name in ("a.txt", "b.txt"):
        with open(os.path.join(source, name), "w") as f:
            f.write(name)

    def drop(name):
        r = p.invoke("add_paths", {"vorleId": vid, "paths": [os.path.join(source, name)], "onConflict": None})
        check(r.get("ok") == {"kind": "copied"}, "entries: %s copied: %r" % (name, r))

    def names():
        return p.texts(".entries .entry-name")

    def ask(name):
        return p.js("const e = Array.from(document.querySelectorAll('.entries li.entry'))"
                    ".find(li => (li.querySelector('.entry-name') || {}).textContent === arguments[0]);"
                    "if (!e) return false;"
                    "e.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true}));"
                    "return true;", name)

    def question():
        return (p.text(".entries .entry-question") or "").replace("\u2068", "").replace("\u2069", "")

    drop("b.txt")
    check(wait_for(lambda: "b.txt" in (names() or []), 20), "entries: b.txt is listed: %r" % names())
    check(ask("b.txt"), "entries: right-click on b.txt")
    check(wait_for(lambda: question() == "Remove b.txt from the vorle?"), "entries: the question: %r" % question())
    drop("a.txt")
    check(wait_for(lambda: "a.txt" in (names() or []), 20), "entries: a.txt is listed before it: %r" % names())
    check(question() == "Remove b.txt from the vorle?", "entries: the question stays on b.txt: %r" % question())
    p.click_text("Remove", ".entries .asking button")
    check(wait_for(lambda: not os.path.exists(os.path.join(folder, "b.txt")), 20), "entries: b.txt is removed")
    check(os.path.exists(os.path.join(folder, "a.txt")), "entries: a.txt stays")

    check(wait_for(lambda: ask("a.txt") and question() == "Remove a.txt from the vorle?"), "entries: asked about a.txt")
    check("ok" in p.invoke("remove_entry", {"vorleId": vid, "name": "a.txt"}), "entries: a.txt removed elsewhere")
    check(wait_for(lambda: "a.txt" not in (names() or []), 20), "entries: a.txt is gone: %r" % names())
    drop("a.txt")
    check(wait_for(lambda: "a.txt" in (names() or []), 20), "entries: a.txt is back")
    check(question() == "", "entries: the question went with its entry: %r" % question())


missing = [t for t in ("xclip", "zbarimg", "xdotool") if not shutil.which(t)]
if missing:
    print("skipped: %s not installed (the clipboard is read back with them)" % ", ".join(missing))
    sys.exit(77)

p = Page(BIN, WORK)
try:
    state = p.invoke("app_state")
    if "err" in state and "not found" in state["err"] and not os.environ.get("PAGE_REAL_ANYWAY"):
        print("skipped: this build does not answer the window commands yet (%s)" % state["err"])
        p.close()
        sys.exit(77)
    # The main window loads its lists together with the received ones: without the receiving
    # commands it shows their error and no list.
    received = p.invoke("received")
    if "err" in received and "not part of this build" in received["err"] and not os.environ.get("PAGE_REAL_ANYWAY"):
        print("skipped: this build does not answer the receiving commands yet (%s)" % received["err"])
        p.close()
        sys.exit(77)
    p.open("")
    check(wait_for(lambda: p.js("return document.documentElement.dataset.platform") == "linux", 10),
          "data-platform is linux")
    check(p.wait_text("Welcome to Brennoak", seconds=20), "a first start shows the welcome page: %r" % p.text())
    check(p.colour("body", "backgroundColor") == "rgb(250, 250, 250)", "the light background")
    # A first run that only receives: the device is set up at start-up, so a receiver name
    # can be saved before any vorle is made.
    check(wait_for(lambda: "ok" in p.invoke("set_receiver_name", {"name": "Ana"}), 20),
          "a first start saves a receiver name: %r" % p.invoke("set_receiver_name", {"name": "Ana"}))
    check((p.invoke("receiver_name").get("ok") or {}).get("name") == "Ana",
          "the receiver name reads back: %r" % p.invoke("receiver_name"))
    # The tick of a top-level entry, as the page sends it (empty siblings) and as older pages did.
    for siblings in ([], None):
        got = p.invoke("choice_tick", {"leftOut": ["Music"], "path": "Photos", "on": False, "siblings": siblings})
        check(got.get("ok") == ["Music", "Photos"], "choice_tick of a top-level entry, siblings %r: %r" % (siblings, got))
    p.type_into("#welcome-name", "Field notes")
    p.click_text("Plug it in")
    check(wait_for(lambda: p.text(".view-header h1") == "Field notes", 60),
          "the main window with the new vorle selected: %r" % p.text())
    check(wait_for(lambda: p.js("return !!document.querySelector('.side-row.selected')"), 10), "its row is selected")
    more_flows(p)
    entry_flows(p)
    share_flows(p)
finally:
    p.close()

# The same program again with a desktop that prefers dark (a portal answering colour scheme 1).
portal = subprocess.Popen(["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "dark_portal.py")])
try:
    time.sleep(0.5)
    p = Page(BIN, WORK, name="dark")
    try:
        p.open("")
        check(wait_for(lambda: p.js("return document.documentElement.dataset.platform") == "linux", 10),
              "dark: data-platform is linux")
        check(p.colour("body", "backgroundColor") == "rgb(36, 36, 36)",
              "dark: the body background: %r" % p.colour("body", "backgroundColor"))
    finally:
        p.close()
finally:
    portal.terminate()
    portal.wait()
finish()
