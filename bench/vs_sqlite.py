#!/usr/bin/env python3
"""Bulk work of zdb against the sqlite3 shell doing the same work on the same rows.

Makes an employee CSV (a Chinese name, a gender, an age, a birth date) of each size, loads it
into a zdb file and an SQLite table, then runs each pair of whole processes alternately (zdb,
sqlite3, zdb, sqlite3, ...) and prints the median wall time of each side, the ratio of the
medians (sqlite3 / zdb: above 1 means zdb is faster) and the peak RSS of each side
(/usr/bin/time -f %M, the largest of the runs).

    bench/vs_sqlite.py [--zdb build/bench/tools/zdb] [--runs 3] [--sizes 100000,1000000]
                       [--large] [--dir /tmp]

--large adds 15,000,000 rows (about 20 GB of disk and an hour). Needs the sqlite3 shell and
/usr/bin/time (Debian packages sqlite3 and time).
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SURNAMES = "王李张刘陈杨黄赵吴周徐孙马朱胡郭何高林罗郑梁谢宋唐许韩冯邓曹彭曾肖田董袁潘于蒋蔡余杜叶程苏魏吕丁任沈姚卢姜崔钟谭陆汪范金石廖贾夏韦付方白邹孟熊秦邱江尹薛闫段雷侯龙史陶黎贺顾毛郝龚邵万钱严覃武戴莫孔向汤"
GIVEN = "伟芳娜秀英敏静丽强磊军洋勇艳杰娟涛明超秀兰霞平刚桂英文华建国志红玉兰春梅海燕晓东云飞婷婷丹丹浩然子涵欣怡梓轩雨泽一诺"


def make_csv(path, rows, seed=7):
    rng = random.Random(seed)
    with open(path, "w", encoding="utf-8", newline="") as out:
        chunk = []
        for _ in range(rows):
            name = rng.choice(SURNAMES) + "".join(rng.choice(GIVEN) for _ in range(rng.choice((1, 2))))
            gender = "男" if rng.random() < 0.5 else "女"
            age = rng.randint(18, 65)
            birth = "%04d-%02d-%02d" % (rng.randint(1950, 2005), rng.randint(1, 12), rng.randint(1, 28))
            chunk.append("%s,%s,%d,%s\n" % (name, gender, age, birth))
            if len(chunk) == 100000:
                out.write("".join(chunk))
                chunk = []
        out.write("".join(chunk))


class Runner:
    def __init__(self, workdir):
        self.workdir = workdir

    def run(self, argv, stdout=subprocess.DEVNULL, setup=None):
        """Wall seconds and peak RSS (KB) of one whole process."""
        if setup:
            setup()
        rss_file = os.path.join(self.workdir, "rss")
        cmd = ["/usr/bin/time", "-f", "%M", "-o", rss_file] + argv
        start = time.perf_counter()
        done = subprocess.run(cmd, stdout=stdout, stderr=subprocess.PIPE)
        wall = time.perf_counter() - start
        if done.returncode != 0:
            sys.exit("failed (%d): %s\n%s" % (done.returncode, " ".join(argv), done.stderr.decode(errors="replace")))
        with open(rss_file) as f:
            rss = int(f.read().split()[-1])
        return wall, rss


def remove(*paths):
    def go():
        for p in paths:
            if os.path.exists(p):
                os.remove(p)
    return go


def arguments(description, zdb, runs, sizes, more=None):
    """The options the comparisons share (and `more` adds); the zdb binary and the sizes."""
    ap = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--zdb", default=zdb)
    ap.add_argument("--runs", type=int, default=runs)
    ap.add_argument("--sizes", default=sizes)
    ap.add_argument("--large", action="store_true", help="also 15,000,000 rows")
    ap.add_argument("--dir", default=tempfile.gettempdir())
    if more:
        more(ap)
    args = ap.parse_args()
    zdb = os.path.abspath(args.zdb)
    for tool in (zdb, shutil.which("sqlite3"), "/usr/bin/time"):
        if not tool or not os.path.exists(tool):
            sys.exit("missing: %s" % tool)
    sizes = [int(s) for s in args.sizes.split(",") if s]
    if args.large:
        sizes.append(15000000)
    return args, zdb, sizes


def load(zdb, work, rows):
    """The CSV of `rows` rows in work/in.csv, loaded into a new zdb file work/t.zdb (zdb import) and
    a new SQLite table t of work/t.sqlite (.import); returns the three paths."""
    csv = os.path.join(work, "in.csv")
    make_csv(csv, rows)
    db = os.path.join(work, "t.zdb")
    lite = os.path.join(work, "t.sqlite")
    subprocess.run([zdb, "create", db, "姓名:text:32", "性别:text:8", "年龄:int", "出生日期:datetime"], check=True)
    subprocess.run([zdb, "import", db, csv], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["sqlite3", lite, "create table t(姓名 text, 性别 text, 年龄 int, 出生日期 text)",
                    ".mode csv", ".import %s t" % csv], check=True)
    return csv, db, lite


def main():
    args, zdb, sizes = arguments(__doc__, "build/bench/tools/zdb", 3, "100000,1000000",
                                 lambda ap: ap.add_argument("--only", default="", help="comma-separated pair names to run"))
    only = set(filter(None, args.only.split(",")))
    work = tempfile.mkdtemp(prefix="zdb_vs_sqlite_", dir=args.dir)
    r = Runner(work)
    print("%-14s %10s %10s %10s %7s %10s %10s" % ("work", "rows", "zdb s", "sqlite s", "ratio", "zdb RSS", "sqlite RSS"))
    try:
        for rows in sizes:
            csv, db, lite = load(zdb, work, rows)
            out = os.path.join(work, "out.csv")
            idx = os.path.join(work, "byname")
            fresh_db = os.path.join(work, "fresh.zdb")
            fresh_lite = os.path.join(work, "fresh.sqlite")

            def fresh_zdb():
                remove(fresh_db, fresh_db[:-3] + "ZDT")()
                subprocess.run([zdb, "create", fresh_db, "姓名:text:32", "性别:text:8", "年龄:int", "出生日期:datetime"], check=True)

            def fresh_sqlite():
                remove(fresh_lite)()
                subprocess.run(["sqlite3", fresh_lite, "create table t(姓名 text, 性别 text, 年龄 int, 出生日期 text)"], check=True)

            def drop_index():
                subprocess.run(["sqlite3", lite, "drop index if exists byname"], check=True)

            def make_indexes():
                if not any(os.path.exists(p) for p in (idx + ".ZNX", idx + ".znx")):
                    subprocess.run([zdb, "index", "create", db, idx, "--key", "姓名"], check=True,
                                   stdout=subprocess.DEVNULL)
                subprocess.run(["sqlite3", lite, "create index if not exists byname on t(姓名)"], check=True)

            pairs = [
                ("dump --csv", [zdb, "dump", db, "--csv"], None,
                 ["sqlite3", "-csv", lite, "select rowid,* from t"], None),
                ("dump --json", [zdb, "dump", db, "--json"], None,
                 ["sqlite3", "-json", lite, "select rowid,* from t"], None),
                ("export --csv", [zdb, "export", db, "--csv", out], remove(out),
                 ["sh", "-c", 'sqlite3 -csv -header "$0" "select * from t" > "$1"', lite, out], remove(out)),
                ("index create", [zdb, "index", "create", db, idx, "--key", "姓名"], remove(idx + ".ZNX", idx + ".znx"),
                 ["sqlite3", lite, "create index byname on t(姓名)"], drop_index),
                ("import", [zdb, "import", fresh_db, csv], fresh_zdb,
                 ["sqlite3", fresh_lite, "-cmd", "pragma journal_mode=off", "-cmd", "pragma synchronous=off",
                  ".mode csv", ".import %s t" % csv], fresh_sqlite),
                ("check", [zdb, "check", db], None,
                 ["sqlite3", lite, "pragma integrity_check"], None),
                ("check --index", [zdb, "check", db, "--index", idx], make_indexes,
                 ["sqlite3", lite, "pragma integrity_check"], make_indexes),
            ]
            for name, zargv, zsetup, sargv, ssetup in pairs:
                if only and name not in only:
                    continue
                zt, st, zr, sr = [], [], [], []
                for _ in range(args.runs):
                    w, m = r.run(zargv, setup=zsetup)
                    zt.append(w)
                    zr.append(m)
                    w, m = r.run(sargv, setup=ssetup)
                    st.append(w)
                    sr.append(m)
                zm, sm = statistics.median(zt), statistics.median(st)
                print("%-14s %10d %10.3f %10.3f %7.2f %8d KB %8d KB" % (name, rows, zm, sm, sm / zm, max(zr), max(sr)), flush=True)
                if name == "index create":
                    zsize = max(os.path.getsize(p) for p in (idx + ".ZNX", idx + ".znx") if os.path.exists(p))
                    drop_index()
                    subprocess.run(["sqlite3", lite, "vacuum"], check=True)
                    before = os.path.getsize(lite)
                    subprocess.run(["sqlite3", lite, "create index byname on t(姓名)"], check=True)
                    lsize = os.path.getsize(lite) - before
                    print("%-14s %10d index file %d bytes, SQLite's index %d bytes: %.2fx" % ("", rows, zsize, lsize, zsize / max(lsize, 1)), flush=True)
            for p in (db, db[:-3] + "ZDT", lite, csv, out, fresh_db, fresh_lite, idx + ".ZNX", idx + ".znx"):
                if os.path.exists(p):
                    os.remove(p)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
