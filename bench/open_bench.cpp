// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Opening, locking and reading through the scrambling layer, against the bare system calls.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include <vector>
#include "engine/database.h"
#include "engine/file.h"
#include "engine/scrambled_file.h"
using namespace engine;
// Measures opening, locking and reading a database of 10,000 records, with and without a password.
// make() builds the file under a directory created once per process and closes it again, so the
// loops start from a finished file. The open and lock benchmarks go through Database, while the
// read benchmarks put a ScrambledFile directly over a File. These need the same password that
// make() was given, and they address records by fixed numbers: data from offset 404, 56 bytes per
// record.
static std::string dir() {
    static std::string d = [] {
        char t[] = "/tmp/core_bench_XXXXXX";
        return std::string(mkdtemp(t));
    }();
    return d;
}
// Same types and sizes as employeeFields in import_bench.cpp, with the names written as bytes so
// that no conversion is needed.
static std::vector<FieldSpec> staff() {
    return {{"\xD0\xD5\xC3\xFB", FieldType::Text, 32},
            {"\xD0\xD4\xB1\xF0", FieldType::Text, 8},
            {"\xC4\xEA\xC1\xE4", FieldType::Int, 0},
            {"\xB3\xF6\xC9\xFA\xC8\xD5\xC6\xDA", FieldType::DateTime, 0}};
}
static std::string make(const std::string& name, const std::string& pw) {
    std::string p = dir() + "/" + name + ".ZDB";
    createDatabase(p, staff(), pw);
    Database db;
    OpenOptions o;
    o.path = p;
    o.password = pw;
    db.open(o);
    // 56 must equal the record size of staff(), since appendRecords gets a bare pointer and a
    // count. That makes 560,000 bytes of zeros.
    std::vector<char> recs(56 * 10000, 0);
    db.appendRecords(recs.data(), 10000);
    return p;
}
static void BM_OpenClose(benchmark::State& s, bool pw) {
    std::string p = make(pw ? "p" : "q", pw ? "secret" : "");
    OpenOptions o;
    o.path = p;
    o.password = pw ? "secret" : "";
    for (auto _ : s) {
        // Local to the loop body, so its destruction, and with it the close, is timed too.
        Database db;
        if (db.open(o)) s.SkipWithError("open");
    }
}
BENCHMARK_CAPTURE(BM_OpenClose, plain, false);
BENCHMARK_CAPTURE(BM_OpenClose, protected, true);
static void BM_OpenCloseSyscalls(benchmark::State& s) {  // floor: open, fstat, pread header, close
    std::string p = make("f", "");
    char h[512];
    for (auto _ : s) {
        int fd = ::open(p.c_str(), O_RDWR);
        struct stat st;
        fstat(fd, &st);
        // Keeps the otherwise unused result of the read alive for the optimizer.
        benchmark::DoNotOptimize(pread(fd, h, 404, 0));
        ::close(fd);
    }
}
BENCHMARK(BM_OpenCloseSyscalls);
static void BM_RecordLockUnlock(benchmark::State& s) {
    std::string p = make("l", "");
    Database db;
    OpenOptions o;
    o.path = p;
    db.open(o);
    int r = 0;
    for (auto _ : s) {
        db.lockRecord(r);
        // Released in the same iteration, so locks do not pile up as r walks over the 10,000
        // records.
        db.unlockRecord(r);
        r = (r + 1) % 10000;
    }
}
BENCHMARK(BM_RecordLockUnlock);
static void BM_DatabaseLock(benchmark::State& s) {
    std::string p = make("d", "");
    Database db;
    OpenOptions o;
    o.path = p;
    db.open(o);
    for (auto _ : s) {
        db.lockDatabase();
        db.unlockDatabase();
    }
}
BENCHMARK(BM_DatabaseLock);
static void BM_ScrambledRead(benchmark::State& s) {
    std::string p = make(s.range(0) ? "sr" : "pr", s.range(0) ? "secret" : "");
    std::unique_ptr<File> f;
    File::open(p, true, ShareMode::DenyNone, &f);
    // Takes over the File; f is null afterwards.
    ScrambledFile sf(std::move(f), s.range(0) ? "secret" : "");
    std::vector<char> buf(56 * 10000);
    size_t got;
    for (auto _ : s) {
        // One call reads all 10,000 records.
        sf.read(404, buf.data(), buf.size(), &got);
    }
    s.SetBytesProcessed(int64_t(s.iterations()) * buf.size());
}
BENCHMARK(BM_ScrambledRead)->Arg(0)->Arg(1);
static void BM_ScrambledSmallReads(
    benchmark::State& s) {  // a field read: 8 bytes at random records
    std::string p = make(s.range(0) ? "ss" : "ps", s.range(0) ? "secret" : "");
    std::unique_ptr<File> f;
    File::open(p, true, ShareMode::DenyNone, &f);
    ScrambledFile sf(std::move(f), s.range(0) ? "secret" : "");
    char buf[8];
    size_t got;
    unsigned r = 1;
    for (auto _ : s) {
        // Unsigned arithmetic wraps, which makes this a cheap, repeatable generator. From r = 1
        // the first value is 1,103,527,590, giving record 7,590 and offset 404 + 425,040 + 48 =
        // 425,492. The highest record, 9,999, ends at 560,404, exactly where the data ends.
        r = r * 1103515245 + 12345;
        sf.read(404 + (r % 10000) * 56 + 48, buf, 8, &got);
    }
}
BENCHMARK(BM_ScrambledSmallReads)->Arg(0)->Arg(1);
BENCHMARK_MAIN();
