#!/usr/bin/env bash
# The .deb as a user meets it: made with cpack from the build tree, installed with apt into this
# machine's system, the installed program started in a virtual X server where an employee is
# added through its start window, the record found with the installed zdb in the user's data
# directory; then the package is removed again. Also: the installed desktop entry is valid and the
# installed program without a display says so in one line.
#
#   deb_install.sh BUILD_DIR
#
# Exits 77 (skipped, with one line) unless it runs as root with apt-get, dpkg, cpack, xvfb-run and
# xdotool, or when a staff-register package is already installed (it is not ours to remove).
set -euo pipefail
export LC_ALL=C.UTF-8
here=$(dirname "$(realpath "$0")")

skip() { echo "skipped: $*"; exit 77; }

if [ -z "${ZR_E2E_INSIDE:-}" ]; then
  build=$(realpath "$1")
  [ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
  for tool in apt-get dpkg dpkg-shlibdeps cpack xvfb-run xdotool; do
    command -v "$tool" >/dev/null || skip "no $tool"
  done
  if dpkg-query -W -f='${db:Status-Status}' staff-register 2>/dev/null | grep -qx installed; then
    skip "a staff-register package is installed already"
  fi
  work=$(mktemp -d /tmp/zr-deb.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  # Several build trees may run this test at once: one package in the system at a time.
  exec 9>/tmp/zr-deb-install.lock
  flock -w 900 9 || { echo "FAIL: the package lock stayed taken" >&2; exit 1; }
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/package" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; echo "FAIL: cpack" >&2; exit 1; }
  deb=$(ls "$work"/package/staff-register_*.deb)
  # Runtime packages only: the libraries, the CJK fonts and Qt's Chinese texts; no build tools.
  depends=$(dpkg-deb -f "$deb" Depends)
  for need in libqt6widgets6 libnettle8 fonts-noto-cjk qt6-translations-l10n; do
    grep -q "$need" <<<"$depends" ||
      { echo "FAIL: the package does not depend on $need: $depends" >&2; exit 1; }
  done
  if grep -Eq -- '-dev\b|cmake|g\+\+' <<<"$depends"; then
    echo "FAIL: the package depends on build tools: $depends" >&2
    exit 1
  fi
  removed() {
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=120 staff-register \
      >/dev/null 2>&1 || true
    rm -rf "$work"
  }
  trap removed EXIT
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=120 "$deb" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; echo "FAIL: apt-get install $deb" >&2; exit 1; }
  echo "installed $(basename "$deb"): $depends"

  for file in /usr/bin/staff-register /usr/bin/zdb /usr/share/applications/staff-register.desktop \
              /usr/share/icons/hicolor/scalable/apps/staff-register.svg \
              /usr/share/doc/staff-register/README.md; do
    [ -f "$file" ] || { echo "FAIL: $file not installed" >&2; exit 1; }
  done
  for size in 16 32 48 128 256; do
    png=/usr/share/icons/hicolor/${size}x${size}/apps/staff-register.png
    file "$png" | grep -q "PNG image data, $size x $size" || { echo "FAIL: $png" >&2; exit 1; }
  done
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate /usr/share/applications/staff-register.desktop
  fi
  if file /usr/bin/staff-register /usr/bin/zdb | grep -q "not stripped"; then
    echo "FAIL: the installed executables are not stripped" >&2
    exit 1
  fi
  bash "$here/no_display.sh" /usr/bin/staff-register

  source "$here/../e2e/xvfb.sh"
  # The virtual X server runs the rest; the package stays installed until this shell ends.
  set +e
  (export ZR_DEB_WORK=$work; e2e_in_xvfb bash "$(realpath "$0")" "$build")
  code=$?
  set -e
  exit "$code"
fi

# ---- inside the X server ----
work=$ZR_DEB_WORK
home=$(mktemp -d "$work/home.XXXXXX")
export HOME=$home XDG_RUNTIME_DIR=$home
unset XDG_DATA_HOME
db="$HOME/.local/share/staff-register/员工表.zdb"
log="$home/program.log"
source "$here/desktop_session.sh"
xdpyinfo >/dev/null 2>&1 || exit 3

cd "$home"
staff-register >"$log" 2>&1 &
pid=$!
desktop_pids+=("$pid")
windows() { xdotool search --onlyvisible --pid "$pid" 2>/dev/null || true; }
started() { [ "$(windows | wc -l)" -ge 1 ] || ! kill -0 "$pid" 2>/dev/null; }
wait_for started
[ "$(windows | wc -l)" -ge 1 ] || fail "the installed program showed no window"
entry=$(windows | head -1)
wait_for test -f "$db" || fail "no register in the user's data directory"

y=32
for text in "Wang Xiaoming" "M" "35" "1989-7-1"; do
  xdotool mousemove --window "$entry" 150 "$y" click 1
  xdotool type --delay 20 "$text"
  y=$((y + 48))
done
xdotool mousemove --window "$entry" 148 232 click 1  # 添加数据
stored() { zdb dump "$db" --csv --wait 2000 | grep -q '^1,1,no,Wang Xiaoming,M,35,'; }
wait_for stored || fail "the installed zdb does not find the employee: $(zdb dump "$db" --csv 2>&1)"

xdotool mousemove --window "$entry" 150 32 click 1
xdotool key Escape
wait_for test ! -d "/proc/$pid" || fail "the program did not end"
wait "$pid" || fail "the installed program did not end with 0"
echo "deb: installed, an employee added in Xvfb and found with the installed zdb"
