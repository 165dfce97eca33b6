#!/bin/sh
# Runs a command inside a network namespace of its own with only the loopback interface up,
# as an unprivileged user namespace's root. Exits 77 (skipped) where that cannot be made.
if ! unshare -rn sh -c 'ip link set lo up' >/dev/null 2>&1; then
  echo "unshare -rn cannot make a network namespace with loopback here: skipped"
  exit 77
fi
BRIND_OFFLINE_NAMESPACE=1 exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
