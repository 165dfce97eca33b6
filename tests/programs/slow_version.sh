#!/bin/sh
# An agent program that takes 10 s to print its version, with a child of its own in its group.
# Writes "$$" to $BRIND_PID_FILE first, so a test can look for its group afterwards.
[ -n "${BRIND_PID_FILE:-}" ] && echo $$ > "$BRIND_PID_FILE"
sleep 10 &
sleep 10
echo "9.9.9"
