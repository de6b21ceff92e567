#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

# Takes the README's screenshots: the start window, the list window, an answer box and the find
# box beside the list window, each with its frame, under openbox in a virtual X server.
#
#   docs/screenshots/take.sh STAFF_REGISTER ZDB [OUT_DIR]     (OUT_DIR: docs/screenshots)
#   ZR_SHOTS_NO_WM=1 ...                                     (the same without a window manager)
#
# Needs xvfb-run, xdotool, ImageMagick's import and openbox (scripts/setup.sh --test).
set -euo pipefail
export LC_ALL=C.UTF-8

if [ -z "${ZR_SHOTS_INSIDE:-}" ]; then
  program=$(realpath "$1")
  zdb=$(realpath "$2")
  out=$(realpath -m "${3:-$(dirname "$0")}")
  export ZR_SHOTS_INSIDE=1
  exec xvfb-run -a -n $((100 + RANDOM % 800)) -s "-screen 0 1280x1024x24 -noreset" \
    bash "$(realpath "$0")" "$program" "$zdb" "$out"
fi

program=$1
zdb=$2
out=$3
source "$(dirname "$(realpath "$0")")/../../tests/install/desktop_session.sh"
work=$(mktemp -d /tmp/zr-shots.XXXXXX)
desktop_work=$work
log="$work/program.log"
mkdir -p "$out"
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime"

# A portable copy: the register beside the program, filled with a few employees.
cp "$program" "$work/staff-register"
db="$work/员工表.zdb"
"$zdb" create "$db" 姓名:text:32 性别:text:8 年龄:int 出生日期:datetime >/dev/null
"$zdb" append "$db" 张三丰 男 30 1990-1-2 >/dev/null
"$zdb" append "$db" 李四 女 28 1996-5-18 >/dev/null
"$zdb" append "$db" 王五 男 41 1983-12-24 >/dev/null
"$zdb" append "$db" 赵六 女 33 1990-3-3 >/dev/null

wait_for xdpyinfo || fail "no X server"
[ -n "${ZR_SHOTS_NO_WM:-}" ] || start_openbox "$work/openbox.log"

(cd "$work" && exec ./staff-register >"$log" 2>&1) &
pid=$!
desktop_pids+=("$pid")
windows() { xdotool search --onlyvisible --pid "$pid" 2>/dev/null || true; }
window_count() { [ "$(windows | wc -l)" -eq "$1" ]; }
click() { xdotool mousemove --window "$1" "$2" "$3" click 1; }
shot() {  # name, window: the window with its frame
  sleep 0.5
  if [ -z "${ZR_SHOTS_NO_WM:-}" ]; then
    import -frame -window "$2" "$out/$1.png"
  else
    import -window "$2" "$out/$1.png"
  fi
  echo "take.sh: $out/$1.png"
}

wait_for window_count 1 || fail "no start window"
entry=$(windows | head -1)
click "$entry" 150 32
xdotool type --delay 20 "Zhou Qi"
shot entry-window "$entry"

click "$entry" 340 136  # 查看数据
wait_for window_count 2 || fail "no list window"
list=$(windows | grep -vx "$entry" | head -1)
shot list-window "$list"

# Ctrl+F: the find box beside the list window, after "1983" moved the current cell to row 3's
# birth date; the picture shows both windows.
click "$list" 120 78  # row 2: a click on the current cell would start editing it
xdotool key ctrl+f
wait_for xdotool search --onlyvisible --name "查找" || fail "Ctrl+F opened no find box"
find=$(xdotool search --onlyvisible --name "查找" | head -1)
xdotool windowfocus "$find" 2>/dev/null || true
xdotool type --delay 20 "1983"
xdotool key Return
sleep 0.5
read -r lx ly lw lh < <(frame_of "$list")
read -r fx fy fw fh < <(frame_of "$find")
right=$((fx + fw > lx + lw ? fx + fw : lx + lw))
bottom=$((fy + fh > ly + lh ? fy + fh : ly + lh))
import -window root -crop "$((right - lx))x$((bottom - ly))+$lx+$ly" +repage "$out/find-box.png"
echo "take.sh: $out/find-box.png"
xdotool key Escape
wait_for window_count 2 || fail "Escape did not close the find box"

# Delete row 4: the answer box.
click "$list" 170 336
xdotool type "4"
click "$list" 316 336
wait_for xdotool search --onlyvisible --name "信息：" || fail "no answer box"
box=$(xdotool search --onlyvisible --name "信息：" | head -1)
shot message-box "$box"
xdotool windowfocus "$box" 2>/dev/null || true
xdotool key Return
