#!/usr/bin/env bash
# Our control listing of one window (the walk over the accessibility bus and
# control_worth_listing) beside a pyatspi walk of the same window with the same reads (states,
# name, role, automation id, extents, children) and the same limits, in one run: a GTK window
# of about 2,900 nodes (tests/programs/a11y_window --large 2900, just under the walk's node
# limit). It first checks that both give the same (name, role, rectangle) set and stops if
# not, then prints the median of 20 listings each and the ratio, and a RESULT|job|peer|ours|ratio
# line (ratio: ours over pyatspi's).
#
#   bench/compare_control_listing.sh
#
# Runs its own Xvfb, openbox and private session bus (the accessibility service starts on
# demand). Builds optimised bench_control_listing and a11y_window in build/bench (BUILD_DIR to
# change it). Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/bench}
jobs=${BRIND_JOBS:-2}
runs=${RUNS:-20}
for tool in Xvfb openbox dbus-daemon dbus-send /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "compare_control_listing: $tool is missing (run scripts/setup)" >&2; exit 1; }
done
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null ||
  { echo "compare_control_listing: pyatspi is missing (python3-pyatspi)" >&2; exit 1; }

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIND_SANITIZE=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target bench_control_listing a11y_window >/dev/null
driver=$build/bench/bench_control_listing
peer=$build/tests/programs/a11y_window

scratch=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

exec 3>"$scratch/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$scratch/display")"
cat >"$scratch/bus.conf" <<CONF
<busconfig><type>session</type><listen>unix:dir=$scratch</listen><standard_session_servicedirs/>
<auth>EXTERNAL</auth><policy context="default"><allow send_destination="*" eavesdrop="true"/>
<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
CONF
dbus-daemon --nofork --config-file="$scratch/bus.conf" --print-address=1 >"$scratch/bus" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$scratch/bus" ] && break; sleep 0.1; done
export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$scratch/bus")
unset AT_SPI_BUS_ADDRESS NO_AT_BRIDGE
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Set \
  string:org.a11y.Status string:IsEnabled variant:boolean:true >/dev/null

title="Listing peer"
"$peer" --title "$title" --large 2900 >"$scratch/peer" 2>/dev/null &
pids+=($!)
for _ in $(seq 300); do grep -q '"ready"' "$scratch/peer" 2>/dev/null && break; sleep 0.1; done
window=$(grep -o '"ready":[0-9]*' "$scratch/peer" | cut -d: -f2)
pid=$(grep -o '"pid":[0-9]*' "$scratch/peer" | cut -d: -f2)
[ -n "$window" ] || { echo "compare_control_listing: the peer window did not appear" >&2; exit 1; }

oracle=tests/a11y/oracle_walk.py
for _ in $(seq 100); do /usr/bin/python3 "$oracle" "$pid" "$title" >"$scratch/oracle" 2>/dev/null && break; sleep 0.2; done
if ! "$driver" check "$window" "$scratch/oracle"; then
  echo "compare_control_listing: the two listings differ; no timing" >&2
  exit 1
fi

read -r ours listed < <("$driver" time "$window" "$runs")
theirs=$(/usr/bin/python3 "$oracle" "$pid" "$title" "$runs")
python3 - "$ours" "$theirs" "$listed" "$runs" <<'PY'
import sys
ours, theirs, listed, runs = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
print(f"control listing of a {listed}-control window, median of {runs}:")
print(f"  ours     {ours * 1000:9.1f} ms")
print(f"  pyatspi  {theirs * 1000:9.1f} ms")
print(f"  ratio    {ours / theirs:9.2f}x (target: at most 1.5x)")
print(f"RESULT|control listing of a {listed}-control window, median of {runs}|pyatspi {theirs * 1000:.1f} ms|"
      f"{ours * 1000:.1f} ms|{ours / theirs:.2f}x")
PY
