#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

# End to end in a real X server: two instances of the program, each over its own employee file.
# Rows 1 and 2 are copied in the first one's list window with Ctrl+C and pasted with Ctrl+V in the
# second one's at row 1 of its single record: the record is overwritten, one record is appended
# (the paste grows the table), and `zdb dump` reads the second file as the first one's rows.
# Before that, the same clipboard pasted into the second one's start window, through its grid
# that lies outside the window (two Tabs from 姓名), changes nothing: `zdb dump` reads the file
# as before.
#
# usage: clipboard_two_programs.sh STAFF_REGISTER ZDB [SHOTS]
# Exit 77 (skipped) when no virtual X server is installed.
set -euo pipefail
# xdotool types multi-byte text, and matches Chinese window names, only in a UTF-8 locale; a
# bare environment (no LANG) would otherwise lose every Chinese character.
export LC_ALL=C.UTF-8
program=$(realpath "$1")
zdb=$(realpath "$2")
shots=${3:-}

source "$(dirname "$0")/xvfb.sh"
e2e_in_xvfb "$0" "$@"

work=$(mktemp -d /tmp/clipboard-e2e.XXXXXX)
[ -n "$shots" ] || shots=$work
mkdir -p "$shots"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    # The program could not reach the display: the X server, not the program, failed.
    if grep -qs "could not connect to display" "$work"/*.log; then
        echo "$*: no X server" >&2
        exit 3
    fi
    echo "FAIL: $*" >&2
    tail -n 40 "$work"/*.log >&2 2>/dev/null || true
    for d in a b; do "$zdb" dump "$work/$d/员工表.zdb" --wait 2000 >&2 || true; done
    import -window root "$shots/clipboard-failure.png" 2>/dev/null || true
    exit 1
}
wait_for() {
    for _ in $(seq 200); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.05
    done
    return 1
}
windows_of() { xdotool search --onlyvisible --pid "$1" 2>/dev/null || true; }
count_is() { [ "$(windows_of "$1" | wc -l)" -eq "$2" ]; }
# "name age" of every record, one per line.
rows_of() {
    "$zdb" dump "$work/$1/员工表.zdb" --csv --wait 2000 | tr -d '\r' | tail -n +2 | cut -d, -f4,6 |
        tr ',' ' ' | tr '\n' ';'
}
rows_are() { [ "$(rows_of "$1")" = "$2" ]; }
click() { xdotool mousemove --window "$1" "$2" "$3" click 1; }

# Both files hold their records before the programs start; zdb makes them as the program would.
for d in a b; do
    mkdir -p "$work/$d"
    cp "$program" "$work/$d/staff-register"
    "$zdb" create "$work/$d/员工表.zdb" 姓名:text:32 性别:text:8 年龄:int 出生日期:datetime >/dev/null
done
"$zdb" append "$work/a/员工表.zdb" "Zhang San" M 30 1994-5-6 >/dev/null
"$zdb" append "$work/a/员工表.zdb" "Li Si" F 25 1999-1-2 >/dev/null
"$zdb" append "$work/a/员工表.zdb" "Wang Wu" M 41 1983-12-24 >/dev/null
"$zdb" append "$work/b/员工表.zdb" "Zhao Liu" F 33 1990-3-3 >/dev/null
rows_are a "Zhang San 30;Li Si 25;Wang Wu 41;" || fail "first file"
rows_are b "Zhao Liu 33;" || fail "second file"

start() {
    (cd "$work/$1" && exec ./staff-register >"$work/$1.log" 2>&1) &
    local pid=$!
    pids+=("$pid")
    wait_for count_is "$pid" 1 || fail "program $1 did not show its start window"
    local entry
    entry=$(windows_of "$pid" | head -1)
    [ "$1" != b ] || paste_into_hidden_grid "$entry"
    click "$entry" 340 136  # "查看数据"
    wait_for count_is "$pid" 2 || fail "program $1 did not open its list window"
    list=$(windows_of "$pid" | grep -v "^$entry\$" | head -1)
    sleep 0.3
}
# The start window's grid is a Tab stop but shows no cell: a paste and typing there are lost.
paste_into_hidden_grid() {
    local before
    before=$("$zdb" dump "$work/b/员工表.zdb" --csv --wait 2000)
    sleep 0.3
    click "$1" 140 30  # into 姓名
    xdotool key Tab Tab ctrl+v
    xdotool type --delay 50 "zz"
    xdotool key Return
    sleep 0.5
    import -window root "$shots/clipboard-hidden-grid.png"
    [ "$("$zdb" dump "$work/b/员工表.zdb" --csv --wait 2000)" = "$before" ] ||
        fail "the start window's hidden grid took the paste"
}
row_y() { echo $((16 + 29 + ($1 - 1) * 22 + 11)); }

# The programs start once the X server answers; one that never does is the exit-3 case.
wait_for xdpyinfo || { echo "no X server at $DISPLAY" >&2; exit 3; }
start a
list_a=$list
# Rows 1 and 2, every column: a click on row 1's number, then Shift+Down.
click "$list_a" 40 "$(row_y 1)"
xdotool key shift+Down
xdotool key ctrl+c
import -window root "$shots/clipboard-copied.png"

start b
list_b=$list
click "$list_b" 40 "$(row_y 1)"
xdotool key ctrl+v
wait_for rows_are b "Zhang San 30;Li Si 25;" || fail "the paste did not reach the second file"
sleep 0.3
import -window root "$shots/clipboard-pasted.png"
# The first program's file is untouched.
rows_are a "Zhang San 30;Li Si 25;Wang Wu 41;" || fail "the copy changed the first file"
echo "clipboard between two programs: ok"
