#!/usr/bin/env bash
# A 50 MB Claude Code transcript, made by repeating two recorded turns of the real program
# (text deltas, a tool call, and a large tool result added to each), read the way a bridged
# session reads it (capped line reader, ClaudeDriver::on_line, the event writer) beside
# jq -c . reading the same lines; then a Codex app-server transcript, a pi RPC transcript and
# an ACP agent's transcript the same way through their drivers. One run each. Target: no slower than jq.
#
#   bench/compare_driver_lines.sh
#
# Builds an optimised bench_driver_lines in build/bench (BUILD_DIR to change it). Prints lines
# and events per second, peak memory, and RESULT|job|jq|ours|ratio (ratio: ours over jq).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/bench}
jobs=${BRIND_JOBS:-4}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for tool in jq python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "compare_driver_lines: $tool is missing (run scripts/setup)" >&2; exit 1; }
done

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIND_SANITIZE=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target bench_driver_lines >/dev/null

transcript="$scratch/claude.jsonl"
/usr/bin/python3 - "$transcript" tests/bridge/fixtures/recordings/claude_turn.tap.jsonl \
    tests/bridge/fixtures/recordings/claude_tool_turn.tap.jsonl <<'PY'
import json, sys
out_path, *recordings = sys.argv[1:]
lines = []
for path in recordings:
    for raw in open(path, encoding="utf-8"):
        entry = json.loads(raw)
        if entry["dir"] == "out":
            lines.append(entry["text"])
    # A large tool result in every repetition, as a file read by a tool gives.
    lines.append(json.dumps({"type": "user", "message": {"role": "user", "content": [
        {"type": "tool_result", "tool_use_id": "toolu_big", "content": "line of a big file\n" * 10000}]},
        "parent_tool_use_id": None}))
block = "\n".join(lines) + "\n"
with open(out_path, "w", encoding="utf-8") as f:
    written = 0
    while written < 50 * 1000 * 1000:
        f.write(block)
        written += len(block.encode("utf-8"))
PY
lines=$(wc -l <"$transcript")
size=$(stat -c %s "$transcript")
echo "transcript: $lines lines, $size bytes"

"$build/bench/bench_driver_lines" --transcript "$transcript" --benchmark_filter=claude_lines --benchmark_out="$scratch/out.json" \
  --benchmark_out_format=json | tail -n 3

/usr/bin/time -f '%e %M' -o "$scratch/jq.time" jq -c . "$transcript" >/dev/null

/usr/bin/python3 - "$scratch/out.json" "$scratch/jq.time" "$lines" <<'PY'
import json, sys
bench = json.load(open(sys.argv[1]))["benchmarks"][0]
jq_seconds, jq_kib = open(sys.argv[2]).read().split()
jq_seconds = float(jq_seconds)
lines = int(sys.argv[3])
ours = bench["real_time"] / 1000.0  # milliseconds
print(f"ours: {bench['lines_per_second']:.0f} lines/s, {bench['events_per_second']:.0f} events/s, "
      f"peak {bench['peak_rss_mib']:.0f} MiB")
print(f"jq:   {lines / jq_seconds:.0f} lines/s, peak {int(jq_kib) / 1024:.0f} MiB")
print(f"RESULT|50 MB Claude Code transcript|jq {jq_seconds:.2f} s|{ours:.2f} s|{ours / jq_seconds:.2f}")
PY

# The Codex app server: the recorded turn of the real program repeated to 50 MB, a command's
# output in every repetition, and one 20 MB aggregatedOutput line inside (the reader keeps its
# 8 MiB cap of it). Target: no slower than jq, peak memory under 64 MiB.
codex_transcript="$scratch/codex.jsonl"
/usr/bin/python3 - "$codex_transcript" tests/bridge/fixtures/recordings/codex_turn.tap.jsonl <<'PY'
import json, sys
out_path, recording = sys.argv[1:]
lines = [json.loads(raw)["text"] for raw in open(recording, encoding="utf-8") if json.loads(raw)["dir"] == "out"]
done = next(i for i, l in enumerate(lines) if '"method":"turn/completed"' in l)
thread = json.loads(lines[done])["params"]["threadId"]
def command(output):
    return json.dumps({"jsonrpc": "2.0", "method": "item/completed", "params": {"threadId": thread, "item": {
        "type": "commandExecution", "id": "call_big", "command": "cat big.txt", "cwd": "/w", "status": "completed",
        "exitCode": 0, "aggregatedOutput": output}}}, separators=(",", ":"))
block = "\n".join(lines[:done] + [command("line of a big file\n" * 10000)] + lines[done:]) + "\n"
with open(out_path, "w", encoding="utf-8") as f:
    written = 0
    huge_written = False
    while written < 50 * 1000 * 1000:
        f.write(block)
        written += len(block.encode("utf-8"))
        if not huge_written and written > 25 * 1000 * 1000:
            f.write(command("x" * (20 * 1000 * 1000)) + "\n")
            written += 20 * 1000 * 1000
            huge_written = True
PY
codex_lines=$(wc -l <"$codex_transcript")
echo "codex transcript: $codex_lines lines, $(stat -c %s "$codex_transcript") bytes"

"$build/bench/bench_driver_lines" --transcript "$codex_transcript" --benchmark_filter=codex_lines \
  --benchmark_out="$scratch/codex.json" --benchmark_out_format=json | tail -n 3

/usr/bin/time -f '%e %M' -o "$scratch/codex-jq.time" jq -c . "$codex_transcript" >/dev/null

/usr/bin/python3 - "$scratch/codex.json" "$scratch/codex-jq.time" "$codex_lines" <<'PY'
import json, sys
bench = json.load(open(sys.argv[1]))["benchmarks"][0]
jq_seconds, jq_kib = open(sys.argv[2]).read().split()
jq_seconds = float(jq_seconds)
lines = int(sys.argv[3])
ours = bench["real_time"] / 1000.0  # milliseconds
print(f"ours: {bench['lines_per_second']:.0f} lines/s, {bench['events_per_second']:.0f} events/s, "
      f"peak {bench['peak_rss_mib']:.0f} MiB (target under 64), of which the process held "
      f"{bench['start_rss_mib']:.0f} MiB before the first line")
print(f"jq:   {lines / jq_seconds:.0f} lines/s, peak {int(jq_kib) / 1024:.0f} MiB")
print(f"RESULT|50 MB Codex app-server transcript|jq {jq_seconds:.2f} s|{ours:.2f} s|{ours / jq_seconds:.2f}")
PY

# pi in its RPC mode: the recorded turn of the real program repeated to 50 MB, a read tool's
# result in every repetition, and one 20 MB tool_execution_end line inside (the reader keeps
# its 8 MiB cap of it).
pi_transcript="$scratch/pi.jsonl"
/usr/bin/python3 - "$pi_transcript" tests/bridge/fixtures/recordings/pi_turn.tap.jsonl <<'PY'
import json, sys
out_path, recording = sys.argv[1:]
lines = [json.loads(raw)["text"] for raw in open(recording, encoding="utf-8") if json.loads(raw)["dir"] == "out"]
settled = next(i for i, l in enumerate(lines) if '"type":"agent_settled"' in l)
def tool(output):
    return [json.dumps({"type": "tool_execution_start", "toolCallId": "call_big", "toolName": "read",
                        "args": {"path": "big.txt"}}, separators=(",", ":")),
            json.dumps({"type": "tool_execution_end", "toolCallId": "call_big", "toolName": "read",
                        "result": {"content": [{"type": "text", "text": output}]}, "isError": False},
                       separators=(",", ":"))]
block = "\n".join(lines[:settled] + tool("line of a big file\n" * 10000) + lines[settled:]) + "\n"
with open(out_path, "w", encoding="utf-8") as f:
    written = 0
    huge_written = False
    while written < 50 * 1000 * 1000:
        f.write(block)
        written += len(block.encode("utf-8"))
        if not huge_written and written > 25 * 1000 * 1000:
            f.write(tool("x" * (20 * 1000 * 1000))[1] + "\n")
            written += 20 * 1000 * 1000
            huge_written = True
PY
pi_lines=$(wc -l <"$pi_transcript")
echo "pi transcript: $pi_lines lines, $(stat -c %s "$pi_transcript") bytes"
"$build/bench/bench_driver_lines" --transcript "$pi_transcript" --benchmark_filter=pi_lines \
  --benchmark_out="$scratch/pi.json" --benchmark_out_format=json | tail -n 3
/usr/bin/time -f '%e %M' -o "$scratch/pi-jq.time" jq -c . "$pi_transcript" >/dev/null
/usr/bin/python3 - "$scratch/pi.json" "$scratch/pi-jq.time" "$pi_lines" <<'PY'
import json, sys
bench = json.load(open(sys.argv[1]))["benchmarks"][0]
jq_seconds, jq_kib = open(sys.argv[2]).read().split()
jq_seconds = float(jq_seconds)
ours = bench["real_time"] / 1000.0
print(f"ours: {bench['lines_per_second']:.0f} lines/s, {bench['events_per_second']:.0f} events/s, "
      f"peak {bench['peak_rss_mib']:.0f} MiB")
print(f"jq:   {int(sys.argv[3]) / jq_seconds:.0f} lines/s, peak {int(jq_kib) / 1024:.0f} MiB")
print(f"RESULT|50 MB pi RPC transcript|jq {jq_seconds:.2f} s|{ours:.2f} s|{ours / jq_seconds:.2f}")
PY

# An ACP agent's transcript of about 50 MB: turns of session/update chunks, thoughts, tool
# calls with their updates and a plan, and one 10 MiB tool result line, through AcpDriver
# beside jq -c . over the same lines.
acp_transcript="$scratch/acp.jsonl"
/usr/bin/python3 - "$acp_transcript" <<'PY'
import json, sys
def update(u):
    return json.dumps({"jsonrpc": "2.0", "method": "session/update",
                       "params": {"sessionId": "bench-session", "update": u}})
turn = []
for i in range(40):
    turn.append(update({"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": f"piece {i} of the reply, "}}))
turn.append(update({"sessionUpdate": "agent_thought_chunk", "content": {"type": "text", "text": "thinking about it"}}))
turn.append(update({"sessionUpdate": "tool_call", "toolCallId": "t1", "title": "Read file", "kind": "read",
                    "status": "pending", "rawInput": {"path": "/work/src/main.cpp"}}))
turn.append(update({"sessionUpdate": "tool_call_update", "toolCallId": "t1", "status": "completed",
                    "content": [{"type": "content", "content": {"type": "text", "text": "line of a file\n" * 2000}}]}))
turn.append(update({"sessionUpdate": "plan", "entries": [{"content": "Read", "status": "completed"},
                                                         {"content": "Write", "status": "pending"}]}))
turn.append(update({"sessionUpdate": "usage_update", "used": 12000, "size": 200000}))
block = "\n".join(turn) + "\n"
with open(sys.argv[1], "w", encoding="utf-8") as f:
    f.write(update({"sessionUpdate": "tool_call_update", "toolCallId": "huge", "status": "completed",
                    "content": [{"type": "content", "content": {"type": "text", "text": "x" * (10 << 20)}}]}) + "\n")
    written = 10 << 20
    while written < 50 * 1000 * 1000:
        f.write(block)
        written += len(block.encode("utf-8"))
PY
acp_lines=$(wc -l <"$acp_transcript")
echo "ACP transcript: $acp_lines lines, $(stat -c %s "$acp_transcript") bytes"
"$build/bench/bench_driver_lines" --acp-transcript "$acp_transcript" --benchmark_filter=acp_lines \
  --benchmark_out="$scratch/acp.json" --benchmark_out_format=json | tail -n 3
/usr/bin/time -f '%e %M' -o "$scratch/acp_jq.time" jq -c . "$acp_transcript" >/dev/null
/usr/bin/python3 - "$scratch/acp.json" "$scratch/acp_jq.time" "$acp_lines" <<'PY'
import json, sys
bench = json.load(open(sys.argv[1]))["benchmarks"][0]
jq_seconds, jq_kib = open(sys.argv[2]).read().split()
jq_seconds = float(jq_seconds)
ours = bench["real_time"] / 1000.0
print(f"ours: {bench['lines_per_second']:.0f} lines/s, {bench['events_per_second']:.0f} events/s, "
      f"peak {bench['peak_rss_mib']:.0f} MiB")
print(f"jq:   {int(sys.argv[3]) / jq_seconds:.0f} lines/s, peak {int(jq_kib) / 1024:.0f} MiB")
print(f"RESULT|50 MB ACP transcript|jq {jq_seconds:.2f} s|{ours:.2f} s|{ours / jq_seconds:.2f}")
PY
