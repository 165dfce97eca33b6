#!/usr/bin/python3
# A stand-in for an agent program's login and logout commands. STAND_IN_LOGIN picks what the
# login does on its terminal:
#
#   device      (default) prints a coloured device code and a loopback address, then waits
#               for the code typed into the terminal, or for the "vendor" at
#               STAND_IN_LOGIN_VENDOR to answer "approved" for /device/{code}
#   noisy       many coloured lines with carriage returns, then exit 1
#   silent      exit 1 without a word (and without a line feed)
#   signal      ends itself with SIGTERM
#   split       with echo off: "caf" and the first byte of "é", then, once a line is typed,
#               the second byte and " ok", exit 0
#   size        for every line typed prints "size: {stty size}"; "quit" ends it with exit 0
#   hang        prints "waiting" and waits for ever
#   grandchild  leaves a process of its group holding the terminal, prints its pid, exit 1
#   echo_key    reads a key with echo on, says it is not valid, exit 1
#
# Any first argument other than "login", "logout" or "auth" is answered at once (a version,
# or exit 1 for a probe). With "logout" as an argument it is the logout: STAND_IN_LOGOUT picks "ok" (prints
# "Not logged in", exit 0), "quiet_fail" (one line on standard error, exit 1), "hang", or
# "flood" (10 MB of numbered lines on standard output, then "last line", exit 2).
# STAND_IN_LOGIN_LOG, when set, gets one JSON line with the argv, the folder and the
# environment variables named in STAND_IN_LOGIN_SHOW.
import json
import os
import select
import signal
import subprocess
import sys
import termios
import time
import urllib.request

CODE = "WXYZ-4821"


def record():
    log = os.environ.get("STAND_IN_LOGIN_LOG")
    if not log:
        return
    shown = {name: os.environ.get(name) for name in os.environ.get("STAND_IN_LOGIN_SHOW", "").split(",") if name}
    with open(log, "a") as f:
        f.write(json.dumps({"argv": sys.argv[1:], "cwd": os.getcwd(), "env": shown, "pgid": os.getpgid(0)}) + "\n")


def say(text):
    sys.stdout.write(text)
    sys.stdout.flush()


def logout():
    mode = os.environ.get("STAND_IN_LOGOUT", "ok")
    if mode == "ok":
        print("Not logged in")
        return 0
    if mode == "quiet_fail":
        sys.stderr.write("no session to end\n")
        return 1
    if mode == "hang":
        while True:
            time.sleep(60)
    if mode == "flood":
        line = "x" * 90
        for i in range(110000):
            sys.stdout.write(f"{i:08d} {line}\n")
        sys.stdout.write("last line\n")
        return 2
    return 3


def approved(vendor):
    try:
        with urllib.request.urlopen(f"{vendor}/device/{CODE}", timeout=2) as answer:
            return answer.read().decode() == "approved"
    except Exception:
        return False


def device():
    vendor = os.environ.get("STAND_IN_LOGIN_VENDOR", "http://127.0.0.1:9")
    say(f"Open \x1b[4m{vendor}/device\x1b[0m and enter the code \x1b[1;33m{CODE}\x1b[0m\r\n")
    typed = ""
    while True:
        ready, _, _ = select.select([sys.stdin], [], [], 0.2)
        if ready:
            chunk = os.read(sys.stdin.fileno(), 4096).decode(errors="replace")
            if not chunk:
                return 1
            typed += chunk
            if "\n" in typed or "\r" in typed:
                if typed.strip() == CODE:
                    say("Signed in as tester\r\n")
                    return 0
                say("\x1b[31mThat code is not right.\x1b[0m\r\n")
                return 1
        elif approved(vendor):
            say("Signed in as tester\r\n")
            return 0


def read_line():
    return sys.stdin.readline()


def main():
    record()
    if sys.argv[1:2] not in (["login"], ["logout"], ["auth"]):
        # A version question or a probe: answered at once, so a check never waits on us.
        if "--version" in sys.argv[1:]:
            print("stand-in-login 0.1.0")
            return 0
        return 1
    if "logout" in sys.argv[1:]:
        return logout()
    mode = os.environ.get("STAND_IN_LOGIN", "device")
    if mode == "device":
        return device()
    if mode == "noisy":
        for i in range(30):
            say(f"\x1b[32mstep {i}\x1b[0m working\r   \r\n")
        say("\x1b]0;title\x07\x1b[1;31merror:\x1b[0m network unreachable  \r\n\r\n")
        say("  please try again\r\n")
        return 1
    if mode == "silent":
        return 1
    if mode == "signal":
        say("about to stop\r\n")
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(5)
        return 0
    if mode == "split":
        attrs = termios.tcgetattr(0)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(0, termios.TCSANOW, attrs)
        os.write(1, b"caf\xc3")
        read_line()
        os.write(1, b"\xa9 ok\r\n")
        return 0
    if mode == "size":
        while True:
            line = read_line()
            if not line or line.strip() == "quit":
                return 0
            size = subprocess.run(["stty", "size"], capture_output=True, text=True).stdout.strip()
            say(f"size: {size}\r\n")
    if mode == "hang":
        say("waiting\r\n")
        while True:
            time.sleep(60)
    if mode == "grandchild":
        # Deaf to the hang-up the terminal's end sends, so it keeps the terminal open.
        held = subprocess.Popen(["sleep", "600"], preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        say(f"left {held.pid}\r\n")
        os._exit(1)
    if mode == "echo_key":
        say("Paste your API key: ")
        key = read_line().strip()
        say(f"The key {key} is not valid.\r\n")
        return 1
    return 2


if __name__ == "__main__":
    sys.exit(main())
