// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The whole-record append and the writes that follow a record by its RecordId when another opener
// has moved it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_fixture.h"
#include "core_process.h"
#include "engine/aux_file.h"
#include "engine/byte_order.h"
#include "engine/data_format.h"
#include "engine/database.h"
#include "engine/errors.h"
#include "engine/file.h"

namespace {

using coretest::openOptions;
using coretest::readAll;
using coretest::TempDir;
using engine::FieldType;

// Gives the four bytes that appendRecordWith takes for an Int field and readField gives back, so
// results can be compared as plain strings.
std::string i32(int32_t v) {
    std::string s(4, '\0');
    engine::le::put32(reinterpret_cast<unsigned char*>(s.data()), v);
    return s;
}

std::string f64(double v) {
    std::string s(8, '\0');
    engine::le::putDouble(reinterpret_cast<unsigned char*>(s.data()), v);
    return s;
}

// Each test starts with an empty file that has one field of each of six types, and the tests name
// them by index: 0 text of six characters, 1 int, 2 bool, 3 date, 4 memo, 5 byte set. db is
// declared after dir, so it is destroyed before the directory object.
class RecordIdentity : public ::testing::Test {
  protected:
    TempDir dir;
    std::string path;
    engine::Database db;

    void SetUp() override {
        path = dir.file("t.zdb");
        ASSERT_EQ(engine::createDatabase(path, {{"name", FieldType::Text, 6},
                                                {"n", FieldType::Int, 0},
                                                {"ok", FieldType::Bool, 0},
                                                {"at", FieldType::DateTime, 0},
                                                {"note", FieldType::Memo, 0},
                                                {"raw", FieldType::ByteSet, 0}}),
                  0);
        ASSERT_EQ(db.open(openOptions(path)), 0);
    }
    // Moves db.currentRecord to the row as a side effect, so a test that checks currentRecord has
    // to do so before its first call here.
    std::string field(int row, int f) {
        db.currentRecord = row;
        std::string v;
        EXPECT_EQ(db.readField(f, &v), 0);
        return v;
    }
    engine::AuxFile::Report aux() {
        engine::AuxFile::Report r;
        EXPECT_EQ(engine::AuxFile(db).check(&r), 0);
        return r;
    }
    // Appends records tagged 1..n in field n.
    void appendTagged(int n) {
        // Starting from an empty file, tag i lands at row i - 1, and its name starts with 'r',
        // which the later checks on untouched rows rely on.
        for (int i = 1; i <= n; ++i)
            ASSERT_EQ(db.appendRecordWith({"r" + std::to_string(i), i32(i)}), 0);
    }
};

TEST_F(RecordIdentity, AppendWritesEveryValueInOneStep) {
    const std::string memo = std::string(1200, 'm');  // three blocks
    int row = -1;
    engine::RecordId id = 0;
    // A blank record goes first, so that the row (1) and the identifier (2) expected below belong
    // to a second record.
    ASSERT_EQ(db.appendRecord(), 0);
    ASSERT_EQ(db.appendRecordWith(
                  {std::string("abcdefgh", 8), i32(-7), std::string("\0\xFF", 2), f64(45000.5),
                   memo + std::string("\0tail", 5), std::string("\0\1\0", 3)},
                  &row, &id),
              0);
    EXPECT_EQ(row, 1);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(db.currentRecord, 1);
    EXPECT_EQ(field(1, 0), std::string("abcdef\0", 7));  // cut to the field, as writeField does
    EXPECT_EQ(field(1, 1), i32(-7));
    // One nonzero byte of the two is enough: 00 FF comes back as FF FF.
    EXPECT_EQ(field(1, 2), std::string("\xFF\xFF", 2));
    EXPECT_EQ(field(1, 3), f64(45000.5));
    // A memo ends at its first zero byte, so "tail" is dropped, while the byte set below keeps its
    // zeros.
    EXPECT_EQ(field(1, 4), memo + std::string(1, '\0'));
    EXPECT_EQ(field(1, 5), std::string("\0\1\0", 3));
    // Three blocks for the memo and one for the byte set.
    EXPECT_EQ(aux().valueBlocks, 4);

    // Fewer values than fields: the rest stay as a blank record has them.
    ASSERT_EQ(db.appendRecordWith({"x"}, &row, &id), 0);
    EXPECT_EQ(row, 2);
    EXPECT_EQ(field(2, 1), i32(0));
    EXPECT_EQ(field(2, 4), std::string(1, '\0'));

    // readField with the identifier gives the same value.
    std::string value;
    engine::RecordId seen = 0;
    db.currentRecord = 1;
    ASSERT_EQ(db.readField(4, &value, &seen), 0);
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(value, memo + std::string(1, '\0'));
}

TEST_F(RecordIdentity, RefusedAppendLeavesTheFileSetAsItWas) {
    appendTagged(2);
    const std::string data = readAll(path), auxBytes = readAll(dir.file("t.ZDT"));
    const std::string memo(900, 'q');
    struct Case {
        const char* what;
        std::vector<std::string> values;
        int code;
    };
    // Each row breaks one rule: an int takes 4 bytes, a bool 2, a date 8, and there are six fields
    // for the seven values. The short date comes with a valid memo, so the refusal must leave no
    // trace of that memo in the auxiliary file either.
    const std::vector<Case> cases = {
        {"short int", {"a", std::string(3, '\0')}, engine::kFieldWriteFailed},
        {"one-byte bool", {"a", i32(1), std::string(1, '\1')}, engine::kFieldWriteFailed},
        {"short date beside a memo",
         {"a", i32(1), std::string(2, '\0'), std::string(7, '\0'), memo},
         engine::kFieldWriteFailed},
        {"too many values", std::vector<std::string>(7, ""), engine::kNoSuchField},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(db.appendRecordWith(c.values), c.code) << c.what;
        EXPECT_EQ(readAll(path), data) << c.what;
        EXPECT_EQ(readAll(dir.file("t.ZDT")), auxBytes) << c.what;
    }
    // The count lock held by another process: the memo blocks written first are given back.
    engine::setLockWaitTime(0);
    // With no lock wait the append fails at once instead of waiting for the holder. The holder's
    // result is checked first, because without its lock the append would have no reason to fail.
    coretest::OtherProcess holder(openOptions(path), [](engine::Database& other) {
        return other.lockPosition(engine::format::kOffRecordCount);
    });
    ASSERT_EQ(holder.result(), 0);
    EXPECT_NE(db.appendRecordWith({"a", i32(1), std::string(2, '\0'), f64(1), memo}), 0);
    holder.finish();
    int count = 0;
    ASSERT_EQ(db.recordCount(&count), 0);
    EXPECT_EQ(count, 2);
    const engine::AuxFile::Report r = aux();
    // The two tagged records have no memo or byte set, so a block in use here could only come from
    // the refused append.
    EXPECT_EQ(r.valueBlocks, 0);
    EXPECT_EQ(r.unreferenced, 0);
    EXPECT_TRUE(r.clean());
}

// Another open removes records while this one holds an identifier and a row number for it.
TEST_F(RecordIdentity, WriteFollowsItsRecordOrIsRefused) {
    struct Case {
        const char* what;
        int removeFirst, removeCount;  // by the other open, before the write
        int tag;                       // the record written (its row was tag - 1)
        int landsAt;                   // row it is written at, -1 refused
    };
    // Rows count from 0: tag 4 sits at row 3, so removing row 0 brings it to row 2, while removing
    // three rows from row 2 takes tags 3, 4 and 5 and the write has no record left.
    const Case cases[] = {
        {"not moved", 0, 0, 4, 3},
        {"moved by one", 0, 1, 4, 2},
        {"moved by three, row now past the end", 0, 3, 5, 1},
        {"a later record removed", 5, 2, 3, 2},
        {"removed itself", 2, 3, 4, -1},
        {"all removed", 0, 8, 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(db.emptyDatabase(), 0);
        appendTagged(8);
        db.currentRecord = c.tag - 1;
        engine::RecordId id = 0;
        std::string value;
        ASSERT_EQ(db.readField(1, &value, &id), 0);
        {
            engine::Database other;
            ASSERT_EQ(other.open(openOptions(path)), 0);
            ASSERT_EQ(other.deleteRecords(c.removeFirst, c.removeCount), 0);
        }
        // Taken after the removal, so the comparison for a refused write covers that write alone.
        const std::string before = readAll(path);
        // The row is the one from before the removal, stale in the cases that move the record;
        // only the identifier still tells which record is meant.
        db.currentRecord = c.tag - 1;
        const int rc = db.writeFieldOf(id, 0, "new", 4);
        if (c.landsAt < 0) {
            EXPECT_EQ(rc, engine::kNoSuchRecord);
            EXPECT_EQ(readAll(path), before);
            continue;
        }
        ASSERT_EQ(rc, 0);
        // A write that succeeds also moves currentRecord to the row where the record was found.
        EXPECT_EQ(db.currentRecord, c.landsAt);
        EXPECT_EQ(field(c.landsAt, 0), std::string("new\0", 4));
        EXPECT_EQ(field(c.landsAt, 1), i32(c.tag));
        int count = 0;
        ASSERT_EQ(db.recordCount(&count), 0);
        // The tag showed that the right record was written; this shows that no other was, as their
        // names still start with 'r'.
        for (int row = 0; row < count; ++row)
            EXPECT_EQ(field(row, 0)[0], row == c.landsAt ? 'n' : 'r') << "row " << row;
    }
}

}  // namespace
