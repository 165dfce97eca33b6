#!/usr/bin/env bash
# A command printing 1 GB in short lines, through the hidden command runner with a line sink
# beside the same command piped by bash into `cat >/dev/null` (bench/hidden_command_bench.cpp),
# the two sides by turns, RUNS rounds; prints the median wall time of each, our time over
# bash's, then one RESULT|job|peer|ours|ratio line for bench/compare_all.sh.
#
#   bench/compare_command_output.sh
#   RUNS=5 bench/compare_command_output.sh
#
# Builds an optimised bench_hidden_command in build/bench (BUILD_DIR to change it; BENCH=path
# uses one built already). Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/bench}
jobs=${BRIND_JOBS:-4}
runs=${RUNS:-3}

bench=${BENCH:-}
if [ -z "$bench" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIND_SANITIZE=OFF >/dev/null
  fi
  cmake --build "$build" -j "$jobs" --target bench_hidden_command >/dev/null
  bench=$build/bench/bench_hidden_command
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for _ in $(seq "$runs"); do
  for side in BM_HiddenCommandWithLineSink BM_BashPipeIntoCat; do
    "$bench" --benchmark_filter="^$side/" --benchmark_format=csv 2>/dev/null | grep "^\"$side" >>"$scratch/$side.csv"
  done
done

python3 - "$scratch" <<'PY'
import csv, statistics, sys, os
d = sys.argv[1]
def median_ms(side):
    with open(os.path.join(d, side + ".csv")) as f:
        rows = list(csv.reader(f))
    if not rows or any(r[8] == "true" for r in rows):
        sys.exit(f"compare_command_output: {side} failed")
    factor = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
    return statistics.median(float(r[2]) * factor[r[4]] for r in rows)
ours = median_ms("BM_HiddenCommandWithLineSink")
peer = median_ms("BM_BashPipeIntoCat")
print(f"{'case':<40} {'ours_ms':>10} {'peer_ms':>10} {'ratio':>7}")
print(f"{'1 GB of short lines':<40} {ours:>10.1f} {peer:>10.1f} {ours / peer:>7.2f}")
print("(peer: bash -c '... | cat >/dev/null'; target ratio at most 1.3)")
print(f"RESULT|command output 1 GB of short lines|bash into cat {peer / 1000:.2f} s|{ours / 1000:.2f} s|{ours / peer:.2f}x")
PY
