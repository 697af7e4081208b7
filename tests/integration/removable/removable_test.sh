#!/usr/bin/env bash
# A USB stick served as drive A: by acsifs-removable, run as its unit runs it once udev has claimed
# the device (here a file system image on a loop device stands for the stick): the drive comes up
# guarded, the stick's private mount is root's alone, what is written through the drive is on the
# stick after the removal and the stick is clean, a second stick is refused while the first is
# served, a removal while a program holds a file gives that program an error, never a hang, and a
# stick pulled and plugged in again comes back locked, never served open for a moment.
#
#   removable_test.sh BUILD_DIR CASE    CASE: rule, exfat, replug, second, holder, refusals, fat, fusefat
# Exit 77: skipped (the reason on standard error). Every wait is bounded, and the clean-up takes
# down whatever the case brought up, however it ends.
set -uo pipefail

build=$1
case_name=$2
top_dir=$(cd "$(dirname "$0")/../../.." && pwd)
helper=$build/tools/acsifs-removable/acsifs-removable
acsctl=$build/tools/acsctl/acsctl

skip() {
  echo "SKIP: $*" >&2
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  for f in "$T"/helper*.log; do
    [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }
  done
  exit 1
}

[ "$(id -u)" -eq 0 ] || skip "needs root (loop devices, mounts)"
[ -c /dev/fuse ] || skip "needs /dev/fuse"
for tool in losetup mkfs.exfat fsck.exfat mount.exfat-fuse blkid setpriv; do
  command -v "$tool" >/dev/null || skip "needs $tool (scripts/install-deps.sh installs it)"
done
losetup -f >/dev/null 2>&1 || skip "no free loop device"

T=$(mktemp -d /tmp/acs_removable.XXXXXX)
chmod 755 "$T"
loops=()
pids=()

cleanup() {
  for p in "${pids[@]}"; do
    if kill -0 "$p" 2>/dev/null; then
      kill -TERM "$p" 2>/dev/null
      timeout 30 tail --pid="$p" -f /dev/null || kill -KILL "$p" 2>/dev/null
    fi
  done
  # Whatever a failed case left: the drive, the images' mounts, and the private mounts of this
  # test's own sticks (not those of a stick the machine serves, nor of another run's).
  local ours="^$T" l
  for l in "${loops[@]}"; do ours+="|^/run/acs/backing/${l#/dev/}\$"; done
  for m in $(awk '{print $5}' /proc/self/mountinfo | grep -E "$ours" | sort -r); do
    umount -l "$m" 2>/dev/null
  done
  # Only the loop devices still on this test's images: a number given back may be another's now.
  for l in "${loops[@]}"; do
    case $(losetup -n -O BACK-FILE "$l" 2>/dev/null) in
      "$T"/*)
        rmdir "/run/acs/backing/${l#/dev/}" 2>/dev/null
        losetup -d "$l" 2>/dev/null
        ;;
    esac
  done
  rm -rf "$T"
}
trap cleanup EXIT
trap "exit 1" TERM INT HUP

# A stick: a 64 MB image with file system FS on a loop device, the device in $dev (set here, not
# printed into a command substitution, so that the clean-up's list of loop devices gets it).
make_stick() { # NAME FS
  local img=$T/$1.img
  truncate -s 64M "$img"
  case $2 in
    exfat) mkfs.exfat -L STICK "$img" >/dev/null || fail "mkfs.exfat" ;;
    vfat) mkfs.vfat -n STICK "$img" >/dev/null || fail "mkfs.vfat" ;;
  esac
  dev=$(losetup --show -f "$img") || fail "losetup"
  loops+=("$dev")
}

cat >"$T/acsifs.conf" <<CONF
# the test's settings
mount $T/A
socket $T/run/acsifs.sock
socket-group root
modules $build/acsentry
host $build/acsifs/program/acsifs
options --allow-other
stop-timeout 5
CONF
chmod 644 "$T/acsifs.conf"

# Runs the helper for DEVICE as its unit does (its pid in $pid); its journal lines go to
# helper-NAME.log.
start_helper() { # NAME DEVICE
  "$helper" --config "$T/acsifs.conf" serve "${2#/dev/}" </dev/null >"$T/helper-$1.log" 2>&1 &
  pid=$!
  pids+=("$pid")
}

wait_for_drive() { # PID (two minutes at most)
  local i
  for ((i = 0; i < 1200; i++)); do
    if awk -v m="$T/A" '$5 == m && /fuse/ { f = 1 } END { exit !f }' /proc/self/mountinfo; then
      grep -q 'served at' "$T"/helper-*.log && return 0
    fi
    kill -0 "$1" 2>/dev/null || fail "the helper ended before the drive was up"
    sleep 0.1
  done
  fail "drive A: did not come up"
}

# Removes the stick as systemd does when the device goes: SIGTERM to the unit's main process.
remove_stick() { # PID
  kill -TERM "$1"
  timeout 120 tail --pid="$1" -f /dev/null || fail "the helper did not end within 120 s of the removal"
  wait "$1"
  local rc=$?
  [ "$rc" -eq 0 ] || fail "the helper ended with $rc"
}

# Whether something is mounted at the path, or from the device (the source follows the "-").
mounted_at() { awk -v m="$1" '$5 == m { f = 1 } END { exit !f }' /proc/self/mountinfo; }
mounted_from() {
  awk -v d="$1" '{ for (i = 7; i < NF; i++) if ($i == "-") { if ($(i + 2) == d) f = 1; break } } END { exit !f }' /proc/self/mountinfo
}

no_mounts_left() { # DEVICE
  local name=${1#/dev/}
  mounted_at "$T/A" && fail "drive A: is still mounted"
  mounted_at "/run/acs/backing/$name" && fail "the private mount is left"
  [ ! -e "/run/acs/backing/$name" ] || fail "/run/acs/backing/$name is left"
}

ctl() { printf '%s\n' "$@" | "$acsctl" -s "$T/run/acsifs.sock" >/dev/null; }

# Mounts an image read-only with exfat-fuse (the stick after its removal) at $T/check.
look_into() { # IMAGE
  mkdir -p "$T/check"
  local dev
  dev=$(losetup -r --show -f "$1") || fail "losetup -r $1"
  loops+=("$dev")
  mount.exfat-fuse -o ro "$dev" "$T/check" >/dev/null 2>&1 || fail "cannot mount $1 to look into it"
}

case $case_name in
  exfat)
    make_stick one exfat
    start_helper one "$dev"
    wait_for_drive "$pid"
    log=$T/helper-one.log
    grep -q "mounted privately at /run/acs/backing/${dev#/dev/} with exfat-fuse" "$log" ||
      grep -q "with the kernel's exfat" "$log" || fail "the journal does not say which exFAT driver"
    grep -q "kept in memory until the stick is removed" "$log" || fail "the journal does not say what exFAT keeps"

    # The private mount: root's, 0700, mounted nosuid,nodev,noexec; nobody else gets in.
    priv=/run/acs/backing/${dev#/dev/}
    [ "$(stat -c '%U %a' /run/acs/backing)" = "root 700" ] || fail "/run/acs/backing is not root's 0700"
    [ "$(stat -c '%U %a' "$priv")" = "root 700" ] || fail "$priv is not root's 0700"
    opts=$(awk -v m="$priv" '$5 == m {print $6}' /proc/self/mountinfo)
    for o in nosuid nodev noexec; do
      [[ ",$opts," == *",$o,"* ]] || fail "the private mount lacks $o ($opts)"
    done
    if setpriv --reuid=nobody --regid=nogroup --clear-groups ls "$priv" >/dev/null 2>&1; then
      fail "an unprivileged user lists the private mount"
    fi
    if setpriv --reuid=nobody --regid=nogroup --clear-groups cat "$priv/NOTES.TXT" >/dev/null 2>&1; then
      fail "an unprivileged user reads the private mount"
    fi

    # Guarded: opened, files go onto the stick; locked, ls and cat are refused.
    ctl "drive A" open || fail "acsctl open"
    mkdir "$T/A/DOCS" || fail "mkdir through the drive"
    echo "written through drive A:" >"$T/A/DOCS/NOTES.TXT" || fail "write through the drive"
    ctl "drive A" lock || fail "acsctl lock"
    if ls "$T/A/DOCS" >/dev/null 2>"$T/ls.err"; then fail "ls in the locked drive succeeded"; fi
    grep -q 'Permission denied' "$T/ls.err" || fail "ls in the locked drive: $(cat "$T/ls.err")"
    if cat "$T/A/DOCS/NOTES.TXT" >/dev/null 2>&1; then fail "cat in the locked drive succeeded"; fi
    if ls -l "$T/A" >/dev/null 2>&1; then fail "ls -l of the locked drive succeeded"; fi
    ctl open || fail "acsctl open"
    head -c 300000 /dev/urandom >"$T/data.bin"
    cp "$T/data.bin" "$T/A/DATA.BIN" || fail "copy through the drive"
    echo "Привет" >"$T/A/Письмо.txt" || fail "a Cyrillic name through the drive"
    setfattr -n user.DOSATTRIB -v '"0x23"' "$T/A/DOCS/NOTES.TXT" || fail "setting attributes through the drive"
    [ "$(getfattr --only-values -n user.DOSATTRIB "$T/A/DOCS/NOTES.TXT")" = "0x23" ] ||
      fail "the attributes set through the drive do not read back"
    if echo more >>"$T/A/DOCS/NOTES.TXT"; then fail "a read-only file took a write"; fi

    remove_stick "$pid"
    no_mounts_left "$dev"
    grep -q "drive A: unmounted" "$log" || fail "the journal does not say the drive is unmounted"
    losetup -d "$dev"
    fsck.exfat -n "$T/one.img" >"$T/fsck.out" 2>&1 || fail "fsck.exfat -n: $(cat "$T/fsck.out")"
    look_into "$T/one.img"
    [ "$(cat "$T/check/DOCS/NOTES.TXT")" = "written through drive A:" ] || fail "the file is not on the stick"
    cmp -s "$T/data.bin" "$T/check/DATA.BIN" || fail "the copied data differ on the stick"
    [ "$(cat "$T/check/Письмо.txt")" = "Привет" ] || fail "the Cyrillic name is not on the stick"
    umount "$T/check"

    # exFAT kept the attributes in memory only: plugged in again, the file is archive alone.
    dev=$(losetup --show -f "$T/one.img") || fail "losetup"
    loops+=("$dev")
    : >"$T/helper-one.log"
    start_helper one "$dev"
    wait_for_drive "$pid"
    ctl "drive A" open || fail "acsctl open"
    [ "$(getfattr --only-values -n user.DOSATTRIB "$T/A/DOCS/NOTES.TXT")" = "0x20" ] ||
      fail "the attributes outlived the removal"
    echo more >>"$T/A/DOCS/NOTES.TXT" || fail "the file is read-only still"
    remove_stick "$pid"
    no_mounts_left "$dev"
    ;;

  second)
    make_stick one exfat
    one=$dev
    make_stick two exfat
    two=$dev
    start_helper one "$one"
    wait_for_drive "$pid"
    ctl open || fail "acsctl open"
    echo first >"$T/A/FIRST.TXT" || fail "write to the first stick"
    timeout 120 "$helper" --config "$T/acsifs.conf" serve "${two#/dev/}" </dev/null >"$T/helper-two.log" 2>&1
    rc=$?
    [ "$rc" -eq 0 ] || fail "the refusal of the second stick ended with $rc"
    grep -q "${two#/dev/}: left unmounted: drive A: is already served from ${one#/dev/}" "$T/helper-two.log" ||
      fail "no journal line says why the second stick is left"
    [ ! -e "/run/acs/backing/${two#/dev/}" ] || fail "the second stick got a private folder"
    mounted_from "$two" && fail "the second stick is mounted"
    # The first is unharmed.
    [ "$(cat "$T/A/FIRST.TXT")" = first ] || fail "the first stick's file after the refusal"
    echo again >>"$T/A/FIRST.TXT" || fail "the first stick no longer takes writes"
    remove_stick "$pid"
    no_mounts_left "$one"
    losetup -d "$one"
    fsck.exfat -n "$T/one.img" >/dev/null 2>&1 || fail "the first stick is not clean"
    look_into "$T/one.img"
    [ "$(cat "$T/check/FIRST.TXT")" = "$(printf 'first\nagain')" ] || fail "the first stick lost a write"
    umount "$T/check"
    ;;

  replug)
    # Pulled and plugged in again, the stick comes back locked, as the host that serves it starts:
    # a program of another user polling a file of the drive in a loop all the while never reads
    # a byte of it, until the guard opens the drive.
    make_stick one exfat
    start_helper one "$dev"
    wait_for_drive "$pid"
    if (echo probe >"$T/A/PROBE.TXT") 2>/dev/null; then fail "a fresh stick is served open"; fi
    ctl open || fail "acsctl open"
    echo "the stick's note" >"$T/A/NOTE.TXT" || fail "write through the drive"
    ctl "drive A" lock || fail "acsctl lock"
    setpriv --reuid=nobody --regid=nogroup --clear-groups \
      sh -c 'while :; do cat "$1" 2>&1; sleep 0.01; done' poller "$T/A/NOTE.TXT" >"$T/poller.out" &
    poller=$!
    pids+=("$poller")
    seen_after() { # LINE TEXT: TEXT appears in the poller's output after line LINE (a minute at most)
      local i
      for ((i = 0; i < 600; i++)); do
        tail -n "+$(($1 + 1))" "$T/poller.out" | grep -- "$2" >/dev/null && return 0
        sleep 0.1
      done
      return 1
    }
    seen_after 0 'Permission denied' || fail "the poller does not reach the locked drive: $(tail -n 3 "$T/poller.out")"
    remove_stick "$pid"
    no_mounts_left "$dev"
    seen_after "$(wc -l <"$T/poller.out")" 'No such file' || fail "the poller did not see the stick go"
    losetup -d "$dev"
    dev=$(losetup --show -f "$T/one.img") || fail "losetup"
    loops+=("$dev")
    : >"$T/helper-one.log"
    start_helper one "$dev"
    wait_for_drive "$pid"
    seen_after "$(wc -l <"$T/poller.out")" 'Permission denied' ||
      fail "the poller does not reach the plugged-in stick: $(tail -n 3 "$T/poller.out")"
    grep -q "is loaded and locked for acsdesk on drive A" "$T/helper-one.log" ||
      fail "the host's journal does not say it locked the drive at its start"
    if grep -q "the stick's note" "$T/poller.out"; then fail "the poller read the stick's file"; fi
    if cat "$T/A/NOTE.TXT" >/dev/null 2>&1; then fail "root read the plugged-in stick's file"; fi
    # Opened, the poller reads: it was polling the drive all along.
    ctl open || fail "acsctl open"
    seen_after 0 "the stick's note" || fail "the poller never read the opened drive"
    kill "$poller"
    remove_stick "$pid"
    no_mounts_left "$dev"
    ;;

  holder)
    make_stick one exfat
    start_helper one "$dev"
    wait_for_drive "$pid"
    ctl open || fail "acsctl open"
    echo "held" >"$T/A/HELD.TXT" || fail "write"
    # A program holds the file open across the removal, then reads and writes it again.
    mkfifo "$T/go"
    python3 - "$T/A/HELD.TXT" "$T/go" >"$T/holder.out" 2>&1 <<'PY' &
import os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
print("open", flush=True)
with open(sys.argv[2]) as go:
    go.read()
for what, call in (("read", lambda: os.pread(fd, 10, 0)), ("write", lambda: os.pwrite(fd, b"x", 0))):
    try:
        call()
        print(what, "succeeded", flush=True)
    except OSError as e:
        print(what, "failed", e.errno, flush=True)
PY
    holder=$!
    pids+=("$holder")
    for ((i = 0; i < 600; i++)); do
      grep -q open "$T/holder.out" && break
      sleep 0.1
    done
    grep -q open "$T/holder.out" || fail "the holder did not open the file"
    remove_stick "$pid"
    no_mounts_left "$dev"
    echo go >"$T/go"
    timeout 120 tail --pid="$holder" -f /dev/null || fail "the holder hangs after the removal"
    grep -q "read failed" "$T/holder.out" || fail "the holder's read after the removal: $(cat "$T/holder.out")"
    grep -q "write failed" "$T/holder.out" || fail "the holder's write after the removal: $(cat "$T/holder.out")"
    losetup -d "$dev"
    fsck.exfat -n "$T/one.img" >/dev/null 2>&1 || fail "the stick is not clean after a removal with a holder"
    ;;

  fat)
    grep -qw vfat /proc/filesystems || modprobe -q vfat 2>/dev/null
    grep -qw vfat /proc/filesystems ||
      skip "the kernel has no vfat: FAT's own attribute bits are reached only through it (fusefat keeps none)"
    command -v mattrib >/dev/null || skip "needs mattrib (mtools)"
    make_stick one vfat
    start_helper one "$dev"
    wait_for_drive "$pid"
    grep -q "with the kernel's vfat" "$T/helper-one.log" || fail "not served with the kernel's vfat"
    ctl open || fail "acsctl open"
    echo a >"$T/A/RO.TXT" && echo b >"$T/A/HID.TXT" && mkdir "$T/A/SYSDIR" || fail "writes"
    setfattr -n user.DOSATTRIB -v '"0x21"' "$T/A/RO.TXT" || fail "read-only through the drive"
    setfattr -n user.DOSATTRIB -v '"0x22"' "$T/A/HID.TXT" || fail "hidden through the drive"
    setfattr -n user.DOSATTRIB -v '"0x06"' "$T/A/SYSDIR" || fail "hidden and system through the drive"
    remove_stick "$pid"
    no_mounts_left "$dev"
    losetup -d "$dev"
    fsck.fat -n "$T/one.img" >/dev/null 2>&1 || fail "fsck.fat -n"
    # mattrib prints the letters of the set bits in columns before the name: "  A    R     ::/RO.TXT".
    attrs=$(mattrib -i "$T/one.img" ::/RO.TXT ::/HID.TXT ::/SYSDIR |
      awk '{ name = $NF; sub("::/", "", name); $NF = ""; gsub(/ /, ""); print name " " $0 }')
    [ "$attrs" = "$(printf 'RO.TXT AR\nHID.TXT AH\nSYSDIR SH')" ] || fail "mattrib reads: $attrs"
    ;;

  fusefat)
    grep -qw vfat /proc/filesystems && skip "the kernel has vfat: the stick is not served through fusefat"
    command -v fusefat >/dev/null || skip "needs fusefat"
    command -v mcopy >/dev/null || skip "needs mcopy (mtools)"
    img=$T/one.img
    truncate -s 64M "$img"
    mkfs.vfat -n STICK "$img" >/dev/null || fail "mkfs.vfat"
    echo "from Windows" >"$T/note.txt"
    mcopy -i "$img" "$T/note.txt" ::/NOTE.TXT || fail "mcopy"
    dev=$(losetup --show -f "$img") || fail "losetup"
    loops+=("$dev")
    before=$(md5sum <"$img")
    start_helper one "$dev"
    wait_for_drive "$pid"
    grep -q "with fusefat (FUSE; the kernel has no vfat), read-only" "$T/helper-one.log" ||
      fail "the journal does not say the stick is read-only through fusefat"
    ctl open || fail "acsctl open"
    [ "$(cat "$T/A/NOTE.TXT")" = "from Windows" ] || fail "the stick's file through the drive"
    if echo x >"$T/A/NEW.TXT" 2>/dev/null; then fail "fusefat took a write"; fi
    remove_stick "$pid"
    no_mounts_left "$dev"
    losetup -d "$dev"
    [ "$(md5sum <"$img")" = "$before" ] || fail "the stick changed while served read-only"
    ;;

  rule)
    rule=$build/tools/acsifs-removable/70-acsifs-removable.rules
    python3 "$(dirname "$0")/rule_check.py" "$rule" "$helper" "$(sed -n 's/^IMPORT{program}="\([^ ]*\) match"$/\1/p' "$rule")" ||
      fail "the rule against the recorded devices"
    # systemd reads the unit the rule starts without a complaint (its program the build's).
    if command -v systemd-analyze >/dev/null; then
      mkdir "$T/units"
      sed "s|^ExecStart=[^ ]*|ExecStart=$helper|" "$build/tools/acsifs-removable/acsifs-removable@.service" \
        >"$T/units/acsifs-removable@loop0.service"
      out=$(timeout 60 systemd-analyze verify --man=no "$T/units/acsifs-removable@loop0.service" 2>&1) ||
        fail "systemd-analyze verify: $out"
      [ -z "$out" ] || fail "systemd-analyze verify: $out"
    fi
    # udev itself reads the rule without a complaint, and leaves a loop device (a fixed disk) alone.
    command -v udevadm >/dev/null || skip "the rule checked, but udevadm is missing for udev's own reading"
    make_stick one vfat
    unshare -m bash -c '
      set -e
      bash "$3"
      mkdir -p /etc/udev/rules.d
      mount -t tmpfs -o mode=0755 none /etc/udev/rules.d
      cp "$1" /etc/udev/rules.d/
      timeout 60 udevadm test --action=add "/sys/class/block/$2" 2>&1
    ' _ "$rule" "${dev#/dev/}" "$top_dir/tests/support/drop_inherited_drives.sh" >"$T/udevadm.out" || fail "udevadm test: $(tail -5 "$T/udevadm.out")"
    grep -q "Reading rules file: /etc/udev/rules.d/70-acsifs-removable.rules" "$T/udevadm.out" ||
      fail "udevadm did not read the rule"
    if grep -iE '70-acsifs-removable.rules:.*(invalid|error|unknown|ignor)' "$T/udevadm.out" >/dev/null; then
      fail "udevadm complains: $(grep 70-acsifs-removable.rules: "$T/udevadm.out")"
    fi
    if grep -qE '^(UDISKS_IGNORE=1|SYSTEMD_WANTS=.*acsifs-removable)' "$T/udevadm.out"; then
      fail "the rule claimed a loop device"
    fi
    ;;

  refusals)
    # Each refusal leaves the stick unmounted, says why, and leaves nothing behind.
    make_stick one exfat
    name=${dev#/dev/}
    refused() { # WHAT STATUS TEXT ARGS...
      local what=$1 status=$2 text=$3
      shift 3
      timeout 60 "$helper" "$@" </dev/null >"$T/refused.log" 2>&1
      local rc=$?
      [ "$rc" -eq "$status" ] || fail "$what: exit status $rc, not $status: $(cat "$T/refused.log")"
      grep -qF -- "$text" "$T/refused.log" || fail "$what: the journal does not say '$text': $(cat "$T/refused.log")"
      mounted_at "$T/A" && fail "$what: drive A: is mounted"
      mounted_from "$dev" && fail "$what: the stick is mounted"
      [ ! -e "/run/acs/backing/$name" ] || fail "$what: /run/acs/backing/$name is left"
    }
    # Settings others could change name a program run as root: nothing is served from them.
    cp "$T/acsifs.conf" "$T/open.conf"
    chmod 666 "$T/open.conf"
    refused "settings others may write" 1 "must be owned by root and writable by nobody else" \
      --config "$T/open.conf" serve "$name"
    printf 'guard all\nmountpoint /x\n' >"$T/bad.conf"
    refused "a wrong setting" 1 "line 2: unknown setting: mountpoint" --config "$T/bad.conf" serve "$name"
    # A device name from outside never becomes a path of its own choosing.
    refused "a device name with a path in it" 2 "not a device name: ../$name" \
      --config "$T/acsifs.conf" serve "../$name"
    refused "a name that is no block device" 1 "/dev/null is not a block device" \
      --config "$T/acsifs.conf" serve null
    # A file system the settings leave out, and none at all.
    printf 'filesystems vfat\n' >>"$T/acsifs.conf"
    refused "exFAT left out by the settings" 0 "its file system (exfat) is not one the drive is served from" \
      --config "$T/acsifs.conf" serve "$name"
    sed -i '/^filesystems/d' "$T/acsifs.conf"
    blank=$T/blank.img
    truncate -s 8M "$blank"
    bdev=$(losetup --show -f "$blank") || fail "losetup"
    loops+=("$bdev")
    refused "a stick without a file system" 0 "its file system (none found)" \
      --config "$T/acsifs.conf" serve "${bdev#/dev/}"
    # A private folder that something is mounted on already (a helper that was killed): named,
    # with the command that clears it, and left as it is.
    install -d -m 0700 "/run/acs/backing/$name"
    mount -t tmpfs -o mode=0700 stale "/run/acs/backing/$name"
    timeout 60 "$helper" --config "$T/acsifs.conf" serve "$name" </dev/null >"$T/refused.log" 2>&1
    rc=$?
    [ "$rc" -eq 1 ] || fail "a stale private mount: exit status $rc"
    grep -qF "clear it with: umount -l /run/acs/backing/$name" "$T/refused.log" ||
      fail "a stale private mount: $(cat "$T/refused.log")"
    awk -v m="/run/acs/backing/$name" '$5 == m && /tmpfs/ { f = 1 } END { exit !f }' /proc/self/mountinfo ||
      fail "the stale mount was touched"
    umount "/run/acs/backing/$name"
    rmdir "/run/acs/backing/$name"
    ;;

  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
echo "PASS: $case_name"
