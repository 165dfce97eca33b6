#!/usr/bin/env bash
# The usage summary of the agents' own logs (bench/cli_usage_driver.cpp) over a generated
# scratch HOME of 2,000 log files and 500 MB of lines: a cold scan, then a warm one with
# nothing changed, beside `ccusage daily --json --offline` (tests/bridge/npm) over the same
# folder. One run; prints seconds, peak memory and the ratios, then RESULT|job|peer|ours|ratio
# lines (ratio: our time over ccusage's, and the warm scan's over the cold one's).
#
#   bench/compare_cli_usage.sh            FILES=200 MEGABYTES=50 for a quick look
#
# Targets: the cold scan at least 3 times faster than ccusage; the warm scan under 5 % of the
# cold one. Builds an optimised bench_cli_usage in build/bench (BUILD_DIR to change it;
# BENCH=path uses one built already). Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/bench}
jobs=${BRIND_JOBS:-4}
files=${FILES:-2000}
megabytes=${MEGABYTES:-500}

bench=${BENCH:-}
if [ -z "$bench" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIND_SANITIZE=OFF >/dev/null
  fi
  cmake --build "$build" -j "$jobs" --target bench_cli_usage >/dev/null
  bench=$build/bench/bench_cli_usage
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$bench" generate "$scratch/home" "$files" "$megabytes" >/dev/null
"$bench" scan "$scratch/home" >"$scratch/ours"

ccusage="tests/bridge/npm/node_modules/ccusage/src/cli.js"
their="skipped"
if [ -f "$ccusage" ] && command -v node >/dev/null; then
  if /usr/bin/time -f '%e %M' -o "$scratch/time" env CLAUDE_CONFIG_DIR="$scratch/home/.claude" \
       node "$ccusage" daily --json --offline >/dev/null 2>"$scratch/ccusage.err"; then
    their=$(cat "$scratch/time")
  else
    echo "compare_cli_usage: ccusage did not run: $(head -c 300 "$scratch/ccusage.err")" >&2
  fi
fi

python3 - "$scratch/ours" "$their" "$files" "$megabytes" <<'PY'
import sys
ours = dict(kv.split("=") for kv in open(sys.argv[1]).read().split())
cold, warm, peak = float(ours["cold"]), float(ours["warm"]), float(ours["peak_kib"]) / 1024
print(f"{sys.argv[3]} files, {sys.argv[4]} MB")
print(f"{'side':<36} {'seconds':>8} {'peak MiB':>9}")
print(f"{'ours, cold':<36} {cold:8.3f} {peak:9.1f}")
print(f"{'ours, warm (nothing changed)':<36} {warm:8.3f} {'':>9}")
print(f"warm / cold: {warm / cold * 100 if cold else 0:.1f} % (target under 5 %)"
      f"  {'ok' if cold and warm / cold < 0.05 else 'MISSED'}")
if ours.get("same") != "1":
    print("warm scan gave other totals than the cold one: FAULT")
if sys.argv[2] != "skipped":
    s, kib = map(float, sys.argv[2].split())
    print(f"{'ccusage daily --json --offline':<36} {s:8.3f} {kib / 1024:9.1f}")
    print(f"ccusage / ours cold: {s / cold:.2f}x (target at least 3x)  {'ok' if s / cold >= 3 else 'MISSED'}")
    print(f"RESULT|usage summary of the agents' logs, cold scan|ccusage daily {s:.2f} s|{cold:.2f} s|"
          f"{cold / s if s else 0:.2f}x")
else:
    print("ccusage: skipped (not runnable here)")
print(f"RESULT|usage summary of the agents' logs, warm scan (nothing changed)|our cold scan {cold:.2f} s|"
      f"{warm:.3f} s|{warm / cold if cold else 0:.3f}x")
PY
