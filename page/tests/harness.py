"""Drives the page in the real program's WebKit view through WebKitWebDriver: starts the
program (with --automation) through a wrapper that keeps its log, opens one session, and offers
small helpers: run scripts, wait for conditions, script the test backend, take screenshots and
read their pixels."""
import base64
import collections
import json
import signal
import os
import re
import socket
import struct
import subprocess
import sys
import time
import urllib.error
import urllib.request
import zlib

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return ok


def finish():
    if failures:
        print("%d failures" % len(failures))
        sys.exit(1)
    print("ok")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def request(method, url, body=None, timeout=60):
    data = json.dumps(body).encode() if body is not None else None
    r = urllib.request.Request(url, data=data, method=method,
                               headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(r, timeout=timeout) as resp:
            return json.loads(resp.read())
    except urllib.error.HTTPError as e:
        return json.loads(e.read())


def wait_for(pred, seconds=10, step=0.05):
    # Ends as soon as the condition holds; the wide limit is for sanitized builds on two cores.
    end = time.time() + seconds * 4
    while time.time() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


def press(p, label, done):
    """Clicks the button of that label until done() holds, as a person clicks again when a
    click does nothing (WebKitWebDriver's click at times lands on nothing while the view is
    drawn anew); once done, the button has another label, so it is never clicked twice."""
    for _ in range(5):
        if done():
            return True
        p.click_text(label)
        if wait_for(done, 2):
            return True
    return done()


def status_text(p):
    """What a received vorle's view says of it ("Up to date", "Paused" ...)."""
    return p.text(".view.received .status") or ""


def paused(p):
    """Whether a received vorle's view says it is paused."""
    return "Paused" in status_text(p)


def read_png(data):
    """Answers (width, height, rows of (r, g, b)) of an 8-bit RGB or RGBA PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour in (2, 6)
            bpp = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev, i = [], bytearray(stride), 0
    for _ in range(height):
        f = raw[i]
        line = bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if f == 1:
                line[x] = (line[x] + a) & 255
            elif f == 2:
                line[x] = (line[x] + b) & 255
            elif f == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pr = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[x] = (line[x] + pr) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, [[tuple(r[x * bpp:x * bpp + 3]) for x in range(width)] for r in rows]


class Page:
    def __init__(self, binary, work, env=None, name="app"):
        self.work = work
        # The harness's own calls by name, told from the page's in its log (see sent_by_page).
        self.invoked = collections.Counter()
        wrapper = os.path.join(work, name + "-wrapper.sh")
        self.log = os.path.join(work, name + ".log")
        self.pid_file = os.path.join(work, name + ".pid")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\necho $$ > \"%s\"\nWEBKIT_DISABLE_COMPOSITING_MODE=0 exec \"%s\" \"$@\" 2>\"%s\"\n"
                    % (self.pid_file, binary, self.log))
        os.chmod(wrapper, 0o755)
        port = free_port()
        self.driver = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       env=dict(os.environ, **(env or {})))
        self.base = "http://127.0.0.1:%d" % port

        def ping():
            try:
                return request("GET", self.base + "/status", timeout=2)
            except Exception:
                return None
        wait_for(ping, 20)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": wrapper, "args": ["--automation"]}}}}
        session = request("POST", self.base + "/session", caps)
        sid = session.get("value", {}).get("sessionId")
        if not sid:
            self.close()
            raise RuntimeError("no WebDriver session: %r" % session)
        self.s = self.base + "/session/" + sid

    def close(self):
        if getattr(self, "s", None):
            try:
                request("DELETE", self.s, timeout=20)
            except Exception:
                pass
            self.s = None
        self.driver.terminate()
        self.driver.wait()
        # Closing the main window only hides it: the program is ended here, or the next
        # start would hand over to it.
        try:
            pid = int(open(self.pid_file).read().strip())
            os.kill(pid, signal.SIGKILL)
            wait_for(lambda: not os.path.exists("/proc/%d" % pid) or
                     open("/proc/%d/stat" % pid).read().split()[2] == "Z", 10)
        except (OSError, ValueError):
            pass

    def js(self, script, *args):
        r = request("POST", self.s + "/execute/sync", {"script": script, "args": list(args)})
        return r.get("value")

    def run(self, script, *args):
        """An async script; its last argument is the callback."""
        r = request("POST", self.s + "/execute/async", {"script": script, "args": list(args)})
        return r.get("value")

    def invoke(self, name, args=None):
        self.invoked[name] += 1
        return self.run("const done = arguments[arguments.length - 1];"
                        "__BRENNOAK__.invoke(arguments[0], arguments[1]).then(v => done({ok: v}),"
                        " e => done({err: String(e)}));", name, args or {})

    def script(self, answers):
        self.invoke("test_script", {"script": {"answers": answers}})

    def calls(self, name=None):
        got = self.invoke("test_calls").get("ok") or []
        return [c for c in got if name is None or c["name"] == name]

    def emit(self, events, every_ms=0):
        self.invoke("test_emit", {"events": events, "every_ms": every_ms})

    def release(self, tag):
        return self.invoke("test_release", {"tag": tag}).get("ok")

    def open(self, hash_=""):
        """Loads the page anew at index.html + hash and waits until it has built something."""
        # the mark set on the old page tells it from the new one
        self.js("window.__before_reload = true; location.hash = arguments[0]; location.reload();", hash_)

        def built():
            try:
                return self.js(
                    "const a = document.getElementById('app');"
                    "return !window.__before_reload && !!(a && a.firstElementChild &&"
                    " !a.firstElementChild.classList.contains('empty'));") is True
            except Exception:
                return False
        return wait_for(built, 15)

    def text(self, css="#app"):
        return self.js("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)

    def texts(self, css):
        return self.js("return Array.from(document.querySelectorAll(arguments[0])).map(e => e.textContent);", css)

    def wait_text(self, needle, css="#app", seconds=10):
        return wait_for(lambda: needle in (self.text(css) or ""), seconds)

    def click_text(self, text, css="button"):
        """Clicks the first element of css whose text is text (through WebDriver, as a user)."""
        eid = self.js("const b = Array.from(document.querySelectorAll(arguments[0]))"
                      ".find(e => e.textContent.trim() === arguments[1]);"
                      "if (!b) return null; b.setAttribute('data-test-target', '1');"
                      "return true;", css, text)
        if not eid:
            return False
        ref = self.element("[data-test-target]")
        r = request("POST", self.s + "/element/%s/click" % ref, {}) if ref else {"value": {"error": "no element"}}
        err = (r.get("value") or {}).get("error") if isinstance(r.get("value"), dict) else None
        if err:
            # The page may have drawn the button anew since it was marked (a stale element):
            # it is looked up by its text again.
            print("note: WebDriver click on %r: %s; clicked from the page" % (text, err), flush=True)
            clicked = self.js("const b = Array.from(document.querySelectorAll(arguments[0]))"
                              ".find(e => e.textContent.trim() === arguments[1]);"
                              "if (!b) return false; b.click(); return true;", css, text)
            if not clicked:
                return False
        self.js("const t = document.querySelector('[data-test-target]'); if (t) t.removeAttribute('data-test-target');")
        return True

    def element(self, css):
        found = request("POST", self.s + "/element", {"using": "css selector", "value": css}).get("value", {})
        if not isinstance(found, dict) or "error" in found:
            return None
        return next(iter(found.values()), None)

    def type_into(self, css, text, clear=True):
        if not clear:
            ref = self.element(css)
            if not ref:
                return False
            request("POST", self.s + "/element/%s/value" % ref, {"text": text})
            return True
        # A page that draws itself anew between WebDriver's clear and its typing puts its own
        # value back (the field then reads the old name followed by the new one): the field is
        # emptied again and the text typed once more until it holds the text alone.
        for attempt in range(5):
            ref = self.element(css)
            if not ref:
                return False
            request("POST", self.s + "/element/%s/clear" % ref, {})
            request("POST", self.s + "/element/%s/value" % ref, {"text": text})
            if self.js("const e = document.querySelector(arguments[0]); return e ? e.value : null", css) == text:
                return True
            if attempt == 4:
                return False
            self.js("const e = document.querySelector(arguments[0]);"
                    "if (e) { e.value = ''; e.dispatchEvent(new Event('input', {bubbles: true})); }", css)
        return False

    def colour(self, css, prop):
        return self.js("const e = document.querySelector(arguments[0]);"
                       "return e ? getComputedStyle(e)[arguments[1]] : null;", css, prop)

    def window_size(self):
        r = request("GET", self.s + "/window/rect").get("value", {})
        return r.get("width"), r.get("height")

    def settle(self):
        """Waits for the fonts and two frames, so the layout is the one painted."""
        self.run("const done = arguments[arguments.length - 1];"
                 "document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(1))));")

    def screenshot(self, name, folder):
        self.settle()
        shot = request("GET", self.s + "/screenshot").get("value", "")
        png = base64.b64decode(shot) if isinstance(shot, str) else b""
        if not check(png[:8] == b"\x89PNG\r\n\x1a\n", "a screenshot of " + name):
            return None
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name + ".png"), "wb") as f:
            f.write(png)
        return read_png(png)

    def inside(self, css):
        """A point inside an element, in its padding left of any text (viewport pixels, which the
        screenshots are of), and the pixel ratio."""
        self.settle()
        return self.js("const e = document.querySelector(arguments[0]); if (!e) return null;"
                       "const r = e.getBoundingClientRect();"
                       "return [Math.round(r.left + 6), Math.round(r.top + r.height / 2),"
                       " window.devicePixelRatio || 1];", css)


# The program's shell then writes a trace record of every answer it gives a page, with the
# command's name.
TRACE_ANSWERS = {"SPDLOG_LEVEL": "brennoak_platform::shell=trace", "NO_COLOR": "1"}


def sent_by_page(page):
    """The commands the page's own script sent (answered ones, by name, counted), read after the
    program ended from the trace records of its log (a Page started with TRACE_ANSWERS), less the
    harness's own calls through the same bridge."""
    got = collections.Counter()
    try:
        with open(page.log, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = re.search(r" answered command=(\S+)", line)
                if m:
                    got[m.group(1)] += 1
    except OSError:
        pass
    return got - page.invoked


def page_commands(source):
    """Every command name the page's script can send: the names in call("...") and those handed
    to its two forwarding methods, action("...") and button(text, "...", ...). Answers the names
    and the places of any other call whose name this reading cannot see."""
    src = open(source, encoding="utf-8").read()
    names = set(re.findall(r'(?<![\w.])call\("([a-z_]+)"', src))
    names |= set(re.findall(r'\.action\("([a-z_]+)"', src))
    names |= set(re.findall(r'this\.button\("[^"]*",\s*"([a-z_]+)"', src))
    unread = []
    for m in re.finditer(r'(?<![\w.])call\((?!")', src):
        line = src.count("\n", 0, m.start()) + 1
        text = src.splitlines()[line - 1].strip()
        if text.startswith("export function call("):
            continue
        # The forwarding methods pass on the name they were given.
        if src.startswith("call(command,", m.start()):
            head = src.rfind("\n  action(command", 0, m.start())
            head2 = src.rfind("\n  button(text, command, ", 0, m.start())
            body_start = max(head, head2)
            if body_start >= 0 and src.find("\n  }\n", body_start) > m.start():
                continue
        unread.append("app.js:%d: %s" % (line, text))
    return names, unread


def near(a, b, tolerance=6):
    return a is not None and all(abs(x - y) <= tolerance for x, y in zip(a, b))


def pixel(img, x, y, ratio=1):
    if img is None:
        return None
    w, h, rows = img
    x, y = int(x * ratio), int(y * ratio)
    if not (0 <= x < w and 0 <= y < h):
        return None
    return rows[y][x]
