#!/usr/bin/env bash
# acsdesk on a Wayland display, through the launcher tools/acsdesk-session, on a headless weston
# that runs as the person (the person's own session), over a real mount with the driver:
#
#   wayland_test.sh BUILD CASE
#
#   roads      acsdesk starts as the account on the person's compositor and its main window is
#              painted there (a screenshot of the compositor's output, taken as the person, shows
#              it): it runs with Qt's wayland platform and no X display, although the launcher
#              was given one, which is never opened to the account; the account can connect
#              neither to the compositor's socket nor to anything in the person's runtime folder,
#              before, while and after acsdesk runs. It ends, leaving nothing of the account's
#              behind and the socket as it was, on SIGTERM (status 143), on the compositor's end
#              (the display lost), and when the launcher is killed outright.
#   refusals   what the launcher refuses on the Wayland road before it runs anything: a name that
#              is none, a name without a runtime folder, no socket, a file that is not a socket, a
#              link to the socket, a socket of root's or of the account's.
#   starter    the desktop entry's starter, run as pkexec runs it, finds the compositor socket of
#              the person (PKEXEC_UID) in /run/user/UID and runs acsdesk there, with no X grant;
#              so does the main command run through sudo, unless --display names an X display.
#              With no compositor there the starter takes the X display, opened to the account
#              while acsdesk runs and closed again after.
#   command    the main command with --wayland-display runs acsdesk on the Wayland display, with
#              the drive locked for the person, and takes it all down on SIGTERM, with no grant
#              made on the X display it was also given.
#
# BUILD is a build folder with acsifs, acsentry, acsdesk and acsinit. Needs root, /dev/fuse, weston
# with its headless backend, Qt's wayland platform (qt6-wayland) and Xvfb; exits 77 (skipped),
# saying why, without them.
set -uo pipefail
build=$(cd "$1" && pwd)
case_name=$2
top=$(cd "$(dirname "$0")/../../.." && pwd)

skip() {
  echo "skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root to mount drive A:"
[ -c /dev/fuse ] || skip "needs /dev/fuse"
for p in weston weston-screenshooter compare identify Xvfb xhost getfattr perl; do
  command -v "$p" >/dev/null || skip "needs $p (bash scripts/install-deps.sh)"
done
compgen -G '/usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so' >/dev/null ||
  skip "needs Qt's wayland platform (apt-get install qt6-wayland)"

export LC_ALL=C
unset SUDO_USER DISPLAY XAUTHORITY WAYLAND_DISPLAY WAYLAND_SOCKET XDG_RUNTIME_DIR
umask 022

ACS_ME=wayland_test
# A sanitizer build of acsdesk: what the system's libraries keep at exit is not a fault of ours.
# (Its stacks are unwound whole, so that a leak inside a plugin Qt has unloaded by then still
# names the libraries it came through.)
export LSAN_OPTIONS="suppressions=$top/tests/integration/start/lsan-wayland.supp:fast_unwind_on_malloc=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
source "$top/scripts/lib/bringup.sh"
session=$top/tools/acsdesk-session/acsdesk-session

work=$(mktemp -d /tmp/acs-wayland-test.XXXXXX)
chmod 755 "$work"
state=$work/state
shots=$build/tests/integration/start/shots
mkdir -p "$shots"
weston_pid=""
start_pid=""

cleanup() {
  if [ -n "$start_pid" ] && kill -0 "$start_pid" 2>/dev/null; then
    kill -TERM "$start_pid"
    wait "$start_pid" 2>/dev/null
  fi
  acs_teardown
  stop_weston
  if acs_mounted "$state/A"; then umount -l "$state/A"; fi
  [ -z "$made_runtime" ] || rm -rf -- "$made_runtime"
  [ -n "${ACS_KEEP:-}" ] && rm -rf /tmp/acs-wayland-kept && cp -a "$work" /tmp/acs-wayland-kept; rm -rf "$work"
}
trap cleanup EXIT
source "$top/tests/integration/start/checks.sh"

as_account() {
  setpriv --reuid=acsdesk --regid=acsdesk --init-groups --inh-caps=-all -- "$@"
}
connect_socket() {
  /usr/bin/python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' "$1"
}

acs_account_ensure || exit 1
acs_person_local acsperson || exit 1
acs_person_set acsperson || exit 1

# The person's session: a runtime folder of the person's (0700) with weston's socket in it.
xdg=$work/xdg
made_runtime=""
if [ "$case_name" = starter ]; then
  # The desktop entry's starter looks in the runtime folder systemd gives the person's session.
  xdg=/run/user/$ACS_PERSON_UID
  if [ ! -e "$xdg" ]; then
    made_runtime=$xdg
  elif compgen -G "$xdg/wayland-*" >/dev/null; then
    skip "$xdg holds a Wayland socket already"
  fi
fi
install -d -m 0700 -o acsperson -g acsperson "$xdg"
wname=wayland-acs
wsocket=$xdg/$wname
weston_log=$work/weston.log
start_weston() {
  : >"$weston_log"
  chown acsperson: "$weston_log"
  # (setpriv itself, not a function of this shell: the pid is then weston's.)
  setpriv --reuid=acsperson --regid=acsperson --clear-groups --inh-caps=-all -- \
    /usr/bin/env -i XDG_RUNTIME_DIR="$xdg" HOME="$xdg" PATH=/usr/bin:/bin weston --backend=headless-backend.so --use-pixman --socket="$wname" --width=1280 --height=1024 \
    --debug --no-config --idle-time=0 --logger-scopes=log,proto --log="$weston_log" \
    </dev/null >"$work/weston.out" 2>&1 &
  weston_pid=$!
  local i
  for ((i = 0; i < 1200; i++)); do
    [ -S "$wsocket" ] && grep -q "weston-desktop-shell" "$weston_log" && return 0
    kill -0 "$weston_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! kill -0 "$weston_pid" 2>/dev/null; then
    wait "$weston_pid" 2>/dev/null
    weston_pid=""
    skip "weston cannot run here: $(tail -n 3 "$weston_log" "$work/weston.out" | grep -v '^$' | tail -n 2 | paste -sd' ')"
  fi
  fail "weston did not make its socket within two minutes"
  return 1
}
stop_weston() {
  [ -n "$weston_pid" ] || return 0
  kill -TERM "$weston_pid" 2>/dev/null
  wait "$weston_pid" 2>/dev/null
  weston_pid=""
}
# Takes a screenshot of weston's output as the person into $1 (weston's --debug lets any client
# of the compositor take one).
screenshot() {
  local dir=$work/shot.$$ f
  rm -rf "$dir"
  install -d -m 0700 -o acsperson -g acsperson "$dir"
  (cd "$dir" && as_person /usr/bin/env -i XDG_RUNTIME_DIR="$xdg" WAYLAND_DISPLAY="$wname" \
    PATH=/usr/bin:/bin weston-screenshooter) >/dev/null 2>&1 || { rm -rf "$dir"; return 1; }
  f=$(ls "$dir"/*.png 2>/dev/null | sed -n 1p)
  [ -n "$f" ] && mv "$f" "$1"
  local status=$?
  rm -rf "$dir"
  return "$status"
}
# How often a main window of acsdesk asked for its title on the compositor (its protocol, as
# weston logs it), and whether that happened more than N times.
titles() {
  grep -ac 'set_title("Защита информации")' "$weston_log"
}
window_titled() {
  (($(titles) > ${1:-0}))
}
# Whether a screenshot differs from the empty desktop's in a window's worth of pixels (the
# desktop's clock changes a few hundred at most).
painted() {
  screenshot "$work/now.png" || return 1
  local ae
  ae=$(compare -metric AE "$work/empty.png" "$work/now.png" null: 2>&1)
  ae=${ae%% *}
  echo "$ae pixels differ from the empty desktop"
  [[ "$ae" =~ ^[0-9.e+]+$ ]] && (($(printf '%.0f' "$ae") > 20000))
}
# The acsdesk that runs in this test's data folder.
our_acsdesk() {
  local pid
  for pid in $(pgrep -u acsdesk -x acsdesk); do
    [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$state/data" ] && { echo "$pid"; return 0; }
  done
  return 1
}
# What still runs of this test's bring-up as the account, zombies aside.
account_leftovers() {
  ps -u acsdesk -o pid=,stat=,args= | awk -v s="$state" -v w="$work" '$2 !~ /^Z/ && (index($0, s) || index($0, w)) { print }'
  local pid
  for pid in $(pgrep -u acsdesk -x acsdesk); do
    [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$state/data" ] && echo "acsdesk $pid"
  done
}
display_open_to_account() {
  local hosts
  [ -n "$ACS_DISPLAY" ] || return 1
  hosts=$(DISPLAY=$ACS_DISPLAY XAUTHORITY=$ACS_XAUTHORITY xhost) && grep -q 'localuser:acsdesk' <<<"$hosts"
}
# The rights on the socket and its folder: owners, modes and every extended attribute (an access
# list among them).
rights() {
  stat -c '%n %U %G %A' "$wsocket" "$xdg"
  getfattr --absolute-names -d -m - "$wsocket" "$xdg" 2>&1
}
# The account reaches neither the compositor nor the runtime folder.
account_shut_out() {
  local what=$1 out
  if out=$(as_account /usr/bin/python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' "$wsocket" 2>&1); then
    fail "$what: the account connects to the compositor's socket"
  elif ! grep -q 'Permission denied' <<<"$out"; then
    fail "$what: the account's connection failed otherwise than with EACCES: $out"
  fi
  as_account ls "$xdg" >/dev/null 2>&1 && fail "$what: the account lists the person's runtime folder"
  [ "$(rights)" = "$rights_before" ] || fail "$what: the rights on the socket changed: $(rights)"
}
# Runs the launcher, and checks after its end that nothing of it is left.
all_down() {
  local what=$1 left
  left=$(account_leftovers)
  [ -z "$left" ] || fail "$what: processes of the account remain: $left"
  display_open_to_account && fail "$what: the X display is open to acsdesk"
  account_shut_out "$what"
}
# Waits until the launcher (ACS_DESK_PID) has ended by itself, and gives its status.
launcher_status() {
  local i
  for ((i = 0; i < 1200; i++)); do
    kill -0 "$ACS_DESK_PID" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$ACS_DESK_PID" 2>/dev/null; then
    echo "the launcher did not end; what runs of the account: $(ps -u acsdesk -o pid=,stat=,wchan:20=,args= | paste -sd';')" >&2
    acs_desk_stop
    return 255
  fi
  acs_desk_wait 2>/dev/null
}

start_weston || exit 1
rights_before=$(rights)

case "$case_name" in
  roads)
    # An X display beside it, as a Wayland session has one (Xwayland) for X programs.
    acs_display_private 1024x768 || exit 1
    account_shut_out "before the start"
    wait_for screenshot "$work/empty.png" || fail "no screenshot of the empty desktop ($waited)"
    acs_state_prepare "$build" "$state" admin --password-stdin <<<'secret12' >/dev/null ||
      fail "the state could not be prepared"
    acs_mount "$build" || exit 1

    # --- a start, ended with SIGTERM ---
    ACS_WAYLAND_DISPLAY=$wsocket acs_desk_start "$build" "$ACS_DISPLAY" "$ACS_XAUTHORITY"
    wait_for window_titled || fail "acsdesk's main window never came to the compositor ($waited; acsdesk: $(tail -n 5 "$state/log/acsdesk.log"))"
    wait_for painted || fail "acsdesk's main window was never painted ($waited)"
    cp "$work/now.png" "$shots/wayland-main.png"
    pid=$(our_acsdesk) || fail "no acsdesk runs as the account in the data folder"
    if [ -n "$pid" ]; then
      environment=$(tr '\0' '\n' <"/proc/$pid/environ")
      grep -qx 'QT_QPA_PLATFORM=wayland' <<<"$environment" || fail "acsdesk runs without QT_QPA_PLATFORM=wayland: $environment"
      grep -q '^DISPLAY=\|^XAUTHORITY=\|^WAYLAND_DISPLAY=' <<<"$environment" &&
        fail "acsdesk was given a display to connect to itself: $environment"
      private=$(sed -n 's/^HOME=//p' <<<"$environment")
      # Its one connection to the compositor, which sees it as the person's.
      grep -q "client .* rq xdg_toplevel@[0-9]*.set_title(\"Защита информации\")" "$weston_log" ||
        fail "the compositor's log does not name the window's client"
    fi
    display_open_to_account && fail "the X display was opened to acsdesk on the Wayland road"
    account_shut_out "while acsdesk runs"
    # acsdesk's start hid the drive's top-level folders (it reached the driver).
    attributes=$(getfattr --only-values -n user.DOSATTRIB "$state/backing/PUBLIC" 2>/dev/null)
    (((attributes & 2) == 2)) || fail "acsdesk did not hide the folders of drive A: (PUBLIC has the attributes ${attributes:-none})"
    as_person cat "$state/A/PUBLIC/README.TXT" >/dev/null 2>&1 && fail "the person reads drive A: while acsdesk runs locked"
    kill -TERM "$ACS_DESK_PID"
    acs_desk_wait 2>/dev/null
    status=$?
    [ "$status" = 143 ] || fail "acsdesk ended with status $status on SIGTERM, not 143 (acsdesk: $(tail -n 3 "$state/log/acsdesk.log"))"
    all_down "after SIGTERM"
    [ -n "${private:-}" ] && [ -e "$private" ] && fail "the launcher's private folder $private remains"
    kill -0 "$weston_pid" 2>/dev/null || fail "the person's compositor ended with acsdesk"

    # --- the launcher killed outright: acsdesk is told to end, and nothing is left to take back ---
    ACS_WAYLAND_DISPLAY=$wsocket acs_desk_start "$build" "$ACS_DISPLAY" "$ACS_XAUTHORITY"
    wait_for our_acsdesk || fail "the second start: no acsdesk ($waited)"
    kill -KILL "$ACS_DESK_PID"
    wait "$ACS_DESK_PID" 2>/dev/null
    ACS_DESK_PID=""
    gone() { ! our_acsdesk >/dev/null; }
    wait_for gone || fail "acsdesk outlived its killed launcher"

    all_down "after the launcher was killed"

    # --- the compositor ends under acsdesk: the display is lost ---
    shown=$(titles)
    ACS_WAYLAND_DISPLAY=$wsocket acs_desk_start "$build" "$ACS_DISPLAY" "$ACS_XAUTHORITY"
    wait_for window_titled "$shown" || fail "the third start: the main window never came ($waited)"
    stop_weston
    launcher_status
    status=$?
    ((status != 0)) || fail "acsdesk ended with status 0 when its display was lost"
    ((status != 255)) || fail "acsdesk did not end when its compositor did"
    grep -q 'The Wayland connection broke' "$state/log/acsdesk.log" ||
      fail "acsdesk's log does not say the display was lost: $(tail -n 3 "$state/log/acsdesk.log")"
    left=$(account_leftovers)
    [ -z "$left" ] || fail "after the display was lost: processes of the account remain: $left"
    display_open_to_account && fail "after the display was lost: the X display is open to acsdesk"
    ;;

  refusals)
    acs_state_prepare "$build" "$state" admin --password-stdin <<<'secret12' >/dev/null ||
      fail "the state could not be prepared"
    desk=$build/acsdesk/acsdesk
    : >"$work/plain"
    ln -s "$wsocket" "$work/link"
    rootdir=$(mktemp -d /tmp/acs-wayland-root.XXXXXX)
    /usr/bin/python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$rootdir/root-0"
    accdir=$work/acc
    install -d -m 0700 -o acsdesk -g acsdesk "$accdir"
    as_account /usr/bin/python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$accdir/acc-0"
    while IFS='|' read -r what words args; do
      [ -n "$what" ] || continue
      eval "set -- $args"
      if out=$(timeout 60 bash "$session" "$@" 2>&1 </dev/null); then
        fail "launcher, $what: it ran"
        continue
      fi
      for w in $words; do
        grep -qF -- "$w" <<<"$out" || fail "launcher, $what: the reason does not say '$w': $out"
      done
    done <<EOF
a name with a command in it|not a Wayland display name|--wayland-display 'w;touch /tmp/x' "$state/data" "$desk"
a name without a runtime folder|XDG_RUNTIME_DIR path|--wayland-display "$wname" "$state/data" "$desk"
no socket|no Wayland display at $xdg/none|--wayland-display "$xdg/none" "$state/data" "$desk"
a plain file|no Wayland display|--wayland-display "$work/plain" "$state/data" "$desk"
a link to the socket|no Wayland display|--wayland-display "$work/link" "$state/data" "$desk"
a socket of root's|belongs to root|--wayland-display "$rootdir/root-0" "$state/data" "$desk"
a socket of the account's|belongs to acsdesk|--wayland-display "$accdir/acc-0" "$state/data" "$desk"
EOF
    rm -rf "$rootdir"
    [ ! -e /tmp/x ] || fail "the display name ran a command"

    # A program that cannot show itself on the Wayland display: what Qt prints then is read back
    # as its reason. A stand-in prints Qt's own lines and ends as Qt does.
    mkdir -p "$work/fake/acsdesk"
    acs_mount "$build" || exit 1
    while IFS='|' read -r what printed ending words; do
      [ -n "$what" ] || continue
      printf '#!/bin/sh\necho "%s" >&2\n%s\n' "$printed" "$ending" >"$work/fake/acsdesk/acsdesk"
      chmod 755 "$work/fake/acsdesk/acsdesk"
      ACS_WAYLAND_DISPLAY=$wsocket acs_desk_start "$work/fake" "" "" 2>/dev/null
      acs_desk_wait 2>"$work/wait.err"
      out=$(cat "$work/wait.err")
      for w in $words; do
        grep -qF -- "$w" <<<"$out" || fail "$what: the reason does not say '$w': $out"
      done
    done <<EOF
no wayland platform plugin|qt.qpa.plugin: Could not find the Qt platform plugin \"wayland\" in \"\"|kill -ABRT \$\$|qt6-wayland apt-get
no compositor to reach|Failed to create wl_display (No such file or directory)|exit 1|compositor Wayland
EOF
    acs_unmount
    # The name is found in XDG_RUNTIME_DIR, as Wayland's clients find it.
    out=$(XDG_RUNTIME_DIR=$work timeout 60 bash "$session" --wayland-display none-0 "$state/data" "$desk" 2>&1)
    grep -qF "no Wayland display at $work/none-0" <<<"$out" || fail "a name is not looked up in XDG_RUNTIME_DIR: $out"
    all_down "after the refusals"
    ;;

  command)
    acs_display_private 1024x768 || exit 1
    acs_state_prepare "$build" "$state" admin --password-stdin <<<'secret12' >/dev/null ||
      fail "the state could not be prepared"
    bash "$top/scripts/start.sh" --build "$build" --state "$state" --person acsperson \
      --display "$ACS_DISPLAY" --xauthority "$ACS_XAUTHORITY" --wayland-display "$wsocket" \
      </dev/null >"$work/out" 2>"$work/err" &
    start_pid=$!
    wait_for window_titled || fail "the main command's acsdesk never came to the compositor (stderr: $(cat "$work/err"); $waited)"
    wait_for grep -q "acsdesk runs on the Wayland display $wsocket" "$work/out" ||
      fail "the main command does not say it runs acsdesk on the Wayland display ($waited)"
    check "acsdesk runs as the account" our_acsdesk
    as_person cat "$state/A/PUBLIC/README.TXT" >/dev/null 2>&1 && fail "the person reads drive A: while acsdesk runs locked"
    display_open_to_account && fail "the main command opened the X display to acsdesk on the Wayland road"
    account_shut_out "while the main command runs"
    kill -TERM "$start_pid"
    for ((i = 0; i < 1200; i++)); do
      kill -0 "$start_pid" 2>/dev/null || break
      sleep 0.1
    done
    wait "$start_pid"
    status=$?
    start_pid=""
    [ "$status" = 143 ] || fail "the main command ended with status $status, not 143 (stderr: $(tail -n 3 "$work/err"))"
    acs_mounted "$state/A" && fail "drive A: is still mounted after the main command's end"
    all_down "after the main command's end"
    ;;

  starter)
    # The desktop entry's starter, as the package installs it, run as pkexec runs it.
    acs_display_private 1024x768 || exit 1
    acs_state_prepare "$build" "$state" admin --password-stdin <<<'secret12' >/dev/null ||
      fail "the state could not be prepared"
    acs_mount "$build" || exit 1
    sed -e "s|@ACS_FULL_SESSION_LAUNCHER@|$session --socket $ACS_SOCKET --log $state/log/acsdesk.log|" \
      -e "s|@ACS_DATA_FOLDER@|$state/data|g" -e "s|@ACS_FULL_BINDIR@|$build/acsdesk|g" \
      "$top/packaging/acsdesk-desktop.in" >"$work/acsdesk-desktop"
    run_starter() {
      /usr/bin/env -i PATH=/usr/bin:/bin DISPLAY="$ACS_DISPLAY" XAUTHORITY="$ACS_XAUTHORITY" \
        PKEXEC_UID="$ACS_PERSON_UID" LSAN_OPTIONS="$LSAN_OPTIONS" sh "$work/acsdesk-desktop" </dev/null >"$work/starter.out" 2>&1 &
      ACS_DESK_PID=$!
    }
    # In a Wayland session: acsdesk on the compositor, the X display left alone.
    run_starter
    wait_for window_titled || fail "the starter's acsdesk never came to the compositor ($waited; $(cat "$work/starter.out"); acsdesk: $(tail -n 3 "$state/log/acsdesk.log"))"
    check "acsdesk runs as the account" our_acsdesk
    display_open_to_account && fail "the starter opened the X display to acsdesk in a Wayland session"
    account_shut_out "while the starter's acsdesk runs"
    kill -TERM "$ACS_DESK_PID"
    acs_desk_wait 2>/dev/null
    status=$?
    [ "$status" = 143 ] || fail "the starter's acsdesk ended with status $status on SIGTERM, not 143 ($(cat "$work/starter.out"))"
    all_down "after the starter's Wayland road"

    # The main command through sudo (which passes no WAYLAND_DISPLAY on) finds the same socket;
    # given an X display by name, it takes that one.
    acs_unmount
    main_command() {
      SUDO_USER=acsperson DISPLAY=$ACS_DISPLAY XAUTHORITY=$ACS_XAUTHORITY bash "$top/scripts/start.sh" \
        --build "$build" --state "$state" "$@" </dev/null >"$work/out" 2>"$work/err" &
      start_pid=$!
    }
    end_main_command() {
      kill -TERM "$start_pid"
      wait "$start_pid"
      local status=$?
      start_pid=""
      [ "$status" = 143 ] || fail "$1: the main command ended with status $status, not 143 (stderr: $(tail -n 3 "$work/err"))"
    }
    shown=$(titles)
    main_command
    wait_for grep -q "acsdesk runs on the Wayland display $wsocket" "$work/out" ||
      fail "through sudo, the main command did not take the person's Wayland display ($waited; stderr: $(cat "$work/err"))"
    wait_for window_titled "$shown" || fail "through sudo, acsdesk never came to the compositor ($waited)"
    display_open_to_account && fail "through sudo, the main command opened the X display to acsdesk in a Wayland session"
    end_main_command "through sudo"
    all_down "after the main command through sudo"
    main_command --display "$ACS_DISPLAY" --xauthority "$ACS_XAUTHORITY"
    wait_for grep -q "acsdesk runs on $ACS_DISPLAY " "$work/out" ||
      fail "with --display, the main command did not take the X display ($waited; stderr: $(cat "$work/err"))"
    wait_for display_open_to_account || fail "with --display, the X display was not opened to acsdesk ($waited)"
    end_main_command "with --display"
    all_down "after the main command with --display"
    acs_mount "$build" || exit 1

    # With no compositor of the person's: the X display, opened to the account while acsdesk runs.
    stop_weston
    run_starter
    wait_for display_open_to_account || fail "without a Wayland session the starter did not open the X display to acsdesk ($waited; $(cat "$work/starter.out"))"
    wait_for our_acsdesk || fail "without a Wayland session the starter ran no acsdesk ($waited)"
    kill -TERM "$ACS_DESK_PID"
    acs_desk_wait 2>/dev/null
    display_open_to_account && fail "the starter's X road left the display open to acsdesk"
    left=$(account_leftovers)
    [ -z "$left" ] || fail "after the starter's X road: processes of the account remain: $left"
    ;;

  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
