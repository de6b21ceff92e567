#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the program need.
# Idempotent: when everything is present it only asks dpkg and returns.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format
  qt6-base-dev libx11-dev nettle-dev libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev
  fonts-noto-cjk fonts-arphic-uming
  xvfb xauth xdotool imagemagick x11-utils
  unicode-data bzip2 python3
)

missing=()
# dpkg-query prints nothing for a package it has never heard of, so ask one at a time.
for p in "${packages[@]}"; do
  dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
