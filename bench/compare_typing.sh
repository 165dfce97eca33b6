#!/usr/bin/env bash
# Typing beside xdotool type --delay 0 on one Xvfb with openbox: 500 mixed characters (about a
# third outside the us layout) typed into the input recorder window, each run timed until the
# recorder holds the whole text; the median of 10 runs each, after checking that both texts
# arrived exactly (xdotool loses or mistypes characters outside the layout in a GTK entry: its
# runs are then timed until the text stops changing and marked). Prints both figures, the ratio and a RESULT line for bench/compare_all.sh.
#
#   bench/compare_typing.sh            builds an optimised bench_desktop and input_recorder in build/bench first
#   BUILD_DIR=path bench/compare_typing.sh
#
# Needs Xvfb, openbox and xdotool (scripts/setup). Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/bench}
jobs=${BRIND_JOBS:-4}
runs=10

for tool in Xvfb openbox xdotool xprop; do
  command -v "$tool" >/dev/null || { echo "compare_typing: $tool is missing (run scripts/setup)" >&2; exit 1; }
done
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIND_SANITIZE=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target bench_desktop input_recorder >/dev/null

. bench/openbox_desktop.sh
start_openbox_desktop 1280x800

python3 - "$build/bench/bench_desktop" "$build/tests/programs/input_recorder" "$runs" <<'PY'
import json, statistics, subprocess, sys, threading, time
driver, recorder_path, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])

pieces = ['a', 'é', 'Z', '€', ' ', '9', '✓', 'q', 'ĳ', 'x', 'Ω', 'm', 'ø', 'k', 'й', 'w', 'ß', 'e']
text = ''.join(pieces[(i * 7 + i // 5) % len(pieces)] for i in range(500))

recorder = subprocess.Popen([recorder_path, '--geometry', '400x120+20+20'], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, encoding='utf-8', bufsize=1)
recorder.stdout.readline()  # the window id
latest = {'text': None, 'at': 0.0}
changed = threading.Condition()
def read():
    for line in recorder.stdout:
        event = json.loads(line)
        if event.get('type') == 'text':
            with changed:
                latest['text'] = event['text']
                latest['at'] = time.perf_counter()
                changed.notify_all()
threading.Thread(target=read, daemon=True).start()

def wait_text(expected, limit):
    end = time.perf_counter() + limit
    with changed:
        while latest['text'] != expected:
            left = end - time.perf_counter()
            if left <= 0:
                return False
            changed.wait(left)
    return True

def clear():
    recorder.stdin.write('clear\n')
    recorder.stdin.flush()
    if not wait_text('', 10):
        sys.exit('compare_typing: the recorder did not empty its entry')

# Until the recorder holds the whole text; a text that never arrives whole is timed until its
# last change (the run then counts as not exact).
def one_run(argv, stdin):
    clear()
    start = time.perf_counter()
    subprocess.run(argv, input=stdin, text=True, check=True, stdout=subprocess.DEVNULL)
    arrived = wait_text(text, 5)
    end = time.perf_counter() if arrived else latest['at']
    return (end - start) * 1000, arrived

time.sleep(1)  # the window takes the focus
results = {}
for name, argv, stdin in (('ours', [driver, 'type'], text), ('xdotool', ['xdotool', 'type', '--delay', '0', text], None)):
    times, exact = [], True
    for _ in range(runs):
        ms, arrived = one_run(argv, stdin)
        exact = exact and arrived
        times.append(ms)
    results[name] = (statistics.median(times), exact)
recorder.kill()

ours, ours_exact = results['ours']
theirs, theirs_exact = results['xdotool']
print(f'ours (type_text)          {ours:8.1f} ms for 500 characters{"" if ours_exact else "  (NOT exact)"}')
print(f'xdotool type --delay 0    {theirs:8.1f} ms for 500 characters{"" if theirs_exact else "  (NOT exact)"}')
print(f'ratio ours/xdotool: {ours / theirs:.2f}x time')
print(f'RESULT|typing 500 mixed characters into a GTK entry|xdotool type --delay 0 {theirs:.1f} ms|{ours:.1f} ms|{ours / theirs:.2f}x')
if not ours_exact:
    sys.exit('compare_typing: our text did not arrive exactly')
PY
