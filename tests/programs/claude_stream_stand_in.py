#!/usr/bin/env python3
# A stand-in for the Claude Code program in its stream-json mode, for the page tests where the
# real program cannot run offline. It answers with the real program's own lines, recorded in
# tests/bridge/fixtures/recordings/claude_tool_turn.tap.jsonl:
#   first prompt   the recorded turn up to its can_use_tool request; the rest once any answer
#                  to it arrives (the answer is logged)
#   later prompts  the start of a streamed reply, then nothing until an interrupt
#   any control request: a success answer; an interrupt also ends the turn with the recorded
#                  result
# Environment: BRIND_CLAUDE_STAND_IN_LOG, a file that gets every line read;
# BRIND_CLAUDE_STAND_IN_WRITE, a file name the first prompt writes in the working folder, as
# the agent's edit would (its text names the process, so each run writes other bytes);
# BRIND_CLAUDE_STAND_IN_ARGS, a file that gets each start's arguments as one JSON line;
# BRIND_CLAUDE_STAND_IN_MODELS, a JSON array of models, the answer's "models" to initialize;
# BRIND_CLAUDE_STAND_IN_TOOL, {"name": ..., "input": {...}}: the recorded Bash call becomes
# a call of that tool with that input.
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
RECORDING = os.path.join(HERE, '..', 'bridge', 'fixtures', 'recordings', 'claude_tool_turn.tap.jsonl')
LOG = os.environ.get('BRIND_CLAUDE_STAND_IN_LOG', '')
WRITE = os.environ.get('BRIND_CLAUDE_STAND_IN_WRITE', '')
ARGS = os.environ.get('BRIND_CLAUDE_STAND_IN_ARGS', '')
MODELS = os.environ.get('BRIND_CLAUDE_STAND_IN_MODELS', '')
TOOL = json.loads(os.environ['BRIND_CLAUDE_STAND_IN_TOOL']) if os.environ.get('BRIND_CLAUDE_STAND_IN_TOOL') else None


def other_tool(value):
    # The recorded Bash call, wherever the lines name it, as the call of TOOL.
    if isinstance(value, list):
        return [other_tool(v) for v in value]
    if not isinstance(value, dict):
        return value
    out = {}
    for key, v in value.items():
        if key in ('name', 'tool_name', 'display_name') and v == 'Bash':
            out[key] = TOOL['name']
        elif key in ('input', 'tool_input') and isinstance(v, dict) and 'command' in v:
            out[key] = TOOL['input']
        elif key == 'partial_json' and 'touch made-by-model.txt' in v:
            out[key] = json.dumps(TOOL['input'])
        else:
            out[key] = other_tool(v)
    return out


def recorded_lines():
    out = []
    with open(RECORDING, encoding='utf-8') as f:
        for raw in f:
            entry = json.loads(raw)
            if entry.get('dir') != 'out' or 'text' not in entry:
                continue
            try:
                line = json.loads(entry['text'])
                out.append(other_tool(line) if TOOL else line)
            except ValueError:
                pass
    return out


def say(message):
    sys.stdout.write(json.dumps(message) + '\n')
    sys.stdout.flush()


def main():
    if ARGS:
        with open(ARGS, 'a', encoding='utf-8') as log:
            log.write(json.dumps(sys.argv[1:]) + '\n')
    lines = recorded_lines()
    ask = next(i for i, m in enumerate(lines)
               if m.get('type') == 'control_request' and m['request'].get('subtype') == 'can_use_tool')
    before, after = lines[:ask + 1], lines[ask + 1:]
    result = next(m for m in reversed(lines) if m.get('type') == 'result')
    # The start of the second reply: its message and text block and first text piece.
    streamed = [m for m in after if m.get('type') == 'stream_event' and m['event'].get('type') != 'message_stop'][:3]
    prompts = 0
    asked = False
    for raw in sys.stdin:
        if LOG:
            with open(LOG, 'a', encoding='utf-8') as log:
                log.write(raw if raw.endswith('\n') else raw + '\n')
        try:
            message = json.loads(raw)
        except ValueError:
            continue
        kind = message.get('type')
        if kind == 'user':
            prompts += 1
            if prompts == 1:
                if WRITE:
                    with open(WRITE, 'w', encoding='utf-8') as made:
                        made.write(f'written by {os.getpid()}\n')
                asked = True
                for m in before:
                    say(m)
            else:
                say(lines[0])
                for m in streamed:
                    say(m)
        elif kind == 'control_response' and asked:
            asked = False
            for m in after:
                say(m)
        elif kind == 'control_request':
            answer = {}
            if MODELS and message.get('request', {}).get('subtype') == 'initialize':
                answer = {'models': json.loads(MODELS)}
            say({'type': 'control_response',
                 'response': {'subtype': 'success', 'request_id': message.get('request_id'), 'response': answer}})
            if message.get('request', {}).get('subtype') == 'interrupt':
                say(result)


if __name__ == '__main__':
    main()
