#!/usr/bin/python3
# A stand-in for the coding agent's stream-json mode as its probe sees it: it answers the
# control requests it reads with what a scenario file says, in the program's own shapes.
#
#   stand_in_claude_probe.py SCENARIO [probe arguments...]
#
# SCENARIO is a JSON object; each key is optional:
#   "log": PATH          one JSON line per thing seen: {"argv": [...]}, {"cwd": ...},
#                        {"env": {NAME: value}} for the names in "log_env", {"stdin": {...}}
#   "log_env": [NAMES]
#   "banner": [LINES]    printed before anything is read (other stream-json messages)
#   "answers": {SUBTYPE: STEP}, where STEP is one of
#       {"response": VALUE}     a success answer carrying VALUE
#       {"error": VALUE}        an error answer ("error" as given)
#       {"silent": true}        no answer
#       {"exit": CODE}          exit at once without answering
#       {"other_id_first": VALUE}  an answer to another id first, then {"response": VALUE}
#   "grandchild": true   start a grandchild in a new session that holds standard output open
#                        (its pid logged as {"grandchild": PID})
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


def say(value):
    sys.stdout.write((value if isinstance(value, str) else json.dumps(value)) + "\n")
    sys.stdout.flush()


log({"argv": sys.argv[2:]})
log({"cwd": os.getcwd()})
log({"env": {n: os.environ.get(n) for n in scenario.get("log_env", [])}})
if scenario.get("grandchild"):
    holder = subprocess.Popen(["sleep", "60"], stdout=sys.stdout, start_new_session=True)
    log({"grandchild": holder.pid})
for line in scenario.get("banner", []):
    say(line)

answers = scenario.get("answers", {})
for line in sys.stdin:
    try:
        message = json.loads(line)
    except ValueError:
        continue
    log({"stdin": message})
    if message.get("type") != "control_request":
        continue
    rid = message.get("request_id")
    step = answers.get(message.get("request", {}).get("subtype"), {"silent": True})
    if "exit" in step:
        sys.exit(step["exit"])
    if "other_id_first" in step:
        say({"type": "control_response",
             "response": {"subtype": "success", "request_id": "bm-0", "response": {"models": []}}})
        step = {"response": step["other_id_first"]}
    if "response" in step:
        say({"type": "control_response",
             "response": {"subtype": "success", "request_id": rid, "response": step["response"]}})
    elif "error" in step:
        say({"type": "control_response",
             "response": {"subtype": "error", "request_id": rid, "error": step["error"]}})
