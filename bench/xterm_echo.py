#!/usr/bin/env python3
"""Debian's xterm beside the terminal pane, for bench/compare_terminal.sh. Prints one JSON
object:
  {"output_s": seconds xterm took to show FILE (cat, then exit), less an empty run's,
   "echo_ms": [per key: from the key sent through XTEST to xterm's next drawing]}

  xterm_echo.py FILE KEYS

The drawing is seen by the X server's Damage extension on xterm's windows. Runs on $DISPLAY.
"""
import json
import os
import select
import subprocess
import sys
import tempfile
import time

from Xlib import X, XK, display
from Xlib.ext import damage, xtest

XTERM = ["xterm", "-geometry", "80x24+0+0", "+bc", "-fa", "DejaVu Sans Mono", "-fs", "10", "-xrm", "XTerm*cursorBlink: false"]


def timed_run(command):
    start = time.perf_counter()
    subprocess.run(XTERM + ["-e", "sh", "-c", command], check=True)
    return time.perf_counter() - start


def output_seconds(path):
    empty = min(timed_run(":") for _ in range(2))
    full = min(timed_run(f"cat '{path}'") for _ in range(2))
    return max(full - empty, 0.0)


def tree(d, window):
    out = [window]
    for child in window.query_tree().children:
        out += tree(d, child)
    return out


def echo_times(keys):
    scratch = tempfile.mkdtemp()
    id_file = os.path.join(scratch, "id")
    env = dict(os.environ, PS1="ready$ ")
    term = subprocess.Popen(XTERM + ["-e", "sh", "-c",
                                     f"echo $WINDOWID > '{id_file}'; exec bash --norc --noprofile -i"], env=env)
    try:
        deadline = time.time() + 20
        while not (os.path.exists(id_file) and open(id_file).read().strip()):
            if time.time() > deadline:
                raise SystemExit("xterm did not start")
            time.sleep(0.05)
        time.sleep(1.0)  # the prompt is drawn
        d = display.Display()
        d.damage_query_version()
        top = d.create_resource_object("window", int(open(id_file).read().strip()))
        windows = tree(d, top)
        damages = [w.damage_create(damage.DamageReportNonEmpty) for w in windows]
        top.set_input_focus(X.RevertToParent, X.CurrentTime)
        d.sync()

        def drain(wait):
            """Reads events for `wait` seconds (at least until the first when wait < 0),
            re-arming every damage; the time of the first DamageNotify, or None."""
            first = None
            end = time.perf_counter() + abs(wait)
            while True:
                while d.pending_events():
                    e = d.next_event()
                    if e.type == d.extension_event.DamageNotify and first is None:
                        first = time.perf_counter()
                if first is not None and wait < 0:
                    break
                left = end - time.perf_counter()
                if left <= 0:
                    break
                select.select([d.fileno()], [], [], left)
            for dm in damages:
                d.damage_subtract(dm, 0, 0)
            d.sync()
            return first

        drain(0.3)
        times = []
        for i in range(keys):
            keycode = d.keysym_to_keycode(XK.string_to_keysym("abcdefghij"[i % 10]))
            start = time.perf_counter()
            xtest.fake_input(d, X.KeyPress, keycode)
            xtest.fake_input(d, X.KeyRelease, keycode)
            d.flush()
            shown = drain(-5)
            if shown is None:
                raise SystemExit(f"xterm never drew key {i + 1}")
            times.append((shown - start) * 1000.0)
            drain(0.02)
        return times
    finally:
        term.terminate()
        term.wait()


def main():
    path, keys = sys.argv[1], int(sys.argv[2])
    print(json.dumps({"output_s": output_seconds(path), "echo_ms": echo_times(keys)}))


if __name__ == "__main__":
    main()
