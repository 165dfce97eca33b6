#!/usr/bin/env bash
# The picture paths beside ImageMagick on 24-megapixel photos, one run each: the page's
# preview (decode, shrink to 1400 pixels, JPEG at quality 80) beside
# `convert -resize 1400x1400 -quality 80`, and a twelve-picture view_image beside
# `montage -tile 4x3`; wall time and peak memory of each, then a RESULT|job|peer|ours|ratio line
# per comparison (ratio: our time over ImageMagick's).
#
#   bench/compare_pictures.sh
#
# The photos are made by ImageMagick (package imagemagick, installed by scripts/setup) in a
# scratch folder. Builds an optimised bench_pictures in build/bench (BUILD_DIR to change it;
# DRIVER=path uses one built already). Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/bench}
jobs=${BRIND_JOBS:-4}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

convert=/usr/bin/convert
montage=/usr/bin/montage
for tool in "$convert" "$montage" /usr/bin/time; do
  [ -x "$tool" ] || { echo "compare_pictures: $tool is missing (run scripts/setup)" >&2; exit 1; }
done

driver=${DRIVER:-}
if [ -z "$driver" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIND_SANITIZE=OFF >/dev/null
  fi
  cmake --build "$build" -j "$jobs" --target bench_pictures >/dev/null
  driver=$build/bench/bench_pictures
fi

# Three 6000 × 4000 photos (plasma clouds with grain, as JPEG and PNG), used four times each.
for i in 1 2 3; do
  "$convert" -size 6000x4000 -seed "$i" plasma:fractal -attenuate 0.3 +noise Gaussian -quality 92 "$scratch/photo$i.jpg"
done
"$convert" "$scratch/photo1.jpg" "$scratch/photo1.png"
pictures=()
for i in 1 2 3 4; do
  for j in 1 2 3; do
    cp "$scratch/photo$j.jpg" "$scratch/tile$i-$j.jpg"
    pictures+=("$scratch/tile$i-$j.jpg")
  done
done

# Runs a command once; prints wall seconds and peak resident megabytes, and leaves the seconds
# in $wall.
measure() {
  local label=$1
  shift
  /usr/bin/time -f "%e %M" -o "$scratch/time" "$@" >/dev/null
  read -r wall kb <"$scratch/time"
  printf '%-44s %8.2f s %8.0f MB\n' "$label" "$wall" "$((kb / 1024))"
}

. bench/result_line.sh
results=()
result() { results+=("$(result_line "$1" "$2" "$3" "$4" s)"); }  # job, peer's name, peer's and our seconds

echo "24-megapixel photos; one run each"
for photo in photo1.jpg photo1.png; do
  measure "preview $photo (ours)" "$driver" preview "$scratch/$photo"
  ours=$wall
  measure "preview $photo (convert -resize 1400x1400)" "$convert" "$scratch/$photo" -resize 1400x1400 -quality 80 "$scratch/im.jpg"
  result "picture preview, 24-megapixel ${photo##*.}" "convert -resize" "$wall" "$ours"
done
mkdir -p "$scratch/views"
measure "view_image of 12 (ours)" "$driver" view "$scratch/views" "${pictures[@]}"
ours=$wall
# Debian's ImageMagick policy leaves too little pixel cache for twelve whole photos, so montage
# is told the size it needs and reads the JPEGs smaller, as our view reads them.
measure "montage -tile 4x3 of 12" "$montage" -define jpeg:size=2000x2000 "${pictures[@]}" -tile 4x3 -geometry 390x390+4+4 \
  -quality 86 "$scratch/montage.jpg"
result "view_image of 12 24-megapixel photos" "montage -tile 4x3" "$wall" "$ours"
printf '%s\n' "${results[@]}"
