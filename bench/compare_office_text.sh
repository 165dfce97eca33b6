#!/usr/bin/env bash
# The chat's document reading beside Debian's converters, one run each: read_office_text on a
# LibreOffice-made Word document and workbook (about 20 MB of text each) beside docx2txt and xlsx2csv
# (MB/s of the file, peak memory), and find_files over a generated tree of 100,000 files beside
# fdfind. Aim: at least twice the converters' speed; find_files within 1.5 times fdfind's
# time. Each pair runs by turns, ROUNDS times (5 unless given); the medians and spreads are
# printed, and RESULT lines for bench/compare_all.sh. The documents are read by
# bench_office_read, the driver without the tools library to load. Not run by CI.
#
#   bench/compare_office_text.sh            builds an optimised driver in build/bench first
#   BUILD_DIR=path ROUNDS=9 bench/compare_office_text.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/bench}
jobs=${BRIND_JOBS:-4}
rounds=${ROUNDS:-5}
python=/usr/bin/python3

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIND_SANITIZE=OFF -DBRIND_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target bench_office_text bench_office_read >/dev/null
driver="$build/bench/bench_office_text"
reader="$build/bench/bench_office_read"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Sources for LibreOffice: a long HTML report and a large CSV, each made into Office files.
"$python" - "$scratch" <<'PY'
import random, sys
out = sys.argv[1]
random.seed(7)
words = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda quarterly figures shipping".split()
with open(f"{out}/report.html", "w") as f:
    f.write("<html><body>")
    for p in range(60000):
        f.write("<p>" + " ".join(random.choice(words) for _ in range(40)) + "</p>\n")
    f.write("</body></html>")
with open(f"{out}/table.csv", "w") as f:
    for r in range(200000):
        f.write(",".join([random.choice(words) + str(r % 97), str(r), f"{r * 0.37:.2f}", random.choice(words)]) + "\n")
PY
soffice --headless "-env:UserInstallation=file://$scratch/lo" --infilter="HTML (StarWriter)" --convert-to docx:"MS Word 2007 XML" --outdir "$scratch" \
  "$scratch/report.html" >/dev/null 2>&1
soffice --headless "-env:UserInstallation=file://$scratch/lo" --convert-to xlsx --outdir "$scratch" \
  "$scratch/table.csv" >/dev/null 2>&1
[ -s "$scratch/report.docx" ] && [ -s "$scratch/table.xlsx" ] || { echo "LibreOffice made no files" >&2; exit 1; }

# One run of a command: "seconds peak-KiB" into $scratch/time, its output in $scratch/out.
run_once() {
  /usr/bin/time -f "%e %M" -o "$scratch/time" "$@" >"$scratch/out" 2>"$scratch/err" || {
    cat "$scratch/err" >&2
    return 1
  }
}

# Two commands by turns, $rounds times each: "JOB|A-NAME|B-NAME|BYTES" then A's and B's argv
# after "--" each; prints each one's median seconds, spread and peak memory, and appends
# "job|a-name|b-name|bytes|a-median|b-median" to $scratch/pairs.
pair() {
  local spec=$1
  shift
  local a=() b=() side=a
  for arg in "$@"; do
    if [ "$arg" = "--" ]; then side=b; continue; fi
    if [ "$side" = a ]; then a+=("$arg"); else b+=("$arg"); fi
  done
  : >"$scratch/a.times"
  : >"$scratch/b.times"
  for _ in $(seq "$rounds"); do
    run_once "${a[@]}" && cat "$scratch/time" >>"$scratch/a.times"
    run_once "${b[@]}" && cat "$scratch/time" >>"$scratch/b.times"
  done
  "$python" - "$spec" "$scratch/a.times" "$scratch/b.times" "$scratch/pairs" <<'PY'
import statistics, sys
job, a_name, b_name, size = sys.argv[1].split('|')
def read(path):
    rows = [line.split() for line in open(path) if line.strip()]
    return [float(r[0]) for r in rows], [int(r[1]) for r in rows]
med = {}
for name, path in ((a_name, sys.argv[2]), (b_name, sys.argv[3])):
    secs, kib = read(path)
    m = statistics.median(secs)
    med[name] = m
    rate = f'{int(size) / 1e6 / max(m, 0.0005):9.1f} MB/s' if int(size) else ''
    print(f'{job + ": " + name:58} median {m:7.3f} s  (min {min(secs):.3f}, max {max(secs):.3f}, '
          f'{len(secs)} runs)  {max(kib) / 1024:7.1f} MiB  {rate}')
with open(sys.argv[4], 'a') as f:
    f.write(f'{job}|{a_name}|{b_name}|{size}|{med[a_name]}|{med[b_name]}\n')
PY
}

docx=$scratch/report.docx xlsx=$scratch/table.xlsx
docx_bytes=$(stat -c %s "$docx") xlsx_bytes=$(stat -c %s "$xlsx")
echo "report.docx: $docx_bytes bytes, table.xlsx: $xlsx_bytes bytes; $rounds rounds by turns"
: >"$scratch/pairs"
pair "Word text, report.docx|read_office_text|docx2txt|$docx_bytes" "$reader" read "$docx" -- docx2txt "$docx" -
pair "workbook text, table.xlsx|read_office_text|xlsx2csv|$xlsx_bytes" "$reader" read "$xlsx" -- xlsx2csv "$xlsx"

# 100,000 files in a tree four levels deep; both search for the same part of a name.
"$python" - "$scratch/tree" <<'PY'
import os, sys
root = sys.argv[1]
n = 0
for a in range(10):
    for b in range(10):
        for c in range(10):
            d = os.path.join(root, f"a{a}", f"b{b}", f"c{c}")
            os.makedirs(d)
            for f in range(100):
                open(os.path.join(d, f"file{n}.txt" if n % 1000 else f"report{n}.pdf"), "w").close()
                n += 1
PY
run_once "$driver" find "$scratch/tree" report
cat "$scratch/out"
pair "find_files report (100,000 files)|find_files|fdfind -j1|0" "$driver" find "$scratch/tree" report -- \
  fdfind -u -j1 report "$scratch/tree"
run_once fdfind -u report "$scratch/tree"
echo "fdfind report, all threads: $(cut -d' ' -f1 "$scratch/time") s"

# The documents as MB/s of the file (ours over the converter's), the search as seconds (ours
# over fdfind's: lower is better).
"$python" - "$scratch/pairs" <<'PY'
import sys
for line in open(sys.argv[1]):
    job, ours_name, peer_name, size, ours, peer = line.rstrip('\n').split('|')
    ours, peer, size = float(ours), float(peer), int(size)
    if size:
        o, p = size / 1e6 / max(ours, 0.0005), size / 1e6 / max(peer, 0.0005)
        print(f'RESULT|{job}|{peer_name} {p:.1f} MB/s|{o:.1f} MB/s|{o / p:.2f}x')
    else:
        print(f'RESULT|{job}|{peer_name} {peer:.3f} s|{ours:.3f} s|{ours / peer:.2f}x time')
PY
