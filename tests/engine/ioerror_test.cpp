// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Every record operation run with the Nth file operation failing, for N = 1, 2, 3 ... until it
// succeeds: each failure returns the injected code, and afterwards the file set opens, its
// auxiliary file is consistent with no block left unreferenced, and the records
// are as before the operation (it put back what it wrote), or as after it when only the release of
// a lock failed once the change had landed.
#include <gtest/gtest.h>

#include <functional>

#include "engine/file.h"
#include "engine/index_file.h"
#include "engine/record_cursor.h"
#include "records_fixture.h"

using namespace rectest;
using engine::Database;

namespace {

constexpr int kInjected = -11;  // a hardware input/output error

// Int, Text 20, ByteSet, Memo; or, for passes over several chunks, Int, Text 7996, ByteSet, Memo
// (8012-byte records, 20 to a chunk).
std::vector<engine::FieldSpec> fields(bool wide) {
    return {{"I", FieldType::Int, 0},
            {"T", FieldType::Text, wide ? 7996 : 20},
            {"BS", FieldType::ByteSet, 0},
            {"M", FieldType::Memo, 0}};
}

struct Row {
    int32_t id;
    std::vector<std::string> values;
    bool operator==(const Row&) const = default;
};
using Snapshot = std::vector<Row>;

Snapshot snapshot(Database& db, const std::string& path) {
    Snapshot s;
    int n = 0;
    EXPECT_EQ(db.recordCount(&n), 0);
    std::vector<int32_t> ids = recordIds(path, db.recordSize(), int(db.dataStart()));
    EXPECT_EQ(int(ids.size()), n);
    // Values of the first records only: past them are the bulk-appended blank ones.
    for (int r = 0; r < n && r < int(ids.size()); ++r) {
        Row row{ids[size_t(r)], {}};
        for (int f = 0; f < 4 && r < 100; ++f)
            row.values.push_back(readValue(db, r, f));
        s.push_back(row);
    }
    return s;
}

std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char('a' + (i * 7 + size_t(seed)) % 26);
    return s;
}

// Records 0..n-1 with Int = id, a text, and memo and byte-set values of varied sizes, some freed
// again so that the free list is not empty.
void populate(Database& db, int n) {
    for (int r = 0; r < n; ++r) {
        ASSERT_EQ(db.appendRecord(), 0);
        int32_t v = r + 1;
        ASSERT_EQ(db.writeField(0, &v, 4), 0);
        ASSERT_EQ(writeValue(db, r, 1, "row " + std::to_string(r)), 0);
        ASSERT_EQ(writeValue(db, r, 2, pattern(size_t(200 + 450 * (r % 4)), r)), 0);
        ASSERT_EQ(writeValue(db, r, 3, pattern(size_t(50 + 700 * (r % 3)), r + 9)), 0);
    }
    for (int r = 1; r < n; r += 3)
        ASSERT_EQ(writeValue(db, r, 2, "x"), 0);
}

struct Case {
    const char* name;
    bool wide;
    int records;
    std::function<int(Database&)> op;
    // May the records look like `now` after a failure, given before and the result of success?
    std::function<bool(const Snapshot& before, const Snapshot& after, const Snapshot& now)> partial;
};

std::vector<Case> cases() {
    auto unchanged = [](const Snapshot& b, const Snapshot&, const Snapshot& now) {
        return now == b;
    };
    auto writeCase = [=](const char* name, int record, int field, std::string value) {
        return Case{name, false, 6,
                    [=](Database& db) { return writeValue(db, record, field, value); }, unchanged};
    };
    return {
        {"recordCount", false, 4,
         [](Database& db) {
             int n;
             return db.recordCount(&n);
         },
         unchanged},
        {"appendRecord", false, 4, [](Database& db) { return db.appendRecord(); }, unchanged},
        {"appendRecords", false, 4,
         [](Database& db) {
             // 40,000 records: several writes, each followed by its count update
             std::string block(size_t(40000) * size_t(db.recordSize()), '\0');
             return db.appendRecords(block.data(), 40000);
         },
         [](const Snapshot& b, const Snapshot& a, const Snapshot& now) {
             return now.size() >= b.size() && now.size() < a.size() &&
                    std::equal(now.begin(), now.end(), a.begin());
         }},
        {"readField memo", false, 6,
         [](Database& db) {
             std::string v;
             db.currentRecord = 2;
             return db.readField(3, &v);
         },
         unchanged},
        {"readField int", false, 6,
         [](Database& db) {
             std::string v;
             db.currentRecord = 5;
             return db.readField(0, &v);
         },
         unchanged},
        writeCase("writeField int", 3, 0, std::string("\x07\x00\x00\x00", 4)),
        writeCase("writeField text", 3, 1, "new text"),
        writeCase("writeField memo longer", 0, 3, pattern(2600, 1)),
        writeCase("writeField memo shorter", 2, 3, "short"),
        writeCase("writeField memo emptied", 1, 3, ""),
        // In the blocks it has: one, and three.
        writeCase("writeField memo of one block rewritten", 0, 3, pattern(400, 4)),
        writeCase("writeField memo rewritten in its blocks", 2, 3, pattern(1300, 5)),
        writeCase("writeField byte set from empty", 5, 2, pattern(1300, 2)),
        writeCase("writeField byte set over the free list", 1, 2, pattern(1700, 3)),
        // A failed operation puts back what it wrote: nothing is left half done.
        {"deleteRecords range", false, 6, [](Database& db) { return db.deleteRecords(1, 2); },
         unchanged},
        {"deleteRecords over several chunks", true, 70,
         [](Database& db) { return db.deleteRecords(3, 2); }, unchanged},
        {"emptyDatabase", false, 6, [](Database& db) { return db.emptyDatabase(); }, unchanged},
    };
}

TEST(IoError, EveryOperationFailingAtEveryFileOperation) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // The state the operation should reach.
        Snapshot before, after;
        std::string data, aux;  // the files before the operation
        long operations = 0;
        {
            TestDb t(fields(c.wide));
            ASSERT_NO_FATAL_FAILURE(populate(t.db, c.records));
            t.db.close();
            data = readAll(t.path);
            aux = readAll(t.auxPath());
            ASSERT_EQ(t.db.open(options(t.path)), 0);
            before = snapshot(t.db, t.path);
            long start = engine::FaultInjection::operations();
            ASSERT_EQ(c.op(t.db), 0);
            operations = engine::FaultInjection::operations() - start;
            ASSERT_EQ(t.reopen(), 0);
            after = snapshot(t.db, t.path);
        }
        int failures = 0;
        for (long nth = 1; nth <= operations + 1; ++nth) {
            SCOPED_TRACE("failing file operation " + std::to_string(nth) + " of " +
                         std::to_string(operations));
            // The same starting files, copied rather than made again.
            TestDb t(fields(c.wide));
            t.db.close();
            writeAll(t.path, data);
            writeAll(t.auxPath(), aux);
            ASSERT_EQ(t.db.open(options(t.path)), 0);
            engine::FaultInjection::failNth(nth, kInjected);
            int rc = c.op(t.db);
            engine::FaultInjection::clear();
            ASSERT_EQ(t.reopen(), 0);
            Snapshot now = snapshot(t.db, t.path);
            engine::AuxFile::Report r = auxReport(t.db);
            EXPECT_TRUE(r.clean()) << (r.problems.empty() ? "" : r.problems.front());
            EXPECT_EQ(r.unreferenced, 0);  // a failure gives its new blocks back too
            if (rc == 0) {
                // Only a failure the operation may ignore (releasing a lock it took over the
                // whole file) lets it succeed; past the last operation nothing fails.
                EXPECT_EQ(now, after);
            } else {
                ++failures;
                EXPECT_EQ(rc, kInjected);
                EXPECT_TRUE(now == before || now == after || c.partial(before, after, now))
                    << "records after the failure are neither as before nor as after";
            }
            if (nth == operations + 1) {
                EXPECT_EQ(rc, 0);
            }
            if (::testing::Test::HasFailure()) return;
        }
        EXPECT_GT(failures, 0);
    }
}

// A lock that cannot be released fails the operation like any other file error, also after its
// changes are made: the caller learns that the file may stay locked. Each case fails the file
// operation `nth` of `op` (counted from 1; -1 is its last), which is the release named.
TEST(IoError, AFailedReleaseOfALockIsReported) {
    std::unique_ptr<engine::RecordCursor> cursor;
    struct Case {
        const char* name;
        long nth;
        std::function<void(Database&)> before;  // run before the failure is armed
        std::function<int(Database&)> op;
        std::function<void(Database&)> after;  // checks once the failure is reported
    };
    const auto nothing = [](Database&) {};
    const Case cases[] = {
        {"unlockDatabase, the whole-file range", 1,
         [](Database& db) { ASSERT_EQ(0, db.lockDatabase()); },
         [](Database& db) { return db.unlockDatabase(); }, nothing},
        {"RecordCursor::finish", 1,
         [&](Database& db) {
             cursor = std::make_unique<engine::RecordCursor>(db);
             ASSERT_EQ(0, cursor->start());
         },
         [&](Database&) { return cursor->finish(); }, nothing},
        {"RecordCursor::start letting go of an unfinished run", 1,
         [&](Database& db) {
             cursor = std::make_unique<engine::RecordCursor>(db);
             ASSERT_EQ(0, cursor->start());
         },
         [&](Database&) { return cursor->start(); }, nothing},
        {"AuxFile::check", -1, nothing,
         [](Database& db) {
             engine::AuxFile::Report r;
             return engine::AuxFile(db).check(&r);
         },
         nothing},
        {"IndexSet::rebuildIndex", -1, nothing,
         [](Database& db) { return db.indexes().rebuildIndex(db, 0); }, nothing},
        {"IndexSet::resetIndex", -1, nothing,
         [](Database& db) { return db.indexes().resetIndex(db, 0); }, nothing},
        // The record's lock, the read of its identifier (another record's: it moved), the release:
        // the write does not go on to look for the record while the lock may still be held.
        {"writeFieldOf a moved record", 3, [](Database& db) { db.currentRecord = 2; },
         [](Database& db) {
             const int32_t v = 99;
             return db.writeFieldOf(1, 0, &v, 4);  // RecordId 1 is record 0
         },
         [](Database& db) { EXPECT_EQ(readInt(db, 0, 0), 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        long operations = 0;
        for (bool failing : {false, true}) {
            TestDb t(fields(false));
            struct Drop {  // the cursor goes before the database it reads
                std::unique_ptr<engine::RecordCursor>& c;
                ~Drop() { c.reset(); }
            } drop{cursor};
            ASSERT_NO_FATAL_FAILURE(populate(t.db, 3));
            engine::IndexDefinition def;
            def.fields = {"I"};
            ASSERT_EQ(0, engine::createIndexFile(t.db, t.dir.file("i.ZNX"), def));
            engine::OpenOptions o = options(t.path);
            o.indexFiles = {"i"};
            t.db.close();
            ASSERT_EQ(0, t.db.open(o));
            ASSERT_NO_FATAL_FAILURE(c.before(t.db));
            const long start = engine::FaultInjection::operations();
            if (failing)
                engine::FaultInjection::failNth(c.nth > 0 ? c.nth : operations + 1 + c.nth,
                                                kInjected);
            const int rc = c.op(t.db);
            engine::FaultInjection::clear();
            if (!failing) {
                ASSERT_EQ(rc, 0);
                operations = engine::FaultInjection::operations() - start;
                ASSERT_GE(operations, c.nth);
            } else {
                EXPECT_EQ(rc, kInjected);
                c.after(t.db);
            }
        }
    }
}

}  // namespace
