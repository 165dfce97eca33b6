#!/usr/bin/env bash
# The terminal pane of the real page beside Debian's xterm:
#   - 50 MB of text cat'ed in the terminal: ours from the command's Enter to the last line on
#     the pane's screen (the pseudo-terminal, the back end's term-data events and the page's
#     widget); xterm's from its start to its exit, less the time of an empty run;
#   - keystroke echo in an interactive bash, 200 keys one at a time: ours from the key's
#     keydown in the page to the character on the pane's screen; xterm's from the key sent
#     through XTEST to xterm's next drawing (the X server's Damage extension), so xterm's
#     figure also holds the X server's delivery of the key.
# Targets: the output within 2x xterm's time, the echo's 99th percentile under 30 ms.
#
#   bench/compare_terminal.sh            builds an optimised tree in build/bench first
#   BUILD_DIR=path bench/compare_terminal.sh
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

/usr/bin/python3 - "$scratch/ours.json" "$scratch/xterm.json" <<'PY'
import json, sys
ours, peer = (json.load(open(p)) for p in sys.argv[1:3])
def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]
print(f"{'':32} {'xterm':>10} {'ours':>10}")
print(f"{'50 MB shown (s)':32} {peer['output_s']:10.2f} {ours['output_s']:10.2f}")
for p in (50, 99):
    print(f"{f'echo p{p} (ms)':32} {pct(peer['echo_ms'], p):10.1f} {pct(ours['echo_ms'], p):10.1f}")
# Ours in two: the key's trip to the shell and its echo's back to the page, then the page's
# part (the widget draws the echo in the page's next frame, one every 16.7 ms).
trip = [a for a in ours.get('arrival_ms', []) if a is not None]
rest = [e - a for e, a in zip(ours['echo_ms'], ours.get('arrival_ms', [])) if a is not None]
if trip:
    for p in (50, 99):
        print(f"{f'  ours: to the page, p{p} (ms)':32} {'':10} {pct(trip, p):10.1f}")
        print(f"{f'  ours: then on screen, p{p} (ms)':32} {'':10} {pct(rest, p):10.1f}")
print(f"RESULT|terminal: 50 MB of output shown|xterm {peer['output_s']:.2f} s|{ours['output_s']:.2f} s|"
      f"{ours['output_s'] / max(peer['output_s'], 1e-9):.2f}")
po, pp = pct(ours['echo_ms'], 99), pct(peer['echo_ms'], 99)
print(f"RESULT|terminal: keystroke echo p99|xterm {pp:.1f} ms|{po:.1f} ms|{po / max(pp, 1e-9):.2f}")
PY
