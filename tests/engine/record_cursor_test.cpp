// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The record cursor: the values it hands out are the ones readField gives, over chunk edges, on
// protected files and in ranges, one by one or a chunk at a time into the caller's memory; and
// beside another process that removes and appends records, a whole-hold cursor sees one moment of
// the file, and a chunk-by-chunk cursor every record that stays exactly once, each with its own
// memo, whether it hands them out one by one or a chunk at a time.
#include "engine/record_cursor.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core_process.h"
#include "engine/errors.h"
#include "engine/file.h"
#include "records_fixture.h"

namespace {

using engine::RecordCursor;
using namespace rectest;

// Fills record r with values of every type that differ per record; every third record gets a
// memo, every fifth a byte set.
void fill(engine::Database& db, int records) {
    for (int r = 0; r < records; ++r) {
        ASSERT_EQ(db.appendRecord(), 0);
        ASSERT_EQ(writeValue(db, r, fInt, bytesOf<int32_t>(r * 7 - 3)), 0);
        ASSERT_EQ(writeValue(db, r, fDouble, bytesOf<double>(r / 3.0)), 0);
        ASSERT_EQ(writeValue(db, r, fDate, bytesOf<double>(-2.5 + r)), 0);
        ASSERT_EQ(writeValue(db, r, fBool, std::string(2, r % 2 ? '\x01' : '\0')), 0);
        ASSERT_EQ(writeValue(db, r, fText, "t" + std::to_string(r)), 0);
        if (r % 3 == 0) {
            ASSERT_EQ(writeValue(db, r, fMemo, std::string(600 + r, 'm')), 0);
        }
        if (r % 5 == 0) {
            ASSERT_EQ(writeValue(db, r, fBytes, std::string("\0\1\2", 3)), 0);
        }
    }
}

struct CursorCase {
    RecordCursor::Hold hold;
    size_t chunkBytes;
    const char* password;
    int64_t first, last;
};

TEST(RecordCursor, HandsOutWhatReadFieldReadsAcrossChunksHoldsAndRanges) {
    const CursorCase cases[] = {
        {RecordCursor::Hold::Whole, RecordCursor::kDefaultChunkBytes, "", 0, INT64_MAX},
        {RecordCursor::Hold::Whole, 1, "", 0, INT64_MAX},  // one record per chunk
        {RecordCursor::Hold::PerChunk, 500, "", 0, INT64_MAX},
        {RecordCursor::Hold::Whole, 700, "secret", 3, 41},
        {RecordCursor::Hold::PerChunk, 300, "secret", 40, 1000},
        {RecordCursor::Hold::Whole, 700, "", 60, 70},  // starts past the end
    };
    for (const CursorCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.chunkBytes) + " " + c.password + " " +
                     std::to_string(c.first));
        TestDb t(allTypes(), c.password);
        fill(t.db, 47);
        RecordCursor cursor(t.db, c.hold, c.chunkBytes);
        ASSERT_EQ(cursor.start(c.first, c.last), 0);
        const unsigned char* rec = nullptr;
        int64_t row = -1, expected = c.first;
        std::vector<std::string> values;
        for (;;) {
            ASSERT_EQ(cursor.next(&rec, &row), 0);
            if (!rec) break;
            ASSERT_EQ(row, expected++);
            engine::RecordId id = 0;
            ASSERT_EQ(cursor.recordValues(&id, &values), 0);
            EXPECT_EQ(id, row + 1);
            for (int f = 0; f < t.db.fieldCount(); ++f)
                EXPECT_EQ(values[size_t(f)], readValue(t.db, int(row), f)) << row << " " << f;
        }
        EXPECT_EQ(expected, std::max<int64_t>(c.first, std::min<int64_t>(c.last, 47)));
        EXPECT_EQ(cursor.count(), 47);
        EXPECT_EQ(cursor.finish(), 0);
        // The same records a chunk at a time straight into memory of the caller's, after one
        // from next() (the rest of its chunk comes first), at most 5 a call.
        const size_t size = size_t(t.db.recordSize());
        ASSERT_EQ(cursor.start(c.first, c.last), 0);
        std::vector<unsigned char> into(5 * size);
        int64_t n = 0;
        expected = c.first;
        ASSERT_EQ(cursor.next(&rec, &row), 0);
        if (rec) ++expected;
        for (;;) {
            ASSERT_EQ(cursor.nextRecords(into.data(), 5, &row, &n), 0);
            if (n == 0) break;
            ASSERT_EQ(row, expected);
            ASSERT_LE(n, 5);
            for (int64_t k = 0; k < n; ++k, ++expected)
                EXPECT_EQ(
                    get32(std::string(reinterpret_cast<const char*>(into.data()) + k * size, 4), 0),
                    expected + 1)
                    << expected;
            engine::RecordId id = 0;
            EXPECT_EQ(cursor.recordValues(&id, &values), engine::kNoCurrentRecord);
        }
        EXPECT_EQ(expected, std::max<int64_t>(c.first, std::min<int64_t>(c.last, 47)));
        EXPECT_EQ(cursor.finish(), 0);
        // The lock is gone: another open takes the database lock at once.
        engine::Database other;
        ASSERT_EQ(other.open(options(t.path, c.password)), 0);
        EXPECT_EQ(other.lockDatabase(), 0);
        EXPECT_EQ(other.unlockDatabase(), 0);
    }
}

// A failing read half-way is reported, never handed out as records.
// Jumps in any order: forwards and backwards inside the chunk in memory and out of it, past the
// end (no record) and back; memos come with the record jumped to.
TEST(RecordCursor, JumpsHandOutTheRecordJumpedTo) {
    TestDb t(allTypes(), "secret");
    fill(t.db, 47);
    RecordCursor cursor(t.db, RecordCursor::Hold::Whole, 700);  // a few records a chunk
    ASSERT_EQ(cursor.start(), 0);
    std::vector<std::string> values;
    for (int64_t to : {5, 6, 4, 46, 0, 47, 1000, 30, 31, 33, 12}) {
        SCOPED_TRACE(to);
        ASSERT_EQ(cursor.jump(to), 0);
        const unsigned char* rec = nullptr;
        int64_t row = -1;
        ASSERT_EQ(cursor.next(&rec, &row), 0);
        if (to >= 47) {
            EXPECT_EQ(rec, nullptr);
            continue;
        }
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(row, to);
        engine::RecordId id = 0;
        ASSERT_EQ(cursor.recordValues(&id, &values), 0);
        EXPECT_EQ(id, row + 1);
        for (int f = 0; f < t.db.fieldCount(); ++f)
            EXPECT_EQ(values[size_t(f)], readValue(t.db, int(row), f)) << f;
    }
    EXPECT_EQ(cursor.finish(), 0);
    EXPECT_EQ(cursor.jump(3), engine::kNotOpen);
}

TEST(RecordCursor, AFailedChunkReadIsAnError) {
    TestDb t({{"N", FieldType::Int, 0}});
    for (int r = 0; r < 100; ++r)
        ASSERT_EQ(t.db.appendRecord(), 0);
    RecordCursor cursor(t.db, RecordCursor::Hold::Whole, 8 * 20);
    ASSERT_EQ(cursor.start(), 0);
    const unsigned char* rec = nullptr;
    int64_t row = 0;
    ASSERT_EQ(cursor.next(&rec, &row), 0);
    engine::FaultInjection::failNth(1, engine::kRecordReadFailed);
    int rc = 0, seen = 1;
    while ((rc = cursor.next(&rec, &row)) == 0 && rec)
        ++seen;
    engine::FaultInjection::clear();
    EXPECT_EQ(rc, engine::kRecordReadFailed);
    EXPECT_EQ(seen, 20);  // the first chunk, nothing after the failure
}

// Another process removes the first record and appends one, over and over. RecordIds grow in
// slot order at every moment, so a cursor that sees one moment sees strictly growing ids and
// exactly the count it started with; reading record by record beside the same writer sees some
// record twice as it moves down.
TEST(RecordCursor, WholeHoldSeesOneMomentBesideARemovingWriter) {
    TestDb t({{"N", FieldType::Int, 0}, {"T", FieldType::Text, 40}});
    for (int r = 0; r < 5000; ++r)
        ASSERT_EQ(t.db.appendRecord(), 0);
    pid_t writer = fork();
    if (writer == 0) {
        engine::setLockWaitTime(-1);
        engine::Database db;
        if (db.open(options(t.path)) != 0) _exit(2);
        for (int i = 0; i < 150; ++i) {
            if (db.deleteRecords(0, 1) != 0 || db.appendRecord() != 0) _exit(3);
            usleep(2000);  // room for the reader's lock now and then
        }
        _exit(0);
    }
    engine::setLockWaitTime(-1);
    engine::Database reader;
    engine::OpenOptions o = options(t.path);
    o.readOnly = true;
    ASSERT_EQ(reader.open(o), 0);
    int passes = 0, status = 0;
    bool running = true;
    while (running) {
        running = waitpid(writer, &status, WNOHANG) == 0;
        RecordCursor cursor(reader, RecordCursor::Hold::Whole, 4096);
        ASSERT_EQ(cursor.start(), 0);
        const unsigned char* rec = nullptr;
        int64_t row = 0, seen = 0;
        int32_t last = 0;
        for (;;) {
            ASSERT_EQ(cursor.next(&rec, &row), 0);
            if (!rec) break;
            const int32_t id = get32(std::string(reinterpret_cast<const char*>(rec), 4), 0);
            ASSERT_GT(id, last) << "row " << row << " of pass " << passes;
            last = id;
            ++seen;
        }
        EXPECT_EQ(seen, cursor.count());
        // Between the writer's delete and its append the file holds one record less.
        EXPECT_TRUE(seen == 5000 || seen == 4999) << seen;
        ASSERT_EQ(cursor.finish(), 0);
        ++passes;
        usleep(3000);  // the writer's turn
    }
    engine::setLockWaitTime(0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GT(passes, 1);
    std::printf("%d passes beside the writer\n", passes);
}

// The writer removes the first record and appends one with a memo naming its identifier, over and
// over, so the file holds consecutive identifiers at every moment and loses them in their order.
// The records that stay in the file for the whole of a pass are then those from the first one
// left at its end to the last one there at its start. A cursor that takes the lock chunk by chunk
// (and lets go of it between chunks for longer than the writer needs) must hand out each of them,
// once, in growing order, each with its own memo.
TEST(RecordCursor, PerChunkHoldHandsOutEveryStayingRecordOnceBesideARemovingWriter) {
    TestDb t({{"N", FieldType::Int, 0}, {"M", FieldType::Memo, 0}});
    auto memoOf = [](int32_t id) { return "memo " + std::to_string(id) + std::string(90, 'x'); };
    for (int r = 0; r < 3000; ++r) {
        ASSERT_EQ(t.db.appendRecord(), 0);
        ASSERT_EQ(writeValue(t.db, r, 1, memoOf(r + 1)), 0);
    }
    std::atomic<bool>* stop = static_cast<std::atomic<bool>*>(
        mmap(nullptr, sizeof(std::atomic<bool>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
             -1, 0));
    ASSERT_NE(static_cast<void*>(stop), MAP_FAILED);
    new (stop) std::atomic<bool>(false);
    pid_t writer = fork();
    if (writer == 0) {
        engine::setLockWaitTime(-1);
        engine::Database db;
        if (db.open(options(t.path)) != 0) _exit(2);
        while (!stop->load()) {
            int row = 0, next = 0;
            if (db.deleteRecords(0, 1) != 0 || db.recordCount(nullptr, &next) != 0) _exit(3);
            const std::string memo = memoOf(next);
            std::vector<std::string> values = {std::string(4, '\0'), memo + '\0'};
            if (db.appendRecordWith(values, &row) != 0) _exit(4);
            usleep(300);
        }
        _exit(0);
    }
    // Stopped and waited for however the test ends.
    struct Stop {
        std::atomic<bool>* flag;
        pid_t pid;
        int status = -1;
        int end() {
            if (status == -1) {
                flag->store(true);
                waitpid(pid, &status, 0);
            }
            return status;
        }
        ~Stop() { end(); }
    } stopWriter{stop, writer};
    engine::setLockWaitTime(-1);
    engine::Database reader;
    engine::OpenOptions o = options(t.path);
    o.readOnly = true;
    ASSERT_EQ(reader.open(o), 0);
    int moved = 0;
    // The identifier of the record at `row` (-1: the last one) as the file holds it now.
    auto idAt = [&](int row) {
        int count = 0;
        engine::RecordId id = 0;
        std::string value;
        if (reader.recordCount(&count) != 0) return -1;
        reader.currentRecord = row < 0 ? count - 1 : row;
        return reader.readField(0, &value, &id) == 0 ? int(id) : -1;
    };
    for (int pass = 0; pass < 6; ++pass) {
        const int lastAtStart = idAt(-1);
        RecordCursor cursor(reader, RecordCursor::Hold::PerChunk, 100 * 8);
        ASSERT_EQ(cursor.start(), 0);
        const unsigned char* rec = nullptr;
        int64_t row = 0, seen = 0, lastRow = -1;
        int32_t last = 0;
        std::string memo;
        std::vector<int32_t> ids;
        // Odd passes take the records a chunk at a time into memory of their own (without the
        // memos); a chunk may end anywhere in their 40 records.
        const bool chunks = pass % 2 == 1;
        const size_t size = size_t(reader.recordSize());
        std::vector<unsigned char> into(40 * size);
        for (;;) {
            int64_t n = 1;
            if (chunks) {
                ASSERT_EQ(cursor.nextRecords(into.data(), 40, &row, &n), 0);
                rec = n ? into.data() : nullptr;
            } else {
                ASSERT_EQ(cursor.next(&rec, &row), 0);
            }
            if (!rec) break;
            for (int64_t k = 0; k < n; ++k) {
                const int32_t id =
                    get32(std::string(reinterpret_cast<const char*>(rec) + k * size, 4), 0);
                ASSERT_GT(id, last) << "row " << row + k << " of pass " << pass;
                ids.push_back(id);
                moved += lastRow >= 0 && row + k != lastRow + 1;
                if (!chunks) {
                    ASSERT_EQ(cursor.fieldValue(1, &memo), 0);
                    EXPECT_EQ(memo, memoOf(id) + '\0') << "row " << row;
                }
                last = id;
                lastRow = row + k;
                ++seen;
                if (seen % 100 == 0) usleep(2000);  // a slow reader: the writer goes on meanwhile
            }
        }
        ASSERT_EQ(cursor.finish(), 0);
        const int firstAtEnd = idAt(0);
        ASSERT_GT(firstAtEnd, 0);
        ASSERT_GT(lastAtStart, firstAtEnd) << "the writer passed the whole file";
        const auto from = std::lower_bound(ids.begin(), ids.end(), firstAtEnd);
        const auto to = std::upper_bound(ids.begin(), ids.end(), lastAtStart);
        EXPECT_EQ(to - from, lastAtStart - firstAtEnd + 1)
            << "pass " << pass << " skipped some of " << firstAtEnd << ".." << lastAtStart;
        EXPECT_GT(seen, 0);
    }
    const int status = stopWriter.end();
    engine::setLockWaitTime(0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GT(moved, 0) << "the writer never moved records between two chunks";
    munmap(stop, sizeof(std::atomic<bool>));
}

}  // namespace
