#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

# Installing as a new user does it, in a fresh clone of this checkout (with its uncommitted
# changes to tracked files): ./run builds and starts the program (closed again), then the
# README's `cmake --install` into ~/.local and `cpack -G DEB`, in that order. The package is
# checked with lintian (no errors, no warnings), appstreamcli, desktop-file-validate and
# hardening-check; installed with apt into this machine's system; the installed program started
# in a virtual X server where an employee is added through its start window, the record found
# with the installed zdb; then the package is purged and nothing it installed may be left.
#
#   deb_install.sh SOURCE_DIR
#
# Exits 77 (skipped, with one line) unless it runs as root with the tools below, in a git
# checkout, or when a staff-register package is installed that this run did not install (the
# checks before installing have run by then). Runs at the same time take turns at the package.
set -euo pipefail
export LC_ALL=C.UTF-8
unset LANGUAGE
here=$(dirname "$(realpath "$0")")
app_id=example.c_seed_d8093006.staff_register

skip() { echo "skipped: $*"; exit 77; }

if [ -z "${ZR_E2E_INSIDE:-}" ]; then
  source=$(realpath "$1")
  [ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
  for tool in apt-get dpkg dpkg-deb git cmake cpack lintian appstreamcli desktop-file-validate \
              hardening-check xvfb-run xdotool; do
    command -v "$tool" >/dev/null || skip "no $tool (scripts/setup.sh --test)"
  done
  git -C "$source" rev-parse --git-dir >/dev/null 2>&1 || skip "$source is not a git checkout"
  work=$(mktemp -d /tmp/zr-deb.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  git clone -q "$source" "$work/clone"
  git -C "$source" diff HEAD --binary >"$work/changes.diff"
  [ ! -s "$work/changes.diff" ] || git -C "$work/clone" apply --whitespace=nowarn "$work/changes.diff"
  # The clone builds through the shared compiler cache when there is one, and not on every
  # processor of a shared machine.
  if command -v ccache >/dev/null; then
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
    CCACHE_DIR=${CCACHE_DIR:-$(ccache --get-config cache_dir)}
    export CCACHE_DIR CCACHE_BASEDIR=$work/clone CCACHE_NOHASHDIR=1
  fi
  export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
  source "$here/../e2e/xvfb.sh"
  set +e
  (export ZR_DEB_WORK=$work; e2e_in_xvfb bash "$(realpath "$0")" "$source")
  code=$?
  set -e
  exit "$code"
fi

# ---- inside the X server ----
work=$ZR_DEB_WORK
clone=$work/clone
home=$work/home
mkdir -p "$home"
export HOME=$home XDG_RUNTIME_DIR=$home
unset XDG_DATA_HOME
db="$HOME/.local/share/staff-register/员工表.zdb"
source "$here/desktop_session.sh"
xdpyinfo >/dev/null 2>&1 || exit 3
ours=""  # set once this run has installed the package
cleanup() {
  desktop_cleanup
  if [ -n "$ours" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=120 staff-register \
      >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT

# Windows of a process, and the start window closed as a user closes it.
windows() { xdotool search --onlyvisible --pid "$1" 2>/dev/null || true; }
close_start_window() {
  xdotool mousemove --window "$2" 150 32 click 1
  xdotool key Escape
  wait_for test ! -d "/proc/$1" || fail "the program did not end"
  wait "$1" || fail "the program did not end with 0"
}

# ./run: it builds (minutes on a cold cache) and then shows the start window.
cd "$clone"
log=$work/run.log
./run >"$log" 2>&1 &
pid=$!
desktop_pids+=("$pid")
for _ in $(seq 1800); do
  [ -z "$(windows "$pid")" ] && kill -0 "$pid" 2>/dev/null || break
  sleep 1
done
[ -n "$(windows "$pid")" ] || fail "./run showed no window"
close_start_window "$pid" "$(windows "$pid" | head -1)"
echo "./run: built and started the program"

# The README's commands, as it writes them.
for command in "cmake --install build/release --prefix ~/.local --strip" "cd build/release && cpack -G DEB"; do
  grep -qF "$command" README.md || fail "the README no longer says: $command"
done
deb_name=$(grep -o 'staff-register_[^ ]*\.deb' README.md | head -1)
log=$work/install.log
cmake --install build/release --prefix ~/.local --strip >"$log" 2>&1 || fail "cmake --install"
for file in bin/staff-register bin/zdb share/man/man1/zdb.1.gz share/man/man1/staff-register.1.gz \
            share/applications/$app_id.desktop share/metainfo/$app_id.metainfo.xml \
            share/bash-completion/completions/zdb share/icons/hicolor/scalable/apps/staff-register.svg \
            share/doc/staff-register/copyright share/doc/staff-register/changelog.gz \
            share/doc/staff-register/README.md; do
  [ -f ~/.local/"$file" ] || fail "cmake --install did not install $file"
done
log=$work/cpack.log
(cd build/release && cpack -G DEB) >"$log" 2>&1 || fail "cpack -G DEB"
deb=$clone/build/release/$deb_name
[ -f "$deb" ] || fail "cpack made no $deb_name: $(ls build/release/*.deb 2>&1)"
log=""
echo "README: cmake --install and cpack -G DEB made $deb_name"

# The package as Debian's tools see it.
lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.log" 2>&1 ||
  { sed 's/^/  /' "$work/lintian.log" >&2; fail "lintian reports errors or warnings"; }
echo "lintian: no errors, no warnings; info tags: $(grep -c '^I:' "$work/lintian.log" || true)"
grep '^I:' "$work/lintian.log" || true
field() { dpkg-deb -f "$deb" "$1"; }
version=$(field Version)
[ "$version" = "$(./build/release/tools/zdb --version | sed 's/^zdb //')" ] ||
  fail "the package's version $version is not zdb's"
grep -Eq '^[^<]+ <[^@> ]+@[^@> ]+>$' <<<"$(field Maintainer)" || fail "Maintainer: $(field Maintainer)"
[ "$(field Recommends)" = bash-completion ] || fail "Recommends: $(field Recommends)"
[ -n "$(field Section)" ] && [ "$(field Priority)" = optional ] || fail "no section or priority"
depends=$(field Depends)
for need in libqt6widgets6 libnettle8 fonts-noto-cjk qt6-translations-l10n; do
  grep -q "$need" <<<"$depends" || fail "the package does not depend on $need: $depends"
done
if grep -Eq -- '-dev\b|cmake|g\+\+' <<<"$depends"; then
  fail "the package depends on build tools: $depends"
fi
root=$work/contents
dpkg-deb -x "$deb" "$root"
appstreamcli validate --no-net "$root/usr/share/metainfo/$app_id.metainfo.xml" >"$work/as.log" 2>&1 ||
  { cat "$work/as.log" >&2; fail "appstreamcli validate"; }
grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" \
  "$root/usr/share/metainfo/$app_id.metainfo.xml" || fail "the metadata names another desktop entry"
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/$app_id.metainfo.xml" ||
  fail "the metadata's release is not $version"
desktop-file-validate "$root/usr/share/applications/$app_id.desktop" || fail "desktop-file-validate"
# Debian 12's flags have no control-flow protection on this architecture; the rest is required.
hardening-check --nocfprotection "$root/usr/bin/staff-register" "$root/usr/bin/zdb" \
  >"$work/hardening.log" 2>&1 || { cat "$work/hardening.log" >&2; fail "hardening-check"; }
zcat "$root/usr/share/doc/staff-register/changelog.gz" | head -1 |
  grep -qF "staff-register ($version)" || fail "changelog.gz does not begin with $version"
grep -q '^License: Apache-2.0' "$root/usr/share/doc/staff-register/copyright" ||
  fail "the copyright file names no Apache-2.0 licence"
echo "appstreamcli, desktop-file-validate, hardening-check (PIE, stack protector, fortify, RELRO, BIND_NOW): clean"

# Installed with apt, one run at a time.
exec 9>/tmp/zr-deb-install.lock
flock -w 900 9 || fail "the package lock stayed taken"
if dpkg-query -W -f='${db:Status-Status}' staff-register 2>/dev/null | grep -qx installed; then
  skip "a staff-register package is installed already (not ours to remove)"
fi
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | grep -v '^$' | sort >"$work/paths"
while read -r path; do
  [ ! -e "$path" ] || echo "$path"
done <"$work/paths" >"$work/present-before"
ours=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  -o DPkg::Lock::Timeout=120 "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get install $deb"; }
echo "installed $deb_name: $depends"
dpkg -L staff-register | grep '^/' | sort >"$work/listed"

for file in /usr/bin/staff-register /usr/bin/zdb /usr/share/applications/$app_id.desktop \
            /usr/share/metainfo/$app_id.metainfo.xml /usr/share/man/man1/zdb.1.gz \
            /usr/share/icons/hicolor/scalable/apps/staff-register.svg \
            /usr/share/doc/staff-register/README.md; do
  grep -qxF "$file" "$work/listed" && [ -f "$file" ] || fail "$file not installed"
done
for size in 16 32 48 128 256; do
  png=/usr/share/icons/hicolor/${size}x${size}/apps/staff-register.png
  file "$png" | grep -q "PNG image data, $size x $size" || fail "$png"
done
if file /usr/bin/staff-register /usr/bin/zdb | grep -q "not stripped"; then
  fail "the installed executables are not stripped"
fi
[ "$(staff-register --version)" = "staff-register $version" ] || fail "staff-register --version"
bash "$here/no_display.sh" /usr/bin/staff-register

# The installed program adds an employee; the installed zdb finds it.
cd "$home"
log="$home/program.log"
staff-register >"$log" 2>&1 &
pid=$!
desktop_pids+=("$pid")
started() { [ -n "$(windows "$pid")" ] || ! kill -0 "$pid" 2>/dev/null; }
wait_for started
[ -n "$(windows "$pid")" ] || fail "the installed program showed no window"
entry=$(windows "$pid" | head -1)
wait_for test -f "$db" || fail "no register in the user's data directory"
y=32
for text in "Wang Xiaoming" "M" "35" "1989-7-1"; do
  xdotool mousemove --window "$entry" 150 "$y" click 1
  xdotool type --delay 20 "$text"
  y=$((y + 48))
done
xdotool mousemove --window "$entry" 148 232 click 1  # 添加数据
stored() { zdb dump "$db" --csv --wait 2000 | grep -q ',no,Wang Xiaoming,M,35,'; }
wait_for stored || fail "the installed zdb does not find the employee: $(zdb dump "$db" --csv 2>&1)"
close_start_window "$pid" "$entry"
echo "deb: an employee added in the installed program in Xvfb, found with the installed zdb"

# Purged, it leaves nothing of its own behind.
log=""
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=120 staff-register \
  >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "apt-get purge"; }
ours=""
left=$(while read -r path; do
         [ ! -e "$path" ] || grep -qxF "$path" "$work/present-before" || echo "$path"
       done <"$work/listed")
[ -z "$left" ] || fail "purged, the package left: $left"
echo "purged: none of the $(wc -l <"$work/listed") paths it installed is left"
