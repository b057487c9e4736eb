#!/usr/bin/env bash
# Installs every Debian package the agent needs to build, run and be tested.
# Only what is missing is installed, so a second run costs nothing.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config
  libboost-dev nlohmann-json3-dev libssl-dev libcurl4-openssl-dev libcups2-dev
  libsecret-1-dev libpugixml-dev libzip-dev qt6-base-dev zlib1g-dev libfreeimage-dev libsystemd-dev qt6-pdf-dev
  # the decoder worker's system-call filter
  libseccomp-dev
  # the fuzz targets (libFuzzer)
  clang-14 libclang-rt-14-dev
  # scanning: SANE, and its test backend and scanimage for the tests and benchmark
  libsane-dev libsane1 sane-utils
  libgtest-dev libgmock-dev libbenchmark-dev
  # Bluetooth devices are listed from BlueZ over D-Bus (GDBus)
  libglib2.0-dev
  # run
  libnss3-tools ca-certificates pkexec dbus dbus-x11 gnome-keyring
  # images are decoded by FreeImage, opened at run time
  libfreeimage3
  # tests: services and real peers (locales: the case-mapping test builds a Turkish locale)
  libsecret-tools socat openssl curl procps python3 xvfb xauth chromium locales
  # a tray host that starts after the agent, and the window tree it is read from
  trayer x11-utils
  cups cups-daemon cups-client cups-ipp-utils cups-filters
  # the log viewer reads a journal file written from an export stream
  systemd-journal-remote
  # ippeveprinter needs DNS-SD: a private avahi-daemon on a private bus
  avahi-daemon util-linux
  # a mocked BlueZ on a private bus; the relay the channel benchmark compares with
  python3-dbusmock python3-websockets
  # drawn print jobs are rendered back to check where the drawing landed
  poppler-utils
  # image fixtures are made by the tests
  imagemagick
  # encrypted PDF fixtures
  ghostscript
  # office documents convert to PDF (one real conversion in the tests)
  libreoffice-core-nogui libreoffice-writer-nogui
  # the Windows executable: cross compilers (posix threads), mingw zlib, googletest's
  # sources, and Wine to run it and its tests; the source packages its libraries
  # are built from are unpacked and patched
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev libz-mingw-w64-dev googletest wine wine64 xz-utils bzip2 patch
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
