#!/usr/bin/env python3
"""Debian's xterm beside the terminal pane, for bench/compare_terminal.sh. Prints one JSON
object:
  {"output_s": seconds xterm took to show FILE (cat, then exit), less an empty run's,
   "echo_ms": [per key: from the key sent through XTEST to xterm's next drawing]}

  xterm_echo.py FILE KEYS

The drawing is seen by the X server's Damage extension on xterm's windows (bench/x_damage.py,
as for our window). Runs on $DISPLAY.
"""
import json
import os
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import x_damage  # noqa: E402

XTERM = ["xterm", "-geometry", "80x24+0+0", "+bc", "-fa", "DejaVu Sans Mono", "-fs", "10", "-xrm", "XTerm*cursorBlink: false"]


def timed_run(command):
    start = time.perf_counter()
    subprocess.run(XTERM + ["-e", "sh", "-c", command], check=True)
    return time.perf_counter() - start


def output_seconds(path):
    empty = min(timed_run(":") for _ in range(2))
    full = min(timed_run(f"cat '{path}'") for _ in range(2))
    return max(full - empty, 0.0)


def echo_times(keys):
    """Types `keys` keys through XTEST into xterm, one at a time, as bench/terminal_page.py
    types into our window: the time of each from its sending to xterm's first drawing after."""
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
        window = int(open(id_file).read().strip())
        watch = x_damage.DamageWatch(window)
        keyboard = x_damage.Keyboard(window)
        keyboard.focus()
        rng = random.Random(11)
        times = []
        try:
            time.sleep(0.3)
            for i in range(keys):
                time.sleep(rng.uniform(0.02, 0.06))
                sent = keyboard.press("abcdefghij"[i % 10])
                time.sleep(0.15)
                shown = watch.first_after(sent)
                if shown is None:
                    raise SystemExit(f"xterm never drew key {i + 1}")
                times.append((shown - sent) * 1000.0)
        finally:
            watch.close()
            keyboard.close()
        return times
    finally:
        term.terminate()
        term.wait()


def main():
    path, keys = sys.argv[1], int(sys.argv[2])
    print(json.dumps({"output_s": output_seconds(path), "echo_ms": echo_times(keys)}))


if __name__ == "__main__":
    main()
