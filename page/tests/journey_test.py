"""Two people, two computers, as they live it: two network namespaces joined by a veth pair, each
with its own Xvfb, private session bus, gnome-keyring, HOME and data folder, and the real program
on each driven through WebKitWebDriver as a person clicks. The owner makes a vorle of nested
folders, a non-ASCII name and a 50 MB file, shares it and copies its link from the real
clipboard; the receiver adds the link, unticks a nested entry, gets it and has the tree byte for
byte; a changed file follows, also after the owner's program restarted and after the owner stopped
sharing in the stop dialog's window and started again; pause and resume; forget;
and on a small receive disk the preview's room words, a top-level entry unticked, the
received view's room words, and a resume once room is back. Nothing goes to any
address but the two namespaces' (they have no other link and no route).
usage: journey_test.py BIN [WORK] (as root; skipped with its reason otherwise)"""
import ctypes
import hashlib
import os
import random
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import Page, check, finish, paused, press, status_text, wait_for  # noqa: E402

BIN = sys.argv[1]
WORK = sys.argv[2] if len(sys.argv) > 2 else None
CLONE_NEWNET = 0x40000000
libc = ctypes.CDLL(None, use_errno=True)
started = time.time()


def step(what):
    print("%5.0f s  %s" % (time.time() - started, what), flush=True)


def skip(why):
    print("skipped: " + why, flush=True)
    sys.exit(77)


def run(*argv):
    return subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


class InNamespace:
    """Runs what is inside it in a network namespace (this thread only), then back."""

    def __init__(self, name):
        self.name = name

    def __enter__(self):
        self.home = os.open("/proc/self/ns/net", os.O_RDONLY)
        target = os.open("/run/netns/" + self.name, os.O_RDONLY)
        ok = libc.setns(target, CLONE_NEWNET) == 0
        os.close(target)
        if not ok:
            raise OSError(ctypes.get_errno(), "setns " + self.name)

    def __exit__(self, *exc):
        libc.setns(self.home, CLONE_NEWNET)
        os.close(self.home)


class PageIn:
    """A Page whose every call talks to its WebKitWebDriver inside the computer's namespace."""

    def __init__(self, ns, page):
        self._ns, self._page = ns, page

    def __getattr__(self, name):
        attr = getattr(self._page, name)
        if not callable(attr):
            return attr

        def call(*args, **kwargs):
            with InNamespace(self._ns):
                return attr(*args, **kwargs)
        return call


class Computer:
    """One person's computer: a namespace with its end of the cable, a display, a session bus
    with a keyring, a HOME and a data folder of its own."""

    def __init__(self, name, ns):
        self.name, self.ns = name, ns
        self.root = os.path.join(WORK, name)
        self.home = os.path.join(self.root, "home")
        self.data = os.path.join(self.root, "data")
        self.runtime = os.path.join(self.root, "run")
        for d in (self.home, self.data, self.runtime):
            os.makedirs(d, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        self.pids = []
        self.page = None
        # Xvfb takes a display no other server holds and says which: a number chosen here could
        # be another test's display (its socket file is seen from every namespace), and the end of
        # that test would take this computer's programs and their WebDriver sessions down.
        ready, told = os.pipe()
        self.xvfb = subprocess.Popen(["ip", "netns", "exec", ns, "Xvfb", "-displayfd", str(told), "-noreset",
                                      "-nolisten", "tcp", "-screen", "0", "1280x1024x24"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(told,))
        os.close(told)
        self.pids.append(self.xvfb.pid)
        said = b""
        with os.fdopen(ready, "rb", buffering=0) as f:
            while not said.endswith(b"\n") and select.select([f], [], [], 40)[0]:
                part = f.read(16)
                if not part:
                    break
                said += part
        if not said.strip().isdigit():
            raise RuntimeError("Xvfb did not start for %s: %r" % (name, said))
        self.display = int(said)
        conf = os.path.join(self.root, "bus.conf")
        with open(conf, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">'
                    "<busconfig><type>session</type><listen>unix:dir=%s</listen><auth>EXTERNAL</auth>"
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>' % self.root)
        out = subprocess.run(["dbus-daemon", "--config-file=" + conf, "--fork", "--print-address=1",
                              "--print-pid=1", "--nosyslog"], capture_output=True, text=True, check=True).stdout.split("\n")
        self.bus = out[0]
        self.pids.append(int(out[1]))
        self.env = {"HOME": self.home, "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
                    "XDG_CONFIG_HOME": os.path.join(self.home, ".config"), "XDG_RUNTIME_DIR": self.runtime,
                    "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
                    "DISPLAY": ":%d" % self.display, "DBUS_SESSION_BUS_ADDRESS": self.bus, "BRENNOAK_DATA_DIR": self.data}
        keyring = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets", "--daemonize"],
                                 input="pw", capture_output=True, text=True, env=dict(os.environ, **self.env))
        for line in keyring.stdout.split("\n"):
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
        if not wait_for(secrets, 10):
            raise RuntimeError("no keyring on %s's bus" % name)

    def start(self, label):
        with InNamespace(self.ns):
            saved = dict(os.environ)
            os.environ.update(self.env)
            try:
                page = Page(BIN, self.root, env=self.env, name=label)
                # Tall enough that every button of a view is inside the window.
                harness.request("POST", page.s + "/window/rect", {"width": 1000, "height": 900})
                self.page = PageIn(self.ns, page)
            finally:
                os.environ.clear()
                os.environ.update(saved)
        return self.page

    def quit(self):
        if self.page:
            self.page.close()
            self.page = None

    def clipboard(self):
        r = subprocess.run(["ip", "netns", "exec", self.ns, "xclip", "-selection", "clipboard", "-o"],
                           capture_output=True, env=dict(os.environ, **self.env), timeout=20)
        return r.stdout.decode() if r.returncode == 0 else None

    def stop(self):
        self.quit()
        for pid in reversed(self.pids):
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
        self.xvfb.wait()


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def tree(root):
    """Every file under root (the system's own hidden names left out), with its digest."""
    out = {}
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(".brennoak")]
        for f in files:
            if f.startswith(".brennoak"):
                continue
            p = os.path.join(folder, f)
            out[os.path.relpath(p, root)] = digest(p)
    return out


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    # A stop from outside (a time limit) still takes the namespaces, mounts and programs down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if os.geteuid() != 0:
        skip("needs root to make network namespaces")
    # The small disk is mounted in a mount namespace of the test's own.
    if not os.environ.get("BRENNOAK_JOURNEY_NS") and shutil.which("unshare"):
        env = dict(os.environ, BRENNOAK_JOURNEY_NS="1")
        code = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable] + sys.argv, env=env).returncode
        sys.exit(code)
    for prog in ("ip", "Xvfb", "dbus-daemon", "dbus-send", "gnome-keyring-daemon", "WebKitWebDriver", "xclip"):
        if not shutil.which(prog):
            skip(prog + " is not installed")
    if not os.path.exists(BIN):
        skip(BIN + " was not built")
    global WORK
    own_work = WORK is None
    on_tmpfs = False
    if own_work:
        WORK = tempfile.mkdtemp(prefix="journey-")
        # Both computers' folders on a disk of their own: a receive leaves the disk's reserve and a
        # scratch room free, which a nearly full build machine would not have.
        # With KEEP the folders stay on the real disk, where they outlive the mount namespace.
        on_tmpfs = bool(os.environ.get("BRENNOAK_JOURNEY_NS")) and not os.environ.get("KEEP") and run("mount", "-t", "tmpfs", "-o", "size=6g,mode=700", "none", WORK)
    tag = str(os.getpid())
    na, nb, va, vb = "bj%sa" % tag, "bj%sb" % tag, "vj%sa" % tag, "vj%sb" % tag
    if not run("ip", "netns", "add", na):
        skip("the machine refuses to make a network namespace")
    computers = []
    mounted = []
    try:
        if not (run("ip", "netns", "add", nb) and
                run("ip", "link", "add", va, "type", "veth", "peer", "name", vb) and
                run("ip", "link", "set", va, "netns", na) and run("ip", "link", "set", vb, "netns", nb) and
                run("ip", "-n", na, "addr", "add", "10.202.0.1/24", "dev", va) and
                run("ip", "-n", nb, "addr", "add", "10.202.0.2/24", "dev", vb) and
                run("ip", "-n", na, "link", "set", va, "up") and run("ip", "-n", nb, "link", "set", vb, "up") and
                run("ip", "-n", na, "link", "set", "lo", "up") and run("ip", "-n", nb, "link", "set", "lo", "up")):
            skip("the veth pair between the namespaces could not be made")
        owner = Computer("owner", na)
        computers.append(owner)
        receiver = Computer("receiver", nb)
        computers.append(receiver)
        downloads = os.path.join(receiver.home, "Downloads")
        os.makedirs(downloads, exist_ok=True)
        if not run("mount", "-t", "tmpfs", "-o", "size=200m", "none", downloads):
            skip("no tmpfs can be mounted for the receiver's small disk")
        mounted.append(downloads)
        journey(owner, receiver)
    finally:
        for c in computers:
            c.stop()
        for m in mounted:
            run("umount", "-l", m)
        if on_tmpfs and harness.failures:
            # The tmpfs goes with the mount namespace: the logs are kept on the real disk.
            kept = tempfile.mkdtemp(prefix="journey-kept-")
            shutil.copytree(WORK, kept, dirs_exist_ok=True, symlinks=True,
                            ignore=lambda d, names: [n for n in names if os.path.isfile(os.path.join(d, n))
                                                     and os.path.getsize(os.path.join(d, n)) > 1 << 20])
        if on_tmpfs:
            run("umount", "-l", WORK)
        run("ip", "netns", "del", na)
        run("ip", "netns", "del", nb)
        # A failed journey keeps its folders (both programs' logs) for a look afterwards.
        if own_work and not os.environ.get("KEEP") and not harness.failures:
            shutil.rmtree(WORK, ignore_errors=True)
        elif harness.failures:
            print("kept for a look: " + (kept if on_tmpfs else WORK), flush=True)
    print("journey took %.0f s" % (time.time() - started), flush=True)
    finish()


def journey(owner, receiver):
    # ---- the owner makes a vorle and puts files on it ----
    step("the owner makes a vorle")
    a = owner.start("owner-app")
    a.open("")
    check(a.wait_text("Welcome to Brennoak", seconds=20), "owner: the welcome page: %r" % a.text())
    a.type_into("#welcome-name", "Holiday")
    a.click_text("Plug it in")
    check(wait_for(lambda: a.text(".view-header h1") == "Holiday", 60), "owner: the new vorle: %r" % a.text())
    vorle = os.path.join(owner.home, "Brennoak", "Holiday")
    rnd = random.Random(48)
    files = {
        "Photos/2026/Summer/beach.jpg": rnd.randbytes(300_000),
        "Photos/2026/Summer/sea.jpg": rnd.randbytes(200_000),
        "Photos/2026/Winter/snow.jpg": rnd.randbytes(100_000),
        "Briefe/Grüße aus Köln ☕.txt": "Liebe Grüße, schöne Ferien!\n".encode(),
        "Film/film.bin": rnd.randbytes(50_000_000),
        "notes.txt": b"first notes\n",
    }
    for rel, data in files.items():
        write(os.path.join(vorle, rel), data)

    vid = next((r["id"] for r in (a.invoke("vorles").get("ok") or []) if r["name"] == "Holiday"), None)
    check(vid is not None, "owner: the vorle's id")

    def served_link():
        view = a.invoke("share_view", {"vorleId": vid}).get("ok")
        return view.get("link") if isinstance(view, dict) else None
    link = wait_for(served_link, 60, 0.25)
    if not check(isinstance(link, str), "owner: the vorle is shared: %r" % a.invoke("share_view", {"vorleId": vid})):
        return
    a.open("#share/" + vid)
    check(a.wait_text("Share Brennoak"), "owner: the share popup: %r" % a.text())
    # A click can land while the popup draws itself anew under load: as a person would, the
    # owner clicks again when no "Link copied." comes (copying twice does no harm).
    for _ in range(5):
        a.click_text("Copy")
        if a.wait_text("Link copied.", seconds=3):
            break
    check(a.wait_text("Link copied."), "owner: copied: %r" % a.text())
    copied = wait_for(owner.clipboard, 10)
    check(copied == link, "owner: the link is on the clipboard: %r" % copied)
    a.open("")

    # ---- the receiver adds the link, leaves a nested folder out and gets it ----
    step("the receiver adds the link")
    b = receiver.start("receiver-app")
    b.open("")
    check(b.wait_text("Welcome to Brennoak", seconds=20), "receiver: the welcome page: %r" % b.text())
    b.click_text("I got a sharing link")
    check(wait_for(lambda: b.element("#link-box") is not None, 20), "receiver: the link box")
    b.type_into("#link-box", copied or link)
    # The owner's first version can be the empty one its new vorle had before the files were
    # put on it: like a person who sees an empty preview, the receiver looks again.
    def preview_shows(name):
        return b.js("return Array.from(document.querySelectorAll('li.tree-row .tree-name'))"
                    ".some(n => n.textContent === arguments[0])", name)
    for _ in range(10):
        b.click_text("Look at it")
        if wait_for(lambda: preview_shows("Photos/"), 5):
            break
    check(preview_shows("Photos/") and b.js("return !!document.querySelector('button.get-it')"),
          "receiver: the preview: %r" % b.text())
    check("Holiday" in (b.text(".add-link h2") or ""), "receiver: the preview names the vorle: %r" % b.text(".add-link h2"))

    def row_arrow(name):
        return b.js("const r = Array.from(document.querySelectorAll('li.tree-row')).find(l =>"
                    " (l.querySelector('.tree-name') || {}).textContent === arguments[0] + '/');"
                    "const a = r && r.querySelector('button.arrow'); if (!a) return false; a.click(); return true;", name)

    def untick(name):
        return b.js("const r = Array.from(document.querySelectorAll('li.tree-row')).find(l =>"
                    " (l.querySelector('.tree-name') || {}).textContent.replace(/\\/$/, '') === arguments[0]);"
                    "const c = r && r.querySelector('input[type=checkbox]'); if (!c) return false;"
                    "c.setAttribute('data-test-target', '1'); return true;", name)

    check(wait_for(lambda: row_arrow("Photos"), 20), "receiver: Photos opens")
    check(wait_for(lambda: untick("2026"), 20), "receiver: the nested folder 2026 is shown")
    # (WebKitWebDriver's click lands on nothing for the tree's boxes and the Get it button in this
    # window; the page's own click is given to them.)
    b.js("document.querySelector('[data-test-target]').click()")
    check(wait_for(lambda: b.js("const c = document.querySelector('[data-test-target]'); return c && !c.checked && !c.disabled"), 20),
          "receiver: the nested folder is unticked: %r" % b.text())
    check(wait_for(lambda: b.js("const g = document.querySelector('button.get-it'); return g && !g.disabled"), 30),
          "receiver: Get it can be clicked: %r" % b.text())
    step("get it")
    b.js("document.querySelector('button.get-it').click()")

    saved = os.path.join(receiver.home, "Downloads", "Holiday")
    check(wait_for(lambda: "Up to date" in status_text(b), 120),
          "receiver: up to date: %r" % b.text())
    want = {rel: hashlib.sha256(d).hexdigest() for rel, d in files.items() if not rel.startswith("Photos/2026/")}
    check(tree(saved) == want, "receiver: the tree byte for byte: %r" % sorted(tree(saved)))

    # ---- a change follows ----
    step("a change follows")
    write(os.path.join(vorle, "notes.txt"), b"second notes\n")
    check(wait_for(lambda: read(os.path.join(saved, "notes.txt")) == b"second notes\n", 60),
          "receiver: the changed file follows")

    # ---- the owner's program restarts; the receiver follows again ----
    step("the owner's program restarts")
    owner.quit()
    a = owner.start("owner-app-again")
    a.open("")
    check(wait_for(lambda: a.text(".view-header h1") == "Holiday", 60), "owner again: the vorle: %r" % a.text())
    write(os.path.join(vorle, "Briefe/Grüße aus Köln ☕.txt"), "Nach dem Neustart.\n".encode())
    check(wait_for(lambda: read(os.path.join(saved, "Briefe/Grüße aus Köln ☕.txt")) == "Nach dem Neustart.\n".encode(), 90),
          "receiver: a change after the owner's restart follows: %r" % status_text(b))

    # ---- the owner stops sharing in the stop dialog's window and starts again ----
    step("stop sharing in the dialog window, start again")
    stop_and_start_again(a, vid)
    write(os.path.join(vorle, "notes.txt"), b"notes after a restart of sharing\n")
    check(wait_for(lambda: read(os.path.join(saved, "notes.txt")) == b"notes after a restart of sharing\n", 120),
          "receiver: holding the link, it resumes by itself once sharing started again: %r" % status_text(b))

    # ---- pause, resume ----
    step("pause and resume")
    check(press(b, "Pause", lambda: paused(b)), "receiver: paused: %r" % status_text(b))
    write(os.path.join(vorle, "notes.txt"), b"third notes\n")
    check(press(b, "Resume", lambda: not paused(b)), "receiver: resumed: %r" % status_text(b))
    check(wait_for(lambda: read(os.path.join(saved, "notes.txt")) == b"third notes\n", 90),
          "receiver: after resume the change arrives: %r" % status_text(b))
    check(wait_for(lambda: "Up to date" in status_text(b), 60), "receiver: up to date again: %r" % status_text(b))

    # ---- forget ----
    step("forget")
    b.click_text("\u22ef")
    b.click_text("Forget this vorle\u2026")
    check(b.wait_text("Forget \u201c"), "receiver: the forget question: %r" % b.text())
    b.click_text("Forget", ".forget button")
    check(wait_for(lambda: not b.js("return !!document.querySelector('.view.received')"), 30),
          "receiver: forgotten: %r" % b.text())
    check(read(os.path.join(saved, "notes.txt")) == b"third notes\n", "receiver: forgetting keeps the files")
    small_disk(receiver, b, link)


def sharing_word(p, vid):
    rows = p.invoke("vorles").get("ok") or []
    return next((r["sharing"] for r in rows if r["id"] == vid), None)


def stop_and_start_again(a, vid):
    """The vorle's menu opens the stop dialog in a window of its own (with a web process of its
    own, which must hold none of the program's sockets); its Stop button stops the sharing, and
    the menu's Start sharing starts it again."""
    def driver(method, path, body=None):
        with InNamespace(a._ns):
            return harness.request(method, a.s + path, body)

    def handles():
        return driver("GET", "/window/handles").get("value") or []
    main = driver("GET", "/window").get("value")
    before = set(handles())
    a.click_text("\u22ef")
    a.click_text("Stop sharing\u2026")
    dialog = wait_for(lambda: next(iter(set(handles()) - before), None), 20)
    if not check(dialog is not None, "owner: the stop dialog opens in a window of its own: %r" % handles()):
        return
    driver("POST", "/window", {"handle": dialog})
    check(wait_for(lambda: a.js("return !!document.querySelector('.dialog button.danger')"), 20),
          "owner: the stop dialog's Stop button: %r" % a.text())
    a.click_text("Stop", ".dialog button")
    driver("POST", "/window", {"handle": main})
    check(wait_for(lambda: sharing_word(a, vid) == "off", 30), "owner: sharing stopped: %r" % sharing_word(a, vid))
    a.open("")
    check(wait_for(lambda: a.text(".view-header h1") == "Holiday", 20), "owner: back on the vorle's view")
    a.click_text("\u22ef")
    a.click_text("Start sharing")
    check(wait_for(lambda: sharing_word(a, vid) == "on", 60), "owner: sharing again: %r" % sharing_word(a, vid))


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def small_disk(receiver, b, link):
    """The same link again, into the receiver's Downloads (a small disk of its own). With room for
    the files but not for what landing holds beside them, the preview says so; unticking the
    top-level Film makes it fit. With room again the preview fits; the disk fills before Get it,
    and the received view shows the room words; once room is back a resume gets it all."""
    step("a small disk")
    downloads = os.path.join(receiver.home, "Downloads")
    filler = os.path.join(downloads, "filler.bin")

    def fill():
        st = os.statvfs(downloads)
        left = st.f_bavail * st.f_frsize - (st.f_blocks * st.f_frsize) // 10
        # Room for the 50.6 MB of files and 20 MB more: less than they and the 50 MB blob need.
        write(filler, b"\0" * max(0, left - 71_000_000))

    def get_it_enabled():
        return b.js("const g = document.querySelector('button.get-it'); return !!g && !g.disabled")

    def film_box():
        return b.js("const r = Array.from(document.querySelectorAll('li.tree-row')).find(l =>"
                    " (l.querySelector('.tree-name') || {}).textContent === 'Film/');"
                    "const c = r && r.querySelector('input[type=checkbox]'); if (!c) return null;"
                    "return {checked: c.checked, disabled: c.disabled};")

    def click_film():
        b.js("const r = Array.from(document.querySelectorAll('li.tree-row')).find(l =>"
             " (l.querySelector('.tree-name') || {}).textContent === 'Film/');"
             "r.querySelector('input[type=checkbox]').click()")

    fill()
    b.click_text("+ Add a sharing link\u2026")
    if not check(wait_for(lambda: b.element("#link-box") is not None, 20), "small disk: the link box"):
        return
    b.type_into("#link-box", link)
    b.click_text("Look at it")
    if not check(wait_for(lambda: "are left where it would be saved" in (b.text() or ""), 60),
                 "small disk: the preview says it does not fit: %r" % b.text()):
        return
    check(not get_it_enabled(), "small disk: Get it waits for room")

    # A top-level entry is unticked (the page and the dispatcher agree on its empty siblings).
    if not check(wait_for(lambda: (film_box() or {}).get("disabled") is False, 20), "small disk: the Film box"):
        return
    click_film()
    check(wait_for(lambda: film_box() == {"checked": False, "disabled": False}, 20),
          "small disk: the top-level Film is unticked: %r" % b.text())
    check(wait_for(get_it_enabled, 20) and "fits" in (b.text() or ""),
          "small disk: without Film it fits: %r" % b.text())
    click_film()
    check(wait_for(lambda: film_box() == {"checked": True, "disabled": False}, 20),
          "small disk: Film is ticked again: %r" % b.text())

    # With room again the preview fits; the disk fills before the download starts.
    os.remove(filler)
    b.click_text("Look at it")
    if not check(wait_for(lambda: get_it_enabled() and "fits" in (b.text() or ""), 60),
                 "small disk: with room the preview fits: %r" % b.text()):
        return
    fill()
    b.js("document.querySelector('button.get-it').click()")
    if not check(wait_for(lambda: "Not enough room" in status_text(b) or "is full" in status_text(b), 90),
                 "small disk: the room words: %r" % status_text(b)):
        return
    check("damaged" not in status_text(b), "small disk: never the sender's damage")
    os.remove(filler)
    check(press(b, "Pause", lambda: paused(b)), "small disk: paused: %r" % status_text(b))
    check(press(b, "Resume", lambda: not paused(b)), "small disk: resumed: %r" % status_text(b))
    check(wait_for(lambda: "Up to date" in status_text(b), 120),
          "small disk: up to date once room is back: %r" % status_text(b))
    saved = os.path.join(downloads, "Holiday (2)")
    check(os.path.exists(os.path.join(saved, "Film", "film.bin")), "small disk: the film arrived")

main()
