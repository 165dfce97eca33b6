#!/usr/bin/env bash
# A full-screen capture written as PNG, ours beside ImageMagick's `import -window root` and
# `xwd -root -silent | convert xwd:- png:-`, on one Xvfb of 3840x2160 showing a full-screen
# noise picture: each started 20 times, the median wall time of a run, after checking that the
# three pictures decode to the same pixels. Prints the figures, the ratio to the faster peer
# and a RESULT line for bench/compare_all.sh.
#
#   bench/compare_capture.sh            builds an optimised bench_desktop in build/bench first
#   BUILD_DIR=path bench/compare_capture.sh
#
# Needs Xvfb, imagemagick and x11-apps (scripts/setup). Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/bench}
jobs=${BRIND_JOBS:-4}
runs=20

for tool in Xvfb import convert display compare xwd; do
  command -v "$tool" >/dev/null || { echo "compare_capture: $tool is missing (run scripts/setup)" >&2; exit 1; }
done
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIND_SANITIZE=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target bench_desktop >/dev/null

. bench/openbox_desktop.sh
# No window manager: the noise picture's backdrop window covers the whole screen unmoved.
mkfifo "$scratch/display"
Xvfb -displayfd 3 -screen 0 3840x2160x24 -nolisten tcp 3>"$scratch/display" 2>/dev/null &
pids+=($!)
read -r number <"$scratch/display"
export DISPLAY=":$number"
convert -size 3840x2160 xc: +noise Random -depth 8 "$scratch/noise.png"
display -backdrop -borderwidth 0 -geometry 3840x2160+0+0 "$scratch/noise.png" 2>/dev/null &
pids+=($!)
# Shown once the screen holds the noise.
for _ in $(seq 1 60); do
  "$build/bench/bench_desktop" shot "$scratch/ours.png"
  [ "$(compare -metric AE "$scratch/ours.png" "$scratch/noise.png" null: 2>&1 || true)" = "0" ] && break
  sleep 0.5
done

ours="$build/bench/bench_desktop shot $scratch/ours.png"
import_cmd="import -window root $scratch/import.png"
xwd_cmd="sh -c 'xwd -root -silent | convert xwd:- png:- > $scratch/xwd.png'"

# The three pictures hold the same pixels.
eval "$ours"; eval "$import_cmd"; eval "$xwd_cmd"
for peer in noise import xwd; do
  diff_pixels=$(compare -metric AE "$scratch/ours.png" "$scratch/$peer.png" null: 2>&1 || true)
  if [ "$diff_pixels" != "0" ]; then
    echo "compare_capture: our picture and $peer's differ in $diff_pixels pixels" >&2
    exit 1
  fi
done

python3 - "$runs" "$ours" "$import_cmd" "$xwd_cmd" <<'PY'
import statistics, subprocess, sys, time
runs, ours, imp, xwd = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
def median_ms(cmd):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(cmd, shell=True, stdout=subprocess.DEVNULL, check=True)
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)
o, i, x = median_ms(ours), median_ms(imp), median_ms(xwd)
best = min(i, x)
print(f'ours (bench_desktop shot)        {o:8.1f} ms per run')
print(f'import -window root              {i:8.1f} ms per run')
print(f'xwd -root | convert xwd:- png:-  {x:8.1f} ms per run')
print(f'ratio ours/faster peer: {o / best:.2f}x time')
print(f'RESULT|full-screen capture to PNG, 3840x2160 noise|faster of import and xwd {best:.1f} ms|{o:.1f} ms|{o / best:.2f}x')
PY
