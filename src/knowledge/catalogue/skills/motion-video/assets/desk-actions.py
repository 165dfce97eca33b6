#!/usr/bin/env python3
"""desk-actions.py - plays desktop actions on X11 with xdotool; run-actions.mjs calls it.

    python3 video/desk-actions.py < actions.json     (the steps of actions.schema.json)
    python3 video/desk-actions.py --help

Each step is run with an argument list, never a shell. Python's standard library only."""
import json
import os
import shutil
import subprocess
import sys
import time


def fail(message, code=1):
    print(message, file=sys.stderr)
    sys.exit(code)


def xdo(*args):
    done = subprocess.run(["xdotool", *[str(a) for a in args]], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if done.returncode != 0:
        fail("xdotool %s failed: %s" % (args[0], done.stderr.strip()))
    return done.stdout.strip()


def play(step):
    what = step["do"]
    if what == "focus":
        ids = xdo("search", "--onlyvisible", "--name", step.get("window", "")).split()
        if not ids:
            fail('no window whose title holds "%s"' % step.get("window", ""))
        xdo("windowactivate", "--sync", ids[0])
    elif what in ("move", "click", "double"):
        if "x" in step and "y" in step:
            xdo("mousemove", "--sync", step["x"], step["y"])
        if what != "move":
            xdo("click", "--repeat", 2 if what == "double" else 1, 1)
    elif what == "type":
        xdo("type", "--delay", 40, "--", step.get("text", ""))
    elif what == "key":
        xdo("key", "--", step.get("keys", ""))
    elif what == "scroll":
        amount = int(step.get("amount", 1))
        xdo("click", "--repeat", abs(amount), 5 if amount > 0 else 4)
    elif what == "wait":
        pass
    else:
        fail("unknown action %r" % what)
    time.sleep(min(30.0, float(step.get("seconds", 0.3))))


def main():
    if "--help" in sys.argv[1:] or "-h" in sys.argv[1:]:
        print(__doc__)
        return
    if os.environ.get("XDG_SESSION_TYPE") == "wayland" or (os.environ.get("WAYLAND_DISPLAY") and not os.environ.get("DISPLAY")):
        fail("desk-actions drives X11 windows with xdotool; this is a Wayland session, so record the steps by hand.", 2)
    if not os.environ.get("DISPLAY"):
        fail("no X display (DISPLAY is not set).", 2)
    if not shutil.which("xdotool"):
        fail("xdotool is not installed (Debian package xdotool).", 2)
    steps = json.load(sys.stdin)
    for i, step in enumerate(steps):
        play(step)
        print("done %d: %s" % (i + 1, step["do"]), flush=True)


if __name__ == "__main__":
    main()
