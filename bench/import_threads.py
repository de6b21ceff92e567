#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors
"""zdb import on every core against DuckDB's read_csv, whole processes alternately.

Each round runs, one after another: zdb import with its default threads, the same with
--threads 1, 2, 4 and 8, a second zdb (--baseline, for instance a build of the main branch) and
DuckDB (bench/duckdb_csv.js import, its default threads), each into a new file made before it
(not timed) and removed after. Prints the median wall time and the largest peak RSS
(/usr/bin/time -f %M) of each side for each CSV, and the 1-minute load average before and after.

    bench/import_threads.py --zdb build/release/tools/zdb --baseline /path/to/old/zdb \\
        --duckdb-modules /path/to/node_modules --csv e1m.csv --csv e15m.csv --runs 5

The CSVs are the employee rows of vs_sqlite.py (姓名,性别,年龄,出生日期, no header).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

FIELDS = ["姓名:text:32", "性别:text:8", "年龄:int", "出生日期:datetime"]
HERE = os.path.dirname(os.path.abspath(__file__))


def timed(cmd, env=None):
    """Wall seconds and peak RSS (KiB) of one whole process."""
    start = time.monotonic()
    p = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, env=env)
    wall = time.monotonic() - start
    if p.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), p.stderr.decode(errors="replace")))
    return wall, int(p.stderr.decode().strip().splitlines()[-1])


def load():
    return os.getloadavg()[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zdb", required=True)
    ap.add_argument("--baseline", help="another zdb to run alternately")
    ap.add_argument("--duckdb-modules", help="node_modules holding @duckdb/node-api")
    ap.add_argument("--csv", action="append", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--threads", default="1,2,4,8")
    ap.add_argument("--dir", help="where the new files go (default: a temporary folder)")
    a = ap.parse_args()
    work = a.dir or tempfile.mkdtemp(prefix="zdb_import_bench_")
    sides = [("zdb", a.zdb, [])]
    sides += [("zdb --threads " + t, a.zdb, ["--threads", t]) for t in a.threads.split(",") if t]
    if a.baseline:
        sides.append(("baseline zdb", a.baseline, []))
    env = dict(os.environ)
    duck = None
    if a.duckdb_modules and shutil.which("node"):
        env["NODE_PATH"] = a.duckdb_modules
        duck = [shutil.which("node"), os.path.join(HERE, "duckdb_csv.js")]
        threads = subprocess.run(duck + ["threads"], env=env, capture_output=True, text=True)
        print("DuckDB threads:", threads.stdout.strip() or threads.stderr.strip())
    else:
        print("DuckDB skipped: no --duckdb-modules or no node")
    print("cores:", os.cpu_count(), "usable:", len(os.sched_getaffinity(0)))
    for csv in a.csv:
        times, rss = {}, {}
        before = load()
        for _ in range(a.runs):
            for name, zdb, extra in sides:
                target = os.path.join(work, "t.zdb")
                for f in os.listdir(work):
                    os.remove(os.path.join(work, f))
                subprocess.run([zdb, "create", target] + FIELDS, check=True,
                               stdout=subprocess.DEVNULL)
                w, m = timed([zdb, "import", target, csv] + extra)
                times.setdefault(name, []).append(w)
                rss[name] = max(rss.get(name, 0), m)
            if duck:
                target = os.path.join(work, "d.duckdb")
                for f in os.listdir(work):
                    os.remove(os.path.join(work, f))
                w, m = timed(duck + ["import", target, csv], env)
                times.setdefault("DuckDB", []).append(w)
                rss["DuckDB"] = max(rss.get("DuckDB", 0), m)
        after = load()
        for f in os.listdir(work):
            os.remove(os.path.join(work, f))
        print("\n%s: %d runs, load %.1f -> %.1f" % (csv, a.runs, before, after))
        base = statistics.median(times["zdb"])
        for name in times:
            med = statistics.median(times[name])
            print("  %-18s median %.3f s  (%.2fx zdb's)  peak RSS %.1f MB  runs %s" %
                  (name, med, med / base, rss[name] / 1024,
                   " ".join("%.3f" % t for t in times[name])))
    if not a.dir:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
