#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

# Installs the Debian packages the program needs to be built and run (./run), or with --test
# everything the tests need as well (./test).
# Idempotent: when everything is present it only asks dpkg and returns.
#
#   scripts/setup.sh           building and running: compiler, Qt, nettle, SQLite, fonts, texts
#   scripts/setup.sh --test    and the tests: clang, GoogleTest, Google Benchmark, Xvfb, xdotool, ...
set -euo pipefail

# What the program needs to be built (without its tests) and to run, and what cmake --install and
# cpack -G DEB need after that: help2man (the manual pages), dpkg-dev (the hardening flags, and the
# package's library dependencies with file).
run_packages=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev libxcb1-dev nettle-dev libsqlite3-dev
  fonts-noto-cjk fonts-arphic-uming qt6-translations-l10n gettext
  help2man dpkg-dev file
)
# What the tests, the fuzzers, the benchmarks and the packaging checks need on top (lintian,
# appstreamcli, desktop-file-validate, hardening-check from devscripts; git and ccache for the
# install test's build in a fresh clone).
test_packages=(
  clang libclang-rt-14-dev clang-format
  libx11-dev libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool imagemagick x11-utils openbox
  desktop-file-utils lintian appstream devscripts git ccache
  unicode-data bzip2 python3 locales man-db time sqlite3
  glusterfs-server glusterfs-client iproute2 util-linux
  fcitx5 fcitx5-chinese-addons fcitx5-frontend-qt6 fcitx5-modules
  python3-pyatspi at-spi2-core dbus-daemon
  libreoffice-calc xclip
)

packages=("${run_packages[@]}")
case "${1:-}" in
  --test) packages+=("${test_packages[@]}") ;;
  "") ;;
  *) echo "usage: scripts/setup.sh [--test]" >&2; exit 2 ;;
esac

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
