#!/bin/sh
# Runs a test in a network namespace of its own with its loopback up, so that the
# endpoint's fixed ports are the test's alone. Needs root; fails when the
# namespace cannot be made rather than running the test outside it.
PATH="$PATH:/usr/sbin:/sbin"
exec unshare --net sh -c 'ip link set lo up && exec "$@"' in-own-netns "$@"
