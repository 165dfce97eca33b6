#!/usr/bin/env bash
# The chat-completions streaming benchmark through our client and through the official
# openai npm client, on the same 200,000-chunk stream from the same loopback server code,
# in one go: prints both figures and the ratio. Beside them, the floor: curl reading the same
# stream from the same server, piped through `wc -l` as the line split (curl's own
# time_total, which leaves out the start of the curl process, as ours leaves out the start
# of the program). The last lines are one RESULT|job|peer|ours|ratio line per comparison.
#
#   bench/compare_chat_stream.sh            builds an optimised tree in build/bench first
#   BUILD_DIR=path bench/compare_chat_stream.sh
#
# Needs node, curl and tests/npm/node_modules (scripts/setup installs them).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/bench}
jobs=${BRIND_JOBS:-4}

if ! command -v node >/dev/null 2>&1 || ! command -v curl >/dev/null 2>&1 || [ ! -d tests/npm/node_modules ]; then
  echo "compare_chat_stream: node, curl and tests/npm/node_modules are needed (run scripts/setup)" >&2
  exit 1
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIND_SANITIZE=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target bench_chat_stream wire_serve >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$build/bench/bench_chat_stream" --write-fixture "$scratch"
if ! "$build/bench/bench_chat_stream" --benchmark_filter='BM_ChatCompletionsStream/200000/' \
  --benchmark_out="$scratch/ours.json" --benchmark_out_format=json >"$scratch/ours.log" 2>&1; then
  cat "$scratch/ours.log" >&2
  exit 1
fi
node bench/npm_chat_stream.mjs "$build/tests/programs/wire_serve" "$scratch" >"$scratch/npm.json"

# curl and a line split: a warm run, then the measured ones; each must see every line.
curl_runs=${CURL_RUNS:-5}
coproc SERVE { exec "$build/tests/programs/wire_serve" "$scratch"; }
read -r _ port <&"${SERVE[0]}"
url="http://127.0.0.1:$port/chat/bench_stream/chat/completions"
want_lines=$(node -e 'console.log(2 * JSON.parse(require("fs").readFileSync(process.argv[1])).events)' "$scratch/bench_stream_facts.json")
for run in $(seq 0 "$curl_runs"); do
  lines=$( { curl -sS -N -H 'content-type: application/json' -d '{"stream":true}' \
               -w '%{stderr}%{time_total}\n' "$url" 2>>"$scratch/curl_times" | wc -l; } )
  if [ "$lines" != "$want_lines" ]; then
    echo "compare_chat_stream: curl read $lines lines, not $want_lines" >&2
    exit 1
  fi
  if [ "$run" = 0 ]; then : >"$scratch/curl_times"; fi  # the warm run is not counted
done
exec {SERVE[1]}>&-
wait "$SERVE_PID" 2>/dev/null || true

node - "$scratch/ours.json" "$scratch/npm.json" "$scratch/curl_times" "$scratch/bench_stream_facts.json" <<'JS'
const fs = require('node:fs');
const ours = JSON.parse(fs.readFileSync(process.argv[2], 'utf8')).benchmarks[0];
const npm = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
const curlTimes = fs.readFileSync(process.argv[4], 'utf8').trim().split('\n').map(Number);
const facts = JSON.parse(fs.readFileSync(process.argv[5], 'utf8'));
if (ours.error_occurred) {
  console.error(`our client failed: ${ours.error_message}`);
  process.exit(1);
}
const mib = (bytes) => (bytes / 1048576).toFixed(1);
const row = (name, r) =>
  console.log(`${name.padEnd(28)} ${Math.round(r.chunks_per_s).toString().padStart(9)} chunks/s  ` +
              `${mib(r.wire_bytes_per_s).padStart(7)} MiB/s  rss ${mib(r.rss_before_kib * 1024)} -> peak ${mib(r.peak_rss_kib * 1024)} MiB`);
row('ours (ChatCompletionsClient)', ours);
row(npm.client, npm);
const oursSeconds = facts.events / ours.chunks_per_s;
const curlSeconds = curlTimes.reduce((a, b) => a + b, 0) / curlTimes.length;
console.log(`${'curl | wc -l'.padEnd(28)} ${Math.round(facts.events / curlSeconds).toString().padStart(9)} chunks/s  ` +
            `${mib(facts.bytes / curlSeconds).padStart(7)} MiB/s  (${curlTimes.length} runs)`);
console.log(`ratio ours/npm: ${(ours.chunks_per_s / npm.chunks_per_s).toFixed(2)}x chunks/s`);
console.log(`ratio ours/curl: ${(oursSeconds / curlSeconds).toFixed(2)}x the time`);
const secs = (s) => (s < 1 ? `${(s * 1000).toFixed(0)} ms` : `${s.toFixed(2)} s`);
const events = `${Math.round(facts.events / 1000)}k events`;
console.log(`RESULT|chat stream ${events} vs npm client|npm ${secs(npm.seconds_per_run)}|${secs(oursSeconds)}|` +
            `${(npm.seconds_per_run / oursSeconds).toFixed(1)}x faster`);
console.log(`RESULT|chat stream ${events} vs curl piped to wc -l|curl ${secs(curlSeconds)}|${secs(oursSeconds)}|` +
            `${(oursSeconds / curlSeconds).toFixed(2)}x the time`);
JS
