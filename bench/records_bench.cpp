// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Record operations side by side in one run: ours (Database), the same design written as bare
// system calls (the floor: the same locks, reads and writes, nothing else), and SQLite doing the
// same work (one table of id, name, gender, age, birth; single-row autocommit statements,
// journal_mode=WAL, synchronous=OFF; point reads by rowid with prepared statements). Records are
// 4 + 32 + 8 + 4 + 8 bytes, the register's own layout. The removal pass also has memcpy over the
// same bytes beside it, the machine's copy bandwidth.
//
// Run: build/bench/bench/records_bench  (see bench/README.md for the figures)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_files.h"
#include "engine/database.h"

namespace {

// Record r starts at kDataStart + r * kRecordSize. kDataStart comes to 404, so record 2 starts at
// 404 + 112 = 516.
constexpr int kRecordSize = 56;
constexpr int64_t kDataStart = 116 + 72 * 4;
constexpr int kAgeOffset = 44;  // Text 32 at 4, Text 8 at 36, Int at 44, DateTime at 48
constexpr int kReadRecords = 10000;
// Sets the bytes passBytes() reports. The tables are made 2000 records larger, so 200 removals
// still leave 1,001,800 and no pass covers fewer than this.
constexpr int kPassRecords = 1000000;
// Not a multiple of the record size: 163840 / 56 gives 2925 whole records, so a full chunk moves
// 163800 bytes and the last 40 stay unused.
constexpr int64_t kChunkBytes = 163840;

// The order fixes the field indexes: the Int is index 2, the one readField and writeField are
// given below, and it has to stay at kAgeOffset for the bare calls to touch the same bytes.
std::vector<engine::FieldSpec> staffFields() {
    return {{"\xD0\xD5\xC3\xFB", engine::FieldType::Text, 32},
            {"\xD0\xD4\xB1\xF0", engine::FieldType::Text, 8},
            {"\xC4\xEA\xC1\xE4", engine::FieldType::Int, 0},
            {"\xB3\xF6\xC9\xFA\xC8\xD5\xC6\xDA", engine::FieldType::DateTime, 0}};
}

// Files in /tmp, as the engine's users keep them.
struct Scratch : benchfiles::Scratch {};

std::string makeDatabase(const Scratch& s, int records) {
    return benchfiles::makeDatabase(s, staffFields(), records, kRecordSize);
}

engine::OpenOptions openOptions(const std::string& path) {
    engine::OpenOptions o;
    o.path = path;
    return o;
}

// --- the floor: the same design in bare system calls ---

bool ofd(int fd, short type, off_t start, off_t len) {
    // The braces zero the whole struct; open-file-description locks require l_pid to be 0.
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    // F_OFD_SETLK does not wait: a conflicting lock makes this false at once. The lock belongs to
    // the open file, not the process, so two opens within one process do exclude each other.
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}
// One byte stands for a whole structure: byte 16 for the counts, a record's first byte for that
// record. The byte need not exist yet, as a lock may lie past the end of the file.
bool lock1(int fd, off_t at) {
    return ofd(fd, F_WRLCK, at, 1);
}
bool unlock1(int fd, off_t at) {
    return ofd(fd, F_UNLCK, at, 1);
}

// Lowest byte first, whatever the host's order. The bytes are widened to unsigned before shifting,
// so a top byte of 0x80 or more does not shift into a sign bit.
int32_t get32(const unsigned char* p) {
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                   uint32_t(p[3]) << 24);
}
void put32(unsigned char* p, int32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(uint32_t(v) >> (8 * i));
}

// Opens read-write and marks the open as reading and writing the way the file layer emulates
// sharing modes (read locks on marker bytes past the whole-file range), so the floor's locks
// meet the same lock list as ours.
int bareOpen(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR);
    // The whole-file lock in bareRemoveFirst covers bytes 0 to 0x7FFFFFFE, so neither taking nor
    // releasing it disturbs these two marker locks.
    ofd(fd, F_RDLCK, off_t(0x80000000), 1);
    ofd(fd, F_RDLCK, off_t(0x80000001), 1);
    return fd;
}

// Takes the counts lock first and the slot lock second, and holds both until the new counts are
// written, so two appenders cannot pick the same slot or id.
bool bareAppend(int fd) {
    unsigned char counts[8];
    if (!lock1(fd, 16)) return false;
    if (pread(fd, counts, 8, 16) != 8) return false;
    int32_t n = get32(counts), id = get32(counts + 4);
    // The new record goes right behind the last: with n = 3 the slot is 404 + 168 = 572.
    off_t slot = kDataStart + off_t(n) * kRecordSize;
    if (!lock1(fd, slot)) return false;
    struct stat st;
    // A file that ends before the slot holds fewer records than its count says; writing there
    // would leave a gap of zero bytes that reads as records.
    if (fstat(fd, &st) != 0 || st.st_size < slot) return false;
    unsigned char record[kRecordSize] = {};
    put32(record, id);
    // The record goes in before the counts, so a failed write here leaves the old count and the
    // unfinished record stays outside the table.
    if (pwrite(fd, record, kRecordSize, slot) != kRecordSize) return false;
    put32(counts, n + 1);
    // The id moves on separately from the count. bareRemoveFirst lowers the count and leaves the
    // id alone, so a removed record's id is not given out again.
    put32(counts + 4, id + 1);
    if (pwrite(fd, counts, 8, 16) != 8) return false;
    // The range runs from byte 16 through the slot's first byte: for slot 404 the length is 389.
    // It also spans bytes this descriptor holds no lock on, which unlocking allows.
    return ofd(fd, F_UNLCK, 16, slot - 16 + 1);  // both locks in one call, as the engine does
}

// Locks the record's first byte although the field lies 44 bytes further on; bareWrite locks the
// same byte, so the two exclude each other on a record. The record count is not consulted.
bool bareRead(int fd, int record, unsigned char* out) {
    off_t slot = kDataStart + off_t(record) * kRecordSize;
    if (!lock1(fd, slot)) return false;
    // Nothing read means at or past the end of the file.
    if (pread(fd, out, 4, slot + kAgeOffset) != 4) return false;
    return unlock1(fd, slot);
}

bool bareWrite(int fd, int record, int32_t value) {
    off_t slot = kDataStart + off_t(record) * kRecordSize;
    if (!lock1(fd, slot)) return false;
    struct stat st;
    off_t at = slot + kAgeOffset;
    // Writing past the end would succeed and lengthen the file, where a read just comes back
    // short, so the size has to be checked before the write.
    if (fstat(fd, &st) != 0 || at >= st.st_size) return false;
    if (pwrite(fd, &value, 4, at) != 4) return false;
    return unlock1(fd, slot);
}

// Shares the byte 16 lock with bareAppend, so the count is the one before or after an append, not
// one in the middle of it.
bool bareCount(int fd, int32_t* n) {
    unsigned char counts[8];
    if (!lock1(fd, 16)) return false;
    if (pread(fd, counts, 8, 16) != 8) return false;
    *n = get32(counts);
    return unlock1(fd, 16);
}

// deleteRecords(0, 1) as bare calls: whole-file lock, one pass in 160 KiB chunks, count, cut.
bool bareRemoveFirst(int fd, std::vector<unsigned char>& chunk) {
    // Covers byte 16 and the record slots together, so it fails while another open holds a lock on
    // any of them.
    if (!ofd(fd, F_WRLCK, 0, 0x7FFFFFFF)) return false;
    unsigned char raw[4];
    if (pread(fd, raw, 4, 16) != 4) return false;
    const int64_t total = get32(raw), per = kChunkBytes / kRecordSize;
    // r counts records read and w records written back. w never exceeds r, so a write cannot
    // overwrite records that are still to be read.
    int64_t r = 0, w = 0;
    bool removed = false;
    while (r < total) {
        // The last chunk is usually short: of 1,002,000 records, 342 chunks of 2925 take 1,000,350
        // and the last one takes 1650.
        int64_t n = std::min(per, total - r);
        if (pread(fd, chunk.data(), size_t(n * kRecordSize), kDataStart + r * kRecordSize) !=
            n * kRecordSize)
            return false;
        int64_t kept = n;
        // Happens in the first chunk alone: its records slide down by one and 2924 of 2925 are
        // kept. Later chunks go back unchanged, one record lower: the one read at record 2925 is
        // written at 2924.
        if (!removed) {
            std::memmove(chunk.data(), chunk.data() + kRecordSize, size_t((n - 1) * kRecordSize));
            kept = n - 1;
            removed = true;
        }
        // With a single record in the table nothing is kept, and the write is left out.
        if (kept && pwrite(fd, chunk.data(), size_t(kept * kRecordSize),
                           kDataStart + w * kRecordSize) != kept * kRecordSize)
            return false;
        w += kept;
        r += n;
    }
    // Four bytes are written, not eight, which leaves the next id after the count untouched. The
    // count drops before the cut, so if the cut fails the leftover record already lies outside the
    // table.
    put32(raw, int32_t(w));
    if (pwrite(fd, raw, 4, 16) != 4) return false;
    if (ftruncate(fd, kDataStart + w * kRecordSize) != 0) return false;
    return ofd(fd, F_UNLCK, 0, 0x7FFFFFFF);
}

// --- SQLite ---

struct Sqlite {
    sqlite3* db = nullptr;
    // The id column is an INTEGER PRIMARY KEY and so the rowid itself; a lookup by id needs no
    // second index.
    explicit Sqlite(const std::string& path) {
        sqlite3_open(path.c_str(), &db);
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=OFF");
        exec(
            "CREATE TABLE staff(id INTEGER PRIMARY KEY, name TEXT, gender TEXT, age INT, "
            "birth REAL)");
    }
    // sqlite3_close refuses while statements are unfinalized, so the benchmarks finalize theirs
    // before this object goes out of scope.
    ~Sqlite() { sqlite3_close(db); }
    void exec(const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
        return s;
    }
    // One transaction around the inserts spares a commit per row. In the empty table the ids come
    // out as 1 to n.
    void fill(int n) {
        exec("BEGIN");
        sqlite3_stmt* ins =
            prepare("INSERT INTO staff(name, gender, age, birth) VALUES('', '', 0, 0)");
        for (int i = 0; i < n; ++i) {
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        exec("COMMIT");
    }
};

// --- appendRecord ---

void BM_Append_Ours(benchmark::State& state) {
    Scratch s;
    engine::Database db;
    db.open(openOptions(makeDatabase(s, 0)));
    for (auto _ : state)
        if (db.appendRecord() != 0) state.SkipWithError("appendRecord failed");
}
BENCHMARK(BM_Append_Ours);

void BM_Append_Bare(benchmark::State& state) {
    Scratch s;
    int fd = bareOpen(makeDatabase(s, 0));
    for (auto _ : state)
        if (!bareAppend(fd)) state.SkipWithError("bare append failed");
    ::close(fd);
}
BENCHMARK(BM_Append_Bare);

void BM_Append_Sqlite(benchmark::State& state) {
    Scratch s;
    Sqlite q(s.path("staff.sqlite"));
    sqlite3_stmt* ins = q.prepare("INSERT INTO staff(name, gender, age, birth) VALUES(?, ?, ?, ?)");
    for (auto _ : state) {
        // Binding is repeated for each row and so is part of the measured time. SQLITE_STATIC lets
        // SQLite use the literals without copying them.
        sqlite3_bind_text(ins, 1, "", 0, SQLITE_STATIC);
        sqlite3_bind_text(ins, 2, "", 0, SQLITE_STATIC);
        sqlite3_bind_int(ins, 3, 0);
        sqlite3_bind_double(ins, 4, 0.0);
        if (sqlite3_step(ins) != SQLITE_DONE) state.SkipWithError("insert failed");
        // Without the reset, the next round's binds would be refused, because a stepped statement
        // takes no new values.
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
}
BENCHMARK(BM_Append_Sqlite);

// --- readField (one Int field of a record, records taken in turn) ---

void BM_ReadField_Ours(benchmark::State& state) {
    Scratch s;
    engine::Database db;
    db.open(openOptions(makeDatabase(s, kReadRecords)));
    std::string value;
    int r = 0;
    for (auto _ : state) {
        // readField is given a field and no record; the record comes from currentRecord, kept here
        // within 0 to 9999.
        db.currentRecord = r;
        if (db.readField(2, &value) != 0) state.SkipWithError("readField failed");
        benchmark::DoNotOptimize(value.data());
        if (++r == kReadRecords) r = 0;
    }
}
BENCHMARK(BM_ReadField_Ours);

void BM_ReadField_Bare(benchmark::State& state) {
    Scratch s;
    int fd = bareOpen(makeDatabase(s, kReadRecords));
    unsigned char out[4];
    int r = 0;
    for (auto _ : state) {
        if (!bareRead(fd, r, out)) state.SkipWithError("bare read failed");
        benchmark::DoNotOptimize(out);
        if (++r == kReadRecords) r = 0;
    }
    ::close(fd);
}
BENCHMARK(BM_ReadField_Bare);

void BM_ReadField_Sqlite(benchmark::State& state) {
    Scratch s;
    Sqlite q(s.path("staff.sqlite"));
    q.fill(kReadRecords);
    sqlite3_stmt* sel = q.prepare("SELECT age FROM staff WHERE id = ?");
    int r = 0;
    for (auto _ : state) {
        // Ids start at 1, so record 0 is id 1.
        sqlite3_bind_int(sel, 1, r + 1);
        if (sqlite3_step(sel) != SQLITE_ROW) state.SkipWithError("select failed");
        // The column has to be read before the reset, which ends the row it belongs to.
        benchmark::DoNotOptimize(sqlite3_column_int(sel, 0));
        sqlite3_reset(sel);
        if (++r == kReadRecords) r = 0;
    }
    sqlite3_finalize(sel);
}
BENCHMARK(BM_ReadField_Sqlite);

// --- writeField (one Int field) ---

void BM_WriteField_Ours(benchmark::State& state) {
    Scratch s;
    engine::Database db;
    db.open(openOptions(makeDatabase(s, kReadRecords)));
    int r = 0;
    int32_t v = 0;
    for (auto _ : state) {
        db.currentRecord = r;
        // A new value each round, so a write does not store what the field already held.
        ++v;
        if (db.writeField(2, &v, 4) != 0) state.SkipWithError("writeField failed");
        if (++r == kReadRecords) r = 0;
    }
}
BENCHMARK(BM_WriteField_Ours);

void BM_WriteField_Bare(benchmark::State& state) {
    Scratch s;
    int fd = bareOpen(makeDatabase(s, kReadRecords));
    int r = 0;
    int32_t v = 0;
    for (auto _ : state) {
        if (!bareWrite(fd, r, ++v)) state.SkipWithError("bare write failed");
        if (++r == kReadRecords) r = 0;
    }
    ::close(fd);
}
BENCHMARK(BM_WriteField_Bare);

void BM_WriteField_Sqlite(benchmark::State& state) {
    Scratch s;
    Sqlite q(s.path("staff.sqlite"));
    q.fill(kReadRecords);
    sqlite3_stmt* upd = q.prepare("UPDATE staff SET age = ? WHERE id = ?");
    int r = 0, v = 0;
    for (auto _ : state) {
        sqlite3_bind_int(upd, 1, ++v);
        sqlite3_bind_int(upd, 2, r + 1);
        if (sqlite3_step(upd) != SQLITE_DONE) state.SkipWithError("update failed");
        sqlite3_reset(upd);
        if (++r == kReadRecords) r = 0;
    }
    sqlite3_finalize(upd);
}
BENCHMARK(BM_WriteField_Sqlite);

// --- recordCount ---

void BM_RecordCount_Ours(benchmark::State& state) {
    Scratch s;
    engine::Database db;
    db.open(openOptions(makeDatabase(s, kReadRecords)));
    int n = 0;
    for (auto _ : state) {
        if (db.recordCount(&n) != 0) state.SkipWithError("recordCount failed");
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_RecordCount_Ours);

void BM_RecordCount_Bare(benchmark::State& state) {
    Scratch s;
    int fd = bareOpen(makeDatabase(s, kReadRecords));
    int32_t n = 0;
    for (auto _ : state) {
        if (!bareCount(fd, &n)) state.SkipWithError("bare count failed");
        benchmark::DoNotOptimize(n);
    }
    ::close(fd);
}
BENCHMARK(BM_RecordCount_Bare);

// --- removing the first of 1,000,000 records: one pass over 56 MB ---

void passBytes(benchmark::State& state) {
    // 200 passes make 11.2 billion bytes, past 32 bits, hence the widening before the product. The
    // files hold up to 2000 records more than counted, so the rate comes out about 0.2% low.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPassRecords) * kRecordSize);
}

void BM_RemoveFirst_Ours(benchmark::State& state) {
    Scratch s;
    engine::Database db;
    db.open(openOptions(makeDatabase(s, kPassRecords + 2000)));
    for (auto _ : state)
        if (db.deleteRecords(0, 1) != 0) state.SkipWithError("deleteRecords failed");
    passBytes(state);
}
// A fixed iteration count bounds how many records are removed and spares the library's trial runs,
// each of which would build the large table again.
BENCHMARK(BM_RemoveFirst_Ours)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_RemoveFirst_Bare(benchmark::State& state) {
    Scratch s;
    int fd = bareOpen(makeDatabase(s, kPassRecords + 2000));
    std::vector<unsigned char> chunk(static_cast<size_t>(kChunkBytes));
    for (auto _ : state)
        if (!bareRemoveFirst(fd, chunk)) state.SkipWithError("bare pass failed");
    ::close(fd);
    passBytes(state);
}
BENCHMARK(BM_RemoveFirst_Bare)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_RemoveFirst_Sqlite(benchmark::State& state) {
    Scratch s;
    Sqlite q(s.path("staff.sqlite"));
    q.fill(kPassRecords + 2000);
    // Asks for the lowest id each time, as ids do not move down after a removal. SQLite deletes
    // the row without shifting the others, so no byte rate is reported here.
    sqlite3_stmt* del = q.prepare("DELETE FROM staff WHERE id = (SELECT min(id) FROM staff)");
    for (auto _ : state) {
        if (sqlite3_step(del) != SQLITE_DONE) state.SkipWithError("delete failed");
        sqlite3_reset(del);
    }
    sqlite3_finalize(del);
}
BENCHMARK(BM_RemoveFirst_Sqlite)->Unit(benchmark::kMicrosecond)->Iterations(200);

// memcpy of the same 56 MB, buffer to buffer: what the pass could reach at best.
void BM_RemoveFirst_Memcpy(benchmark::State& state) {
    const size_t bytes = size_t(kPassRecords) * kRecordSize;
    // Filling both buffers touches their pages before timing starts, so the loop measures copying
    // and not first-time page faults.
    std::vector<char> a(bytes, 1), b(bytes, 2);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
        // Makes the compiler treat the copied bytes as read, so it cannot drop the memcpy.
        benchmark::ClobberMemory();
    }
    passBytes(state);
}
BENCHMARK(BM_RemoveFirst_Memcpy)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
