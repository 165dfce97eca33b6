#!/usr/bin/python3
# An ACP agent for the sign-in exchange whose every line on the wire is scripted. The script
# (JSON, in the file named by STAND_IN_AUTH_SCRIPT) may hold:
#   "banner":     lines printed before anything is read
#   "exit":       true: exit at once, before reading
#   "initialize": lines printed when the initialize request comes
#   "request":    lines printed when the request with id 2 comes
# Everything read, and the process group, go to the file named by "log", one JSON line each.
import json
import os
import sys


def main():
    script = json.load(open(os.environ["STAND_IN_AUTH_SCRIPT"]))
    log_path = script.get("log")

    def log(entry):
        if log_path:
            with open(log_path, "a") as f:
                f.write(json.dumps(entry) + "\n")

    log({"argv": sys.argv[1:], "pid": os.getpid(), "pgid": os.getpgid(0), "cwd": os.getcwd()})
    if script.get("exit"):
        return 0

    def put(lines):
        for line in lines:
            sys.stdout.write(line + "\n")
        sys.stdout.flush()

    put(script.get("banner", []))
    for line in sys.stdin:
        log({"in": line.rstrip("\n")})
        try:
            message = json.loads(line)
        except ValueError:
            continue
        if message.get("method") == "initialize":
            put(script.get("initialize", []))
        elif message.get("id") == 2 and "method" in message:
            put(script.get("request", []))
    return 0


if __name__ == "__main__":
    sys.exit(main())
