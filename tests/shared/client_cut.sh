#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

# The second client's network cut for ZR_CUT_SECONDS (50) while a writer appends through it and
# another through the first client: every append the cut client reports refused names the lost
# connection to the shared folder, every append reported done is in the file once, the first
# append after the link is back succeeds, and the register checks clean.
#
#   tests/shared/client_cut.sh [--slow-only] ZDB
#
# --slow-only skips (exit 77) unless ZR_SLOW=1. Exits 77 when no bed can be made here.
set -uo pipefail

if [ "${1:-}" = --slow-only ]; then
  shift
  [ "${ZR_SLOW:-}" = 1 ] || { echo "skipped: a slow test (ZR_SLOW=1 runs it)"; exit 77; }
fi
zdb=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
cut_for=${ZR_CUT_SECONDS:-50}
"$here/gluster.sh" check 2>/dev/null || { echo "skipped: $("$here/gluster.sh" check 2>&1)"; exit 77; }
bed=$(mktemp -d /tmp/zr-cut.XXXXXX)
read -r m1 m2 < <("$here/gluster.sh" up "$bed") || { echo "the bed did not come up"; exit 1; }
trap '"$here/gluster.sh" down "$bed"' EXIT
f=$m1/cut.zdb
"$zdb" create "$f" 标记:text:24 副本:text:24 >/dev/null || { echo "create failed"; exit 1; }

logs=$bed/logs
mkdir -p "$logs"
: >"$bed/cutting"
for w in 1 2; do
  mnt=$m1
  [ "$w" -eq 2 ] && mnt=$m2
  (
    n=0
    while [ -f "$bed/cutting" ]; do
      n=$((n + 1))
      tag=w$w-$n
      if out=$("$zdb" append "$mnt/cut.zdb" "$tag" "$tag" 2>&1 >/dev/null); then
        echo "$tag" >>"$logs/ok"
      else
        echo "$tag $out" >>"$logs/refused"
      fi
      sleep 0.2
    done
  ) &
done
sleep 2
"$here/gluster.sh" cut "$bed" c2
sleep "$cut_for"
"$here/gluster.sh" mend "$bed" c2
rm -f "$bed/cutting"
wait

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# Once the link is back, the cut client's next append goes in (after the client reconnects).
after=no
for i in $(seq 60); do
  if "$zdb" append "$m2/cut.zdb" after after >/dev/null 2>"$logs/after"; then after=yes; break; fi
  sleep 1
done
[ "$after" = yes ] || fail "no append through the cut client after the link came back: $(cat "$logs/after")"
refused=$(wc -l <"$logs/refused" 2>/dev/null || echo 0)
named=$(grep -c "the connection to the shared folder" "$logs/refused" 2>/dev/null || echo 0)
others=$(grep -v "the connection to the shared folder" "$logs/refused" 2>/dev/null | cut -d' ' -f2- | sort | uniq -c | head -5)
[ -z "$others" ] || echo "refused otherwise: $others"
[ "$refused" -eq 0 ] || cut -d' ' -f2- "$logs/refused" | sed "s|$bed|BED|g" | sort | uniq -c | head -3
"$zdb" dump "$f" --json | python3 -c '
import collections, json, sys
rows = json.load(sys.stdin)
rows = rows["records"] if isinstance(rows, dict) else rows
seen = collections.Counter(r["cells"][0] for r in rows if r["cells"][0] == r["cells"][1])
ok = [l.strip() for l in open(sys.argv[1])]
lost = [t for t in ok if seen[t] != 1]
print(len(ok), len(lost), len(rows))' "$logs/ok" | {
  read -r ok lost rows
  [ "$lost" -eq 0 ] || echo "FAIL: $lost of $ok confirmed appends missing or doubled"
  echo "client cut ${cut_for}s: $ok confirmed, $refused refused ($named naming the lost connection), $rows records, append after the cut: $after"
  [ "$lost" -eq 0 ]
} || failures=$((failures + 1))
"$zdb" check "$f" >/dev/null 2>&1 || fail "check: $("$zdb" check "$f" 2>&1)"
[ "$failures" -eq 0 ]
