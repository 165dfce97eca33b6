#!/usr/bin/env bash
# The browser pane's picture (capture_pane_picture, to a PNG data URL) of a 1920x1080 pane on a
# large loopback page, beside WebKitWebDriver's screenshot of the main view of a program on the
# same shell showing the same page at the same size, in one run: median wall time over COUNT
# captures (30) and peak resident size of each program (the UI process; the web processes are
# WebKit's in both), then a RESULT|job|peer|ours|ratio line (ratio: our median over the peer's).
# Target: at most 1.5 times the peer's time.
#
#   bench/compare_pane_capture.sh
#
# Builds an optimised bench_pane_capture and shell_test_app in build/bench (BUILD_DIR to change
# it). Needs xvfb-run, dbus-run-session and WebKitWebDriver (webkit2gtk-driver). Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/bench}
jobs=${BRIND_JOBS:-4}
count=${COUNT:-30}
for tool in xvfb-run dbus-run-session python3 /usr/bin/WebKitWebDriver; do
  command -v "$tool" >/dev/null || { echo "compare_pane_capture: $tool is missing (run scripts/setup)" >&2; exit 1; }
done
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIND_SANITIZE=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target bench_pane_capture shell_test_app >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export BENCH_DRIVER=$build/bench/bench_pane_capture BENCH_PEER=$build/tests/programs/shell_test_app
export BENCH_COUNT=$count BENCH_SCRATCH=$scratch

xvfb-run -a -s "-screen 0 2000x1200x24 -noreset" dbus-run-session -- python3 - <<'PY'
import http.server, json, os, random, socket, statistics, subprocess, threading, time, urllib.request

driver, peer, count, scratch = (os.environ['BENCH_DRIVER'], os.environ['BENCH_PEER'],
                                int(os.environ['BENCH_COUNT']), os.environ['BENCH_SCRATCH'])
W, H = 1920, 1080

# A large page: 4,000 styled cards with text, gradients, shadows and rounded corners.
random.seed(7)
cards = ''.join(
    '<div class=c style="background:linear-gradient(%ddeg,#%06x,#%06x)"><b>Card %d</b><p>%s</p></div>'
    % (random.randrange(360), random.randrange(1 << 24), random.randrange(1 << 24), i,
       ' '.join(random.choice(['lorem', 'ipsum', 'dolor', 'sit', 'amet', 'pane', 'capture']) for _ in range(30)))
    for i in range(4000))
page = ('<!doctype html><title>heavy</title><style>body{margin:0;font:14px sans-serif}'
        '.c{display:inline-block;width:220px;height:120px;margin:6px;padding:8px;border-radius:12px;'
        'box-shadow:0 4px 14px rgba(0,0,0,.35);overflow:hidden;color:#fff}</style>' + cards)
with open(os.path.join(scratch, 'index.html'), 'w') as f:
    f.write(page)

class Quiet(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=scratch, **k)
    def log_message(self, *a):
        pass

server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Quiet)
threading.Thread(target=server.serve_forever, daemon=True).start()
url = 'http://127.0.0.1:%d/index.html' % server.server_address[1]

def peak_kib(pid):
    for line in open('/proc/%d/status' % pid):
        if line.startswith('VmHWM:'):
            return int(line.split()[1])
    return 0

# Ours.
out = subprocess.run(['/usr/bin/time', '-f', '%M', driver, url, str(count), str(W), str(H)],
                     capture_output=True, text=True)
if out.returncode != 0:
    raise SystemExit('bench_pane_capture failed: ' + out.stderr[-2000:])
ours = dict(line.split(' ', 1) for line in out.stdout.strip().splitlines())
ours_median = float(ours['median_ms'])
ours_peak = int(out.stderr.strip().splitlines()[-1])

# The peer: WebKitWebDriver's screenshot of the main view.
with socket.socket() as s:
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
wd = subprocess.Popen(['/usr/bin/WebKitWebDriver', '--port=%d' % port], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL)
base = 'http://127.0.0.1:%d' % port

def call(method, path, body=None, limit=120):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={'Content-Type': 'application/json'})
    with urllib.request.urlopen(req, timeout=limit) as r:
        return json.loads(r.read() or b'null')

try:
    for _ in range(200):
        try:
            call('GET', '/status', limit=2)
            break
        except Exception:
            time.sleep(0.05)
    caps = {'capabilities': {'alwaysMatch': {'webkitgtk:browserOptions': {
        'binary': os.path.abspath(peer), 'args': ['--automation', '--non-unique']}}}}
    session = call('POST', '/session', caps)['value']['sessionId']
    s = '/session/' + session
    call('POST', s + '/window/rect', {'x': 0, 'y': 0, 'width': W, 'height': H})
    call('POST', s + '/url', {'url': url})
    size = call('POST', s + '/execute/sync', {'script': 'return [innerWidth, innerHeight, document.readyState]', 'args': []})['value']
    call('GET', s + '/screenshot')  # warm-up
    times = []
    for _ in range(count):
        start = time.monotonic()
        shot = call('GET', s + '/screenshot')['value']
        times.append((time.monotonic() - start) * 1000)
    children = open('/proc/%d/task/%d/children' % (wd.pid, wd.pid)).read().split()
    peer_peak = max((peak_kib(int(c)) for c in children), default=0)
    peer_median = statistics.median(times)
    call('DELETE', s)
finally:
    wd.terminate()
    wd.wait(10)

print('page: %d bytes, viewport %dx%d (peer viewport %sx%s)' % (len(page), W, H, size[0], size[1]))
print('%-26s %10s %10s' % ('', 'median ms', 'peak MiB'))
print('%-26s %10.1f %10.1f' % ('capture_pane_picture', ours_median, ours_peak / 1024))
print('%-26s %10.1f %10.1f' % ('WebKitWebDriver screenshot', peer_median, peer_peak / 1024))
print('ratio of medians: %.2f (target at most 1.5)' % (ours_median / peer_median))
print('RESULT|browser pane picture, %dx%d, median of %d|WebKitWebDriver screenshot %.1f ms|%.1f ms|%.2fx'
      % (W, H, count, peer_median, ours_median, ours_median / peer_median))
PY
