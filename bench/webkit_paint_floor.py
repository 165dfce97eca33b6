#!/usr/bin/env python3
"""How soon a bare WebKitGTK page's change reaches the screen, for bench/compare_terminal.sh:
the floor under the terminal pane's echo. A window holds only a web view with one line of
text; at random moments the text gets one more character, by a script the view is asked to
run (as the back end's events reach the page), either at once or in the page's next
animation frame (where the terminal widget draws). The time runs from the request to the
window's next drawing, seen by the X server's Damage extension. Prints one JSON object:
  {"now_ms": [...], "frame_ms": [...]}

  webkit_paint_floor.py CHANGES always|never

The second argument is the view's hardware acceleration policy: "always" composites the page's
layers (WebKitGTK's default), "never" paints the page straight into the frame it sends. The
web process paints on the CPU, as the program's does without a GPU. Runs on $DISPLAY.
"""
import json
import os
import random
import sys
import time

os.environ.setdefault("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1")

import gi  # noqa: E402

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import x_damage  # noqa: E402

PAGE = """<!doctype html><html><body style="margin:0;background:#000;color:#eee;font:13px monospace">
<div id="line">ready$ </div><script>
const line = document.getElementById('line');
window.grow = () => { line.textContent += 'a'; if (line.textContent.length > 80) line.textContent = 'ready$ '; };
</script></body></html>"""

MODES = {"now_ms": "grow()", "frame_ms": "requestAnimationFrame(() => grow())"}


def main():
    changes = int(sys.argv[1])
    policies = {"always": WebKit2.HardwareAccelerationPolicy.ALWAYS, "never": WebKit2.HardwareAccelerationPolicy.NEVER}
    policy = policies[sys.argv[2]]
    window = Gtk.Window(title="paint-floor")
    window.set_wmclass("paint-floor", "paint-floor")
    window.set_default_size(1280, 820)
    window.move(0, 0)
    view = WebKit2.WebView()
    view.get_settings().set_hardware_acceleration_policy(policy)
    window.add(view)
    view.load_html(PAGE, "about:blank")
    window.show_all()
    loaded = []
    view.connect("load-changed", lambda _v, e: loaded.append(True) if e == WebKit2.LoadEvent.FINISHED else None)
    deadline = time.time() + 20
    while not loaded and time.time() < deadline:
        Gtk.main_iteration_do(True)
    if not loaded:
        raise SystemExit("the bare page never loaded")
    # Let the first paints settle, then watch the window.
    settle = time.monotonic() + 1.0
    while time.monotonic() < settle:
        Gtk.main_iteration_do(False)
        time.sleep(0.002)
    gdk_window = window.get_window()
    watch = x_damage.DamageWatch(gdk_window.get_xid())

    results = {name: [] for name in MODES}
    order = [name for name in MODES for _ in range(changes)]
    random.Random(7).shuffle(order)
    for name in order:
        # A random pause, so that the requests fall at every phase of the frame clock.
        pause = time.monotonic() + random.uniform(0.03, 0.09)
        while time.monotonic() < pause:
            Gtk.main_iteration_do(False)
            time.sleep(0.0005)
        start = time.monotonic()
        view.evaluate_javascript(MODES[name], -1, None, None, None, None, None)
        shown = None
        give_up = start + 2
        while shown is None and time.monotonic() < give_up:
            Gtk.main_iteration_do(False)
            shown = watch.first_after(start)
            if shown is None:
                time.sleep(0.0002)
        if shown is None:
            raise SystemExit("the bare page never drew its change")
        results[name].append((shown - start) * 1000.0)
    watch.close()
    print(json.dumps(results))


if __name__ == "__main__":
    main()
