#!/usr/bin/python3
# A stand-in for the delegation engine's RPC mode that replays a transcript of events, in the
# shapes the real engine prints them, and plays the parts a test needs around them.
#
# The task the run sends (the prompt's text after its last blank line) is a JSON object:
#   {"transcript": PATH, "log": PATH}
# The log gets one JSON line per thing the stand-in saw: {"argv": [...]}, {"cwd": ...},
# {"prompt": {...}} and {"stdin": {...}} for each later line. A transcript line is printed
# as it stands, unless it is a directive {"stand_in": ...}:
#   {"stand_in": "await"}              read one line from standard input (logged)
#   {"stand_in": "sleep", "ms": N}
#   {"stand_in": "raw", "text": T}     print T as it stands (no line feed added)
#   {"stand_in": "stderr", "text": T}
#   {"stand_in": "exit", "code": N}
#   {"stand_in": "hang"}               keep running, output open
#   {"stand_in": "close_and_hang"}     close standard output, keep running
#   {"stand_in": "grandchild"}         start a sleeping grandchild that holds the pipes
#   {"stand_in": "pid"}                print {"type": "stand_in_pid", "pid": ..., "pgid": ...}
# Without a directive to end it, the stand-in exits 0 after the transcript.
#
#   stand_in_pi.py --version           prints STAND_IN_PI_VERSION (or 1.9.1)
#   stand_in_pi.py list|install|remove succeeds, printing nothing (its arguments logged to
#                                      STAND_IN_PI_CALLS when that is set)
import json
import os
import subprocess
import sys
import time


def log(path, value):
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(value) + "\n")


def main():
    args = sys.argv[1:]
    if args == ["--version"]:
        print(os.environ.get("STAND_IN_PI_VERSION", "1.9.1"))
        return 0
    if args and args[0] in ("list", "install", "remove"):
        calls = os.environ.get("STAND_IN_PI_CALLS")
        if calls:
            log(calls, {"argv": args})
        return 0
    first = sys.stdin.readline()
    prompt = json.loads(first)
    task = json.loads(prompt["message"].rsplit("\n\n", 1)[-1])
    log_path = task["log"]
    log(log_path, {"argv": args})
    log(log_path, {"cwd": os.getcwd()})
    log(log_path, {"prompt": prompt})
    with open(task["transcript"], encoding="utf-8") as f:
        lines = [line.rstrip("\n") for line in f if line.strip()]
    out = sys.stdout
    for line in lines:
        value = json.loads(line)
        directive = value.get("stand_in") if isinstance(value, dict) else None
        if directive is None:
            out.write(line + "\n")
            out.flush()
        elif directive == "await":
            got = sys.stdin.readline()
            log(log_path, {"stdin": json.loads(got) if got.strip() else None})
        elif directive == "sleep":
            time.sleep(value["ms"] / 1000)
        elif directive == "raw":
            out.write(value["text"])
            out.flush()
        elif directive == "stderr":
            sys.stderr.write(value["text"])
            sys.stderr.flush()
        elif directive == "exit":
            return value["code"]
        elif directive == "hang":
            while True:
                time.sleep(60)
        elif directive == "close_and_hang":
            out.flush()
            os.close(1)
            while True:
                time.sleep(60)
        elif directive == "grandchild":
            subprocess.Popen(["sleep", "300"])
        elif directive == "pid":
            out.write(json.dumps({"type": "stand_in_pid", "pid": os.getpid(), "pgid": os.getpgid(0)}) + "\n")
            out.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
