#!/usr/bin/env bash
# Our grep and glob beside rg and fdfind on the Linux kernel tree that Debian's
# linux-source-6.1 package ships (about 80,000 files), in one run, caps lifted:
#   grep: a fixed string, ASCII case ignored, no ignore files, hidden files, the same skipped
#         folders, files over 1,000,000 bytes skipped; a common and a rare string;
#   glob: no ignore files, hidden files, the same skipped folders; **/*.c and drivers/**/Kconfig.
# First checks that both sides give the same sorted result sets (and stops if not), then
# prints warm-cache times (median of RUNS runs, the two sides by turns) and our time over the
# peer's, then one RESULT|job|peer|ours|ratio line per case for bench/compare_all.sh. The
# peer's time is its process's wall time; ours is the search inside our driver, from its start
# to its output written, as the tool runs inside the app, without the driver's start-up (it
# links the whole tools module, whose shared libraries take about 0.1 s to load, which the
# app pays once): the driver's wall time, start-up included, is shown beside it.
#
#   bench/compare_search.sh
#   SCRATCH=/path RUNS=9 COMMON=mutex_lock RARE=... bench/compare_search.sh
#
# The package is installed (apt-get) and unpacked into SCRATCH the first time only; rg and
# fdfind come from scripts/setup. Builds an optimised bench_file_search in build/bench
# (BUILD_DIR to change it; DRIVER=path uses one built already). Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."

scratch=${SCRATCH:-/var/tmp/brind-search-bench}
build=${BUILD_DIR:-build/bench}
jobs=${BRIND_JOBS:-4}
runs=${RUNS:-5}
common=${COMMON:-mutex_lock}
rare=${RARE:-cpu_feature_enabled(X86_FEATURE_XENPV}
# The folders every search leaves out (src/tools/search/search_walk.hpp).
skipped=(.m2 .git dist venv .npm Pods build .venv .next .nuxt target .cache .cargo .local vendor AppData
  .rustup .gradle .output coverage .terraform __pycache__ .pnpm-store .svelte-kit node_modules .brindlemarsh)

for tool in rg fdfind python3; do
  command -v "$tool" >/dev/null || { echo "compare_search: $tool is missing (run scripts/setup)" >&2; exit 1; }
done

. bench/kernel_tree.sh

driver=${DRIVER:-}
if [ -z "$driver" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIND_SANITIZE=OFF >/dev/null
  fi
  cmake --build "$build" -j "$jobs" --target bench_file_search >/dev/null
  driver=$build/bench/bench_file_search
fi

# Files rg reads but we skip: not valid UTF-8. Their lines are left out of rg's set for the
# comparison only.
if [ ! -f "$scratch/not-utf8.txt" ]; then
  python3 - "$tree" >"$scratch/not-utf8.txt" <<'PY'
import os, sys
root = sys.argv[1]
for dirpath, dirs, files in os.walk(root):
    for f in files:
        p = os.path.join(dirpath, f)
        if os.path.islink(p) or not os.path.isfile(p) or os.path.getsize(p) > 1_000_000:
            continue
        try:
            open(p, 'rb').read().decode('utf-8')
        except UnicodeDecodeError:
            print(os.path.relpath(p, root))
PY
fi

rg_args=(--no-config --fixed-strings --ignore-case --no-unicode --no-ignore --hidden --text
  --max-filesize 1000000 --line-number --with-filename --no-heading --null --color never)
fd_args=(--glob --no-ignore --hidden --full-path --color never)
for name in "${skipped[@]}"; do
  rg_args+=(--glob "!$name/")
  fd_args+=(--exclude "$name/")
done

ours_grep() { SEARCH_MS=1 "$driver" grep "$tree" "$1" 2>"$scratch/search_ms.txt"; }
peer_grep() { (cd "$tree" && rg "${rg_args[@]}" --regexp "$1"); }
ours_glob() { SEARCH_MS=1 "$driver" glob "$tree" "$1" 2>"$scratch/search_ms.txt"; }
peer_glob() { (cd "$tree" && fdfind "${fd_args[@]}" -- "$tree/$1"); }

same_sets() {  # kind, value
  local kind=$1 value=$2
  "ours_$kind" "$value" | LC_ALL=C sort >"$scratch/ours.txt"
  if [ "$kind" = grep ]; then
    peer_grep "$value" | python3 -c '
import sys
skip = set(l.rstrip("\n").encode() for l in open(sys.argv[1], encoding="utf-8", errors="surrogateescape"))
out = sys.stdout.buffer
for rec in sys.stdin.buffer.read().split(b"\n"):
    if not rec: continue
    name, rest = rec.split(b"\0", 1)
    if name in skip: continue
    out.write(name + b":" + rest.split(b":", 1)[0] + b"\n")
' "$scratch/not-utf8.txt" | LC_ALL=C sort >"$scratch/peer.txt"
  else
    peer_glob "$value" | sed 's,/$,,' | LC_ALL=C sort >"$scratch/peer.txt"
  fi
  if ! cmp -s "$scratch/ours.txt" "$scratch/peer.txt"; then
    echo "compare_search: $kind '$value' differs from the peer (ours <, peer >):" >&2
    diff "$scratch/ours.txt" "$scratch/peer.txt" | head -20 >&2
    exit 1
  fi
  echo "$kind '$value': same $(wc -l <"$scratch/ours.txt") results"
}

# Our side and the peer's run by turns, so that a change in the machine's load falls on both;
# sets ours_ms (the search inside the driver), ours_wall_ms and peer_ms to the medians of $runs
# runs each.
median_pair_ms() {  # kind, value
  local ours=() wall=() peer=() start end
  for _ in $(seq "$runs"); do
    start=$EPOCHREALTIME; "ours_$1" "$2" >"$scratch/timed.txt"; end=$EPOCHREALTIME
    wall+=("$(python3 -c "print(($end - $start) * 1000)")")
    ours+=("$(sed -n 's/^search_ms //p' "$scratch/search_ms.txt")")
    start=$EPOCHREALTIME; "peer_$1" "$2" >"$scratch/timed.txt"; end=$EPOCHREALTIME
    peer+=("$(python3 -c "print(($end - $start) * 1000)")")
  done
  ours_ms=$(printf '%s\n' "${ours[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
  ours_wall_ms=$(printf '%s\n' "${wall[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
  peer_ms=$(printf '%s\n' "${peer[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
}

cases=("grep|$common" "grep|$rare" "glob|**/*.c" "glob|drivers/**/Kconfig")
for c in "${cases[@]}"; do same_sets "${c%%|*}" "${c#*|}"; done

results=()
printf '\n%-34s %10s %12s %10s %7s\n' case ours_ms ours_wall_ms peer_ms ratio
for c in "${cases[@]}"; do
  kind=${c%%|*} value=${c#*|}
  median_pair_ms "$kind" "$value"
  ratio=$(python3 -c "print(f'{$ours_ms / $peer_ms:.2f}')")
  printf '%-34s %10.1f %12.1f %10.1f %7s\n' "$kind $value" "$ours_ms" "$ours_wall_ms" "$peer_ms" "$ratio"
  peer_name=rg
  [ "$kind" = glob ] && peer_name=fdfind
  results+=("$(python3 -c "print(f'RESULT|$kind kernel tree $value|$peer_name {$peer_ms / 1000:.2f} s|{$ours_ms / 1000:.2f} s|${ratio}x')")")
done
echo "(peers: rg for grep, fdfind for glob; target ratio at most 1.5)"
# The driver's start-up alone, and each search repeated inside one process.
start=$EPOCHREALTIME; "$driver" >/dev/null 2>&1 || true; end=$EPOCHREALTIME
python3 -c "print(f'driver start-up alone: {($end - $start) * 1000:.1f} ms')"
for c in "${cases[@]}"; do
  printf '%-34s ' "${c%%|*} ${c#*|}"
  REPEAT=$runs "$driver" "${c%%|*}" "$tree" "${c#*|}" 2>&1 >/dev/null | grep 'search alone'
done
printf '%s\n' "${results[@]}"
