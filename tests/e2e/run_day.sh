#!/usr/bin/env bash
# The end-to-end day: brings up drive A: and acsdesk on a private X display as the main command
# does (scripts/lib/bringup.sh), plays tests/e2e/day.py through the screen, then takes it all down.
#
#   run_day.sh [--as NAME] [--person USER] [--challenge-wait SECONDS] BUILD-FOLDER SHOTS-FOLDER
#
# BUILD-FOLDER holds acsifs, acsentry.vxd, acsinit and acsdesk; the test command's is a tree made
# with ACS_TEST_CHALLENGE_INTERVAL_MS, whose challenges come within seconds, and the main
# command's --tour plays the same day on its Release tree (the driver waits for each challenge, up
# to --challenge-wait seconds, default 200). The PNG of each step goes to SHOTS-FOLDER. As root;
# without /dev/fuse the day is skipped (exit status 77), saying why. The day runs in a session of
# its own, on a session bus of its own (dbus-run-session). Its own messages begin with NAME
# (default e2e; the main command's tour gives its own).
#
# Who runs what, as the account model has it: acsifs as root with --allow-other, the person's owner
# and group, and a device socket only the group acsdesk may use; acsdesk as the system account
# acsdesk through tools/acsdesk-session, in a data folder that account alone owns, on a display
# opened to that account alone; the person (default: the local account acsperson, made when
# missing) runs the programs that try the drive. The driver reads the windows through the
# account's accessibility bus (the launcher's --a11y). Nothing is left behind, also when the day
# fails.
# The bring-up library's functions report failures by their status, which every call here checks.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

me=e2e
if [ "${1:-}" = --as ]; then me=${2:-e2e}; fi
if [ "${1:-}" != "--inner" ]; then
  if [ ! -c /dev/fuse ]; then
    echo "SKIP: this machine has no /dev/fuse, so drive A: cannot be mounted"
    exit 77
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "$me: runs as root (it mounts the drive and runs acsdesk as its own account)" >&2
    exit 1
  fi
  exec setsid --wait dbus-run-session --dbus-daemon="$here/session-bus" -- bash "$0" --inner "$@"
fi
shift

person=acsperson
challenge_wait=200
while (($#)); do
  case "$1" in
    --as) me=$2; shift 2 ;;
    --person) person=$2; shift 2 ;;
    --challenge-wait) challenge_wait=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || { echo "usage: $0 [--as NAME] [--person USER] [--challenge-wait SECONDS] BUILD-FOLDER SHOTS-FOLDER" >&2; exit 2; }
build=$(cd "$1" && pwd) || exit 1
mkdir -p "$2" || exit 1
shots=$(cd "$2" && pwd)
rm -f "$shots"/*.png
python=/usr/bin/python3
password=s3cret-day

ACS_ME=$me
# shellcheck source=scripts/lib/bringup.sh
source "$top/scripts/lib/bringup.sh"

# The processes of this session before the day: whatever is in it at the end besides them was left.
group=$(ps -o pgid= $$ | tr -d ' ')
baseline=" $(ps -eo pid=,pgid= | awk -v g="$group" '$2 == g { printf "%s ", $1 }')"
state=""

teardown() {
  set +e
  acs_teardown
  if [ -n "$state" ] && [ -d "$state" ] && ! acs_mounted "$state/A"; then rm -rf "$state"; fi
}
trap teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

acs_require_fuse || exit 1
acs_account_ensure || exit 1
if [ "$person" = acsperson ]; then acs_person_local acsperson || exit 1; fi
acs_person_set "$person" || exit 1

# acsdesk hides every folder around its working folder whose path holds keys, stats or users.
while :; do
  state=$(mktemp -d /tmp/acs-day.XXXXXX) || exit 1
  case "$state" in *keys* | *stats* | *users*) rmdir "$state" ;; *) break ;; esac
done
chmod 755 "$state"
acs_state_prepare "$build" "$state" admin --password-stdin <<<"$password" >/dev/null || exit 1
# The day's folders and files are there before acsdesk starts: it hides what it finds then.
"$python" "$here/day.py" prepare --backing "$ACS_BACKING" || exit 1
acs_mount "$build" || exit 1

acs_display_private 1280x1024 || exit 1
# The account's processes before the day, which may name the same display number.
account_before=$(pgrep -u "$ACS_ACCOUNT" | tr '\n' ' ')
export DISPLAY=$ACS_DISPLAY XAUTHORITY=$ACS_XAUTHORITY
# acsdesk with a session bus of the account's own carrying its accessibility bus, which the driver
# finds through the display.
ACS_DESK_A11Y=1 acs_desk_start "$build" "$DISPLAY" "$XAUTHORITY" || exit 1

status=0
echo "$password" | "$python" "$here/day.py" play --display "$DISPLAY" \
  --mount "$ACS_MOUNT" --backing "$ACS_BACKING" --data "$ACS_DATA" --shots "$shots" --admin admin \
  --password-stdin --person "$ACS_PERSON" --socket "$ACS_SOCKET" --desk-pid "$ACS_DESK_PID" \
  --bench "$state/bench" --challenge-wait "$challenge_wait" || status=$?
if [ "$status" -ne 0 ]; then
  echo "---- acsdesk printed:"; tail -n 50 "$ACS_LOGS/acsdesk.log" || true
  echo "---- acsifs printed:"; tail -n 50 "$ACS_LOGS/acsifs.log" || true
  exit "$status"
fi

# acsdesk has ended by itself ("Выйти"); the clean-up leaves no mount and no process.
desk_status=0
acs_desk_wait || desk_status=$?
[ "$desk_status" -eq 0 ] || { echo "$me: acsdesk ended with status $desk_status" >&2; exit 1; }
acs_unmount
if acs_mounted "$ACS_MOUNT"; then
  echo "$me: drive A: is still mounted after the clean-up" >&2
  exit 1
fi
day_display=$ACS_DISPLAY
acs_display_stop
# Nothing of the account's on the day's display outlives acsdesk (a session bus it started by
# itself would): what ends with it is given a minute to go.
for ((i = 0; i < 600; i++)); do
  # shellcheck disable=SC2086
  left=$(acs_account_processes "$day_display" $account_before)
  [ -n "$left" ] || break
  sleep 0.1
done
if [ -n "$left" ]; then
  echo "$me: processes of the account $ACS_ACCOUNT left after the clean-up: $left" >&2
  exit 1
fi
ps -eo pid=,pgid=,ppid=,comm= >"$state/processes"
left=$(awk -v g="$group" -v me=$$ -v base="$baseline" \
  '$2 == g && $1 != me && $3 != me && index(base, " " $1 " ") == 0 { printf "%s(%s) ", $1, $4 }' "$state/processes")
if [ -n "$left" ]; then
  echo "$me: processes left after the clean-up: $left" >&2
  exit 1
fi
echo "$me: the day passed; its screenshots are in $shots"
