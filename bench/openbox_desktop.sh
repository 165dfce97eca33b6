# Sourced by the desktop comparisons: start_openbox_desktop SIZE starts an Xvfb of that screen
# size (it names its display through a pipe of our own) with openbox on it, exports DISPLAY,
# and waits until the window manager is up. The scratch folder is $scratch; every process
# started is in $pids, ended on exit with the folder removed.

scratch=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

start_openbox_desktop() {
  mkfifo "$scratch/display"
  Xvfb -displayfd 3 -screen 0 "$1x24" -nolisten tcp 3>"$scratch/display" 2>/dev/null &
  pids+=($!)
  local number
  read -r number <"$scratch/display"
  export DISPLAY=":$number"
  HOME="$scratch" openbox --sm-disable >/dev/null 2>&1 &
  pids+=($!)
  until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do sleep 0.1; done
}
