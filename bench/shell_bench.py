"""The shell benchmark, both halves set against a bare GTK + WebKitGTK window of the same page
(bench/shell_bare_window) in the same run:

1. exec to the first "app_state" answer: the program (its shell's trace record of the answer)
   against the bare window (its own line), alternating, after one start that makes the database;
2. 1,000 invoke round trips of an at-once command ("app_problem") asked one after another by the
   page of the real program (driven by WebDriver), timed between the shell's trace records of
   consecutive answers, against 1,000 evaluate_javascript round trips of the bare window.

Run by bench/shell_bench.sh (Xvfb, private bus, keyring, throw-away folders). Prints medians,
p50/p99 and the ratios."""
import datetime
import os
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "page", "tests"))
from harness import Page, request  # noqa: E402

BIN, WORK = sys.argv[1], sys.argv[2]
BARE = os.path.join(os.path.dirname(BIN), "shell_bare_window")
STARTS = int(os.environ.get("STARTS", "10"))
ROUNDS = int(os.environ.get("ROUNDS", "1000"))
WARM = 20


def time_to_line(argv, needle, env=None):
    """Seconds from just before exec to the first standard-error line holding needle; the
    program is then killed (by its pid) and reaped."""
    start = time.perf_counter()
    p = subprocess.Popen(argv, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL,
                         env=dict(os.environ, **(env or {})))
    seconds = None
    try:
        for raw in p.stderr:
            if needle in raw.decode(errors="replace"):
                seconds = time.perf_counter() - start
                break
    finally:
        p.send_signal(signal.SIGKILL)
        p.wait()
    if seconds is None:
        raise RuntimeError("%s ended without %r" % (argv[0], needle))
    return seconds


def ours():
    return time_to_line([BIN], "command=app_state",
                        {"SPDLOG_LEVEL": "error,brennoak_platform::shell=trace", "NO_COLOR": "1"})


def bare():
    return time_to_line([BARE, "start"], "answered app_state")


def pct(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(q * (len(v) - 1))))]


def main():
    first = ours()  # makes state.sqlite: every later start finds it
    a, b = [], []
    for i in range(STARTS):
        if i % 2 == 0:
            a.append(ours())
            b.append(bare())
        else:
            b.append(bare())
            a.append(ours())
    ma, mb = statistics.median(a), statistics.median(b)
    print("exec to first app_state answer (%d starts each, alternating; first start %.3f s)" % (STARTS, first))
    print("  brennoak      median %.3f s  (min %.3f, max %.3f)" % (ma, min(a), max(a)))
    print("  bare window   median %.3f s  (min %.3f, max %.3f)" % (mb, min(b), max(b)))
    print("  ratio %.2f" % (ma / mb))

    # Round trips in the real program's page: the page asks one after another, and the shell's
    # trace records of the answers (microsecond times) are one round trip apart. The page's own
    # clock is too coarse for this (WebKit gives performance.now() in whole milliseconds).
    trace = {"SPDLOG_LEVEL": "error,brennoak_platform::shell=trace", "NO_COLOR": "1"}
    page = Page(BIN, WORK, env=trace, name="bench")
    try:
        request("POST", page.s + "/timeouts", {"script": 600000})
        script = ("const done = arguments[arguments.length - 1]; const n = arguments[0];"
                  "(async () => { const s = performance.now();"
                  " for (let i = 0; i < n; i++) await __BRENNOAK__.invoke('app_problem', {});"
                  " done(performance.now() - s); })();")
        loop_ms = page.run(script, ROUNDS + WARM + 1)
    finally:
        page.close()
    if not isinstance(loop_ms, (int, float)):
        raise RuntimeError("the invoke loop answered %r" % (loop_ms,))
    stamps = []
    for line in open(page.log, encoding="utf-8", errors="replace"):
        if "answered command=app_problem" in line:
            t = datetime.datetime.strptime(line.split(" ", 1)[0], "%Y-%m-%dT%H:%M:%S.%fZ")
            stamps.append(t.timestamp())
    stamps = stamps[-(ROUNDS + 1):]
    invoke_us = [(b - a) * 1e6 for a, b in zip(stamps, stamps[1:])]
    if len(invoke_us) != ROUNDS:
        raise RuntimeError("only %d answers were traced" % len(stamps))
    # The program ran under WebDriver with the harness's compositing setting; the bare window too.
    out = subprocess.run([BARE, "eval", str(ROUNDS + WARM)], capture_output=True, text=True, timeout=300,
                         env=dict(os.environ, WEBKIT_DISABLE_COMPOSITING_MODE="0"))
    eval_us = [float(x) for x in out.stdout.split()][WARM:]
    if len(eval_us) != ROUNDS:
        raise RuntimeError("the bare window answered %d round trips: %s" % (len(eval_us), out.stderr[-500:]))
    print("round trips (%d each after %d warm-up; the page's loop took %.0f ms for %d invokes)"
          % (ROUNDS, WARM, loop_ms, ROUNDS + WARM + 1))
    for name, v in (("invoke app_problem", invoke_us), ("evaluate_javascript", eval_us)):
        print("  %-20s p50 %7.0f us  p99 %7.0f us  mean %7.0f us" % (name, pct(v, 0.5), pct(v, 0.99), statistics.mean(v)))
    print("  ratio p50 %.2f  p99 %.2f  mean %.2f" % (pct(invoke_us, 0.5) / pct(eval_us, 0.5),
                                                     pct(invoke_us, 0.99) / pct(eval_us, 0.99),
                                                     statistics.mean(invoke_us) / statistics.mean(eval_us)))


main()
