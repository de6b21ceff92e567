// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// rebuildIndex over 1,000,000 records against SQLite's CREATE INDEX on the same rows, in the
// same run: an Int key, and a 32-byte text key (ASCII, and ignoring case).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/database.h"
#include "engine/index_file.h"

namespace {

// Times index building and record appending on data made once per process. The first call of
// fixture() generates random keys and writes the same rows to an engine database with three index
// files and to a SQLite table. The rebuild benchmarks then reopen that database with one index
// file, and the SQLite ones create and drop an index on the table. The append benchmarks use the
// fixture for its directory alone and make their own small database there. The sort limit is a
// setting shared by the whole process, so a benchmark that changes it must put it back.
constexpr int kRecords = 1000000;

struct Fixture {
    std::string dir, db, sqlite;
    std::vector<int32_t> ints;
    std::vector<std::string> texts;

    // Runs in full before any timing and aborts when an engine step fails, since no benchmark
    // could use a half-made fixture. The local Database closes when the constructor returns,
    // before the benchmarks open the file themselves.
    Fixture() {
        char tmpl[] = "/tmp/zr_index_bench_XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        dir = tmpl;
        db = dir + "/b.ZDB";
        sqlite = dir + "/b.sqlite";
        // The fixed seed gives the same keys in each run, so results can be compared between runs.
        std::mt19937 rng(42);
        ints.resize(kRecords);
        texts.resize(kRecords);
        const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ";
        for (int i = 0; i < kRecords; ++i) {
            // rng() yields 32 unsigned bits, and the cast turns the upper half of that range into
            // negative keys.
            ints[i] = static_cast<int32_t>(rng());
            // Lengths run from 8 to 31 characters, so a text fits the 32-byte field with at least
            // one byte to spare.
            std::string t(8 + rng() % 24, ' ');
            for (char& c : t)
                c = letters[rng() % (sizeof letters - 1)];
            texts[i] = t;
        }
        if (engine::createDatabase(
                db, {{"K", engine::FieldType::Int, 0}, {"T", engine::FieldType::Text, 32}}) != 0)
            abort();
        engine::Database d;
        engine::OpenOptions o;
        o.path = db;
        if (d.open(o) != 0) abort();
        const int size = d.recordSize();
        // Offsets are taken from the open database, so the copies below do not depend on how it
        // lays out a record.
        const int kOff = d.fieldDescriptor(0)->offset, tOff = d.fieldDescriptor(1)->offset;
        // Zero-filled, so the bytes of the text field after a shorter text are zeros. The size is
        // computed in size_t to keep the product out of int range.
        std::vector<char> records(static_cast<size_t>(kRecords) * size, 0);
        for (int i = 0; i < kRecords; ++i) {
            std::memcpy(&records[size_t(i) * size + kOff], &ints[i], 4);
            std::memcpy(&records[size_t(i) * size + tOff], texts[i].data(), texts[i].size());
        }
        if (d.appendRecords(records.data(), kRecords) != 0) abort();
        struct Def {
            const char* name;
            const char* field;
            bool ignoreCase;
        } defs[] = {{"int", "K", false}, {"text", "T", false}, {"nocase", "T", true}};
        // Leaves int.ZNX, text.ZNX and nocase.ZNX in the directory; rebuild() refers to them by
        // these names without the extension.
        for (const Def& def : defs) {
            engine::IndexDefinition id;
            id.fields = {def.field};
            id.ignoreCase = def.ignoreCase;
            id.nodeSize = 4096;
            if (engine::createIndexFile(d, dir + "/" + def.name + ".ZNX", id) != 0) abort();
        }

        sqlite3* s = nullptr;
        if (sqlite3_open(sqlite.c_str(), &s) != SQLITE_OK) abort();
        sqlite3_exec(s, "PRAGMA synchronous=OFF; CREATE TABLE t(k INTEGER, x TEXT);", nullptr,
                     nullptr, nullptr);
        sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(s, "INSERT INTO t VALUES(?, ?)", -1, &st, nullptr);
        for (int i = 0; i < kRecords; ++i) {
            sqlite3_bind_int(st, 1, ints[i]);
            // No copy is made, which is fine because texts lives as long as the fixture.
            sqlite3_bind_text(st, 2, texts[i].data(), static_cast<int>(texts[i].size()),
                              SQLITE_STATIC);
            sqlite3_step(st);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(s);
    }
    ~Fixture() {
        // The error_code overload reports a failed removal instead of throwing, and an exception
        // leaving a destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Built on first use and destroyed at process exit. Callers fetch it before their timed loop, so
// the long setup is not counted.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Opens the database once with just the named index and rebuilds it, as number 0, in each
// iteration. The records do not change in between, so the iterations repeat the same work.
void rebuild(benchmark::State& state, const char* index) {
    Fixture& f = fixture();
    engine::Database db;
    engine::OpenOptions o;
    o.path = f.db;
    o.indexFiles = {index};
    if (db.open(o) != 0) {
        state.SkipWithError("open failed");
        return;
    }
    for (auto _ : state)
        if (db.indexes().rebuildIndex(db, 0) != 0) state.SkipWithError("rebuild failed");
    state.SetItemsProcessed(state.iterations() * kRecords);
}

// column is pasted between the parentheses, so it may carry a collation: "x COLLATE NOCASE" gives
// CREATE INDEX i ON t(x COLLATE NOCASE).
void sqliteCreateIndex(benchmark::State& state, const char* column) {
    Fixture& f = fixture();
    sqlite3* s = nullptr;
    sqlite3_open(f.sqlite.c_str(), &s);
    sqlite3_exec(s, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    const std::string create = std::string("CREATE INDEX i ON t(") + column + ")";
    for (auto _ : state) {
        if (sqlite3_exec(s, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            state.SkipWithError(sqlite3_errmsg(s));
        state.PauseTiming();
        // The next CREATE INDEX uses the same name and would fail if this one stayed. Dropping it
        // also leaves the table without an index for the next benchmark.
        sqlite3_exec(s, "DROP INDEX i", nullptr, nullptr, nullptr);
        state.ResumeTiming();
    }
    sqlite3_close(s);
    state.SetItemsProcessed(state.iterations() * kRecords);
}

// appendRecord with and without an open index: every new record enters the index under the
// all-zero key, so the equal keys pile up; the argument is the number of appends per iteration.
void appendRecords(benchmark::State& state, bool withIndex) {
    Fixture& f = fixture();
    const std::string path = f.dir + "/append.ZDB";
    for (auto _ : state) {
        state.PauseTiming();
        // Each iteration starts from an empty database. On the first one there is nothing to
        // delete, which remove reports by returning false, not by throwing.
        std::filesystem::remove(path);
        std::filesystem::remove(f.dir + "/append.ZNX");
        engine::createDatabase(path, {{"K", engine::FieldType::Int, 0}});
        engine::Database db;
        engine::OpenOptions o;
        o.path = path;
        db.open(o);
        if (withIndex) {
            engine::IndexDefinition def;
            def.fields = {"K"};
            engine::createIndexFile(db, f.dir + "/append.ZNX", def);
            o.indexFiles = {"append"};
            // The index can only be made against an open database, so the database is opened once
            // to create it and again to have it attached during the appends.
            db.open(o);
        }
        state.ResumeTiming();
        for (int64_t i = 0; i < state.range(0); ++i)
            if (db.appendRecord() != 0) state.SkipWithError("append failed");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_AppendRecordNoIndex(benchmark::State& s) {
    appendRecords(s, false);
}
void BM_AppendRecordWithIndex(benchmark::State& s) {
    appendRecords(s, true);
}

BENCHMARK(BM_AppendRecordNoIndex)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AppendRecordWithIndex)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The rebuild with 4 MiB for its sort: the keys of 1,000,000 records go to disk in about 22
// sorted runs that are merged, where the default 64 MiB sorts them in memory. The two should
// differ by the merge alone, with no change of method at the budget.
void BM_RebuildTextKeyRunsOnDisk(benchmark::State& s) {
    // 4 << 20 is 4,194,304 bytes.
    engine::IndexSet::setSortLimit(size_t(4) << 20);
    rebuild(s, "text");
    // Put back for the text, int and nocase rebuilds registered further down, which run later in
    // the same process.
    engine::IndexSet::setSortLimit(size_t(64) << 20);
}
BENCHMARK(BM_RebuildTextKeyRunsOnDisk)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RebuildIntKey(benchmark::State& s) {
    rebuild(s, "int");
}
void BM_SqliteCreateIndexInt(benchmark::State& s) {
    sqliteCreateIndex(s, "k");
}
void BM_RebuildTextKey(benchmark::State& s) {
    rebuild(s, "text");
}
void BM_SqliteCreateIndexText(benchmark::State& s) {
    sqliteCreateIndex(s, "x");
}
void BM_RebuildTextKeyIgnoreCase(benchmark::State& s) {
    rebuild(s, "nocase");
}
// Counterpart of the nocase index. NOCASE folds ASCII letters only, and the generated texts
// contain no others.
void BM_SqliteCreateIndexTextNoCase(benchmark::State& s) {
    sqliteCreateIndex(s, "x COLLATE NOCASE");
}

BENCHMARK(BM_RebuildIntKey)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SqliteCreateIndexInt)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RebuildTextKey)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SqliteCreateIndexText)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RebuildTextKeyIgnoreCase)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SqliteCreateIndexTextNoCase)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
