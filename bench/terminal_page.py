#!/usr/bin/env python3
"""The terminal pane of the real page, driven over WebKitWebDriver, for
bench/compare_terminal.sh. Prints one JSON object:
  {"output_s": seconds from the command's Enter to its last line on the pane's screen,
   "keys": [per key typed, in milliseconds:
     {"key_to_screen": from the key sent through XTEST to the X server's first drawing of
                       the cursor's row after the echo reached the widget's rows (as
                       bench/xterm_echo.py times xterm),
      "key_to_keydown": from the key sent to its keydown in the page,
      "sent", "arrival", "dom", "screen": from the keydown to the key's term_write call, to
                       its echo's term-data event in the page, to the widget's rows showing
                       it, and to that drawing of the window}]}

  terminal_page.py LAUNCHER FILE KEYS

LAUNCHER starts the program (it must pass its arguments on); FILE is cat'ed in the pane;
KEYS keys are typed one at a time, each after the last one's echo. The page's clock counts
whole milliseconds; the times across the two clocks (the keydown and the drawing) are good to
about one. Runs on $DISPLAY, which must have the XTEST and Damage extensions.
"""
import json
import os
import random
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

from Xlib import display

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import x_damage  # noqa: E402

WEBDRIVER = "/usr/bin/WebKitWebDriver"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Session:
    def __init__(self, launcher):
        self.port = free_port()
        self.driver = subprocess.Popen([WEBDRIVER, f"--port={self.port}"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.time() > deadline:
                    raise SystemExit("WebKitWebDriver did not come up")
                time.sleep(0.05)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": launcher, "args": ["--automation"]}}}}
        self.id = self.call("POST", "/session", caps)["sessionId"]
        self.call("POST", f"/session/{self.id}/timeouts", {"script": 600000})

    def call(self, method, path, body=None, timeout=700):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.load(r)["value"]
        except urllib.error.HTTPError as e:
            raise SystemExit(f"WebDriver {method} {path}: {e.read().decode(errors='replace')[:500]}")

    def js(self, script, *args):
        return self.call("POST", f"/session/{self.id}/execute/sync", {"script": script, "args": list(args)})

    def js_async(self, script, *args):
        return self.call("POST", f"/session/{self.id}/execute/async", {"script": script, "args": list(args)})

    def wait(self, condition, seconds=60):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if self.js("return !!(" + condition + ");"):
                return
            time.sleep(0.05)
        raise SystemExit("the page never showed: " + condition)

    def key(self, value):
        actions = [{"type": "key", "id": "keyboard",
                    "actions": [{"type": "keyDown", "value": value}, {"type": "keyUp", "value": value}]}]
        self.call("POST", f"/session/{self.id}/actions", {"actions": actions})

    def close(self):
        try:
            self.call("DELETE", f"/session/{self.id}", timeout=20)
        except Exception:
            pass
        self.driver.terminate()
        self.driver.wait()


SCREEN = "[...document.querySelectorAll('.term-body:not([hidden]) .xterm-rows > div')].map((r) => r.textContent)"

# Records when the last screen row that is not blank starts to hold `marker`, from the time the
# script's command is written.
OUTPUT = """
const [data, marker] = arguments;
const done = arguments[arguments.length - 1];
const body = document.querySelector('.term-body:not([hidden])');
const rows = body.querySelector('.xterm-rows');
import('./shared/bridge.js').then(({ invoke }) => {
  const seen = () => [...rows.children].some((r) => r.textContent.includes(marker));
  const start = performance.now();
  const watch = new MutationObserver(() => {
    if (!seen()) return;
    watch.disconnect();
    done(performance.now() - start);
  });
  watch.observe(rows, { childList: true, subtree: true, characterData: true });
  invoke('term_write', { id: Number(body.dataset.term), data })
    .catch((e) => { watch.disconnect(); done('term_write failed: ' + String(e)); });
  setTimeout(() => { watch.disconnect(); done('no marker; the screen: ' + JSON.stringify([...rows.children].map((r) => r.textContent))); }, 300000);
});
"""

# Each key's way through the page, in page milliseconds from its keydown: when the pane sent
# it to term_write, when its echo's term-data event reached the page, and when the widget's
# rows first show one more character than before the key. Times are also kept on the wall
# clock (performance.timeOrigin + performance.now()), so that they can be set beside the X
# server's drawing of the window, which the bench sees from outside.
ECHO_SETUP = """
const rows = document.querySelector('.term-body:not([hidden]) .xterm-rows');
const text = () => rows.textContent.replace(/\\s+$/, '');
const wall = (t) => performance.timeOrigin + t;
window.__keys = [];
let pending = null;
document.addEventListener('keydown', () => {
  pending = { t: performance.now(), before: text().length };
}, true);
const channel = window.webkit.messageHandlers.brind;
const post = channel.postMessage.bind(channel);
channel.postMessage = (message) => {
  if (pending && pending.sent === undefined && message.includes('"cmd":"term_write"')) pending.sent = performance.now();
  return post(message);
};
window.__brind.listen('term-data', () => {
  if (pending && pending.arrival === undefined) pending.arrival = performance.now();
});
new MutationObserver(() => {
  if (!pending || text().length <= pending.before) return;
  const p = pending;
  pending = null;
  const d = performance.now();
  window.__keys.push({ keydown: wall(p.t), sent: p.sent === undefined ? null : p.sent - p.t,
                       arrival: p.arrival === undefined ? null : p.arrival - p.t, dom: d - p.t, dom_wall: wall(d) });
}).observe(rows, { childList: true, subtree: true, characterData: true });
document.querySelector('.term-body:not([hidden]) .xterm-helper-textarea').focus();
"""

# The band of the window the cursor's row takes, where the next key's echo is drawn.
CURSOR_ROW = """
const c = document.querySelector('.term-body:not([hidden]) .xterm-cursor')
  || document.querySelector('.term-body:not([hidden]) .xterm-rows > div');
const r = c.getBoundingClientRect();
return [Math.floor(r.top), Math.ceil(r.height)];
"""


def echo_keys(s, keys):
    """Types `keys` keys through XTEST into the program's window, one at a time, the harness
    silent while each is on its way, and pairs every key's stages in the page with the X
    server's first drawing of the cursor's row after the echo reached the page's rows.
    Nothing is polled while a key is on its way: a WebDriver call runs script in the page
    and work on the main loop, which would be part of what is measured."""
    d = display.Display()
    window = x_damage.find_window(d, "brindlemarsh")
    geometry = window.get_geometry()
    keyboard = x_damage.Keyboard(window.id)
    keyboard.focus()
    watch = x_damage.DamageWatch(window.id)
    # The page's wall clock and the bench's monotonic one, read side by side.
    wall_minus_mono = time.time() - time.monotonic()
    rng = random.Random(11)
    out = []
    try:
        time.sleep(0.3)
        for i in range(keys):
            top, height = s.js(CURSOR_ROW)
            # A pause of random length, so that keys fall at every phase of the frame clock.
            time.sleep(rng.uniform(0.02, 0.06))
            sent = keyboard.press("abcdefghij"[i % 10])
            time.sleep(0.15)
            got = s.js("return window.__keys.length > %d ? window.__keys[%d] : null;" % (i, i))
            if got is None:
                deadline = time.time() + 5
                while got is None and time.time() < deadline:
                    time.sleep(0.01)
                    got = s.js("return window.__keys.length > %d ? window.__keys[%d] : null;" % (i, i))
                if got is None:
                    raise SystemExit(f"key {i + 1} was never echoed")
            dom_mono = got["dom_wall"] / 1000.0 - wall_minus_mono
            # The page's clock counts whole milliseconds, down: no drawing after the change is
            # missed, and none before the millisecond it fell in is taken.
            shown = watch.first_after(dom_mono, (0, top, geometry.width, height))
            if shown is None:
                time.sleep(0.5)
                shown = watch.first_after(dom_mono, (0, top, geometry.width, height))
            keydown_mono = got["keydown"] / 1000.0 - wall_minus_mono
            out.append({"key_to_screen": None if shown is None else (shown - sent) * 1000.0,
                        "key_to_keydown": (keydown_mono - sent) * 1000.0,
                        "sent": got["sent"], "arrival": got["arrival"], "dom": got["dom"],
                        "screen": None if shown is None else (shown - keydown_mono) * 1000.0})
    finally:
        watch.close()
        keyboard.close()
        d.close()
    return out


def main():
    launcher, big, keys = sys.argv[1], sys.argv[2], int(sys.argv[3])
    s = Session(launcher)
    try:
        s.wait("document.querySelector('#view-chat .composer-input')")
        s.js("document.getElementById('tab-terminal').click();")
        s.wait("document.querySelector('.term-kind option[value=devin]') && "
               "document.querySelector('.term-kind option[value=devin]').dataset.available === 'true'")
        s.js("document.querySelector('[data-action=term-new]').click();")
        s.wait(SCREEN + ".some((l) => l.includes('ready$'))")
        # The marker is made by the shell, so the echoed command line never holds it.
        output_ms = s.js_async(OUTPUT, f"cat '{big}'; echo END$((40+2))MARK\r", "END42MARK")
        if not isinstance(output_ms, (int, float)):
            raise SystemExit(f"the output never showed whole: {output_ms}")
        s.js_async("const done = arguments[arguments.length - 1]; "
                   "import('./shared/bridge.js').then(({ invoke }) => invoke('term_write', "
                   "{ id: Number(document.querySelector('.term-body:not([hidden])').dataset.term), data: 'clear\\r' })"
                   ".then(() => setTimeout(() => done(true), 500)));")
        s.js(ECHO_SETUP)
        keys_out = echo_keys(s, keys)
        print(json.dumps({"output_s": output_ms / 1000.0, "keys": keys_out}))
    finally:
        s.close()


if __name__ == "__main__":
    main()
