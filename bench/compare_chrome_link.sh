#!/usr/bin/env bash
# The link to the user's Chrome end to end beside the DevTools protocol, in one run with one
# headless Chromium (Debian's package, as the test user) and one loopback page at 1920x1080:
# the median and 95th percentile of 100 rounds of `text` through application, socket, host and
# extension beside the same read by Runtime.evaluate over --remote-debugging-pipe, and of
# `screenshot` beside Page.captureScreenshot (JPEG). Each series follows 20 uncounted rounds,
# and each screenshot round an uncounted pause of 200 ms, as an agent's screenshots come
# seconds apart (back to back, each capture rides the frame clock the one before left running,
# which the pipe's quick answer catches and the link's misses by a frame); the back-to-back
# figures are printed as well.
# Targets: the screenshot at most 1.1 times the DevTools call, and `text` at most 1.5 times.
#
#   bench/compare_chrome_link.sh
#
# Builds an optimised bench_chrome_link and the program it starts as the host in build/bench
# (BUILD_DIR to change it; DRIVER=path uses one built already). Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/bench}
jobs=${BRIND_JOBS:-4}
command -v chromium >/dev/null || { echo "compare_chrome_link: chromium is missing (run scripts/setup)" >&2; exit 1; }

driver=${DRIVER:-}
if [ -z "$driver" ]; then
  # The extension loads unpacked under the development id, which a release build refuses
  # unless told otherwise.
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIND_SANITIZE=OFF -DBRIND_CHROME_ALLOW_DEV_ID=ON >/dev/null
  else
    cmake -S . -B "$build" -DBRIND_CHROME_ALLOW_DEV_ID=ON >/dev/null
  fi
  cmake --build "$build" -j "$jobs" --target bench_chrome_link >/dev/null
  driver=$build/bench/bench_chrome_link
fi
exec "$driver"
