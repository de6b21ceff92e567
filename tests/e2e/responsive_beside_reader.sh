#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

# The real program's list window stays answering keys while another process reads its register:
# beside a `zdb dump` whose output nobody reads for seconds (a pager, a slow pipe), and beside a
# process that holds the whole file's lock for seconds, Ctrl+F opens the find box within 200 ms,
# every time, while the window's refresh keeps looking at the file.
#
#   responsive_beside_reader.sh STAFF_REGISTER ZDB
#
# Exits 77 (skipped) only when xvfb-run or xdotool is missing.
set -euo pipefail
export LC_ALL=C.UTF-8

program=$(realpath "$1")
zdb=$(realpath "$2")
source "$(dirname "$0")/xvfb.sh"
e2e_in_xvfb bash "$(realpath "$0")" "$program" "$zdb"

# ---- inside the X server ----
work=$(mktemp -d /tmp/zr-e2e-readers.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
log="$work/program.log"
fail() {
  echo "FAIL: $*" >&2
  [ -f "$log" ] && sed 's/^/  program: /' "$log" >&2
  exit 1
}
click_at() {  # window, x, y in its client area (no window manager: the window is its client area)
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$1")"
  xdotool mousemove $((X + $2)) $((Y + $3)) click 1
}
now_ms() { date +%s%3N; }

cd "$work"
xdpyinfo >/dev/null 2>&1 || exit 3

# A portable register beside a copy of the program: 200,000 employees, some megabytes of dump.
cp "$program" "$work/staff-register"
db="$work/员工表.zdb"
"$zdb" create "$db" 姓名:text:32 性别:text:8 年龄:int 出生日期:datetime >/dev/null
awk 'BEGIN { for (i = 0; i < 200000; ++i) printf "员工%d,男,%d,1990-1-2\n", i, 20 + i % 40 }' \
  >"$work/rows.csv"
"$zdb" import "$db" "$work/rows.csv" --no-header >/dev/null

export XDG_DATA_HOME="$work/data"
./staff-register >"$log" 2>&1 &
pid=$!
pids+=("$pid")
wait_for_start_window
click_at "$entry" 340 136  # 查看数据
wait_for window_count_is 2 || fail "the list window did not open"
list=$(visible_windows | grep -vx "$entry" | head -1)

find_box() { xdotool search --onlyvisible --name '^查找$' 2>/dev/null | head -1; }
# Ctrl+F in the list window; prints the milliseconds until the find box shows, then closes it.
answer_ms() {
  xdotool windowfocus --sync "$list"
  local t0 box= i
  t0=$(now_ms)
  xdotool key ctrl+f
  for i in $(seq 1 1000); do
    box=$(find_box)
    [ -n "$box" ] && break
    sleep 0.005
  done
  [ -n "$box" ] || fail "the find box did not open"
  echo $(($(now_ms) - t0))
  # On a busy machine the box may be mapped before it takes keys: Escape again while it stays.
  local attempt
  for attempt in 1 2 3; do
    [ -n "$(find_box)" ] || break
    xdotool windowfocus --sync "$box" key Escape 2>/dev/null || true
    for i in $(seq 1 50); do
      [ -z "$(find_box)" ] && break
      sleep 0.1
    done
  done
  wait_for test -z "$(find_box)" || fail "Escape did not close the find box"
}

# The program under the sanitizers (./test's second suite) runs some three times slower; a window
# that waits for the lock waits two seconds, far above either limit.
limit=200
[ -z "${ASAN_OPTIONS:-}" ] || limit=600
worst=0
samples=()
measure() {  # what is going on beside the program
  local k ms
  for k in 1 2 3 4; do
    ms=$(answer_ms)
    samples+=("$1: $ms ms")
    [ "$ms" -gt "$worst" ] && worst=$ms
    [ "$ms" -le "$limit" ] || fail "beside $1 the window took $ms ms to answer Ctrl+F"
    sleep 0.4  # the refresh looks at the file twice a second
  done
}

answer_ms >/dev/null  # the first find box is made now, not in a measurement
measure "nothing"

# A dump nobody reads for five seconds: it stalls on its full pipe, holding no lock.
{ "$zdb" dump "$db" --json; echo $? >"$work/dump.code"; } | (sleep 5; cat >/dev/null) &
pids+=($!)
sleep 1
measure "a stalled dump"
wait "${pids[-1]}"
[ "$(cat "$work/dump.code")" = 0 ] || fail "the dump failed"

# Another process holds the whole file's lock for five seconds, as a long writer may.
python3 - "$db" <<'EOF' &
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.lockf(fd, fcntl.LOCK_EX, 0x7FFFFFFF, 0, os.SEEK_SET)
open(sys.argv[1] + ".held", "w").close()
time.sleep(5)
EOF
pids+=($!)
wait_for test -f "$db.held" || fail "the lock holder did not start"
sleep 1
measure "the whole file locked"
wait "${pids[-1]}"

xdotool windowfocus --sync "$list" key Escape
wait_for window_count_is 1 || fail "Escape did not close the list window"
xdotool windowfocus --sync "$entry" key Escape
ended() { ! kill -0 "$pid" 2>/dev/null; }
wait_for ended || fail "the program did not end after its start window closed"
set +e
wait "$pid"
code=$?
set -e
[ "$code" -eq 0 ] || fail "exit code $code, expected 0"
printf '%s\n' "${samples[@]}"
echo "e2e: Ctrl+F answered within ${worst} ms beside a stalled dump and a locked file (limit ${limit} ms)"
