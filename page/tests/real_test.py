"""The page against the real application (no script): a first start shows the welcome page,
plugging in a vorle ends on the main window with that vorle selected, and with a desktop that
prefers dark the page is dark. Skipped while the program does not answer the window commands
yet."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from harness import Page, check, finish, wait_for  # noqa: E402

BIN, WORK = sys.argv[1], sys.argv[2]

p = Page(BIN, WORK)
try:
    state = p.invoke("app_state")
    if "err" in state and "not found" in state["err"] and not os.environ.get("PAGE_REAL_ANYWAY"):
        print("skipped: this build does not answer the window commands yet (%s)" % state["err"])
        p.close()
        sys.exit(77)
    p.open("")
    check(wait_for(lambda: p.js("return document.documentElement.dataset.platform") == "linux", 10),
          "data-platform is linux")
    check(p.wait_text("Welcome to Brennoak", seconds=20), "a first start shows the welcome page: %r" % p.text())
    check(p.colour("body", "backgroundColor") == "rgb(250, 250, 250)", "the light background")
    p.type_into("#welcome-name", "Field notes")
    p.click_text("Plug it in")
    check(wait_for(lambda: p.text(".view-header h1") == "Field notes", 60),
          "the main window with the new vorle selected: %r" % p.text())
    check(wait_for(lambda: p.js("return !!document.querySelector('.side-row.selected')"), 10), "its row is selected")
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
