#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

# Today's code against an earlier commit's, in one run: builds the commit's records_bench and
# journal_bench in a temporary folder (ccache makes that quick), then runs the two builds' single-
# record benchmarks in turn (ours and the bare-syscall floor), with the removal of the first of a
# million records and the memo rewrite (with and without the journal), three rounds, medians of
# five repetitions (CPU time is the steadier figure on a loaded machine).
# Usage: bench/before_after.sh COMMIT [NEW_BENCH_DIR]
set -euo pipefail
commit=${1:?COMMIT}
here=$(cd "$(dirname "$0")/.." && pwd)
new=${2:-$here/build/bench/bench}
old=$(mktemp -d)
trap 'rm -rf "$old"' EXIT
git -C "$here" archive "$commit" | tar -x -C "$old"
cmake -S "$old" -B "$old/build" -G Ninja -DZR_BENCH=ON -DZR_TESTS=OFF -DZR_GUI=OFF \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER_LAUNCHER=ccache > /dev/null
cmake --build "$old/build" -j 4 --target records_bench journal_bench > /dev/null
cmake --build "$here/build/bench" -j 4 --target records_bench journal_bench > /dev/null
for round in 1 2 3; do
  for who in before after; do
    dir=$old/build/bench
    [ "$who" = after ] && dir=$new
    echo "== $who, round $round"
    "$dir/records_bench" --benchmark_filter='BM_(Append|ReadField|WriteField|RecordCount)_(Ours|Bare)' \
      --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null | grep median
    "$dir/journal_bench" \
      --benchmark_filter='BM_(Append|WriteFixed|Memo1200)/1$|BM_Memo1200/0$|BM_Sync_(Append|WriteFixed|Memo1200)' \
      --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>/dev/null | grep median
    # Last, in runs of their own: the removals leave the page cache busy writing back.
    "$dir/records_bench" --benchmark_filter='BM_RemoveFirst_Ours' \
      --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null | grep median
    "$dir/journal_bench" --benchmark_filter='BM_RemoveFirstOfMillion/1/' \
      --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null | grep median
  done
done
