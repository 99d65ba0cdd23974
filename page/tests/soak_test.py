"""The page's bridge under load in the real WebKit window, against the test build's scripted
backend: rounds of concurrent commands (answers and rejections) while events stream in and
dialog windows open and close, then commands whose answers come 12 s late, in an idle gap
longer than the 10 s after which WebKit drops its idle script context; then a further idle gap. Every answer must reach its own caller
with its own value, every event must arrive, and the program must stay up.

The program runs on the system allocator (Malloc=1, which WebKit's own allocator honours). A
string that JavaScriptCore still lists after it was freed (an answer made outside WebKit's own
context) is seldom overwritten under WebKit's allocator, so that fault ran 39 rounds without a
crash; the system allocator reuses the memory at once, and WebKit's teardown of its idle context
crashes on it in the first round. In a build with the address sanitizer, its allocator takes that
role once it keeps no freed memory aside (quarantine_size_mb=0): the engine's own reads are not
checked, so a kept block only hides the fault the same way.

usage: soak_test.py BIN WORK [MINUTES]   (no MINUTES: one round, as the suite runs it; by hand,
in a release build: SESSION_TIMEOUT=900 run_in_session.sh soak_test.py 10)"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from harness import Page, check, finish, wait_for  # noqa: E402

BIN, WORK = sys.argv[1], sys.argv[2]
MINUTES = float(sys.argv[3]) if len(sys.argv) > 3 else 0
FAST, FAILING, EVENTS, LATE = 300, 40, 200, 8
LATE_MS = 12000
IDLE_AFTER_S = 12


def alive(pid):
    try:
        return open("/proc/%d/stat" % pid).read().split()[2] != "Z"
    except OSError:
        return False


def script_round(p, r):
    # Distinct texts every round, non-ASCII among them, so the engine sees new strings each time;
    # every tenth is large, so that the engine collects what it made for earlier answers.
    p.script({
        "soak_now": [{"ok": {"n": i, "text": "round %d answer %d \u00e9\u6f22 %s" % (r, i, "x" * (i % 50 if i % 10 else 64000 + i))}}
                     for i in range(FAST)],
        "soak_fail": [{"err": "round %d failure %d" % (r, i)} for i in range(FAILING)],
        "soak_late": [{"ok": "round %d late %d" % (r, i), "delay_ms": LATE_MS} for i in range(LATE)],
    })


BURST = """
const done = arguments[arguments.length - 1];
const r = arguments[0], fast = arguments[1], failing = arguments[2], events = arguments[3];
window.__soak_events = 0;
if (window.__soak_unlisten) window.__soak_unlisten();
window.__soak_unlisten = __BRENNOAK__.listen("soak-event", e => {
  if (e.payload && e.payload.round === r) window.__soak_events++;
});
const evs = [];
for (let i = 0; i < events; i++) evs.push({event: "soak-event", payload: {round: r, i: i, text: "event " + r + " " + i}});
const emitting = __BRENNOAK__.invoke("test_emit", {events: evs, every_ms: 2});
const calls = [];
for (let i = 0; i < fast; i++) calls.push(__BRENNOAK__.invoke("soak_now", {i: i}).then(v => ({ok: v}), e => ({err: String(e)})));
for (let i = 0; i < failing; i++) calls.push(__BRENNOAK__.invoke("soak_fail", {i: i}).then(v => ({ok: v}), e => ({err: String(e)})));
// Dialog windows opened meanwhile, each closing the one before (while events go to every
// window and its page asks its own commands).
const dialogs = Promise.all([0, 1, 2].map(i => new Promise(r => setTimeout(r, i * 150))
  .then(() => __BRENNOAK__.invoke("open_dialog", {quit: true, vorleId: null}))
  .then(() => "opened", e => "dialog: " + e)));
Promise.all([emitting, dialogs].concat(calls)).then(all => {
  const opened = all[1];
  const got = all.slice(2);
  const ns = [], bad = [];
  for (const g of got.slice(0, fast)) {
    if (!g.ok || typeof g.ok.n !== "number" || !String(g.ok.text).startsWith("round " + r + " answer " + g.ok.n + " ")) bad.push(g);
    else ns.push(g.ok.n);
  }
  const fails = got.slice(fast).filter(g => typeof g.err === "string" && g.err.startsWith("round " + r + " failure ")).length;
  done({distinct: new Set(ns).size, bad: bad.slice(0, 3), fails: fails, dialogs: opened});
}, e => done({error: String(e)}));
"""

LATE_CALLS = """
const r = arguments[0], late = arguments[1];
window.__soak_late = [];
for (let i = 0; i < late; i++) {
  __BRENNOAK__.invoke("soak_late", {i: i}).then(v => window.__soak_late.push(v), e => window.__soak_late.push("err " + e));
}
return true;
"""


def one_round(p, pid, r):
    script_round(p, r)
    got = p.run(BURST, r, FAST, FAILING, EVENTS)
    ok = check(isinstance(got, dict) and got.get("distinct") == FAST and not got.get("bad") and got.get("fails") == FAILING
               and got.get("dialogs") == ["opened"] * 3,
               "round %d: every answer reached its caller: %r" % (r, got))
    ok = check(wait_for(lambda: p.js("return window.__soak_events") == EVENTS, 10),
               "round %d: every event arrived: %r" % (r, p.js("return window.__soak_events"))) and ok
    # The last traffic of the round: commands answered 12 s from now, then no traffic at all.
    p.js(LATE_CALLS, r, LATE)
    time.sleep(LATE_MS / 1000 + IDLE_AFTER_S)
    ok = check(alive(pid), "round %d: the program is still running" % r) and ok
    if not ok:
        return False
    late = p.js("return window.__soak_late")
    want = sorted("round %d late %d" % (r, i) for i in range(LATE))
    return check(isinstance(late, list) and sorted(late) == want,
                 "round %d: the late answers arrived after the idle gap: %r" % (r, late))


def main():
    asan = ":".join(o for o in (os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=0") if o)
    p = Page(BIN, WORK, env={"Malloc": "1", "ASAN_OPTIONS": asan})
    try:
        wait_for(lambda: p.js("return !!document.getElementById('app')"), 20)
        pid = int(open(p.pid_file).read().strip())
        end = time.time() + MINUTES * 60
        r = 0
        started = time.time()
        while True:
            if not one_round(p, pid, r):
                break
            r += 1
            if time.time() >= end:
                break
        print("%d rounds in %.0f s" % (r, time.time() - started), flush=True)
    finally:
        p.close()
    finish()


main()
