#!/usr/bin/env bash
# The account acsdesk as the main command makes it (acs_account_ensure of scripts/lib/bringup.sh),
# on a machine that never had it and on the partial and odd accounts a machine may hold. Each case
# runs in a private mount and process namespace whose /etc is a scratch copy of the machine's without the
# account and whose /var/lib and /var/log are empty, so an account on this machine can hide nothing and the
# machine's own is never touched:
#
#   account_test.sh
#
# Needs root and unshare; exits 77 (skipped) without them.
set -uo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
me=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
export LC_ALL=C

# One case, inside its namespace: account_test.sh --case NAME SCRATCH-ETC OUT-FOLDER
if [ "${1:-}" = --case ]; then
  name=$2 etc=$3 out=$4
  # No copy of another test's drive stays in the namespace (it would keep that drive's host waiting).
  bash "$top/tests/support/drop_inherited_drives.sh" || exit 90
  mount --bind "$etc" /etc || exit 90
  # useradd notes new accounts in /var/log (lastlog, faillog): the machine's stay as they are.
  mount -t tmpfs -o mode=755 scratch /var/lib && mount -t tmpfs -o mode=755 scratch /var/log || exit 90
  ACS_ME=account
  source "$top/scripts/lib/bringup.sh"
  # What the case finds on its machine before the start.
  case "$name" in
    group-only) groupadd --system acsdesk ;;
    group-with-member) groupadd --system acsdesk && useradd --system -N -g nogroup -G acsdesk ivan ;;
    group-of-another) groupadd --system acsdesk && useradd --system -N -g acsdesk ivan ;;
    account-without-group) useradd --system -N -g nogroup acsdesk ;;
    account-other-group) groupadd --system acsdesk && useradd --system -N -g nogroup acsdesk ;;
    account-root) groupadd --system acsdesk && useradd -o -u 0 -N -g acsdesk acsdesk 2>/dev/null ;;
    old-account)
      # A uid no process runs as (usermod will not change an account in use).
      for ((id = 990; id > 100; id--)); do
        getent passwd "$id" >/dev/null || getent group "$id" >/dev/null || pgrep -U "$id" >/dev/null || break
      done
      useradd --system -U -u "$id" -d /nonexistent -M -s /usr/sbin/nologin -c "acsdesk" acsdesk ;;
    whole) acs_account_ensure >/dev/null ;;
    etc-read-only) mount -o remount,bind,ro /etc ;;
    colon-comment)
      sed 's/"acsdesk, guard of drive A"/"acsdesk, the guard of drive A:"/' "$ACS_ACCOUNT_DEFINITION" >"$out/def"
      ACS_ACCOUNT_DEFINITION=$out/def ;;
    no-definition) printf '# nothing\ng acsdesk -\n' >"$out/def" && ACS_ACCOUNT_DEFINITION=$out/def ;;
  esac || exit 91
  cp /etc/passwd "$out/passwd.before"
  cp /etc/group "$out/group.before"
  acs_account_ensure >"$out/stdout" 2>"$out/stderr"
  echo $? >"$out/status"
  getent passwd acsdesk >"$out/passwd" || true
  getent group acsdesk >"$out/group" || true
  cp /etc/passwd "$out/passwd.after"
  cp /etc/group "$out/group.after"
  getent shadow acsdesk | cut -d: -f2 >"$out/shadow" || true
  stat -c '%U:%G %a' /var/lib/acsdesk >"$out/home" 2>/dev/null || echo none >"$out/home"
  # useradd's highest system uid: login.defs' SYS_UID_MAX, 999 when it sets none.
  max=$(sed -n 's/^SYS_UID_MAX[[:space:]]*\([0-9]*\).*/\1/p' /etc/login.defs)
  echo "${max:-999}" >"$out/sys_uid_max"
  echo "${ACS_ACCOUNT_UID:-} ${ACS_ACCOUNT_GID:-} ${ACS_ACCOUNT_HOME:-}" >"$out/vars"
  exit 0
fi

[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root to make accounts in a scratch /etc"; exit 77; }
command -v unshare >/dev/null || { echo "skipped: needs unshare (util-linux)"; exit 77; }
unshare --mount --propagation private --pid --fork --mount-proc true 2>/dev/null ||
  { echo "skipped: cannot make a mount and process namespace here"; exit 77; }

work=$(mktemp -d /tmp/acs-account-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The machine's /etc without the account, its group or the test's other account.
cp -a /etc "$work/etc0"
for f in passwd group shadow gshadow; do
  [ -f "$work/etc0/$f" ] && sed -i -e '/^acsdesk:/d' -e '/^ivan:/d' "$work/etc0/$f"
done
# Out of every group's member list too.
for f in group gshadow; do
  [ -f "$work/etc0/$f" ] && sed -i -E -e 's/([:,])(acsdesk|ivan)(,|$)/\1\3/g' -e 's/,$//' "$work/etc0/$f"
done
definition=$top/packaging/acsdesk.sysusers
read -r _ _ _ home shell < <(sed -n 's/^u acsdesk - "\([^"]*\)" \(.*\)$/x x x \2/p' "$definition")
gecos=$(sed -n 's/^u acsdesk - "\([^"]*\)".*/\1/p' "$definition")

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# The case's table: NAME | status | words the one line of stderr holds | the account afterwards
# (made: as the definition says; none: no account; kept: /etc as it was).
while IFS='|' read -r name want words after; do
  [ -n "$name" ] || continue
  rm -rf "$work/etc" "$work/out"
  cp -a "$work/etc0" "$work/etc"
  mkdir "$work/out"
  # A process namespace of its own too: usermod refuses an account that has processes, and the
  # machine's own acsdesk (another test's, or a person's) must not change what a case finds.
  unshare --mount --propagation private --pid --fork --mount-proc bash "$me" --case "$name" "$work/etc" "$work/out"
  rc=$?
  [ "$rc" = 0 ] || { fail "$name: the case could not be set up (status $rc)"; continue; }
  o=$work/out
  got=$(cat "$o/status")
  err=$(cat "$o/stderr")
  [ "$got" = "$want" ] || fail "$name: status $got, not $want (stderr: $err; stdout: $(cat "$o/stdout"))"
  if [ "$want" = 0 ]; then
    [ -z "$err" ] || fail "$name: it said on stderr: $err"
  else
    lines=$(grep -c . "$o/stderr")
    [ "$lines" = 1 ] || fail "$name: $lines lines of reason, not one: $err"
    for w in $words; do
      grep -qF -- "${w//_/ }" "$o/stderr" || fail "$name: the reason does not say '${w//_/ }': $err"
    done
  fi
  case "$after" in
    made)
      IFS=: read -r u _ uid gid g h s <"$o/passwd"
      IFS=: read -r gn _ ggid members <"$o/group"
      [ "$u" = acsdesk ] || { fail "$name: no account acsdesk was made"; continue; }
      [ "$gn" = acsdesk ] && [ "$ggid" = "$gid" ] || fail "$name: the account's own group is not acsdesk ($(cat "$o/group"), gid $gid)"
      [ -z "$members" ] || fail "$name: the group acsdesk has members: $members"
      [ "$uid" -gt 0 ] && [ "$uid" -le "$(cat "$o/sys_uid_max")" ] || fail "$name: uid $uid is not a system account's"
      [ "$h" = "$home" ] || fail "$name: home $h, not $home"
      [ "$s" = "$shell" ] || fail "$name: shell $s, not $shell"
      [ "$name" = old-account ] || [ "$g" = "$gecos" ] || fail "$name: comment '$g', not '$gecos'"
      case "$(cat "$o/shadow")" in '!'* | '*'*) ;; *) fail "$name: the account has a password: $(cat "$o/shadow")" ;; esac
      [ "$(cat "$o/home")" = "acsdesk:acsdesk 700" ] || fail "$name: its home folder is $(cat "$o/home"), not acsdesk:acsdesk 700"
      [ "$(cat "$o/vars")" = "$uid $gid $home" ] || fail "$name: ACS_ACCOUNT_UID, _GID, _HOME say $(cat "$o/vars"), not $uid $gid $home"
      ;;
    none)
      [ ! -s "$o/passwd" ] || fail "$name: an account acsdesk was made: $(cat "$o/passwd")"
      ;;
  esac
  case "$after" in
    kept)
      cmp -s "$o/passwd.before" "$o/passwd.after" && cmp -s "$o/group.before" "$o/group.after" ||
        fail "$name: the accounts changed: $(diff "$o/passwd.before" "$o/passwd.after"; diff "$o/group.before" "$o/group.after")"
      ;;
    none)
      cmp -s "$o/group.before" "$o/group.after" || fail "$name: the groups changed: $(diff "$o/group.before" "$o/group.after")"
      ;;
  esac
  case "$name" in
    fresh | group-only | old-account)
      grep -q '^== made ' "$o/stdout" || fail "$name: it did not say what it made: $(cat "$o/stdout")"
      ;;
  esac
  if [ "$name" = group-only ]; then
    # The group was kept, with its number.
    [ "$(cut -d: -f3 "$o/group")" = "$(grep '^acsdesk:' "$o/group.before" | cut -d: -f3)" ] ||
      fail "group-only: the group's number changed"
  fi
done <<'EOF'
fresh|0||made
group-only|0||made
old-account|0||made
whole|0||kept
group-with-member|1|other_members ivan gpasswd_-d_ivan_acsdesk|none
group-of-another|1|ivan as_their_own usermod_-g|none
account-without-group|1|without_its_group groupadd_--system_acsdesk usermod_-g_acsdesk_acsdesk|kept
account-other-group|1|usermod_-g_acsdesk_acsdesk|kept
account-root|1|uid_0|kept
etc-read-only|1|useradd_could_not_make useradd:|none
colon-comment|1|useradd_could_not_make invalid_comment|none
no-definition|1|does_not_define_the_account|none
EOF

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
