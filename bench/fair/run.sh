#!/usr/bin/env bash
# The fair benchmark of drive A: side by side with native, strict passthrough_hp and bindfs; run.py
# mounts the systems, runs the workloads and stops everything it started. Not a test.
#
#   sudo bash bench/fair/run.sh [--quick] [--reps N] [--secs S] [--out FILE] [--only W,...] [--no-memory]
#
# Needs root, /dev/fuse, a C++ compiler and python3; installs bindfs with apt-get when it is missing.
# --help lists the options and the workloads.
exec python3 "$(dirname "$0")/run.py" "$@"
