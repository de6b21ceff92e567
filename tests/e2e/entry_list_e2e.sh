#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

# End-to-end check of the real program in a real X server: type an employee with Chinese texts
# into the start window, add it, find the record with `zdb dump --json`, open the list window,
# close it with Escape, close the start window, and expect exit code 0.
#
#   entry_list_e2e.sh [--keys BIND_KEYS] STAFF_REGISTER ZDB [SCREENSHOT_DIR]
#
# BIND_KEYS is the e2e_bind_keys helper (default: the one built beside ZDB's build tree); it gives
# the Chinese characters keys of their own before the program starts, so that typing them never
# changes the keyboard map under the running program.
# Exits 77 (skipped) only when xvfb-run is missing.
set -euo pipefail
# xdotool types multi-byte text, and matches Chinese window names, only in a UTF-8 locale; a
# bare environment (no LANG) would otherwise lose every Chinese character.
export LC_ALL=C.UTF-8

source "$(dirname "$(realpath "$0")")/clerk.sh"
e2e_arguments "$@"
if command -v xvfb-run >/dev/null 2>&1; then
  for tool in xdotool import; do
    command -v "$tool" >/dev/null 2>&1 || { echo "missing $tool" >&2; exit 1; }
  done
fi

source "$(dirname "$0")/xvfb.sh"
e2e_in_xvfb bash "$(realpath "$0")" ${keys:+--keys "$keys"} "$program" "$zdb" ${shots:+"$shots"}

# ---- inside the X server ----
work=$(mktemp -d /tmp/zr-e2e.XXXXXX)
trap 'rm -rf "$work"' EXIT
# A fresh directory and a fresh user: with no copy beside it, the program makes its employee
# file in the user's data directory.
cp "$program" "$work/staff-register"
export XDG_DATA_HOME="$work/data"
db="$XDG_DATA_HOME/staff-register/员工表.zdb"
log="$work/program.log"

fail() {
  echo "FAIL: $*" >&2
  [ -f "$log" ] && sed 's/^/  program: /' "$log" >&2
  exit 1
}

# Client-area coordinates of a window (no window manager: the window is its client area).
origin() {
  eval "$(xdotool getwindowgeometry --shell "$1")"
  echo "$X $Y"
}

click_at() {  # window, x, y in its client area
  local ox oy
  read -r ox oy < <(origin "$1")
  # No --sync: it waits for a pointer move that never comes when the pointer is already there.
  xdotool mousemove $((ox + $2)) $((oy + $3)) click 1
}

shot() {  # name, window
  [ -n "$shots" ] || return 0
  mkdir -p "$shots"
  sleep 0.5  # only for the picture: let the window paint once
  local X Y WIDTH HEIGHT
  eval "$(xdotool getwindowgeometry --shell "$2")"
  import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" "$shots/$1.png"
}

cd "$work"
xdpyinfo >/dev/null 2>&1 || exit 3

# The texts typed below. Their characters outside ASCII get keys of their own now, before the
# program reads the keyboard map; typed with `xdotool key`, they leave the map as it is.
texts=("张三丰" "男" "30" "1990年1月2日" "李四" "女" "28" "1996-5-18")
e2e_bind_characters "$keys" "${texts[@]}" || fail "could not bind keys for the texts"
type_text() { e2e_type "$@"; }

# Under AddressSanitizer: the X keyboard library reads strings that are not NUL-terminated,
# which strict string checks take for an overflow in our program.
if [ -n "${ASAN_OPTIONS:-}" ]; then export ASAN_OPTIONS="$ASAN_OPTIONS:strict_string_checks=0"; fi
./staff-register >"$log" 2>&1 &
pid=$!

wait_for_start_window
wait_for test -f "$db" || fail "the employee file was not made"

# The four edit boxes (姓名, 性别, 年龄, 出生日期) sit at x 72..224, y 16, 64, 112, 160 (32 high).
type_into() {  # y of the box, text
  click_at "$entry" 148 $(($1 + 16))
  xdotool windowfocus --sync "$entry"
  type_text "$2"
}
type_into 16 "${texts[0]}"
type_into 64 "${texts[1]}"
type_into 112 "${texts[2]}"
type_into 160 "${texts[3]}"
shot entry-window "$entry"

click_at "$entry" 148 232  # 添加数据

record_stored() {
  local json
  json=$("$zdb" dump "$db" --json 2>/dev/null) || return 1
  grep -qF '{"row":1,"id":1,"deleted":false,"cells":["张三丰","男","30","1990年1月2日"],"values":' <<<"$json"
}
wait_for record_stored || fail "the record is not in the file: $("$zdb" dump "$db" --json 2>&1)"

# The boxes are empty again; a second employee goes in after the first.
type_into 16 "${texts[4]}"
type_into 64 "${texts[5]}"
type_into 112 "${texts[6]}"
type_into 160 "${texts[7]}"
click_at "$entry" 148 232
second_stored() {
  local json
  json=$("$zdb" dump "$db" --json 2>/dev/null) || return 1
  grep -qF '{"row":2,"id":2,"deleted":false,"cells":["李四","女","28","1996年5月18日"],"values":' <<<"$json"
}
wait_for second_stored || fail "the second record is not in the file: $("$zdb" dump "$db" --json 2>&1)"

click_at "$entry" 340 136  # 查看数据
wait_for window_count_is 2 || fail "the list window did not open"
list=$(visible_windows | grep -vx "$entry" | head -1)
shot list-window "$list"

xdotool windowfocus --sync "$list"
xdotool key Escape
wait_for window_count_is 1 || fail "Escape did not close the list window"

# The start window takes input again; Escape there closes it and ends the program.
xdotool windowfocus --sync "$entry"
xdotool key Escape
ended() { ! kill -0 "$pid" 2>/dev/null; }
if ! wait_for ended; then
  kill "$pid"
  fail "the program did not end after its start window closed"
fi
set +e
wait "$pid"
code=$?
set -e
[ "$code" -eq 0 ] || fail "exit code $code, expected 0"
echo "e2e: record stored, both windows opened and closed, exit code 0"
