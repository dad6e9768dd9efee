#!/bin/sh
# Runs the command in a network namespace of its own with only loopback up, where the desktop's
# network monitor (GIO's netlink one) sees no network. Exits 77, skipped, where no namespace can
# be made (no root, no user namespaces).
unshare -n true 2>/dev/null || { echo "no network namespace here"; exit 77; }
exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
