#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

# End to end in a real X server, the list window and LibreOffice Calc sharing the clipboard:
#  - two rows copied in the list (Ctrl+C) are offered as tab-separated text and as an HTML table
#    beside the grid's own block; pasted into Calc they are its cells: copied back out of Calc
#    they read as the list shows them;
#  - two rows typed into Calc (Chinese names, a date Calc takes as a date) and copied there,
#    pasted into the list at row 1, are the file's two records as typed (`zdb dump`).
#
#   calc_clipboard_e2e.sh [--keys BIND_KEYS] STAFF_REGISTER ZDB [SCREENSHOT_DIR]
#
# Exits 77 (skipped) when xvfb-run, LibreOffice Calc or xclip is missing.
set -euo pipefail
export LC_ALL=C.UTF-8

source "$(dirname "$(realpath "$0")")/clerk.sh"
e2e_arguments "$@"
command -v soffice >/dev/null && command -v xclip >/dev/null || {
  echo "skipped: LibreOffice Calc or xclip is not installed" >&2
  exit 77
}

source "$(dirname "$0")/xvfb.sh"
e2e_in_xvfb bash "$(realpath "$0")" ${keys:+--keys "$keys"} "$program" "$zdb" ${shots:+"$shots"}

# ---- inside the X server ----
e2e_workspace calc-e2e
calc=
# Calc runs in a process group of its own (setsid): the group is ended by its id.
on_exit() { [ -z "$calc" ] || kill -- "-$calc" 2>/dev/null || true; }
on_fail() { [ -z "$shots" ] || import -window root "$shots/calc-failure.png" 2>/dev/null || true; }
offers() { xclip -o -selection clipboard -t TARGETS 2>/dev/null | grep -qx "$1"; }
clipboard_text() { xclip -o -selection clipboard -t UTF8_STRING; }

"$zdb" append "$db" 张三 男 30 1990-1-2 >/dev/null
"$zdb" append "$db" 李四 女 45 1985-12-31 >/dev/null

xdpyinfo >/dev/null 2>&1 || exit 3
e2e_openbox_for_shots
# Every key typed into Calc is bound before either program reads the keyboard map.
e2e_bind_characters "$keys" "王五" "男" "赵六" "女" || fail "could not bind keys"
e2e_start_program
click "$entry" 340 136  # 查看数据
wait_for window_count_is 2 || fail "the list window did not open"
list=$(windows | grep -vx "$entry" | head -1)
sleep 0.5

# ---- list to Calc ----
click "$list" 30 "$(row_y 1)"  # row 1's number, then Shift+Down: both rows, every column
xdotool key shift+Down ctrl+c
wait_for offers text/html || fail "no HTML table on the clipboard"
offers MGridCells || fail "the grid's own block is not on the clipboard"
expected=$'张三\t男\t30\t1990年1月2日\n李四\t女\t45\t1985年12月31日'
[ "$(clipboard_text)" = "$expected" ] || fail "the copied text: $(clipboard_text | od -c | head)"

profile="$work/calc-profile"
mkdir -p "$profile/user"
cat >"$profile/user/registrymodifications.xcu" <<'XCU'
<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="ShowTipOfTheDay" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Setup/Product"><prop oor:name="ooSetupLastVersion" oor:op="fuse"><value>7.4</value></prop></item>
<item oor:path="/org.openoffice.Setup/Office"><prop oor:name="FirstStartWizardCompleted" oor:op="fuse"><value>true</value></prop></item>
</oor:items>
XCU
setsid soffice --calc --norestore "-env:UserInstallation=file://$profile" >"$work/calc.log" 2>&1 &
calc=$!
calc_window() { xdotool search --onlyvisible --name "LibreOffice Calc" 2>/dev/null | head -1 || true; }
calc_up() { [ -n "$(calc_window)" ]; }
wait_for calc_up || fail "Calc did not open"
sheet=$(calc_window)
# Calc caches the clipboard's formats for about 2 s after a new owner takes it.
sleep 2.5
# A paste from another program opens an import dialog; Return takes its defaults.
find_dialog() {  # name pattern, tenths of a second to wait
  local d= _
  for _ in $(seq "$2"); do
    d=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1) || true
    [ -z "$d" ] || break
    sleep 0.1
  done
  echo "$d"
}
answer() {  # the dialog's window: Return, then until it is gone
  local _
  xdotool windowfocus --sync "$1" key Return 2>/dev/null || true
  for _ in $(seq 50); do
    xdotool search --onlyvisible --name "Import Options|Text Import" 2>/dev/null | grep -qx "$1" ||
      return 0
    sleep 0.1
  done
}
# On a loaded machine Calc may drop the paste (its request to the clipboard's owner answered too
# late): pasted again into the same cell, up to three times, the same block each time.
pasted=
for _ in 1 2 3; do
  xdotool windowfocus --sync "$sheet"
  xdotool key ctrl+Home ctrl+v
  d=$(find_dialog "Import Options|Text Import" $((${E2E_WAIT_TENTHS:-300} / 3)))
  if [ -n "$d" ]; then
    answer "$d"
    pasted=1
    break
  fi
done
[ -n "$pasted" ] || fail "Calc opened no dialog named Import Options|Text Import"
# A paste that came late asks again: the same block into the same cell.
d=$(find_dialog "Import Options|Text Import" 20)
[ -z "$d" ] || answer "$d"
sleep 1
if [ -n "$shots" ]; then
  mkdir -p "$shots"
  import ${wm:+-frame} -window "$sheet" "$shots/calc-pasted-block.png"
  echo "calc_clipboard_e2e: $shots/calc-pasted-block.png"
fi
# Calc's side: its cells copied out again.
copy_from_calc() {
  xdotool windowfocus --sync "$sheet"
  xdotool key ctrl+Home shift+ctrl+End ctrl+c
  wait_for offers application/x-libreoffice-tsvc || fail "Calc put nothing on the clipboard"
}
copy_from_calc
[ "$(clipboard_text)" = "$expected" ] || fail "Calc holds: $(clipboard_text)"

# ---- Calc to the list ----
xdotool key ctrl+a Delete ctrl+m ctrl+Home
calc_row() {  # cells typed one by one, Tab between them, Return after the last
  local cell first=1
  for cell in "$@"; do
    [ -n "$first" ] || xdotool key Tab
    first=
    e2e_type "$cell"
  done
  xdotool key Return
}
calc_row "王五" "男" "28" "1996-05-18"
calc_row "赵六" "女" "33" "1990-03-03"
sleep 0.3
copy_from_calc
sleep 0.5
# Calc covers the screen: the list comes to the front first (activated by the window manager
# when there is one).
if [ -n "${wm:-}" ]; then xdotool windowactivate --sync "$list"; else xdotool windowraise "$list"; fi
xdotool windowfocus --sync "$list"
click "$list" 150 "$(row_y 1)"  # row 1, 姓名
xdotool key ctrl+v
wait_for records_are "王五,男,28,1996-05-18;赵六,女,33,1990-03-03;" ||
  fail "the paste from Calc: $(records)"
window_count_is 2 || fail "a box opened over the list"
echo "calc clipboard e2e: list to Calc and Calc to list, both sides as typed"
