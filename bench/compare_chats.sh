#!/usr/bin/env bash
# The chat list and the chat search over 5,000 generated chats (about 280 MB) beside
# `rg -F -i -l` over the same folder, warm (bench/threads_bench.cpp): a common, a rare and an
# absent word, ours and rg by turns. Prints the bench's own lines, then one
# RESULT|job|peer|ours|ratio line per search and one for the warm listing (against its 25 ms
# target) for bench/compare_all.sh.
#
#   bench/compare_chats.sh
#   KEEP=/var/tmp/brind-chats bench/compare_chats.sh   (the chats are made once and kept there)
#
# Builds an optimised bench_threads in build/bench (BUILD_DIR to change it; BENCH=path uses
# one built already). Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/bench}
jobs=${BRIND_JOBS:-4}
command -v rg >/dev/null || { echo "compare_chats: rg is missing (run scripts/setup)" >&2; exit 1; }

bench=${BENCH:-}
if [ -z "$bench" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIND_SANITIZE=OFF >/dev/null
  fi
  cmake --build "$build" -j "$jobs" --target bench_threads >/dev/null
  bench=$build/bench/bench_threads
fi

args=()
if [ -n "${KEEP:-}" ]; then
  mkdir -p "$KEEP"
  args=(--keep "$KEEP")
fi
BRIND_BENCH_RESULTS_ONLY=1 "$bench" "${args[@]}"
