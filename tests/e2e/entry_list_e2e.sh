#!/usr/bin/env bash
# End-to-end check of the real program in a real X server: type an employee with Chinese texts
# into the start window, add it, find the record with `zdb dump --json`, open the list window,
# close it with Escape, close the start window, and expect exit code 0.
#
#   entry_list_e2e.sh STAFF_REGISTER ZDB [SCREENSHOT_DIR]
#
# Exits 77 (skipped) only when xvfb-run is missing.
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  program=$(realpath "$1")
  zdb=$(realpath "$2")
  shots=${3:+$(realpath -m "$3")}
  if ! command -v xvfb-run >/dev/null 2>&1; then
    echo "xvfb-run is not installed: skipping" >&2
    exit 77
  fi
  for tool in xdotool import; do
    command -v "$tool" >/dev/null 2>&1 || { echo "missing $tool" >&2; exit 1; }
  done
  work=$(mktemp -d /tmp/zr-e2e.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  # A fresh directory: the program keeps its employee file beside itself, made when missing.
  cp "$program" "$work/staff-register"
  export ZR_E2E_WORK=$work ZR_E2E_ZDB=$zdb ZR_E2E_SHOTS=$shots
  # xvfb-run -a can hand two parallel runs the same display number; a random starting number
  # makes that rare, and a run whose X server was not there (exit 3) is repeated.
  for attempt in 1 2 3; do
    set +e
    xvfb-run -a -n $((100 + RANDOM % 800)) -s "-screen 0 1280x1024x24" \
      bash "$(realpath "$0")" --inside
    code=$?
    set -e
    [ "$code" -eq 3 ] || exit "$code"
    echo "the X server was not there; again" >&2
  done
  exit 1
fi

# ---- inside the X server ----
work=$ZR_E2E_WORK
zdb=$ZR_E2E_ZDB
shots=$ZR_E2E_SHOTS
db="$work/员工表.zdb"
log="$work/program.log"

fail() {
  echo "FAIL: $*" >&2
  [ -f "$log" ] && sed 's/^/  program: /' "$log" >&2
  exit 1
}

# Waits for a condition (a command) to hold: up to ~30 s, generous for a loaded machine.
wait_for() {
  local i
  for i in $(seq 1 300); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

visible_windows() { xdotool search --onlyvisible --class staff-register 2>/dev/null || true; }
window_count_is() { [ "$(visible_windows | wc -l)" -eq "$1" ]; }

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
  local X Y WIDTH HEIGHT
  eval "$(xdotool getwindowgeometry --shell "$2")"
  import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" "$shots/$1.png"
}

cd "$work"
xdpyinfo >/dev/null 2>&1 || exit 3
# Under AddressSanitizer: the X keyboard library reads strings that are not NUL-terminated,
# which strict string checks take for an overflow in our program.
if [ -n "${ASAN_OPTIONS:-}" ]; then export ASAN_OPTIONS="$ASAN_OPTIONS:strict_string_checks=0"; fi
./staff-register >"$log" 2>&1 &
pid=$!

started() { window_count_is 1 || ! kill -0 "$pid" 2>/dev/null; }
if ! wait_for started || ! window_count_is 1; then
  grep -q "could not connect to display" "$log" && exit 3
  fail "the start window did not appear"
fi
entry=$(visible_windows | head -1)
wait_for test -f "$db" || fail "the employee file was not made"

# The four edit boxes (姓名, 性别, 年龄, 出生日期) sit at x 72..224, y 16, 64, 112, 160 (32 high).
type_into() {  # y of the box, text
  click_at "$entry" 148 $(($1 + 16))
  xdotool windowfocus --sync "$entry"
  xdotool type --delay 60 "$2"
}
# xdotool types a character the keymap lacks by remapping a spare key; the first remapping can
# reach the program after the key itself. A warm-up character, then erased, absorbs that.
type_into 16 "试"
sleep 0.3
xdotool key --delay 50 ctrl+a BackSpace
type_into 16 "张三丰"
type_into 64 "男"
type_into 112 "30"
type_into 160 "1990年1月2日"
sleep 0.3
shot entry-window "$entry"

click_at "$entry" 148 232  # 添加数据

record_stored() {
  local json
  json=$("$zdb" dump "$db" --json 2>/dev/null) || return 1
  grep -q '张三丰' <<<"$json" && grep -q '男' <<<"$json" && grep -q '30' <<<"$json" \
    && grep -q '1990' <<<"$json"
}
wait_for record_stored || fail "the record is not in the file: $("$zdb" dump "$db" --json 2>&1)"

# The boxes are empty again; a second employee goes in after the first.
type_into 16 "李四"
type_into 64 "女"
type_into 112 "28"
type_into 160 "1996-5-18"
click_at "$entry" 148 232
second_stored() {
  local json
  json=$("$zdb" dump "$db" --json 2>/dev/null) || return 1
  grep -q '"row":2' <<<"$json" && grep -q '李四' <<<"$json" && grep -q '1996年5月18日' <<<"$json"
}
wait_for second_stored || fail "the second record is not in the file: $("$zdb" dump "$db" --json 2>&1)"

click_at "$entry" 340 136  # 查看数据
wait_for window_count_is 2 || fail "the list window did not open"
list=$(visible_windows | grep -vx "$entry" | head -1)
sleep 0.5
shot list-window "$list"

xdotool windowfocus --sync "$list"
xdotool key Escape
wait_for window_count_is 1 || fail "Escape did not close the list window"

# The start window takes input again; Escape there closes it and ends the program.
xdotool windowfocus --sync "$entry"
xdotool key Escape
for i in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then
  kill "$pid"
  fail "the program did not end after its start window closed"
fi
set +e
wait "$pid"
code=$?
set -e
[ "$code" -eq 0 ] || fail "exit code $code, expected 0"
echo "e2e: record stored, both windows opened and closed, exit code 0"
