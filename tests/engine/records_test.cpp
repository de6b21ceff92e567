// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Record operations: identifiers, removal and purge, field values by type, the codes of every
// refusal, and what two handles on one file see of each other.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

#include "engine/data_format.h"
#include "engine/errors.h"
#include "engine/file.h"
#include "engine/journal.h"
#include "records_fixture.h"

using namespace rectest;
using engine::Database;

namespace {

// The register's layout: 4 + 32 + 8 + 4 + 8 bytes per record.
struct StaffDb : TestDb {
    // The base constructor creates and opens the file, so a StaffDb is ready for use and holds no
    // records. It sets no password, which lets ids() read the identifiers from the raw bytes.
    StaffDb() : TestDb(coretest::staffFields()) {}
    static constexpr int kRecordSize = 56;
    // Data follows 116 fixed bytes and 72 bytes per field, here 116 + 72 * 4 = 404. Record r
    // starts at 404 + 56 * r, so record 2 is at 516.
    static constexpr int kDataStart = 116 + 72 * 4;
    // Reads the disk and not the engine, and it goes by the file's length rather than the stored
    // count. Slots left behind after a removal would therefore show up as extra identifiers.
    std::vector<int32_t> ids() { return recordIds(path, kRecordSize, kDataStart); }
    int64_t fileLength() { return int64_t(readAll(path).size()); }
    // Each append makes the new record current, which is why writeField needs no record number.
    // The ages match the identifiers only on a database that has never held a record, because
    // identifiers are not reused. A failed ASSERT leaves fill() but not the calling test.
    void fill(int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(db.appendRecord(), 0);
            // age = identifier, so moved records can be told apart by content too
            int32_t age = i + 1;
            ASSERT_EQ(db.writeField(2, &age, 4), 0);
        }
    }
};

// Both ends are included: range(2, 4) is 2, 3, 4. The result is empty when from is above to.
std::vector<int32_t> range(int from, int to) {
    std::vector<int32_t> v;
    for (int i = from; i <= to; ++i)
        v.push_back(i);
    return v;
}

TEST(Records, AppendToEmptyDatabaseMakesZeroedCurrentRecord) {
    TestDb t;
    // A stale position, so the check for 0 below proves that the append moved it.
    t.db.currentRecord = 7;
    ASSERT_EQ(t.db.appendRecord(), 0);
    int n = 0, next = 0;
    ASSERT_EQ(t.db.recordCount(&n, &next), 0);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(next, 2);
    EXPECT_EQ(t.db.currentRecord, 0);
    // Text and Memo always read back with a terminator, so an empty one is a single zero byte,
    // while an empty ByteSet has no bytes at all. Bool takes two bytes when read.
    const std::vector<std::pair<int, std::string>> zero = {
        {fByte, std::string(1, '\0')},  {fShort, std::string(2, '\0')},
        {fInt, std::string(4, '\0')},   {fLong, std::string(8, '\0')},
        {fFloat, std::string(4, '\0')}, {fDouble, std::string(8, '\0')},
        {fBool, std::string(2, '\0')},  {fDate, std::string(8, '\0')},
        {fU32, std::string(4, '\0')},   {fText, std::string(1, '\0')},
        {fBytes, std::string()},        {fMemo, std::string(1, '\0')}};
    for (const auto& [field, want] : zero)
        EXPECT_EQ(readValue(t.db, 0, field), want) << field;
}

// Runs one database through a chain of steps, each starting from the state the last one left. An
// identifier is never given out twice: after records 0 to 3 are deleted the next one is still 7,
// so two appends give 7 and 8, and emptying the database does not restart the numbering either.
TEST(Records, IdentifiersAfterAppendDeleteAndEmpty) {
    StaffDb t;
    struct Step {
        const char* op;
        int a, b;
        std::vector<int32_t> ids;
        int next;
    };
    // For append, a is the number of records; for delete, a is the first record number and b the
    // count. Delete 1,2 on identifiers 1 to 5 removes records 1 and 2, which hold identifiers 2
    // and 3.
    const std::vector<Step> steps = {
        {"append", 5, 0, range(1, 5), 6},  {"delete", 1, 2, {1, 4, 5}, 6},
        {"append", 1, 0, {1, 4, 5, 6}, 7}, {"delete", 0, 4, {}, 7},
        {"append", 2, 0, {7, 8}, 9},       {"empty", 0, 0, {}, 9},
        {"append", 1, 0, {9}, 10},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.op) + " " + std::to_string(s.a) + "," + std::to_string(s.b));
        const std::string op = s.op;
        int rc = 0;
        for (int i = 0; op == "append" && i < s.a && rc == 0; ++i)
            rc = t.db.appendRecord();
        if (op == "delete") rc = t.db.deleteRecords(s.a, s.b);
        if (op == "empty") rc = t.db.emptyDatabase();
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(t.ids(), s.ids);
        int n = 0, next = 0;
        ASSERT_EQ(t.db.recordCount(&n, &next), 0);
        EXPECT_EQ(n, int(s.ids.size()));
        EXPECT_EQ(next, s.next);
        // The file must shrink with the records: three records leave 404 + 3 * 56 = 572 bytes.
        EXPECT_EQ(t.fileLength(), StaffDb::kDataStart + int64_t(n) * StaffDb::kRecordSize);
    }
}

// Record numbers count from 0 and identifiers from 1, so deleting 3 records from number 2 removes
// identifiers 3, 4 and 5. The cases with the largest int check that a range reaching past the end
// is cut there; with first = 3 the sum of first and count does not even fit in an int.
TEST(Records, DeleteRangesOnTenRecords) {
    struct Case {
        int first, count;
        std::vector<int32_t> ids;
        int current;  // currentRecord afterwards (it starts at 9)
    };
    const std::vector<Case> cases = {
        {2, 3, {1, 2, 6, 7, 8, 9, 10}, 0},
        {5, 0, range(1, 10), 9},  // nothing to do: returns at once
        {5, -3, range(1, 10), 9},
        {12, 1, range(1, 10), 0},  // scans nothing, still resets the current record
        {8, 5, range(1, 8), 0},
        {9, 1, range(1, 9), 0},
        {0, 10, {}, 0},
        {0, std::numeric_limits<int>::max(), {}, 0},
        {3, std::numeric_limits<int>::max(), {1, 2, 3}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + "," + std::to_string(c.count));
        StaffDb t;
        t.fill(10);
        // Starting at the last record separates the two outcomes: a call that returns at once
        // leaves 9, and one that goes through the removal sets 0.
        t.db.currentRecord = 9;
        ASSERT_EQ(t.db.deleteRecords(c.first, c.count), 0);
        EXPECT_EQ(t.ids(), c.ids);
        EXPECT_EQ(t.count(), int(c.ids.size()));
        EXPECT_EQ(t.db.currentRecord, c.current);
        // Moved records keep their contents, not only their identifiers.
        for (size_t i = 0; i < c.ids.size(); ++i)
            EXPECT_EQ(readInt(t.db, int(i), 2), c.ids[i]);
    }
}

// A first record of -1 asks deleteRecords for a purge, which drops records whose stored identifier
// is negative, wherever they lie. Marking records 2, 3 and 7 removes identifiers 3, 4 and 8.
TEST(Records, PurgeRemovesExactlyTheMarkedRecords) {
    struct Case {
        std::vector<int> marked;  // record numbers whose identifier is made negative
        int count;                // the count argument, which the purge ignores
        std::vector<int32_t> ids;
    };
    const std::vector<Case> cases = {
        {{2, 3, 7}, 0, {1, 2, 5, 6, 7, 9, 10}},
        {{0}, 5, range(2, 10)},
        {{9}, -1, range(1, 9)},
        {{}, 0, range(1, 10)},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 1, {}},
    };
    for (const Case& c : cases) {
        StaffDb t;
        t.fill(10);
        // The marks are made in the file itself, so the handle is closed before the bytes are read
        // and opened again once they are written back.
        t.db.close();
        std::string bytes = readAll(t.path);
        for (int r : c.marked) {
            size_t at = StaffDb::kDataStart + size_t(r) * StaffDb::kRecordSize;
            // The identifier is the first four bytes of a slot, so negating it marks the record
            // and leaves its fields alone.
            put32(bytes, at, -get32(bytes, at));
        }
        writeAll(t.path, bytes);
        ASSERT_EQ(t.db.open(options(t.path)), 0);
        // Any value but 0 will do here: the purge has to reset the current record even when it
        // finds nothing to remove.
        t.db.currentRecord = 4;
        ASSERT_EQ(t.db.deleteRecords(-1, c.count), 0);
        EXPECT_EQ(t.ids(), c.ids);
        EXPECT_EQ(t.count(), int(c.ids.size()));
        EXPECT_EQ(t.db.currentRecord, 0);
        if (c.marked.empty()) {
            EXPECT_EQ(readAll(t.path), bytes);  // nothing rewritten
        }
    }
}

// With two records, number 2 is the first that does not exist. Reading there meets the end of the
// data (-10), while writing is refused as a bad record number (-60); a negative number gives -60
// for both.
TEST(Records, RefusalsAndTheirCodes) {
    TestDb t;
    ASSERT_EQ(t.db.appendRecord(), 0);
    ASSERT_EQ(t.db.appendRecord(), 0);
    std::string v;
    const int32_t four = 4;
    struct Case {
        const char* what;
        int current;
        int read;   // readField code
        int write;  // writeField code
    };
    const std::vector<Case> cases = {
        {"at the record count", 2, -10, -60},
        {"far past the end", 1000000, -10, -60},
        {"negative", -1, -60, -60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        t.db.currentRecord = c.current;
        EXPECT_EQ(t.db.readField(fInt, &v), c.read);
        EXPECT_EQ(t.db.writeField(fInt, &four, 4), c.write);
        // A memo write must be refused with the same code as a fixed field, although its value
        // lives in the auxiliary file. The length 2 counts the terminator.
        EXPECT_EQ(t.db.writeField(fMemo, "x", 2), c.write);
    }
    t.db.currentRecord = 0;
    // The twelve fields are numbered 0 to 11, so 12 is the first number out of range.
    EXPECT_EQ(t.db.readField(-1, &v), -61);
    EXPECT_EQ(t.db.readField(12, &v), -61);
    EXPECT_EQ(t.db.writeField(12, &four, 4), -61);
    // -1 would mean a purge; the next lower number is an error, and the count below shows that
    // nothing was removed.
    EXPECT_EQ(t.db.deleteRecords(-2, 1), -44);
    EXPECT_EQ(t.count(), 2);

    Database closed;
    // Starts at 5 to show that a refused recordCount still sets its result to 0.
    int n = 5;
    // On a closed database readField fails on the field number (-61), unlike the other calls here,
    // which report -27.
    EXPECT_EQ(closed.readField(0, &v), -61);
    EXPECT_EQ(closed.writeField(0, &four, 4), -27);
    EXPECT_EQ(closed.recordCount(&n), -27);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(closed.appendRecord(), -27);
    EXPECT_EQ(closed.deleteRecords(0, 1), -27);
    EXPECT_EQ(closed.emptyDatabase(), -27);
    EXPECT_EQ(closed.appendRecords("", 0), -27);
}

// What is read need not equal what was written. Text and Memo end at the first zero byte and gain
// a terminator, and Text is also cut to its width, so 12 characters in a field of 10 read back as
// 10 and a zero. A Bool is true if either of its bytes is set, and true reads as FF FF. Dates are
// held between -657434 and 2958465, with NaN taking the lower end. A ByteSet keeps its zero bytes.
TEST(Records, ValuesAreShapedByType) {
    TestDb t;
    ASSERT_EQ(t.db.appendRecord(), 0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        int field;
        std::string written, read;
    };
    const std::vector<Case> cases = {
        {fText, "abc", std::string("abc\0", 4)},
        {fText, "0123456789AB", std::string("0123456789\0", 11)},  // cut to the field's 10
        {fText, "\xD6\xD0\xCE\xC4\xD6\xD0\xCE\xC4\xD6\xD0\xCE",
         "\xD6\xD0\xCE\xC4\xD6\xD0\xCE\xC4\xD6\xD0" + std::string(1, '\0')},
        {fText, std::string("ab\0cd", 5), std::string("ab\0", 3)},
        {fBool, std::string("\x01\x00", 2), "\xFF\xFF"},
        {fBool, std::string("\x00\x01", 2), "\xFF\xFF"},
        {fBool, std::string("\x00\x00", 2), std::string(2, '\0')},
        {fDate, bytesOf(-700000.0), bytesOf(-657434.0)},
        {fDate, bytesOf(3000000.5), bytesOf(2958465.0)},
        {fDate, bytesOf(nan), bytesOf(-657434.0)},
        {fDate, bytesOf(45000.75), bytesOf(45000.75)},
        {fLong, bytesOf(int64_t(-5)), bytesOf(int64_t(-5))},
        {fShort, bytesOf(int16_t(-2)), bytesOf(int16_t(-2))},
        {fMemo, "hello", std::string("hello\0", 6)},  // no terminator given
        {fMemo, std::string("hi\0there", 8), std::string("hi\0", 3)},
        {fBytes, std::string("a\0b\0", 4), std::string("a\0b\0", 4)},
        {fBytes, std::string(), std::string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.field) + " " + std::to_string(c.written.size()));
        ASSERT_EQ(writeValue(t.db, 0, c.field, c.written), 0);
        EXPECT_EQ(readValue(t.db, 0, c.field), c.read);
    }
    // A stored Bool byte other than 0 or 1 (another tool's) still reads as true.
    t.db.close();
    // This copy is taken while the database is closed. The opening below serves to look up the
    // field's offset, and the handle is closed again before the changed copy goes back.
    std::string bytes = readAll(t.path);
    const size_t dataStart = 116 + 72 * 12;
    const engine::FieldDescriptor* boolField = nullptr;
    ASSERT_EQ(t.db.open(options(t.path)), 0);
    boolField = t.db.fieldDescriptor(fBool);
    ASSERT_NE(boolField, nullptr);
    // The offset counts from the start of a record, and record 0 starts at dataStart, so the sum
    // is the position in the file.
    size_t at = dataStart + size_t(boolField->offset);
    t.db.close();
    // The last Bool case above stored false, so a true value read afterwards can come only from
    // this byte.
    bytes[at] = 2;
    writeAll(t.path, bytes);
    ASSERT_EQ(t.db.open(options(t.path)), 0);
    EXPECT_EQ(readValue(t.db, 0, fBool), "\xFF\xFF");
}

// A fixed field accepts exactly its own length: an Int refuses 2 bytes as well as 8, and a Byte
// refuses none. Nothing is padded or cut as it is for Text.
TEST(Records, FixedFieldOfTheWrongLengthIsRefusedAndChangesNothing) {
    TestDb t;
    ASSERT_EQ(t.db.appendRecord(), 0);
    ASSERT_EQ(writeValue(t.db, 0, fInt, bytesOf(int32_t(0x11223344))), 0);
    const std::string before = readAll(t.path);
    const std::vector<std::pair<int, std::string>> wrong = {{fInt, "\x01\x02"},
                                                            {fInt, std::string(8, '\x05')},
                                                            {fBool, "\x01"},
                                                            {fDouble, std::string(4, '\x01')},
                                                            {fByte, ""}};
    for (const auto& [field, value] : wrong) {
        EXPECT_EQ(writeValue(t.db, 0, field, value), -47) << field;
    }
    t.db.currentRecord = 0;
    // The length is right here, so it is the null pointer that is refused, with the same code.
    EXPECT_EQ(t.db.writeField(fInt, nullptr, 4), -47);
    // Comparing the whole file also covers the neighbours of the refused fields, not just the Int
    // stored above.
    EXPECT_EQ(readAll(t.path), before);
}

TEST(Records, ProtectedDatabaseKeepsValuesScrambled) {
    TestDb t(allTypes(), "s3cret");
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(t.db.appendRecord(), 0);
    // The long run of one letter is there for the last check below: repeated plain bytes must not
    // show as a run in the auxiliary file.
    const std::string memo(1300, 'm');
    ASSERT_EQ(writeValue(t.db, 1, fText, "PLAINTEXT!"), 0);
    ASSERT_EQ(writeValue(t.db, 1, fMemo, memo + "MEMOMARKER"), 0);
    // Record 1 moves down to number 0, so both values have to survive a move and a fresh opening
    // before they are compared.
    ASSERT_EQ(t.db.deleteRecords(0, 1), 0);
    ASSERT_EQ(t.reopen(), 0);
    EXPECT_EQ(t.count(), 2);
    EXPECT_EQ(readValue(t.db, 0, fText), std::string("PLAINTEXT!\0", 11));
    EXPECT_EQ(readValue(t.db, 0, fMemo), memo + "MEMOMARKER" + std::string(1, '\0'));
    expectExactAccounting(t.db);
    EXPECT_EQ(readAll(t.path).find("PLAINTEXT"), std::string::npos);
    EXPECT_EQ(readAll(t.auxPath()).find("MEMOMARKER"), std::string::npos);
    EXPECT_EQ(readAll(t.auxPath()).find("mmmmmmmm"), std::string::npos);
}

TEST(Records, BulkAppendNumbersRecordsAndRefusesForeignReferences) {
    TestDb t;
    ASSERT_EQ(t.db.appendRecord(), 0);
    // Size and offset come from the open database, so the buffer follows the real record layout.
    // Record i starts at i * rs, and intAt is counted from there.
    const int rs = t.db.recordSize();
    const int32_t intAt = t.db.fieldDescriptor(fInt)->offset;
    const int n = 40000;  // several large writes
    std::string records(size_t(n) * rs, '\0');
    for (int i = 0; i < n; ++i)
        put32(records, size_t(i) * rs + intAt, i * 3);
    // The engine must overwrite this: the identifiers checked below run from 1 to n + 1 without a
    // gap.
    put32(records, 0, 999);  // identifiers are the engine's to give
    ASSERT_EQ(t.db.appendRecords(records.data(), n), 0);
    int count = 0, next = 0;
    ASSERT_EQ(t.db.recordCount(&count, &next), 0);
    EXPECT_EQ(count, n + 1);
    EXPECT_EQ(next, n + 2);
    // One record was there before, so the last of the n + 1 records has number n. It came from
    // buffer index n - 1 and holds 39999 * 3 = 119997.
    EXPECT_EQ(t.db.currentRecord, n);
    std::vector<int32_t> ids = recordIds(t.path, rs, int(t.db.dataStart()));
    EXPECT_EQ(ids, range(1, n + 1));
    EXPECT_EQ(readInt(t.db, n, fInt), (n - 1) * 3);

    const std::string before = readAll(t.path);
    // A memo field in a record holds a reference into the auxiliary file, and a caller's buffer
    // may not bring its own. One reference in record 5 refuses the whole batch, and the unchanged
    // file shows that the records before it were not written either.
    put32(records, size_t(5) * rs + t.db.fieldDescriptor(fMemo)->offset, 1);
    EXPECT_EQ(t.db.appendRecords(records.data(), n), -63);
    EXPECT_EQ(t.db.appendRecords(nullptr, 1), -63);
    EXPECT_EQ(t.db.appendRecords(records.data(), -1), -63);
    EXPECT_EQ(readAll(t.path), before);
}

// The second handle opens while the file is empty, yet its append lands at number 1, so the count
// is taken from the file and not remembered from the opening. Values and removals must cross
// between the handles in the same way, without a reopen.
TEST(Records, TwoHandlesOnOneFileSeeEachOthersChanges) {
    StaffDb t;
    Database other;
    ASSERT_EQ(other.open(options(t.path)), 0);
    ASSERT_EQ(t.db.appendRecord(), 0);
    ASSERT_EQ(other.appendRecord(), 0);
    EXPECT_EQ(other.currentRecord, 1);
    int32_t age = 41;
    other.currentRecord = 0;
    ASSERT_EQ(other.writeField(2, &age, 4), 0);
    EXPECT_EQ(readInt(t.db, 0, 2), 41);
    EXPECT_EQ(t.ids(), (std::vector<int32_t>{1, 2}));
    ASSERT_EQ(t.db.deleteRecords(0, 1), 0);
    int n = 0;
    ASSERT_EQ(other.recordCount(&n), 0);
    EXPECT_EQ(n, 1);
}

TEST(Records, LocksHeldElsewhereRefuseAtOnceButTheCountWaits) {
    StaffDb t;
    t.fill(2);
    Database other;
    ASSERT_EQ(other.open(options(t.path)), 0);
    ASSERT_EQ(other.lockRecord(1), 0);
    int32_t age = 7;
    t.db.currentRecord = 1;
    EXPECT_EQ(t.db.writeField(2, &age, 4), -13);
    std::string v;
    EXPECT_EQ(t.db.readField(2, &v), -13);
    t.db.currentRecord = 0;
    EXPECT_EQ(t.db.writeField(2, &age, 4), 0);  // only record 1 is held
    EXPECT_EQ(t.db.deleteRecords(0, 1), -13);   // needs every byte
    EXPECT_EQ(t.db.emptyDatabase(), -13);
    ASSERT_EQ(other.unlockRecord(1), 0);

    // The count lock: append refuses at once, recordCount waits for it (up to 2 s).
    ASSERT_EQ(other.lockPosition(16), 0);
    EXPECT_EQ(t.db.appendRecord(), -13);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(0, other.unlockPosition(16));
    });
    int n = 0;
    EXPECT_EQ(t.db.recordCount(&n), 0);
    release.join();
    EXPECT_EQ(n, 2);
    EXPECT_EQ(engine::lockWaitTime(), 0);

    // An append releases exactly its own two locks: a record lock its caller holds stays held.
    ASSERT_EQ(t.db.lockRecord(0), 0);
    ASSERT_EQ(t.db.appendRecord(), 0);
    EXPECT_EQ(other.lockRecord(0), -13);
    EXPECT_EQ(other.lockRecord(2), 0);
    EXPECT_EQ(other.lockPosition(16), 0);
    ASSERT_EQ(other.unlockRecord(2), 0);
    ASSERT_EQ(other.unlockPosition(16), 0);
    ASSERT_EQ(t.db.unlockRecord(0), 0);
    EXPECT_EQ(other.lockRecord(0), 0);
    ASSERT_EQ(other.unlockRecord(0), 0);
    // And when the caller holds the count lock itself, it keeps it.
    ASSERT_EQ(t.db.lockPosition(16), 0);
    ASSERT_EQ(t.db.appendRecord(), 0);
    EXPECT_EQ(other.lockPosition(16), -13);
    EXPECT_EQ(other.lockRecord(3), 0);
    ASSERT_EQ(t.db.unlockPosition(16), 0);
    EXPECT_EQ(other.lockPosition(16), 0);
}

TEST(Records, AppendToAFileShorterThanItsCountIsRefused) {
    StaffDb t;
    t.fill(3);
    // The stored count still says 3 while the file ends after two records, at 404 + 2 * 56 = 516
    // bytes. Appending at the place the count gives would leave a hole.
    ASSERT_EQ(truncate(t.path.c_str(), StaffDb::kDataStart + 2 * StaffDb::kRecordSize), 0);
    const std::string before = readAll(t.path);
    EXPECT_EQ(t.db.appendRecord(), -10);
    EXPECT_EQ(readAll(t.path), before);
}

// Without byte-range locking (the modes that keep every other opener out) everything works the
// same, memo values included.
TEST(Records, ExclusiveModeWorksWithoutLocks) {
    TestDb t;
    t.db.close();
    engine::OpenOptions o = options(t.path);
    o.shareMode = engine::ShareMode::DenyReadWrite;
    ASSERT_EQ(t.db.open(o), 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(t.db.appendRecord(), 0);
    ASSERT_EQ(writeValue(t.db, 1, fMemo, std::string(1200, 'q')), 0);
    ASSERT_EQ(writeValue(t.db, 2, fBytes, std::string(600, 'b')), 0);
    // Records 1 and 2 move down by one, and their memo and byte-set values must stay attached to
    // them.
    ASSERT_EQ(t.db.deleteRecords(0, 1), 0);
    EXPECT_EQ(readValue(t.db, 0, fMemo), std::string(1200, 'q') + std::string(1, '\0'));
    // Replaces 1200 bytes with a single character, so the accounting check below also covers the
    // blocks that the long value no longer needs.
    ASSERT_EQ(writeValue(t.db, 0, fMemo, "q"), 0);
    EXPECT_EQ(t.count(), 2);
    expectExactAccounting(t.db);
}

// A file that lost its end after it was opened: the scan meets a short read. The removal fails
// and changes nothing: every record that is there stays, and so does the count.
TEST(Records, DeleteMeetingTheEndOfTheFileEarlyChangesNothing) {
    StaffDb t;
    t.fill(10);
    ASSERT_EQ(truncate(t.path.c_str(), StaffDb::kDataStart + 8 * StaffDb::kRecordSize), 0);
    EXPECT_EQ(t.db.deleteRecords(2, 3), -62);
    EXPECT_EQ(t.ids(), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(t.count(), 10);
    EXPECT_EQ(t.db.currentRecord, 0);
}

// A write of moved records that fails once and succeeds when repeated: the removal is whole, so
// it is reported as done.
TEST(Records, DeleteWhoseRepeatedWriteSucceedsReportsSuccess) {
    StaffDb t;
    t.fill(10);
    // The database lock, the count, the one chunk, then its write.
    engine::FaultInjection::failNth(4, -11);
    const int rc = t.db.deleteRecords(2, 3);
    // Cleared before the checks, which use the engine themselves and must not meet a fault.
    engine::FaultInjection::clear();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(t.ids(), (std::vector<int32_t>{1, 2, 6, 7, 8, 9, 10}));
    EXPECT_EQ(t.count(), 7);
    // The file is cut as in an undisturbed delete: 404 + 7 * 56 = 796 bytes.
    EXPECT_EQ(t.fileLength(), StaffDb::kDataStart + 7 * StaffDb::kRecordSize);
}

}  // namespace

namespace {

// Whether this process's journal beside `path` is hot: an operation in flight has saved bytes.
bool journalHot(const std::string& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().find("-journal-") != std::string::npos &&
            readAll(e.path().string()).compare(0, 4, "ZRJ2") == 0)
            return true;
    return false;
}

// Writes of several cells under one database lock are one operation: what each write saved stays
// in the journal until the last unlock, and a failure of any of them (a full disk here, met by a
// memo that needs more blocks) puts back all of them there, the ones before it and after it too.
TEST(Records, WritesUnderOneDatabaseLockLandWholeOrNotAtAll) {
    TestDb t;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(t.db.appendRecord(), 0);
    ASSERT_EQ(writeValue(t.db, 1, fMemo, std::string(100, 'o')), 0);
    const std::string data = readAll(t.path), aux = readAll(t.auxPath());
    for (bool fail : {true, false}) {
        SCOPED_TRACE(fail ? "failing" : "whole");
        ASSERT_EQ(t.db.lockDatabase(), 0);
        ASSERT_EQ(writeValue(t.db, 0, fText, "first"), 0);
        ASSERT_EQ(writeValue(t.db, 1, fMemo, std::string(600, 'm')), 0);
        EXPECT_TRUE(journalHot(t.dir.path()));  // kept past the end of each inner write
        if (fail) engine::FaultInjection::failGrowingWritesFrom(1, ENOSPC);
        const int rc = writeValue(t.db, 2, fMemo, std::string(5000, 'n'));
        engine::FaultInjection::clear();
        EXPECT_EQ(rc, fail ? engine::kDiskFull : 0);
        ASSERT_EQ(writeValue(t.db, 2, fInt, bytesOf(int32_t(7))), 0);
        EXPECT_EQ(t.db.unlockDatabase(), rc);
        EXPECT_FALSE(journalHot(t.dir.path()));
        if (fail) {
            EXPECT_EQ(readAll(t.path), data);
            EXPECT_EQ(readAll(t.auxPath()), aux);
        } else {
            EXPECT_EQ(readValue(t.db, 0, fText), std::string("first") + '\0');
            EXPECT_EQ(readValue(t.db, 2, fMemo), std::string(5000, 'n') + '\0');
            EXPECT_EQ(readValue(t.db, 2, fInt), bytesOf(int32_t(7)));
        }
    }
}

// A failed write whose putting back fails too: the open keeps its locks over the hot journal and
// refuses the next write with the code of that failure, trying the putting back again at its end.
// Closed while the putting back still fails, it leaves the journal, and the next opener puts the
// file back as it was.
TEST(Records, AFailureThatCannotBePutBackKeepsTheLocksAndTheJournal) {
    for (bool closeAtOnce : {false, true}) {
        SCOPED_TRACE(closeAtOnce ? "closed at once" : "written again");
        int stuck = 0;
        for (long k = 1; k < 60 && !stuck; ++k) {
            TestDb t;
            ASSERT_EQ(t.db.appendRecord(), 0);
            ASSERT_EQ(writeValue(t.db, 0, fMemo, "old"), 0);
            const std::string data = readAll(t.path), aux = readAll(t.auxPath());
            // The memo needs new blocks, which a full disk refuses; the kth operation from
            // there on, which may be one of the putting back, fails as well.
            engine::FaultInjection::failGrowingWritesFrom(1, ENOSPC);
            engine::FaultInjection::failNth(k, engine::kHardwareFault);
            const int rc = writeValue(t.db, 0, fMemo, std::string(3000, 'n'));
            engine::FaultInjection::clear();
            EXPECT_NE(rc, 0) << k;
            if (!t.db.writesRefused()) continue;
            stuck = t.db.writesRefused();
            Database other;
            EXPECT_EQ(other.open(options(t.path)), engine::kLockViolation);  // still held
            if (closeAtOnce) {
                engine::FaultInjection::failNth(1, engine::kHardwareFault);
                t.db.close();
                engine::FaultInjection::clear();
                EXPECT_TRUE(journalHot(t.dir.path()));
            } else {
                EXPECT_EQ(writeValue(t.db, 0, fInt, bytesOf(int32_t(1))), stuck);
                EXPECT_EQ(t.db.writesRefused(), 0);  // put back at that write's end
                EXPECT_EQ(readAll(t.path), data);
                EXPECT_EQ(t.db.appendRecord(), 0);
                t.db.close();
                EXPECT_FALSE(journalHot(t.dir.path()));
                EXPECT_EQ(other.open(options(t.path)), 0);
                EXPECT_EQ(readAll(t.auxPath()), aux);
                continue;
            }
            ASSERT_EQ(other.open(options(t.path)), 0);
            EXPECT_EQ(readAll(t.path), data);
            EXPECT_EQ(readAll(t.auxPath()), aux);
        }
        EXPECT_NE(stuck, 0);
    }
}

// A writer killed while it puts back a failed change, at every file operation in turn: writes of
// several cells under one database lock, the last refused by a full disk; and a removal of the
// first of forty records in pieces of three, whose write of a later piece fails, so its putting
// back moves the pieces written back. The journal it leaves says its writer was putting the
// change back, and the next opener finishes that, so the files are as before the change whatever
// the moment.
TEST(Records, AWriterKilledWhileItPutsBackLeavesTheFilesAsBefore) {
    struct Case {
        const char* name;
        int records;
        std::function<int(Database&)> change;  // its failure is what is expected
        int failure;
    };
    const Case cases[] = {
        {"cells, the last on a full disk", 2,
         [](Database& db) {
             if (db.lockDatabase() != 0) return -1;
             (void)writeValue(db, 0, fText, "changed");
             (void)writeValue(db, 0, fMemo, std::string(900, 'p'));
             engine::FaultInjection::failGrowingWritesFrom(1, ENOSPC);
             const int rc = writeValue(db, 1, fMemo, std::string(6000, 'q'));
             (void)db.unlockDatabase();
             return rc;
         },
         engine::kDiskFull},
        {"a removal moving pieces", 40,
         [](Database& db) {
             engine::setRemovalPiece(3 * size_t(db.recordSize()));
             engine::FaultInjection::failNth(40, engine::kHardwareFault);
             return db.deleteRecords(0, 1);
         },
         engine::kHardwareFault},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int killed = 0, whilePuttingBack = 0;
        for (long k = 1; k < 600; ++k) {
            TestDb t;
            for (int i = 0; i < c.records; ++i)
                ASSERT_EQ(t.db.appendRecord(), 0);
            ASSERT_EQ(writeValue(t.db, 0, fMemo, std::string(700, 'o')), 0);
            t.db.close();
            const std::string data = readAll(t.path), aux = readAll(t.auxPath());
            const pid_t pid = fork();
            if (pid == 0) {
                Database db;
                if (db.open(options(t.path)) != 0) _exit(3);
                engine::FaultInjection::cutPowerAt(k, 0);  // untracked: the process just ends
                const int rc = c.change(db);
                _exit(rc == c.failure ? 0 : 5);
            }
            int status = 0;
            waitpid(pid, &status, 0);
            ASSERT_TRUE(WIFEXITED(status));
            if (WEXITSTATUS(status) == 0) break;  // put back whole before the kill came
            ASSERT_EQ(WEXITSTATUS(status), engine::FaultInjection::kPowerCutExit) << k;
            ++killed;
            for (const auto& e : std::filesystem::directory_iterator(t.dir.path())) {
                const std::string j = readAll(e.path().string());
                if (e.path().filename().string().find("-journal-") != std::string::npos &&
                    j.size() >= 8 && j.compare(0, 4, "ZRJ2") == 0 && (uint8_t(j[7]) & 0x80) != 0)
                    ++whilePuttingBack;
            }
            SCOPED_TRACE(k);
            ASSERT_EQ(t.db.open(options(t.path)), 0);
            t.db.close();
            EXPECT_EQ(readAll(t.path), data);
            EXPECT_EQ(readAll(t.auxPath()), aux);
            if (HasFailure()) return;
        }
        EXPECT_GT(killed, 0);
        EXPECT_GT(whilePuttingBack, 0);
        std::printf("%s: %d kills, %d while the writer put its change back\n", c.name, killed,
                    whilePuttingBack);
    }
}

}  // namespace
