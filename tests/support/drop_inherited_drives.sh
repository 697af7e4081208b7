#!/usr/bin/env bash
# Run first thing inside a mount namespace that a test makes for itself, once its mounts are
# private: lazily unmounts the namespace's copies of every FUSE mount it inherited. Such a copy
# keeps that drive's connection alive after its owner unmounted it in the machine's namespace, so
# the owner (another test running beside this one, whose host waits for its connection to end)
# would hang until this namespace ends. Refuses, changing nothing, where the root mount is still
# shared with the machine: there the unmounts would reach the machine's own drives.
#
#   drop_inherited_drives.sh        exit 0 when done, 1 when the namespace is not private
set -u
root_line=$(awk '$5 == "/"' /proc/self/mountinfo | tail -n 1)
case " $root_line " in
  *" shared:"*) echo "drop_inherited_drives: the root mount is shared with the machine: make it private first" >&2; exit 1 ;;
esac
# mountinfo writes blanks, tabs, newlines and backslashes of a path as \ooo; printf %b reads them.
awk '{ for (i = 7; i <= NF; i++) if ($i == "-") { if ($(i + 1) ~ /^fuse/) print $5; break } }' /proc/self/mountinfo |
  sort -r | while IFS= read -r m; do umount -l "$(printf '%b' "$m")" 2>/dev/null; done
exit 0
