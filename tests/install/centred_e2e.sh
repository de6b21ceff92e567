#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

# Both windows centred on the screen in a real X server: without a window manager the client area
# sits where the centred 471 x 322 (659 x 406) frame puts it; under openbox the real frame, as
# openbox reports it, is centred.
#
#   centred_e2e.sh STAFF_REGISTER
#
# Exits 77 (skipped) when xvfb-run, xdotool or openbox is missing.
set -euo pipefail
export LC_ALL=C.UTF-8
program=$(realpath "$1")
command -v openbox >/dev/null || { echo "skipped: no openbox"; exit 77; }
source "$(dirname "$(realpath "$0")")/../e2e/xvfb.sh"
e2e_in_xvfb bash "$(realpath "$0")" "$program"

# ---- inside the X server (1280 x 1024) ----
source "$(dirname "$(realpath "$0")")/desktop_session.sh"
work=$(mktemp -d /tmp/zr-centred.XXXXXX)
desktop_work=$work
export XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work"
log="$work/program.log"
xdpyinfo >/dev/null 2>&1 || exit 3

pid=
windows() { xdotool search --onlyvisible --pid "$pid" 2>/dev/null || true; }
window_count() { [ "$(windows | wc -l)" -eq "$1" ]; }
start() {
  "$program" >"$log" 2>&1 &
  pid=$!
  desktop_pids+=("$pid")
  wait_for window_count 1 || fail "no start window"
  entry=$(windows | head -1)
}
open_list() {
  xdotool mousemove --window "$entry" 340 136 click 1  # 查看数据
  wait_for window_count 2 || fail "no list window"
  list=$(windows | grep -vx "$entry" | head -1)
}
stop() {
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}
expect_at() {  # what, window, left, top
  local got
  got=$(frame_of "$2" | cut -d' ' -f1,2)
  [ "$got" = "$3 $4" ] || fail "$1 at $got, expected $3 $4"
}
expect_centred() {  # what, window
  local x y w h
  # The window manager frames the window, then the program centres the frame.
  centred() {
    read -r x y w h < <(frame_of "$2")
    [ "$x" -eq $(((1280 - w) / 2)) ] && [ "$y" -eq $(((1024 - h) / 2)) ] && [ "$w" -gt "$3" ]
  }
  wait_for centred "$1" "$2" "$3" || { cat "$log" >&2; fail "$1: frame $(frame_of "$2"), not centred"; }
}

# Without a window manager.
start
expect_at "start window without a window manager" "$entry" $(((1280 - 471) / 2 + 8)) $(((1024 - 322) / 2 + 31))
open_list
expect_at "list window without a window manager" "$list" $(((1280 - 659) / 2 + 8)) $(((1024 - 406) / 2 + 31))
stop

# Under openbox.
start_openbox "$work/openbox.log"
start
expect_centred "start window under openbox" "$entry" 455
open_list
expect_centred "list window under openbox" "$list" 643
stop
echo "centred: client areas where the reference frame puts them, openbox's frames centred"
