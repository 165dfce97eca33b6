#!/usr/bin/env python3
"""The terminal pane of the real page, driven over WebKitWebDriver, for
bench/compare_terminal.sh. Prints one JSON object:
  {"output_s": seconds from the command's Enter to its last line on the pane's screen,
   "echo_ms": [per-key times from the key's keydown in the page to the character on screen],
   "arrival_ms": [per key, from its keydown to its echo's term-data event in the page]}

  terminal_page.py LAUNCHER FILE KEYS

LAUNCHER starts the program (it must pass its arguments on); FILE is cat'ed in the pane;
KEYS keys are typed one at a time, each after the last one's echo.
"""
import json
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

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

# From each keydown in the pane to the first change of the screen that shows one more
# character than before it; on the way, when the echo's term-data event reached the page
# (the key's trip through the back end, the shell and back), so that the rest is the page's:
# the widget draws in the page's next frame.
ECHO_SETUP = """
const rows = document.querySelector('.term-body:not([hidden]) .xterm-rows');
const text = () => rows.textContent.replace(/\\s+$/, '');
window.__echo = [];
window.__arrival = [];
let pending = null;
document.addEventListener('keydown', () => { pending = { t: performance.now(), before: text().length }; }, true);
window.__brind.listen('term-data', () => {
  if (pending && pending.arrival === undefined) pending.arrival = performance.now() - pending.t;
});
new MutationObserver(() => {
  if (pending && text().length > pending.before) {
    window.__echo.push(performance.now() - pending.t);
    window.__arrival.push(pending.arrival === undefined ? null : pending.arrival);
    pending = null;
  }
}).observe(rows, { childList: true, subtree: true, characterData: true });
document.querySelector('.term-body:not([hidden]) .xterm-helper-textarea').focus();
"""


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
        for i in range(keys):
            s.key("abcdefghij"[i % 10])
            deadline = time.time() + 5
            while s.js("return window.__echo.length;") < i + 1:
                if time.time() > deadline:
                    raise SystemExit(f"key {i + 1} was never echoed")
                time.sleep(0.002)
        print(json.dumps({"output_s": output_ms / 1000.0, "echo_ms": s.js("return window.__echo;"),
                          "arrival_ms": s.js("return window.__arrival;")}))
    finally:
        s.close()


if __name__ == "__main__":
    main()
