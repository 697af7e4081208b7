#!/usr/bin/env bash
# The end-to-end day: brings up drive A: and acsdesk on a private X display as the account model
# runs them, plays tests/e2e/day.py through the screen, then tears everything down.
#
#   run_day.sh BUILD-FOLDER SHOTS-FOLDER
#
# BUILD-FOLDER holds acsifs, acsentry.vxd, acsinit and acsdesk (a tree made with the test option
# ACS_TEST_CHALLENGE_INTERVAL_MS, so that the two challenges come within seconds); the PNG of each
# step goes to SHOTS-FOLDER. As root, with /dev/fuse: without /dev/fuse the day is skipped (exit
# status 77), saying why. The whole day runs on a session bus of its own (dbus-run-session).
#
# Who runs what: acsifs as root with --allow-other, the person's owner and group and a control
# socket only the group acsdesk may use; acsdesk as the system account acsdesk (made when missing)
# in a data folder that account alone owns; the display opened to that account alone; the person
# is the unprivileged account nobody. Nothing is left behind, also when the day fails.
set -euo pipefail

if [ "${1:-}" != "--inner" ]; then
  [ $# -eq 2 ] || { echo "usage: $0 BUILD-FOLDER SHOTS-FOLDER" >&2; exit 2; }
  if [ ! -c /dev/fuse ]; then
    echo "SKIP: this machine has no /dev/fuse, so drive A: cannot be mounted"
    exit 77
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "run_day.sh: runs as root (it mounts the drive and runs acsdesk as its own account)" >&2
    exit 1
  fi
  exec dbus-run-session -- bash "$0" --inner "$@"
fi
shift

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
shots=$2
person=nobody
person_group=$(id -gn "$person")

# The bring-up.
# shellcheck source=tests/e2e/bringup.sh
. "$here/bringup.sh"

trap 'e2e_teardown' EXIT
trap 'exit 130' INT TERM

e2e_make_state
python3_bin=/usr/bin/python3
"$python3_bin" "$here/day.py" prepare --backing "$E2E_BACKING"
e2e_make_data_folder admin "s3cret-day"
e2e_mount "$build" "$person" "$person_group"
e2e_display
e2e_start_desk "$build"

mkdir -p "$shots"
rm -f "$shots"/*.png
status=0
echo "s3cret-day" | "$python3_bin" "$here/day.py" play --display "$DISPLAY" --mount "$E2E_MOUNT" \
  --backing "$E2E_BACKING" --data "$E2E_DATA" --shots "$shots" --admin admin --password-stdin \
  --person "$person" --socket "$E2E_SOCKET" --desk-pid "$E2E_DESK_PID" --challenge-wait 120 || status=$?
if [ "$status" -ne 0 ]; then
  echo "---- acsdesk printed:"; cat "$E2E_STATE/acsdesk.log" || true
  echo "---- acsifs printed:"; tail -n 50 "$E2E_STATE/acsifs.log" || true
  exit "$status"
fi

# The end of the day: acsdesk has ended by itself; the clean-up leaves no mount and no process.
e2e_wait_desk_end || { echo "run_day.sh: acsdesk did not end after Выйти" >&2; exit 1; }
e2e_unmount
if grep -qF " $E2E_MOUNT " /proc/mounts; then
  echo "run_day.sh: the mount is still there after the clean-up" >&2
  exit 1
fi
left=$(e2e_processes_left)
if [ -n "$left" ]; then
  echo "run_day.sh: processes left after the clean-up: $left" >&2
  exit 1
fi
echo "run_day.sh: the day passed; its screenshots are in $shots"
