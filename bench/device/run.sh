#!/usr/bin/env bash
# The cost of the guard on the mounted drive: device_bench's file calls on acsifs with no driver,
# with the driver deciding every call, and with every call logged; run.py mounts, loads the driver
# and stops everything it started. Needs root and /dev/fuse. Not a test.
exec python3 "$(dirname "$0")/run.py" "$@"
