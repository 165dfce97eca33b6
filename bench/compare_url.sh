#!/usr/bin/env bash
# URL parsing beside node's URL on the same 100,000 generated addresses, one run of
# bench_url (node's start-up is not counted: it times one pass after a warm-up pass).
# Prints both figures per address, the ratio ours/node and a RESULT line for
# bench/compare_all.sh.
#
#   bench/compare_url.sh            builds an optimised bench_url in build/bench first
#   BUILD_DIR=path bench/compare_url.sh
#
# Needs node. Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/bench}
jobs=${BRIND_JOBS:-4}

command -v node >/dev/null || { echo "compare_url: node is missing (run scripts/setup)" >&2; exit 1; }
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIND_SANITIZE=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target bench_url >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if ! "$build/bench/bench_url" --benchmark_filter='BM_UrlGeneratedAddresses|BM_NodeUrlGeneratedAddresses' \
  --benchmark_out="$scratch/url.json" --benchmark_out_format=json >"$scratch/url.log" 2>&1; then
  cat "$scratch/url.log" >&2
  exit 1
fi

python3 - "$scratch/url.json" <<'PY'
import json, sys
runs = {b['name'].split('/')[0]: b for b in json.load(open(sys.argv[1]))['benchmarks']}
for name in ('BM_UrlGeneratedAddresses', 'BM_NodeUrlGeneratedAddresses'):
    if name not in runs or runs[name].get('error_occurred'):
        sys.exit(f"compare_url: {name} did not run: {runs.get(name, {}).get('error_message', 'missing')}")
ours = runs['BM_UrlGeneratedAddresses']['ns_per_address']
node = runs['BM_NodeUrlGeneratedAddresses']['ns_per_address']
print(f'ours (url::parse)  {ours:8.1f} ns/address')
print(f'node URL           {node:8.1f} ns/address')
print(f'ratio ours/node: {ours / node:.2f}x time')
print(f'RESULT|URL parsing, 100,000 addresses|node URL {node:.1f} ns/address|{ours:.1f} ns/address|{ours / node:.2f}x')
PY
