#!/usr/bin/env bash
# URL parsing beside node's URL on the same 100,000 generated addresses, by turns: each round
# is one run of bench_url that times ours, then node's (node's start-up is not counted: it
# times one pass after a warm-up pass). Prints the median of each per address with its range,
# the ratio ours/node of the medians with the spread of the rounds' ratios, and a RESULT line
# for bench/compare_all.sh.
#
#   bench/compare_url.sh            builds an optimised bench_url in build/bench first
#   BUILD_DIR=path bench/compare_url.sh
#   BRIND_URL_ROUNDS=9 bench/compare_url.sh   more turns (5 by default)
#
# Needs node. Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/bench}
jobs=${BRIND_JOBS:-4}
rounds=${BRIND_URL_ROUNDS:-5}

command -v node >/dev/null || { echo "compare_url: node is missing (run scripts/setup)" >&2; exit 1; }
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIND_SANITIZE=OFF -DBRIND_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target bench_url >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for round in $(seq "$rounds"); do
  if ! "$build/bench/bench_url" --benchmark_filter='BM_UrlGeneratedAddresses|BM_NodeUrlGeneratedAddresses' \
    --benchmark_out="$scratch/url.$round.json" --benchmark_out_format=json >"$scratch/url.log" 2>&1; then
    cat "$scratch/url.log" >&2
    exit 1
  fi
done

python3 - "$scratch"/url.*.json <<'PY'
import json, statistics, sys
runs = {}
for path in sys.argv[1:]:
    for b in json.load(open(path))['benchmarks']:
        name = b['name'].split('/')[0]
        if b.get('error_occurred'):
            sys.exit(f"compare_url: {name} did not run: {b.get('error_message', '')}")
        runs.setdefault(name, []).append(b['ns_per_address'])
for name in ('BM_UrlGeneratedAddresses', 'BM_NodeUrlGeneratedAddresses'):
    if name not in runs:
        sys.exit(f'compare_url: {name} did not run')
ours_all, node_all = runs['BM_UrlGeneratedAddresses'], runs['BM_NodeUrlGeneratedAddresses']
ours, node = statistics.median(ours_all), statistics.median(node_all)
print(f'ours (url::parse)  {ours:8.1f} ns/address  (median of {len(ours_all)}, {min(ours_all):.1f} to {max(ours_all):.1f})')
print(f'node URL           {node:8.1f} ns/address  (median of {len(node_all)}, {min(node_all):.1f} to {max(node_all):.1f})')
# Each round ran the two one after the other.
ratios = [o / n for o, n in zip(ours_all, node_all)]
spread = f'{min(ratios):.2f}-{max(ratios):.2f} over {len(ratios)} rounds'
print(f'ratio ours/node: {ours / node:.2f}x time ({spread})')
print(f'RESULT|URL parsing, 100,000 addresses|node URL {node:.1f} ns/address|{ours:.1f} ns/address|{ours / node:.2f}x|{spread}')
PY
