#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

# The cost of sharing a register: whole zdb processes against whole sqlite3 shell processes doing
# the same work, on a local disk, on the tuned one-brick Gluster volume and on a tuned two-brick
# replica volume (tests/shared/gluster.sh), with half the processes on each of the two mounts.
#
#   bench/shared_bench.sh ZDB [APPENDS_PER_WRITER]
#
# Prints a table: appends/s by 8 writers, single-record reads/s by 8 readers, and the time of one
# delete of the first record of 10,000. SQLite uses its rollback journal (WAL cannot work across
# machines) and a busy timeout, and is judged like zdb: every row once.
set -uo pipefail

zdb=$(realpath "$1")
per=${2:-100}
here=$(cd "$(dirname "$0")" && pwd)
bed=$here/../tests/shared/gluster.sh
writers=8

now() { date +%s.%N; }
rate() { python3 -c "print(f'{$1 / ($3 - $2):.0f}')"; }
ms() { python3 -c "print(f'{($2 - $1) * 1000:.1f}')"; }

# Step N of writer or reader W on mount M: STEP M W N (total comes from measure).
zdb_append() { "$zdb" append "$1/bench.zdb" "员工$2-$3" 男 30 1990-01-02 >/dev/null; }
sqlite_append() {
  sqlite3 -cmd ".timeout 60000" "$1/bench.sqlite" \
    "insert into t values('员工$2-$3','男',30,'1990-01-02');" >/dev/null
}
zdb_read() { "$zdb" dump "$1/bench.zdb" --from $((($3 * 7 + $2) % total + 1)) --count 1 >/dev/null; }
sqlite_read() {
  sqlite3 "$1/bench.sqlite" "select * from t where rowid=$((($3 * 7 + $2) % total + 1));" >/dev/null
}

# Runs STEP per times in each of the writers processes at once, the odd ones on the second mount,
# and prints the steps per second of the whole.
fan_out() {
  local step=$1 t0 t1 w
  t0=$(now)
  for w in $(seq 0 $((writers - 1))); do
    local m=$m1
    [ $((w % 2)) -eq 1 ] && m=$m2
    (for n in $(seq "$per"); do "$step" "$m" "$w" "$n"; done) &
  done
  wait
  t1=$(now)
  rate $((writers * per)) "$t0" "$t1"
}

# One run on two directories that show the same files (m1 == m2 on a local disk).
measure() {
  local label=$1 m1=$2 m2=$3
  local z=$m1/bench.zdb s=$m1/bench.sqlite
  rm -f "$z" "$s" "$s-journal"
  "$zdb" create "$z" 姓名:text:20 性别:text:4 年龄:int 出生日期:datetime >/dev/null
  sqlite3 "$s" "create table t(name text, gender text, age int, born text);" >/dev/null

  local total=$((writers * per))
  local zappend sappend zread sread
  zappend=$(fan_out zdb_append)
  sappend=$(fan_out sqlite_append)
  local zrows srows sdistinct
  zrows=$("$zdb" info "$z" | awk '/^records:/ {print $2}')
  srows=$(sqlite3 "$s" "select count(*) from t;")
  sdistinct=$(sqlite3 "$s" "select count(distinct name) from t;")
  zread=$(fan_out zdb_read)
  sread=$(fan_out sqlite_read)

  local t0 t1
  # One delete of the first record of 10,000 (the rest move up one place in the data file).
  rm -f "$z" "$s"
  "$zdb" create "$z" 姓名:text:20 性别:text:4 年龄:int 出生日期:datetime >/dev/null
  python3 -c "
for i in range(10000): print(f'员工{i},男,30,1990-01-02')" >"$m1/bench.csv"
  "$zdb" import "$z" "$m1/bench.csv" >/dev/null
  sqlite3 "$s" "create table t(name text, gender text, age int, born text);" \
    ".import --csv $m1/bench.csv t" >/dev/null
  local zdel=() sdel=() i
  for i in 1 2 3; do
    t0=$(now); "$zdb" delete "$z" 1 >/dev/null; t1=$(now); zdel+=("$(ms "$t0" "$t1")")
    t0=$(now); sqlite3 "$s" "delete from t where rowid=(select min(rowid) from t);"; t1=$(now)
    sdel+=("$(ms "$t0" "$t1")")
  done
  local zmed smed
  zmed=$(printf '%s\n' "${zdel[@]}" | sort -n | sed -n 2p)
  smed=$(printf '%s\n' "${sdel[@]}" | sort -n | sed -n 2p)
  rm -f "$z" "$s" "$m1/bench.csv" "$m1/bench.zdt"

  printf '| %-22s | %7s | %7s | %7s | %7s | %8s | %8s | %s |\n' "$label" "$zappend" "$sappend" \
    "$zread" "$sread" "$zmed" "$smed" "zdb $zrows/$total rows, sqlite $srows rows ($sdistinct distinct)"
}

echo "| where                  | zdb app/s | sqlite app/s | zdb rd/s | sqlite rd/s | zdb del ms | sqlite del ms | kept |"
echo "|---|---|---|---|---|---|---|---|"
local_dir=$(mktemp -d)
measure "local disk" "$local_dir" "$local_dir"
rm -rf "$local_dir"
for kind in up replica; do
  dir=$(mktemp -d /tmp/zr-bench.XXXXXX)
  if read -r m1 m2 < <("$bed" "$kind" "$dir"); then
    label="tuned one-brick volume"
    [ "$kind" = replica ] && label="tuned two-brick replica"
    measure "$label" "$m1" "$m2"
  else
    echo "| $kind volume | (the test bed did not come up) |"
  fi
  "$bed" down "$dir"
done
