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
set -uo pipefail
cd "$(dirname "$0")/.."
# Build folders hold the driver module, which the host loads only from a folder nobody else can write.
umask 022
top=$(pwd)
ACS_ME=start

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

source "$top/scripts/lib/bringup.sh"
acs_require_root || exit 1

private=0
if ((vnc)) || [ -n "$tour" ]; then
  private=1
  # The private displays are X ones: a Wayland display of the environment is not theirs.
  wayland=""
elif [ -z "$display" ] && [ -z "$wayland" ]; then
  echo "start: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): give --wayland-display NAME in a Wayland session, or run with --vnc to see acsdesk through VNC on 127.0.0.1, or --tour DIR to play a day on a private display with screenshots in DIR" >&2
  exit 1
fi

# The person: never root, never the account. Through sudo it is whoever ran sudo.
if [ -z "$person" ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  person=$SUDO_USER
fi
if [ -z "$person" ]; then
  if ((private)); then
    person=acsperson
    echo "start: no person given (plain root, no sudo): the local account acsperson plays the person at the private display"
  else
    fail "run as plain root, with no sudo: give the person at the display with --person USER (acsdesk guards the drive against that person's programs)"
  fi
fi
# Checked now, before anything is installed or built (the account acsperson is made later when
# it is missing).
if [ "$person" != acsperson ] || ((!private)) || getent passwd acsperson >/dev/null; then
  acs_person_set "$person" || exit 1
fi

if [ -n "$build" ]; then
  given=$build
  build=$(cd "$given" 2>/dev/null && pwd) ||
    fail "no build folder $given: give a folder the programs were built in (cmake --build DIR), or leave --build out to build build/main"
  [ -f "$build/CMakeCache.txt" ] || fail "$build is not a build folder (no CMakeCache.txt): give the folder cmake made, or leave --build out"
  built=1
else
  build=$top/build/main
  built=0
fi

if ((vnc)); then
  acs_port_free "$vnc_port" || exit 1
fi

# From here on every way out takes down what this start began, nothing more: a start refused
# below has begun nothing.
trap 'acs_teardown' EXIT
stop() {
  local what=""
  [ -n "$ACS_DESK_PID" ] && what+=", stopping acsdesk"
  [ -n "$ACS_HOST_PID" ] && what+=", unmounting drive A: and stopping the host"
  [ -n "$ACS_XVFB_PID" ] && what+=", closing the private display"
  what=${what#, }
  echo "== $1: ${what:-stopped}" >&2
  exit "$2"
}
trap 'stop SIGINT 130' INT
trap 'stop SIGTERM 143' TERM
trap 'stop SIGHUP 129' HUP

# The state folder, one start at a time. Earlier starts kept it in the build folder, where a
# habitual rm -rf build would take the accounts, the keys and the drive's files with it: such a
# state is still used where it is, with a word on how to move it.
if [ -z "$tour" ]; then
  if [ -z "$state" ]; then
    state=/var/lib/acs-start
    if [ ! -e "$state" ] && [ -d "$build/state/data" ]; then
      state=$build/state
      echo "== the state of earlier starts is in $state, inside the build folder (rm -rf build would delete it); it is used as it is. To keep it safe, move it while no start runs: mv $state /var/lib/acs-start"
    fi
  fi
  acs_state_lock "$state" || exit 1
  fresh=0
  [ -e "$ACS_LOCKED/data" ] || fresh=1
fi

if ((!built)); then
  bash scripts/install-deps.sh || fail "installing the packages failed: see apt-get's reason above, mend it and start again"
fi

# A Wayland session: the socket is found as the person's clients find it, in the person's runtime
# folder; through sudo (which passes no WAYLAND_DISPLAY on) the person's compositor is looked for
# there unless an X display was asked for.
if ((!private)) && [ -z "$wayland" ] && ((!display_given)) && [ -n "${SUDO_USER:-}" ] && [ "$person" = "$SUDO_USER" ]; then
  wayland=$(acs_wayland_find "$person") || wayland=""
fi
# An X display asked for by name is taken over a WAYLAND_DISPLAY of the environment.
((display_given == 0 || wayland_given == 1)) || wayland=""
if ((!private)) && [ -n "$wayland" ]; then
  wayland=$(acs_wayland_find "$person" "$wayland") || exit 1
fi

# The person's X display, before the build.
if ((!private)) && [ -z "$wayland" ]; then
  command -v xhost >/dev/null || fail "no xhost: apt-get install x11-xserver-utils"
  if [ -z "$xauthority" ] && [ -n "${SUDO_USER:-}" ]; then
    home=$(getent passwd "$person" | cut -d: -f6)
    [ -f "$home/.Xauthority" ] && xauthority=$home/.Xauthority
  fi
  if ! out=$(DISPLAY=$display XAUTHORITY=$xauthority xhost 2>&1); then
    fail "cannot open the display $display (${out%%$'\n'*}): give the person's X authority file with --xauthority FILE, or use --vnc"
  fi
fi

if ((!built)); then
  if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "== configuring the Release tree ($build); the first build takes some minutes"
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DACS_BENCH=OFF >/dev/null ||
      fail "cmake could not configure $build (its reason is above)"
  fi
  echo "== building acsifs, acsentry, acsdesk and acsinit ($build)"
  cmake --build "$build" --target acsifs acsentry acsdesk acsinit ||
    fail "the build failed (its reason is above; run: cmake --build $build)"
fi
acs_trusted_folder "$build" || exit 1

if [ -n "$tour" ]; then
  mkdir -p "$tour" || fail "cannot make $tour"
  tour=$(cd "$tour" && pwd)
  acs_require_fuse || exit 1
  acs_account_ensure || exit 1
  if [ "$person" = acsperson ]; then acs_person_local acsperson || exit 1; fi
  acs_person_set "$person" || exit 1
  trap - EXIT INT TERM HUP
  exec bash "$top/tests/e2e/run_day.sh" --as start --person "$person" --challenge-wait 200 "$build" "$tour"
fi

acs_require_fuse || exit 1
acs_account_ensure || exit 1
if [ "$person" = acsperson ] && ((private)); then acs_person_local acsperson || exit 1; fi
acs_person_set "$person" || exit 1

if [ ! -e "$ACS_LOCKED/data" ] && [ -z "$admin" ]; then
  if [ -n "$pwstdin" ] || [ ! -t 0 ]; then
    fail "a new data folder needs its administrator: give --admin NAME"
  fi
  read -r -p "Administrator of the new data folder (a name): " admin || exit 1
fi
acs_state_prepare "$build" "$ACS_LOCKED" "$admin" $pwstdin || exit 1
if ((fresh)); then
  echo "== the state of the starts (acsdesk's accounts, keys and event log, drive A:'s files) is kept in $ACS_STATE; later starts reuse it (another folder: --state DIR)"
fi

acs_mount "$build" || exit 1
echo "== drive A: is mounted at $ACS_MOUNT (backing folder $ACS_BACKING, socket $ACS_SOCKET)"

if ((private)); then
  acs_display_private || exit 1
  display=$ACS_DISPLAY xauthority=$ACS_XAUTHORITY
  if ((vnc)); then
    pwfile=$ACS_DISPLAY_DIR/vnc.pass
    (umask 077 && touch "$pwfile")
    if [ -n "$vnc_pwfile" ]; then
      head -n 1 "$vnc_pwfile" >"$pwfile" 2>/dev/null && [ -s "$pwfile" ] || fail "cannot read a password from $vnc_pwfile"
      shown="(the first line of $vnc_pwfile)"
    else
      # VNC passwords count 8 characters: 8 letters and digits out of 48 random bytes (a fixed
      # read, so no reader stops a writer short).
      shown=$(head -c 48 /dev/urandom | base64 -w 0 | tr -dc 'A-Za-z0-9')
      shown=${shown:0:8}
      echo "$shown" >"$pwfile"
    fi
    acs_vnc_start "$vnc_port" "$pwfile" || exit 1
    # The host's name is worked out before anything is printed (hostname -f may wait on the
    # resolver), so that the three lines come out in one write.
    host=$(hostname -f 2>/dev/null || hostname)
    printf '%s\n' "== acsdesk is served over VNC on 127.0.0.1:$vnc_port only, password: $shown" \
      "   from another machine: ssh -N -L $vnc_port:127.0.0.1:$vnc_port $(id -un)@$host" \
      "   then point a VNC viewer at localhost:$vnc_port"
  fi
fi

if [ -n "$wayland" ]; then
  ACS_WAYLAND_DISPLAY=$wayland acs_desk_start "$build" "" "" || exit 1
  display="the Wayland display $wayland"
else
  acs_desk_start "$build" "$display" "$xauthority" || exit 1
fi
echo "== acsdesk runs on $display as the account $ACS_ACCOUNT; drive A: is guarded for $ACS_PERSON. End it with Файл → Выйти (an administrator's password) or Ctrl-C here."
acs_desk_wait
status=$?
echo "== acsdesk ended (status $status): unmounting drive A: and stopping the host"
acs_teardown
trap - EXIT
echo "== done"
exit "$status"
