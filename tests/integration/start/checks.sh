# What the start tests' scripts share, sourced by each: a failure is counted in $failures and
# reported, never ended at, so that one run says every check that failed.
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
check() { # check DESCRIPTION COMMAND...: the command succeeds
  local what=$1 out status
  shift
  out=$("$@" 2>&1) && return 0
  status=$?
  fail "$what (status $status${out:+: ${out//$'\n'/; }})"
}
as_person() {
  setpriv --reuid=acsperson --regid=acsperson --clear-groups --inh-caps=-all -- "$@"
}
# Waits, for at most two minutes, until the command succeeds. When it never does, $waited says
# how it failed the last time: its status and the end of what it printed.
waited=""
wait_for() {
  local i out status
  for ((i = 0; i < 1200; i++)); do
    out=$("$@" 2>&1) && return 0
    status=$?
    sleep 0.1
  done
  out=$(tail -n 5 <<<"$out")
  waited="$* ended with status $status${out:+: ${out//$'\n'/; }}"
  return 1
}
