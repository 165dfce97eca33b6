#!/usr/bin/env bash
# The PDF children beside poppler's own tools: brindlemarsh-pdf, the executable the program
# starts from its own folder, in its text mode (--bm-pdf-text, what read_pdf_text_in_child runs)
# beside pdftotext on a 1,000-page PDF and on a 100-page LibreOffice report with pictures
# (pages per second, peak memory), and brindlemarsh-pdf-pages, the one a page view starts, on a
# three-page view (--bm-pdf-pages) beside pdftoppm -jpeg -scale-to 1600. Each command runs
# RUNS times (9), ours and the peer's by turns with the PDF on standard input or named; the
# figures are medians of the wall-clock times, the spread is the range of the per-round ratios.
# When the program itself is built (it falls back to its own --bm-pdf-* modes without the
# children), its text mode is shown too. The view's renderers are one fewer than the
# processors the child may use (at most one a page), so pinning the script (taskset) changes
# how the view shares its pages.
# Aims: at least 0.75 times pdftotext's pages per second, 0.5 times pdftoppm's. Prints RESULT
# lines for bench/compare_all.sh (ours over the peer's pages per second). Not run by CI.
#
#   bench/compare_pdf_text.sh            builds optimised PDF children in build/bench first
#   BUILD_DIR=path RUNS=15 bench/compare_pdf_text.sh
#   ONLY=view bench/compare_pdf_text.sh  the three-page view alone (no report, no text modes)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/bench}
jobs=${BRIND_JOBS:-4}
runs=${RUNS:-9}
only=${ONLY:-}
python=/usr/bin/python3

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIND_SANITIZE=OFF -DBRIND_TESTS=OFF >/dev/null
fi
# brindlemarsh-pdf brings brindlemarsh-pdf-pages with it.
cmake --build "$build" -j "$jobs" --target brindlemarsh-pdf >/dev/null
child="$build/src/brindlemarsh-pdf"
pages_child="$build/src/brindlemarsh-pdf-pages"
program="$build/src/brindlemarsh"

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
if [ "$only" = view ]; then
  :
elif command -v soffice >/dev/null 2>&1; then
  soffice --headless "-env:UserInstallation=file://$scratch/lo" --convert-to pdf --outdir "$scratch" \
    "$scratch/report.html" >/dev/null 2>&1 || true
  [ -s "$scratch/report.pdf" ] && report="$scratch/report.pdf"
fi
[ -n "$report" ] || [ "$only" = view ] || echo "note: LibreOffice (soffice) is missing or failed; the report is skipped" >&2
mkdir -p "$scratch/ours" "$scratch/theirs"

# Runs our command and the peer's by turns and prints both lines and, when JOB is given, the
# RESULT line:  compare JOB PAGES OUR_NAME OUR_STDIN -- OUR_COMMAND... -- PEER_NAME -- PEER_COMMAND...
compare() {
  "$python" - "$runs" "$@" <<'PY'
import os, statistics, subprocess, sys, tempfile, time
runs, job, pages = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
rest = sys.argv[4:]
split = rest.index("--")
ours_name, ours_input = rest[0], rest[1]
rest = rest[split + 1:]
split = rest.index("--")
ours_cmd, rest = rest[:split], rest[split + 1:]
peer_name, peer_cmd = rest[0], rest[2:]

def run(cmd, stdin_path):
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    with tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        child = subprocess.Popen(cmd, stdin=stdin, stdout=subprocess.DEVNULL, stderr=err)
        _, status, usage = os.wait4(child.pid, 0)
        took = time.perf_counter() - start
        err.seek(0)
        message = err.read().decode(errors="replace")
    if stdin_path:
        stdin.close()
    if status != 0:
        sys.exit(f"compare_pdf_text: {' '.join(cmd)} failed ({status}): {message}")
    return took, usage.ru_maxrss / 1024

ours, peer = [], []
for _ in range(runs):
    ours.append(run(ours_cmd, ours_input))
    peer.append(run(peer_cmd, None))
our_s = statistics.median(t for t, _ in ours)
peer_s = statistics.median(t for t, _ in peer)
for name, samples, secs in ((ours_name, ours, our_s), (peer_name, peer, peer_s)):
    times = sorted(t for t, _ in samples)
    print(f"{name:52s} {secs * 1000:8.1f} ms ({times[0] * 1000:.1f}-{times[-1] * 1000:.1f})"
          f" {max(m for _, m in samples):7.1f} MiB {pages / secs:9.1f} pages/s")
if job != "-":
    ratios = sorted(p / o for (o, _), (p, _) in zip(ours, peer))
    print(f"RESULT|{job}|{peer_name.split()[0]} {pages / peer_s:.1f} pages/s|{pages / our_s:.1f} pages/s|"
          f"{peer_s / our_s:.2f}x|{ratios[0]:.2f}-{ratios[-1]:.2f}x")
PY
}

for pdf in "$thousand" $report; do
  pages=$(pdfinfo "$pdf" | awk '/^Pages:/ { print $2 }')
  label=$(basename "$pdf")
  if [ "$pdf" = "$thousand" ]; then
    job="PDF text, 1,000 pages"
    view_job="PDF page view, 3 of 1,000 pages"
  else
    job="PDF text, 100-page report with pictures"
    view_job=-
  fi
  if [ "$only" != view ]; then
    compare "$job" "$pages" "brindlemarsh-pdf --bm-pdf-text ($label)" "$pdf" -- "$child" --bm-pdf-text -- \
      "pdftotext ($label)" -- pdftotext "$pdf" -
  fi
  if [ -x "$program" ] && [ "$only" != view ]; then
    compare - "$pages" "brindlemarsh --bm-pdf-text, no child ($label)" "$pdf" -- "$program" --bm-pdf-text -- \
      "pdftotext ($label)" -- pdftotext "$pdf" -
  fi
  compare "$view_job" 3 "brindlemarsh-pdf-pages --bm-pdf-pages 1 3 ($label)" "$pdf" -- \
    "$pages_child" --bm-pdf-pages 1 3 "$scratch/ours" -- \
    "pdftoppm -jpeg -scale-to 1600 ($label)" -- pdftoppm -jpeg -scale-to 1600 -f 1 -l 3 "$pdf" "$scratch/theirs/p"
done
