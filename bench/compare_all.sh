#!/usr/bin/env bash
# Every side-by-side benchmark of bench/ once, and one table of what they found: job, the
# peer's figure, ours and the ratio ours/peer. Each comparison script ends with lines
#   RESULT|<job>|<peer name and figure>|<our figure>|<ratio>
# and this collects them; a script that is not there, fails or prints no RESULT line is
# named under the table with the reason, and the run goes on. Each script's whole output is
# kept in LOG_DIR (a new scratch folder unless given).
#
#   bench/compare_all.sh
#   BUILD_DIR=build/release LOG_DIR=/tmp/bench-logs bench/compare_all.sh
#
# BUILD_DIR and BRIND_JOBS are passed on to every script (each builds what it needs, in
# build/bench by default). Takes a while: the search and chat benchmarks make large scratch
# trees the first time. Not run by CI.
set -uo pipefail
cd "$(dirname "$0")/.."

scripts=(
  compare_chat_stream.sh      # the chat-completions stream beside the npm client and curl
  compare_startup.sh          # start-up and memory at rest beside a bare WebKit window
  compare_agent_events.sh     # agent events into the page
  compare_search.sh           # grep and glob beside rg and fdfind
  compare_chats.sh            # chat search beside rg
  compare_url.sh              # URL parsing beside node
  compare_mcp.sh              # the MCP client beside the SDK client
  compare_command_output.sh   # a command's output beside bash and cat
  compare_window_list.sh      # the desktop window list beside wmctrl
  compare_typing.sh           # typing into a GTK entry beside xdotool
  compare_terminal.sh         # the terminal pane beside xterm: 50 MB of output and key echo
  compare_relay.sh            # a bridged session's output relay beside cat and jq
  compare_cli_usage.sh        # the agents' usage summary beside ccusage, cold and warm
)

logs=${LOG_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/brind-compare-all.XXXXXX")}
mkdir -p "$logs"
results=$logs/results.txt
: >"$results"
notes=()

for script in "${scripts[@]}"; do
  name=${script%.sh}
  if [ ! -x "bench/$script" ]; then
    notes+=("$name: skipped, bench/$script is not there yet")
    continue
  fi
  echo "== $name" >&2
  start=$(date +%s)
  if bench/"$script" >"$logs/$name.log" 2>&1; then
    status=0
  else
    status=$?
  fi
  took=$(( $(date +%s) - start ))
  found=$(grep -c '^RESULT|' "$logs/$name.log" || true)
  if [ "$status" -ne 0 ]; then
    notes+=("$name: failed with status $status after ${took} s (see $logs/$name.log)")
  elif [ "$found" -eq 0 ]; then
    notes+=("$name: printed no RESULT line (see $logs/$name.log)")
  fi
  grep '^RESULT|' "$logs/$name.log" >>"$results" || true
done

python3 - "$results" <<'PY'
import sys
rows = [line.rstrip('\n').split('|')[1:5] for line in open(sys.argv[1]) if line.count('|') >= 4]
head = ['job', 'peer', 'ours', 'ratio']
widths = [max([len(head[i])] + [len(r[i]) for r in rows]) for i in range(4)]
line = lambda cells: '  '.join(c.ljust(w) if i < 3 else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths)))
print(line(head))
print('  '.join('-' * w for w in widths))
for r in rows:
    print(line(r))
PY
for note in "${notes[@]}"; do echo "note: $note"; done
echo "logs: $logs"
