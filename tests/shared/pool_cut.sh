#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

# A register on a three-server pool (tests/shared/gluster.sh pool) while one server is cut off:
# each run has four writers, two on each client mount, append 100 records each (every text field
# the writer's tag), and 2 s into the run one server's link goes down for ZR_CUT_SECONDS (30).
# Afterwards (the server back and healed) every append zdb reported done must be in the file
# exactly once, every refused one must have said why, `zdb check` must be clean, and the data
# bricks must hold the same bytes.
#
#   tests/shared/pool_cut.sh [--slow-only] ZDB [RUNS]
#
# --slow-only skips (exit 77) unless ZR_SLOW=1: the 20 runs take about 25 minutes.
# ZR_POOL_OPTIONS and ZR_POOL_ARBITER choose the volume (see gluster.sh). Prints one line per run
# and a summary; exits 0 only when no run lost or doubled a confirmed append. Exits 77 when no
# bed can be made here.
set -uo pipefail

if [ "${1:-}" = --slow-only ]; then
  shift
  [ "${ZR_SLOW:-}" = 1 ] || { echo "skipped: a slow test (ZR_SLOW=1 runs it)"; exit 77; }
fi
zdb=$(realpath "$1")
runs=${2:-20}
here=$(cd "$(dirname "$0")" && pwd)
appends=${ZR_POOL_APPENDS:-100}
cut_for=${ZR_CUT_SECONDS:-30}
"$here/gluster.sh" check 2>/dev/null || { echo "skipped: $("$here/gluster.sh" check 2>&1)"; exit 77; }
bed=$(mktemp -d /tmp/zr-pool.XXXXXX)
read -r m1 m2 < <("$here/gluster.sh" pool "$bed") || { echo "the pool did not come up"; exit 1; }
trap '"$here/gluster.sh" down "$bed"' EXIT
echo "pool: $("$here/gluster.sh" cli "$bed" volume info | grep -E '^Number of Bricks|^[a-z]+\.[a-z.-]+: ' | tr '\n' ' ')"

bad_runs=0 total_ok=0 total_refused=0 total_lost=0 total_doubled=0 total_unnamed=0
for run in $(seq "$runs"); do
  name=run$run.zdb
  "$zdb" create "$m1/$name" 标记:text:24 副本:text:24 >/dev/null || { echo "run $run: create failed"; bad_runs=$((bad_runs + 1)); continue; }
  logs=$bed/logs$run
  mkdir -p "$logs"
  start=$(date +%s)
  pids=()
  for w in 0 1 2 3; do
    mnt=$m1
    [ $((w % 2)) -eq 1 ] && mnt=$m2
    (
      for n in $(seq "$appends"); do
        tag=r$run-w$w-$n
        if out=$("$zdb" append "$mnt/$name" "$tag" "$tag" 2>&1 >/dev/null); then
          echo "$tag" >>"$logs/ok"
        else
          echo "$tag ${out:-(no message)}" >>"$logs/refused.$w"
        fi
      done
    ) &
    pids+=($!)
  done
  node=n$(( (run - 1) % 3 + 1 ))
  sleep 2
  "$here/gluster.sh" cut "$bed" "$node"
  sleep "$cut_for"
  "$here/gluster.sh" mend "$bed" "$node"
  for p in "${pids[@]}"; do wait "$p"; done
  took=$(($(date +%s) - start))
  cat "$logs"/refused.* >"$logs/refused" 2>/dev/null || : >"$logs/refused"
  # Judged once the cut server is back in the volume and healed, and both mounts read the file:
  # writers refused at once (an arbiter volume refuses writes while its one good data copy is
  # away) end the run before the clients have the server back.
  healed=yes
  "$here/gluster.sh" heal "$bed" || healed=no
  for i in $(seq 60); do
    "$zdb" info "$m1/$name" >/dev/null 2>&1 && "$zdb" info "$m2/$name" >/dev/null 2>&1 && break
    sleep 1
  done
  "$zdb" dump "$m2/$name" --json | python3 -c '
import json, sys
rows = json.load(sys.stdin)
rows = rows["records"] if isinstance(rows, dict) else rows
for r in rows:
    print(r["cells"][0] if r["cells"][0] == r["cells"][1] else "torn:" + r["cells"][0])' \
    >"$logs/present" || echo "run $run: dump failed"
  read -r ok lost doubled refused unnamed torn stored < <(python3 - "$logs" <<'EOF'
import collections, sys
d = sys.argv[1]
ok = [l.strip() for l in open(d + "/ok")] if __import__("os").path.exists(d + "/ok") else []
refused = [l.rstrip("\n") for l in open(d + "/refused")]
present = collections.Counter(l.strip() for l in open(d + "/present"))
lost = sum(1 for t in ok if present[t] == 0)
doubled = sum(1 for t in ok if present[t] > 1)
unnamed = sum(1 for l in refused if l.endswith("(no message)"))
# Refused, yet in the file (the failure came after the append was made): reported, not counted bad.
stored = sum(1 for l in refused if present[l.split(" ")[0]] > 0)
torn = sum(n for t, n in present.items() if t.startswith("torn:"))
print(len(ok), lost, doubled, len(refused), unnamed, torn, stored)
EOF
)
  check=ok
  "$zdb" check "$m1/$name" >/dev/null 2>&1 || check=FAILED
  equal=yes
  sums=$(for n in 1 2 3; do f=$bed/n$n/brick/b/$name; [ -s "$f" ] && md5sum <"$f"; done | sort -u | wc -l)
  [ "$sums" -eq 1 ] || equal=no
  echo "run $run (cut $node ${cut_for}s, ${took}s): $ok confirmed, $refused refused ($unnamed without a reason, $stored of them stored all the same), $lost lost, $doubled doubled, $torn torn, check $check, healed $healed, bricks equal $equal"
  [ "$refused" -gt 0 ] && cut -d' ' -f2- "$logs/refused" | sort | uniq -c | sed 's/^/    refused: /' | head -3
  total_ok=$((total_ok + ok)) total_refused=$((total_refused + refused))
  total_lost=$((total_lost + lost)) total_doubled=$((total_doubled + doubled))
  total_unnamed=$((total_unnamed + unnamed))
  if [ "$lost" -ne 0 ] || [ "$doubled" -ne 0 ] || [ "$unnamed" -ne 0 ] || [ "$torn" -ne 0 ] ||
     [ "$check" != ok ] || [ "$equal" != yes ]; then
    bad_runs=$((bad_runs + 1))
    echo "    check: $("$zdb" check "$m1/$name" 2>&1 | head -3 | tr '\n' ' ')"
  fi
  rm -f "$m1/$name"
done
echo "pool summary: $runs runs, $bad_runs bad; $total_ok confirmed, $total_lost lost, $total_doubled doubled, $total_refused refused, $total_unnamed without a reason"
[ "$bad_runs" -eq 0 ]
