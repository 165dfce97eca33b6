#!/bin/sh
# An agent program that prints its version, closes its output and stays on for a minute.
[ -n "${BRIND_PID_FILE:-}" ] && echo $$ > "$BRIND_PID_FILE"
printf '  lingering 1.0.0  \r\nsecond line\n'
exec >&-
exec sleep 60
