#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

# End to end in a real X server, what a clerk meets in a day with the windows:
#  - a name with a character GBK lacks (刘䶮) is refused in the start window with a message box
#    naming the field, the text and why; nothing is stored, the other boxes keep their texts, and
#    the name mended is added with them;
#  - in the list, an age that is no whole number is refused the same way, and the editor gets the
#    keyboard back for the mended age;
#  - in the list, the current row follows its record while another process (zdb) deletes records
#    above it: what is typed next lands in that record; when zdb deletes the record itself, the
#    row in its place is current, a note over the cells says so, no box takes the next keys, and
#    the next edit lands in the record that is shown there.
#
#   windows_day_e2e.sh [--keys BIND_KEYS] STAFF_REGISTER ZDB [SCREENSHOT_DIR]
#
# Given a SCREENSHOT_DIR, it runs under openbox and keeps pictures of the refusal and the note.
# Exits 77 (skipped) only when xvfb-run is missing.
set -euo pipefail
export LC_ALL=C.UTF-8

source "$(dirname "$(realpath "$0")")/clerk.sh"
e2e_arguments "$@"

source "$(dirname "$0")/xvfb.sh"
e2e_in_xvfb bash "$(realpath "$0")" ${keys:+--keys "$keys"} "$program" "$zdb" ${shots:+"$shots"}

# ---- inside the X server ----
e2e_workspace day-e2e
shot() {  # name, window: with its frame when a window manager draws one
  [ -n "$shots" ] || return 0
  mkdir -p "$shots"
  sleep 0.5
  import ${wm:+-frame} -window "$2" "$shots/$1.png"
  echo "windows_day_e2e: $shots/$1.png"
}

for k in 1 2 3 4 5 6 7 8 9 10; do "$zdb" append "$db" "E$k" 男 "$((20 + k))" "1990-1-$k" >/dev/null; done
everyone="E1,男,21,1990-01-01;E2,男,22,1990-01-02;E3,男,23,1990-01-03;E4,男,24,1990-01-04;"
everyone+="E5,男,25,1990-01-05;E6,男,26,1990-01-06;E7,男,27,1990-01-07;E8,男,28,1990-01-08;"
everyone+="E9,男,29,1990-01-09;E10,男,30,1990-01-10;"
records_are "$everyone" || fail "the register was not made: $(records)"

xdpyinfo >/dev/null 2>&1 || exit 3
e2e_openbox_for_shots
e2e_bind_characters "$keys" "刘䶮" "男" || fail "could not bind keys"
e2e_start_program

# ---- the start window refuses what the register cannot hold ----
type_into() {  # y of the box, text
  click "$entry" 148 $(($1 + 16))
  xdotool windowfocus --sync "$entry"
  xdotool key ctrl+a BackSpace
  e2e_type "$2"
}
type_into 16 "刘䶮"
type_into 64 "男"
type_into 112 "30"
type_into 160 "1990-1-2"
click "$entry" 148 232  # 添加数据
wait_for window_count_is 2 || fail "no message box for a name GBK cannot hold"
box=$(windows | grep -vx "$entry" | head -1)
shot refusal-message "$box"
sleep 0.3
records_are "$everyone" || fail "the refused name was stored: $(records)"
xdotool windowfocus --sync "$box"
xdotool key Return
wait_for window_count_is 1 || fail "the message box did not close"
# Only the name is typed again: gender, age and birth date stayed in their boxes.
type_into 16 "Liu Yan"
click "$entry" 148 232
wait_for records_are "${everyone}Liu Yan,男,30,1990-01-02;" || fail "the mended name: $(records)"

# ---- the list follows its records ----
click "$entry" 340 136  # 查看数据
wait_for window_count_is 2 || fail "the list window did not open"
list=$(windows | grep -vx "$entry" | head -1)

# An age that is no whole number, typed over E2's: refused with a box; the cell keeps 22, and once
# the box is answered the editor has the keyboard again, so the age typed next replaces the text.
click "$list" 460 "$(row_y 2)"  # row 2, 年龄
sleep 0.3
xdotool windowfocus --sync "$list"
xdotool type --delay 60 "abc"
xdotool key Return
wait_for window_count_is 3 || fail "no message box for an age that is no number"
box=$(windows | grep -vx "$entry" | grep -vx "$list" | head -1)
records | grep -qx "E2,男,22,1990-01-02" || fail "the refused age was stored: $(records)"
xdotool windowfocus --sync "$box"
xdotool key Return
wait_for window_count_is 2 || fail "the message box did not close"
sleep 0.3
# Without a window manager nobody gives the X focus back to the list when the box goes.
[ -n "$wm" ] || xdotool windowfocus --sync "$list"
xdotool key ctrl+a
xdotool type --delay 60 "32"
xdotool key Return
wait_for eval 'records | grep -qx "E2,男,32,1990-01-02"' || fail "the mended age: $(records)"

click "$list" 30 "$(row_y 8)"  # row 8's number: E8's whole row
sleep 0.5
"$zdb" delete "$db" 1 3 >/dev/null  # another process: E1..E3 go, E8 is row 5 now
sleep 1.5                           # the list looks at the file twice a second
xdotool windowfocus --sync "$list"
xdotool type --delay 60 "Moved"
xdotool key Return
moved="E4,男,24,1990-01-04;E5,男,25,1990-01-05;E6,男,26,1990-01-06;E7,男,27,1990-01-07;"
moved+="Moved,男,28,1990-01-08;E9,男,29,1990-01-09;E10,男,30,1990-01-10;Liu Yan,男,30,1990-01-02;"
wait_for records_are "$moved" || fail "the edit after the outside delete missed its record: $(records)"

# The current record itself goes: the row in its place (E9) is current, and the list says so.
sleep 0.5
"$zdb" delete "$db" 5 >/dev/null
sleep 1.5
shot record-gone-note "$list"
window_count_is 2 || fail "a box opened over the list: $(windows | wc -l) windows"
xdotool windowfocus --sync "$list"
xdotool type --delay 60 "Next"
xdotool key Return
next="E4,男,24,1990-01-04;E5,男,25,1990-01-05;E6,男,26,1990-01-06;E7,男,27,1990-01-07;"
next+="Next,男,29,1990-01-09;E10,男,30,1990-01-10;Liu Yan,男,30,1990-01-02;"
wait_for records_are "$next" || fail "the edit after the record went missed the row shown: $(records)"

xdotool windowfocus --sync "$list"
xdotool key Escape
wait_for window_count_is 1 || fail "Escape did not close the list window"
xdotool windowfocus --sync "$entry"
xdotool key Escape
wait_for eval '! kill -0 "$pid" 2>/dev/null' || fail "the program did not end"
set +e
wait "$pid"
code=$?
set -e
pid=
[ "$code" -eq 0 ] || fail "exit code $code"
echo "windows day e2e: refusal said, edits followed their records, exit code 0"
