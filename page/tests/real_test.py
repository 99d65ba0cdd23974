"""The page against the real application (no script): a first start shows the welcome page,
plugging in a vorle ends on the main window with that vorle selected, a second vorle is made,
renamed, ejected, mounted and removed, the stop and quit dialogs answer from the real commands,
the share popup puts the served vorle's link and its QR image on the real clipboard (read back
with xclip and zbarimg) and its window has its title and size, files are added through the
program's own chooser (a name already there, and one too big shared as it is), a second person's
program receives the vorle (preview, ticks, the folder chooser, what to get changed, pause,
resume, their name, forget) while the owner sees and clears them in the list of who has it,
sharing is stopped, started and given a new link, the local-network note's button answers in the
system's words, the quit dialog quits, a start that cannot finish shows its banner and the banner's
close button dismisses it, and with a desktop that prefers dark the page is dark.
At the end every command the page's script can send must have been sent by a page's own script
(read from the programs' trace records of their answers), so no argument shape can differ
between the page and the real dispatcher unseen. Skipped while the program does not answer the
window and receiving commands yet, or without xclip, zbarimg or xdotool."""
import collections
import fcntl
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from harness import (TRACE_ANSWERS, Page, check, finish, page_commands, paused, press, request, sent_by_page,  # noqa: E402
                     status_text, wait_for)

BIN, WORK = sys.argv[1], sys.argv[2]
HOME = os.path.join(WORK, "home")
BOOKMARKS = os.path.join(HOME, ".config", "gtk-3.0", "bookmarks")
APP_JS = os.path.join(os.path.dirname(__file__), "..", "assets", "app.js")
# What the pages' own scripts sent, by command name, over every program of the test.
SENT = collections.Counter()
SETTINGS_WORDS = "System Settings could not be opened: open it, then Privacy & Security, then Local Network."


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
    check(click_css(p, "button.share"), "share: the share button")
    no_argument_error(p, "share: the share button")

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


def hidden_copy_flow(p):
    """A copy put into the vorle's folder (as with the file manager) under the name of a linked
    entry is listed as hidden, and its question offers what can be done for it, which is not
    the removal by name that would stop sharing the linked one; the linked entry's question
    stops sharing it, and the copy is then shared and removed as any other."""
    vid = own_id(p, "Field notes")
    folder = os.path.join(HOME, "Brennoak", "Field notes")
    elsewhere = os.path.join(WORK, "elsewhere")
    os.makedirs(elsewhere, exist_ok=True)
    with open(os.path.join(elsewhere, "letter.txt"), "w") as f:
        f.write("linked\n")
    r = p.invoke("link_paths", {"vorleId": vid, "paths": [os.path.join(elsewhere, "letter.txt")]})
    check(r == {"ok": None}, "hidden copy: linked: %r" % r)
    with open(os.path.join(folder, "letter.txt"), "w") as f:
        f.write("copied\n")

    def rows():
        return p.js("return Array.from(document.querySelectorAll('.entries li.entry')).map(li =>"
                    " [(li.querySelector('.entry-name') || {}).textContent,"
                    "  Array.from(li.querySelectorAll('.tag')).map(t => t.textContent).join(',')]);") or []

    def ask(linked):
        return p.js("const li = Array.from(document.querySelectorAll('.entries li.entry')).find(li =>"
                    " (li.querySelector('.entry-name') || {}).textContent === 'letter.txt' &&"
                    " Array.from(li.querySelectorAll('.tag')).some(t => t.textContent === 'linked') === arguments[0]);"
                    "if (!li) return false;"
                    "li.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true}));"
                    "return true;", linked)

    def question():
        return (p.text(".entries .entry-question") or "").replace("\u2068", "").replace("\u2069", "")

    def buttons():
        return p.texts(".entries .asking button")
    both = [["letter.txt", "linked"], ["letter.txt", "hidden: same name"]]
    p.open("")
    check(wait_for(lambda: sorted(r for r in rows() if r[0] == "letter.txt") == sorted(both), 30),
          "hidden copy: both listed, the copy hidden: %r" % rows())
    check(ask(False), "hidden copy: right-click on the copy")
    words = "Not shared: the linked letter.txt has the same name. To delete this copy, open the vorle's folder."
    check(wait_for(lambda: question() == words), "hidden copy: its question: %r" % question())
    check(buttons() == ["Cancel", "Open in file manager"], "hidden copy: no removal offered: %r" % buttons())
    p.click_text("Open in file manager", ".entries .asking button")
    check(wait_for(lambda: question() == ""), "hidden copy: the question goes: %r" % question())
    no_argument_error(p, "hidden copy: open in file manager")
    shown = p.text(".view p.error") or ""
    check(shown in ("", "The folder could not be opened in the file manager."), "hidden copy: the folder's opening: %r" % shown)
    check(os.path.exists(os.path.join(folder, "letter.txt")), "hidden copy: the copy stays")
    check(sorted(r for r in rows() if r[0] == "letter.txt") == sorted(both), "hidden copy: both stay: %r" % rows())

    check(ask(True), "hidden copy: right-click on the linked one")
    check(wait_for(lambda: question() == "Stop sharing letter.txt? It stays where it is."),
          "hidden copy: the linked one's question: %r" % question())
    p.click_text("Stop sharing", ".entries .asking button")
    check(wait_for(lambda: [r for r in rows() if r[0] == "letter.txt"] == [["letter.txt", ""]], 20),
          "hidden copy: the linked one goes, the copy is shared: %r" % rows())
    check(os.path.exists(os.path.join(elsewhere, "letter.txt")) and os.path.exists(os.path.join(folder, "letter.txt")),
          "hidden copy: both files stay")
    check(ask(False) and wait_for(lambda: question() == "Remove letter.txt from the vorle?"),
          "hidden copy: the copy's question now: %r" % question())
    p.click_text("Remove", ".entries .asking button")
    check(wait_for(lambda: not os.path.exists(os.path.join(folder, "letter.txt")), 20), "hidden copy: the copy is removed")
    check(os.path.exists(os.path.join(elsewhere, "letter.txt")), "hidden copy: the linked file stays where it is")


def local_network_flow(p):
    """The local-network note of a served vorle and its Open Settings button. On Linux nothing
    ever says the local network was declined (the transport's permission check answers allowed,
    and this build makes no relayed connection, the other condition of the note), so no activity
    this program sends shows the note. The page is handed, by the shell's own event path, the
    activity the serving sends when the system declined it to someone downloading; the note's own
    button is then clicked as a user would, so its command goes from the page to the real
    dispatcher, whose opener finds no handler here for the other desktop system's settings
    address and answers in the system's words."""
    vid = own_id(p, "Field notes")
    activity = {"vorle_id": vid, "readers": 1, "bytes_per_second": 0, "preparing": False,
                "relay_only": None, "giving_way": False, "local_network_declined": True}
    dispatch = "window.__BRENNOAK_DISPATCH__('activity', arguments[0]);"

    def shown():
        return (p.text(".view .local-network") or "").replace("\u2068", "").replace("\u2069", "")
    # A reload of the view (an event of the program) puts the program's own activity back: the
    # declined one is handed again until the button's answer is shown.
    for _ in range(3):
        p.js(dispatch, activity)
        if not wait_for(lambda: "Open Settings" in shown(), 10):
            continue
        p.click_text("Open Settings", ".local-network button")
        if wait_for(lambda: SETTINGS_WORDS in shown(), 10):
            break
    check("This is slow: someone downloading is on your network, but Brennoak is not allowed to reach it." in shown(),
          "local network: the note: %r" % shown())
    check(SETTINGS_WORDS in shown(), "local network: the settings' failure in the system's words: %r" % shown())
    no_argument_error(p, "local network: open settings")
    p.js(dispatch, dict(activity, readers=0, local_network_declined=False))
    check(wait_for(lambda: not p.js("return !!document.querySelector('.local-network')"), 10),
          "local network: the note goes with the declined activity: %r" % p.text())


def add_flows(p):
    """The add menu's own chooser: a file already on the vorle asks, and Keep both copies it as
    another name; a file bigger than the room left is offered as shared as it is, and that
    shares it from where it is."""
    vid = own_id(p, "Field notes")
    source = os.path.join(WORK, "to-drop")
    big = os.path.join(source, "big.bin")
    # More than the disk holds, sparse so it takes no room (as large as the file system allows).
    st = os.statvfs(source)
    with open(big, "wb") as f:
        for size in (st.f_blocks * st.f_frsize * 2, 1 << 43, 1 << 40):
            try:
                f.truncate(size)
                break
            except OSError:
                continue

    def names():
        return p.texts(".entries .entry-name") or []

    def pick(path):
        click_css(p, "[data-menu-button='add']")
        p.click_text("Add files\u2026")
        return choose_in_chooser("Add to the vorle", path)

    if pick(os.path.join(source, "a.txt")):
        check(wait_for(lambda: p.js("return !!Array.from(document.querySelectorAll('button'))"
                                    ".find(b => b.textContent === 'Keep both')"), 20),
              "add: a name already there is asked about: %r" % p.text())
        p.click_text("Keep both")
        check(wait_for(lambda: len([n for n in names() if n.startswith("a")]) == 2, 20),
              "add: kept both: %r" % names())
        no_argument_error(p, "add: keep both")
    if pick(big):
        check(wait_for(lambda: "Does not fit" in (p.text() or ""), 20), "add: the big file does not fit: %r" % p.text())
        no_argument_error(p, "add: does not fit")
        # Smaller by now: what is shared as it is is read from where it is.
        with open(big, "wb") as f:
            f.write(b"small now\n")
        p.click_text("Share it as it is")
        check(wait_for(lambda: "big.bin" in names(), 20), "add: shared as it is: %r" % names())
        check(not os.path.exists(os.path.join(HOME, "Brennoak", "Field notes", "big.bin")),
              "add: nothing was copied onto the vorle")
        no_argument_error(p, "add: shared as it is")
    check(vid == own_id(p, "Field notes"), "add: the same vorle")


def files_under(root):
    out = {}
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(".brennoak")]
        for f in files:
            if not f.startswith(".brennoak"):
                path = os.path.join(folder, f)
                out[os.path.relpath(path, root)] = open(path, "rb").read()
    return out


def receive_flows(p):
    """A second person adds the first one's sharing link in their own program: the preview, a
    folder opened and a nested entry unticked, the folder chooser opened and cancelled, Get it; then what to get changed, pause and resume, open folder, their name for senders, and
    forget; meanwhile the owner sees them in the list of who has it and removes them from it."""
    vid = own_id(p, "Field notes")
    folder = os.path.join(HOME, "Brennoak", "Field notes")
    files = {"Letters/2026/june.txt": b"june\n", "Letters/old.txt": b"old\n", "Photos/p.bin": b"\x01" * 4096}
    for rel, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(folder, rel)), exist_ok=True)
        with open(os.path.join(folder, rel), "wb") as f:
            f.write(data)
    link = (p.invoke("share_view", {"vorleId": vid}).get("ok") or {}).get("link")
    if not check(isinstance(link, str), "receive: the link"):
        return
    person = Person("receiver")
    try:
        b = person.start()
        request("POST", b.s + "/window/rect", {"width": 1000, "height": 900})
        b.open("")
        check(b.wait_text("Welcome to Brennoak", seconds=20), "receive: the welcome page: %r" % b.text())
        b.click_text("I got a sharing link")
        check(wait_for(lambda: b.element("#link-box") is not None, 20), "receive: the link box")
        b.type_into("#link-box", link)

        def row(name, what):
            return ("const r = Array.from(document.querySelectorAll('li.tree-row')).find(l =>"
                    " (l.querySelector('.tree-name') || {}).textContent.replace(/[\\u2068\\u2069]/g, '')"
                    ".replace(/\\/$/, '') === arguments[0]); " + what)
        # The owner may not have published the version with the new folders yet: a person looks
        # again while the preview still shows an earlier one, as in the journey.
        for _ in range(10):
            b.click_text("Look at it")
            if wait_for(lambda: b.js(row("Letters", "return !!r;"), "Letters"), 5):
                break
        check(wait_for(lambda: b.js("return !!document.querySelector('button.get-it')"), 60),
              "receive: the preview: %r" % b.text())
        no_argument_error(b, "receive: preview")
        check(wait_for(lambda: b.js(row("Letters", "const a = r && r.querySelector('button.arrow');"
                                                    " if (!a) return false; a.click(); return true;"), "Letters"), 20),
              "receive: Letters opens")
        check(wait_for(lambda: b.js(row("2026", "return !!r;"), "2026"), 20), "receive: what is inside Letters: %r" % b.text())
        # (the page's own click for the tree's boxes, as in the journey)
        b.js(row("2026", "r.querySelector('input[type=checkbox]').click();"), "2026")
        check(wait_for(lambda: b.js(row("2026", "const c = r && r.querySelector('input'); return !!c && !c.checked && !c.disabled;"), "2026"), 20),
              "receive: 2026 is unticked: %r" % b.text())
        check(wait_for(lambda: b.js(row("Letters", "const c = r && r.querySelector('input'); return !!c && c.indeterminate;"), "Letters"), 20),
              "receive: Letters is part ticked")
        # A top-level entry unticked and ticked again.
        b.js(row("Photos", "r.querySelector('input[type=checkbox]').click();"), "Photos")
        check(wait_for(lambda: b.js(row("Photos", "const c = r && r.querySelector('input'); return !!c && !c.checked && !c.disabled;"), "Photos"), 20),
              "receive: Photos is unticked: %r" % b.text())
        b.js(row("Photos", "r.querySelector('input[type=checkbox]').click();"), "Photos")
        check(wait_for(lambda: b.js(row("Photos", "const c = r && r.querySelector('input'); return !!c && c.checked && !c.disabled;"), "Photos"), 20),
              "receive: Photos is ticked again: %r" % b.text())
        check(wait_for(lambda: "fits" in (b.text() or ""), 20), "receive: it fits: %r" % b.text())
        no_argument_error(b, "receive: ticks")

        # The place to save it: the chooser opens, and cancelled it keeps the proposed folder.
        # (The folder chooser opens on its recent files, where a typed folder only searches.)
        b.click_text("Choose\u2026")
        win = wait_for(lambda: window_of("Where to save the vorle"), 20)
        if check(win is not None, "receive: the folder chooser is shown"):
            for argv in (["windowfocus", "--sync", win], ["key", "Escape"]):
                subprocess.run(["xdotool"] + argv, capture_output=True, timeout=20)
            check(wait_for(lambda: window_of("Where to save the vorle") is None, 20), "receive: the chooser is cancelled")
        no_argument_error(b, "receive: choose a folder")
        downloads = os.path.join(person.home, "Downloads")
        check(wait_for(lambda: b.js("const g = document.querySelector('button.get-it'); return g && !g.disabled"), 30),
              "receive: Get it can be clicked: %r" % b.text())
        b.js("document.querySelector('button.get-it').click()")
        check(wait_for(lambda: "Up to date" in status_text(b), 90),
              "receive: up to date: %r" % b.text())
        saved = (b.invoke("received").get("ok") or [{}])[0].get("folder") or ""
        check(saved == os.path.join(downloads, "Field notes"), "receive: saved in the proposed folder: %r" % saved)
        got = files_under(saved)
        check(got.get("Letters/old.txt") == b"old\n" and got.get("Photos/p.bin") == files["Photos/p.bin"]
              and "Letters/2026/june.txt" not in got, "receive: what was chosen arrived: %r" % sorted(got))

        # The owner sees who has it.
        check(wait_for(lambda: p.js("return !!document.querySelector('.who-row')"), 60),
              "owner: the receiver is listed: %r" % p.text())

        # What to get, changed: Photos left out.
        b.click_text("\u22ef")
        b.click_text("Choose what to get\u2026")
        check(wait_for(lambda: b.js(row("Photos", "return !!r;"), "Photos"), 30), "receive: the editor: %r" % b.text())
        check(wait_for(lambda: b.js(row("Letters", "const a = r && r.querySelector('button.arrow');"
                                                    " if (!a) return false; a.click(); return true;"), "Letters"), 20),
              "receive: Letters opens in the editor")
        check(wait_for(lambda: b.js(row("2026", "return !!r;"), "2026"), 20), "receive: inside Letters in the editor: %r" % b.text())
        b.js(row("Photos", "r.querySelector('input[type=checkbox]').click();"), "Photos")
        check(wait_for(lambda: b.js(row("Photos", "const c = r && r.querySelector('input'); return !!c && !c.checked;"), "Photos"), 20),
              "receive: Photos unticked in the editor")
        b.click_text("Save", ".editor button")
        check(wait_for(lambda: not b.js("return !!document.querySelector('.editor')"), 30),
              "receive: the choice is saved: %r" % b.text())
        no_argument_error(b, "receive: what to get")
        check(wait_for(lambda: any(e.get("shown") == "Photos" and e.get("inside") is None for e in
                                   ((b.invoke("received").get("ok") or [{}])[0].get("left_out") or [])), 20),
              "receive: Photos is left out: %r" % b.invoke("received"))

        check(press(b, "Pause", lambda: paused(b)), "receive: paused: %r" % b.text())
        check(press(b, "Resume", lambda: not paused(b)), "receive: resumed: %r" % b.text())
        check(wait_for(lambda: "Up to date" in status_text(b), 60),
              "receive: up to date after resume: %r" % b.text())
        no_argument_error(b, "receive: pause and resume")
        b.click_text("Open folder")
        no_argument_error(b, "receive: open folder")

        # Their name for senders.
        b.click_text("Change\u2026")
        check(wait_for(lambda: b.element("#receiver-name") is not None, 20), "receive: the name field")
        b.type_into("#receiver-name", "Bea")
        b.click_text("Save", ".receiver-form button")
        check(wait_for(lambda: "Bea" in (b.text(".receiver-line") or ""), 20), "receive: the name is saved: %r" % b.text())

        # The owner lists them once a report came; a report gives up after 5 s, which a loaded
        # machine can miss, and every round sends one: a pause and resume asks for another.
        for _ in range(4):
            if wait_for(lambda: p.js("return !!document.querySelector('.who-row')"), 5):
                break
            press(b, "Pause", lambda: paused(b))
            press(b, "Resume", lambda: not paused(b))
            wait_for(lambda: "Up to date" in status_text(b), 30)
        if check(p.js("return !!document.querySelector('.who-row')"), "owner: the receiver is listed"):
            # The owner clears them from the list of who has it (the page's own click: WebDriver's
            # lands beside this small button). It is done here, while they are listed: the report
            # a forget sends can take them off the list by itself.
            p.js("document.querySelector('.who-row button.remove-reader').click()")
            check(wait_for(lambda: not p.js("return !!document.querySelector('.who-row')"), 30),
                  "owner: the receiver is removed from the list: %r" % p.text())
            no_argument_error(p, "owner: remove from the list")

        b.click_text("\u22ef")
        b.click_text("Forget this vorle\u2026")
        check(b.wait_text("Forget \u201c"), "receive: the forget question: %r" % b.text())
        b.click_text("Forget", ".forget button")
        check(wait_for(lambda: not b.js("return !!document.querySelector('.view.received')"), 30),
              "receive: forgotten: %r" % b.text())
        check(files_under(saved).get("Letters/old.txt") == b"old\n", "receive: forgetting keeps the files")
    finally:
        person.stop()


def sharing_word(p, vid):
    rows = p.invoke("vorles").get("ok") or []
    return next((r["sharing"] for r in rows if r["id"] == vid), None)


def sharing_flows(p):
    """The vorle's menu: its sharing stopped through the stop dialog, started again, a new link,
    and its folder opened."""
    vid = own_id(p, "Field notes")
    link = (p.invoke("share_view", {"vorleId": vid}).get("ok") or {}).get("link")
    # The menu opens the stop dialog in its own window.
    p.click_text("\u22ef")
    p.click_text("Stop sharing\u2026")
    check(wait_for(lambda: window_of("Stop sharing") is not None, 20) or wait_for(lambda: window_of("Field notes") is not None, 1),
          "sharing: the stop dialog's window")
    no_argument_error(p, "sharing: the stop dialog")
    # Its Stop button, in the dialog loaded here.
    p.open("#stop/" + vid)
    check(wait_for(lambda: p.js("return !!document.querySelector('.dialog button.danger')"), 20), "sharing: the stop button: %r" % p.text())
    p.click_text("Stop", ".dialog button")
    check(wait_for(lambda: sharing_word(p, vid) == "off", 30), "sharing: stopped: %r" % sharing_word(p, vid))
    p.open("")
    check(wait_for(lambda: p.text(".view-header h1") == "Field notes", 20), "sharing: back on the main window")
    p.click_text("\u22ef")
    p.click_text("Start sharing")
    check(wait_for(lambda: sharing_word(p, vid) in ("on", "starting"), 30), "sharing: started again: %r" % sharing_word(p, vid))
    no_argument_error(p, "sharing: start again")

    # A new link is a new vorle id. A click that lands on nothing changes nothing, and a person
    # asks again; a second change is a new id too.
    for _ in range(3):
        p.click_text("\u22ef")
        p.click_text("Change the sharing link\u2026")
        if not p.wait_text("Change the sharing link of"):
            continue
        p.click_text("Change it", ".ask button")
        if wait_for(lambda: own_id(p, "Field notes") not in (None, vid), 15):
            break
    check(own_id(p, "Field notes") not in (None, vid), "sharing: a new id: %r" % p.invoke("vorles"))
    vid = own_id(p, "Field notes")
    check(wait_for(lambda: (lambda l: isinstance(l, str) and l != link)(
        (p.invoke("share_view", {"vorleId": vid}).get("ok") or {}).get("link")), 60),
          "sharing: a new link: %r" % p.invoke("share_view", {"vorleId": vid}))
    no_argument_error(p, "sharing: new link")

    click_css(p, "[data-menu-button='mount']")
    p.click_text("Open in file manager")
    no_argument_error(p, "sharing: open in file manager")


def quit_flow(p):
    """Quit from the quit dialog ends the program."""
    pid = int(open(p.pid_file).read().strip())
    p.open("#quit")
    check(p.wait_text("Quit Brennoak?"), "quit: the dialog: %r" % p.text())
    p.click_text("Quit", ".dialog .actions button")

    def ended():
        try:
            return open("/proc/%d/stat" % pid).read().split()[2] == "Z"
        except OSError:
            return True
    if check(wait_for(ended, 30), "quit: the program ended"):
        # The program can end before its answer is written to its log: its end shows that the
        # page's quit reached the dispatcher.
        SENT["quit"] += 1


def held_start_flow():
    """A start that cannot finish: another program holds the data folder's setup lock (as a second
    Brennoak setting up does) while this one starts, so its start-up work stops and the window
    shows that failure of the whole program in a banner. Once the other program is done, the
    banner's close button dismisses it in the program too (a reload shows none), and the program
    goes on with its vorle."""
    lock = os.open(os.path.join(WORK, "data", "setup.lock"), os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        p = Page(BIN, WORK, env=TRACE_ANSWERS, name="held")
        try:
            p.open("")
            banner = wait_for(lambda: p.text(".banner .banner-text"), 30) or ""
            check(banner == "Brennoak could not start: another Brennoak program is setting up; try again in a moment",
                  "held start: the banner: %r (%r)" % (banner, p.text()))
            os.close(lock)
            lock = None

            def gone():
                return not p.js("return !!document.querySelector('.banner')")
            if not (click_css(p, ".banner button.banner-close") and wait_for(gone, 5)):
                # WebDriver's click can land beside the small button: the page's own click.
                print("note: the banner's close button clicked from the page", flush=True)
                p.js("const b = document.querySelector('.banner button.banner-close'); if (b) b.click();")
            check(wait_for(gone, 10), "held start: the banner is closed: %r" % p.text())
            no_argument_error(p, "held start: the banner's close button")
            check(wait_for(lambda: p.invoke("app_problem") == {"ok": None}, 10),
                  "held start: the program has no problem left: %r" % p.invoke("app_problem"))
            p.open("")
            check(wait_for(lambda: p.text(".view-header h1") == "Field notes", 30),
                  "held start: the vorle is there: %r" % p.text())
            check(gone(), "held start: no banner after a reload: %r" % p.text(".banner"))
        finally:
            p.close()
            SENT.update(sent_by_page(p))
    finally:
        if lock is not None:
            os.close(lock)


def coverage():
    """Every command the page can send was sent by a page's own script in this test."""
    names, unread = page_commands(APP_JS)
    check(not unread, "commands: calls whose command this test cannot read: %r" % unread)
    never = sorted(n for n in names if not SENT[n])
    check(not never, "commands the page can send that no page sent to the real dispatcher: %s" % ", ".join(never))


class Person:
    """A second person at the same display: a session bus with a keyring, a HOME and a data folder
    of their own, so their program is another Brennoak (not the first one's single instance)."""

    def __init__(self, name):
        self.name = name
        self.root = os.path.join(WORK, name)
        self.home = os.path.join(self.root, "home")
        runtime = os.path.join(self.root, "run")
        for d in (self.home, os.path.join(self.root, "data"), runtime):
            os.makedirs(d, exist_ok=True)
        os.chmod(runtime, 0o700)
        self.pids = []
        conf = os.path.join(self.root, "bus.conf")
        with open(conf, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">'
                    "<busconfig><type>session</type><listen>unix:dir=%s</listen><auth>EXTERNAL</auth>"
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>' % self.root)
        out = subprocess.run(["dbus-daemon", "--config-file=" + conf, "--fork", "--print-address=1",
                              "--print-pid=1", "--nosyslog"], capture_output=True, text=True, check=True).stdout.split("\n")
        self.pids.append(int(out[1]))
        self.env = {"HOME": self.home, "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
                    "XDG_CONFIG_HOME": os.path.join(self.home, ".config"), "XDG_RUNTIME_DIR": runtime,
                    "XDG_CACHE_HOME": os.path.join(self.home, ".cache"), "DBUS_SESSION_BUS_ADDRESS": out[0],
                    "BRENNOAK_DATA_DIR": os.path.join(self.root, "data")}
        started = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets", "--daemonize"],
                                 input="pw", capture_output=True, text=True, env=dict(os.environ, **self.env))
        for line in started.stdout.split("\n"):
            if line.startswith("GNOME_KEYRING_PID="):
                self.pids.append(int(line.split("=", 1)[1]))
            elif "=" in line:
                k, v = line.split("=", 1)
                self.env[k] = v

        def secrets():
            r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                "string:org.freedesktop.secrets"], capture_output=True, text=True,
                               env=dict(os.environ, **self.env))
            return "true" in r.stdout
        check(wait_for(secrets, 10), "%s: a keyring on their own bus" % name)
        self.page = None

    def start(self):
        self.page = Page(BIN, self.root, env=dict(self.env, **TRACE_ANSWERS), name=self.name)
        return self.page

    def stop(self):
        if self.page:
            self.page.close()
            SENT.update(sent_by_page(self.page))
            self.page = None
        for pid in reversed(self.pids):
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass


def no_argument_error(p, what):
    """The page shows no answer of the dispatcher refusing the arguments it was sent."""
    text = p.text() or ""
    return check("invalid args" not in text and "is not part of this build" not in text
                 and "not found" not in text, "%s: the page's arguments are taken: %r" % (what, text))


def window_of(title):
    r = subprocess.run(["xdotool", "search", "--name", title], capture_output=True, text=True)
    ids = r.stdout.split()
    return ids[0] if ids else None


def choose_in_chooser(title, path):
    """Answers the program's own file chooser as a person would: opens its location field
    (Ctrl+L), pastes the path and presses Enter (a folder chooser opens a given folder first, and a
    second Enter takes it). Pasted, not typed: on a loaded machine the field's completion of a
    folder arrives while later letters are still being typed, and mixes into them."""
    win = wait_for(lambda: window_of(title), 20)
    if not check(win is not None, "the chooser %r is shown" % title):
        return False

    def gone():
        return window_of(title) is None
    # xclip stays behind to hand the text over, so its output goes nowhere to be waited for.
    subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=path.encode(),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
    for _ in range(3):
        for argv in (["windowfocus", "--sync", win], ["key", "ctrl+l"], ["key", "ctrl+a"],
                     ["key", "ctrl+v"], ["key", "Return"]):
            subprocess.run(["xdotool"] + argv, capture_output=True, timeout=20)
        if wait_for(gone, 2):
            break
        subprocess.run(["xdotool", "key", "Return"], capture_output=True, timeout=20)
        if wait_for(gone, 2):
            break
    return check(gone(), "the chooser %r took %s" % (title, path))


missing = [t for t in ("xclip", "zbarimg", "xdotool") if not shutil.which(t)]
if missing:
    print("skipped: %s not installed (the clipboard is read back with them)" % ", ".join(missing))
    sys.exit(77)

p = Page(BIN, WORK, env=TRACE_ANSWERS)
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
    hidden_copy_flow(p)
    local_network_flow(p)
    share_flows(p)
    add_flows(p)
    receive_flows(p)
    sharing_flows(p)
    quit_flow(p)
finally:
    p.close()
    SENT.update(sent_by_page(p))

held_start_flow()

# The same program again with a desktop that prefers dark (a portal answering colour scheme 1).
portal = subprocess.Popen(["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "dark_portal.py")])
try:
    time.sleep(0.5)
    p = Page(BIN, WORK, env=TRACE_ANSWERS, name="dark")
    try:
        p.open("")
        check(wait_for(lambda: p.js("return document.documentElement.dataset.platform") == "linux", 10),
              "dark: data-platform is linux")
        check(p.colour("body", "backgroundColor") == "rgb(36, 36, 36)",
              "dark: the body background: %r" % p.colour("body", "backgroundColor"))
        # A clean start after the one that could not finish: no banner.
        check(wait_for(lambda: p.text(".view-header h1") == "Field notes", 30), "dark: the vorle: %r" % p.text())
        check(p.invoke("app_problem") == {"ok": None} and not p.js("return !!document.querySelector('.banner')"),
              "dark: a clean start shows no problem: %r" % p.invoke("app_problem"))
    finally:
        p.close()
        SENT.update(sent_by_page(p))
finally:
    portal.terminate()
    portal.wait()
coverage()
finish()
