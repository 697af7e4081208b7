#!/usr/bin/env bash
# Installs with apt-get the Debian 12 packages the build and the tests need, when any of them is
# missing (qt6-translations-l10n: Qt's Russian texts for acsdesk's standard dialogs; attr: getfattr
# and setfattr for the mount tests; python3: the layer check; xvfb, xauth,
# x11-xserver-utils (xhost), x11-utils, xdotool, imagemagick, openbox and x11vnc: acsdesk on a display, a
# private one or over VNC, and its screenshots; qt6-wayland and weston: acsdesk on a Wayland display,
# and its test on weston's headless backend; help2man: the manual pages; systemd,
# desktop-file-utils, libxml2-utils, polkitd and man-db: the checks of the installed service,
# desktop entry, polkit action and manual pages; lintian: the check of the Debian package; dbus,
# at-spi2-core and python3-pyatspi: the end-to-end day through the accessibility bus; rsync: the
# saves on the drive; exfatprogs, exfat-fuse, dosfstools, fusefat, mtools and udev: the removable
# drive's tests, a stick on a loop device and the udev rule).
# Sourced or run by the test and demo commands; as root it installs directly, otherwise with sudo.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsodium-dev libfuse3-dev fuse3 attr
  qt6-base-dev qt6-translations-l10n fonts-dejavu-core qt6-wayland weston
  attr python3
  rsync
  xvfb xauth x11-xserver-utils x11-utils xdotool imagemagick openbox x11vnc
  help2man systemd desktop-file-utils libxml2-utils polkitd man-db lintian
  dbus dbus-x11 at-spi2-core python3-pyatspi
  exfatprogs exfat-fuse dosfstools fusefat mtools udev
)

missing=()
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "== installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
