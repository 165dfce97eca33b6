#!/usr/bin/env bash
# The graph tool beside its peers on the Linux kernel tree that Debian's linux-source-6.1
# package ships (the search benchmark's unpacked tree, shared with it):
#   extract: `brindlemarsh-graph extract` (a first run, no cache) against `ctags -R --fields=+n`
#            on the same tree: wall time and peak memory; the target is at most 2x ctags's time;
#   explain, affected: of a widely used function, against `rg -w NAME` over the tree; the
#            target is at most 0.5x rg's time.
# Prints warm-cache wall times (median of RUNS runs) and our time over the peer's, then one
# RESULT|job|peer|ours|ratio line per comparison (ratio: ours over the peer's).
#
#   bench/compare_graph.sh
#   SCRATCH=/path RUNS=5 NAME=mutex_lock bench/compare_graph.sh
#
# The package is installed and unpacked into SCRATCH the first time only. Builds an optimised
# brindlemarsh-graph in build/bench (BUILD_DIR to change it; TOOL=path uses one built already).
# Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."

scratch=${SCRATCH:-/var/tmp/brind-search-bench}
build=${BUILD_DIR:-build/bench}
jobs=${BRIND_JOBS:-4}
runs=${RUNS:-3}
name=${NAME:-mutex_lock}

for tool in rg ctags python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "compare_graph: $tool is missing (run scripts/setup)" >&2; exit 1; }
done
. bench/kernel_tree.sh
. bench/result_line.sh

tool=${TOOL:-}
if [ -z "$tool" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIND_SANITIZE=OFF -DBRIND_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" -j "$jobs" --target brindlemarsh-graph >/dev/null
  tool=$build/src/brindlemarsh-graph
fi
out=$(mktemp -d "${TMPDIR:-/tmp}/brind-graph-bench.XXXXXX")
trap 'rm -rf "$out"' EXIT

# "seconds peak_kB" of one run of a command, its output dropped.
measure() {
  /usr/bin/time -f '%e %M' -o "$out/time" "$@" >/dev/null 2>&1 || true
  cat "$out/time"
}

# The median of RUNS measurements: "seconds peak_kB".
median() {
  local rows=()
  for _ in $(seq "$runs"); do
    [ -n "${BEFORE:-}" ] && eval "$BEFORE"
    rows+=("$(measure "$@")")
  done
  printf '%s\n' "${rows[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p"
}

ratio() { python3 -c "import sys; a, b = map(float, sys.argv[1:]); print(f'{a / b:.2f}' if b else 'n/a')" "$1" "$2"; }

echo "tree: $tree ($(find "$tree" -type f | wc -l) files)"
read -r ours_s ours_kb < <(BEFORE="rm -rf '$out/g'" median "$tool" extract "$tree" --code-only --out "$out/g")
read -r ctags_s ctags_kb < <(median ctags -R --fields=+n -f "$out/tags" "$tree")
printf 'extract   ours %6.2fs %8d kB   ctags %6.2fs %8d kB   ratio %s (target <= 2)\n' \
  "$ours_s" "$ours_kb" "$ctags_s" "$ctags_kb" "$(ratio "$ours_s" "$ctags_s")"
results=("$(result_line "graph extract, kernel tree" "ctags -R" "$ctags_s" "$ours_s" s)")

"$tool" extract "$tree" --code-only --out "$out/g" >/dev/null
graph=$out/g/graphify-out/graph.json
read -r rg_s rg_kb < <(median rg -w "$name" "$tree")
for command in explain affected; do
  read -r q_s q_kb < <(median "$tool" "$command" --graph "$graph" -- "$name")
  printf '%-9s ours %6.2fs %8d kB   rg -w %6.2fs %8d kB   ratio %s (target <= 0.5)\n' \
    "$command" "$q_s" "$q_kb" "$rg_s" "$rg_kb" "$(ratio "$q_s" "$rg_s")"
  results+=("$(result_line "graph $command $name, kernel tree" "rg -w" "$rg_s" "$q_s" s)")
done
printf '%s\n' "${results[@]}"
