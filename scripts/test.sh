#!/usr/bin/env bash
# Builds everything from a fresh clone and runs every test:
#   1. installs the build dependencies with apt-get when any is missing (scripts/install-deps.sh);
#   2. the address and undefined-behaviour sanitizer build: all programs, all unit, gui and
#      integration tests, then the stress tests (label stress);
#   3. the thread sanitizer build of the concurrency tests;
#   4. an optimised build of the host and its mount tests (a freed lock or buffer that the
#      sanitizers' allocators keep alive shows only there);
#   5. the Debian package, built from an optimised tree of the programs alone: its control data and
#      files checked, and acsifs started from it as its service starts it;
#   6. the clang build of the fuzz targets, each run briefly;
#   7. the end-to-end day (label e2e): acsdesk on a private X display over a real mount, driven
#      through the screen, from a tree of its own whose challenge comes every 30 s.
# Build trees go to build/ (asan, tsan, release, package, fuzz, e2e). Exit status is non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
# Build folders hold the driver module, which the host loads only from a folder nobody else can write.
umask 022

bash scripts/install-deps.sh

jobs=$(nproc)

echo "== address and undefined-behaviour sanitizer build"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Asan
cmake --build build/asan
ctest --test-dir build/asan --output-on-failure -j "$jobs" -LE 'fuzz|stress'

echo "== stress tests (ASan build): kill loops and other bounded trials of failure"
ctest --test-dir build/asan --output-on-failure -j "$jobs" -L stress

echo "== thread sanitizer build of the concurrency tests"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Tsan -DACS_BENCH=OFF
cmake --build build/tsan --target acs_tsan_tests
if grep -q . <(ctest --test-dir build/tsan -N -L tsan | grep 'Test *#'); then
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L tsan
fi

echo "== optimised build of the host: its mount tests, for races the sanitizers' allocators hide"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DACS_BENCH=OFF
cmake --build build/release --target mount_test kernel_cache_test
ctest --test-dir build/release --output-on-failure -j "$jobs" -R '^(MountTest|KernelCacheTest)[.]'

echo "== the Debian package: optimised programs, cpack, its contents, acsifs started from it"
cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DACS_BENCH=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr
cmake --build build/package
rm -f build/package/acs_*.deb
(cd build/package && cpack -G DEB)
python3 tests/package/install_test.py --deb build/package/acs_*.deb

echo "== fuzz targets (clang, libFuzzer)"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DACS_FUZZ=ON -DACS_BENCH=OFF
cmake --build build/fuzz --target acs_fuzz_tests
if grep -q . <(ctest --test-dir build/fuzz -N -L fuzz | grep 'Test *#'); then
  ctest --test-dir build/fuzz --output-on-failure -j "$jobs" -L fuzz
fi

echo "== the end-to-end day: acsdesk through the screen (a test tree: the challenge every 30 s)"
cmake -S . -B build/e2e -G Ninja -DCMAKE_BUILD_TYPE=Release -DACS_BENCH=OFF -DACS_TEST_CHALLENGE_INTERVAL_MS=30000
cmake --build build/e2e --target acs_e2e
ctest --test-dir build/e2e --output-on-failure -L e2e

echo "== all tests passed"
