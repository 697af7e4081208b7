#!/usr/bin/env bash
# A demonstration of the guarded drive A:, from the command line:
#   1. builds what it needs (a Release build in build/demo);
#   2. makes a backing folder with a few folders and files, and serves it as drive A: with acsifs;
#   3. plays a guarded session through the driver's device channel with acsctl, which sends exactly
#      the control codes acsdesk sends: locked (an ordinary program's cat is refused, the program
#      itself still reads), a user's folders granted (they pass, the others do not), logged out,
#      opened for an administrator;
#   4. shows the activity records acsmon read meanwhile;
#   5. stops everything, unmounts and removes what it made.
# Needs root (or sudo) and /dev/fuse. On a fresh Debian 12 machine it first installs what the build
# needs with apt-get. This script builds and hands over to the bring-up package (python3 -m
# bringup demo), which starts, plays and stops the rest.
set -euo pipefail
cd "$(dirname "$0")/.."
# Build folders hold the driver module, which the host loads only from a folder nobody else can write.
umask 022
top=$(pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: needs root to mount drive A: with FUSE; run: sudo bash scripts/demo.sh" >&2
  exit 1
fi
if [ ! -c /dev/fuse ]; then
  echo "demo: needs /dev/fuse (load the fuse module, or give the container the device)" >&2
  exit 1
fi

bash scripts/install-deps.sh

echo "== building (build/demo)"
build=$top/build/demo
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DACS_BENCH=OFF >/dev/null
cmake --build "$build" --target acsifs acsentry acsmon acsctl

PYTHONPATH=$top/scripts exec /usr/bin/python3 -P -m bringup demo "$build"
