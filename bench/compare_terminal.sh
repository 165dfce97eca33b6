#!/usr/bin/env bash
# The terminal pane of the real page beside Debian's xterm:
#   - 50 MB of text cat'ed in the terminal: ours from the command's Enter to the last line on
#     the pane's screen (the pseudo-terminal, the back end's term-data events and the page's
#     widget); xterm's from its start to its exit, less the time of an empty run;
#   - keystroke echo in an interactive bash, 200 keys one at a time, both measured alike: from
#     the key sent through XTEST to the X server's next drawing of the window (the Damage
#     extension: pixels on the screen), so both figures hold the X server's delivery of the
#     key. Ours is also broken down from the key's keydown in the page: to its term_write call,
#     to its echo's term-data event, to the widget's rows showing it (the DOM) and to the
#     window's drawing of it;
#   - the floor under our echo: a bare WebKitGTK page's one-character change, from the script's
#     request to the window's drawing, composited (WebKitGTK's default) and not, made at once
#     and in the next animation frame (bench/webkit_paint_floor.py).
# Targets: the output within 2x xterm's time, the echo's 99th percentile within 5 ms.
#
#   bench/compare_terminal.sh            builds an optimised tree in build/bench first
#   BUILD_DIR=path bench/compare_terminal.sh
#   BRIND_TERMINAL_KEYS, BRIND_TERMINAL_MB, BRIND_TERMINAL_FLOOR: keys typed (200), megabytes
#   shown (50), changes of the bare page per way (100)
#
# Runs under xvfb-run and dbus-run-session when there is no display. Ends with
# RESULT|job|peer|ours|ratio lines (ratio: ours over xterm's). Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=${BUILD_DIR:-build/bench}
jobs=${BRIND_JOBS:-4}
keys=${BRIND_TERMINAL_KEYS:-200}
megabytes=${BRIND_TERMINAL_MB:-50}
floor_changes=${BRIND_TERMINAL_FLOOR:-100}

if [ -z "${BRIND_TERMINAL_INNER:-}" ]; then
  command -v xterm >/dev/null || { echo "compare_terminal: xterm is not installed" >&2; exit 1; }
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIND_SANITIZE=OFF >/dev/null
  fi
  cmake --build "$build" -j "$jobs" --target brindlemarsh >/dev/null
  export BRIND_TERMINAL_INNER=1 BUILD_DIR=$build
  if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$0" "$@"
  fi
  exec dbus-run-session -- "$0" "$@"
fi

program=$(find "$root/$build" -name brindlemarsh -type f -perm -u+x | head -n 1)
[ -n "$program" ] || { echo "compare_terminal: no brindlemarsh in $build" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
home=$scratch/home
data=$scratch/data/com.tessevarn.brindlemarsh
mkdir -p "$home/.local/bin" "$data" "$scratch/config" "$scratch/cache"

# The pane's "devin" terminal is the program found in ~/.local/bin: here an interactive bash.
cat >"$home/.local/bin/devin" <<'EOF'
#!/bin/sh
PS1='ready$ ' exec bash --norc --noprofile -i
EOF
chmod 755 "$home/.local/bin/devin"
cat >"$data/settings.json" <<'EOF'
{"provider": "custom-loop", "model": "loop-model", "permission": "full", "approval": "full", "settingsVersion": 4}
EOF
cat >"$data/custom-providers.json" <<'EOF'
[{"id": "custom-loop", "name": "Loopback", "baseUrl": "http://127.0.0.1:9/v1", "models": ["loop-model"]}]
EOF
cat >"$scratch/launch.sh" <<EOF
#!/bin/sh
export HOME='$home' XDG_DATA_HOME='$scratch/data' XDG_CONFIG_HOME='$scratch/config' XDG_CACHE_HOME='$scratch/cache'
exec '$program' "\$@"
EOF
chmod 700 "$scratch/launch.sh"

# 50 MB (BRIND_TERMINAL_MB) of printable lines of 100 characters.
/usr/bin/python3 - "$scratch/big.txt" "$megabytes" <<'PY'
import random, string, sys
random.seed(7)
alphabet = string.ascii_letters + string.digits + " .,;:-_/()[]"
line = lambda: "".join(random.choice(alphabet) for _ in range(99)) + "\n"
lines = [line() for _ in range(1000)]
with open(sys.argv[1], "w") as f:
    for i in range(int(sys.argv[2]) * 10):
        f.writelines(lines)
PY

echo "ours: the page's terminal pane ($program)"
/usr/bin/python3 bench/terminal_page.py "$scratch/launch.sh" "$scratch/big.txt" "$keys" >"$scratch/ours.json"
echo "peer: $(xterm -version)"
/usr/bin/python3 bench/xterm_echo.py "$scratch/big.txt" "$keys" >"$scratch/xterm.json" 2>"$scratch/xterm.log" ||
  { cat "$scratch/xterm.log" >&2; exit 1; }
echo "floor: a bare WebKitGTK page, composited and not"
for policy in always never; do
  /usr/bin/python3 bench/webkit_paint_floor.py "$floor_changes" "$policy" >"$scratch/floor-$policy.json" 2>"$scratch/floor.log" ||
    { cat "$scratch/floor.log" >&2; exit 1; }
done

/usr/bin/python3 - "$scratch/ours.json" "$scratch/xterm.json" "$scratch/floor-always.json" "$scratch/floor-never.json" <<'PY'
import json, sys
ours, peer, floor_always, floor_never = (json.load(open(p)) for p in sys.argv[1:5])
def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]
keys = ours["keys"]
missing = sum(1 for k in keys if k["key_to_screen"] is None)
if missing:
    raise SystemExit(f"compare_terminal: {missing} of our echoes were never seen drawn")
screen = [k["key_to_screen"] for k in keys]
print(f"{'':40} {'xterm':>10} {'ours':>10}")
print(f"{'50 MB shown (s)':40} {peer['output_s']:10.2f} {ours['output_s']:10.2f}")
for p in (50, 90, 99):
    print(f"{f'echo p{p}, key to screen (ms)':40} {pct(peer['echo_ms'], p):10.1f} {pct(screen, p):10.1f}")
# Ours on its way, from the keydown in the page: the key sent to the back end, its echo back
# in the page, in the widget's rows, and on the screen (the window's drawing).
print(f"\nours, from the keydown (ms): {'p50':>7} {'p90':>7} {'p99':>7} {'max':>7}")
stages = [("key sent to keydown", "key_to_keydown"), ("term_write sent", "sent"),
          ("term-data arrived", "arrival"), ("rows changed (DOM)", "dom"), ("on screen (Damage)", "screen")]
for label, name in stages:
    v = [k[name] for k in keys if k[name] is not None]
    if v:
        print(f"  {label:26} {pct(v, 50):7.1f} {pct(v, 90):7.1f} {pct(v, 99):7.1f} {max(v):7.1f}")
# The floor: a bare page's one-character change, from the script's request to the screen.
print(f"\nbare WebKitGTK page, change to screen (ms):     {'p50':>7} {'p90':>7} {'p99':>7}")
for policy, floor in (("composited", floor_always), ("not composited", floor_never)):
    for mode, label in (("now_ms", "at once"), ("frame_ms", "in the next animation frame")):
        v = floor[mode]
        print(f"  {policy + ', ' + label:44} {pct(v, 50):7.1f} {pct(v, 90):7.1f} {pct(v, 99):7.1f}")
print(f"RESULT|terminal: 50 MB of output shown|xterm {peer['output_s']:.2f} s|{ours['output_s']:.2f} s|"
      f"{ours['output_s'] / max(peer['output_s'], 1e-9):.2f}")
po, pp = pct(screen, 99), pct(peer['echo_ms'], 99)
print(f"RESULT|terminal: keystroke echo p99|xterm {pp:.1f} ms|{po:.1f} ms|{po / max(pp, 1e-9):.2f}")
PY
