#!/usr/bin/env bash
# Every side-by-side benchmark of bench/ (every bench/compare_*.sh), and one table of what they
# found: job, the peer's figure, ours, the ratio and its spread. Each comparison script prints
#   RESULT|<job>|<peer name and figure>|<our figure>|<ratio>[|<spread>]
# and this collects them. The ratio is ours over the peer's in time (or memory): below 1 means
# we are faster (or smaller). Where a script gives a rate (both figures in .../s) or says "x
# faster", its ratio is turned over so that it means the same, and the table marks it with *.
# The optional sixth field is the script's own spread of the ratio over its rounds.
#
#   bench/compare_all.sh                      every script once
#   bench/compare_all.sh pdf_text url         only these (compare_pdf_text.sh, compare_url.sh)
#   ROUNDS=3 bench/compare_all.sh             each script three times: the median ratio and its
#                                             min-max over the three runs
#   BUILD_DIR=build/release LOG_DIR=/tmp/bench-logs bench/compare_all.sh
#
# The optimised tree (BUILD_DIR, build/bench by default) is configured and every target the
# chosen scripts build is built once, up front; BUILD_DIR and BRIND_JOBS are passed on, so each
# script's own build step finds nothing left to do. ROUNDS is this script's: the scripts run
# with their own defaults (set RUNS, COUNT and the like to change theirs). A script that is
# missing, fails (its last error line is shown), runs past TIME_LIMIT seconds (3600) or prints
# no RESULT line is named under the table, the run goes on, and the exit status is 1. Each run's
# whole output is kept in LOG_DIR (a new scratch folder unless given). Takes a while: the search
# and chat benchmarks make large scratch trees the first time. Not run by CI.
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
  compare_capture.sh          # a full-screen capture beside import and xwd
  compare_control_listing.sh  # a window's control listing beside a pyatspi walk
  compare_terminal.sh         # the terminal pane beside xterm: 50 MB of output and key echo
  compare_relay.sh            # a bridged session's output relay beside cat and jq
  compare_driver_lines.sh     # the agents' transcripts read beside jq
  compare_cli_usage.sh        # the agents' usage summary beside ccusage, cold and warm
  compare_usage.sh            # the usage store beside sqlite3 and jq
  compare_pdf_text.sh         # PDF text and pages beside poppler's tools
  compare_office_text.sh      # Office documents' text beside Debian's converters
  compare_office_export.sh    # Word and Excel export beside pandoc and xlsxwriter
  compare_graph.sh            # the code graph beside ctags and rg
  compare_pictures.sh         # picture previews and view_image beside ImageMagick
  compare_attachments.sh      # a 40 MB PNG attachment's inline JPEG beside vipsthumbnail
  compare_page_text.sh        # page to text beside lynx, w3m and html2text
  compare_pane_capture.sh     # the browser pane's picture beside WebKitWebDriver
  compare_preview_server.sh   # the preview file server beside nginx and http.server
  compare_chrome_link.sh      # the link to Chrome beside the DevTools protocol
)
notes=()

# A script in bench/ that the list above does not name still runs, last.
for path in bench/compare_*.sh; do
  script=${path#bench/}
  [ "$script" = compare_all.sh ] && continue
  listed=0
  for s in "${scripts[@]}"; do [ "$s" = "$script" ] && listed=1; done
  if [ "$listed" -eq 0 ]; then
    scripts+=("$script")
    notes+=("${script%.sh}: not in compare_all.sh's list, run last")
  fi
done

# Only the scripts named on the command line, given as pdf_text, compare_pdf_text or
# bench/compare_pdf_text.sh.
if [ $# -gt 0 ]; then
  chosen=()
  for want in "$@"; do
    want=${want#bench/}
    want=${want%.sh}
    want=compare_${want#compare_}.sh
    found=0
    for s in "${scripts[@]}"; do [ "$s" = "$want" ] && found=1; done
    if [ "$found" -eq 0 ]; then
      echo "compare_all: no script ${want}; there are: $(printf '%s ' "${scripts[@]}" | sed 's/compare_//g; s/\.sh//g')" >&2
      exit 2
    fi
    chosen+=("$want")
  done
  scripts=("${chosen[@]}")
fi

rounds=${ROUNDS:-1}
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "compare_all: ROUNDS must be a positive number" >&2; exit 2; }
limit=${TIME_LIMIT:-3600}
export BUILD_DIR=${BUILD_DIR:-build/bench}
build=$BUILD_DIR
logs=${LOG_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/brind-compare-all.XXXXXX")}
mkdir -p "$logs"
results=$logs/results.txt
: >"$results"

# One build of everything the chosen scripts build: the targets their `--target` lines name.
# Tests on, for the test programs some of them drive; the Chrome link's development id on, as
# compare_chrome_link.sh sets it, so that no script reconfigures the tree after another built.
targets=()
for script in "${scripts[@]}"; do
  [ -f "bench/$script" ] || continue
  for t in $(sed -n 's/.*--target \([^>]*\).*/\1/p' "bench/$script"); do
    case $t in *'$'* | *'"'*) continue ;; esac
    case " ${targets[*]} " in *" $t "*) ;; *) targets+=("$t") ;; esac
  done
done
if [ ${#targets[@]} -gt 0 ]; then
  echo "== building ${targets[*]} in $build" >&2
  . scripts/cache-env
  configure=(-DBRIND_TESTS=ON -DBRIND_CHROME_ALLOW_DEV_ID=ON)
  [ -f "$build/build.ninja" ] || configure+=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIND_SANITIZE=OFF)
  if ! { cmake -S . -B "$build" "${configure[@]}" &&
         cmake --build "$build" -j "${BRIND_JOBS:-4}" --target "${targets[@]}"; } >"$logs/build.log" 2>&1; then
    notes+=("the shared build failed (see $logs/build.log); each script built its own")
  fi
fi

failed=0
child=
trap '[ -n "$child" ] && kill -TERM "$child" 2>/dev/null; exit 130' INT TERM
for round in $(seq "$rounds"); do
  for script in "${scripts[@]}"; do
    name=${script%.sh}
    log=$logs/$name.log
    [ "$rounds" -gt 1 ] && log=$logs/$name.$round.log
    if [ ! -x "bench/$script" ]; then
      [ "$round" -eq 1 ] && notes+=("$name: skipped, bench/$script is not there") && failed=1
      continue
    fi
    if [ "$rounds" -gt 1 ]; then echo "== $name (run $round of $rounds)" >&2; else echo "== $name" >&2; fi
    start=$(date +%s)
    # In the background so that an interrupt here reaches it: timeout keeps its own process
    # group, which it stops whole.
    env -u ROUNDS timeout -k 30 "$limit" bench/"$script" >"$log" 2>&1 &
    child=$!
    wait "$child"
    status=$?
    child=
    took=$(( $(date +%s) - start ))
    found=$(grep -c '^RESULT|' "$log")
    if [ "$status" -eq 124 ]; then
      notes+=("$name (run $round): stopped after $limit s (see $log)")
      failed=1
    elif [ "$status" -ne 0 ]; then
      why=$(grep -v '^RESULT|' "$log" | grep -v '^[[:space:]]*$' | tail -n 1 | cut -c1-160)
      notes+=("$name (run $round): failed with status $status after $took s: $why (see $log)")
      failed=1
    elif [ "$found" -eq 0 ]; then
      notes+=("$name (run $round): printed no RESULT line (see $log)")
      failed=1
    fi
    echo "   status $status, $found RESULT lines, $took s" >&2
    grep '^RESULT|' "$log" | sed "s/^/$round|$name|/" >>"$results"
  done
done

python3 - "$results" "$rounds" <<'PY'
import re, statistics, sys

rounds = int(sys.argv[2])
rows, order = {}, []
for line in open(sys.argv[1], encoding='utf-8', errors='replace'):
    cells = line.rstrip('\n').split('|')
    if len(cells) < 7:
        continue
    script, job, peer, ours, ratio = cells[1], cells[3], cells[4], cells[5], cells[6]
    spread = cells[7] if len(cells) > 7 else ''
    number = re.match(r'\s*([0-9]*\.?[0-9]+(?:[eE][-+]?[0-9]+)?)', ratio)
    value, turned = (float(number.group(1)) if number else None), False
    # Ours over the peer's time: a rate or "x faster" is the other way up.
    if value and ('faster' in ratio or (peer.strip().endswith('/s') and ours.strip().endswith('/s'))):
        value, turned = 1 / value, True
    # One row per job and peer (a job may be timed beside several): the peer's name is its
    # figure without the number and unit at the end.
    key = (script, job, re.sub(r'\s*[-+]?[0-9][0-9.,]*\s*\S*\s*$', '', peer))
    if key not in rows:
        rows[key] = []
        order.append(key)
    rows[key].append((value, peer, ours, spread, turned))

table = []
for key in order:
    runs = rows[key]
    good = sorted((r for r in runs if r[0] is not None), key=lambda r: r[0])
    if not good:
        _, peer, ours, spread, _ = runs[0]
        table.append([key[1], peer, ours, '-', spread])
        continue
    # The peer's and our figures of the run with the median ratio (the lower of two middles).
    middle = good[(len(good) - 1) // 2]
    value = statistics.median(r[0] for r in good) if len(good) > 1 else middle[0]
    mark = '*' if middle[4] else ''
    if rounds > 1:
        low, high = good[0][0], good[-1][0]
        spread = ('%.2f-%.2f' if low >= 0.1 else '%.3f-%.3f') % (low, high)
        spread += ' over %d run%s' % (len(good), 's' if len(good) > 1 else '')
        if len(good) < rounds:
            spread += ' (of %d)' % rounds
    else:
        spread = middle[3]
    table.append([key[1], middle[1], middle[2], ('%.2f' if value >= 0.1 else '%.3f') % value + mark, spread])

head = ['job', 'peer', 'ours', 'ratio', 'spread']
widths = [max([len(head[i])] + [len(r[i]) for r in table]) for i in range(5)]
line = lambda cells: '  '.join(c.rjust(w) if i == 3 else c.ljust(w) for i, (c, w) in enumerate(zip(cells, widths))).rstrip()
print(line(head))
print('  '.join('-' * w for w in widths))
for r in table:
    print(line(r))
if any(r[3].endswith('*') for r in table):
    print('* the script gave a rate or "x faster": turned over, so it too is ours over the peer\'s time')
PY
for note in "${notes[@]}"; do echo "note: $note"; done
echo "logs: $logs"
exit "$failed"
