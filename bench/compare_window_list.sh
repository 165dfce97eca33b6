#!/usr/bin/env bash
# The desktop's window list beside wmctrl -lpG on one Xvfb with openbox and 60 xterms: each
# program started 50 times, the median wall time of a start, after checking that both name
# the same windows. Prints both figures, the ratio and a RESULT line for bench/compare_all.sh.
#
#   bench/compare_window_list.sh            builds an optimised bench_desktop in build/bench first
#   BUILD_DIR=path bench/compare_window_list.sh
#
# Needs Xvfb, openbox, xterm and wmctrl (scripts/setup). Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/bench}
jobs=${BRIND_JOBS:-4}
windows=60
runs=50

for tool in Xvfb openbox xterm wmctrl; do
  command -v "$tool" >/dev/null || { echo "compare_window_list: $tool is missing (run scripts/setup)" >&2; exit 1; }
done
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIND_SANITIZE=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target bench_desktop >/dev/null

. bench/openbox_desktop.sh
start_openbox_desktop 1920x1080
for i in $(seq 1 "$windows"); do
  xterm -T "term $i" -geometry "40x10+$(( (i % 10) * 150 ))+$(( (i / 10) * 150 ))" -e sleep 3600 2>/dev/null &
  pids+=($!)
done
until [ "$(wmctrl -l | wc -l)" -ge "$windows" ]; do sleep 0.2; done

# Both name the same windows.
ours=$("$build/bench/bench_desktop" list | python3 -c 'import json,sys; print("\n".join(sorted(str(w["window"]) for w in json.load(sys.stdin))))')
theirs=$(wmctrl -lpG | python3 -c 'import sys; print("\n".join(sorted(str(int(l.split()[0], 16)) for l in sys.stdin if l.strip())))')
if [ "$ours" != "$theirs" ]; then
  echo "compare_window_list: the two lists name different windows" >&2
  diff <(echo "$ours") <(echo "$theirs") >&2 || true
  exit 1
fi

python3 - "$build/bench/bench_desktop" "$runs" <<'PY'
import statistics, subprocess, sys, time
driver, runs = sys.argv[1], int(sys.argv[2])
def median_ms(argv):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)
ours = median_ms([driver, 'list'])
theirs = median_ms(['wmctrl', '-lpG'])
print(f'ours (list_user_windows)  {ours:7.2f} ms per start')
print(f'wmctrl -lpG               {theirs:7.2f} ms per start')
print(f'ratio ours/wmctrl: {ours / theirs:.2f}x time')
print(f'RESULT|window list, 60 xterms under openbox|wmctrl -lpG {theirs:.2f} ms|{ours:.2f} ms|{ours / theirs:.2f}x')
PY
