// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// What all-or-nothing operations cost. Each operation runs twice in one run: /1 with the rollback
// journal (the engine as shipped) and /0 without it (engine::setJournalling(false) before the
// open: no journal object, no wrapped files, the code paths as they were before the journal), so
// the ratio of the two rows is the journal's price. The Sync rows turn engine::setSyncWrites on
// (an fdatasync in the order the promise needs) and stand beside SQLite with synchronous=FULL in
// WAL and in rollback-journal (DELETE) mode doing the same work.
//
// Record: Text 32, Int, Memo (44 bytes). Run: build/bench/bench/journal_bench
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_files.h"
#include "engine/database.h"
#include "engine/journal.h"

namespace {

// Measures single operations and bulk imports on scratch databases, with the journal on or off,
// with syncing on, and in SQLite. The run... functions hold the engine workloads, and the BM_
// functions around them choose whether writes are synced. A Mode object applies the settings and
// must exist before the database is opened. For engine rows range(0) switches the journal, while
// for SQLite rows it chooses between WAL and DELETE. Databases are built before the timed loop, or
// with the clock paused where each iteration needs a new one.
constexpr int kRecordSize = 44;
constexpr int kReadRecords = 10000;
constexpr int kPassRecords = 1000000;
constexpr int kImportRows = 1000000;
// 1,048,576 / 44 rounds down to 23,831 rows, so a batch stays just under 1 MiB.
constexpr int kBatchRows = (1 << 20) / kRecordSize;  // what zdb import appends per batch

// Under /var/tmp: a disk, not memory, so that syncs cost what they cost.
struct Scratch : benchfiles::Scratch {
    Scratch() : benchfiles::Scratch("/var/tmp") {}
};

// Journal on or off for the opens it makes; sync as asked; both back to defaults at the end.
struct Mode {
    explicit Mode(const benchmark::State& state, bool sync = false) {
        engine::setJournalling(state.range(0) != 0);
        engine::setSyncWrites(sync);
    }
    ~Mode() {
        engine::setJournalling(true);
        engine::setSyncWrites(false);
    }
};

// records is the number of rows the database starts with; 0 gives an empty one.
std::string makeDatabase(const Scratch& s, int records) {
    return benchfiles::makeDatabase(s,
                                    {{"NAME", engine::FieldType::Text, 32},
                                     {"AGE", engine::FieldType::Int, 0},
                                     {"NOTE", engine::FieldType::Memo, 0}},
                                    records, kRecordSize);
}

void open(engine::Database& db, const std::string& path) {
    engine::OpenOptions o;
    o.path = path;
    db.open(o);
}

// Starts empty and adds one record per iteration, so the table grows while it is being measured.
void runAppend(benchmark::State& state, bool sync) {
    Mode mode(state, sync);
    Scratch s;
    engine::Database db;
    open(db, makeDatabase(s, 0));
    for (auto _ : state)
        if (db.appendRecord() != 0) state.SkipWithError("appendRecord failed");
}
void BM_Append(benchmark::State& state) {
    runAppend(state, false);
}
BENCHMARK(BM_Append)->Arg(0)->Arg(1);

void BM_ReadField(benchmark::State& state) {
    Mode mode(state);
    Scratch s;
    engine::Database db;
    open(db, makeDatabase(s, kReadRecords));
    std::string v;
    int r = 0;
    for (auto _ : state) {
        // readField works on the current record, so the position is set first. Records 0 to 9,999
        // are visited in order and then again from 0. Field 1 is AGE.
        db.currentRecord = r;
        if (db.readField(1, &v) != 0) state.SkipWithError("readField failed");
        if (++r == kReadRecords) r = 0;
    }
}
BENCHMARK(BM_ReadField)->Arg(0)->Arg(1);

void runWriteFixed(benchmark::State& state, bool sync) {
    Mode mode(state, sync);
    Scratch s;
    engine::Database db;
    open(db, makeDatabase(s, kReadRecords));
    int r = 0, v = 0;
    for (auto _ : state) {
        db.currentRecord = r;
        // Counting up means a write never repeats the value already stored: record 0 gets 1 on the
        // first pass and 10,001 on the second.
        ++v;
        if (db.writeField(1, &v, 4) != 0) state.SkipWithError("writeField failed");
        if (++r == kReadRecords) r = 0;
    }
}
void BM_WriteFixed(benchmark::State& state) {
    runWriteFixed(state, false);
}
BENCHMARK(BM_WriteFixed)->Arg(0)->Arg(1);

void BM_RecordCount(benchmark::State& state) {
    Mode mode(state);
    Scratch s;
    engine::Database db;
    open(db, makeDatabase(s, kReadRecords));
    int n = 0;
    for (auto _ : state)
        if (db.recordCount(&n) != 0) state.SkipWithError("recordCount failed");
}
BENCHMARK(BM_RecordCount)->Arg(0)->Arg(1);

// Takes records off the front of a large table. The table shrinks as it goes, so the registrations
// fix a small iteration count, which keeps it close to a million records throughout.
void runRemoveFirst(benchmark::State& state, bool sync) {
    Mode mode(state, sync);
    Scratch s;
    engine::Database db;
    open(db, makeDatabase(s, kPassRecords));
    for (auto _ : state)
        if (db.deleteRecords(0, 1) != 0) state.SkipWithError("deleteRecords failed");
}
void BM_RemoveFirstOfMillion(benchmark::State& state) {
    runRemoveFirst(state, false);
}
BENCHMARK(BM_RemoveFirstOfMillion)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(60);

void runMemo(benchmark::State& state, bool sync) {
    Mode mode(state, sync);
    Scratch s;
    engine::Database db;
    open(db, makeDatabase(s, kReadRecords));
    std::string memo(1200, 'm');
    int r = 0;
    for (auto _ : state) {
        db.currentRecord = r % 100;  // rewrites of chains that exist after the first round
        // Changes the content between rewrites of the same record: record 0 gets 'a' at r = 0 and,
        // since 100 % 26 is 22, 'w' at r = 100.
        memo[0] = char('a' + r % 26);
        if (db.writeField(2, memo.data(), memo.size()) != 0) state.SkipWithError("memo failed");
        ++r;
    }
}
void BM_Memo1200(benchmark::State& state) {
    runMemo(state, false);
}
BENCHMARK(BM_Memo1200)->Arg(0)->Arg(1);

void runImport(benchmark::State& state, bool sync) {
    Mode mode(state, sync);
    // Every byte is 'x' to begin with, including the four at offset 40 of each record, so those
    // must be cleared before the batch is appended.
    std::vector<char> batch(size_t(kBatchRows) * kRecordSize, 'x');
    for (auto _ : state) {
        state.PauseTiming();
        Scratch s;
        engine::Database db;
        open(db, makeDatabase(s, 0));
        state.ResumeTiming();
        for (int done = 0; done < kImportRows;) {
            // The last batch is shorter: 41 batches of 23,831 make 977,071 rows, and the 42nd
            // holds the remaining 22,929.
            const int n = std::min(kBatchRows, kImportRows - done);
            for (int i = 0; i < n; ++i)
                std::memset(&batch[size_t(i) * kRecordSize + 40], 0, 4);  // no memo references
            if (db.appendRecords(batch.data(), n) != 0) state.SkipWithError("import failed");
            done += n;
        }
        // Closing is kept out of the measured time, as creating and opening were.
        state.PauseTiming();
        db.close();
        state.ResumeTiming();
    }
}
void BM_ImportMillion(benchmark::State& state) {
    runImport(state, false);
}
BENCHMARK(BM_ImportMillion)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// --- durable: ours with sync on beside SQLite synchronous=FULL ---

void BM_Sync_Append(benchmark::State& state) {
    runAppend(state, true);
}
// Registered with 1 only, so the synced rows run with the journal on. The fixed count bounds a run
// in which iterations wait for the disk.
BENCHMARK(BM_Sync_Append)->Arg(1)->Iterations(300);
void BM_Sync_WriteFixed(benchmark::State& state) {
    runWriteFixed(state, true);
}
BENCHMARK(BM_Sync_WriteFixed)->Arg(1)->Iterations(300);
void BM_Sync_RemoveFirstOfMillion(benchmark::State& state) {
    runRemoveFirst(state, true);
}
BENCHMARK(BM_Sync_RemoveFirstOfMillion)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);
void BM_Sync_Memo1200(benchmark::State& state) {
    runMemo(state, true);
}
BENCHMARK(BM_Sync_Memo1200)->Arg(1)->Iterations(300);
void BM_Sync_ImportMillion(benchmark::State& state) {
    runImport(state, true);
}
BENCHMARK(BM_Sync_ImportMillion)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

// SQLite, synchronous=FULL; range(0): 1 WAL, 0 rollback journal (DELETE).
struct Sqlite {
    sqlite3* db = nullptr;
    Sqlite(const std::string& path, bool wal) {
        sqlite3_open(path.c_str(), &db);
        exec(wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
        exec("PRAGMA synchronous=FULL");
        exec("CREATE TABLE staff(id INTEGER PRIMARY KEY, name TEXT, age INT, note TEXT)");
    }
    ~Sqlite() { sqlite3_close(db); }
    void exec(const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
        return st;
    }
    // One transaction for all rows, so filling costs a single commit. In the new table SQLite
    // numbers the ids from 1 to rows, which the UPDATE benchmarks count on.
    void fill(int rows) {
        exec("BEGIN");
        sqlite3_stmt* ins = prepare("INSERT INTO staff(name, age, note) VALUES ('', 0, NULL)");
        for (int i = 0; i < rows; ++i) {
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        exec("COMMIT");
    }
};

// Runs a statement that returns no rows, so SQLITE_DONE is the one good result. The reset makes it
// ready for new bindings and leaves the old ones in place.
bool step(sqlite3_stmt* st) {
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE;
}

void BM_Sqlite_Append(benchmark::State& state) {
    Scratch s;
    Sqlite q(s.path("s.db"), state.range(0) != 0);
    sqlite3_stmt* ins = q.prepare("INSERT INTO staff(name, age, note) VALUES ('', 0, NULL)");
    // There is no BEGIN, so each step is a transaction of its own and its time includes the
    // commit.
    for (auto _ : state)
        if (!step(ins)) state.SkipWithError("insert failed");
    sqlite3_finalize(ins);
}
BENCHMARK(BM_Sqlite_Append)->Arg(1)->Arg(0)->Iterations(300);

void BM_Sqlite_WriteFixed(benchmark::State& state) {
    Scratch s;
    Sqlite q(s.path("s.db"), state.range(0) != 0);
    q.fill(kReadRecords);
    sqlite3_stmt* upd = q.prepare("UPDATE staff SET age = ? WHERE id = ?");
    int r = 0, v = 0;
    for (auto _ : state) {
        sqlite3_bind_int(upd, 1, ++v);
        // Ids start at 1 while r starts at 0.
        sqlite3_bind_int(upd, 2, r + 1);
        if (!step(upd)) state.SkipWithError("update failed");
        if (++r == kReadRecords) r = 0;
    }
    sqlite3_finalize(upd);
}
BENCHMARK(BM_Sqlite_WriteFixed)->Arg(1)->Arg(0)->Iterations(300);

void BM_Sqlite_RemoveFirstOfMillion(benchmark::State& state) {
    Scratch s;
    Sqlite q(s.path("s.db"), state.range(0) != 0);
    q.fill(kPassRecords);
    // SQLite does not renumber ids after a delete, so the first row has to be looked up: id 1,
    // then 2, then 3.
    sqlite3_stmt* del = q.prepare("DELETE FROM staff WHERE id = (SELECT MIN(id) FROM staff)");
    for (auto _ : state)
        if (!step(del)) state.SkipWithError("delete failed");
    sqlite3_finalize(del);
}
BENCHMARK(BM_Sqlite_RemoveFirstOfMillion)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

void BM_Sqlite_Memo1200(benchmark::State& state) {
    Scratch s;
    Sqlite q(s.path("s.db"), state.range(0) != 0);
    q.fill(kReadRecords);
    sqlite3_stmt* upd = q.prepare("UPDATE staff SET note = ? WHERE id = ?");
    std::string memo(1200, 'm');
    int r = 0;
    for (auto _ : state) {
        memo[0] = char('a' + r % 26);
        // SQLITE_TRANSIENT has SQLite copy the text, so the buffer can be altered for the next
        // round.
        sqlite3_bind_text(upd, 1, memo.data(), int(memo.size()), SQLITE_TRANSIENT);
        // Cycles through ids 1 to 100, the same number of rows that runMemo rewrites.
        sqlite3_bind_int(upd, 2, r % 100 + 1);
        if (!step(upd)) state.SkipWithError("update failed");
        ++r;
    }
    sqlite3_finalize(upd);
}
BENCHMARK(BM_Sqlite_Memo1200)->Arg(1)->Arg(0)->Iterations(300);

void BM_Sqlite_ImportMillion(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Scratch s;
        Sqlite q(s.path("s.db"), state.range(0) != 0);
        sqlite3_stmt* ins = q.prepare("INSERT INTO staff(name, age, note) VALUES (?, ?, NULL)");
        state.ResumeTiming();
        // One transaction per batch, as the import commits each batch.
        for (int done = 0; done < kImportRows;) {
            const int n = std::min(kBatchRows, kImportRows - done);
            q.exec("BEGIN");
            for (int i = 0; i < n; ++i) {
                // The literal lives for the whole program, so SQLite may keep the pointer.
                sqlite3_bind_text(ins, 1, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 31, SQLITE_STATIC);
                sqlite3_bind_int(ins, 2, done + i);
                step(ins);
            }
            q.exec("COMMIT");
            done += n;
        }
        // Has to happen in the loop body, before q closes its connection at the end of the
        // iteration.
        sqlite3_finalize(ins);
    }
}
BENCHMARK(BM_Sqlite_ImportMillion)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
