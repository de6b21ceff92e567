#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

# The cross-process suite on a register shared between two "machines": every scenario runs its
# zdb processes half on one mount of the test bed and half on the other (tests/shared/gluster.sh),
# and is judged as on a local disk: exact counts, every record id once, whole records, and
# `zdb check --index` clean.
#
#   tests/shared/shared_suite.sh ZDB [M1 M2]
#
# Without M1 and M2 it brings the bed up itself (and down again at the end); when that is not
# possible here (not root, no /dev/fuse, no Gluster) it says why in one line and exits 77, which
# CTest reports as skipped. ZR_SHARED_APPENDS sets the appends per writer (default 60).
set -uo pipefail

zdb=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
per_writer=${ZR_SHARED_APPENDS:-60}
own_bed=no
if [ $# -ge 3 ]; then
  m1=$2
  m2=$3
else
  bed=$(mktemp -d /tmp/zr-shared.XXXXXX)
  if ! "$here/gluster.sh" check "$bed" 2>"$bed.why"; then
    echo "skipped: $(cat "$bed.why")"
    rm -rf "$bed" "$bed.why"
    exit 77
  fi
  rm -f "$bed.why"
  read -r m1 m2 < <("$here/gluster.sh" up "$bed") || { echo "test bed did not come up"; exit 1; }
  own_bed=yes
fi

work=$(mktemp -d /tmp/zr-shared-work.XXXXXX)
trap 'rm -rf "$work"' EXIT
[ "$own_bed" = yes ] && trap 'rm -rf "$work"; "$here/gluster.sh" down "$bed"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
mount_of() { if [ $(($1 % 2)) -eq 0 ]; then echo "$m1"; else echo "$m2"; fi; }

# Prints "count distinct min max whole" of the records: whole counts records whose fields all
# carry the same tag (every writer writes its tag into every text field).
judge() {
  "$zdb" dump "$1" --json | python3 -c '
import json, sys
d = json.load(sys.stdin)
rows = d["records"] if isinstance(d, dict) else d
ids = [r["id"] for r in rows]
whole = 0
for r in rows:
    cells = [c for c in r["cells"][:2]]
    whole += 1 if cells[0] and cells[0] == cells[1] else 0
print(len(ids), len(set(ids)), min(ids, default=0), max(ids, default=0), whole)'
}

check_clean() {
  local out
  if ! out=$("$zdb" check "$@" 2>&1); then fail "check $*: $out"; fi
}

scenario_appends() {
  local f=$m1/appends.zdb
  "$zdb" create "$f" 标记:text:24 副本:text:24 >/dev/null || { fail "create"; return; }
  local w
  for w in $(seq 0 7); do
    (
      local mnt n
      mnt=$(mount_of "$w")
      for n in $(seq "$per_writer"); do
        "$zdb" append "$mnt/appends.zdb" "w$w-$n" "w$w-$n" >/dev/null || echo "append failed: w$w-$n"
      done
    ) &
  done
  wait
  read -r count distinct lo hi whole < <(judge "$f")
  local want=$((8 * per_writer))
  [ "$count" -eq "$want" ] || fail "appends: $count records, $want appended"
  [ "$distinct" -eq "$count" ] && [ "$lo" -eq 1 ] && [ "$hi" -eq "$want" ] ||
    fail "appends: ids $distinct distinct in $lo..$hi"
  [ "$whole" -eq "$count" ] || fail "appends: $((count - whole)) records not whole"
  check_clean "$f"
  echo "appends: $count records from 8 writers on two mounts"
}

scenario_appends_beside_deletes() {
  local f=$m1/deletes.zdb
  "$zdb" create "$f" 标记:text:24 副本:text:24 >/dev/null || { fail "create"; return; }
  local log=$m1/deletes.log
  : >"$log"
  local w
  for w in 0 1 2 3; do
    (
      local mnt n
      mnt=$(mount_of "$w")
      for n in $(seq "$per_writer"); do
        "$zdb" append "$mnt/deletes.zdb" "d$w-$n" "d$w-$n" >/dev/null && echo "A" >>"$log.$w"
      done
    ) &
  done
  for w in 0 1; do
    (
      local mnt n
      mnt=$(mount_of "$w")
      for n in $(seq $((per_writer / 2))); do
        "$zdb" delete "$mnt/deletes.zdb" 1 >/dev/null 2>&1 && echo "D" >>"$log.d$w"
      done
    ) &
  done
  wait
  local appended deleted
  appended=$(cat "$log".[0-9] 2>/dev/null | wc -l)
  deleted=$(cat "$log".d* 2>/dev/null | wc -l)
  read -r count distinct _ _ whole < <(judge "$f")
  [ "$count" -eq $((appended - deleted)) ] ||
    fail "appends beside deletes: $count records, $appended appended, $deleted deleted"
  [ "$distinct" -eq "$count" ] || fail "appends beside deletes: duplicated ids"
  [ "$whole" -eq "$count" ] || fail "appends beside deletes: $((count - whole)) records not whole"
  check_clean "$f"
  rm -f "$log"*
  echo "appends beside deletes: $appended appended, $deleted deleted, $count left, $whole whole"
}

scenario_memos() {
  local f=$m1/memos.zdb
  "$zdb" create "$f" 标记:text:24 副本:text:24 备注:memo 位:byteset >/dev/null || { fail "create"; return; }
  local w
  for w in $(seq 0 3); do
    (
      local mnt n memo bytes
      mnt=$(mount_of "$w")
      for n in $(seq $((per_writer / 2))); do
        # Memos of every size class, from a few bytes to several blocks, and byte sets of
        # n * 13 bytes (a block or more from n = 5 on), every byte the writer's number.
        memo=$(printf "m$w-$n%.0s" $(seq $(((n * 37) % 300 + 1))))
        bytes=$(printf "0$w%.0s" $(seq $((n * 13))))
        "$zdb" append "$mnt/memos.zdb" "m$w-$n" "m$w-$n" "$memo" "$bytes" >/dev/null ||
          echo "append failed: m$w-$n"
      done
    ) &
  done
  wait
  "$zdb" dump "$f" --json | python3 -c '
import json, sys
d = json.load(sys.stdin)
rows = d["records"] if isinstance(d, dict) else d
bad = 0
for r in rows:
    tag = r["cells"][0]
    n = int(tag.split("-")[1])
    want = tag * ((n * 37) % 300 + 1)
    w = tag.split("-")[0][1:]
    if r["cells"][2] != want or r["values"]["位"] != ("0" + w) * (n * 13):
        bad += 1
print(len(rows), bad)' | {
    read -r count bad
    [ "$count" -eq $((4 * (per_writer / 2))) ] || fail "memos: $count records"
    [ "$bad" -eq 0 ] || fail "memos: $bad memos or byte sets not as written"
    echo "memos: $count records, $bad wrong"
  }
  check_clean "$f"
}

scenario_indexes() {
  local f=$m1/indexed.zdb
  "$zdb" create "$f" 标记:text:24 副本:text:24 >/dev/null || { fail "create"; return; }
  "$zdb" index create "$f" "$m1/bytag.znx" --key 标记 >/dev/null || { fail "index create"; return; }
  "$zdb" index create "$f" "$m1/bycopy.znx" --key 副本 >/dev/null || { fail "index create"; return; }
  local w
  for w in $(seq 0 3); do
    (
      local mnt n
      mnt=$(mount_of "$w")
      for n in $(seq $((per_writer / 2))); do
        "$zdb" append "$mnt/indexed.zdb" "i$w-$n" "i$w-$n" --index "$mnt/bytag.znx" \
          --index "$mnt/bycopy.znx" >/dev/null || echo "append failed: i$w-$n"
      done
      "$zdb" delete "$mnt/indexed.zdb" 1 --index "$mnt/bytag.znx" --index "$mnt/bycopy.znx" \
        >/dev/null ||
        echo "delete failed"
    ) &
  done
  wait
  read -r count _ _ _ _ < <(judge "$f")
  [ "$count" -eq $((4 * (per_writer / 2) - 4)) ] || fail "indexes: $count records"
  check_clean "$f" --index "$m1/bytag.znx" --index "$m1/bycopy.znx"
  echo "indexes: $count records, two indexes kept"
}

scenario_reader() {
  local f=$m1/read.zdb
  "$zdb" create "$f" 标记:text:24 副本:text:24 >/dev/null || { fail "create"; return; }
  local stop=$m1/read.stop
  rm -f "$stop"
  local w
  for w in 0 1; do
    (
      local mnt n
      mnt=$(mount_of "$w")
      for n in $(seq "$per_writer"); do
        "$zdb" append "$mnt/read.zdb" "r$w-$n" "r$w-$n" >/dev/null
        [ $((n % 10)) -eq 0 ] && "$zdb" delete "$mnt/read.zdb" 1 >/dev/null
      done
    ) &
  done
  local dumps=0 bad=0
  while [ "$(jobs -rp | wc -l)" -gt 0 ]; do
    if "$zdb" dump "$m2/read.zdb" --json | python3 -c 'import json,sys; json.load(sys.stdin)' 2>/dev/null; then
      dumps=$((dumps + 1))
    else
      bad=$((bad + 1))
    fi
  done
  wait
  [ "$bad" -eq 0 ] || fail "reader: $bad of $((dumps + bad)) dumps failed beside the writers"
  check_clean "$f"
  echo "reader: $dumps dumps beside two writers, $bad failed"
}

scenario_crash() {
  local f=$m1/crash.zdb
  "$zdb" create "$f" 标记:text:24 副本:text:24 >/dev/null || { fail "create"; return; }
  local round kills=0
  # The shell's notices of killed jobs would drown the report: this scenario's stderr goes away.
  exec 3>&2 2>/dev/null
  for round in $(seq 6); do
    local pids=() w
    for w in 0 1 2 3; do
      (
        local mnt n=0
        mnt=$(mount_of "$w")
        while :; do
          n=$((n + 1))
          "$zdb" append "$mnt/crash.zdb" "c$round-$w-$n" "c$round-$w-$n" >/dev/null &
          echo $! >"$work/crash.$w"
          wait $!
        done
      ) &
      pids+=($!)
    done
    sleep "0.$((RANDOM % 9 + 1))"
    # Each loop first, so it starts no new writer, then the writer it started, where it stands:
    # both by the ids this scenario was given, never by a name.
    local p
    for w in 0 1 2 3; do
      kill -9 "${pids[$w]}" 2>/dev/null
      p=$(cat "$work/crash.$w" 2>/dev/null) && kill -9 "$p" 2>/dev/null && kills=$((kills + 1))
    done
    wait
  done
  exec 2>&3 3>&-
  # The next read-write open repairs what a killed writer left; then the file must be clean.
  "$zdb" append "$f" "after" "after" >/dev/null || fail "crash: append after the kills"
  read -r count distinct _ _ whole < <(judge "$f")
  [ "$distinct" -eq "$count" ] || fail "crash: duplicated ids"
  [ "$whole" -eq "$count" ] || fail "crash: $((count - whole)) records not whole"
  check_clean "$f"
  echo "crash: $kills writers killed, $count records, $whole whole"
}

# zdb doctor as a client of the bed sees it: from the first client's network, where the server
# answers questions about the volume.
doctor() {
  if [ "$own_bed" = yes ]; then "$here/gluster.sh" on "$bed" c1 "$zdb" doctor "$@"; else "$zdb" doctor "$@"; fi
}

scenario_doctor() {
  local out rc
  # One mount of a network file system cannot show what another machine sees: no verdict.
  out=$(doctor "$m1" 2>&1)
  rc=$?
  [ "$rc" -eq 2 ] && grep -q -- "--via" <<<"$out" ||
    fail "doctor without --via on the tuned volume: exit $rc: $out"
  if out=$(doctor "$m1" --via "$m2" 2>&1); then
    echo "doctor: the tuned volume shares safely ($(grep -c '^  ok' <<<"$out") checks and settings ok, $(grep -c '^  not checked' <<<"$out") not checked)"
    if [ "$own_bed" = yes ] && grep -q "not checked *volume option client.strict-locks" <<<"$out"; then
      fail "doctor did not check the volume's settings: $out"
    fi
  else
    fail "doctor on the tuned volume: $out"
  fi
}

# The program on the second mount opens its register while two writers append on the first: on
# this bed and, when the suite makes its own beds, on a three-server pool, where each of the
# writers' opens holds the file for round trips to three servers (an open that does not wait
# fails there every time).
program_beside_writers() {  # where, M1, M2
  local out rc=0
  mkdir -p "$2/load/staff-register"
  out=$(bash "$here/../e2e/open_under_load_e2e.sh" "$ZR_STAFF_REGISTER" "$zdb" "$3/load" "$2/load" 2>&1) ||
    rc=$?
  case $rc in
    0) echo "program on $1: ${out##*e2e: }" ;;
    77) echo "program beside two writers: skipped (no xvfb-run)" ;;
    *) fail "program on $1 beside two writers: $out" ;;
  esac
  rm -rf "$2/load"
}

scenario_program_opens_under_load() {
  [ -n "${ZR_STAFF_REGISTER:-}" ] || return 0
  program_beside_writers "the one-server volume" "$m1" "$m2"
  [ "$own_bed" = yes ] || return 0
  local pool p1 p2
  pool=$(mktemp -d /tmp/zr-shared-pool.XXXXXX)
  if read -r p1 p2 < <("$here/gluster.sh" pool "$pool"); then
    program_beside_writers "the three-server pool" "$p1" "$p2"
  else
    fail "the pool did not come up"
  fi
  "$here/gluster.sh" down "$pool"
}

# Gluster's defaults must fail the doctor: that is what it is for.
scenario_doctor_on_defaults() {
  [ "$own_bed" = yes ] || return 0
  "$here/gluster.sh" down "$bed"
  local d1 d2 out
  if ! read -r d1 d2 < <("$here/gluster.sh" default "$bed"); then
    fail "the default volume did not come up"
    return
  fi
  out=$(doctor "$d1" 2>&1)
  [ $? -eq 1 ] || fail "doctor without --via did not refuse the default volume: $out"
  if out=$(doctor "$d1" --via "$d2" 2>&1); then
    fail "doctor passed a volume with Gluster's default settings: $out"
  else
    echo "doctor: the default volume is refused ($(grep -c FAIL <<<"$out") properties fail)"
  fi
}

start=$(date +%s)
scenario_doctor
scenario_appends
scenario_appends_beside_deletes
scenario_memos
scenario_indexes
scenario_reader
scenario_crash
scenario_program_opens_under_load
scenario_doctor_on_defaults
echo "shared suite: $failures failures in $(($(date +%s) - start)) s"
[ "$failures" -eq 0 ]
