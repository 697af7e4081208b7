#!/usr/bin/env bash
# Builds everything from a fresh clone and runs every test:
#   1. installs the build dependencies with apt-get when any is missing (scripts/install-deps.sh);
#   2. the address and undefined-behaviour sanitizer build: all programs, all unit, gui and
#      integration tests, then the stress tests (label stress);
#   3. the thread sanitizer build of the concurrency tests;
#   4. an optimised build of the host and its mount tests (a freed lock or buffer that the
#      sanitizers' allocators keep alive shows only there);
#   5. the Debian package, built from an optimised tree of the programs alone with Debian's build
#      flags and hardening: its control data and files checked (lintian too), the README's install
#      lines run on it, and acsifs started from it as its service starts it;
#   6. the clang build of the fuzz targets, each run briefly;
#   7. the end-to-end day (label e2e): acsdesk on a private X display over a real mount, driven
#      through the screen, from a tree of its own whose challenge comes every 30 s; then, in the
#      same tree, the hostile person's road (xkill, SIGTERM, a stick pulled, a held folder moved,
#      the drive polled all the while).
# Build trees go to build/ (asan, tsan, release, package, fuzz, e2e), one preset of CMakePresets.json
# each, which names its cache variables, targets and tests. Every stage runs, whatever
# another one did (a stage whose build failed does not run that build's tests, and counts as
# failed), and the end lists each stage with its result; the exit status is non-zero when any
# stage failed.
set -uo pipefail
cd "$(dirname "$0")/.."
# Build folders hold the driver module, which the host loads only from a folder nobody else can write.
umask 022

bash scripts/install-deps.sh || {
  echo "== installing the build dependencies failed (apt-get's reason is above): nothing was built or run" >&2
  exit 1
}

jobs=$(nproc)
results=()
failed=0

# Runs one stage: stage NAME COMMAND... (the command is one of the functions below).
stage() {
  local name=$1 start=$SECONDS status
  shift
  echo "== $name"
  "$@"
  status=$?
  if ((status == 0)); then
    results+=("passed  $name ($((SECONDS - start)) s)")
  else
    results+=("FAILED  $name (status $status, $((SECONDS - start)) s)")
    failed=1
  fi
}

# Runs the tests of a test preset (CMakePresets.json), when its tree has any: listed PRESET
# [CTEST-OPTION...]. A fuzz or tsan tree may register none (no clang, say), which is no failure.
listed() {
  local preset=$1 list
  shift
  list=$(ctest --preset "$preset" -N) || return 1
  grep -q 'Test *#' <<<"$list" || { echo "no tests in the preset $preset"; return 0; }
  ctest --preset "$preset" -j "$jobs" "$@"
}

# Each build tree is a preset of CMakePresets.json (build/asan, build/tsan, ...), with its cache
# variables, the targets it builds and the tests it runs.
asan_built=0
asan_build() {
  cmake --preset asan && cmake --build --preset asan && asan_built=1
}
asan_tests() {
  ((asan_built)) || { echo "not run: the ASan build failed"; return 1; }
  ctest --preset asan -j "$jobs"
}
asan_stress() {
  ((asan_built)) || { echo "not run: the ASan build failed"; return 1; }
  ctest --preset asan-stress -j "$jobs"
}
tsan() {
  cmake --preset tsan && cmake --build --preset tsan || return 1
  listed tsan
}
release_host() {
  cmake --preset release && cmake --build --preset release && ctest --preset release -j "$jobs"
}
package() {
  cmake --preset package && cmake --build --preset package || return 1
  rm -f build/package/acs_*.deb
  (cd build/package && cpack -G DEB) &&
    python3 tests/package/install_test.py --deb build/package/acs_*.deb
}
fuzz() {
  cmake --preset fuzz && cmake --build --preset fuzz || return 1
  listed fuzz
}
e2e() {
  cmake --preset e2e && cmake --build --preset e2e && ctest --preset e2e
}

stage "address and undefined-behaviour sanitizer build" asan_build
stage "unit, gui and integration tests (ASan build)" asan_tests
stage "stress tests (ASan build): kill loops and other bounded trials of failure" asan_stress
stage "thread sanitizer build of the concurrency tests" tsan
stage "optimised build of the host: its mount tests, for races the sanitizers' allocators hide" release_host
stage "the Debian package: optimised programs, cpack, its contents, acsifs started from it" package
stage "fuzz targets (clang, libFuzzer)" fuzz
stage "the end-to-end day and the hostile road: acsdesk through the screen (a test tree: the challenge every 30 s)" e2e

echo "== the stages:"
printf '   %s\n' "${results[@]}"
if ((failed)); then
  echo "== some stages failed" >&2
  exit 1
fi
echo "== all tests passed"
