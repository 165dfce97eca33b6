#!/usr/bin/env bash
# A bridged session's output relay on a chatty agent (bench/relay_driver.cpp): 1,000,000 small
# JSON event lines, then 200 lines of 1 MiB. Our relay framing alone, then the whole relay
# (framing, the driver parsing every line, the sink counting events), beside `cat` copying
# the same output to /dev/null and `jq -c .` parsing it. One run; prints lines per second,
# peak memory, our median write-to-sink delay, the ratios against the targets, and RESULT
# lines for bench/compare_all.sh.
#
#   bench/compare_relay.sh
#
# Targets: framing within 1.5 times cat's time; with parsing, faster than jq; median delay
# under 1 ms. Builds an optimised bench_relay in build/bench (BUILD_DIR to change it;
# BENCH=path uses one built already). Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/bench}
jobs=${BRIND_JOBS:-4}

bench=${BENCH:-}
if [ -z "$bench" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIND_SANITIZE=OFF >/dev/null
  fi
  cmake --build "$build" -j "$jobs" --target bench_relay >/dev/null
  bench=$build/bench/bench_relay
fi
command -v jq >/dev/null || { echo "compare_relay: jq is missing (scripts/setup installs it)" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Seconds and peak KiB of a shell pipeline, from GNU time.
timed() {
  /usr/bin/time -f '%e %M' -o "$scratch/time" sh -c "$1" >/dev/null
  cat "$scratch/time"
}

"$bench" frame >"$scratch/frame"
"$bench" relay >"$scratch/relay"
cat_run=$(timed "'$bench' emit | cat >/dev/null")
jq_run=$(timed "'$bench' emit | jq -c . >/dev/null")

python3 - "$scratch/frame" "$scratch/relay" "$cat_run" "$jq_run" <<'PY'
import sys
def fields(path):
    with open(path) as f:
        return dict(kv.split("=") for kv in f.read().split())
frame, relay = fields(sys.argv[1]), fields(sys.argv[2])
cat_s, cat_kib = map(float, sys.argv[3].split())
jq_s, jq_kib = map(float, sys.argv[4].split())
lines = int(frame["lines"])
rows = [
    ("our framing", float(frame["seconds"]), float(frame["peak_kib"])),
    ("our relay, parsed, to the sink", float(relay["seconds"]), float(relay["peak_kib"])),
    ("cat >/dev/null", cat_s, cat_kib),
    ("jq -c .", jq_s, jq_kib),
]
print(f"{'side':<34} {'seconds':>8} {'lines/s':>12} {'peak MiB':>9}")
for name, s, kib in rows:
    print(f"{name:<34} {s:>8.2f} {lines / max(s, 1e-9):>12.0f} {kib / 1024:>9.1f}")
delay = float(relay["median_delay_us"])
frame_ratio = float(frame["seconds"]) / max(cat_s, 1e-9)
jq_ratio = float(relay["seconds"]) / max(jq_s, 1e-9)
print(f"median write-to-sink delay: {delay:.1f} µs (target under 1000)")
print(f"framing over cat: {frame_ratio:.2f} (target at most 1.5)")
print(f"relay over jq: {jq_ratio:.2f} (target under 1)")
print(f"RESULT|relay framing {lines} lines|cat {cat_s:.2f} s|{float(frame['seconds']):.2f} s|{frame_ratio:.2f}x")
print(f"RESULT|relay with parsing {lines} lines|jq -c . {jq_s:.2f} s|{float(relay['seconds']):.2f} s|{jq_ratio:.2f}x")
PY
