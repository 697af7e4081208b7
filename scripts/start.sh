#!/usr/bin/env bash
# The main command: brings up drive A: with acsdesk on the screen (as root, or with sudo).
#   1. installs what it needs on a fresh Debian 12 (scripts/install-deps.sh) and builds a Release
#      tree in build/main (acsifs, acsentry, acsdesk, acsinit);
#   2. on first use, prepares the state folder (/var/lib/acs-start unless --state DIR): acsdesk's
#      data folder, made by acsinit with the administrator's name and password, and the backing
#      folder of drive A: with a few sample folders; later starts reuse both as they are. One
#      start at a time uses a state folder (a lock in it);
#   3. mounts drive A: with acsifs and starts acsdesk on the person's display as the account acsdesk;
#   4. when acsdesk ends, however it ends, or on SIGINT, SIGTERM or SIGHUP, stops acsdesk, unmounts
#      the drive, stops the host and closes the display to the account again (exit status 130,
#      143 or 129 for the signals, acsdesk's own otherwise).
# In a Wayland session (WAYLAND_DISPLAY, --wayland-display, or through sudo a compositor socket of
# the person's) acsdesk runs on the Wayland display, where no other client reads its keys or
# reaches its windows, and no X grant is made.
# What it refuses (no display, a person who may not be one, a folder others could change, a state
# folder another start uses) it refuses before it installs or builds anything.
# Without a display, --vnc serves a private one over VNC on 127.0.0.1 and --tour plays a whole day
# on a private one, with a screenshot of each step. `start.sh --help` lists the options.
# This script parses the options and hands over to the bring-up (scripts/bringup, python3 -m
# bringup start), which does the rest in that order and supervises what it starts.
set -uo pipefail
cd "$(dirname "$0")/.."
# Build folders hold the driver module, which the host loads only from a folder nobody else can write.
umask 022
top=$(pwd)

usage() {
  cat <<'EOF'
Usage: bash scripts/start.sh [options]
Brings up drive A: guarded by acsentry with acsdesk on the display, as root (or with sudo).
  --person USER         the person at the display, whose programs the guard watches
                        (default: the user who ran sudo)
  --display DISPLAY     the person's display (default: $DISPLAY)
  --xauthority FILE     the person's X authority file (default: $XAUTHORITY, or ~USER/.Xauthority)
  --wayland-display NAME
                        run acsdesk on the person's Wayland display: the compositor's socket, a
                        path or a name in the person's runtime folder (default: $WAYLAND_DISPLAY;
                        through sudo, without --display, the person's compositor socket in
                        /run/user/UID when there is one); X is then not used
  --state DIR           the state folder (default: /var/lib/acs-start)
  --admin NAME          the administrator of a new data folder (asked when not given)
  --password-stdin      read that administrator's password from standard input's first line
  --vnc                 no display here: serve a private one with VNC on 127.0.0.1 only
  --vnc-port N          its port (default 5901)
  --vnc-password-file F read the VNC password from F's first line instead of making one
  --tour DIR            no display here: play a whole day on a private display, a screenshot of
                        each step written to DIR
  --build DIR           use the build folder DIR as it is (no installing, no building)
  -h, --help            this text
The person is never root and never the account acsdesk; with --vnc or --tour and no person
(as plain root), a local account acsperson is made to be the person.
EOF
}

fail() {
  echo "start: $*" >&2
  exit 1
}

person="" display=${DISPLAY:-} xauthority=${XAUTHORITY:-} state="" admin="" pwstdin=""
wayland=${WAYLAND_DISPLAY:-} wayland_given=0 display_given=0
vnc=0 vnc_port=5901 vnc_pwfile="" tour="" build=""
need() { [ $# -ge 2 ] || { echo "start: $1 needs a value" >&2; usage >&2; exit 2; }; }
while (($#)); do
  case "$1" in
    --person) need "$@"; person=$2; shift 2 ;;
    --display) need "$@"; display=$2; display_given=1; shift 2 ;;
    --wayland-display) need "$@"; wayland=$2; wayland_given=1; shift 2 ;;
    --xauthority) need "$@"; xauthority=$2; shift 2 ;;
    --state) need "$@"; state=$2; shift 2 ;;
    --admin) need "$@"; admin=$2; shift 2 ;;
    --password-stdin) pwstdin=--password-stdin; shift ;;
    --vnc) vnc=1; shift ;;
    --vnc-port) need "$@"; vnc_port=$2; shift 2 ;;
    --vnc-password-file) need "$@"; vnc_pwfile=$2; shift 2 ;;
    --tour) need "$@"; tour=$2; shift 2 ;;
    --build) need "$@"; build=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "start: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
[[ "$vnc_port" =~ ^[0-9]+$ ]] && ((vnc_port >= 1 && vnc_port <= 65535)) || fail "not a port: $vnc_port"
((vnc == 0)) || [ -z "$tour" ] || fail "--vnc and --tour are two different ways: give one"
((vnc == 0 || wayland_given == 0)) || fail "--vnc and --wayland-display are two different ways: give one"
[ -z "$tour" ] || ((wayland_given == 0)) || fail "--tour and --wayland-display are two different ways: give one"

# The bring-up is Python: a fresh machine without it gets it from the installer first.
if [ ! -x /usr/bin/python3 ]; then
  [ -z "$build" ] || fail "no python3: apt-get install python3"
  bash scripts/install-deps.sh || fail "installing the packages failed: see apt-get's reason above, mend it and start again"
fi
# The same process goes on (exec), so that the signals sent to this command reach the bring-up.
PYTHONPATH=$top/scripts exec /usr/bin/python3 -P -m bringup start \
  --person="$person" --display="$display" --display-given="$display_given" --xauthority="$xauthority" \
  --wayland-display="$wayland" --wayland-given="$wayland_given" --state="$state" --admin="$admin" \
  --password-stdin="$((${#pwstdin} > 0))" --vnc="$vnc" --vnc-port="$vnc_port" \
  --vnc-password-file="$vnc_pwfile" --tour="$tour" --build="$build"
