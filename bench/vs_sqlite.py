#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

"""Bulk work of zdb against the sqlite3 shell and DuckDB doing the same work on the same rows,
and against the limits of the machine.

Makes an employee CSV (a Chinese name, a gender, an age, a birth date) of each size, loads it
into a zdb file, an SQLite table and (where node and @duckdb/node-api are there) a DuckDB table,
then runs each command as whole processes alternately with the others of its row (zdb, sqlite3,
DuckDB, the limit, zdb, ...) and prints the median wall time of each side, the ratio of the
medians (the other / zdb: above 1 means zdb is faster) and the peak RSS of each side
(/usr/bin/time -f %M, the largest of the runs), with the load average before and after.

The others: the sqlite3 shell; DuckDB for import and export of CSV (bench/duckdb_csv.js, run by
node with DuckDB's default settings, its threads every core it sees; the line "DuckDB skipped"
says why it is missing); and the limits: a plain C program writing dump --csv's bytes from the
data file (bench/csv_writer.c, built here with cc -O2; its output is compared with zdb's first),
`cat` of the dump's CSV, `cp` of the exported CSV and `cp` of the finished data file. The check
rows compare like for like: zdb check without an index against integrity_check of the table
without one, and check --index against integrity_check with the index on the same column. The
import --index pair imports into a new file that already has an empty index on 姓名 (`zdb import
NEW CSV --index byname`) against .import into a new table that already has `create index byname
on t(姓名)`; the empty file, index and table are made before each run and not timed.

    bench/vs_sqlite.py [--zdb build/bench/tools/zdb] [--runs 3] [--sizes 100000,1000000]
                       [--large] [--dir /tmp] [--only PAIR,...] [--duckdb-modules DIR]
                       [--threads 1,2,4,8] [--baseline OTHER_ZDB]

--large adds 15,000,000 rows (about 3 GB of disk). --threads runs every bulk command that takes
--threads once more with each --threads N, alternately, and prints each N's time, speed-up over
the first N and peak RSS: dump --csv, dump --json, export --csv, import, import --index, index
create, check and check --index; the script asks each command's help (`zdb help CMD`) whether
it takes --threads, and prints "... skipped: no --threads" for one that does not. --baseline
runs a second zdb (another build, today's main) as one more side of every row, alternately with
the first and the others: its line is "zdb baseline", with the ratio baseline / zdb (above 1: the
zdb under test is faster), and in the scaling rows each N of the baseline beside the same N.
--only takes pair names (the first column), which also pick the scaling rows. Needs the sqlite3
shell and /usr/bin/time (Debian packages sqlite3 and time).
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


def machine_lines():
    """What the figures were measured on: cores, the cores this process may use, memory, load."""
    model = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem = int(f.readline().split()[1]) // 1024
    return ["machine: %s, %d cores, %d usable by this process, %d MiB of memory, load average %s"
            % (model, os.cpu_count(), len(os.sched_getaffinity(0)), mem, load_average(3))]


def load_average(minutes=1):
    """The load average over 1 minute (or the 1, 5 and 15 of /proc/loadavg with minutes=3)."""
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:minutes])


def duckdb_command(modules):
    """The node script that runs DuckDB, with NODE_PATH set, or None (with the reason) when node or
    @duckdb/node-api is missing."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "duckdb_csv.js")
    node = shutil.which("node")
    if not node:
        return None, "no node"
    env = dict(os.environ)
    if modules:
        env["NODE_PATH"] = os.path.abspath(modules)
    probe = subprocess.run([node, script, "threads"], env=env, capture_output=True, text=True)
    if probe.returncode != 0:
        return None, probe.stderr.strip().splitlines()[-1] if probe.stderr.strip() else "node failed"
    version = subprocess.run([node, "-e", "console.log(require('@duckdb/node-api/package.json').version)"],
                             env=env, capture_output=True, text=True).stdout.strip()
    return (["env", "NODE_PATH=" + env.get("NODE_PATH", ""), node, script],
            "DuckDB (@duckdb/node-api %s through node, default settings: %s threads)" % (version, probe.stdout.strip()))


def command_words(argv):
    """The command of a zdb argv (dump, index create, ...), as `zdb help` takes it."""
    return argv[1] + (" " + argv[2] if argv[1] == "index" else "")


_threads_known = {}


def takes_threads(exe, argv):
    """Whether the command of argv, run by the zdb exe, takes --threads: its help names it."""
    key = (exe, command_words(argv))
    if key not in _threads_known:
        done = subprocess.run([exe, "help"] + command_words(argv).split(), capture_output=True, text=True)
        _threads_known[key] = done.returncode == 0 and "--threads" in done.stdout
    return _threads_known[key]


def c_writer(work):
    """The plain C writer of dump --csv's bytes (bench/csv_writer.c), built here; None without cc."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        return None
    exe = os.path.join(work, "csv_writer")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "csv_writer.c")
    subprocess.run([cc, "-O2", "-o", exe, source], check=True)
    return exe


def main():
    def more(ap):
        ap.add_argument("--only", default="", help="comma-separated pair names to run")
        ap.add_argument("--duckdb-modules", default="",
                        help="the node_modules folder holding @duckdb/node-api (NODE_PATH)")
        ap.add_argument("--threads", default="",
                        help="also zdb's --threads N for each N of this list (every bulk command that takes it)")
        ap.add_argument("--baseline", default="",
                        help="a second zdb run beside the first in every row (before / after)")
    args, zdb, sizes = arguments(__doc__, "build/bench/tools/zdb", 3, "100000,1000000", more)
    only = set(filter(None, args.only.split(",")))
    scaling = [int(t) for t in args.threads.split(",") if t]
    baseline = os.path.abspath(args.baseline) if args.baseline else None
    if baseline and not os.path.exists(baseline):
        sys.exit("missing: %s" % baseline)
    work = tempfile.mkdtemp(prefix="zdb_vs_sqlite_", dir=args.dir)
    r = Runner(work)
    for line in machine_lines():
        print(line)
    duck, duck_says = duckdb_command(args.duckdb_modules)
    print(duck_says if duck else "DuckDB skipped: %s (npm install @duckdb/node-api, then --duckdb-modules DIR/node_modules)" % duck_says)
    writer = c_writer(work)
    print("the C writer: bench/csv_writer.c, cc -O2" if writer else "the C writer skipped: no cc")
    if baseline:
        print("zdb baseline: %s beside %s" % (baseline, zdb))
    print("ratio = the other side's median / zdb's median (above 1: zdb is faster; for a limit, how far zdb is from it)")
    print("%-14s %10s %10s %-22s %10s %7s %10s %10s  %s" % ("work", "rows", "zdb s", "other", "other s", "ratio", "zdb RSS", "other RSS", "load"))
    try:
        for rows in sizes:
            csv, db, lite = load(zdb, work, rows)
            out = os.path.join(work, "out.csv")
            idx = os.path.join(work, "byname")
            fresh_db = os.path.join(work, "fresh.zdb")
            fresh_lite = os.path.join(work, "fresh.sqlite")
            fresh_idx = os.path.join(work, "freshname")
            duck_db = os.path.join(work, "t.duckdb")
            fresh_duck = os.path.join(work, "fresh.duckdb")
            dumped = os.path.join(work, "dumped.csv")
            exported = os.path.join(work, "exported.csv")
            copy = os.path.join(work, "copy")
            with open(dumped, "wb") as f:
                subprocess.run([zdb, "dump", db, "--csv"], check=True, stdout=f)
            subprocess.run([zdb, "export", db, "--csv", exported], check=True)
            if duck:
                remove(duck_db, duck_db + ".wal")()
                subprocess.run(duck + ["import", duck_db, csv], check=True)
            if writer:
                with open(os.path.join(work, "written.csv"), "wb") as f:
                    subprocess.run([writer, db], check=True, stdout=f)
                if subprocess.run(["cmp", "-s", dumped, os.path.join(work, "written.csv")]).returncode != 0:
                    sys.exit("the C writer's output differs from zdb dump --csv")

            def fresh_zdb():
                remove(fresh_db, fresh_db[:-3] + "ZDT")()
                subprocess.run([zdb, "create", fresh_db, "姓名:text:32", "性别:text:8", "年龄:int", "出生日期:datetime"], check=True)

            def fresh_sqlite():
                remove(fresh_lite)()
                subprocess.run(["sqlite3", fresh_lite, "create table t(姓名 text, 性别 text, 年龄 int, 出生日期 text)"], check=True)

            def fresh_zdb_indexed():
                fresh_zdb()
                remove(*(fresh_idx + e for e in (".znx", ".ZNX", ".zns", ".ZNS")))()
                subprocess.run([zdb, "index", "create", fresh_db, fresh_idx, "--key", "姓名"], check=True,
                               stdout=subprocess.DEVNULL)

            def fresh_sqlite_indexed():
                fresh_sqlite()
                subprocess.run(["sqlite3", fresh_lite, "create index byname on t(姓名)"], check=True)

            def drop_index():
                subprocess.run(["sqlite3", lite, "drop index if exists byname"], check=True)

            def make_indexes():
                if not any(os.path.exists(p) for p in (idx + ".ZNX", idx + ".znx")):
                    subprocess.run([zdb, "index", "create", db, idx, "--key", "姓名"], check=True,
                                   stdout=subprocess.DEVNULL)
                subprocess.run(["sqlite3", lite, "create index if not exists byname on t(姓名)"], check=True)

            # Each pair: zdb's command and its set-up, then the others: (name, argv, set-up). The
            # others run alternately with zdb (zdb, the first, the second, zdb, ...).
            sqlite_import = ["sqlite3", fresh_lite, "-cmd", "pragma journal_mode=off", "-cmd", "pragma synchronous=off",
                             ".mode csv", ".import %s t" % csv]
            pairs = [
                ("dump --csv", [zdb, "dump", db, "--csv"], None, [
                    ("sqlite3 select rowid,*", ["sqlite3", "-csv", lite, "select rowid,* from t"], None),
                    ("limit: C writer", [writer, db] if writer else None, None),
                    ("limit: cat of the CSV", ["cat", dumped], None)]),
                ("dump --json", [zdb, "dump", db, "--json"], None, [
                    ("sqlite3 select rowid,*", ["sqlite3", "-json", lite, "select rowid,* from t"], None),
                    ("sqlite3 select *", ["sqlite3", "-json", lite, "select * from t"], None)]),
                ("export --csv", [zdb, "export", db, "--csv", out], remove(out), [
                    ("sqlite3 -header", ["sh", "-c", 'sqlite3 -csv -header "$0" "select * from t" > "$1"', lite, out], remove(out)),
                    ("DuckDB copy to", duck + ["export", duck_db, out] if duck else None, remove(out)),
                    ("limit: cp of the CSV", ["cp", exported, copy], remove(copy))]),
                ("index create", [zdb, "index", "create", db, idx, "--key", "姓名"], remove(idx + ".ZNX", idx + ".znx"), [
                    ("sqlite3 create index", ["sqlite3", lite, "create index byname on t(姓名)"], drop_index)]),
                ("import", [zdb, "import", fresh_db, csv], fresh_zdb, [
                    ("sqlite3 .import", sqlite_import, fresh_sqlite),
                    ("DuckDB read_csv", duck + ["import", fresh_duck, csv] if duck else None, remove(fresh_duck, fresh_duck + ".wal")),
                    ("limit: cp of data file", ["cp", db, copy], remove(copy))]),
                ("import --index", [zdb, "import", fresh_db, csv, "--index", fresh_idx], fresh_zdb_indexed, [
                    ("sqlite3 .import indexed", sqlite_import, fresh_sqlite_indexed)]),
                # Like for like: zdb's check of the records alone against integrity_check of the
                # table without an index, and with the index on each side.
                ("check", [zdb, "check", db], drop_index, [
                    ("sqlite3 no index", ["sqlite3", lite, "pragma integrity_check"], drop_index)]),
                ("check --index", [zdb, "check", db, "--index", idx], make_indexes, [
                    ("sqlite3 with index", ["sqlite3", lite, "pragma integrity_check"], make_indexes)]),
            ]
            for name, zargv, zsetup, others in pairs:
                if only and name not in only:
                    continue
                others = [o for o in others if o[1]]
                if baseline:
                    others = [("zdb baseline", [baseline] + zargv[1:], zsetup)] + others
                load_before = load_average()
                zt, zr = [], []
                ot = [[] for _ in others]
                orss = [[] for _ in others]
                for _ in range(args.runs):
                    w, m = r.run(zargv, setup=zsetup)
                    zt.append(w)
                    zr.append(m)
                    for i, (_, argv, setup) in enumerate(others):
                        w, m = r.run(argv, setup=setup)
                        ot[i].append(w)
                        orss[i].append(m)
                zm = statistics.median(zt)
                loads = "%s .. %s" % (load_before, load_average())
                for i, (other, _, _) in enumerate(others):
                    om = statistics.median(ot[i])
                    print("%-14s %10d %10.3f %-22s %10.3f %7.2f %7d KB %7d KB  %s" % (
                        name, rows, zm, other, om, om / zm, max(zr), max(orss[i]), loads), flush=True)
                if name == "index create":
                    zsize = max(os.path.getsize(p) for p in (idx + ".ZNX", idx + ".znx") if os.path.exists(p))
                    drop_index()
                    subprocess.run(["sqlite3", lite, "vacuum"], check=True)
                    before = os.path.getsize(lite)
                    subprocess.run(["sqlite3", lite, "create index byname on t(姓名)"], check=True)
                    lsize = os.path.getsize(lite) - before
                    print("%-14s %10d index file %d bytes, SQLite's index %d bytes: %.2fx" % ("", rows, zsize, lsize, zsize / max(lsize, 1)), flush=True)
            # Scaling: zdb alone with each --threads N, alternately (N1, N2, ..., N1, ...), and the
            # baseline beside each N. A command whose help does not name --threads is skipped.
            scaled = [("dump --csv", [zdb, "dump", db, "--csv"], None),
                      ("dump --json", [zdb, "dump", db, "--json"], None),
                      ("export --csv", [zdb, "export", db, "--csv", out], remove(out)),
                      ("import", [zdb, "import", fresh_db, csv], fresh_zdb),
                      ("import --index", [zdb, "import", fresh_db, csv, "--index", fresh_idx], fresh_zdb_indexed),
                      ("index create", [zdb, "index", "create", db, idx, "--key", "姓名"], remove(idx + ".ZNX", idx + ".znx")),
                      ("check", [zdb, "check", db], None),
                      ("check --index", [zdb, "check", db, "--index", idx], make_indexes)]
            for name, zargv, zsetup in scaled if scaling else []:
                if only and name not in only:
                    continue
                sides = [("zdb", zdb)] + ([("zdb baseline", baseline)] if baseline else [])
                sides = [(label, exe) for label, exe in sides if takes_threads(exe, zargv)]
                if not sides or sides[0][1] != zdb:
                    print("%-14s %10d skipped: no --threads (zdb help %s)" % (name, rows, command_words(zargv)), flush=True)
                    continue
                load_before = load_average()
                times = {(label, t): [] for label, _ in sides for t in scaling}
                peaks = {(label, t): [] for label, _ in sides for t in scaling}
                for _ in range(args.runs):
                    for t in scaling:
                        for label, exe in sides:
                            w, m = r.run([exe] + zargv[1:] + ["--threads", str(t)], setup=zsetup)
                            times[(label, t)].append(w)
                            peaks[(label, t)].append(m)
                for label, _ in sides:
                    base = statistics.median(times[(label, scaling[0])])
                    for t in scaling:
                        tm = statistics.median(times[(label, t)])
                        print("%-14s %10d --threads %-3d %8.3f s  %5.2fx of --threads %d  %7d KB  %s .. %s%s" % (
                            name, rows, t, tm, base / tm, scaling[0], max(peaks[(label, t)]), load_before,
                            load_average(), "" if label == "zdb" else "  (baseline)"), flush=True)
                if len(sides) == 1 and baseline:
                    print("%-14s %10d baseline skipped: no --threads" % (name, rows), flush=True)
            for p in (db, db[:-3] + "ZDT", lite, csv, out, fresh_db, fresh_lite, idx + ".ZNX", idx + ".znx",
                      fresh_idx + ".znx", fresh_idx + ".zns",
                      duck_db, duck_db + ".wal", fresh_duck, fresh_duck + ".wal", dumped, exported, copy,
                      os.path.join(work, "written.csv")):
                if os.path.exists(p):
                    os.remove(p)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
