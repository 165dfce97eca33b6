#!/usr/bin/python3
# Plays back a program's lines as line_tap recorded them, edited by hand into a fault case:
# its "out" lines go to standard output, and at each "in" line it reads one line from
# standard input, as the program did. Edits on an entry:
#   {"dir": "out", "text": T, "bytewise": true}   T and its line feed one byte a write
#   {"dir": "out", "text": T, "pad": N, "tail": U} T, then N bytes of "x", then U, as one line
#   {"dir": "exit", "code": N}                    exit at once with status N
# Entries of direction "err" go to standard error. At the end of the log it exits 0.
#
#   replay_tap.py LOG
import json
import os
import sys
import time

out = sys.stdout.buffer
for raw in open(sys.argv[1], encoding="utf-8"):
    raw = raw.strip()
    if not raw:
        continue
    entry = json.loads(raw)
    where = entry.get("dir")
    if where == "in":
        if not sys.stdin.buffer.readline():
            sys.exit(0)
        continue
    if where == "exit":
        out.flush()
        os._exit(entry.get("code", 0))
    data = bytes.fromhex(entry["hex"]) if "hex" in entry else entry.get("text", "").encode("utf-8")
    if "pad" in entry:
        data += b"x" * entry["pad"] + entry.get("tail", "").encode("utf-8")
    data += b"\n"
    stream = out if where == "out" else sys.stderr.buffer
    if entry.get("bytewise"):
        for i in range(len(data)):
            stream.write(data[i:i + 1])
            stream.flush()
            time.sleep(0.001)
    else:
        stream.write(data)
        stream.flush()
