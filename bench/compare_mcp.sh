#!/usr/bin/env bash
# The MCP client beside the SDK's own client on server-everything, one run of
# bench_mcp --compare: the connect time (start to tools listed) and 1,000 echo calls, over
# standard streams and over streamable HTTP. Prints both sets of times, the ratios
# ours/SDK and RESULT lines for bench/compare_all.sh.
#
#   bench/compare_mcp.sh            builds an optimised bench_mcp in build/bench first
#   BUILD_DIR=path bench/compare_mcp.sh
#
# Needs node and tests/mcp/npm/node_modules (scripts/setup installs them). Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/bench}
jobs=${BRIND_JOBS:-4}

if ! command -v node >/dev/null 2>&1 || [ ! -d tests/mcp/npm/node_modules ]; then
  echo "compare_mcp: node and tests/mcp/npm/node_modules are needed (run scripts/setup)" >&2
  exit 1
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIND_SANITIZE=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target bench_mcp >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if ! "$build/bench/bench_mcp" --compare --benchmark_out="$scratch/ours.json" --benchmark_out_format=json \
  >"$scratch/mcp.log" 2>&1; then
  cat "$scratch/mcp.log" >&2
  exit 1
fi

python3 - "$scratch/ours.json" "$scratch/mcp.log" <<'PY'
import json, sys
ours = {}
for b in json.load(open(sys.argv[1]))['benchmarks']:
    if b.get('error_occurred'):
        sys.exit(f"compare_mcp: {b['name']} failed: {b.get('error_message')}")
    ours[b['name'].split('/iterations')[0]] = b['real_time']  # milliseconds
sdk_line = next((l for l in open(sys.argv[2]) if l.startswith('SDK client (ms): ')), None)
if sdk_line is None:
    sys.exit('compare_mcp: the SDK client printed no times')
sdk = json.loads(sdk_line.split(': ', 1)[1])
jobs = [
    ('connect, standard streams', 'BM_Connect/http:0', ('stdio', 'connect_ms')),
    ('1,000 echo calls, standard streams', 'BM_Echo1000/http:0', ('stdio', 'echo_1000_ms')),
    ('connect, streamable HTTP', 'BM_Connect/http:1', ('http', 'connect_ms')),
    ('1,000 echo calls, streamable HTTP', 'BM_Echo1000/http:1', ('http', 'echo_1000_ms')),
]
print(f'{"":38}{"SDK client":>12}{"ours":>12}{"ratio":>9}')
results = []
for label, name, (transport, key) in jobs:
    if name not in ours:
        sys.exit(f'compare_mcp: no figure for {name}')
    o, s = ours[name], sdk[transport][key]
    print(f'{label:38}{s:>9.1f} ms{o:>9.1f} ms{o / s:>8.2f}x')
    results.append(f'RESULT|MCP {label}|SDK client {s:.1f} ms|{o:.1f} ms|{o / s:.2f}x')
print('\n'.join(results))
PY
