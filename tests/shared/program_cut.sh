#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

# The program on the second client of a one-server bed while that client's link is cut for
# ZR_CUT_SECONDS (45; the volume's ping-timeout is 10 s): an employee added before the cut is
# stored; one added during it is refused with a message box and its texts stay in the boxes; after
# the link is back, pressing 添加数据 again (nothing typed anew) stores those texts, without a
# restart; the register checks clean.
#
#   tests/shared/program_cut.sh [--slow-only] STAFF_REGISTER ZDB
#
# --slow-only skips (exit 77) unless ZR_SLOW=1. Exits 77 when no bed or X server can be made here.
set -uo pipefail
export LC_ALL=C.UTF-8

if [ "${1:-}" = --slow-only ]; then
  shift
  [ "${ZR_SLOW:-}" = 1 ] || { echo "skipped: a slow test (ZR_SLOW=1 runs it)"; exit 77; }
fi
program=$(realpath "$1")
zdb=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../e2e/xvfb.sh"
e2e_in_xvfb bash "$(realpath "$0")" "$program" "$zdb"

# ---- inside the X server ----
cut_for=${ZR_CUT_SECONDS:-45}
"$here/gluster.sh" check 2>/dev/null || { echo "skipped: $("$here/gluster.sh" check 2>&1)"; exit 77; }
bed=$(mktemp -d /tmp/zr-program-cut.XXXXXX)
read -r m1 m2 < <(ZR_POOL_OPTIONS="network.ping-timeout=10" "$here/gluster.sh" up "$bed") ||
  { echo "the bed did not come up"; exit 1; }
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; "$here/gluster.sh" down "$bed"' EXIT
export XDG_DATA_HOME=$m2/data
mkdir -p "$XDG_DATA_HOME/staff-register"
db=$m1/data/staff-register/员工表.zdb
log=$bed/program.log

fail() {
  echo "FAIL: $*" >&2
  sed 's/^/  program: /' "$log" >&2
  exit 1
}
export E2E_WAIT_TENTHS=900  # conditions wait up to ~90 s (xvfb.sh's wait_for)
click_at() {
  local X Y
  eval "$(xdotool getwindowgeometry --shell "$1")"
  xdotool mousemove $((X + $2)) $((Y + $3)) click 1
}
type_into() {  # y of the box, text
  click_at "$entry" 148 $(($1 + 16))
  xdotool windowfocus --sync "$entry"
  xdotool key ctrl+a BackSpace
  xdotool type --delay 60 "$2"
}
type_employee() {
  type_into 16 "$1"
  type_into 64 F
  type_into 112 33
  type_into 160 1991-2-3
}
stored() {  # name: exactly once in the file
  [ "$("$zdb" dump "$db" --json 2>/dev/null | grep -o "\"cells\":\[\"$1\",\"F\",\"33\"" | wc -l)" -eq 1 ]
}

"$program" >"$log" 2>&1 &
pid=$!
wait_for window_count_is 1 || fail "the start window did not appear"
entry=$(visible_windows | head -1)
type_employee Before
click_at "$entry" 148 232
wait_for stored Before || fail "the employee added before the cut is not in the file"

"$here/gluster.sh" cut "$bed" c2
cut_at=$(date +%s)
type_employee During
click_at "$entry" 148 232
# The addition hangs until the client gives the server up (the ping-timeout), then fails: a box.
wait_for window_count_is 2 || fail "no message box for the addition during the cut"
box=$(visible_windows | grep -vx "$entry" | head -1)
boxed_after=$(($(date +%s) - cut_at))
xdotool windowfocus --sync "$box" key Return
wait_for window_count_is 1 || fail "the message box did not close"
rest=$((cut_for - ($(date +%s) - cut_at)))
[ "$rest" -le 0 ] || sleep "$rest"
"$here/gluster.sh" mend "$bed" c2
stored During && fail "the addition refused during the cut is in the file"

# The folder answers again: the same texts, added again, go in (the window opened the file anew).
tries=0
until stored During; do
  tries=$((tries + 1))
  [ "$tries" -le 20 ] || fail "the texts typed during the cut never went in after it"
  sleep 3
  if window_count_is 2; then  # refused again: the client is not back yet
    xdotool windowfocus --sync "$(visible_windows | grep -vx "$entry" | head -1)" key Return
    wait_for window_count_is 1 || fail "the message box did not close"
  fi
  click_at "$entry" 148 232
  sleep 2
done
"$zdb" check "$db" >/dev/null || fail "the register does not check clean: $("$zdb" check "$db" 2>&1)"
kill -0 "$pid" || fail "the program ended"
echo "program cut ${cut_for}s: refused after ${boxed_after}s with a box, the kept texts stored after the link came back (attempt $tries), check clean"
