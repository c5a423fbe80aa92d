#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing Torvik needs.
# This is the one list of packages; the run and test scripts both call it.
set -euo pipefail

PACKAGES=(
  # toolchain and test frameworks
  build-essential cmake pkg-config git libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  # network layer
  libcurl4-openssl-dev libssl-dev openssl nlohmann-json3-dev libcpp-httplib-dev
  # the HTTP/2 front (nghttpx) of the bulk send's test service
  nghttp2-proxy
  # the secrets of the settings: the desktop's Secret Service (libsecret), and
  # a session bus with a keyring of their own for the tests
  libsecret-1-dev dbus-daemon gnome-keyring
  # windows, printing, fonts, headless display, window titles through Xlib
  qt6-base-dev qt6-base-dev-tools libgl-dev libx11-dev fonts-arphic-uming fonts-noto-cjk xvfb xauth
  # the locales the windows are tested in, and xprop, which reads their titles
  locales x11-utils
  # a window manager for the screenshots of the windows (README, "Checking the windows")
  openbox
  # Qt's own texts in Traditional Chinese; the check of the menu entry
  qt6-translations-l10n desktop-file-utils
  # export formats and their independent readers in the tests
  libgsf-1-dev libxlsxwriter-dev python3 python3-xlrd python3-openpyxl poppler-utils
  # benchmark peers
  libsqlite3-dev liblmdb-dev
  # the cache simulator that counts the benchmark's misses per operation (bench/misses.sh)
  valgrind
  # file systems the disk-full tests make and loop-mount
  e2fsprogs xfsprogs
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The program runs in the locale's code page; its window tests run in both of
# these (tests/app, app_window_titles_*).
for locale in zh_TW.BIG5 zh_TW.UTF-8; do
  wanted="$(echo "$locale" | tr 'A-Z' 'a-z' | tr -d '-')"
  if ! locale -a | tr 'A-Z' 'a-z' | tr -d '-' | grep -qx "$wanted"; then
    $SUDO localedef -i zh_TW -f "${locale#zh_TW.}" "$locale"
  fi
done
