# Steps of the bring-up of drive A: with acsdesk on a display, as a library of shell functions (bash,
# root), which the start tests still call one by one. The main command, its tour, the end-to-end
# day and road and the demo are brought up by the Python package scripts/bringup, which keeps the
# same steps, messages and order; a change to one belongs in both until the start tests call the
# package. Sourced:
#
#   source scripts/lib/bringup.sh
#
# The account model: acsdesk runs as the system account `acsdesk` (group `acsdesk`, its only
# member), which owns the data folder (0700) and alone may connect to the host's device socket;
# the person at the display is someone else, whose programs reach drive A: only through the guard.
#
# Every function returns 0 on success; on failure it prints one line "WHAT failed: HOW TO MEND IT"
# on stderr (prefixed with $ACS_ME, default "start") and returns non-zero, leaving nothing half
# started of its own. None of them exits the shell. They set the ACS_* variables named below.
#
# The state folder (STATE) holds everything a start needs and a second start reuses:
#   STATE/data      acsdesk's data folder (made by acsinit), the account's, 0700
#   STATE/backing   the folder drive A: is served from, root's, 0700
#   STATE/A         the mount point of drive A:
#   STATE/run       the host's device socket (acsifs.sock)
#   STATE/log       acsifs.log and acsdesk.log, appended to at every start
#   STATE/start.lock  the lock of the start that uses STATE (acs_state_lock), with its pid
#
# Functions (BUILD is a build folder with acsifs, acsentry, acsdesk and acsinit built in it):
#
#   acs_require_root
#       Fails unless the shell runs as root.
#   acs_require_fuse
#       Fails unless /dev/fuse and fusermount3 are there.
#   acs_account_ensure
#       Makes the system account `acsdesk` and its group when they are missing, as the account's
#       one definition says (packaging/acsdesk.sysusers, which the package installs for
#       systemd-sysusers): a system account with a group of its own, no login shell, its home
#       folder (0700, the account's). A group found without its account (what a failed start
#       left) is completed; an account whose home is /nonexistent (what earlier starts made) is
#       given the definition's home. Fails, saying how to mend it, when the group has another
#       member or is another account's own, when the account is odd (uid 0, no group of its own,
#       another primary group), and when useradd fails (with useradd's own message). Sets
#       ACS_ACCOUNT_UID, ACS_ACCOUNT_GID, ACS_ACCOUNT_HOME.
#   acs_person_local [NAME]
#       Makes, when missing, a local unprivileged account NAME (default acsperson) to play the
#       person at the display where there is no real one (a VNC display, a tour, a test).
#   acs_person_set NAME
#       Takes NAME as the person: an existing account that is neither root nor `acsdesk` nor in
#       the group `acsdesk`. Sets ACS_PERSON, ACS_PERSON_UID, ACS_PERSON_GID.
#   acs_wayland_find PERSON [NAME]
#       Prints the path of PERSON's Wayland display: NAME when it is a path, else NAME in the
#       person's runtime folder /run/user/UID, which must be a socket of the person's (the
#       compositor of the person's own session). Without NAME, the first compositor socket of
#       the person's there (wayland-*), and a quiet failure when there is none.
#   acs_state_lock STATE
#       Takes the lock of the state folder STATE (making the folder when it is missing: root's,
#       not writable by others), so that one start at a time uses it; fails, naming the start
#       that holds it, when another one does. The lock lasts as long as this shell; the programs
#       the bring-up starts in the background do not hold it. Sets ACS_LOCKED.
#   acs_state_prepare BUILD STATE ADMIN [--password-stdin]
#       Makes what is missing of STATE (root's, not writable by others; refused otherwise). A new
#       data folder is made by acsinit with the administrator ADMIN, whose password acsinit asks
#       on the terminal, or reads from the first line of this function's standard input with
#       --password-stdin; ADMIN is not needed (may be "") when the data folder already exists.
#       A new backing folder gets the sample folders (see sample_folders below). What exists is
#       kept as it is, except that the data folder is given to the account again (chown -R,
#       chmod 700) and the backing folder to root (0700). Needs acs_account_ensure first.
#       Sets ACS_STATE, ACS_DATA, ACS_BACKING, ACS_MOUNT, ACS_SOCKET, ACS_LOGS.
#   acs_mount BUILD
#       Serves STATE/backing at STATE/A with BUILD's acsifs, in the background: device socket
#       STATE/run/acsifs.sock for the group `acsdesk`, the driver module from BUILD/acsentry,
#       --allow-other, and the person's --owner/--group; the host loads the driver and locks the
#       drive before it answers anything, so it is locked until acsdesk runs. Fails, saying how to
#       mend it, without /dev/fuse, on a mount point already in use, a dead mount, or a host that
#       does not come up.
#       Returns when the drive is mounted and the socket is there. Needs acs_person_set and
#       acs_state_prepare first. Sets ACS_HOST_PID.
#       (Started in the background of a shell without job control, the host and acsdesk ignore
#       SIGINT from the terminal, so the caller's trap takes everything down in order.)
#   acs_desk_start BUILD DISPLAY [XAUTHORITY]
#       Starts acsdesk (BUILD/acsdesk/acsdesk) through the launcher tools/acsdesk-session, as the
#       account, in the data folder, on DISPLAY, in the background; its output goes to
#       STATE/log/acsdesk.log. QT_LINUX_ACCESSIBILITY_ALWAYS_ON is passed on when set; with
#       ACS_DESK_A11Y=1 acsdesk gets a session bus of the account's own with the accessibility bus
#       on it (the launcher's --a11y), which root's AT-SPI clients find through the display.
#       With ACS_WAYLAND_DISPLAY set (the path of the person's compositor socket), acsdesk runs
#       on that Wayland display instead (the launcher's --wayland-display): DISPLAY and
#       XAUTHORITY are not used, and no X grant is made.
#       Returns at once. Sets ACS_DESK_PID (the launcher's).
#   acs_desk_wait
#       Waits until acsdesk ends, through signals the shell traps, and returns its status (128 + N
#       when signal N ended it). When acsdesk could not show itself for want of a Qt platform
#       plugin (xcb, or wayland) or could not reach its display, it says so and how to mend it.
#   acs_desk_stop
#       Ends acsdesk (SIGTERM to the launcher, which passes it on and closes the display to the
#       account again) and waits for it. Does nothing when it is not running.
#   acs_unmount
#       Stops the host (SIGTERM) and waits for it; unmounts STATE/A if the mount acs_mount made is
#       still there (lazily when it is busy). A mount that was there before is never touched.
#       Does nothing when there is neither.
#   acs_teardown
#       acs_desk_stop, acs_unmount, acs_display_stop: safe to call at any point, more than once,
#       from an EXIT trap. Leaves no process of the bring-up and no mount behind.
#   acs_display_private [WIDTHxHEIGHT]
#       Starts a private X server (Xvfb, local socket only, a cookie of its own, no reset when its
#       last client goes) and the window manager openbox on it, run as the person. Sets
#       ACS_DISPLAY, ACS_XAUTHORITY (root's cookie file for it), ACS_XVFB_PID, ACS_WM_PID.
#   acs_vnc_start PORT PASSWORD-FILE
#       Serves ACS_DISPLAY with x11vnc on 127.0.0.1:PORT only, with the password of the first line
#       of PASSWORD-FILE (the file is removed once read). Fails when the port is taken. Sets
#       ACS_VNC_PID.
#   acs_port_free PORT
#       Fails when something answers on 127.0.0.1:PORT.
#   acs_display_stop
#       Stops what acs_vnc_start and acs_display_private started. Does nothing when nothing is.
#   acs_account_processes DISPLAY [PID...]
#       Prints "PID(NAME)" of each process of the account whose environment names DISPLAY (what
#       acsdesk, or something it started, runs there), zombies and the PIDs given aside (those
#       that were there before: a display's number is used again after its server ends).
#
# The sample top-level folders of a new drive A: (the README lists them too).
sample_folders=(USERS USERS/IVANOV USERS/PETROV PUBLIC DOCS PROJECTS ARCHIVE)

ACS_ME=${ACS_ME:-start}
ACS_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ACS_SESSION=${ACS_SESSION:-$ACS_LIB_DIR/../../tools/acsdesk-session/acsdesk-session}
ACS_ACCOUNT=acsdesk
# The account's one definition, shared with the package.
ACS_ACCOUNT_DEFINITION=$(cd "$ACS_LIB_DIR/../.." && pwd)/packaging/acsdesk.sysusers
# The state folder's lock is held on descriptor 9, which no program started in the background
# is given.
ACS_LOCKED=""
ACS_MOUNT_OURS=0 ACS_HOST_PID="" ACS_DESK_PID="" ACS_XVFB_PID="" ACS_WM_PID="" ACS_VNC_PID=""
ACS_DISPLAY="" ACS_XAUTHORITY="" ACS_DISPLAY_DIR=""

acs_fail() {
  echo "$ACS_ME: $*" >&2
  return 1
}

# A tool's message as one line (its lines joined with "; ").
acs_oneline() {
  local t=${1%$'\n'}
  printf '%s' "${t//$'\n'/; }"
}

# A command line as the shell would read it back.
acs_quoted() {
  local out
  printf -v out '%q ' "$@"
  printf '%s' "${out% }"
}

acs_require_root() {
  [ "$(id -u)" -eq 0 ] || acs_fail "needs root (it mounts drive A: and runs acsdesk as the account $ACS_ACCOUNT): run it as root or with sudo"
}

acs_require_fuse() {
  [ -c /dev/fuse ] || {
    acs_fail "no /dev/fuse: load the module (modprobe fuse), or give the container the device (docker run --device /dev/fuse --cap-add SYS_ADMIN)"
    return 1
  }
  command -v fusermount3 >/dev/null || acs_fail "no fusermount3: apt-get install fuse3"
}

# Reads the account's line of the definition (sysusers.d's form: u NAME ID "GECOS" HOME SHELL) into
# ACS_DEF_ID, ACS_DEF_GECOS, ACS_DEF_HOME and ACS_DEF_SHELL.
acs_account_definition() {
  local f=$ACS_ACCOUNT_DEFINITION line found=0
  local re='^u[[:space:]]+([^[:space:]]+)[[:space:]]+([^[:space:]]+)[[:space:]]+("([^"]*)"|([^[:space:]"]+))[[:space:]]+([^[:space:]]+)[[:space:]]+([^[:space:]]+)[[:space:]]*$'
  [ -r "$f" ] || { acs_fail "no definition of the account $ACS_ACCOUNT ($f): the tree is incomplete, check it out again"; return 1; }
  while IFS= read -r line || [ -n "$line" ]; do
    [[ "$line" =~ ^[[:space:]]*(#|$) ]] && continue
    if [[ "$line" =~ $re ]] && [ "${BASH_REMATCH[1]}" = "$ACS_ACCOUNT" ]; then
      ACS_DEF_ID=${BASH_REMATCH[2]}
      ACS_DEF_GECOS=${BASH_REMATCH[4]}${BASH_REMATCH[5]}
      ACS_DEF_HOME=${BASH_REMATCH[6]}
      ACS_DEF_SHELL=${BASH_REMATCH[7]}
      found=1
    fi
  done <"$f"
  ((found)) && [[ "$ACS_DEF_ID" =~ ^(-|[0-9]+)$ ]] && [[ "$ACS_DEF_HOME" == /* ]] && [[ "$ACS_DEF_SHELL" == /* ]] || {
    acs_fail "$f does not define the account $ACS_ACCOUNT as one line 'u $ACS_ACCOUNT - \"COMMENT\" HOME SHELL': mend the line"
    return 1
  }
  [ "$ACS_DEF_GECOS" != - ] || ACS_DEF_GECOS=""
}

acs_account_ensure() {
  local a=$ACS_ACCOUNT out gid user pgid
  acs_account_definition || return 1
  local made=() args=(--system --no-create-home --home-dir "$ACS_DEF_HOME" --shell "$ACS_DEF_SHELL")
  [ -n "$ACS_DEF_GECOS" ] && args+=(--comment "$ACS_DEF_GECOS")
  [ "$ACS_DEF_ID" = - ] || args+=(--uid "$ACS_DEF_ID")

  # The group opens the device socket: nobody but the account may be in it or have it as their
  # own. Checked before anything is made, so that a refusal leaves the machine as it was.
  if gid=$(getent group "$a" | cut -d: -f3) && [ -n "$gid" ]; then
    local members=() others=() own=() mend=""
    IFS=, read -r -a members < <(getent group "$a" | cut -d: -f4)
    for user in "${members[@]}"; do [ -z "$user" ] || [ "$user" = "$a" ] || others+=("$user"); done
    if ((${#others[@]})); then
      for user in "${others[@]}"; do mend+="${mend:+; }gpasswd -d $user $a"; done
      acs_fail "the group $a has other members (${others[*]}): it opens the guard's socket, take them out ($mend)"
      return 1
    fi
    while IFS=: read -r user _ _ pgid _; do
      [ "$pgid" = "$gid" ] && [ "$user" != "$a" ] && own+=("$user")
    done < <(getent passwd)
    if ((${#own[@]})); then
      acs_fail "accounts other than $a have the group $a as their own (${own[*]}): give them another group (usermod -g GROUP USER)"
      return 1
    fi
    if ! getent passwd "$a" >/dev/null; then
      # A group without its account: what a start that failed half-way leaves. Completed.
      # (Another start at the same moment may have made it: then it is there.)
      out=$(useradd "${args[@]}" --gid "$a" "$a" 2>&1) || getent passwd "$a" >/dev/null ||
        { acs_fail "useradd could not make the account $a in its group $a: $(acs_oneline "${out:-status $?}") (mend that, or make the account by hand: $(acs_quoted useradd "${args[@]}" --gid "$a" "$a"))"; return 1; }
      made+=("the account $a in its group $a, which was there without it")
    fi
  elif getent passwd "$a" >/dev/null; then
    acs_fail "the account $a is there without its group $a: groupadd --system $a && usermod -g $a $a"
    return 1
  else
    out=$(useradd "${args[@]}" --user-group "$a" 2>&1) || getent passwd "$a" >/dev/null ||
      { acs_fail "useradd could not make the account $a: $(acs_oneline "${out:-status $?}") (mend that, or make the account by hand: $(acs_quoted useradd "${args[@]}" --user-group "$a"))"; return 1; }
    made+=("the system account $a with its group $a")
  fi

  ACS_ACCOUNT_UID=$(id -u "$a")
  ACS_ACCOUNT_GID=$(getent group "$a" | cut -d: -f3)
  [ "$ACS_ACCOUNT_UID" -ne 0 ] || { acs_fail "the account $a is root (uid 0): give it a uid of its own (userdel $a, and start again)"; return 1; }
  [ "$(id -g "$a")" = "$ACS_ACCOUNT_GID" ] ||
    { acs_fail "the account $a does not have the group $a as its own: usermod -g $a $a"; return 1; }

  # The home: earlier starts made the account with none (/nonexistent).
  ACS_ACCOUNT_HOME=$(getent passwd "$a" | cut -d: -f6)
  # Nothing runs in it (acsdesk gets a private one), so a usermod that cannot do it now (the
  # account runs something) is said and left for a later start.
  if [ "$ACS_ACCOUNT_HOME" = /nonexistent ] && [ "$ACS_DEF_HOME" != /nonexistent ]; then
    if out=$(usermod --home "$ACS_DEF_HOME" "$a" 2>&1); then
      ACS_ACCOUNT_HOME=$ACS_DEF_HOME
      made+=("the home $ACS_DEF_HOME for the account $a, which had none")
    else
      echo "== the account $a keeps the home /nonexistent for now (a later start gives it $ACS_DEF_HOME): $(acs_oneline "$out")"
    fi
  fi
  if [ "$ACS_ACCOUNT_HOME" = "$ACS_DEF_HOME" ] && [ ! -e "$ACS_ACCOUNT_HOME" ] && [ ! -L "$ACS_ACCOUNT_HOME" ]; then
    out=$(install -d -m 0700 -o "$a" -g "$a" "$ACS_ACCOUNT_HOME" 2>&1) ||
      { acs_fail "cannot make the home $ACS_ACCOUNT_HOME of the account $a: $(acs_oneline "$out")"; return 1; }
  fi
  if ((${#made[@]})); then
    local what
    for what in "${made[@]}"; do echo "== made $what (as $ACS_ACCOUNT_DEFINITION defines it; uid $ACS_ACCOUNT_UID)"; done
  fi
  return 0
}

acs_person_local() {
  local p=${1:-acsperson}
  getent passwd "$p" >/dev/null && return 0
  useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
    --comment "the person at a private display of acsdesk" "$p" 2>/dev/null || getent passwd "$p" >/dev/null ||
    acs_fail "useradd $p failed: make a local account by hand and give it with --person"
}

acs_person_set() {
  local p=$1
  getent passwd "$p" >/dev/null || { acs_fail "no account $p: give an existing person with --person"; return 1; }
  ACS_PERSON=$p
  ACS_PERSON_UID=$(id -u "$p")
  ACS_PERSON_GID=$(id -g "$p")
  if [ "$ACS_PERSON_UID" -eq 0 ]; then
    acs_fail "the person must not be root (root reads everything): give the person at the display with --person USER"
    return 1
  fi
  local groups
  groups=$(id -nG "$p") || { acs_fail "cannot read the groups of $p"; return 1; }
  if [ "$p" = "$ACS_ACCOUNT" ] || [[ " $groups " == *" $ACS_ACCOUNT "* ]]; then
    acs_fail "the person $p must not be $ACS_ACCOUNT nor in its group: give another account with --person"
    return 1
  fi
}

acs_wayland_find() {
  local p=$1 name=${2:-} uid runtime s
  uid=$(id -u "$p" 2>/dev/null) || { acs_fail "no account $p: give an existing person with --person"; return 1; }
  runtime=/run/user/$uid
  if [ -z "$name" ]; then
    for s in "$runtime"/wayland-*; do
      if [ -S "$s" ] && [ ! -L "$s" ] && [ "$(stat -c %u "$s")" = "$uid" ]; then
        echo "$s"
        return 0
      fi
    done
    return 1
  fi
  [[ "$name" == /* ]] || name=$runtime/$name
  if [ ! -S "$name" ] || [ -L "$name" ]; then
    acs_fail "no Wayland display at $name: is the person's compositor running? Give its socket with --wayland-display PATH, or an X display with --display"
    return 1
  fi
  if [ "$(stat -c %u "$name")" != "$uid" ]; then
    acs_fail "the Wayland display $name is not $p's: give the socket of the person's own session"
    return 1
  fi
  echo "$name"
}

# Owner and mode of a path, as "UID MODE" (octal).
acs_owner_mode() {
  stat -c '%u %a' "$1"
}

# Whether PATH is a mount point in the table. A mount whose host has gone answers nothing, not
# even mountpoint(1), so look it up in the table; the table writes blanks and the like as \ooo.
acs_mounted() {
  local esc
  esc=$(printf '%s' "$1" | sed -e 's/\\/\\134/g' -e 's/ /\\040/g' -e 's/\t/\\011/g')
  awk -v p="$esc" '$2 == p { found = 1 } END { exit !found }' /proc/self/mounts
}

# Makes the state folder STATE when it is missing and checks it: a folder of root's that nobody
# else may write. Prints its full path.
acs_state_folder() {
  local state=$1 s_uid s_mode
  if [ ! -e "$state" ] && [ ! -L "$state" ]; then
    mkdir -p -m 755 "$state" || { acs_fail "cannot make the state folder $state"; return 1; }
  fi
  [ -d "$state" ] && [ ! -L "$state" ] || { acs_fail "the state folder $state is not a folder"; return 1; }
  state=$(cd "$state" && pwd -P)
  read -r s_uid s_mode < <(acs_owner_mode "$state")
  if [ "$s_uid" != 0 ] || (((8#$s_mode & 8#022) != 0)); then
    acs_fail "the state folder $state must belong to root and be writable by root only: chown root: '$state' && chmod 755 '$state'"
    return 1
  fi
  printf '%s\n' "$state"
}

acs_state_lock() {
  local state holder
  state=$(acs_state_folder "$1") || return 1
  local lock=$state/start.lock
  if [ -L "$lock" ] || { [ -e "$lock" ] && [ ! -f "$lock" ]; }; then
    acs_fail "$lock is not a file: move it away"
    return 1
  fi
  # Opened for appending: the holder's pid stays in it until the lock is ours.
  exec 9>>"$lock" || { acs_fail "cannot open $lock"; return 1; }
  if ! flock -n 9; then
    exec 9>&-
    holder=$(head -c 32 "$lock" 2>/dev/null)
    holder=${holder//[!0-9]/}
    acs_fail "another start runs on the state folder $state${holder:+ (pid $holder)}: end it first (Ctrl-C there${holder:+, or kill $holder}), or give another folder with --state DIR"
    return 1
  fi
  echo "$$" >"$lock"
  ACS_LOCKED=$state
}

acs_state_prepare() {
  local build=$1 state=$2 admin=$3 pwmode=${4:-}
  local s
  [ -x "$build/tools/acsinit/acsinit" ] || { acs_fail "no acsinit in $build: build it (cmake --build $build)"; return 1; }
  state=$(acs_state_folder "$state") || return 1
  for s in data backing A run log; do
    if [ -L "$state/$s" ] || { [ -e "$state/$s" ] && [ ! -d "$state/$s" ]; }; then
      acs_fail "$state/$s is not a folder: move it away"
      return 1
    fi
  done
  ACS_STATE=$state
  ACS_DATA=$state/data
  ACS_BACKING=$state/backing
  ACS_MOUNT=$state/A
  ACS_SOCKET=$state/run/acsifs.sock
  ACS_LOGS=$state/log
  mkdir -p -m 755 "$state/run" "$state/log"
  chmod 755 "$state/run" "$state/log"
  if ! acs_mounted "$ACS_MOUNT"; then
    mkdir -p -m 755 "$ACS_MOUNT"
  fi

  # The data folder: acsinit makes it whole or not at all, and never touches one that exists.
  if [ ! -e "$ACS_DATA" ]; then
    [ -n "$admin" ] || { acs_fail "no administrator name for the new data folder: give --admin NAME"; return 1; }
    local args=()
    [ "$pwmode" = --password-stdin ] && args+=(--password-stdin)
    if ! (umask 077 && "$build/tools/acsinit/acsinit" "${args[@]}" "$ACS_DATA" "$admin"); then
      acs_fail "acsinit could not make the data folder $ACS_DATA (its reason is above): mend it and start again"
      return 1
    fi
  fi
  [ -f "$ACS_DATA/users/users.lst" ] ||
    { acs_fail "$ACS_DATA is not a data folder of acsdesk (no users/users.lst): move it away to make a new one"; return 1; }
  chown -R -P "$ACS_ACCOUNT:$ACS_ACCOUNT" "$ACS_DATA" && chmod 700 "$ACS_DATA" ||
    { acs_fail "cannot give $ACS_DATA to the account $ACS_ACCOUNT"; return 1; }

  # The backing folder, made whole beside its place and renamed into it.
  if [ ! -e "$ACS_BACKING" ]; then
    local fresh
    fresh=$(mktemp -d "$state/.backing.XXXXXX") || { acs_fail "cannot make a folder in $state"; return 1; }
    for s in "${sample_folders[@]}"; do mkdir -p "$fresh/$s"; done
    printf 'For everybody the administrator opens this folder to.\r\n' >"$fresh/PUBLIC/README.TXT"
    printf 'Notes of Ivanov.\r\n' >"$fresh/USERS/IVANOV/NOTES.TXT"
    printf 'Plan of Petrov.\r\n' >"$fresh/USERS/PETROV/PLAN.TXT"
    chmod 700 "$fresh"
    mv -T "$fresh" "$ACS_BACKING" || { rm -rf "$fresh"; acs_fail "cannot make $ACS_BACKING"; return 1; }
  fi
  chown root: "$ACS_BACKING" && chmod 700 "$ACS_BACKING"
}

acs_mount() {
  local build=$1 host=$1/acsifs/program/acsifs
  [ -x "$host" ] || { acs_fail "no acsifs in $build: build it (cmake --build $build)"; return 1; }
  [ -f "$build/acsentry/acsentry.vxd" ] || { acs_fail "no acsentry.vxd in $build/acsentry: build it (cmake --build $build --target acsentry)"; return 1; }
  acs_require_fuse || return 1
  if acs_mounted "$ACS_MOUNT"; then
    if stat "$ACS_MOUNT/." >/dev/null 2>&1; then
      acs_fail "the mount point $ACS_MOUNT is in use (another start still runs?): stop it, or fusermount3 -u $ACS_MOUNT"
    else
      acs_fail "$ACS_MOUNT is a dead mount (its host has gone): umount -l $ACS_MOUNT"
    fi
    return 1
  fi
  if [ -n "$(ls -A "$ACS_MOUNT" 2>/dev/null)" ]; then
    acs_fail "the mount point $ACS_MOUNT is not empty: move what is in it away"
    return 1
  fi
  if [ -S "$ACS_SOCKET" ] && /usr/bin/python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])' "$ACS_SOCKET" 2>/dev/null; then
    acs_fail "the device socket $ACS_SOCKET is served by another host: stop it first"
    return 1
  fi
  rm -f "$ACS_SOCKET"
  local log=$ACS_LOGS/acsifs.log
  echo "== $(date '+%F %T') acsifs starts" >>"$log"
  "$host" --foreground --drive A --allow-other \
    --owner "$ACS_PERSON_UID" --group "$ACS_PERSON_GID" \
    --socket "$ACS_SOCKET" --socket-group "$ACS_ACCOUNT" \
    --modules "$build/acsentry" "$ACS_BACKING" "$ACS_MOUNT" </dev/null >>"$log" 2>&1 9>&- &
  ACS_HOST_PID=$!
  # The mount point was free when the host started: a mount there from now on is its own (one
  # start at a time holds the state folder).
  local i
  for ((i = 0; i < 600; i++)); do
    acs_mounted "$ACS_MOUNT" && ACS_MOUNT_OURS=1
    if ! kill -0 "$ACS_HOST_PID" 2>/dev/null; then
      wait "$ACS_HOST_PID" 2>/dev/null
      ACS_HOST_PID=""
      acs_unmount
      acs_fail "acsifs did not start: $(grep -v '^== ' "$log" | tail -n 1) (the whole log: $log)"
      return 1
    fi
    if ((ACS_MOUNT_OURS)) && [ -S "$ACS_SOCKET" ]; then return 0; fi
    sleep 0.1
  done
  acs_fail "acsifs did not mount drive A: within a minute (its log: $log)"
  kill -TERM "$ACS_HOST_PID" 2>/dev/null
  acs_wait "$ACS_HOST_PID" 2>/dev/null
  ACS_HOST_PID=""
  acs_mounted "$ACS_MOUNT" && ACS_MOUNT_OURS=1
  acs_unmount
  return 1
}

acs_desk_start() {
  local build=$1 display=$2 xauthority=${3:-}
  local program=$build/acsdesk/acsdesk
  [ -x "$program" ] || { acs_fail "no acsdesk in $build: build it (cmake --build $build --target acsdesk)"; return 1; }
  local args=(--display "$display" --socket "$ACS_SOCKET" --log "$ACS_LOGS/acsdesk.log")
  [ -n "$xauthority" ] && args+=(--xauthority "$xauthority")
  [ "${ACS_DESK_A11Y:-0}" = 1 ] && args+=(--a11y)
  [ -n "${ACS_WAYLAND_DISPLAY:-}" ] && args+=(--wayland-display "$ACS_WAYLAND_DISPLAY") display=$ACS_WAYLAND_DISPLAY
  echo "== $(date '+%F %T') acsdesk starts on $display" >>"$ACS_LOGS/acsdesk.log"
  bash "$ACS_SESSION" "${args[@]}" "$ACS_DATA" "$program" </dev/null 9>&- &
  ACS_DESK_PID=$!
}

# Waits for a background process of the bring-up that may have ended already. Run from a trap
# (a signal's, or EXIT's after one), bash's wait for a process it has reaped meanwhile never
# returns (it waits for any child, with SIGCHLD held): there, only a process that is still there,
# or a zombie, is waited for.
acs_wait() {
  kill -0 "$1" 2>/dev/null || return 0
  wait "$1"
}

acs_desk_wait() {
  [ -n "$ACS_DESK_PID" ] || return 0
  local status=0 stopping=${1:-}
  while :; do
    if [ -n "$stopping" ]; then
      kill -0 "$ACS_DESK_PID" 2>/dev/null || break
    fi
    wait "$ACS_DESK_PID"
    status=$?
    if ((status > 128)) && kill -0 "$ACS_DESK_PID" 2>/dev/null; then continue; fi
    break
  done
  ACS_DESK_PID=""
  # Qt names its platform plugin also when the plugin is there but the display refused it.
  local tail
  # (What this start printed: the lines after the log's last start line.)
  tail=$(tail -n 20 "$ACS_LOGS/acsdesk.log" 2>/dev/null | awk '/^== .* acsdesk starts on / { t = ""; next } { t = t $0 "\n" } END { printf "%s", t }')
  if ((status != 0)) && grep -q 'platform plugin "wayland"' <<<"$tail"; then
    acs_fail "acsdesk found no Qt platform plugin for the Wayland display: apt-get install qt6-wayland; the log: $ACS_LOGS/acsdesk.log"
  elif ((status != 0)) && grep -q 'Failed to create wl_display' <<<"$tail"; then
    acs_fail "acsdesk could not connect to the Wayland display: is the person's compositor still there? The log: $ACS_LOGS/acsdesk.log"
  elif ((status != 0)) && grep -q 'could not connect to display' <<<"$tail"; then
    acs_fail "acsdesk could not connect to the display: is the X server still there, and open to local users (xhost +SI:localuser:$ACS_ACCOUNT)? The log: $ACS_LOGS/acsdesk.log"
  elif ((status != 0)) && grep -q 'Qt platform plugin' <<<"$tail"; then
    acs_fail "acsdesk found no Qt platform plugin for the display: apt-get install libqt6gui6 libxcb-cursor0 (the xcb plugin and what it loads); the log: $ACS_LOGS/acsdesk.log"
  fi
  return "$status"
}

acs_desk_stop() {
  [ -n "$ACS_DESK_PID" ] || return 0
  kill -TERM "$ACS_DESK_PID" 2>/dev/null
  acs_desk_wait --stopping
  return 0
}

acs_unmount() {
  if [ -n "$ACS_HOST_PID" ]; then
    kill -TERM "$ACS_HOST_PID" 2>/dev/null
    acs_wait "$ACS_HOST_PID" 2>/dev/null
    ACS_HOST_PID=""
  fi
  # Only a mount of our own host: one found there before belongs to someone else.
  if ((ACS_MOUNT_OURS)) && acs_mounted "$ACS_MOUNT"; then
    fusermount3 -u "$ACS_MOUNT" 2>/dev/null || umount "$ACS_MOUNT" 2>/dev/null || umount -l "$ACS_MOUNT"
  fi
  ACS_MOUNT_OURS=0
  return 0
}

acs_teardown() {
  acs_desk_stop
  acs_unmount
  acs_display_stop
  return 0
}

acs_display_private() {
  local size=${1:-1280x800}
  ACS_DISPLAY_DIR=$(mktemp -d /tmp/acs-display.XXXXXX) || { acs_fail "cannot make a folder in /tmp"; return 1; }
  chmod 700 "$ACS_DISPLAY_DIR"
  local cookie server=$ACS_DISPLAY_DIR/server.auth
  cookie=$(mcookie) || { acs_fail "no mcookie: apt-get install util-linux"; return 1; }
  # The server takes every cookie of its file whatever display it names; clients look theirs up by
  # display, so their file is written once the server has picked its number.
  xauth -q -f "$server" add :0 . "$cookie" 2>/dev/null || { acs_fail "no xauth: apt-get install xauth"; return 1; }
  command -v Xvfb >/dev/null || { acs_fail "no Xvfb: apt-get install xvfb"; return 1; }
  Xvfb -displayfd 3 -nolisten tcp -noreset -auth "$server" -screen 0 "${size}x24" \
    3>"$ACS_DISPLAY_DIR/number" </dev/null >"$ACS_DISPLAY_DIR/xvfb.log" 2>&1 9>&- &
  ACS_XVFB_PID=$!
  local i n=""
  for ((i = 0; i < 300; i++)); do
    n=$(head -n 1 "$ACS_DISPLAY_DIR/number" 2>/dev/null)
    [ -n "$n" ] && break
    kill -0 "$ACS_XVFB_PID" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$n" ]; then
    acs_fail "Xvfb did not start: $(tail -n 1 "$ACS_DISPLAY_DIR/xvfb.log")"
    acs_display_stop
    return 1
  fi
  ACS_DISPLAY=:$n
  ACS_XAUTHORITY=$ACS_DISPLAY_DIR/Xauthority
  xauth -q -f "$ACS_XAUTHORITY" add "$ACS_DISPLAY" . "$cookie" 2>/dev/null
  if [ -n "${ACS_PERSON:-}" ]; then
    DISPLAY=$ACS_DISPLAY XAUTHORITY=$ACS_XAUTHORITY xhost "+SI:localuser:$ACS_PERSON" >/dev/null ||
      { acs_fail "cannot open the private display to $ACS_PERSON"; acs_display_stop; return 1; }
    if command -v openbox >/dev/null; then
      mkdir -p "$ACS_DISPLAY_DIR/person" && chown "$ACS_PERSON_UID:$ACS_PERSON_GID" "$ACS_DISPLAY_DIR/person"
      setpriv --reuid="$ACS_PERSON_UID" --regid="$ACS_PERSON_GID" --init-groups --inh-caps=-all \
        --no-new-privs -- env -i DISPLAY="$ACS_DISPLAY" HOME="$ACS_DISPLAY_DIR/person" PATH=/usr/bin:/bin \
        openbox </dev/null >"$ACS_DISPLAY_DIR/openbox.log" 2>&1 9>&- &
      ACS_WM_PID=$!
    fi
  fi
  return 0
}

acs_port_free() {
  if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then
    acs_fail "the port $1 on 127.0.0.1 is taken: pick another with --vnc-port N"
    return 1
  fi
}

acs_vnc_start() {
  local port=$1 pwfile=$2
  command -v x11vnc >/dev/null || { acs_fail "no x11vnc: apt-get install x11vnc"; return 1; }
  acs_port_free "$port" || return 1
  local out=$ACS_DISPLAY_DIR/x11vnc.out
  x11vnc -display "$ACS_DISPLAY" -auth "$ACS_XAUTHORITY" -localhost -rfbport "$port" \
    -passwdfile "rm:$pwfile" -forever -shared -quiet -noxdamage -o "$ACS_DISPLAY_DIR/x11vnc.log" \
    </dev/null >"$out" 2>&1 9>&- &
  ACS_VNC_PID=$!
  local i
  for ((i = 0; i < 300; i++)); do
    grep -q '^PORT=' "$out" 2>/dev/null && return 0
    if ! kill -0 "$ACS_VNC_PID" 2>/dev/null; then
      wait "$ACS_VNC_PID" 2>/dev/null
      ACS_VNC_PID=""
      if grep -qi 'bind\|in use' "$ACS_DISPLAY_DIR/x11vnc.log" "$out" 2>/dev/null; then
        acs_fail "the port $port on 127.0.0.1 is taken: pick another with --vnc-port N"
      else
        acs_fail "x11vnc did not start: $(tail -n 1 "$ACS_DISPLAY_DIR/x11vnc.log" 2>/dev/null)"
      fi
      return 1
    fi
    sleep 0.1
  done
  acs_fail "x11vnc did not listen on 127.0.0.1:$port within 30 s"
  return 1
}

acs_display_stop() {
  local v
  for v in ACS_VNC_PID ACS_WM_PID ACS_XVFB_PID; do
    if [ -n "${!v}" ]; then
      kill -TERM "${!v}" 2>/dev/null
      acs_wait "${!v}" 2>/dev/null
      printf -v "$v" ''
    fi
  done
  [ -n "$ACS_DISPLAY_DIR" ] && rm -rf "$ACS_DISPLAY_DIR"
  ACS_DISPLAY_DIR="" ACS_DISPLAY="" ACS_XAUTHORITY=""
  return 0
}

acs_account_processes() {
  local display=$1 pid stat comm env out=""
  shift
  local before=" $* "
  for pid in $(pgrep -u "$ACS_ACCOUNT"); do
    [[ "$before" == *" $pid "* ]] && continue
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    stat=${stat##*) }
    [ "${stat%% *}" != Z ] || continue
    env=$(tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null) || continue
    grep -qxF "DISPLAY=$display" <<<"$env" || continue
    comm=$(cat "/proc/$pid/comm" 2>/dev/null)
    out+="${out:+ }$pid($comm)"
  done
  printf '%s' "$out"
}
