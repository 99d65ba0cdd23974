"""The page against the test build's scripted backend, in one WebKit session (light scheme),
then one more session with a desktop that prefers dark."""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from harness import Page, check, finish, near, pixel, wait_for  # noqa: E402

BIN, WORK, KEPT = sys.argv[1], sys.argv[2], sys.argv[3]
# This run's screenshots, in its own folder: a suite run beside another in the same build folder
# must not clear or count the other's. They are kept in KEPT at the end, for people to look at.
SHOTS = os.path.join(WORK, "screenshots")

A = "a" * 64
B = "b" * 64
R1, R2, R3 = "1" * 64, "2" * 64, "3" * 64
HOSTILE = '<img src=x onerror="document.title=\'x\'">'
LIGHT_BG, DARK_BG = (250, 250, 250), (36, 36, 36)
ACCENT, DANGER = (0x35, 0x84, 0xe4), (0xe0, 0x1b, 0x24)


def ok(v, **extra):
    return dict({"ok": v}, **extra)


def qr_svg(n=21):
    d = "".join("M%d %dh1v1h-1z" % (x, y) for y in range(4, n - 4) for x in range(4, n - 4) if x == 4 or (x * y) % 3 == 0)
    return ('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 %d %d" shape-rendering="crispEdges">'
            '<rect width="%d" height="%d" fill="#fff"/><path d="%s" fill="#000"/></svg>' % (n, n, n, n, d))


APP_STATE = ok({"platform": "linux", "first_launch": False, "move_keys": False, "explain_local_network": False})
OWN_ROWS = [{"id": A, "name": "Holiday photos", "sharing": "on", "readers": 2, "doing": None},
            {"id": B, "name": HOSTILE, "sharing": "off", "readers": 0, "doing": None}]
RECEIVED_ROWS = [
    {"id": R1, "name": "Band rehearsal", "folder": "/home/u/Brennoak received/Band rehearsal", "state": "downloading",
     "done": 1250000000, "total": 2500000000, "since_ms": None, "message": None, "paused": False,
     "local_network_declined": False, "left_out": [], "saved_as": {"lines": [], "files": 0, "more": 0}},
    {"id": R2, "name": "Recipes", "folder": "/home/u/Recipes", "state": "waiting", "done": 0, "total": 0,
     "since_ms": None, "message": None, "paused": False, "local_network_declined": False,
     "left_out": [{"shown": n, "inside": "F", "here": False} for n in "abcd"],
     "saved_as": {"lines": [{"path": "a:b.txt", "saved_as": "a_b.txt", "files": 1}], "files": 1, "more": 0}},
    {"id": R3, "name": "Old stuff", "folder": "/home/u/Old", "state": "stopped", "done": 0, "total": 0,
     "since_ms": None, "message": "The sender's link was changed.", "paused": True,
     "local_network_declined": False, "left_out": [], "saved_as": {"lines": [], "files": 0, "more": 0}},
]


def vorle_view(name="Holiday photos"):
    return {"name": name, "mounted": True, "used": 1150000000, "left": 2500000000,
            "entries": [{"name": "Pictures", "is_dir": True, "linked": False, "missing": False, "left_out": False, "size": 1000000000},
                        {"name": "notes.txt", "is_dir": False, "linked": True, "missing": False, "left_out": False, "size": 1500},
                        {"name": "Old", "is_dir": True, "linked": True, "missing": True, "left_out": False, "size": None}],
            "sharing": {"state": "on", "message": None, "readers": 2, "bytes_per_second": 1250000, "preparing": False,
                        "relay_only": None, "giving_way": False, "local_network_declined": False},
            "problem": None}


READERS = [{"reader": "r1", "kind": "linux", "name": None, "has": "downloading", "everything": True, "percent": 42,
            "reason": None, "first_ms": 1700000000000, "received_ms": 1700000000000},
           {"reader": "r2", "kind": "macos", "name": "Ana", "has": "all", "everything": True, "percent": None,
            "reason": None, "first_ms": 1700000000000, "received_ms": 1700000000000}]


def base(**over):
    s = {"app_state": APP_STATE, "vorles": ok(OWN_ROWS), "received": ok([]), "app_problem": ok(None),
         "vorle": ok(vorle_view()), "readers": ok(READERS), "receiver_name": ok({"kind": "linux", "name": None}),
         "link_on_clipboard": ok(None), "choice_ticks": ok([])}
    s.update(over)
    return s


def formatters(p):
    got = p.run("""const done = arguments[arguments.length - 1];
      import('/assets/app.js').then(m => {
        const sizes = [0, 1, 999500, 1499999, 1500000, 1150000000, 2000000000, 2500000000].map(m.sizeText);
        const rates = [999999, 1000000, 1250000].map(m.rateText);
        const names = [['a'], ['a', 'b'], ['a', 'b', 'c']].map(m.namesList);
        const routes = ['', '#share/', '#share/x', '#stop', '#stop/x', '#quit', '#other/x'].map(h => m.route(h).kind);
        const svg = arguments[0];
        const good = m.qrPicture(svg);
        const bad = [svg.replace('<path', '<script>alert(1)</script><path'),
                     svg.replace('fill="#000"', 'fill="#000" onload="x()"'),
                     svg + '<script/>', null, 7].map(t => m.qrPicture(t));
        const files = [0, 1, 2].map(m.fileCountText);
        const kinds = ['macos', 'windows', 'linux', 'other', 'x'].map(m.kindWord);
        const names2 = ['/a/b/', 'C:\\\\x\\\\y', 'plain', '/'].map(m.pathName);
        done({sizes, rates, names, routes, files, kinds, names2,
              good: good ? [good.tagName, good.childElementCount, good.lastChild.getAttribute('d').slice(0, 12)] : null,
              bad: bad.map(b => b === null)});
      }, e => done(String(e)));""", qr_svg())
    if not check(isinstance(got, dict), "the module imports: %r" % got):
        return
    check(got["sizes"] == ["0 MB", "1 KB", "1000 KB", "1 MB", "2 MB", "1.2 GB", "2 GB", "2.5 GB"], "size texts %r" % got["sizes"])
    check(got["rates"] == ["1000 KB/s", "1.0 MB/s", "1.3 MB/s"], "rate texts %r" % got["rates"])
    q = lambda n: "\u201c\u2068%s\u2069\u201d" % n
    check(got["names"] == [q("a"), q("a") + " and " + q("b"), q("a") + ", " + q("b") + " and " + q("c")], "names lists %r" % got["names"])
    check(got["routes"] == ["main", "main", "share", "main", "stop", "quit", "main"], "routes %r" % got["routes"])
    check(got["files"] == ["0 files", "1 file", "2 files"], "file counts %r" % got["files"])
    check(got["kinds"] == ["Mac", "Windows PC", "Linux PC", "computer", "computer"], "kind words %r" % got["kinds"])
    check(got["names2"] == ["b", "y", "plain", "/"], "path names %r" % got["names2"])
    check(got["good"] == ["svg", 2, "M4 4h1v1h-1z"], "the QR picture of the known form is rebuilt: %r" % got["good"])
    check(all(got["bad"]), "a QR text of any other form is refused: %r" % got["bad"])


def welcome(p):
    p.script(base(app_state=[ok({"platform": "linux", "first_launch": True}), APP_STATE], plug_in=ok(None)))
    p.open("")
    check(p.wait_text("Welcome to Brennoak"), "the welcome page")
    check(p.js("return document.documentElement.dataset.platform") == "linux", "data-platform is linux")
    check(p.js("return document.getElementById('welcome-name').value") == "Brennoak", "the name starts as Brennoak")
    wait_for(lambda: p.js("return document.fonts.status === 'loaded'"), 5)
    img = p.screenshot("welcome", SHOTS)
    check(near(pixel(img, 3, 3), LIGHT_BG), "welcome: page background %r" % (pixel(img, 3, 3),))
    c = p.inside(".welcome-form button.primary")
    check(near(pixel(img, c[0], c[1], c[2]) if c else None, ACCENT),
          "welcome: primary button in the accent colour: %r at %r" % (pixel(img, c[0], c[1], c[2]) if c else None, c))
    p.type_into("#welcome-name", "Trip")
    p.click_text("Plug it in")
    check(p.wait_text("My vorles"), "plugging in ends on the main window")
    calls = p.calls("plug_in")
    check(len(calls) == 1 and calls[0]["args"] == {"name": "Trip"}, "plug_in with the typed name: %r" % calls)
    check(len(p.calls("app_state")) == 2, "app_state asked again after the welcome page")


def main_window(p):
    p.script(base())
    p.open("")
    check(p.wait_text("1.3 MB/s"), "the own vorle view loads: %r" % p.text())
    check(p.text(".view-header h1") == "Holiday photos", "the selected vorle's name is the heading")
    check(p.colour("body", "backgroundColor") == "rgb(250, 250, 250)", "body background light: %r" % p.colour("body", "backgroundColor"))
    check(p.window_size() == (700, 600), "the main window is 700 x 600: %r" % (p.window_size(),))
    t = p.text()
    for want in ["My vorles", "2 downloading", "Not sharing", "Received", "+ Add a sharing link\u2026",
                 "1.2 GB used \u00b7 2.5 GB left", "\u25cf 2 downloading \u00b7 1.3 MB/s", "linked", "not available",
                 "reading\u2026", "2 folders \u00b7 1 file \u00b7 1.2 GB", "Ana (Mac) has all of it, up to date.",
                 "A Linux PC is downloading: 42%.", "What each computer says of itself.", "\u2934 Share"]:
        check(want in t, "main window shows %r" % want)
    check("Senders see you as" not in t, "no receiver-name line without received vorles")
    check(wait_for(lambda: p.js("return !!document.fonts && document.fonts.status === 'loaded'"), 5), "fonts loaded")
    check(p.js("return getComputedStyle(document.body).fontFamily").startswith("Cantarell"), "Cantarell on linux")
    img = p.screenshot("main", SHOTS)
    check(near(pixel(img, 3, 3), LIGHT_BG), "main: page background %r" % (pixel(img, 3, 3),))

    # a hostile name is text
    p.click_text(HOSTILE, ".side-row .side-name")
    check(p.wait_text("Not sharing"), "second vorle")
    p.script(base(vorle=ok(vorle_view(HOSTILE))))
    p.emit([{"event": "vorle-changed", "payload": None}])
    check(wait_for(lambda: p.text(".view-header h1") == HOSTILE), "a hostile name shows literally: %r" % p.text(".view-header h1"))
    time.sleep(0.3)
    check(p.js("return document.title") == "Brennoak", "document.title stays Brennoak")
    check(p.js("return document.querySelectorAll('#app img').length") == 0, "no element made from a name")

    # the more menu: Stop sharing while starting; Escape gives focus back
    sv = vorle_view()
    sv["sharing"]["state"] = "starting"
    p.script(base(vorle=ok(sv)))
    p.open("")
    p.wait_text("Getting ready to share")
    p.click_text("\u22ef")
    check(p.wait_text("Stop sharing\u2026", ".menu"), "Stop sharing\u2026 in the more menu while starting")
    check(p.js("return document.activeElement.classList.contains('menu-item')"), "the open menu takes the focus")
    p.js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))")
    check(wait_for(lambda: p.js("return !document.querySelector('.menu')")), "Escape closes the menu")
    check(wait_for(lambda: p.js("return document.activeElement.classList.contains('more')")), "the focus goes back to the more button")


def before_answer(p):
    p.script(base(vorle=ok(vorle_view(), hold="view")))
    p.open("")
    check(p.wait_text("0 MB used \u00b7 0 MB left"), "before the first answer the capacity reads 0 MB: %r" % p.text(".area"))
    check(p.text(".view-header") == "", "no name and no buttons before the first answer: %r" % p.text(".view-header"))
    p.release("view")
    check(p.wait_text("Holiday photos", ".view-header"), "the answer fills the header")


def readers_debounce(p):
    p.script(base())
    p.open("")
    p.wait_text("Ana (Mac)")
    time.sleep(0.3)
    p.script(base())  # clears the record
    p.emit([{"event": "readers-changed", "payload": {"vorle_id": A}}] * 10, every_ms=10)
    wait_for(lambda: p.calls("readers"), 5)
    time.sleep(0.6)
    calls = p.calls()
    emits = [c["t_ms"] for c in calls if c["name"] == "emit:readers-changed"]
    reads = [c["t_ms"] for c in calls if c["name"] == "readers"]
    check(len(emits) == 10, "ten events sent: %r" % emits)
    if emits and emits[-1] - emits[0] < 240:
        check(len(reads) == 1, "ten readers-changed within %.0f ms cause one readers call: %r" % (emits[-1] - emits[0], reads))
    else:
        print("note: the events were spread over more than 240 ms; only the first call is checked")
    if reads and emits:
        check(250 <= reads[0] - emits[0] < 2000, "the call comes about 250 ms after the first event: %.0f" % (reads[0] - emits[0]))
    p.script(base())
    p.emit([{"event": "readers-changed", "payload": {"vorle_id": B}}] * 5, every_ms=10)
    time.sleep(0.7)
    check(p.calls("readers") == [], "events of another vorle cause no call")


def drops(p):
    p.script(base(add_paths=[ok({"kind": "copied"}, hold="first"), ok({"kind": "already_there", "names": ["b1"]}),
                             ok({"kind": "copied"}, hold="third"), ok({"kind": "already_there", "names": ["d1", "d2", "d3"]}),
                             ok({"kind": "copied"})]))
    p.open("")
    p.wait_text("Holiday photos", ".view-header")
    drop = "__BRENNOAK_DISPATCH__('plugin:drag-drop', {type: arguments[0], paths: arguments[1], position: {x: 5, y: 5}})"
    p.js(drop, "over", [])
    check(wait_for(lambda: p.js("return !!document.querySelector('.drop.over')")), "dragging over highlights the drop zone")
    for batch in (["/home/u/a1"], ["/home/u/b1"], ["/home/u/c1/", "/home/u/c2"]):
        p.js(drop, "drop", batch)
    check(p.wait_text("Next: b1, c1, c2"), "the queue line lists the two waiting batches: %r" % p.text())
    check(p.wait_text("Copying\u2026"), "the first batch copies")
    p.emit([{"event": "copy-progress", "payload": {"vorle_id": A, "done": 500000, "total": 2000000}}])
    check(p.wait_text("Copying\u2026 500 KB of 2 MB"), "copy progress shows")
    check(p.js("return !document.querySelector('.drop.over')"), "the drop ends the highlight")
    check(len(p.calls("add_paths")) == 1, "one copy at a time")
    p.release("first")
    check(p.wait_text("\u201cb1\u201d is already on the vorle."), "the already-there question")
    check(wait_for(lambda: p.js("return document.activeElement && document.activeElement.classList.contains('already')")),
          "the question takes the focus")
    check("Next: c1, c2" in p.text(), "the question holds the queue")
    p.click_text("Cancel", ".already button")
    check(p.wait_text("Copying\u2026"), "cancel starts the next batch")
    p.js(drop, "drop", ["/home/u/d"])
    p.release("third")
    check(p.wait_text("\u201cd1\u201d and 2 more are already on the vorle."), "the question for three names")
    p.click_text("Keep both")
    wait_for(lambda: len(p.calls("add_paths")) == 5)
    got = [(c["args"]["paths"], c["args"]["onConflict"]) for c in p.calls("add_paths")]
    check(got == [(["/home/u/a1"], None), (["/home/u/b1"], None), (["/home/u/c1/", "/home/u/c2"], None),
                  (["/home/u/d"], None), (["/home/u/d"], "keep_both")],
          "batches in drop order, the cancelled one once, keep both sent again: %r" % got)


def too_big(p):
    p.script(base(add_paths=[ok({"kind": "does_not_fit", "needed": 5000000000, "left": 1}), ok({"kind": "copied"})],
                  link_paths={"err": "cannot read \u201cx\u201d"}))
    p.open("")
    p.wait_text("Holiday photos", ".view-header")
    drop = "__BRENNOAK_DISPATCH__('plugin:drag-drop', {type: 'drop', paths: arguments[0], position: {x: 5, y: 5}})"
    p.js(drop, ["/m/one", "/m/two"])
    check(p.wait_text("Does not fit: they need 5 GB, and 1 KB is left on this computer."), "the too-big offer: %r" % p.text())
    p.click_text("Share it as it is")
    check(p.wait_text("one, two: cannot read \u201cx\u201d"), "a failed linking adds a failure line")


def received(p):
    p.script(base(vorles=ok([]), received=ok(RECEIVED_ROWS)))
    p.open("")
    check(p.wait_text("Downloading: 1.3 GB of 2.5 GB"), "the first received vorle is selected: %r" % p.text())
    t = p.text()
    for want in ["Downloading 50%", "Waiting", "Stopped", "Senders see you as: a Linux PC. Change\u2026",
                 "Saved in /home/u/Brennoak received/Band rehearsal", "Pause"]:
        check(want in t, "received view shows %r" % want)
    check(p.js("return getComputedStyle(document.querySelectorAll('.side-row .side-state')[2]).color") == "rgb(224, 27, 36)",
          "a stopped row's state line is in the danger colour")
    img = p.screenshot("received", SHOTS)
    check(near(pixel(img, 3, 3), LIGHT_BG), "received: page background")
    p.click_text("Recipes", ".side-row .side-name")
    check(wait_for(lambda: p.text(".status") == "Waiting. "), "a waiting row without time or message: %r" % p.text(".status"))
    check(p.text(".not-getting") == "Not getting: a, b, c and 1 more (inside F).", "left-out names: %r" % p.text(".not-getting"))
    check("1 file has a slightly different name here than at the sender:" in p.text(), "the saved-as note")
    p.click_text("Old stuff", ".side-row .side-name")
    check(p.wait_text("Try again"), "a stopped, paused vorle offers Try again")
    check(p.text(".status") == "The sender's link was changed.", "the stopped words")

    p.script(base(vorles=ok([]), received=ok(RECEIVED_ROWS),
                  forget_received_vorle=[{"err": "could not forget"}, ok(None)]))
    p.open("")
    p.wait_text("Downloading: 1.3 GB")
    p.click_text("Recipes", ".side-row .side-name")
    p.wait_text("Waiting. ")
    for attempt in range(2):
        p.click_text("\u22ef")
        p.click_text("Forget this vorle\u2026")
        check(p.wait_text("Forget \u201cRecipes\u201d?"), "the forget question")
        p.click_text("Forget", ".forget button")
        if attempt == 0:
            check(p.wait_text("could not forget"), "a failed forget shows its error")
            check(p.text(".view-header h1") == "Recipes", "and keeps the selection")
    check(wait_for(lambda: p.text(".view-header h1") == "Band rehearsal"), "a forget returns to the first vorle: %r" % p.text(".view-header h1"))


def add_link(p):
    link = "brennoak:share1" + "x" * 120
    preview = {"name": "Garden", "folder": "/home/u/Brennoak received/Garden", "left": 50000000000,
               "entries": [{"name": "small.txt", "shown": "small.txt", "is_dir": False, "bytes": 2000, "on_vorle": True},
                           {"name": "Plans", "shown": "Plans", "is_dir": True, "bytes": 3000000000, "on_vorle": True}],
               "earlier": False, "earlier_elsewhere": None,
               "saved_as": {"lines": [], "files": 0, "more": 0}, "partial": False}
    p.script(base(vorles=ok([]), link_on_clipboard=ok(link), preview_link=ok(preview),
                  preview_needs=[ok(3002000000, hold="needs"), ok(2000)], choice_ticks=ok(["on", "on"]),
                  choice_tick=ok(["Plans"])))
    p.open("")
    p.wait_text("+ Add a sharing link")
    p.click_text("+ Add a sharing link\u2026")
    check(wait_for(lambda: p.js("return document.getElementById('link-box') && document.getElementById('link-box').value") == link),
          "the link on the clipboard fills the box")
    p.click_text("Look at it")
    check(p.wait_text("What to get:"), "the preview shows")
    check(p.texts(".tree-name") == ["Plans/", "small.txt"], "entries sorted by size, largest first: %r" % p.texts(".tree-name"))
    check(p.wait_text("Needs up to 0 MB \u00b7 fits"), "before needs answer the room line reads 0 MB")
    check(p.js("return document.querySelector('.get-it').disabled"), "Get it waits for preview_needs")
    p.release("needs")
    check(p.wait_text("Needs up to 3.0 GB \u00b7 fits"), "the needs answer")
    check(wait_for(lambda: p.js("return !document.querySelector('.get-it').disabled")), "Get it enabled once needs answered")
    img = p.screenshot("add-link", SHOTS)
    c = p.inside(".get-it")
    check(near(pixel(img, c[0], c[1], c[2]) if c else None, ACCENT), "add-link: Get it in the accent colour")
    p.js("document.querySelector('.tree input[type=checkbox]').click()")
    check(wait_for(lambda: len(p.calls("choice_tick")) == 1), "unticking calls choice_tick")
    check(p.calls("choice_tick")[0]["args"] == {"leftOut": [], "path": "Plans", "on": False, "siblings": []},
          "choice_tick arguments: %r" % p.calls("choice_tick"))
    check(wait_for(lambda: any(c["args"]["leftOut"] == ["Plans"] for c in p.calls("preview_needs"))),
          "the new left-out list asks needs again")
    p.script(base(vorles=ok([]), preview_link=ok(preview), preview_needs=ok(2000), choice_ticks=ok(["on", "on"]),
                  choose_folder=[ok(None), ok("/media/disk")]))
    p.click_text("Choose\u2026")
    wait_for(lambda: len(p.calls("choose_folder")) == 1)
    time.sleep(0.3)
    check(p.calls("preview_link") == [], "cancelling the chooser changes nothing")
    p.click_text("Choose\u2026")
    check(wait_for(lambda: [c["args"] for c in p.calls("preview_link")] == [{"text": link, "parent": "/media/disk"}]),
          "a chosen folder previews again with parent set: %r" % p.calls("preview_link"))
    p.type_into("#link-box", "x", clear=False)
    check(wait_for(lambda: "What to get:" not in p.text()), "editing the link hides the preview")


def dialogs(p):
    # share popup: a good picture, then after sharing-changed one with a script element
    p.script(base(share_view=[ok({"link": "brennoak:link", "qr_svg": qr_svg()}),
                              ok({"link": "brennoak:link", "qr_svg": qr_svg().replace("<path", "<script>document.title='x'</script><path")})]))
    p.open("#share/" + A)
    check(p.wait_text("Share Brennoak"), "the share popup")
    check(wait_for(lambda: p.js("return document.querySelectorAll('.qr svg path').length") == 1), "the QR picture is inserted")
    check(p.js("return document.querySelector('.link-field').value") == "brennoak:link", "the link field")
    p.screenshot("share", SHOTS)
    p.emit([{"event": "sharing-changed", "payload": None}])
    check(wait_for(lambda: p.js("return document.querySelector('.qr') && document.querySelector('.qr').childElementCount === 0")),
          "a qr_svg holding a script element is not inserted")
    check(p.js("return document.querySelectorAll('script').length") == 1 and p.js("return document.title") == "Brennoak", "no script taken")

    # share popup opens even when app_state fails
    p.script(base(app_state={"err": "no state"}, share_view=ok(None)))
    p.open("#share/" + A)
    check(p.wait_text("The sharing link is not ready yet"), "the popup opens without app_state")
    p.open("")
    check(p.wait_text("no state"), "a failed app_state shows the error card on the main route")
    check(p.js("return !!document.querySelector('.card.failed')"), "the error card")

    # stop dialog
    p.script(base(confirm_view=ok({"name": "Holiday photos", "readers": 1}), stop_sharing={"err": "could not stop"}))
    p.open("#stop/" + A)
    check(p.wait_text("Stop sharing \u201cHoliday photos\u201d?"), "the stop dialog")
    check("Someone is still downloading." in p.text(), "someone downloading")
    img = p.screenshot("stop", SHOTS)
    c = p.inside(".dialog button.danger")
    check(near(pixel(img, c[0], c[1], c[2]) if c else None, DANGER), "stop: the Stop button in the danger colour")
    p.click_text("Stop")
    check(p.wait_text("could not stop"), "a failed stop shows its error")
    check(p.js("return Array.from(document.querySelectorAll('.dialog button')).every(b => !b.disabled)"), "buttons enabled again")

    # quit dialogs
    def quit_with(answer):
        p.script(base(confirm_view=ok(answer)))
        p.open("#quit")
        p.wait_text("Quit Brennoak?")
        return [(b.split("|")[0], b.split("|")[1]) for b in p.js(
            "return Array.from(document.querySelectorAll('.dialog .actions button')).map(b => b.textContent + '|' + b.className)")]

    p.script(base(confirm_view={"err": "could not ask"}))
    p.open("#quit")
    check(p.wait_text("could not ask"), "a failed confirm_view shows its error")
    check(p.texts(".dialog button") == ["Close"], "and a Close button only: %r" % p.texts(".dialog button"))

    empty = {"name": None, "readers": 0, "sharing": False, "shared": [], "downloading": [], "receiving": [], "copying": []}
    check(quit_with(empty) == [("Cancel", ""), ("Quit", "primary")], "nothing going on: Cancel and a primary Quit")
    check("No vorle is being shared." in p.text(), "no vorle shared")
    check(quit_with(dict(empty, receiving=["r"])) == [("Don't quit", ""), ("Quit", "primary")], "only receiving: Don't quit and a primary Quit")
    got = quit_with(dict(empty, sharing=True, shared=["a", "b", "c"], downloading=["b"], copying=["c"]))
    check(got == [("Don't quit", ""), ("Quit", "danger")], "sharing: a danger Quit: %r" % got)
    q = lambda n: "\u201c\u2068%s\u2069\u201d" % n
    check("Sharing %s, %s and %s stops: anyone with their sharing links will no longer be able to download." % (q("a"), q("b"), q("c")) in p.text(),
          "three shared vorles listed: %r" % p.text())
    img = p.screenshot("quit", SHOTS)
    c = p.inside(".dialog button.danger")
    check(near(pixel(img, c[0], c[1], c[2]) if c else None, DANGER), "quit: Quit in the danger colour")
    check(near(pixel(img, 3, 3), LIGHT_BG), "quit: page background")


def banner(p):
    p.script(base(app_problem=ok({"kind": "failed", "message": "first line\nsecond line"}), dismiss_app_problem={"err": "no"}))
    p.open("")
    check(p.wait_text("first line"), "the banner")
    h = p.js("const r = document.querySelector('.banner-text').getClientRects(); return document.querySelector('.banner-text').offsetHeight")
    lh = p.js("return parseFloat(getComputedStyle(document.querySelector('.banner-text')).lineHeight)")
    check(h is not None and lh and h >= 1.8 * lh, "two lines on two lines: %r / %r" % (h, lh))
    p.click_text("\u00d7", ".banner button")
    check(wait_for(lambda: p.js("return !document.querySelector('.banner')")), "closing hides the banner")
    check(p.wait_text("no"), "a failed dismiss becomes the main window's error")

    # a failed load keeps the lists; its error shows only when nothing is selected
    p.script(base(vorles=[ok(OWN_ROWS), {"err": "the list could not be read"}]))
    p.open("")
    p.wait_text("1.3 MB/s")
    p.emit([{"event": "vorles-changed", "payload": None}])
    wait_for(lambda: len(p.calls("vorles")) == 2)
    time.sleep(0.3)
    check(p.texts(".side-row .side-name") == ["\u25cf Holiday photos", "\u25cf " + HOSTILE], "the lists stay: %r" % p.texts(".side-row .side-name"))
    check("the list could not be read" not in p.text(), "no error over a selected vorle")
    p.script(base(vorles=[ok([]), {"err": "the list could not be read"}], received=ok([])))
    p.open("")
    check(p.wait_text("No vorle yet"), "the hint when nothing is there")
    p.emit([{"event": "vorles-changed", "payload": None}])
    check(p.wait_text("the list could not be read", ".area"), "with nothing selected the error shows in the main area")


def editor(p):
    rows = [dict(RECEIVED_ROWS[0], state="up_to_date")]
    top = {"entries": [{"name": "Album", "shown": "Album", "is_dir": True, "bytes": 9000000, "on_vorle": True, "here": True}],
           "known": True, "left_out": [], "staying": []}
    inside = {"entries": [{"name": "Album/" + n, "shown": n, "is_dir": False, "bytes": 3000000, "on_vorle": True, "here": True}
                          for n in ("one.jpg", "two.jpg", "three.jpg")], "known": True, "left_out": [], "staying": []}
    p.script(base(vorles=ok([]), received=ok(rows), received_contents=[ok(top), ok(inside)],
                  choice_ticks=[ok(["on", "on", "on", "on"])], choice_tick=[ok(["Album/two.jpg"]), {"err": "cannot tick"}],
                  choose_what_to_get=ok(None)))
    p.open("")
    p.wait_text("Up to date.")
    p.click_text("\u22ef")
    p.click_text("Choose what to get\u2026")
    check(wait_for(lambda: p.texts(".editor .tree-name") == ["Album/", "one.jpg", "two.jpg", "three.jpg"]),
          "a vorle whose only top entry is a folder opens it at once: %r" % p.texts(".editor .tree-name"))
    calls = p.calls("received_contents")
    check([c["args"]["folder"] for c in calls] == [None, "Album"], "its entries are loaded: %r" % calls)
    check(wait_for(lambda: p.js("return document.querySelectorAll('.editor .tree-row.inner').length") == 3), "inner rows indented")
    p.js("document.querySelectorAll('.editor .tree input')[2].click()")
    check(wait_for(lambda: len(p.calls("choice_tick")) == 1), "unticking a child calls choice_tick")
    got = p.calls("choice_tick")[0]["args"]
    check(got == {"leftOut": [], "path": "Album/two.jpg", "on": False, "siblings": ["Album/one.jpg", "Album/two.jpg", "Album/three.jpg"]},
          "the folder's loaded entries go as siblings: %r" % got)
    check(p.wait_text("two.jpg stays in your folder, but is no longer updated. Brennoak never deletes anything."),
          "what stays but is no longer updated: %r" % p.text(".editor"))
    p.js("document.querySelectorAll('.editor .tree input')[1].click()")
    check(p.wait_text("cannot tick", ".editor"), "a failed tick shows its error")
    check(wait_for(lambda: p.js("return document.querySelectorAll('.editor .tree input')[1].checked")), "and the box is put back")
    p.click_text("Save")
    check(wait_for(lambda: p.js("return !document.querySelector('.editor')")), "saving closes the editor")
    check([c["args"] for c in p.calls("choose_what_to_get")] == [{"vorleId": R1, "leftOut": ["Album/two.jpg"]}], "the choice is saved")

    p.script(base(vorles=ok([]), received=ok(rows), received_contents={"err": "the sender is away"}))
    p.open("")
    p.wait_text("Up to date.")
    p.click_text("\u22ef")
    p.click_text("Choose what to get\u2026")
    check(p.wait_text("the sender is away", ".editor"), "a failed editor shows its error")
    got = p.js("return Array.from(document.querySelectorAll('.editor .actions button')).map(b => b.textContent + (b.disabled ? ':off' : ':on'))")
    check(got == ["Cancel:on", "Save:off"], "Save disabled, Cancel enabled: %r" % got)


def readers_table(p):
    rd = lambda i, **o: dict({"reader": "r%d" % i, "kind": "linux", "name": None, "has": "paused", "everything": True,
                              "percent": None, "reason": None, "first_ms": 1700000000000 + i * 86400000,
                              "received_ms": 1700000000000}, **o)
    now_ms = int(p.js("return Date.now()"))
    rows = [rd(1), rd(2, has="older", received_ms=now_ms), rd(3, kind="windows", has="waiting", reason="no_room"),
            rd(4, kind="macos", name="Ben", has="so_far", everything=False), rd(5, kind="other", has="waiting", reason="sender_away"),
            rd(6)]
    p.script(base(readers=ok(rows), remove_readers=ok(None)))
    p.open("")
    check(p.wait_text("and 1 more"), "six readers: five rows and one more")
    got = p.texts(".who-text")
    check(len(got) == 5, "five rows: %r" % got)
    check(got[0].startswith("A Linux PC (since ") and got[0].endswith(") paused it."), "two unnamed Linux readers carry their dates: %r" % got[0])
    check(got[1].startswith("A Linux PC (since ") and " had all of it at " in got[1] and got[1].endswith("; not what changed since."),
          "older, received today: %r" % got[1])
    check(got[2] == "A Windows PC is waiting: no room there.", got[2])
    check(got[3] == "Ben (Mac) has what it chose so far; you are still reading your folder.", got[3])
    check(got[4] == "A computer was waiting for this computer.", got[4])
    p.click_text("Clear this list")
    check(wait_for(lambda: [c["args"] for c in p.calls("remove_readers")] == [{"vorleId": A, "reader": None}]), "clear removes every reader")


def ask_panel(p):
    p.script(base(rename=ok(None), new_link=ok(B), vorles=[ok(OWN_ROWS)]))
    p.open("")
    p.wait_text("1.3 MB/s")
    p.click_text("\u22ef")
    p.click_text("Rename\u2026")
    check(wait_for(lambda: p.js("return document.activeElement && document.activeElement.id === 'rename-field'")), "the rename field takes the focus")
    p.type_into("#rename-field", "   ")
    check(p.js("return Array.from(document.querySelectorAll('.ask button')).find(b => b.textContent === 'Rename').disabled"), "blanks keep Rename disabled")
    p.type_into("#rename-field", "Holiday photos")
    p.click_text("Rename")
    check(wait_for(lambda: [c["args"] for c in p.calls("rename")] == [{"vorleId": A, "name": "Holiday photos"}]), "renaming to the same name still calls rename")
    check(wait_for(lambda: p.js("return !document.querySelector('.ask')")), "the panel closes")
    p.click_text("\u22ef")
    p.click_text("Change the sharing link\u2026")
    check(p.wait_text("Change the sharing link of \u201cHoliday photos\u201d?"), "the new-link question")
    before = len(p.calls("vorle"))
    p.click_text("Change it")
    check(wait_for(lambda: any(c["args"] == {"vorleId": B} for c in p.calls("vorle")[before:])), "the view is made anew for the new id")

    # removing the selected vorle: the next load selects the first one left
    p.script(base(remove=ok(None, emit=[{"event": "vorles-changed", "payload": None}]),
                  vorles=[ok(OWN_ROWS), ok(OWN_ROWS[1:])], vorle=[ok(vorle_view()), ok(vorle_view(HOSTILE))]))
    p.open("")
    p.wait_text("1.3 MB/s")
    p.click_text("\u22ef")
    p.click_text("Remove this vorle\u2026")
    check(p.wait_text("Remove \u201cHoliday photos\u201d?"), "the remove question")
    p.click_text("Remove", ".ask button")
    check(wait_for(lambda: p.text(".view-header h1") == HOSTILE), "after removal the first vorle left is selected: %r" % p.text(".view-header h1"))
    check([c["args"] for c in p.calls("remove")] == [{"vorleId": A}], "remove with the vorle's id")


def smaller_cases(p):
    # the saved-as note folds after ten lines
    lines = [{"path": "p%d:x" % i, "saved_as": "p%d_x" % i, "files": 1 if i else 3} for i in range(12)]
    row = dict(RECEIVED_ROWS[0], state="up_to_date", saved_as={"lines": lines, "files": 14, "more": 3})
    p.script(base(vorles=ok([]), received=ok([row]),
                  received_contents=ok({"entries": [{"name": "F/x", "shown": "x", "is_dir": False, "bytes": 1, "on_vorle": False, "here": False}],
                                        "known": False, "left_out": ["F/x"], "staying": []}),
                  choice_ticks=ok(["off"])))
    p.open("")
    check(p.wait_text("14 files have slightly different names here than at the sender:"), "the saved-as note")
    check(len(p.texts(".saved-as li")) == 10 and p.wait_text("Show all 15"), "ten lines and Show all 15")
    check(p.texts(".saved-as li")[0] == "p0:x is saved as p0_x (3 files)", "a line for several files: %r" % p.texts(".saved-as li")[0])
    p.click_text("Show all 15")
    check(wait_for(lambda: len(p.texts(".saved-as li")) == 12), "expanded: twelve lines")
    check(p.wait_text("\u2026 and 3 more names (see the folder).") and p.wait_text("Show fewer"), "and the names not sent")
    # a list that is not known: no indent, none stays false, Save stays possible
    p.click_text("\u22ef")
    p.click_text("Choose what to get\u2026")
    check(p.wait_text("The rest of the list comes once the sender's computer is on."), "the list is not known")
    check(wait_for(lambda: p.js("return document.querySelectorAll('.editor .tree-row').length") == 1), "its row")
    check(p.js("return document.querySelectorAll('.editor .tree-row.inner').length") == 0, "a row with / is not indented")
    check("Tick at least one thing." not in p.text(".editor"), "none stays false")
    check(p.js("return !Array.from(document.querySelectorAll('.editor button')).find(b => b.textContent === 'Save').disabled"), "Save enabled")

    # a full computer: the capacity fill in the danger colour
    full = vorle_view()
    full["left"] = 0
    p.script(base(vorle=ok(full), add_paths=[{"err": "cannot read \u201cq\u201d", "hold": "bad"}, ok({"kind": "copied"}, hold="later"), ok({"kind": "copied"})]))
    p.open("")
    p.wait_text("1.2 GB used \u00b7 0 MB left")
    check(p.colour(".capacity .fill", "backgroundColor") == "rgb(224, 27, 36)", "a full computer: the fill in the danger colour")
    # a failed batch adds one line and the queue goes on; the lines stay until a new series
    drop = "__BRENNOAK_DISPATCH__('plugin:drag-drop', {type: 'drop', paths: arguments[0], position: {x: 5, y: 5}})"
    p.js(drop, ["/q/bad"])
    p.js(drop, ["/q/next"])
    p.wait_text("Next: next")
    p.release("bad")
    check(p.wait_text("bad: cannot read \u201cq\u201d"), "the failure line")
    check(wait_for(lambda: len(p.calls("add_paths")) == 2), "the queue goes on after a failure")
    p.release("later")
    wait_for(lambda: "Copying" not in p.text())
    check("bad: cannot read" in p.text(), "the line stays while the series goes on")
    p.js(drop, ["/q/fresh"])
    check(wait_for(lambda: "bad: cannot read" not in p.text()), "a new series starts clean")


def dark(binary, work):
    portal = subprocess.Popen(["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "dark_portal.py")])
    try:
        time.sleep(0.5)
        wait_for(lambda: subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                         "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                         "string:org.freedesktop.portal.Desktop"], capture_output=True, text=True).stdout.find("true") >= 0, 10)
        p = Page(binary, work, name="dark")
        try:
            p.script(base())
            p.open("")
            p.wait_text("1.3 MB/s")
            check(p.colour("body", "backgroundColor") == "rgb(36, 36, 36)", "dark body background: %r" % p.colour("body", "backgroundColor"))
            img = p.screenshot("main-dark", SHOTS)
            check(near(pixel(img, 3, 3), DARK_BG), "main dark: page background %r" % (pixel(img, 3, 3),))
        finally:
            p.close()
    finally:
        portal.terminate()
        portal.wait()


def keep_shots(shots):
    os.makedirs(KEPT, exist_ok=True)
    for f in os.listdir(KEPT):
        if f.endswith(".png") and f not in shots:
            os.remove(os.path.join(KEPT, f))
    for f in shots:
        shutil.copyfile(os.path.join(SHOTS, f), os.path.join(KEPT, f))


def main():
    p = Page(BIN, WORK)
    try:
        formatters(p)
        for part in (welcome, main_window, before_answer, readers_debounce, readers_table, ask_panel, drops, too_big, received, editor,
                     smaller_cases, add_link, dialogs, banner):
            print("--", part.__name__, flush=True)
            try:
                part(p)
            except Exception as e:  # one part's fault should not hide the others
                check(False, "%s raised %r" % (part.__name__, e))
    finally:
        p.close()
    dark(BIN, WORK)
    shots = sorted(f for f in os.listdir(SHOTS) if f.endswith(".png")) if os.path.isdir(SHOTS) else []
    check(len(shots) == 8, "eight screenshots: %r" % shots)
    keep_shots(shots)
    finish()


main()
