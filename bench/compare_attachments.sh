#!/usr/bin/env bash
# A 40 MB PNG attachment (3,700 x 3,700 pixels of noise) made into the inline JPEG data URL that
# travels with the message (`bench_attachment url`: read, decode, shrink, JPEG, base64), beside
# vipsthumbnail (Debian's libvips-tools) making a JPEG of the same longest side at quality 82
# from the same file. Both run as processes by turns (the one that goes first alternates),
# ROUNDS rounds (7); prints the median and min-max of each, whole processes from start to exit,
# and ours also from the file's read to the URL as the driver times it (the program makes it in
# a running process, where the libraries the driver loads at start are loaded already), peak
# memory, and a RESULT|job|peer|ours|ratio|spread line of the latter beside vipsthumbnail's
# whole process (ratio: our median over vipsthumbnail's; spread: min-max of the rounds' ratios).
# Target: at most twice vipsthumbnail's time.
#
#   bench/compare_attachments.sh
#   ROUNDS=15 BUILD_DIR=path bench/compare_attachments.sh
#
# Builds an optimised bench_attachment in build/bench (BUILD_DIR to change it; DRIVER=path uses
# one built already). Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/bench}
jobs=${BRIND_JOBS:-4}
rounds=${ROUNDS:-7}
for tool in vipsthumbnail vipsheader python3; do
  command -v "$tool" >/dev/null || { echo "compare_attachments: $tool is missing (libvips-tools; run scripts/setup)" >&2; exit 1; }
done

driver=${DRIVER:-}
if [ -z "$driver" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIND_SANITIZE=OFF >/dev/null
  fi
  cmake --build "$build" -j "$jobs" --target bench_attachment >/dev/null
  driver=$build/bench/bench_attachment
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$driver" picture "$scratch/photo.png"

python3 - "$driver" "$scratch" "$rounds" <<'PY'
import base64, os, statistics, subprocess, sys, time

driver, scratch, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
photo = os.path.join(scratch, 'photo.png')

def header(path, field):
    return int(subprocess.run(['vipsheader', '-f', field, path], check=True, capture_output=True, text=True).stdout)

# One untimed run of ours first: what it made sets the peer's size.
subprocess.run([driver, 'url', photo, os.path.join(scratch, 'ours.url')], check=True, stdout=subprocess.DEVNULL)
url = open(os.path.join(scratch, 'ours.url'), 'rb').read()
prefix = b'data:image/jpeg;base64,'
if not url.startswith(prefix):
    raise SystemExit('compare_attachments: our data URL is not a JPEG one: %r' % url[:40])
ours_jpeg = os.path.join(scratch, 'ours.jpg')
open(ours_jpeg, 'wb').write(base64.b64decode(url[len(prefix):]))
width, height = header(ours_jpeg, 'width'), header(ours_jpeg, 'height')
side = max(width, height)

commands = {
    'ours': [driver, 'url', photo, os.path.join(scratch, 'ours.url')],
    'vipsthumbnail': ['vipsthumbnail', photo, '-s', str(side), '-o', os.path.join(scratch, 'vips.jpg') + '[Q=82]'],
}

def run(cmd):
    """Wall milliseconds, peak resident KiB and the output of one process."""
    start = time.perf_counter()
    child = subprocess.Popen(cmd, stdout=subprocess.PIPE)
    output = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    ms = (time.perf_counter() - start) * 1000
    if status != 0:
        raise SystemExit('compare_attachments: %s failed (status %d)' % (cmd[0], status))
    return ms, usage.ru_maxrss, output

run(commands['vipsthumbnail'])  # warm the peer's libraries too
times = {name: [] for name in commands}
peaks = {name: 0 for name in commands}
inside = []
for r in range(rounds):
    order = list(commands) if r % 2 == 0 else list(reversed(commands))
    for name in order:
        ms, kib, output = run(commands[name])
        times[name].append(ms)
        peaks[name] = max(peaks[name], kib)
        if name == 'ours':
            inside.append(float(output))

vips_w, vips_h = header(os.path.join(scratch, 'vips.jpg'), 'width'), header(os.path.join(scratch, 'vips.jpg'), 'height')
print('%s: %.1f MB PNG; ours: %dx%d JPEG, %d KB as base64; vipsthumbnail: %dx%d JPEG at quality 82, %d KB'
      % ('3700x3700 noise', os.path.getsize(photo) / 1e6, width, height, len(url) // 1000, vips_w, vips_h,
         os.path.getsize(os.path.join(scratch, 'vips.jpg')) // 1000))
print('%-30s %10s %16s %10s   (%d rounds by turns)' % ('', 'median ms', 'min-max ms', 'peak MiB', rounds))
rows = (('ours, read to URL', inside, ''), ('ours, whole process', times['ours'], '%.1f' % (peaks['ours'] / 1024)),
        ('vipsthumbnail, whole process', times['vipsthumbnail'], '%.1f' % (peaks['vipsthumbnail'] / 1024)))
for label, t, peak in rows:
    print('%-30s %10.1f %16s %10s' % (label, statistics.median(t), '%.1f-%.1f' % (min(t), max(t)), peak))
ours, peer = statistics.median(inside), statistics.median(times['vipsthumbnail'])
ratios = [o / p for o, p in zip(inside, times['vipsthumbnail'])]
print('ratio of medians: %.2f read to URL, %.2f whole processes (target at most 2)'
      % (ours / peer, statistics.median(times['ours']) / peer))
print('RESULT|40 MB PNG attachment to a %d-pixel JPEG|vipsthumbnail %.0f ms|%.0f ms|%.2fx|%.2f-%.2f over %d rounds'
      % (side, peer, ours, ours / peer, min(ratios), max(ratios), rounds))
PY
