# The end-to-end day's bring-up, sourced by run_day.sh: a state folder, the account acsdesk, a data
# folder, drive A: mounted by acsifs with the guard driver, a private X display with a window
# manager, and acsdesk on it. Every process is started in a process group of its own, and
# e2e_teardown ends exactly those groups.

E2E_GROUPS=()

e2e_log() { echo "run_day.sh: $*"; }

# The state folder (readable by all, so that the account acsdesk reaches its data folder in it)
# and the account acsdesk.
e2e_make_state() {
  # acsdesk hides every folder around its working folder whose path holds keys, stats or users.
  while :; do
    E2E_STATE=$(mktemp -d /tmp/acs-day.XXXXXX)
    case "$E2E_STATE" in *keys* | *stats* | *users*) rmdir "$E2E_STATE" ;; *) break ;; esac
  done
  chmod 755 "$E2E_STATE"
  E2E_BACKING=$E2E_STATE/backing
  E2E_MOUNT=$E2E_STATE/A
  E2E_DATA=$E2E_STATE/data
  E2E_SOCKET=$E2E_STATE/run/acsifs.sock
  mkdir -p "$E2E_BACKING" "$E2E_MOUNT" "$E2E_STATE/run"
  chmod 700 "$E2E_BACKING"
  if ! getent passwd acsdesk >/dev/null; then
    useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin acsdesk
  fi
  install -d -o acsdesk -g acsdesk -m 700 "$E2E_STATE/home-acsdesk" "$E2E_STATE/runtime-acsdesk"
}

e2e_make_data_folder() {
  echo "$2" | "$build/tools/acsinit/acsinit" --password-stdin "$E2E_DATA" "$1" >/dev/null
  chown -R acsdesk:acsdesk "$E2E_DATA"
}

e2e_wait() {  # seconds, what, command...
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    if ((SECONDS > deadline)); then
      e2e_log "waited ${seconds} s in vain for $what"
      return 1
    fi
    sleep 0.1
  done
}

e2e_mounted() { grep -qF " $E2E_MOUNT " /proc/mounts; }

# acsifs with the account model's options: the person's programs reach the drive through the
# guard, only the group acsdesk reaches the control socket.
e2e_mount() {  # build person group
  setsid "$1/tools/acsifs/acsifs" --foreground --allow-other --owner "$2" --group "$3" \
    --socket "$E2E_SOCKET" --socket-group acsdesk --modules "$1/acsentry" \
    "$E2E_BACKING" "$E2E_MOUNT" >"$E2E_STATE/acsifs.log" 2>&1 &
  E2E_HOST_PID=$!
  E2E_GROUPS+=("$E2E_HOST_PID")
  e2e_wait 30 "the mount" bash -c "grep -qF ' $E2E_MOUNT ' /proc/mounts && [ -S '$E2E_SOCKET' ]"
}

# Xvfb with access control, openbox, and the display opened to the account acsdesk alone.
e2e_display() {
  export XAUTHORITY=$E2E_STATE/xauthority
  : >"$XAUTHORITY"
  local fifo=$E2E_STATE/displayfd
  mkfifo "$fifo"
  setsid Xvfb -displayfd 3 -auth "$XAUTHORITY" -nolisten tcp -noreset -screen 0 1280x1024x24 \
    3>"$fifo" >"$E2E_STATE/xvfb.log" 2>&1 &
  E2E_GROUPS+=("$!")
  local number
  read -r -t 30 number <"$fifo" || { e2e_log "Xvfb did not start"; return 1; }
  export DISPLAY=:$number
  xauth -q add "$DISPLAY" . "$(mcookie)"
  e2e_wait 30 "the display" xdpyinfo >/dev/null 2>&1
  setsid openbox >"$E2E_STATE/openbox.log" 2>&1 &
  E2E_GROUPS+=("$!")
  e2e_wait 30 "the window manager" bash -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window"
  xhost +SI:localuser:acsdesk >/dev/null
}

# acsdesk as the account acsdesk in its data folder, on a session bus of its own whose
# accessibility bus the test reaches (its address is on the display's root window).
e2e_start_desk() {  # build
  (cd "$E2E_DATA" && exec setsid setpriv --reuid=acsdesk --regid=acsdesk --init-groups \
    env -i PATH=/usr/bin:/bin DISPLAY="$DISPLAY" HOME="$E2E_STATE/home-acsdesk" \
    XDG_RUNTIME_DIR="$E2E_STATE/runtime-acsdesk" QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 \
    ACS_DEVICE_SOCKET="$E2E_SOCKET" \
    dbus-run-session -- sh -c 'dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
      org.a11y.Bus.GetAddress >/dev/null; exec "$1"' sh "$1/acsdesk/acsdesk") \
    >"$E2E_STATE/acsdesk.log" 2>&1 &
  E2E_DESK_PID=$!
  E2E_GROUPS+=("$E2E_DESK_PID")
}

e2e_wait_desk_end() {
  e2e_wait 60 "acsdesk's end" bash -c "! kill -0 $E2E_DESK_PID 2>/dev/null" || return 1
  wait "$E2E_DESK_PID" 2>/dev/null || true
  # Its session bus and accessibility bus go with it.
  e2e_wait 30 "acsdesk's buses to end" bash -c "! pgrep -g $E2E_DESK_PID >/dev/null"
}

e2e_unmount() {
  if [ -n "${E2E_HOST_PID:-}" ] && kill -0 "$E2E_HOST_PID" 2>/dev/null; then
    kill -TERM "$E2E_HOST_PID"
    e2e_wait 30 "acsifs to end" bash -c "! kill -0 $E2E_HOST_PID 2>/dev/null" || kill -KILL "$E2E_HOST_PID"
    wait "$E2E_HOST_PID" 2>/dev/null || true
  fi
  if e2e_mounted; then fusermount3 -u "$E2E_MOUNT" 2>/dev/null || umount -l "$E2E_MOUNT" || true; fi
}

# The processes of the day that still run, but for the display and its window manager.
e2e_processes_left() {
  local g
  for g in "$E2E_DESK_PID" "$E2E_HOST_PID"; do pgrep -g "$g" || true; done | tr '\n' ' '
}

e2e_teardown() {
  local g
  for g in "${E2E_GROUPS[@]}"; do kill -TERM -- "-$g" 2>/dev/null || true; done
  for g in "${E2E_GROUPS[@]}"; do
    e2e_wait 20 "process group $g to end" bash -c "! pgrep -g $g >/dev/null" || kill -KILL -- "-$g" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  if [ -n "${E2E_MOUNT:-}" ] && e2e_mounted; then fusermount3 -u "$E2E_MOUNT" 2>/dev/null || umount -l "$E2E_MOUNT" || true; fi
  if [ -n "${E2E_STATE:-}" ] && [ -d "$E2E_STATE" ] && ! e2e_mounted; then rm -rf "$E2E_STATE"; fi
}
