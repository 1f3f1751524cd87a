#!/usr/bin/env bash
# Installs what building, running and testing the agent needs on Debian 12 (as root).
set -euo pipefail
what=${1:-build}
build=(build-essential cmake ninja-build pkg-config libboost1.81-dev libssl-dev libnghttp2-dev libc-ares-dev
  libargon2-dev libidn2-dev nlohmann-json3-dev libcli11-dev libsecret-1-dev libglib2.0-dev libgtest-dev ca-certificates
  qt6-base-dev qt6-qpa-plugins dpkg-dev)
test=(python3 python3-pytest python3-requests python3-cryptography python3-argon2 dnsmasq nginx chromium dbus dbus-x11 gnome-keyring iproute2 iptables iputils-ping
  util-linux openssl procps curl nghttp2-server tinyproxy clang-19 libfuzzer-19-dev python3-websockets
  xvfb trayer xdotool xclip x11-utils imagemagick fonts-dejavu-core lintian)
# Cross-building for Windows (scripts/windows.sh): the MinGW-w64 posix toolchain, Wine for its tests, what the
# dependency prefix is built from, and NSIS for the installer.
windows=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 wine cmake ninja-build make pkg-config xz-utils
  debian-archive-keyring googletest libboost1.81-dev nlohmann-json3-dev libcli11-dev locales nsis)
bench=(wrk nginx sqlite3 python3-pytest procps bc curl nmap iproute2 iptables xvfb x11-utils python3 python3-websockets openssl)
case "$what" in
  build) pkgs=("${build[@]}") ;;
  test) pkgs=("${build[@]}" "${test[@]}") ;;
  bench) pkgs=("${build[@]}" "${bench[@]}") ;;
  windows) pkgs=("${windows[@]}") ;;
  *) echo "usage: $0 build|test|bench|windows" >&2; exit 2 ;;
esac
# The JavaScript client's tests need Node.js and npm: the machine's own when it has them, else Debian's.
if [ "$what" = test ] && ! { command -v node && command -v npm; } >/dev/null; then
  pkgs+=(nodejs npm)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${missing[@]}"
fi
# Wine takes a program's language from the Unix locale, which must exist: the Windows tests run the
# agent in Russian too.
if [ "$what" = windows ] && ! locale -a | grep -qx 'ru_RU.utf8'; then
  localedef -i ru_RU -f UTF-8 ru_RU.UTF-8
fi
