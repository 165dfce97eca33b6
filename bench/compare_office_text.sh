#!/usr/bin/env bash
# The chat's document reading beside Debian's converters, one run each: read_office_text on a
# LibreOffice-made Word document and workbook (about 20 MB of text each) beside docx2txt and xlsx2csv
# (MB/s of the file, peak memory), and find_files over a generated tree of 100,000 files beside
# fdfind. Aim: at least twice the converters' speed; find_files within 1.5 times fdfind's
# time. Not run by CI.
#
#   bench/compare_office_text.sh            builds an optimised driver in build/bench first
#   BUILD_DIR=path bench/compare_office_text.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/bench}
jobs=${BRIND_JOBS:-4}
python=/usr/bin/python3

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIND_SANITIZE=OFF -DBRIND_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target bench_office_text >/dev/null
driver="$build/bench/bench_office_text"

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

# "name seconds peak-MiB MB/s" for one command; MB/s counts the input file's size.
measure() {
  local name=$1 bytes=$2
  shift 2
  /usr/bin/time -f "%e %M" -o "$scratch/time" "$@" >"$scratch/out" 2>"$scratch/err" || {
    cat "$scratch/err" >&2
    return 1
  }
  read -r secs kib <"$scratch/time"
  printf '%-40s %8.3f s  %8.1f MiB  %9.1f MB/s\n' "$name" "$secs" "$(echo "$kib / 1024" | bc -l)" \
    "$(echo "$bytes / 1000000 / ($secs + 0.0005)" | bc -l)"
}

docx=$scratch/report.docx xlsx=$scratch/table.xlsx
echo "report.docx: $(stat -c %s "$docx") bytes, table.xlsx: $(stat -c %s "$xlsx") bytes"
measure "read_office_text report.docx" "$(stat -c %s "$docx")" "$driver" read "$docx"
measure "docx2txt report.docx" "$(stat -c %s "$docx")" docx2txt "$docx" -
measure "read_office_text table.xlsx" "$(stat -c %s "$xlsx")" "$driver" read "$xlsx"
measure "xlsx2csv table.xlsx" "$(stat -c %s "$xlsx")" xlsx2csv "$xlsx"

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
measure "find_files report (100,000 files)" 0 "$driver" find "$scratch/tree" report
cat "$scratch/out"
measure "fdfind report (100,000 files)" 0 fdfind -u -j1 report "$scratch/tree"
measure "fdfind report, all threads" 0 fdfind -u report "$scratch/tree"
