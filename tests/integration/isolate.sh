#!/bin/sh
# Runs one integration test in a network namespace of its own (a private loopback), so that tests
# that each start a service on the fixed port can run side by side.
exec unshare -n sh -c 'ip link set lo up && exec "$@"' isolate "$@"
