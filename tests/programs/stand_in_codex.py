#!/usr/bin/python3
# A stand-in for the coding agent's app server as its probe sees it: JSON-RPC lines on its
# standard streams, answered with what a scenario file says. Before every answer it writes a
# notification, a request of its own and a bare number, which a probe must pass over or
# deliver as they are.
#
#   stand_in_codex.py SCENARIO [arguments...]
#
# SCENARIO is a JSON object; each key is optional:
#   "log": PATH             one JSON line per thing seen: {"argv": [...], "pid": N}, {"env": {...}} for
#                           the names in "log_env", {"stdin": {...}} per request read
#   "log_env": [NAMES]
#   "answers": {METHOD: STEP}, where STEP is one of
#       {"result": VALUE}         a success answer ("model/list" takes a list of pages instead:
#       {"pages": [VALUE...]}     page n answers models-n; past the end, the last one again)
#       {"error": VALUE}          an error answer
#       {"silent": true}          no answer
#       {"exit": CODE}            exit at once without answering
#   "grandchild": true      start a grandchild in a new session that holds standard output
#                           open (its pid logged as {"grandchild": PID})
import json
import os
import subprocess
import sys

scenario = json.load(open(sys.argv[1]))
log_path = scenario.get("log")


def log(entry):
    if log_path:
        with open(log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")


def write(value):
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()


log({"argv": sys.argv[2:], "pid": os.getpid()})
log({"env": {name: os.environ.get(name) for name in scenario.get("log_env", [])}})
if scenario.get("grandchild"):
    child = subprocess.Popen(["sleep", "60"], stdout=sys.stdout, start_new_session=True)
    log({"grandchild": child.pid})

answers = scenario.get("answers", {})
pages_seen = 0
for raw in sys.stdin:
    try:
        request = json.loads(raw)
    except ValueError:
        continue
    log({"stdin": request})
    if "id" not in request:
        continue
    method = request.get("method")
    step = answers.get(method, {"result": {}})
    if "exit" in step:
        sys.stdout.flush()
        os._exit(step["exit"])
    if step.get("silent"):
        continue
    write({"jsonrpc": "2.0", "method": "thread/started", "params": {"note": "noise"}})
    write({"jsonrpc": "2.0", "id": 900, "method": "item/tool/call", "params": {}})
    write({"jsonrpc": "2.0", "id": request["id"], "method": None, "result": "has a null method"})
    write(7)
    if "pages" in step:
        pages = step["pages"]
        result = pages[min(pages_seen, len(pages) - 1)]
        pages_seen += 1
        write({"jsonrpc": "2.0", "id": request["id"], "result": result})
    elif "error" in step:
        write({"jsonrpc": "2.0", "id": request["id"], "error": step["error"]})
    else:
        write({"jsonrpc": "2.0", "id": request["id"], "result": step["result"]})
