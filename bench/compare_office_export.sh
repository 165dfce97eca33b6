#!/usr/bin/env bash
# The Word and Excel writers on one generated 10,000-line answer with a 5,000-row table,
# beside pandoc (gfm to docx) and python3-xlsxwriter (the same table as a workbook): wall
# time and peak memory of each, one run; then a RESULT|job|peer|ours|ratio line per comparison
# (ratio: our time over the peer's).
#
#   bench/compare_office_export.sh            builds an optimised tree in build/bench first
#   BUILD_DIR=path bench/compare_office_export.sh
#
# A comparison whose tool is missing is skipped with a note (apt-get install pandoc
# python3-xlsxwriter).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/bench}
jobs=${BRIND_JOBS:-4}
python=/usr/bin/python3

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIND_SANITIZE=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target bench_office_export >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# 5,000 lines of prose, headings and lists, then a 5,000-row table.
"$python" - "$scratch/answer.md" <<'PY'
import sys
lines = []
for i in range(5000):
    if i % 100 == 0:
        lines.append(f"## Section {i // 100 + 1}")
    elif i % 7 == 0:
        lines.append(f"- item {i} with **bold** and a [link](https://example.com/{i})")
    else:
        lines.append(f"Line {i}: some *plain* text about the quarter, with `code` and numbers {i * 3.5}.")
lines.append("| Id | Name | Amount | Share |")
lines.append("|---|---|---|---|")
for i in range(4998):
    lines.append(f"| {i} | name {i} | ${i * 1.25:.2f} | {i % 100}% |")
open(sys.argv[1], "w").write("\n".join(lines) + "\n")
PY
sed -n '/^| Id /,$p' "$scratch/answer.md" >"$scratch/table.md"

# "name seconds peak-MiB" for one command; the seconds are also left in $seconds.
measure() {
  local name=$1 start=$EPOCHREALTIME
  shift
  /usr/bin/time -f "%M" -o "$scratch/time" "$@" >/dev/null 2>"$scratch/err" || {
    cat "$scratch/err" >&2
    return 1
  }
  # The shell's clock: time's own %e has only hundredths of a second.
  secs=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f", b - a }')
  read -r kib <"$scratch/time"
  seconds=$secs
  printf '%-28s %8.3f s  %8.1f MiB\n' "$name" "$secs" "$(echo "$kib / 1024" | bc -l)"
}

. bench/result_line.sh
results=()
result() { results+=("$(result_line "$1" "$2" "$3" "$4" s)"); }  # job, peer's name, peer's and our seconds

measure "ours docx" "$build/bench/bench_office_export" docx "$scratch/answer.md" "$scratch/ours.docx"
ours_docx=$seconds
if command -v pandoc >/dev/null 2>&1; then
  measure "pandoc -f gfm -t docx" pandoc -f gfm -t docx -o "$scratch/pandoc.docx" "$scratch/answer.md"
  result "Word export, 10,000-line answer" pandoc "$seconds" "$ours_docx"
else
  echo "pandoc: not installed, skipped"
fi
measure "ours xlsx (table)" "$build/bench/bench_office_export" xlsx "$scratch/table.md" "$scratch/ours.xlsx"
ours_xlsx=$seconds
if "$python" -c "import xlsxwriter" 2>/dev/null; then
  measure "xlsxwriter (table)" "$python" - "$scratch/table.md" "$scratch/xw.xlsx" <<'PY'
import sys, xlsxwriter
rows = [[c.strip() for c in l.strip().strip("|").split("|")] for l in open(sys.argv[1]) if l.startswith("|")]
rows = [rows[0]] + rows[2:]
wb = xlsxwriter.Workbook(sys.argv[2])
ws = wb.add_worksheet("Sheet 1")
for r, row in enumerate(rows):
    for c, v in enumerate(row):
        ws.write(r, c, v)
wb.close()
PY
  result "Excel export, 5,000-row table" xlsxwriter "$seconds" "$ours_xlsx"
else
  echo "xlsxwriter: not installed, skipped"
fi
[ ${#results[@]} -eq 0 ] || printf '%s\n' "${results[@]}"
