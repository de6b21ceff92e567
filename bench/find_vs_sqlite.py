#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

"""Lookups by key: `zdb find` through an index against the sqlite3 shell with an index on the
same column, whole processes.

Makes the employee CSV of vs_sqlite.py of each size, loads it with `zdb import` and sqlite3
`.import`, makes an index on the name and one on the age on each side (`zdb index create`,
`CREATE INDEX`), then runs each pair of lookups alternately (zdb, sqlite3, zdb, ...), output to
/dev/null, and prints the median wall time of each side, the ratio of the medians (sqlite3 / zdb:
above 1 means zdb is faster), the rows each side printed (they must be equal) and the peak RSS.

    bench/find_vs_sqlite.py [--zdb build/release/tools/zdb] [--runs 11] [--sizes 1000000]
                            [--large] [--dir /tmp]

--large adds 15,000,000 rows (about 3 GB of disk; a few minutes to prepare).
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vs_sqlite import Runner, arguments, load  # noqa: E402


def count_lines(argv):
    out = subprocess.run(argv, check=True, stdout=subprocess.PIPE).stdout
    return out.count(b"\n")


def main():
    args, zdb, sizes = arguments(__doc__, "build/release/tools/zdb", 11, "1000000")
    work = tempfile.mkdtemp(prefix="zdb_find_vs_sqlite_", dir=args.dir)
    r = Runner(work)
    print("%-22s %10s %9s %9s %7s %8s %8s %9s %9s" % ("lookup", "rows", "zdb ms", "sqlite ms", "ratio",
                                                      "zdb out", "sql out", "zdb RSS", "sql RSS"))
    try:
        for rows in sizes:
            csv, db, lite = load(zdb, work, rows)
            subprocess.run([zdb, "index", "create", db, "byname", "--key", "姓名"], check=True, stdout=subprocess.DEVNULL)
            subprocess.run([zdb, "index", "create", db, "byage", "--key", "年龄"], check=True, stdout=subprocess.DEVNULL)
            subprocess.run(["sqlite3", lite, "create index byname on t(姓名)", "create index byage on t(年龄)"], check=True)
            os.remove(csv)
            sql = lambda q: ["sqlite3", "-csv", lite, q]  # noqa: E731
            pairs = [
                # One name: a descent and a few dozen records.
                ("name = 张伟", [zdb, "find", db, "byname", "张伟", "--csv"],
                 sql("select rowid,* from t where 姓名 = '张伟'")),
                # A name nobody has: the descent alone.
                ("name = 无名 (none)", [zdb, "find", db, "byname", "无名", "--csv"],
                 sql("select rowid,* from t where 姓名 = '无名'")),
                # The surname 邹 (U+90B9; U+90BA is the next code point): about 1 % of the rows.
                ("name prefix 邹", [zdb, "find", db, "byname", "邹", "--prefix", "--csv"],
                 sql("select rowid,* from t where 姓名 >= '邹' and 姓名 < '邺'")),
                # One age of 48: about 2 % of the rows.
                ("age 30 to 30", [zdb, "find", db, "byage", "--from", "30", "--to", "30", "--csv"],
                 sql("select rowid,* from t where 年龄 between 30 and 30")),
            ]
            for name, zargv, sargv in pairs:
                zlines, slines = count_lines(zargv) - 1, count_lines(sargv)  # zdb prints a header
                zt, st, zr, sr = [], [], [], []
                for _ in range(args.runs):
                    w, m = r.run(zargv)
                    zt.append(w)
                    zr.append(m)
                    w, m = r.run(sargv)
                    st.append(w)
                    sr.append(m)
                zm, sm = statistics.median(zt), statistics.median(st)
                print("%-22s %10d %9.2f %9.2f %7.2f %8d %8d %6d KB %6d KB" % (
                    name, rows, zm * 1000, sm * 1000, sm / zm, zlines, slines, max(zr), max(sr)), flush=True)
            for p in os.listdir(work):
                if p != "rss":
                    os.remove(os.path.join(work, p))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
