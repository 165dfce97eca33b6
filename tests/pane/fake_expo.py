#!/usr/bin/python3
# A stand-in for a project's Expo tools: what it does comes from fake-expo.json in its working
# folder, and each run adds a record of how it was started to fake-expo-runs.jsonl there.
#   stdout / stderr: lines written to each stream as they stand (escape codes included)
#   stderr_hex:      lines of raw bytes, in hex, written to standard error
#   numbered:        that many more lines "line 1", "line 2", ... on standard output
#   manifest_suffix: serve a manifest on 127.0.0.1 (its port named in a "localhost:" line),
#                    chunked, whose host carries the suffix from its third answer on; the
#                    port line is printed port_lines times (default 1)
#   grandchild:      "hold": a process left in the group holding the output pipes;
#                    "escape": one that leaves the group and keeps printing "old run tick N"
#                    (its pid in escaped.pid)
#   exit_code:       exit with it once done; absent: keep running until killed
import json
import os
import socket
import sys
import threading
import time


def say(stream, text):
    stream.write(text + "\n")
    stream.flush()


def record():
    entry = {
        "argv": sys.argv[1:],
        "pid": os.getpid(),
        "pgid": os.getpgid(0),
        "cwd": os.getcwd(),
        "env": {k: os.environ.get(k) for k in ("BROWSER", "EXPO_NO_TELEMETRY", "FORCE_COLOR")},
        "stdin_is_null": os.path.samestat(os.fstat(0), os.stat("/dev/null")),
    }
    with open("fake-expo-runs.jsonl", "a") as f:
        f.write(json.dumps(entry) + "\n")


def serve_manifest(suffix, port_lines):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    port = listener.getsockname()[1]
    answers = 0

    def serve():
        nonlocal answers
        while True:
            conn, _ = listener.accept()
            with conn:
                request = b""
                while b"\r\n\r\n" not in request:
                    piece = conn.recv(4096)
                    if not piece:
                        break
                    request += piece
                with open("fake-expo-requests.txt", "ab") as f:
                    f.write(request)
                answers += 1
                host = "q7-anonymous-8081" + suffix if answers >= 3 else "127.0.0.1:%d" % port
                body = json.dumps({"id": "fixture", "hostUri": host,
                                   "launchAsset": {"key": "bundle", "url": "http://127.0.0.1:%d/index.bundle" % port}})
                # The host is split across chunks, as a streaming server may send it.
                cut = body.index("hostUri") + 14
                head = "HTTP/1.1 200 OK\r\nContent-Type: application/expo+json\r\nTransfer-Encoding: chunked\r\n\r\n"
                chunks = "".join("%x\r\n%s\r\n" % (len(c), c) for c in (body[:cut], body[cut:]))
                conn.sendall((head + chunks + "0\r\n\r\n").encode())

    threading.Thread(target=serve, daemon=True).start()
    for _ in range(port_lines):
        say(sys.stdout, "Waiting on http://localhost:%d" % port)


def grandchild(kind):
    if os.fork() != 0:
        return
    if kind == "escape":
        os.setsid()
        with open("escaped.pid", "w") as f:
            f.write(str(os.getpid()))
        n = 0
        end = time.time() + 60
        while time.time() < end:
            n += 1
            try:
                say(sys.stdout, "old run tick %d" % n)
            except OSError:
                pass  # nobody reads the old pipe any more: it goes on all the same
            with open("escaped.ticks", "w") as f:
                f.write(str(n))
            time.sleep(0.02)
    else:
        time.sleep(60)
    os._exit(0)


def main():
    record()
    with open("fake-expo.json") as f:
        plan = json.load(f)
    for line in plan.get("stdout", []):
        say(sys.stdout, line)
    for line in plan.get("stderr", []):
        say(sys.stderr, line)
    for line in plan.get("stderr_hex", []):
        sys.stderr.buffer.write(bytes.fromhex(line) + b"\n")
        sys.stderr.flush()
    for i in range(plan.get("numbered", 0)):
        say(sys.stdout, "line %d" % (i + 1))
    if "grandchild" in plan:
        grandchild(plan["grandchild"])
    if "manifest_suffix" in plan:
        serve_manifest(plan["manifest_suffix"], plan.get("port_lines", 1))
    if "exit_code" in plan:
        sys.exit(plan["exit_code"])
    while True:
        time.sleep(60)


main()
