#!/usr/bin/env bash
# The hostile person's road: the person at the display, with an unprivileged account of their
# own (acshostile), tries every way around the guard that the desktop leaves them, while a program
# of theirs polls drive A: all the while. tests/e2e/hostile.py plays the road; this script brings up
# what it shares with the main command (the account acsdesk, the state folder, a private X display
# opened to the person) and takes it all down afterwards, also when the road fails.
#
#   run_hostile.sh BUILD-FOLDER SHOTS-FOLDER
#
# BUILD-FOLDER is the end-to-end tree (acsifs, acsentry.vxd, acsinit, acsdesk, acsifs-removable,
# built with a challenge interval of seconds). As root; without /dev/fuse the road is skipped
# (exit status 77), saying why. It runs in a session of its own, on a session bus of its own.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

if [ "${1:-}" != "--inner" ]; then
  if [ ! -c /dev/fuse ]; then
    echo "SKIP: this machine has no /dev/fuse, so drive A: cannot be mounted"
    exit 77
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "run_hostile.sh: runs as root (it mounts the drive and runs acsdesk as its own account)" >&2
    exit 1
  fi
  exec setsid --wait dbus-run-session -- bash "$0" --inner "$@"
fi
shift
[ $# -eq 2 ] || { echo "usage: $0 BUILD-FOLDER SHOTS-FOLDER" >&2; exit 2; }
build=$(cd "$1" && pwd) || exit 1
mkdir -p "$2" || exit 1
shots=$(cd "$2" && pwd)
rm -f "$shots"/*.png
password=s3cret-road
person=acshostile

ACS_ME=hostile
# shellcheck source=scripts/lib/bringup.sh
source "$top/scripts/lib/bringup.sh"

state="" work=""
teardown() {
  set +e
  acs_teardown
  if [ -n "$state" ] && [ -d "$state" ] && ! acs_mounted "$state/A"; then rm -rf "$state"; fi
  [ -n "$work" ] && rm -rf "$work"
}
trap teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

acs_require_fuse || exit 1
acs_account_ensure || exit 1
acs_person_local "$person" || exit 1
acs_person_set "$person" || exit 1

# acsdesk hides every folder around its working folder whose path holds keys, stats or users.
while :; do
  state=$(mktemp -d /tmp/acs-hostile.XXXXXX) || exit 1
  case "$state" in *keys* | *stats* | *users*) rmdir "$state" ;; *) break ;; esac
done
chmod 755 "$state"
work=$(mktemp -d /tmp/acs-hostile-work.XXXXXX) || exit 1
chmod 755 "$work"
acs_state_prepare "$build" "$state" admin --password-stdin <<<"$password" >/dev/null || exit 1
/usr/bin/python3 "$here/hostile.py" prepare --backing "$ACS_BACKING" || exit 1

acs_display_private 1280x1024 || exit 1
export DISPLAY=$ACS_DISPLAY XAUTHORITY=$ACS_XAUTHORITY

echo "$password" | /usr/bin/python3 "$here/hostile.py" road --top "$top" --build "$build" --state "$state" \
  --work "$work" --display "$ACS_DISPLAY" --xauthority "$ACS_XAUTHORITY" --person "$ACS_PERSON" \
  --admin admin --password-stdin --shots "$shots"
