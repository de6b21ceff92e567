#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

# The program starts while two `zdb append` loops write the register without a pause: its open
# waits its turn for the file's locks, the start window appears without an error, and an employee
# typed there is stored beside the loops' rows.
#
#   open_under_load_e2e.sh STAFF_REGISTER ZDB [PROGRAM_DATA WRITERS_DATA]
#
# PROGRAM_DATA is the program's XDG_DATA_HOME and WRITERS_DATA the same directory as the writers
# reach it (two mounts of one shared folder, say); both default to a fresh local directory.
# Exits 77 (skipped) only when xvfb-run is missing.
set -euo pipefail
export LC_ALL=C.UTF-8

program=$(realpath "$1")
zdb=$(realpath "$2")
program_data=${3:+$(realpath "$3")}
writers_data=${4:+$(realpath "$4")}
source "$(dirname "$0")/xvfb.sh"
e2e_in_xvfb bash "$(realpath "$0")" "$program" "$zdb" ${program_data:+"$program_data"} \
  ${writers_data:+"$writers_data"}

# ---- inside the X server ----
work=$(mktemp -d /tmp/zr-e2e-load.XXXXXX)
writer_pids=()
stop_writers() {
  local p
  for p in "${writer_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${writer_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  writer_pids=()
}
trap 'stop_writers; rm -rf "$work"' EXIT
cp "$program" "$work/staff-register"
export XDG_DATA_HOME=${program_data:-$work/data}
writers_home=${writers_data:-$XDG_DATA_HOME}
mkdir -p "$XDG_DATA_HOME/staff-register"
db="$XDG_DATA_HOME/staff-register/员工表.zdb"
writers_db="$writers_home/staff-register/员工表.zdb"
log="$work/program.log"

fail() {
  echo "FAIL: $*" >&2
  [ -f "$log" ] && sed 's/^/  program: /' "$log" >&2
  exit 1
}

export E2E_WAIT_TENTHS=600  # conditions wait up to ~60 s (xvfb.sh's wait_for)
origin() {
  eval "$(xdotool getwindowgeometry --shell "$1")"
  echo "$X $Y"
}
click_at() {
  local ox oy
  read -r ox oy < <(origin "$1")
  xdotool mousemove $((ox + $2)) $((oy + $3)) click 1
}

cd "$work"
xdpyinfo >/dev/null 2>&1 || exit 3

rm -f "$db"
"$zdb" create "$db" 姓名:text:32 性别:text:8 年龄:int 出生日期:datetime >/dev/null ||
  fail "could not make the register"
# The writers start before the program and write until it has stored its employee.
for w in 1 2; do
  (
    n=0
    while :; do
      n=$((n + 1))
      "$zdb" append "$writers_db" "w$w-$n" M 1 "" >/dev/null 2>&1 || true
    done
  ) &
  writer_pids+=($!)
done
# Both are writing before the program starts.
records() { "$zdb" info "$db" 2>/dev/null | awk '/^records:/ { print $2 }'; }
has_rows() { [ "$(records)" -ge 4 ] 2>/dev/null; }
wait_for has_rows || fail "the writers did not write: $("$zdb" info "$db" 2>&1)"

./staff-register >"$log" 2>&1 &
pid=$!
wait_for_start_window
name=$(xdotool getwindowname "$entry")
[ "$name" != "错误" ] || fail "the program showed an error instead of its start window"

type_into() {  # y of the box, text
  click_at "$entry" 148 $(($1 + 16))
  xdotool windowfocus --sync "$entry"
  xdotool type --delay 60 "$2"
}
type_into 16 "Wang"
type_into 64 "F"
type_into 112 "41"
type_into 160 "1985-3-4"
click_at "$entry" 148 232  # 添加数据

stored() {
  "$zdb" dump "$db" --json 2>/dev/null | grep -qF '"cells":["Wang","F","41","1985年3月4日"]'
}
wait_for stored || fail "the employee typed beside the writers is not in the file"
stop_writers
"$zdb" check "$db" >/dev/null || fail "the register does not check clean: $("$zdb" check "$db" 2>&1)"
rows=$(records)
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
echo "e2e: the program opened beside two writers and stored its employee ($rows records)"
