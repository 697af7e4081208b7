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
# needs with apt-get.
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

work=$(mktemp -d /tmp/acs-demo.XXXXXX)
chmod 755 "$work"
backing=$work/backing
mount=$work/A
socket=$work/device.sock
mkdir -p "$backing" "$mount"
chmod 700 "$backing"
host_pid="" mon_pid="" ctl_pid=""

cleanup() {
  set +e
  if [ -n "$ctl_pid" ]; then kill "$ctl_pid" 2>/dev/null; wait "$ctl_pid" 2>/dev/null; fi
  if [ -n "$mon_pid" ]; then kill -INT "$mon_pid" 2>/dev/null; wait "$mon_pid" 2>/dev/null; fi
  if [ -n "$host_pid" ]; then kill -TERM "$host_pid" 2>/dev/null; wait "$host_pid" 2>/dev/null; fi
  # A mount whose host has gone answers nothing, not even mountpoint; look it up in the table.
  if grep -q " $mount " /proc/self/mounts; then
    fusermount3 -u "$mount" 2>/dev/null || fusermount3 -u -z "$mount"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== the backing folder of drive A:"
mkdir -p "$backing/USERS/IVANOV" "$backing/USERS/PETROV" "$backing/PUBLIC"
echo "Ivanov's notes" >"$backing/USERS/IVANOV/NOTES.TXT"
echo "Petrov's plan" >"$backing/USERS/PETROV/PLAN.TXT"
echo "For everybody" >"$backing/PUBLIC/README.TXT"
(cd "$backing" && find . -mindepth 1 | sort | sed 's/^\./  A:/')

echo "== starting acsifs: drive A: at $mount"
"$build/acsifs/program/acsifs" --foreground --drive A --socket "$socket" --open \
  --modules "$build/acsentry" "$backing" "$mount" &
host_pid=$!
for _ in $(seq 100); do
  if mountpoint -q "$mount" && [ -S "$socket" ]; then break; fi
  sleep 0.1
done
mountpoint -q "$mount" || { echo "demo: acsifs did not mount the drive" >&2; exit 1; }

echo "== starting acsmon (every program, reads and writes too)"
"$build/tools/acsmon/acsmon" --socket "$socket" --reads --writes --clear >"$work/acsmon.out" &
mon_pid=$!
sleep 0.5

coproc CTL { "$build/tools/acsctl/acsctl" --socket "$socket"; }
ctl_pid=$CTL_PID

# Sends one command to acsctl and shows its answer.
ctl() {
  echo "$*" >&"${CTL[1]}"
  local line
  while read -r line <&"${CTL[0]}"; do
    echo "    $line"
    case "$line" in ok | error*) break ;; esac
  done
}
# Runs a program on the drive and shows what it got.
try() {
  echo "  \$ $*"
  if out=$("$@" 2>&1); then
    echo "$out" | sed 's/^/    /'
  else
    echo "$out" | sed 's/^/    /'
    echo "    (refused)"
  fi
}

echo
echo "== start-up, as acsdesk: program name, drive A, locked"
ctl start
try cat "$mount/PUBLIC/README.TXT"
try ls "$mount"
echo "  the program itself, holding the driver's handle, still reads:"
ctl cat "$mount/PUBLIC/README.TXT"

echo
echo "== a user logs in: USERS\\IVANOV is granted"
ctl user 'USERS\IVANOV'
try cat "$mount/USERS/IVANOV/NOTES.TXT"
try cat "$mount/USERS/PETROV/PLAN.TXT"
try cat "$mount/PUBLIC/README.TXT"

echo
echo "== the user logs out: cleared and locked again"
ctl logout
try cat "$mount/USERS/IVANOV/NOTES.TXT"

echo
echo "== an administrator logs in: everything is open"
ctl admin
try cat "$mount/USERS/PETROV/PLAN.TXT"

ctl quit
wait "$ctl_pid" 2>/dev/null || true
ctl_pid=""

sleep 0.5
kill -INT "$mon_pid"
wait "$mon_pid" || true
mon_pid=""
echo
echo "== acsmon's records (sequence, time in ticks, program, call, path, details, result)"
sed 's/^/  /' "$work/acsmon.out"
echo
echo "== done: stopping acsifs and cleaning up"
