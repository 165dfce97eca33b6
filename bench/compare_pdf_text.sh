#!/usr/bin/env bash
# The PDF child beside poppler's own tools, one run each: the text mode (--bm-pdf-text, the
# process that read_pdf_text_in_child starts) beside pdftotext on a 1,000-page PDF and on a
# 100-page LibreOffice report with pictures (pages per second, peak memory), and a three-page
# view (--bm-pdf-pages) beside pdftoppm -jpeg -scale-to 1600. Aim: at least 0.75 times
# pdftotext's pages per second. Not run by CI.
#
#   bench/compare_pdf_text.sh            builds an optimised program in build/bench first
#   BUILD_DIR=path bench/compare_pdf_text.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/bench}
jobs=${BRIND_JOBS:-4}
python=/usr/bin/python3

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIND_SANITIZE=OFF -DBRIND_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target brindlemarsh >/dev/null
exe="$build/src/brindlemarsh"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$python" tests/docs/pdf/make_pdf_fixtures.py "$scratch/fixtures" >/dev/null
thousand="$scratch/fixtures/text-1000.pdf"

# A 100-page report: headings, paragraphs and a picture on every page, through LibreOffice.
"$python" - "$scratch/report.html" "$scratch/picture.png" <<'PY'
import sys
from PIL import Image, ImageDraw
img = Image.new("RGB", (800, 400), (240, 240, 255))
d = ImageDraw.Draw(img)
for i in range(0, 800, 40):
    d.line((i, 0, 800 - i, 400), fill=(i % 255, 80, 160), width=3)
img.save(sys.argv[2])
parts = ["<html><body>"]
for p in range(1, 101):
    brk = ' style="page-break-before: always"' if p > 1 else ""
    parts.append(f"<h1{brk}>Chapter {p}</h1>")
    parts.append(f'<p><img src="{sys.argv[2]}" width="400"></p>')
    for k in range(6):
        parts.append(f"<p>Paragraph {k} of chapter {p}: the quarterly figures rose by {p * k % 17} per cent "
                     "while the costs of shipping, storage and staff stayed close to the plan.</p>")
parts.append("</body></html>")
open(sys.argv[1], "w").write("\n".join(parts))
PY
report=
if command -v soffice >/dev/null 2>&1; then
  soffice --headless "-env:UserInstallation=file://$scratch/lo" --convert-to pdf --outdir "$scratch" \
    "$scratch/report.html" >/dev/null 2>&1 || true
  [ -s "$scratch/report.pdf" ] && report="$scratch/report.pdf"
fi
[ -n "$report" ] || echo "note: LibreOffice (soffice) is missing or failed; the report is skipped" >&2

# "name seconds peak-MiB pages/s" for one command reading $input.
measure() {
  local name=$1 pages=$2
  shift 2
  /usr/bin/time -f "%e %M" -o "$scratch/time" "$@" >"$scratch/out" 2>"$scratch/err" || {
    cat "$scratch/err" >&2
    return 1
  }
  read -r secs kib <"$scratch/time"
  printf '%-44s %8.3f s  %8.1f MiB  %9.1f pages/s\n' "$name" "$secs" "$(echo "$kib / 1024" | bc -l)" \
    "$(echo "$pages / ($secs + 0.0005)" | bc -l)"
}

for pdf in "$thousand" $report; do
  pages=$(pdfinfo "$pdf" | awk '/^Pages:/ { print $2 }')
  label=$(basename "$pdf")
  measure "ours --bm-pdf-text ($label)" "$pages" sh -c "'$exe' --bm-pdf-text < '$pdf'"
  measure "pdftotext ($label)" "$pages" pdftotext "$pdf" -
  mkdir -p "$scratch/ours" "$scratch/theirs"
  measure "ours --bm-pdf-pages 1 3 ($label)" 3 sh -c "'$exe' --bm-pdf-pages 1 3 '$scratch/ours' < '$pdf'"
  measure "pdftoppm -jpeg -scale-to 1600 ($label)" 3 pdftoppm -jpeg -scale-to 1600 -f 1 -l 3 "$pdf" "$scratch/theirs/p"
done
