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
# Build trees go to build/ (asan, tsan, release, package, fuzz, e2e). Every stage runs, whatever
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

# Runs the tests of TREE with LABEL, when the tree has any: labelled TREE LABEL [CTEST-OPTION...].
labelled() {
  local tree=$1 label=$2 listed
  shift 2
  listed=$(ctest --test-dir "$tree" -N -L "$label") || return 1
  grep -q 'Test *#' <<<"$listed" || { echo "no tests with the label $label in $tree"; return 0; }
  ctest --test-dir "$tree" --output-on-failure -j "$jobs" -L "$label" "$@"
}

asan_built=0
asan_build() {
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Asan && cmake --build build/asan && asan_built=1
}
asan_tests() {
  ((asan_built)) || { echo "not run: the ASan build failed"; return 1; }
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -LE 'fuzz|stress'
}
asan_stress() {
  ((asan_built)) || { echo "not run: the ASan build failed"; return 1; }
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -L stress
}
tsan() {
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Tsan -DACS_BENCH=OFF &&
    cmake --build build/tsan --target acs_tsan_tests || return 1
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" labelled build/tsan tsan
}
release_host() {
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DACS_BENCH=OFF &&
    cmake --build build/release --target mount_test kernel_cache_test &&
    ctest --test-dir build/release --output-on-failure -j "$jobs" -R '^(MountTest|KernelCacheTest)[.]'
}
package() {
  cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DACS_BENCH=OFF -DACS_DEB_BUILDFLAGS=ON \
    -DCMAKE_INSTALL_PREFIX=/usr &&
    cmake --build build/package || return 1
  rm -f build/package/acs_*.deb
  (cd build/package && cpack -G DEB) &&
    python3 tests/package/install_test.py --deb build/package/acs_*.deb
}
fuzz() {
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DACS_FUZZ=ON -DACS_BENCH=OFF &&
    cmake --build build/fuzz --target acs_fuzz_tests || return 1
  labelled build/fuzz fuzz
}
e2e() {
  cmake -S . -B build/e2e -G Ninja -DCMAKE_BUILD_TYPE=Release -DACS_BENCH=OFF -DACS_TEST_CHALLENGE_INTERVAL_MS=30000 &&
    cmake --build build/e2e --target acs_e2e &&
    ctest --test-dir build/e2e --output-on-failure -L e2e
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
