"""Drawing on an X window as the X server sees it, for the terminal benches: the Damage
extension reports every rectangle drawn into a window (or any window below it), which is
when its pixels change on the screen. Shared by bench/terminal_page.py, bench/xterm_echo.py
and bench/webkit_paint_floor.py.

Times are time.monotonic() seconds, taken when the event is read: a thread of its own reads
the X connection, so the reading waits for no other work of the bench.
"""
import select
import threading
import time

from Xlib import X, XK, display
from Xlib.ext import damage, xtest


def window_tree(window):
    out = [window]
    for child in window.query_tree().children:
        out += window_tree(child)
    return out


def find_window(d, wm_class, seconds=20):
    """The largest viewable top-level window whose WM_CLASS holds `wm_class`."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        best = None
        for w in d.screen().root.query_tree().children:
            try:
                cls = w.get_wm_class() or ()
                if not any(wm_class in c for c in cls):
                    continue
                if w.get_attributes().map_state != X.IsViewable:
                    continue
                g = w.get_geometry()
            except Exception:
                continue
            if best is None or g.width * g.height > best[1]:
                best = (w, g.width * g.height)
        if best:
            return best[0]
        time.sleep(0.1)
    raise SystemExit(f"no window of class {wm_class}")


class DamageWatch:
    """Every rectangle drawn into `window_id` and its children, as (time, x, y, w, h) in the
    top window's coordinates."""

    def __init__(self, window_id):
        self.d = display.Display()
        self.d.damage_query_version()
        self.lock = threading.Lock()
        self.events = []
        top = self.d.create_resource_object("window", window_id)
        self.origins = {}
        for w in window_tree(top):
            if w.get_attributes().win_class == X.InputOnly:
                continue  # nothing is drawn there
            t = w.translate_coords(top, 0, 0)
            self.origins[w.id] = (-t.x, -t.y) if w.id != window_id else (0, 0)
            w.damage_create(damage.DamageReportRawRectangles)
        self.d.sync()
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        fd = self.d.fileno()
        while not self.stop:
            select.select([fd], [], [], 0.05)
            while self.d.pending_events():
                e = self.d.next_event()
                now = time.monotonic()
                if e.type != self.d.extension_event.DamageNotify:
                    continue
                ox, oy = self.origins.get(e.drawable, (0, 0))
                a = e.area
                with self.lock:
                    self.events.append((now, a.x + ox, a.y + oy, a.width, a.height))

    def since(self, t, rect=None):
        """The events after time `t`, only those meeting `rect` (x, y, w, h) when given."""
        with self.lock:
            out = [e for e in self.events if e[0] > t]
        if rect is None:
            return out
        x, y, w, h = rect
        return [e for e in out if e[1] < x + w and x < e[1] + e[3] and e[2] < y + h and y < e[2] + e[4]]

    def first_after(self, t, rect=None):
        hits = self.since(t, rect)
        return hits[0][0] if hits else None

    def close(self):
        self.stop = True
        self.thread.join()
        self.d.close()


class Keyboard:
    """Keys through the XTEST extension, as a user's keyboard gives them to the focused
    window; sent() is the time the key left for the X server."""

    def __init__(self, window_id):
        self.d = display.Display()
        self.window = self.d.create_resource_object("window", window_id)

    def focus(self):
        self.window.set_input_focus(X.RevertToParent, X.CurrentTime)
        self.d.sync()

    def press(self, char):
        keycode = self.d.keysym_to_keycode(XK.string_to_keysym(char))
        xtest.fake_input(self.d, X.KeyPress, keycode)
        xtest.fake_input(self.d, X.KeyRelease, keycode)
        sent = time.monotonic()
        self.d.flush()
        return sent

    def close(self):
        self.d.close()
