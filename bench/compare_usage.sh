#!/usr/bin/env bash
# The usage store on a month of records (40,000 entries over 32 days, 25 models), in one run:
#   - the summary from memory, and load plus summary from the file, beside sqlite3 summing the
#     same file per model (json_each with GROUP BY) and jq (group_by);
#   - one recording with the full list (weigh, append, prune, write the file whole through a
#     temporary file and fsync), beside jq appending one entry and rewriting the file.
# Medians of several rounds, in milliseconds. Targets: load plus summary no slower than
# sqlite3, the summary from memory under a twentieth of it, one recording at most half of
# jq's rewrite. Ends with RESULT|job|peer|ours|ratio lines (ratio: our median over the peer's).
#
#   bench/compare_usage.sh
#
# Builds an optimised bench_usage in build/bench (BUILD_DIR to change it; DRIVER=path uses one
# built already). Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/bench}
jobs=${BRIND_JOBS:-4}
rounds=${ROUNDS:-9}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for tool in sqlite3 jq python3; do
  command -v "$tool" >/dev/null || { echo "compare_usage: $tool is missing (run scripts/setup)" >&2; exit 1; }
done

driver=${DRIVER:-}
if [ -z "$driver" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIND_SANITIZE=OFF >/dev/null
  fi
  cmake --build "$build" -j "$jobs" --target bench_usage >/dev/null
  driver=$build/bench/bench_usage
fi

mkdir -p "$scratch/store"
"$driver" generate "$scratch/store/usage.json"
cp "$scratch/store/usage.json" "$scratch/month.json"

python3 - "$driver" "$scratch" "$rounds" <<'PY'
import statistics, subprocess, sys, time

driver, scratch, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
month = scratch + '/month.json'

def timed(cmd, **kw):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, **kw)
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)

def ours(mode, path):
    return float(subprocess.run([driver, mode, path, str(rounds)], check=True, capture_output=True,
                                text=True).stdout)

sql = ("SELECT json_extract(value,'$.model'), sum(json_extract(value,'$.weight')), "
       "sum(json_extract(value,'$.input')), sum(json_extract(value,'$.output')), "
       "sum(json_extract(value,'$.cache')) FROM json_each(readfile('%s')) GROUP BY 1;" % month)
sqlite = timed(['sqlite3', ':memory:', sql])
jq_sum = timed(['jq', '-c', 'group_by(.model) | map({model: .[0].model, tokens: (map(.weight) | add), '
                'input: (map(.input) | add), output: (map(.output) | add), cache: (map(.cache) | add)})', month])
rewrite = scratch + '/jq.json'
subprocess.run(['cp', month, rewrite], check=True)
jq_append = timed(['sh', '-c', 'jq -c ". + [{ts: 1, model: \\"gpt-6-astra\\", input: 1200, output: 300, '
                   'cache: 9000, weight: 5}]" "$0" > "$0.tmp" && mv "$0.tmp" "$0"', rewrite])

memory = ours('summary', month)
loaded = ours('load-summary', scratch + '/store/usage.json')
record = ours('record', scratch + '/store')

def row(name, ms, note=''):
    print('%-44s %10.3f ms  %s' % (name, ms, note))

print('month of records: 40,000 entries, 32 days, 25 models; medians of %d rounds' % rounds)
row('sqlite3 json_each GROUP BY (process)', sqlite)
row('jq group_by (process)', jq_sum)
row('usage_summary from memory', memory, 'target < %.3f (sqlite3 / 20): %s' % (sqlite / 20, 'met' if memory < sqlite / 20 else 'MISSED'))
row('load plus usage_summary', loaded, 'target <= sqlite3: %s' % ('met' if loaded <= sqlite else 'MISSED'))
row('jq append and rewrite (process)', jq_append)
row('one recording, whole-file write with fsync', record, 'target <= %.3f (jq / 2): %s' % (jq_append / 2, 'met' if record <= jq_append / 2 else 'MISSED'))
for job, peer_name, peer, ours in (
        ('usage summary from memory, 40,000 records', 'sqlite3 json_each GROUP BY', sqlite, memory),
        ('usage load plus summary, 40,000 records', 'sqlite3 json_each GROUP BY', sqlite, loaded),
        ('usage recording, whole-file write with fsync', 'jq append and rewrite', jq_append, record)):
    print('RESULT|%s|%s %.3f ms|%.3f ms|%.3fx' % (job, peer_name, peer, ours, ours / peer))
PY
