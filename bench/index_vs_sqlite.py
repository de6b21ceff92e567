#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors
"""Index builds and index checks against the sqlite3 shell, whole processes, alternately.

For each CSV given (rows of 姓名,性别,年龄,出生日期 without a header, as vs_sqlite.py makes them),
the CSV is loaded (by the --baseline zdb when given) into a zdb file (姓名 text 32, 性别 text 8,
年龄 int, 出生日期 datetime) and an SQLite table of the same columns, each size in a directory of
its own, and these rows are timed, each side in turn (zdb, the other zdb if --baseline names one,
sqlite3, zdb, ...):

  index create   zdb index create F byname --key 姓名 (the index removed between runs) /
                 CREATE INDEX byname ON t(姓名) (dropped between runs)
  import --index zdb import into a new file with the (empty) index byname named by --index /
                 the shell's .import into a new database whose table has the index already,
                 journal_mode=off and synchronous=off
  check --index  zdb check F --index byname / pragma integrity_check with the index in place

and, with --threads 1,2,4,8, index create of zdb alone with each --threads N.
Each line: the median wall time, the ratio (the other side's median over zdb's: above 1 zdb is
faster), the largest peak RSS of the runs (/usr/bin/time -f %M) and the 1-minute load average
before and after the row. Page cache warm, nothing synced.

  bench/index_vs_sqlite.py --zdb build/release/tools/zdb --csv /tmp/e1m.csv --runs 5 \
      --threads 1,2,4,8 [--baseline OTHER_ZDB] [--work DIR]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

COLUMNS = ["姓名:text:32", "性别:text:8", "年龄:int", "出生日期:datetime"]
TABLE = "create table t(姓名 text, 性别 text, 年龄 int, 出生日期 text)"


def timed(argv):
    """Runs argv with its output discarded: (wall seconds, peak RSS in KB)."""
    start = time.perf_counter()
    r = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", "/dev/stderr"] + argv,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - start
    if r.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (r.returncode, " ".join(argv), r.stderr))
    return wall, int(r.stderr.strip().splitlines()[-1])


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def remove(*paths):
    for p in paths:
        if os.path.exists(p):
            os.remove(p)


def sh(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)


def row(name, sides, runs):
    """sides: [(label, argv, setup)]; runs them alternately `runs` times and prints a line each."""
    before = load()
    times = {label: [] for label, _, _ in sides}
    rss = {label: 0 for label, _, _ in sides}
    for _ in range(runs):
        for label, argv, setup in sides:
            if setup:
                setup()
            t, m = timed(argv)
            times[label].append(t)
            rss[label] = max(rss[label], m)
    after = load()
    first = statistics.median(times[sides[0][0]])
    for label, _, _ in sides:
        med = statistics.median(times[label])
        print("%-16s %-34s %8.3f s  %6.2f  %8.1f MB  load %s -> %s" %
              (name, label, med, med / first if first else 0, rss[label] / 1000.0, before, after),
              flush=True)
    return {label: statistics.median(v) for label, v in times.items()}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--zdb", required=True)
    ap.add_argument("--baseline", help="another zdb timed in the same alternation")
    ap.add_argument("--csv", action="append", required=True, help="a CSV to load (repeat)")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--threads", default="", help="e.g. 1,2,4,8: zdb alone with --threads N")
    ap.add_argument("--work", help="directory for the files (default: a new one in /tmp)")
    ap.add_argument("--only", default="", help="rows to run, comma-separated")
    args = ap.parse_args()
    zdb = os.path.abspath(args.zdb)
    base = os.path.abspath(args.baseline) if args.baseline else None
    for tool in [zdb, base, shutil.which("sqlite3"), "/usr/bin/time"]:
        if tool is not None and not os.path.exists(tool):
            sys.exit("missing: %s" % tool)
    only = set(x for x in args.only.split(",") if x)
    work = args.work or tempfile.mkdtemp(prefix="index_vs_sqlite.")
    print("machine: %s, %d cores, %d usable by this process, load %s" %
          (cpu_model(), os.cpu_count(), len(os.sched_getaffinity(0)), load()))
    print("sqlite3 %s" % subprocess.run(["sqlite3", "-version"], capture_output=True, text=True).stdout.split()[0])
    zdbs = [("zdb", zdb)] + ([("baseline zdb", base)] if base else [])
    for csv in args.csv:
        csv = os.path.abspath(csv)
        rows = sum(1 for _ in open(csv, "rb"))
        d = os.path.join(work, "n%d" % rows)
        os.makedirs(d, exist_ok=True)
        print("\n%d rows (%s), %d runs" % (rows, csv, args.runs), flush=True)
        db, lite = os.path.join(d, "t.zdb"), os.path.join(d, "t.sqlite")
        remove(db, lite, os.path.join(d, "byname.znx"), os.path.join(d, "byname.zns"))
        loader = base or zdb  # the data file as today's zdb makes it, when there is one
        sh([loader, "create", db] + COLUMNS)
        sh([loader, "import", db, csv, "--no-header"])
        sh(["sqlite3", lite, TABLE, ".mode csv", ".import %s t" % csv])
        idx = os.path.join(d, "byname")

        def drop_znx():
            remove(idx + ".znx", idx + ".zns")

        def drop_sqlite_index():
            sh(["sqlite3", lite, "drop index if exists byname"])

        if not only or "index create" in only:
            sides = [(label, [z, "index", "create", db, "byname", "--key", "姓名"], drop_znx) for label, z in zdbs]
            sides.append(("sqlite3 CREATE INDEX", ["sqlite3", lite, "create index byname on t(姓名)"], drop_sqlite_index))
            row("index create", sides, args.runs)

        if not only or "import --index" in only:
            fd = os.path.join(d, "fresh")
            os.makedirs(fd, exist_ok=True)
            fresh, fresh_lite = os.path.join(fd, "f.zdb"), os.path.join(fd, "f.sqlite")

            def fresh_zdb(z):
                def setup():
                    remove(fresh, os.path.join(fd, "byname.znx"), os.path.join(fd, "byname.zns"))
                    sh([z, "create", fresh] + COLUMNS)
                    sh([z, "index", "create", fresh, "byname", "--key", "姓名"])
                return setup

            def fresh_sqlite():
                remove(fresh_lite)
                sh(["sqlite3", fresh_lite, TABLE, "create index byname on t(姓名)"])

            sides = [(label, [z, "import", fresh, csv, "--no-header", "--index", "byname"], fresh_zdb(z))
                     for label, z in zdbs]
            sides.append(("sqlite3 .import, indexed", ["sqlite3", fresh_lite, "-cmd", "pragma journal_mode=off",
                                                       "-cmd", "pragma synchronous=off", ".mode csv",
                                                       ".import %s t" % csv], fresh_sqlite))
            row("import --index", sides, args.runs)
            remove(fresh, fresh_lite, os.path.join(fd, "byname.znx"), os.path.join(fd, "byname.zns"))

        if not only or "check --index" in only:
            sh([zdb, "index", "create", db, "byname", "--key", "姓名", "--replace"])
            sh(["sqlite3", lite, "create index if not exists byname on t(姓名)"])
            sides = [(label, [z, "check", db, "--index", "byname"], None) for label, z in zdbs]
            sides.append(("sqlite3 integrity_check", ["sqlite3", lite, "pragma integrity_check"], None))
            row("check --index", sides, args.runs)

        threads = [int(t) for t in args.threads.split(",") if t]
        if threads and (not only or "index create" in only):
            sides = [("--threads %d" % n, [zdb, "index", "create", db, "byname", "--key", "姓名", "--replace",
                                           "--threads", str(n)], None) for n in threads]
            row("index create", sides, args.runs)
    if not args.work:
        shutil.rmtree(work)


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "?"


if __name__ == "__main__":
    main()
