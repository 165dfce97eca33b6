#!/usr/bin/python3
# A stand-in for the Command Code program's unattended mode (-p TEXT --output-format json):
# it replays a transcript of JSON values in the shapes the real program prints them.
#
# The task (the -p text after its last blank line) is a JSON object {"transcript", "log"}.
# The log gets {"argv": [...]}, {"cwd": ...}, {"pid": ...} and {"key": ...} (whether
# COMMAND_CODE_API_KEY and COMMANDCODE_SKIP_UPDATES were set, and how). A transcript line is
# printed as it stands, unless it is a directive {"stand_in": ...}:
#   {"stand_in": "sleep", "ms": N}
#   {"stand_in": "wait_for_file", "path": P}   wait until P exists
#   {"stand_in": "exit", "code": N}
#   {"stand_in": "hang"}
#   {"stand_in": "close_and_hang"}             close standard output, keep running
#   {"stand_in": "raw", "text": T}
import json
import os
import sys
import time


def log(path, value):
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(value) + "\n")


def main():
    args = sys.argv[1:]
    text = args[args.index("-p") + 1]
    task = json.loads(text.rsplit("\n\n", 1)[-1])
    log_path = task["log"]
    log(log_path, {"argv": args})
    log(log_path, {"cwd": os.getcwd()})
    log(log_path, {"key": os.environ.get("COMMAND_CODE_API_KEY"), "skip": os.environ.get("COMMANDCODE_SKIP_UPDATES")})
    log(log_path, {"pid": os.getpid()})
    with open(task["transcript"], encoding="utf-8") as f:
        lines = [line.rstrip("\n") for line in f if line.strip()]
    for line in lines:
        value = json.loads(line)
        directive = value.get("stand_in") if isinstance(value, dict) else None
        if directive is None:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()
        elif directive == "sleep":
            time.sleep(value["ms"] / 1000)
        elif directive == "wait_for_file":
            while not os.path.exists(value["path"]):
                time.sleep(0.02)
        elif directive == "exit":
            return value["code"]
        elif directive == "hang":
            while True:
                time.sleep(60)
        elif directive == "close_and_hang":
            sys.stdout.flush()
            os.close(1)
            while True:
                time.sleep(60)
        elif directive == "raw":
            sys.stdout.write(value["text"])
            sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
