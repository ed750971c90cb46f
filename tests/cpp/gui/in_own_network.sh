#!/bin/sh
# Runs a command in a network namespace of its own with only loopback up: tests that
# need fixed ports neither meet nor disturb anything else on the machine.
exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
