#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

# End to end in a real X server: three employees added in the start window, the list window shows
# them, a cell edited in place, row 2 deleted by its number, the list reopened; `zdb dump` checks
# the file at each step. Screenshots of the list window go to SHOTS (default: a temp directory).
#
# usage: grid_list_window.sh STAFF_REGISTER ZDB [SHOTS]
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

work=$(mktemp -d /tmp/grid-e2e.XXXXXX)
[ -n "$shots" ] || shots=$work
mkdir -p "$shots"
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
cp "$program" "$work/staff-register"
# A fresh user: the program makes its employee file in the user's data directory.
export XDG_DATA_HOME="$work/data"
file="$XDG_DATA_HOME/staff-register/员工表.zdb"

fail() {
    # The program could not reach the display: the X server, not the program, failed.
    if grep -qs "could not connect to display" "$work"/*.log; then
        echo "$*: no X server" >&2
        exit 3
    fi
    echo "FAIL: $*" >&2
    tail -n 40 "$work/program.log" >&2 2>/dev/null || true
    "$zdb" dump "$file" --wait 2000 >&2 || true
    import -window root "$shots/failure.png" 2>/dev/null || true
    exit 1
}

# Waits until a command succeeds (about 10 s at most).
wait_for() {
    for _ in $(seq 200); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.05
    done
    return 1
}

windows() { xdotool search --onlyvisible --pid "$pid" 2>/dev/null || true; }
window_count() { [ "$(windows | wc -l)" -eq "$1" ]; }
names() { "$zdb" dump "$file" --csv --wait 2000 | tr -d '\r' | tail -n +2 | cut -d, -f4 | tr '\n' ' '; }
names_are() { [ "$(names)" = "$1" ]; }

cd "$work"
# The program starts once the X server answers; one that never does is the exit-3 case.
wait_for xdpyinfo || { echo "no X server at $DISPLAY" >&2; exit 3; }
./staff-register >"$work/program.log" 2>&1 &
pid=$!
wait_for window_count 1 || fail "the start window did not appear"
entry=$(windows | head -1)
wait_for test -f "$file" || fail "no employee file"

click() { xdotool mousemove --window "$1" "$2" "$3" click 1; }

add() {
    local y=32
    for text in "$@"; do
        click "$entry" 150 "$y"
        xdotool type --delay 15 "$text"
        y=$((y + 48))
    done
    click "$entry" 148 232
}
add "Zhang San" "M" "30" "1994-5-6"
wait_for names_are "Zhang San " || fail "first record"
add "Li Si" "F" "25" "1999-1-2"
wait_for names_are "Zhang San Li Si " || fail "second record"
add "Wang Wu" "M" "41" "1983-12-24"
wait_for names_are "Zhang San Li Si Wang Wu " || fail "third record"

open_list() {
    click "$entry" 340 136
    wait_for window_count 2 || fail "the list window did not open"
    list=$(windows | grep -v "^$entry\$" | head -1)
    sleep 0.3  # let it paint once before the screenshot
}
open_list
import -window root "$shots/list-window.png"

# Row 2's name cell: below the title row (29 px) and row 1 (22 px), right of the number column.
row_y() { echo $((16 + 29 + ($1 - 1) * 22 + 11)); }
click "$list" 120 "$(row_y 2)"
xdotool type --delay 15 "Lisa"
xdotool key Return
wait_for names_are "Zhang San Lisa Wang Wu " || fail "the edit did not reach the file"
import -window root "$shots/list-window-edited.png"

# Delete row 2: type 2 and click the button; the answer box says so.
click "$list" 170 336
xdotool type "2"
click "$list" 316 336
wait_for names_are "Zhang San Wang Wu " || fail "row 2 was not deleted"
box_shown() { xdotool search --onlyvisible --name "信息：" >/dev/null 2>&1; }
wait_for box_shown || fail "no answer box"
sleep 0.2
import -window root "$shots/list-window-deleted.png"
box=$(xdotool search --onlyvisible --name "信息：" | head -1)
xdotool windowfocus "$box" 2>/dev/null || true
xdotool key Return
wait_for window_count 2 || fail "the answer box did not close"

# Close the list with Escape and open it again: two records.
click "$list" 40 "$(row_y 1)"
xdotool key Escape
wait_for window_count 1 || fail "Escape did not close the list window"
open_list
import -window root "$shots/list-window-reopened.png"
names_are "Zhang San Wang Wu " || fail "the reopened list reads another file state"
click "$list" 40 "$(row_y 1)"
xdotool key Escape
wait_for window_count 1 || fail "the reopened list did not close"
click "$entry" 150 32
xdotool key Escape
wait_for test ! -d "/proc/$pid" || fail "the program did not end"
wait "$pid" || fail "the program did not end with 0"
pid=
echo "grid list window end to end: ok"
