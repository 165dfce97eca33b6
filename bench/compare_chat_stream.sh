#!/usr/bin/env bash
# The chat-completions streaming benchmark through our client and through the official
# openai npm client, on the same 200,000-chunk stream from the same loopback server code,
# in one go: prints both figures and the ratio.
#
#   bench/compare_chat_stream.sh            builds an optimised tree in build/bench first
#   BUILD_DIR=path bench/compare_chat_stream.sh
#
# Needs node and tests/npm/node_modules (scripts/setup installs them).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/bench}
jobs=${BRIND_JOBS:-4}

if ! command -v node >/dev/null 2>&1 || [ ! -d tests/npm/node_modules ]; then
  echo "compare_chat_stream: node and tests/npm/node_modules are needed (run scripts/setup)" >&2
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

node - "$scratch/ours.json" "$scratch/npm.json" <<'JS'
const fs = require('node:fs');
const ours = JSON.parse(fs.readFileSync(process.argv[2], 'utf8')).benchmarks[0];
const npm = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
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
console.log(`ratio ours/npm: ${(ours.chunks_per_s / npm.chunks_per_s).toFixed(2)}x chunks/s`);
JS
