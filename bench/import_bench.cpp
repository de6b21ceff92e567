// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Importing CSV rows into the employee structure (姓名 text 32, 性别 text 8, 年龄 int, 出生日期
// datetime) with zdb's bulk path, beside SQLite inserting the same rows, parsed by the same CSV
// reader, through one prepared statement in one transaction.
//
// SQLite runs twice: with its defaults (journal, synchronous FULL: one fsync at commit) and with
// synchronous=OFF and journal_mode=OFF, the closest to our engine, which hands every write to the
// operating system and never syncs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "conversions/conversions.h"
#include "engine/database.h"
#include "text/text.h"
#include "tools/zdb_csv_reader.h"
#include "tools/zdb_import.h"

namespace {

namespace fs = std::filesystem;

// Times loading one generated CSV text into a fresh database, through tools::importCsv or through
// SQLite under two settings. Both sides take the cached text from csvRows before their loop
// starts, so building it is not timed. An iteration works in its own TempDir, reads the clock
// through seconds and reports the span with SetIterationTime, which is why the registrations need
// UseManualTime. Asking csvRows for another row count rewrites the one static string, and with it
// what earlier references see.
const std::string& csvRows(int64_t rows) {
    static std::string csv;
    static int64_t made = 0;
    if (made == rows) return csv;
    csv.clear();
    static const char* const kSurnames[] = {"张", "王", "李", "赵", "陈", "刘", "杨", "黄"};
    for (int64_t i = 0; i < rows; ++i) {
        csv += kSurnames[i % 8];
        // Row 0 reads 张员工0,女,20,1960-1-1 and row 1 reads 王员工1,男,21,1961-2-2. Days stop at 28, so
        // the date exists in whichever month it falls.
        csv += "员工" + std::to_string(i) + (i % 2 ? ",男," : ",女,") +
               std::to_string(20 + i % 45) + "," + std::to_string(1960 + i % 40) + "-" +
               std::to_string(1 + i % 12) + "-" + std::to_string(1 + i % 28) + "\n";
    }
    made = rows;
    return csv;
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp writes over the six X in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/import_bench_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

// Built on the first call and shared after that. The names are converted to GBK before
// createDatabase gets them.
const std::vector<engine::FieldSpec>& employeeFields() {
    static const std::vector<engine::FieldSpec> fields = {
        {platform::utf8ToGbk("姓名"), engine::FieldType::Text, 32},
        {platform::utf8ToGbk("性别"), engine::FieldType::Text, 8},
        {platform::utf8ToGbk("年龄"), engine::FieldType::Int, 0},
        {platform::utf8ToGbk("出生日期"), engine::FieldType::DateTime, 0},
    };
    return fields;
}

void BM_ZdbImport(benchmark::State& state) {
    const std::string& csv = csvRows(state.range(0));
    for (auto _ : state) {
        // Declared before db, so db is destroyed first and the directory is removed last, after
        // the time has been reported.
        TempDir dir;
        std::string path = (dir.path / "staff.zdb").string();
        if (engine::createDatabase(path, employeeFields())) state.SkipWithError("create failed");
        // Started after createDatabase: the span covers open, import and close.
        auto start = std::chrono::steady_clock::now();
        engine::Database db;
        engine::OpenOptions options;
        options.path = path;
        if (db.open(options)) state.SkipWithError("open failed");
        int64_t rows = 0;
        std::string error;
        // The row count is compared as well, so an import that returns 0 but stops short still
        // fails the benchmark.
        if (tools::importCsv(db, csv, false, nullptr, &rows, &error) || rows != state.range(0))
            state.SkipWithError("import failed");
        db.close();
        state.SetIterationTime(seconds(start));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void sqliteImport(benchmark::State& state, bool fast) {
    const std::string& csv = csvRows(state.range(0));
    for (auto _ : state) {
        TempDir dir;
        std::string path = (dir.path / "staff.db").string();
        auto start = std::chrono::steady_clock::now();
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        // Comes before BEGIN because SQLite does not change these settings inside a transaction.
        if (fast) sqlite3_exec(db, "PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF", 0, 0, 0);
        sqlite3_exec(db, "CREATE TABLE staff (name TEXT, gender TEXT, age INTEGER, birth REAL)", 0,
                     0, 0);
        // Without an explicit transaction each INSERT would commit on its own.
        sqlite3_exec(db, "BEGIN", 0, 0, 0);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO staff VALUES (?,?,?,?)", -1, &st, nullptr);
        tools::CsvReader reader(csv);
        std::vector<std::string> f;
        int64_t rows = 0;
        while (reader.next(&f)) {
            // Set afresh for each row, so no date carries over from the row before.
            double birth = binding::kEmptyDate;
            binding::DateFromText(f[3], &birth);
            // SQLITE_STATIC makes SQLite keep the pointer without copying. That holds because f
            // stays unchanged until the step is done, and both texts are bound again before the
            // next step.
            sqlite3_bind_text(st, 1, f[0].data(), static_cast<int>(f[0].size()), SQLITE_STATIC);
            sqlite3_bind_text(st, 2, f[1].data(), static_cast<int>(f[1].size()), SQLITE_STATIC);
            sqlite3_bind_int(st, 3, binding::LeadingInteger(f[2]));
            sqlite3_bind_double(st, 4, birth);
            sqlite3_step(st);
            // A statement that has been stepped must be reset before it accepts new bindings.
            sqlite3_reset(st);
            ++rows;
        }
        // Must precede sqlite3_close, which refuses to close a connection that still has
        // statements.
        sqlite3_finalize(st);
        sqlite3_exec(db, "COMMIT", 0, 0, 0);
        sqlite3_close(db);
        state.SetIterationTime(seconds(start));
        if (rows != state.range(0)) state.SkipWithError("sqlite import incomplete");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SqliteImport(benchmark::State& state) {
    sqliteImport(state, false);
}
void BM_SqliteImportNoSync(benchmark::State& state) {
    sqliteImport(state, true);
}

}  // namespace

BENCHMARK(BM_ZdbImport)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();
BENCHMARK(BM_SqliteImport)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();
BENCHMARK(BM_SqliteImportNoSync)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();

BENCHMARK_MAIN();
