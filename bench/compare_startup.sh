#!/usr/bin/env bash
# Start-up and memory at rest of our program beside a bare GTK window with one WebKit view on
# a page of a custom scheme (bench/bare_window.cpp), started alternately RUNS times each in
# one X server and one private session bus:
#   start-up   from starting the process to "page: views ready" (the page's first script
#              said it is ready), with "page load finished" on the way;
#   at rest    the proportional set size (PSS), resident size (RSS) and private memory of
#              the process and every process below it (the web and network processes),
#              SETTLE seconds after it was ready. PSS shares pages among every process that
#              maps them, so it moves with what else runs, and so does private memory: a page
#              of a library counts as private while no other process maps it. RSS does not,
#              and neither does anonymous memory (what the processes allocated themselves).
# Our program runs with a private home and data folder and the start-up log on. One start of
# each comes first and is not counted (it warms the font and shader caches for both).
# Prints medians, the ratios ours/bare, where our start-up spends its time (the median moment
# of each step of the start-up log since the process was started, and the step's own share)
# and RESULT lines for bench/compare_all.sh.
#
#   bench/compare_startup.sh
#   RUNS=9 SETTLE=3 BUILD_DIR=build/release bench/compare_startup.sh
#
# Builds brindlemarsh and bench_bare_window optimised in build/bench (BUILD_DIR to change
# it; OURS=path and BARE=path use programs built already). Needs xvfb-run and
# dbus-run-session (scripts/setup). Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/bench}
jobs=${BRIND_JOBS:-4}
runs=${RUNS:-5}
settle=${SETTLE:-3}

for tool in xvfb-run dbus-run-session python3; do
  command -v "$tool" >/dev/null || { echo "compare_startup: $tool is missing (run scripts/setup)" >&2; exit 1; }
done
ours=${OURS:-}
bare=${BARE:-}
if [ -z "$ours" ] || [ -z "$bare" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIND_SANITIZE=OFF >/dev/null
  fi
  if ! cmake --build "$build" -j "$jobs" --target brindlemarsh bench_bare_window >"$build/compare_startup_build.log" 2>&1; then
    tail -n 30 "$build/compare_startup_build.log" >&2
    echo "compare_startup: the build failed (whole log in $build/compare_startup_build.log)" >&2
    exit 1
  fi
  ours=${ours:-$build/src/brindlemarsh}
  bare=${bare:-$build/bench/bench_bare_window}
fi
for program in "$ours" "$bare"; do
  [ -x "$program" ] || { echo "compare_startup: $program is not there" >&2; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

harness=$scratch/harness.py
cat >"$harness" <<'PY'
import os, re, select, signal, statistics, subprocess, sys, time

ours, bare, runs, settle, home = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
TIMEOUT_S = 90
# The steps of our start-up log shown in the breakdown, in their order, each by the start of
# its line's message; the page's own moments follow from the "views ready" line.
STEPS = [
    ('run: enter', 'process start to main (loading the libraries)'),
    ('shell: display open', 'GTK opens the display'),
    ('shell: application registered', 'single-instance registration on the bus'),
    ('shell: web context made', 'web context and its schemes'),
    ('shell: windows made, page loads asked', 'window, web view, load asked'),
    ('setup: done', 'back-end setup'),
    ('run: event loop ready', 'tray, watchers, event loop'),
    ('webview: page load started', 'web process starts, asks for the page'),
    ('webview: page load finished', 'page, style sheets and modules fetched'),
    ('page: views ready', 'page built, window shown, ready'),
]
LOG_LINE = re.compile(rb'\[startup\] arrived \+\d+ms  (.*)')
PAGE_MOMENT = re.compile(r'(\w+) \+(\d+)ms')

def descendants(root):
    children = {}
    for name in os.listdir('/proc'):
        if not name.isdigit():
            continue
        try:
            with open(f'/proc/{name}/stat') as f:
                fields = f.read().rsplit(')', 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(name))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found

def memory_kib(pid):
    """Rss, Pss, private (unshared) and anonymous memory of one process, in KiB."""
    out = {'rss': 0, 'pss': 0, 'private': 0, 'anon': 0}
    try:
        with open(f'/proc/{pid}/smaps_rollup') as f:
            for line in f:
                key, _, rest = line.partition(':')
                if key == 'Rss':
                    out['rss'] = int(rest.split()[0])
                elif key == 'Pss':
                    out['pss'] = int(rest.split()[0])
                elif key in ('Private_Clean', 'Private_Dirty'):
                    out['private'] += int(rest.split()[0])
                elif key == 'Anonymous':
                    out['anon'] = int(rest.split()[0])
    except OSError:
        pass
    return out

def comm(pid):
    try:
        with open(f'/proc/{pid}/comm') as f:
            return f.read().strip()
    except OSError:
        return '?'

def run_once(argv, env):
    start = time.monotonic()
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                         start_new_session=True)
    loaded = ready = None
    steps, moments = {}, {}
    pending = b''
    def drain(until, stop_when_ready):
        # Reads lines until `until`, or until ready when asked to stop there.
        nonlocal pending, loaded, ready
        while not (stop_when_ready and ready is not None):
            left = until - time.monotonic()
            if left <= 0:
                return
            r, _, _ = select.select([p.stdout], [], [], min(left, 1.0))
            if not r:
                if p.poll() is not None:
                    raise RuntimeError(f'{argv[0]} ended with {p.returncode}')
                continue
            chunk = os.read(p.stdout.fileno(), 65536)
            if not chunk:
                raise RuntimeError(f'{argv[0]} closed its output')
            now = time.monotonic() - start
            pending += chunk
            *lines, pending = pending.split(b'\n')
            for line in lines:
                if loaded is None and b'page load finished' in line:
                    loaded = now
                if ready is None and b'page: views ready' in line:
                    ready = now
                    told = line.decode(errors='replace').partition('page: views ready')[2]
                    moments.update((k, int(v)) for k, v in PAGE_MOMENT.findall(told))
                m = LOG_LINE.search(line)
                if m:
                    message = m.group(1).decode(errors='replace')
                    for step, _ in STEPS:
                        if message.startswith(step):
                            steps.setdefault(step, now)
    try:
        drain(start + TIMEOUT_S, True)
        if ready is None:
            raise RuntimeError(f'{argv[0]} was not ready within {TIMEOUT_S} s')
        drain(time.monotonic() + settle, False)
        parts, totals = {}, {'rss': 0, 'pss': 0, 'private': 0, 'anon': 0}
        for pid in descendants(p.pid):
            role = 'ui' if pid == p.pid else comm(pid)
            m = memory_kib(pid)
            parts[role] = parts.get(role, 0) + m['private']
            for k in totals:
                totals[k] += m[k]
        return {'loaded': loaded, 'ready': ready, 'parts': parts, 'steps': steps, 'moments': moments, **totals}
    finally:
        try:
            os.killpg(p.pid, signal.SIGTERM)
            p.wait(timeout=15)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        except ProcessLookupError:
            p.wait()

base_env = dict(os.environ)
ours_env = dict(base_env, HOME=home, XDG_DATA_HOME=f'{home}/data', XDG_CONFIG_HOME=f'{home}/config',
                XDG_CACHE_HOME=f'{home}/cache', BRIND_STARTUP_LOG='1')
bare_env = dict(base_env, HOME=home, XDG_CACHE_HOME=f'{home}/cache')
sides = [('bare', [bare], bare_env), ('ours', [ours], ours_env)]
results = {'bare': [], 'ours': []}
for name, argv, env in sides:
    run_once(argv, env)  # warm-up, not counted
for i in range(runs):
    for name, argv, env in sides:
        results[name].append(run_once(argv, env))

def med(name, key):
    return statistics.median(r[key] for r in results[name] if r[key] is not None)

def med_part(name, role):
    return statistics.median(r['parts'].get(role, 0) for r in results[name])

mib = lambda kib: kib / 1024
print(f'{runs} starts each, medians; memory {settle:g} s after ready')
print(f'{"":24}{"bare window":>14}{"ours":>14}{"ratio":>9}')
rows = [
    ('start to load finished', 'loaded', 'ms'),
    ('start to views ready', 'ready', 'ms'),
]
for label, key, unit in rows:
    b, o = med('bare', key) * 1000, med('ours', key) * 1000
    print(f'{label:24}{b:>11.0f} ms{o:>11.0f} ms{o / b:>8.2f}x')
def spread(name):
    ready = sorted(r['ready'] * 1000 for r in results[name])
    return f'{ready[0]:.0f}-{ready[-1]:.0f} ms'
print(f'{"  spread (min to max)":24}{spread("bare"):>14}{spread("ours"):>14}')
b = (med('bare', 'ready') - med('bare', 'loaded')) * 1000
o = (med('ours', 'ready') - med('ours', 'loaded')) * 1000
print(f'{"load finished to ready":24}{b:>11.0f} ms{o:>11.0f} ms')
roles = sorted({role for name in results for r in results[name] for role in r['parts']})
for role in roles:
    b, o = mib(med_part('bare', role)), mib(med_part('ours', role))
    print(f'{"  private " + role[:13]:24}{b:>10.1f} MiB{o:>10.1f} MiB')
for key, label in (('pss', 'PSS'), ('rss', 'RSS'), ('private', 'private'), ('anon', 'anonymous')):
    b, o = mib(med('bare', key)), mib(med('ours', key))
    print(f'{label + " at rest, all":24}{b:>10.1f} MiB{o:>10.1f} MiB{o / b:>8.2f}x')
print(f'where our start-up goes (median ms since the process was started; a step\'s own share)')
previous = 0.0
for step, label in STEPS:
    times = [r['steps'][step] * 1000 for r in results['ours'] if step in r['steps']]
    if not times:
        continue
    at = statistics.median(times)
    print(f'  {label:46}{at:>7.0f} ms{at - previous:>+8.0f} ms')
    previous = at
names = sorted({k for r in results['ours'] for k in r['moments']},
               key=lambda k: statistics.median(r['moments'][k] for r in results['ours'] if k in r['moments']))
if names:
    print('  the page\'s own moments (ms since its navigation began): ' +
          ', '.join(f'{k} {statistics.median(r["moments"][k] for r in results["ours"] if k in r["moments"]):.0f}'
                    for k in names))
br, orr = med('bare', 'ready') * 1000, med('ours', 'ready') * 1000
print(f'RESULT|start-up to views ready|bare window {br:.0f} ms|{orr:.0f} ms|{orr / br:.2f}x')
for key, label in (('pss', 'PSS'), ('rss', 'RSS'), ('anon', 'anonymous')):
    b, o = mib(med('bare', key)), mib(med('ours', key))
    print(f'RESULT|memory at rest ({label}, all processes)|bare window {b:.1f} MiB|{o:.1f} MiB|{o / b:.2f}x')
PY

mkdir -p "$scratch/home"
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
  python3 "$harness" "$(realpath "$ours")" "$(realpath "$bare")" "$runs" "$settle" "$scratch/home"
