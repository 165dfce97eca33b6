#!/usr/bin/env bash
# Agent events into the real page (bench_agent_events, under xvfb-run when there is no
# display), beside the figures the same benchmark gave before the page's second wave of
# features: 85,000 text chunks and 56,000 notices a second. Also the 5 MB streamed turn: how
# long after reading as done the page's main thread stayed busy (it was 3 to 4 s).
#
#   bench/compare_agent_events.sh            builds an optimised tree in build/bench first
#   BUILD_DIR=path bench/compare_agent_events.sh
#
# Ends with RESULT|job|earlier figure|ours|ratio lines (ratio: ours over earlier).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/bench}
jobs=${BRIND_JOBS:-4}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIND_SANITIZE=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target bench_agent_events >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

run=("$build/bench/bench_agent_events" --benchmark_filter='page/(notices|chunks|turn_chunks|stream_5mb)'
     --benchmark_out="$scratch/out.json" --benchmark_out_format=json)
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then run=(xvfb-run -a "${run[@]}"); fi
if ! "${run[@]}" >"$scratch/log" 2>&1; then
  cat "$scratch/log" >&2
  exit 1
fi
cat "$scratch/log"

python3 - "$scratch/out.json" <<'PY'
import json, sys
runs = {b["name"].split("/")[1]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def rate(name, earlier, job):
    b = runs.get(name)
    if not b or b.get("error_occurred"):
        print(f"RESULT|{job}|earlier {earlier}|failed|-")
        return
    ours = b["items_per_second"]
    print(f"RESULT|{job}|earlier {earlier}/s|{ours:.0f}/s|{ours / earlier:.2f}")
rate("chunks", 85000, "agent events: text chunks into the page")
rate("notices", 56000, "agent events: notices into the page")
t = runs.get("stream_5mb")
if t and not t.get("error_occurred"):
    busy = t["busy_after_done_ms"]
    print(f"RESULT|5 MB streamed turn: page busy after done|earlier 3500 ms|{busy:.0f} ms|{busy / 3500:.2f}")
PY
