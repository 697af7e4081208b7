#!/usr/bin/env bash
# Tests of the main command, scripts/start.sh, on a private X server with no person typing:
#
#   start_test.sh BUILD CASE
#
#   run        a start brings up drive A: with acsdesk on the display as the account acsdesk: the
#              drive is mounted and locked for the person, who can neither read the data folder
#              nor connect to the device socket; SIGTERM takes it all down. A second start keeps
#              the state and ends by itself when acsdesk crashes; a third ends when the main
#              window is closed, a fourth (as through sudo) on SIGINT. After each: no mount, no process, the display
#              closed to the account again.
#   vnc        --vnc serves acsdesk's private display on the loopback only, behind VNC's password,
#              prints the ssh tunnel to it, and is gone after SIGTERM; a port taken is refused.
#   a11y       with ACS_DESK_A11Y=1 root's AT-SPI clients find acsdesk, and its buses end with it.
#   launcher   what tools/acsdesk-session refuses before it runs anything: no display or a name
#              that is none, no account, a data folder that is not the account's alone, a program
#              someone else could replace, a display it cannot open, a caller that is not root.
#   refusals   what the command refuses before it starts anything, each with its one-line reason
#              and the way to mend it: no display, no person, a person who may not be one, a
#              display it cannot open, a new data folder without its administrator, a mount point
#              in use and a dead mount.
#
# BUILD is a build folder with acsifs, acsentry, acsdesk and acsinit. Needs root, /dev/fuse and
# Xvfb; exits 77 (skipped) without them.
set -uo pipefail
build=$(cd "$1" && pwd)
case_name=$2
top=$(cd "$(dirname "$0")/../../.." && pwd)
start=$top/scripts/start.sh

[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root to mount drive A:"; exit 77; }
[ -c /dev/fuse ] || { echo "skipped: needs /dev/fuse"; exit 77; }
for p in Xvfb xwininfo xdotool openbox; do
  command -v "$p" >/dev/null || { echo "skipped: needs $p (bash scripts/install-deps.sh)"; exit 77; }
done

# The case state runs in a private mount namespace of its own.
if [ "$case_name" = state ] && [ -z "${ACS_START_TEST_NAMESPACE:-}" ]; then
  command -v unshare >/dev/null || { echo "skipped: needs unshare"; exit 77; }
  ACS_START_TEST_NAMESPACE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi
# The namespace keeps no copy of another test's drive, which would keep that drive's host waiting.
if [ -n "${ACS_START_TEST_NAMESPACE:-}" ]; then
  bash "$top/tests/support/drop_inherited_drives.sh" || exit 1
fi

export LC_ALL=C
unset SUDO_USER DISPLAY XAUTHORITY
set -m # the commands started in the background get SIGINT like one run from a terminal
umask 022

ACS_ME=start_test
# A sanitizer build of acsdesk: what the system's libraries keep at exit is not a fault of ours.
export LSAN_OPTIONS="suppressions=$top/tests/integration/start/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
source "$top/scripts/lib/bringup.sh"

work=$(mktemp -d /tmp/acs-start-test.XXXXXX)
chmod 755 "$work"
state=$work/state
fixture_pid=""
start_pid=""

cleanup() {
  if [ -n "$fixture_pid" ]; then kill -KILL "$fixture_pid" 2>/dev/null; wait "$fixture_pid" 2>/dev/null; fi
  if [ -n "$start_pid" ] && kill -0 "$start_pid" 2>/dev/null; then
    kill -TERM "$start_pid"
    wait "$start_pid" 2>/dev/null
  fi
  if acs_mounted "$state/A"; then umount -l "$state/A"; fi
  acs_display_stop
  rm -rf "$work"
}
trap cleanup EXIT
source "$top/tests/integration/start/checks.sh"

refused() { # refused DESCRIPTION COMMAND...: the command fails with "Permission denied"
  local what=$1 out
  shift
  if out=$("$@" 2>&1); then
    fail "$what: it went through"
  elif ! grep -q 'Permission denied' <<<"$out"; then
    fail "$what: refused otherwise than with EACCES: $out"
  fi
}
# Whether acsdesk's main window is on the display; otherwise says what is there. (The tree is
# read whole before it is searched: a reader that stops at the match kills xwininfo with SIGPIPE.)
window_shown() {
  local tree status
  tree=$(DISPLAY=$ACS_DISPLAY XAUTHORITY=$ACS_XAUTHORITY LC_ALL=C.UTF-8 xwininfo -root -tree 2>&1)
  status=$?
  ((status == 0)) || { echo "xwininfo failed (status $status): $tree"; return 1; }
  [[ "$tree" == *'"Защита информации"'* ]] && return 0
  echo "no window \"Защита информации\"; the named windows: $(grep -o '^ *0x[0-9a-f]* "[^"]*"' <<<"$tree" | sed 's/^ *0x[0-9a-f]* //' | sort -u | paste -sd' ')"
  return 1
}
drive_locked() {
  ! as_person cat "$state/A/PUBLIC/README.TXT"
}
display_open_to_account() {
  local hosts
  hosts=$(DISPLAY=$ACS_DISPLAY XAUTHORITY=$ACS_XAUTHORITY xhost) && grep -qx 'SI:localuser:acsdesk' <<<"$hosts"
}
connect_socket() {
  /usr/bin/python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' "$1"
}
# The acsdesk that runs in this test's data folder (there may be others on the machine).
our_acsdesk() {
  local pid
  for pid in $(pgrep -u acsdesk -x acsdesk); do
    [ "$(readlink "/proc/$pid/cwd")" = "$state/data" ] && { echo "$pid"; return 0; }
  done
  return 1
}
# What still runs of this test's bring-up (zombies left to a PID 1 that does not reap aside).
# Only processes of this test's mount namespace count: another run of the case state, in a
# namespace of its own, uses the same paths.
leftovers() {
  local s=${1:-$state} line pid ns
  ns=$(readlink /proc/$$/ns/mnt)
  while read -r line; do
    pid=${line%% *}
    [ "$(readlink "/proc/$pid/ns/mnt" 2>/dev/null)" = "$ns" ] && echo "$line"
  done < <(ps -eo pid=,stat=,args= | awk -v s="$s" '$2 !~ /^Z/ && index($0, s) && !/awk/ { sub(/^ +/, ""); print }')
  for pid in $(pgrep -u acsdesk -x acsdesk); do
    [ "$(readlink "/proc/$pid/ns/mnt" 2>/dev/null)" = "$ns" ] || continue
    [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$s/data" ] && echo "acsdesk $pid"
  done
}
# Processes of the account on this test's display (acsdesk, and what it started, such as a session
# bus of its own that would outlive it).
account_on_display() {
  local left
  # shellcheck disable=SC2086
  left=$(acs_account_processes "$ACS_DISPLAY" $account_before)
  [ -n "$left" ] && echo "$left"
}
all_down() {
  local what=$1 state_dir=${2:-$state}
  acs_mounted "$state_dir/A" && fail "$what: drive A: is still mounted"
  local left
  left=$(leftovers "$state_dir")
  [ -z "$left" ] || fail "$what: processes remain: $left"
  display_open_to_account && fail "$what: the display is still open to acsdesk"
  # What ends with acsdesk is given its time to go.
  wait_for not account_on_display || fail "$what: processes of the account remain on the display: $(account_on_display)"
}
not() { ! "$@"; }
# Takes a screenshot into the build folder, where it can be looked at after the run.
screenshot() {
  local shots=$build/tests/integration/start/shots
  mkdir -p "$shots"
  if command -v import >/dev/null; then
    DISPLAY=$ACS_DISPLAY XAUTHORITY=$ACS_XAUTHORITY import -window root "$shots/$1.png" ||
      fail "no screenshot $1"
  fi
}
# Starts the main command in the background on the test's display, its standard input from
# $work/in; its pid is in $start_pid.
start_bg() {
  bash "$start" --build "$build" --state "$state" --person acsperson \
    --display "$ACS_DISPLAY" --xauthority "$ACS_XAUTHORITY" "$@" <"$work/in" >"$work/out" 2>"$work/err" &
  start_pid=$!
}
# Closes acsdesk's main window as a person would, with Alt+F4 through the window manager. On a
# loaded machine the key can reach the window manager before the window has the focus: then
# acsdesk still runs after a while, and the key is given again. (Whether it runs is asked of the
# process table: a walk of the window tree fails now and then while windows come and go.)
close_main_window() {
  local i j wid
  for ((i = 0; i < 10; i++)); do
    our_acsdesk >/dev/null || return 0
    wid=$(DISPLAY=$ACS_DISPLAY XAUTHORITY=$ACS_XAUTHORITY LC_ALL=C.UTF-8 \
      xdotool search --onlyvisible --name '^Защита информации$' 2>/dev/null)
    wid=${wid%%$'\n'*}
    if [ -n "$wid" ]; then
      DISPLAY=$ACS_DISPLAY XAUTHORITY=$ACS_XAUTHORITY xdotool windowactivate --sync "$wid" 2>/dev/null &&
        DISPLAY=$ACS_DISPLAY XAUTHORITY=$ACS_XAUTHORITY xdotool key --clearmodifiers alt+F4 2>/dev/null
    fi
    for ((j = 0; j < 100; j++)); do
      our_acsdesk >/dev/null || return 0
      sleep 0.1
    done
  done
  return 1
}
# Waits (two minutes at most) for the main command and checks its exit status.
expect_end() {
  local want=$1 what=$2 got i
  for ((i = 0; i < 1200; i++)); do
    kill -0 "$start_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$start_pid" 2>/dev/null; then
    fail "$what: the main command did not end; stopping it (what runs: $(leftovers | tr '\n' ';'))"
    screenshot "did-not-end"
    kill -TERM "$start_pid"
  fi
  wait "$start_pid"
  got=$?
  [ "$got" = "$want" ] ||
    fail "$what: exit status $got, not $want (stderr: $(tail -n 3 "$work/err"); acsdesk: $(tail -n 3 "$state/log/acsdesk.log"))"
}
# Runs the main command to its end and checks it failed with one line naming every word given.
expect_refusal() {
  local what=$1
  shift
  local words=() arg
  while [ "$1" != -- ]; do words+=("$1"); shift; done
  shift
  # A start that is not refused would run until acsdesk ends: a minute is more than enough.
  if timeout -s TERM 60 "$@" >"$work/out" 2>"$work/err" </dev/null; then
    fail "$what: it succeeded"
    return
  fi
  local lines
  lines=$(grep -c . "$work/err")
  [ "$lines" = 1 ] || fail "$what: $lines lines of reason, not one: $(cat "$work/err")"
  for arg in "${words[@]}"; do
    grep -qF -- "$arg" "$work/err" || fail "$what: the reason does not say '$arg': $(cat "$work/err")"
  done
}

acs_account_ensure || exit 1
acs_person_local acsperson || exit 1
acs_person_set acsperson || exit 1
acs_display_private 1024x768 || exit 1
# The account's processes before the test, which may name the same display number.
account_before=$(pgrep -u acsdesk | tr '\n' ' ')

case "$case_name" in
  run)
    # --- first start: a new state ---
    printf 'secret12\n' >"$work/in"
    start_bg --admin admin --password-stdin
    wait_for window_shown || fail "acsdesk's main window did not show (stderr: $(cat "$work/err"); $waited)"
    wait_for drive_locked || fail "drive A: was not locked for the person ($waited)"
    check "drive A: is mounted" acs_mounted "$state/A"
    check "acsdesk runs as the account acsdesk" our_acsdesk
    check "the display is open to acsdesk while it runs" display_open_to_account
    refused "the person reads a file of drive A:" as_person cat "$state/A/PUBLIC/README.TXT"
    refused "the person lists a folder of drive A:" as_person ls "$state/A/USERS"
    refused "the person lists the data folder" as_person ls "$state/data"
    refused "the person reads users.lst" as_person cat "$state/data/users/users.lst"
    refused "the person reads keys.lst" as_person cat "$state/data/keys/keys.lst"
    refused "the person connects to the device socket" as_person /usr/bin/python3 -c \
      'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' "$state/run/acsifs.sock"
    check "the account acsdesk connects to the device socket" \
      setpriv --reuid=acsdesk --regid=acsdesk --init-groups /usr/bin/python3 -c \
      'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' "$state/run/acsifs.sock"
    check "the data folder is the account's, 0700" test "$(stat -c '%U %a' "$state/data")" = "acsdesk 700"
    check "the backing folder is root's, 0700" test "$(stat -c '%U %a' "$state/backing")" = "root 700"
    for f in "${sample_folders[@]}"; do
      check "the sample folder $f is on the drive" test -d "$state/backing/$f"
    done
    screenshot start-first
    kill -TERM "$start_pid"
    expect_end 143 "SIGTERM"
    all_down "after SIGTERM"

    # --- second start: the same state, no administrator asked; ended by a crash of acsdesk ---
    echo "kept" >"$state/backing/PUBLIC/KEEP.TXT"
    sums() { (cd "$state" && find data backing -type f -print0 | sort -z | xargs -0 sha256sum); }
    before=$(sums)
    : >"$work/in"
    start_bg
    wait_for window_shown || fail "second start: acsdesk's main window did not show (stderr: $(cat "$work/err"); $waited)"
    wait_for drive_locked || fail "second start: drive A: was not locked for the person ($waited)"
    grep -q acsinit "$work/out" "$work/err" && fail "second start: acsinit ran again"
    screenshot start-second
    pid=$(our_acsdesk) || fail "second start: no acsdesk"
    [ -n "$pid" ] && kill -KILL "$pid"
    expect_end 137 "a crash of acsdesk"
    all_down "after a crash of acsdesk"
    after=$(sums)
    [ "$before" = "$after" ] || fail "the second start changed the state: $(diff <(echo "$before") <(echo "$after"))"

    # --- third start, ended by closing acsdesk's main window through the window manager ---
    start_bg
    wait_for window_shown || fail "third start: acsdesk's main window did not show ($waited)"
    close_main_window || fail "the main window could not be closed with Alt+F4"
    expect_end 0 "the main window's close"
    all_down "after the main window's close"

    # --- fourth start, as through sudo (the person is who ran it), ended with SIGINT ---
    SUDO_USER=acsperson bash "$start" --build "$build" --state "$state" \
      --display "$ACS_DISPLAY" --xauthority "$ACS_XAUTHORITY" </dev/null >"$work/out" 2>"$work/err" &
    start_pid=$!
    wait_for window_shown || fail "fourth start: acsdesk's main window did not show (stderr: $(cat "$work/err"); $waited)"
    check "through sudo, drive A: is shown as the person's" test "$(stat -c %U "$state/A")" = acsperson
    # The line comes after acsdesk was started, maybe after its window showed.
    wait_for grep -q "guarded for acsperson" "$work/out" || fail "through sudo, the person is not who ran sudo ($waited)"
    # To the whole process group, as a terminal's Ctrl-C.
    kill -INT -- "-$start_pid"
    expect_end 130 "SIGINT"
    all_down "after SIGINT"
    ;;

  refusals)
    expect_refusal "no display" "no display" "--vnc" "--tour" -- \
      bash "$start" --build "$build" --state "$state"
    expect_refusal "plain root with no person" "--person" -- \
      bash "$start" --build "$build" --state "$state" --display "$ACS_DISPLAY"
    expect_refusal "root as the person" "must not be root" -- \
      bash "$start" --build "$build" --state "$state" --display "$ACS_DISPLAY" \
      --xauthority "$ACS_XAUTHORITY" --person root
    expect_refusal "the account as the person" "must not be acsdesk" -- \
      bash "$start" --build "$build" --state "$state" --display "$ACS_DISPLAY" \
      --xauthority "$ACS_XAUTHORITY" --person acsdesk
    expect_refusal "an unknown person" "no account" "--person" -- \
      bash "$start" --build "$build" --state "$state" --display "$ACS_DISPLAY" \
      --xauthority "$ACS_XAUTHORITY" --person no-such-person-here
    expect_refusal "a display without its cookie" "cannot open the display" "--xauthority" -- \
      bash "$start" --build "$build" --state "$state" --display "$ACS_DISPLAY" --person acsperson
    expect_refusal "--vnc with --tour" "--vnc" "--tour" -- \
      bash "$start" --build "$build" --state "$state" --vnc --tour "$work/tour"
    expect_refusal "a new data folder without its administrator" "--admin" -- \
      bash "$start" --build "$build" --state "$state" --display "$ACS_DISPLAY" \
      --xauthority "$ACS_XAUTHORITY" --person acsperson --password-stdin
    mkdir -p "$work/open-state"
    chmod 777 "$work/open-state"
    expect_refusal "a state folder anybody may write" "writable by root only" "chmod 755" -- \
      bash "$start" --build "$build" --state "$work/open-state" --display "$ACS_DISPLAY" \
      --xauthority "$ACS_XAUTHORITY" --person acsperson --admin admin --password-stdin
    [ -e "$work/open-state/data" ] && fail "a start in a state folder anybody may write made a data folder"
    mkdir -p "$work/open"
    chmod 777 "$work/open"
    ln -s "$build" "$work/open/build"
    expect_refusal "a build folder in a folder anybody may write" "$work/open may be changed" "/opt/acs" -- \
      bash "$start" --build "$work/open/build" --state "$state" --display "$ACS_DISPLAY" \
      --xauthority "$ACS_XAUTHORITY" --person acsperson
    expect_refusal "a build folder that is not there" "no build folder $work/no-such-build" -- \
      bash "$start" --build "$work/no-such-build" --state "$state" --display "$ACS_DISPLAY" \
      --xauthority "$ACS_XAUTHORITY" --person acsperson
    # Without --build the command would install and build first: a bad person is refused before.
    expect_refusal "an unknown person, before the build" "no account no-such-person-here" -- \
      bash "$start" --state "$state" --display "$ACS_DISPLAY" --xauthority "$ACS_XAUTHORITY" \
      --person no-such-person-here
    grep -q '== ' "$work/out" && fail "an unknown person was refused only after: $(cat "$work/out")"
    expect_refusal "a VNC port that is none" "not a port" -- \
      bash "$start" --build "$build" --state "$state" --vnc --vnc-port 70000
    [ -e "$state/data" ] && fail "a refused start left a data folder"

    # A mount point in use, then a dead mount: a bare host of the test's own on the state's A.
    printf 'secret12\n' | ACS_ME=start_test acs_state_prepare "$build" "$state" admin --password-stdin >/dev/null ||
      fail "the state could not be prepared"
    mkdir -p "$work/other"
    chmod 700 "$work/other"
    "$build/acsifs/program/acsifs" --foreground --no-socket "$work/other" "$state/A" >/dev/null 2>&1 &
    fixture_pid=$!
    wait_for acs_mounted "$state/A" || fail "the fixture host did not mount ($waited)"
    expect_refusal "a mount point in use" "in use" "fusermount3 -u" -- \
      bash "$start" --build "$build" --state "$state" --display "$ACS_DISPLAY" \
      --xauthority "$ACS_XAUTHORITY" --person acsperson
    kill -KILL "$fixture_pid"
    wait "$fixture_pid" 2>/dev/null
    fixture_pid=""
    expect_refusal "a dead mount" "dead mount" "umount -l $state/A" -- \
      bash "$start" --build "$build" --state "$state" --display "$ACS_DISPLAY" \
      --xauthority "$ACS_XAUTHORITY" --person acsperson
    umount -l "$state/A"
    [ -z "$(leftovers)" ] || fail "a refused start left processes: $(leftovers)"
    ;;

  vnc)
    # A free port, and a listener of the test's own on another one. The free one is let go before
    # the command binds it: it is picked below the kernel's range of ports for outgoing
    # connections and for bind(0) (the listener's among them), where no other socket is given it
    # in the meantime.
    port=$(/usr/bin/python3 -c 'import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for p in random.sample(range(10000, min(low, 32768)), 200):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p))
    except OSError:
        continue
    print(p)
    break')
    [ -n "$port" ] || fail "no free port below the ephemeral range"
    /usr/bin/python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1); print(s.getsockname()[1], flush=True)
time.sleep(600)' >"$work/taken" &
    fixture_pid=$!
    wait_for grep -q . "$work/taken"
    taken=$(cat "$work/taken")
    expect_refusal "a VNC port taken" "port $taken" "is taken" "--vnc-port" -- \
      bash "$start" --build "$build" --state "$state" --vnc --vnc-port "$taken"
    kill "$fixture_pid"
    wait "$fixture_pid" 2>/dev/null
    fixture_pid=""
    [ -z "$(leftovers)" ] || fail "a refused VNC start left processes: $(leftovers)"

    printf 'secret12\n' | acs_state_prepare "$build" "$state" admin --password-stdin >/dev/null ||
      fail "the state could not be prepared"
    printf 'vncpass1\n' >"$work/vnc.pass"
    bash "$start" --build "$build" --state "$state" --vnc --vnc-port "$port" \
      --vnc-password-file "$work/vnc.pass" </dev/null >"$work/out" 2>"$work/err" &
    start_pid=$!
    listening() { grep -q "127.0.0.1:$port only" "$work/out"; }
    wait_for listening || fail "the VNC server did not say it listens (stderr: $(cat "$work/err"); $waited)"
    wait_for grep -q "ssh -N -L $port:127.0.0.1:$port" "$work/out" || fail "the ssh tunnel line is not printed ($waited)"
    check "the password file is left as it was" grep -qx vncpass1 "$work/vnc.pass"
    # The server speaks RFB on 127.0.0.1 and offers VNC authentication (2) alone.
    security=$(/usr/bin/python3 -c 'import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30)
def take(n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            sys.exit("the server closed the connection")
        b += c
    return b
take(12)
s.sendall(b"RFB 003.008\n")
print(list(take(take(1)[0])))' "$port" 2>&1)
    [ "$security" = "[2]" ] || fail "the VNC server offers the security types $security, not [2]"
    listeners=$(ss -Hltn "sport = :$port" | awk '{ print $4 }' | sort | paste -sd' ')
    case " $listeners " in
      *" 0.0.0.0:"* | *" *:"* | *" [::]:"*) fail "the VNC server listens beyond the loopback: $listeners" ;;
    esac
    wait_for drive_locked || fail "the VNC start did not lock drive A: for the person ($waited)"
    kill -TERM "$start_pid"
    expect_end 143 "SIGTERM to a VNC start"
    all_down "after a VNC start"
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && fail "the VNC server still listens after the end"
    ;;

  a11y)
    # With ACS_DESK_A11Y=1 acsdesk is on an accessibility bus that root's AT-SPI clients find
    # through the display; the buses end with it.
    /usr/bin/python3 -c 'import pyatspi' 2>/dev/null || { echo "skipped: needs python3-pyatspi"; exit 77; }
    printf 'secret12\n' | acs_state_prepare "$build" "$state" admin --password-stdin >/dev/null ||
      fail "the state could not be prepared"
    : >"$work/in"
    ACS_DESK_A11Y=1 start_bg
    wait_for window_shown || fail "acsdesk's main window did not show (stderr: $(cat "$work/err"); $waited)"
    on_bus() {
      DISPLAY=$ACS_DISPLAY XAUTHORITY=$ACS_XAUTHORITY timeout 20 /usr/bin/python3 -c '
import pyatspi, sys
sys.exit(0 if any(a is not None and a.name == "acsdesk" for a in pyatspi.Registry.getDesktop(0)) else 1)'
    }
    wait_for on_bus || fail "acsdesk is not on the accessibility bus ($waited)"
    bus=$(DISPLAY=$ACS_DISPLAY XAUTHORITY=$ACS_XAUTHORITY xprop -root AT_SPI_BUS | sed -n 's/.*unix:path=\([^,"]*\).*/\1/p')
    runtime=${bus%/at-spi/*}
    [ -n "$runtime" ] || fail "no accessibility bus named on the display"
    kill -TERM "$start_pid"
    expect_end 143 "SIGTERM with the accessibility bus"
    all_down "after a start with the accessibility bus"
    if [ -n "$runtime" ]; then
      left=$(ps -u acsdesk -o pid=,stat=,args= | awk -v r="$runtime" '$2 !~ /^Z/ && index($0, r)')
      [ -z "$left" ] || fail "the account's buses remain: $left"
      check "the launcher's private folder is gone" test ! -e "$runtime"
    fi
    ;;

  launcher)
    # What the launcher refuses before it runs anything, each with its reason.
    session=$top/tools/acsdesk-session/acsdesk-session
    acs_state_prepare "$build" "$state" admin --password-stdin <<<'secret12' >/dev/null ||
      fail "the state could not be prepared"
    desk=$build/acsdesk/acsdesk
    mkdir -p "$work/bad/data" "$work/open" && chown acsdesk: "$work/bad/data" && chmod 755 "$work/bad/data"
    chmod 777 "$work/open"
    cp "$desk" "$work/open/acsdesk"
    cp "$desk" "$work/mine"
    chown acsperson "$work/mine"
    mkdir -p "$work/rootdata" && chmod 700 "$work/rootdata"
    D=(--display "$ACS_DISPLAY" --xauthority "$ACS_XAUTHORITY")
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
    done <<EOF2
no display|no display --display|"$state/data" "$desk"
a display name with a command in it|not a display name|--display ':0;touch /tmp/x' "$state/data" "$desk"
an account that does not exist|no account|"\${D[@]}" --account no-such-account "$state/data" "$desk"
no data folder|no data folder acsinit|"\${D[@]}" "$work/none" "$desk"
a data folder others may read|0700 chown|"\${D[@]}" "$work/bad/data" "$desk"
a data folder of root's|0700 chown|"\${D[@]}" "$work/rootdata" "$desk"
no program|no program|"\${D[@]}" "$state/data" "$work/none/acsdesk"
a program the person owns|belong to root|"\${D[@]}" "$state/data" "$work/mine"
a program in a folder anybody may write|writable by root only|"\${D[@]}" "$state/data" "$work/open/acsdesk"
a display it cannot open|cannot open the display --xauthority|--display "$ACS_DISPLAY" "$state/data" "$desk"
EOF2
    check "the launcher refuses to run as another user than root" \
      test "$(as_person bash "$session" "${D[@]}" "$state/data" "$desk" 2>&1)" = "acsdesk-session: must run as root (it runs acsdesk as the account 'acsdesk')"
    display_open_to_account && fail "a refused launch left the display open to acsdesk"
    [ ! -e /tmp/x ] || fail "the display name ran a command"

    # A program that cannot show itself: what Qt prints then is read back as its reason. A stand-in
    # prints Qt's own lines and ends as Qt does (abort).
    mkdir -p "$work/fake/acsdesk"
    while IFS='|' read -r what printed words; do
      [ -n "$what" ] || continue
      printf '#!/bin/sh\necho "%s" >&2\nkill -ABRT $$\n' "$printed" >"$work/fake/acsdesk/acsdesk"
      chmod 755 "$work/fake/acsdesk/acsdesk"
      acs_desk_start "$work/fake" "$ACS_DISPLAY" "$ACS_XAUTHORITY" 2>/dev/null
      acs_desk_wait 2>"$work/wait.err"
      status=$?
      out=$(cat "$work/wait.err")
      [ "$status" = 134 ] || fail "$what: status $status, not 134"
      for w in $words; do
        grep -qF -- "$w" <<<"$out" || fail "$what: the reason does not say '$w': $out"
      done
    done <<EOF2
no platform plugin|This application failed to start because no Qt platform plugin could be initialized.|platform plugin apt-get
a display that refused it|qt.qpa.xcb: could not connect to display :99|connect xhost
EOF2
    display_open_to_account && fail "the stand-in left the display open to acsdesk"
    ;;

  terminal)
    # Ctrl-C on the terminal the command runs on (SIGINT to its whole process group): at the
    # question for a new data folder's administrator, and while acsdesk runs. Each ends with
    # status 130 and leaves nothing behind.
    term=$top/tests/integration/start/on_terminal.py
    /usr/bin/python3 "$term" "$work/term.out" "Administrator of the new data folder" -- \
      bash "$start" --build "$build" --state "$state" --person acsperson \
      --display "$ACS_DISPLAY" --xauthority "$ACS_XAUTHORITY"
    got=$?
    [ "$got" = 130 ] || fail "Ctrl-C at the administrator's question: status $got, not 130 ($(tail -n 3 "$work/term.out" | tr '\r\n' '  '))"
    [ ! -e "$state/data" ] || fail "Ctrl-C at the administrator's question left a data folder"
    all_down "after Ctrl-C at the administrator's question"
    printf 'secret12\n' | acs_state_prepare "$build" "$state" admin --password-stdin >/dev/null ||
      fail "the state could not be prepared"
    /usr/bin/python3 "$term" "$work/term.out" "acsdesk runs on" -- \
      bash "$start" --build "$build" --state "$state" --person acsperson \
      --display "$ACS_DISPLAY" --xauthority "$ACS_XAUTHORITY"
    got=$?
    [ "$got" = 130 ] || fail "Ctrl-C while acsdesk runs: status $got, not 130 ($(tail -n 3 "$work/term.out" | tr '\r\n' '  '))"
    all_down "after Ctrl-C while acsdesk runs"
    ;;

  lock)
    # One start at a time on a state folder: a second one is refused, naming the first, and
    # touches nothing of it; of two started at the same moment, one runs and the other is refused.
    printf 'secret12\n' | acs_state_prepare "$build" "$state" admin --password-stdin >/dev/null ||
      fail "the state could not be prepared"
    : >"$work/in"
    start_bg
    first=$start_pid
    wait_for window_shown || fail "acsdesk's main window did not show (stderr: $(cat "$work/err"); $waited)"
    wait_for drive_locked || fail "drive A: was not locked for the person ($waited)"
    expect_refusal "a second start on the same state folder" "another start runs on the state folder $state" \
      "pid $first" "--state DIR" -- \
      bash "$start" --build "$build" --state "$state" --person acsperson --display "$ACS_DISPLAY" \
      --xauthority "$ACS_XAUTHORITY"
    check "the first start still runs" kill -0 "$first"
    check "the first start's drive is still mounted" acs_mounted "$state/A"
    check "the first start's drive still answers" stat "$state/A/."
    check "the first start's acsdesk still runs" our_acsdesk
    check "the first start's drive is still locked for the person" drive_locked
    check "the display is still open to the first start's acsdesk" display_open_to_account
    kill -TERM "$first"
    expect_end 143 "SIGTERM to the first start"
    all_down "after a second start on one state folder"

    # Two at the same moment.
    declare -A pids=()
    for n in 1 2; do
      bash "$start" --build "$build" --state "$state" --person acsperson --display "$ACS_DISPLAY" \
        --xauthority "$ACS_XAUTHORITY" </dev/null >"$work/out$n" 2>"$work/err$n" &
      pids[$n]=$!
    done
    one_ended() { ! kill -0 "${pids[1]}" 2>/dev/null || ! kill -0 "${pids[2]}" 2>/dev/null; }
    wait_for one_ended || fail "neither of two starts at once was refused ($waited)"
    if ! kill -0 "${pids[1]}" 2>/dev/null; then lost=1 won=2; else lost=2 won=1; fi
    wait "${pids[$lost]}"
    got=$?
    [ "$got" = 1 ] && grep -q "another start runs on the state folder" "$work/err$lost" ||
      fail "of two starts at once, the one that ended did so with status $got: $(cat "$work/err$lost")"
    wait_for window_shown || fail "of two starts at once, the other did not show acsdesk ($waited; $(cat "$work/err$won"))"
    check "of two starts at once, the other still runs" kill -0 "${pids[$won]}"
    check "of two starts at once, the other's drive is mounted" acs_mounted "$state/A"
    start_pid=${pids[$won]}
    kill -TERM "$start_pid"
    expect_end 143 "SIGTERM to the start that ran"
    all_down "after two starts at once"
    ;;

  killed)
    # A launcher killed outright leaves neither the display open to the account nor the copy of
    # the display's cookie it made: its guard cleans up, and when the guard was killed with it,
    # the next launcher on the display does.
    # (Not in a pipeline: the bring-up's variables are set in this shell.)
    acs_state_prepare "$build" "$state" admin --password-stdin <<<'secret12' >/dev/null ||
      fail "the state could not be prepared"
    acs_mount "$build" || fail "the drive could not be mounted"
    runtime_of() { # LAUNCHER-PID: its private folder, from the launchers' records
      local r pid dir
      for r in /run/acsdesk-session/*.launcher."$1"; do
        [ -f "$r" ] && read -r pid _ dir _ <"$r" && [ "$pid" = "$1" ] && { echo "$dir"; return 0; }
      done
      return 1
    }
    guard_of() { # LAUNCHER-PID: the guard, the launcher's child that is a shell
      local pid
      for pid in $(pgrep -P "$1"); do
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = bash ] && { echo "$pid"; return 0; }
      done
      return 1
    }
    acs_desk_start "$build" "$ACS_DISPLAY" "$ACS_XAUTHORITY"
    wait_for our_acsdesk || fail "acsdesk did not start ($waited)"
    runtime=$(runtime_of "$ACS_DESK_PID") || fail "the launcher left no record of itself"
    check "the launcher copied the display's cookie for the account" test -f "$runtime/Xauthority"
    check "the display is open to acsdesk" display_open_to_account
    kill -KILL "$ACS_DESK_PID"
    wait "$ACS_DESK_PID" 2>/dev/null
    ACS_DESK_PID=""
    wait_for not display_open_to_account || fail "a killed launcher left the display open to acsdesk"
    wait_for test ! -e "$runtime" || fail "a killed launcher left its private folder with the cookie: $runtime"
    wait_for not our_acsdesk || fail "a killed launcher left acsdesk running"
    wait_for not account_on_display || fail "a killed launcher left processes of the account: $(account_on_display)"

    # Killed with its guard.
    acs_desk_start "$build" "$ACS_DISPLAY" "$ACS_XAUTHORITY"
    wait_for our_acsdesk || fail "the second acsdesk did not start ($waited)"
    runtime=$(runtime_of "$ACS_DESK_PID") || fail "the second launcher left no record of itself"
    guard=$(guard_of "$ACS_DESK_PID") || fail "the second launcher has no guard"
    kill -KILL "$guard" "$ACS_DESK_PID"
    wait "$ACS_DESK_PID" 2>/dev/null
    ACS_DESK_PID=""
    wait_for not our_acsdesk || fail "acsdesk outlived its launcher"
    check "with its guard killed too, the grant stays until the next launcher" display_open_to_account
    check "with its guard killed too, the private folder stays until the next launcher" test -d "$runtime"
    acs_desk_start "$build" "$ACS_DISPLAY" "$ACS_XAUTHORITY"
    wait_for our_acsdesk || fail "the third acsdesk did not start ($waited)"
    wait_for test ! -e "$runtime" || fail "the next launcher did not remove the killed one's private folder $runtime"
    acs_desk_stop
    wait_for not display_open_to_account || fail "the next launcher did not close the grant the killed one left"
    wait_for not account_on_display || fail "processes of the account remain: $(account_on_display)"

    # A grant someone else made is left as it was found.
    DISPLAY=$ACS_DISPLAY XAUTHORITY=$ACS_XAUTHORITY xhost +SI:localuser:acsdesk >/dev/null
    acs_desk_start "$build" "$ACS_DISPLAY" "$ACS_XAUTHORITY"
    wait_for our_acsdesk || fail "the fourth acsdesk did not start ($waited)"
    acs_desk_stop
    check "a grant made before the launcher is left as found" display_open_to_account
    DISPLAY=$ACS_DISPLAY XAUTHORITY=$ACS_XAUTHORITY xhost -SI:localuser:acsdesk >/dev/null
    acs_unmount
    all_down "after the killed launchers"
    ;;

  state)
    # Without --state, the state folder is /var/lib/acs-start (and the first start says so), not
    # a folder in the build folder; a state an earlier start left in the build folder is used
    # where it is, with the way to move it. In a private mount namespace whose /var/lib and build
    # folder can take new names that the machine never sees.
    shadow() { # FOLDER: a tmpfs over FOLDER with each of its entries bound back in (from a
      # descriptor of the folder underneath, so that no other path leads to it)
      local dir=$1 fd e name status=0
      exec {fd}<"$dir" || return 1
      if mount -t tmpfs -o mode=755 shadow "$dir"; then
        for e in "/proc/$$/fd/$fd"/* "/proc/$$/fd/$fd"/.[!.]*; do
          [ -e "$e" ] || [ -L "$e" ] || continue
          name=${e##*/}
          if [ -L "$e" ]; then
            cp -P "$e" "$dir/$name"
          elif [ -d "$e" ]; then
            mkdir "$dir/$name" && mount --no-canonicalize --bind "$e" "$dir/$name"
          else
            touch "$dir/$name" && mount --no-canonicalize --bind "$e" "$dir/$name"
          fi || { status=1; break; }
        done
      else
        status=1
      fi
      exec {fd}<&-
      return "$status"
    }
    shadow /var/lib || { echo "the private /var/lib could not be made" >&2; exit 1; }
    [ ! -e /var/lib/acs-start ] || { echo "/var/lib/acs-start is there in a private /var/lib" >&2; exit 1; }
    printf 'secret12\n' >"$work/in"
    bash "$start" --build "$build" --person acsperson --display "$ACS_DISPLAY" --xauthority "$ACS_XAUTHORITY" \
      --admin admin --password-stdin <"$work/in" >"$work/out" 2>"$work/err" &
    start_pid=$!
    state=/var/lib/acs-start
    wait_for window_shown || fail "a start without --state did not show acsdesk (stderr: $(cat "$work/err"); $waited)"
    check "without --state, drive A: is mounted in /var/lib/acs-start" acs_mounted /var/lib/acs-start/A
    check "without --state, the data folder is in /var/lib/acs-start" test -f /var/lib/acs-start/data/users/users.lst
    check "the first start says where the state is" grep -q "kept in /var/lib/acs-start" "$work/out"
    [ ! -e "$build/state" ] || fail "a start without --state made $build/state"
    kill -TERM "$start_pid"
    expect_end 143 "SIGTERM to a start without --state"
    all_down "after a start without --state"
    rm -rf /var/lib/acs-start

    # An earlier start's state in the build folder.
    shadow "$build" || { echo "the private build folder could not be made" >&2; exit 1; }
    state=$build/state
    printf 'secret12\n' | acs_state_prepare "$build" "$state" admin --password-stdin >/dev/null ||
      fail "the old state could not be prepared"
    before=$(cd "$state/data" && find . -type f -print0 | sort -z | xargs -0 sha256sum)
    bash "$start" --build "$build" --person acsperson --display "$ACS_DISPLAY" --xauthority "$ACS_XAUTHORITY" \
      </dev/null >"$work/out" 2>"$work/err" &
    start_pid=$!
    wait_for window_shown || fail "a start with an old state did not show acsdesk (stderr: $(cat "$work/err"); $waited)"
    check "an old state in the build folder is used where it is" acs_mounted "$state/A"
    check "the start says how to move the old state" grep -q "mv $state /var/lib/acs-start" "$work/out"
    [ ! -e /var/lib/acs-start ] || fail "a start with an old state made /var/lib/acs-start too"
    kill -TERM "$start_pid"
    expect_end 143 "SIGTERM to a start with an old state"
    all_down "after a start with an old state"
    after=$(cd "$state/data" && find . -type f -print0 | sort -z | xargs -0 sha256sum)
    [ "$before" = "$after" ] || fail "the old state's data changed: $(diff <(echo "$before") <(echo "$after"))"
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
