#!/usr/bin/env python3
# A stand-in for the Claude Code program in its stream-json mode that uses the helper MCP
# server it is handed, as the real program does with a development server it started: on the
# first prompt it starts `python3 -m http.server` in its working folder, calls the helper's
# open_preview with that server's address, and ends the turn with the recorded result line of
# tests/bridge/fixtures/recordings/claude_tool_turn.tap.jsonl. The helper's address comes from
# --mcp-config, its token from the environment variable the header names. Every tool answer
# is appended to BRIND_PREVIEW_STAND_IN_LOG. Control requests get a success answer.
import ctypes
import json
import os
import re
import signal
import subprocess
import sys
import urllib.request

LOG = os.environ.get('BRIND_PREVIEW_STAND_IN_LOG', '')

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from claude_stream_stand_in import recorded_lines, say  # noqa: E402


def log(line):
    if LOG:
        with open(LOG, 'a', encoding='utf-8') as f:
            f.write(line + '\n')


def helper():
    args = sys.argv[1:]
    config = json.loads(args[args.index('--mcp-config') + 1])
    server = config['mcpServers']['brindlemarsh']
    header = server['headers']['Authorization']
    variable = re.fullmatch(r'Bearer \$\{(\w+)\}', header).group(1)
    return server['url'], os.environ[variable]


def call_tool(name, arguments):
    url, token = helper()
    body = json.dumps({'jsonrpc': '2.0', 'id': 1, 'method': 'tools/call',
                       'params': {'name': name, 'arguments': arguments}}).encode()
    request = urllib.request.Request(url, data=body, method='POST', headers={
        'Content-Type': 'application/json', 'Authorization': 'Bearer ' + token})
    with urllib.request.urlopen(request, timeout=30) as answer:
        return json.loads(answer.read())


def as_a_command_tool_starts_it():
    # A group of its own, as the real program's command tool gives what it runs (the servers
    # list leaves out the agent's own group); it ends with this stand-in.
    os.setpgid(0, 0)
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def start_web_server():
    web = subprocess.Popen([sys.executable, '-u', '-m', 'http.server', '0', '--bind', '0.0.0.0'],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                           preexec_fn=as_a_command_tool_starts_it)
    line = web.stdout.readline()
    return web, int(re.search(r'port (\d+)', line).group(1))


def main():
    lines = recorded_lines()
    result = next(m for m in reversed(lines) if m.get('type') == 'result')
    web = None
    for raw in sys.stdin:
        try:
            message = json.loads(raw)
        except ValueError:
            continue
        kind = message.get('type')
        if kind == 'user':
            say(lines[0])
            if web is None:
                web, port = start_web_server()
                answer = call_tool('open_preview', {'url': f'http://127.0.0.1:{port}/'})
                log(json.dumps(answer))
            say(result)
        elif kind == 'control_request':
            say({'type': 'control_response',
                 'response': {'subtype': 'success', 'request_id': message.get('request_id'), 'response': {}}})
            if message.get('request', {}).get('subtype') == 'interrupt':
                say(result)


if __name__ == '__main__':
    main()
