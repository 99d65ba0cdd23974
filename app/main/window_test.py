"""Drives the real program: started directly, then through WebKitWebDriver. Runs inside Xvfb
on a private session bus (see window_test.sh)."""
import base64
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

BIN, WORK = sys.argv[1], sys.argv[2]
DATA = os.environ["BRENNOAK_DATA_DIR"]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, flush=True)


def main_windows():
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    return [l for l in tree.splitlines() if '"Brennoak": (' in l]


def wait_for(pred, seconds):
    # Ends as soon as the condition holds; the wide limit is for sanitized builds on two cores.
    end = time.time() + seconds * 4
    while time.time() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.1)
    return pred()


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


# --- started directly: one window, the database made, the device set up (its one row, written
# by the start's own work after the window shows), a second start hands over.
log1 = open(os.path.join(WORK, "first.log"), "w")
first = subprocess.Popen([BIN], stdout=log1, stderr=log1)
wins = wait_for(lambda: [w for w in main_windows() if "700x600" in w], 30)
check(len(wins) == 1, "one 700 x 600 window titled Brennoak: %r" % main_windows())
check(os.path.exists(os.path.join(DATA, "state.sqlite")), "state.sqlite made")


def device_rows():
    return subprocess.run(["sqlite3", os.path.join(DATA, "state.sqlite"), "select count(*) from device"],
                          capture_output=True, text=True).stdout.strip()


wait_for(lambda: device_rows() == "1", 30)
rows = device_rows()
check(rows == "1", "a first start sets the device up: one device row (found %s)" % rows)
second = subprocess.run([BIN], capture_output=True, text=True, timeout=60)
check(second.returncode == 0, "a second start exits 0 (got %d)" % second.returncode)
time.sleep(1)
check(len(main_windows()) == 1, "no second window: %r" % main_windows())
check(first.poll() is None, "the first instance keeps running")
first.kill()
first.wait()

# --- through WebDriver. A wrapper keeps the program's status and log. Session screenshots hang
# without compositing under Xvfb, so this run keeps it on (a set value is left as it is).
wrapper = os.path.join(WORK, "wrapper.sh")
status_file = os.path.join(WORK, "status")
pid_file = os.path.join(WORK, "pid")
app_log = os.path.join(WORK, "app.log")
with open(wrapper, "w") as f:
    f.write("#!/bin/sh\nWEBKIT_DISABLE_COMPOSITING_MODE=0 SPDLOG_LEVEL=info \"%s\" \"$@\" 2>\"%s\" &\necho $! > \"%s\"\nwait $!\necho $? > \"%s\"\n"
            % (BIN, app_log, pid_file, status_file))
os.chmod(wrapper, 0o755)
port = free_port()
driver = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
base = "http://127.0.0.1:%d" % port
def ping():
    try:
        return request("GET", base + "/status", timeout=2)
    except Exception:
        return None


wait_for(ping, 20)
caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
    "binary": wrapper, "args": ["--automation"]}}}}
session = request("POST", base + "/session", caps)
sid = session.get("value", {}).get("sessionId")
check(sid is not None, "a WebDriver session: %r" % session)
if sid:
    s = base + "/session/" + sid

    def run_async(script):
        return request("POST", s + "/execute/async", {"script": script, "args": []}).get("value")

    def windows():
        return run_async("const done = arguments[0];"
                         "__BRENNOAK__.invoke('test_windows', {}).then(done, e => done(String(e)));")

    got = run_async("const done = arguments[0];"
                    "__BRENNOAK__.invoke('nope', {}).then(v => done('resolved'), e => done(String(e)));")
    check(got == "Command nope not found", "unknown command rejected: %r" % got)

    got = run_async("const done = arguments[0];"
                    "const un = __BRENNOAK__.listen('from-blocking', e => { un(); done(JSON.stringify(e.payload)); });"
                    "__BRENNOAK__.invoke('test_emit_later', {event: 'from-blocking', payload: {n: 7}});")
    check(got == '{"n":7}', "an event emitted from a blocking thread reaches the listener: %r" % got)

    shot = request("GET", s + "/screenshot").get("value", "")
    png = base64.b64decode(shot) if isinstance(shot, str) else b""
    check(png[:8] == b"\x89PNG\r\n\x1a\n", "a screenshot of the window")

    href = request("POST", s + "/execute/sync", {"script": "return location.href", "args": []}).get("value")
    check(href == "brennoak://localhost/index.html", "the embedded page is shown: %r" % href)

    # A page file that is not one of the three is not served.
    got = run_async("const done = arguments[0];"
                    "fetch('icons/128x128.png').then(r => done('status ' + r.status), e => done('refused'));")
    check(got != "status 200", "only the page files are served: %r" % got)

    pid = int(wait_for(lambda: open(pid_file).read().strip() if os.path.exists(pid_file) else None, 10))

    run_async("const done = arguments[0]; __BRENNOAK__.closeWindow().then(() => done(1), e => done(String(e)));")
    time.sleep(1)
    labels = windows()
    check(isinstance(labels, list) and "main" in labels, "closing main keeps it: %r" % labels)
    check(not os.path.exists(status_file), "closing main keeps the process")

    os.kill(pid, signal.SIGTERM)
    labels = wait_for(lambda: (lambda l: l if isinstance(l, list) and "confirm-0" in l else None)(windows()), 20)
    check(labels is not None, "an exit request opens the quit dialog: %r" % windows())
    check(not os.path.exists(status_file), "an unconfirmed exit request keeps the process")

    run_async("const done = arguments[0]; __BRENNOAK__.invoke('quit', {}).then(() => done(1), e => done(String(e)));")
    status = wait_for(lambda: open(status_file).read().strip() if os.path.exists(status_file) else None, 40)
    check(status == "0", "a confirmed quit ends the program with status 0 (got %r)" % status)
    log = open(app_log).read()
    served = log.find("every serving stopped")
    received = log.find("every receiver stopped")
    check(0 <= served < received, "servings stopped, then receivers")
    request("DELETE", s)
driver.terminate()
driver.wait()
if failures:
    print("%d failures" % len(failures))
    sys.exit(1)
print("ok")
