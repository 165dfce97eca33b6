#!/bin/sh
# Runs a command inside a network namespace of its own whose only interfaces carry 127.0.0.1
# and 10.9.9.9, a second address that is not loopback's: a dummy interface where the kernel
# offers one to an unprivileged namespace, else the loopback interface. Exits 77 (skipped)
# where no namespace can be made.
if ! unshare -rn sh -c 'ip link set lo up' >/dev/null 2>&1; then
  echo "unshare -rn cannot make a network namespace here: skipped"
  exit 77
fi
BRIND_REACH_NAMESPACE=1 exec unshare -rn sh -c '
  ip link set lo up || exit 1
  if ip link add brind0 type dummy 2>/dev/null; then
    ip addr add 10.9.9.9/32 dev brind0 && ip link set brind0 up || exit 1
  else
    ip addr add 10.9.9.9/32 dev lo || exit 1
  fi
  exec "$@"' sh "$@"
