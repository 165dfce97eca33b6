#!/usr/bin/python3
# A stand-in for an agent program that speaks the Agent Client Protocol, with the two side
# commands the probe asks some agents: "auth list --format json" and "-p /usage --output-format
# json". What it prints is chosen by environment variables:
#
#   STAND_IN_ACP_LOG      a file that gets one JSON line per thing seen: {"argv": [...]},
#                         {"pid": ..., "pgid": ...} and {"in": line} for each line read
#   STAND_IN_ACP_AGENT    how the agent behaves: "normal" (default), "silent" (reads, never
#                         answers), "exit" (exits at once), "grandchild" (normal, after
#                         starting a grandchild in a session of its own that holds stdout;
#                         its pid is logged as {"grandchild": pid})
#   STAND_IN_ACP_INIT     the initialize result (JSON); default {"protocolVersion": 1}
#   STAND_IN_ACP_SESSION  the session/new result (JSON), or {"error": {...}} for an error
#   STAND_IN_ACP_SIDE     how a side command behaves: "print" (default), "hang" (prints, then
#                         never exits), "bad_bytes" (a banner line with invalid UTF-8 first)
#   STAND_IN_ACP_OUTPUT   what a side command prints (default "[]")
import json
import os
import subprocess
import sys
import time

LOG = os.environ.get("STAND_IN_ACP_LOG")


def log(entry):
    if LOG:
        with open(LOG, "a") as f:
            f.write(json.dumps(entry) + "\n")


def out(value):
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()


def side_command():
    text = os.environ.get("STAND_IN_ACP_OUTPUT", "[]")
    mode = os.environ.get("STAND_IN_ACP_SIDE", "print")
    data = text.encode()
    if mode == "bad_bytes":
        data = b"\xff\xfe banner\n" + data
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()
    if mode == "hang":
        while True:
            time.sleep(60)


def agent():
    mode = os.environ.get("STAND_IN_ACP_AGENT", "normal")
    if mode == "exit":
        return
    if mode == "grandchild":
        held = subprocess.Popen(["sleep", "600"], start_new_session=True, stdout=sys.stdout, stdin=subprocess.DEVNULL)
        log({"grandchild": held.pid})
    init = json.loads(os.environ.get("STAND_IN_ACP_INIT", '{"protocolVersion": 1}'))
    session = json.loads(os.environ.get("STAND_IN_ACP_SESSION", '{"sessionId": "stand-in-1"}'))
    for line in sys.stdin:
        log({"in": line.rstrip("\n")})
        if mode == "silent":
            continue
        try:
            message = json.loads(line)
        except ValueError:
            continue
        method, rid = message.get("method"), message.get("id")
        if rid is None:
            continue
        if method == "initialize":
            out({"jsonrpc": "2.0", "id": rid, "result": init})
        elif method == "session/new":
            if "error" in session:
                out({"jsonrpc": "2.0", "id": rid, "error": session["error"]})
            else:
                out({"jsonrpc": "2.0", "id": rid, "result": session})
        else:
            out({"jsonrpc": "2.0", "id": rid, "result": {}})


def main():
    log({"argv": sys.argv[1:]})
    log({"pid": os.getpid(), "pgid": os.getpgid(0)})
    args = sys.argv[1:]
    if "--format" in args or "/usage" in args:
        side_command()
    else:
        agent()


if __name__ == "__main__":
    main()
