// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include <gtest/gtest.h>

#include "core_fixture.h"
#include "core_process.h"
#include "engine/database.h"
#include "engine/file.h"

using namespace coretest;
using engine::Database;

namespace {

// Sets the wait time for one scope. The destructor puts back 0, not the earlier value, so nesting
// two of these would end the outer wait early.
struct LockWait {
    explicit LockWait(int ms) { engine::setLockWaitTime(ms); }
    ~LockWait() { engine::setLockWaitTime(0); }
};

class Locks : public ::testing::Test {
  protected:
    void SetUp() override {
        path = makeDatabase(dir, "locks", staffFields(), 8);
        ASSERT_FALSE(path.empty());
        ASSERT_EQ(a.open(openOptions(path)), 0);
        ASSERT_EQ(b.open(openOptions(path)), 0);
    }
    TempDir dir;
    std::string path;
    Database a, b;  // two opens of one file in this process, like the program's two windows
};

}  // namespace

TEST_F(Locks, RecordLockConflictsWithAnotherProcess) {
    b.close();
    // The callback runs on the other process's own Database, and result() hands back its return
    // code; the lock stays held until finish().
    OtherProcess other(openOptions(path), [](Database& db) { return db.lockRecord(3); });
    ASSERT_EQ(other.result(), 0);
    EXPECT_EQ(a.lockRecord(3), -13);  // at once: LockWaitTime is 0
    EXPECT_EQ(a.lockRecord(2), 0);
    EXPECT_EQ(a.lockPosition(16), 0);
    EXPECT_EQ(a.lockDatabase(), -13);
    EXPECT_EQ(a.lockRecord(4), 0) << "a failed database lock must leave the nesting at 0";
    Database c;
    EXPECT_EQ(c.open(openOptions(path)), -13) << "opening locks the whole file";
    EXPECT_EQ(c.open(openOptions(path, true)), -13);
    other.finish();
    EXPECT_EQ(a.lockRecord(3), 0);
    // By now a holds records 2, 3 and 4 and position 16, so the whole-file lock of an open still
    // meets a conflict, even a read-only one.
    EXPECT_EQ(c.open(openOptions(path, true)), -13) << "this process's own locks still count";
}

// Field operations lock the record's first byte for their duration, so they fail at once while
// another process holds it, and work again the moment it lets go.
TEST_F(Locks, FieldWritesMeetAnotherProcesssRecordLock) {
    b.close();
    OtherProcess other(openOptions(path), [](Database& db) { return db.lockRecord(3); });
    ASSERT_EQ(other.result(), 0);
    const int32_t age = 30;
    // Field calls take no record number; they work on currentRecord, so it must be set before each
    // group of calls.
    a.currentRecord = 3;
    EXPECT_EQ(a.writeField(2, &age, 4), -13);
    std::string value;
    EXPECT_EQ(a.readField(2, &value), -13);
    a.currentRecord = 4;
    EXPECT_EQ(a.writeField(2, &age, 4), 0);
    other.finish();
    a.currentRecord = 3;
    EXPECT_EQ(a.writeField(2, &age, 4), 0);
    ASSERT_EQ(a.readField(2, &value), 0);
    EXPECT_EQ(value, std::string(reinterpret_cast<const char*>(&age), 4));
}

// Plain POSIX record locks belong to the process and would not conflict between these two opens,
// so the engine has to tell its opens apart.
TEST_F(Locks, TwoOpensInOneProcessConflict) {
    ASSERT_EQ(a.lockRecord(1), 0);
    EXPECT_EQ(b.lockRecord(1), -13);
    EXPECT_EQ(b.lockRecord(0), 0);
    EXPECT_EQ(a.lockRecord(0), -13);
    a.close();  // closing releases what it held
    EXPECT_EQ(b.lockRecord(1), 0);
}

// Locks are counted per position: two locks need two unlocks. The count runs 2, 1, 0 here, b gets
// the record at 0, and a third unlock reports -29.
TEST_F(Locks, PositionLocksNest) {
    ASSERT_EQ(a.lockRecord(3), 0);
    ASSERT_EQ(a.lockRecord(3), 0);
    EXPECT_EQ(a.unlockRecord(3), 0);
    EXPECT_EQ(b.lockRecord(3), -13) << "one unlock of two locks keeps the lock";
    EXPECT_EQ(a.unlockRecord(3), 0);
    EXPECT_EQ(a.unlockRecord(3), -29);
    EXPECT_EQ(b.lockRecord(3), 0);
    EXPECT_EQ(b.unlockRecord(3), 0);

    // A negative record is a bad argument when locking, but when unlocking it is just one more
    // position that is not held.
    EXPECT_EQ(a.lockRecord(-1), -28);
    EXPECT_EQ(a.unlockRecord(-1), -29);
    EXPECT_EQ(a.unlockRecord(7), -29);
    EXPECT_EQ(a.unlockPosition(16), -29);
    EXPECT_EQ(a.lockPosition(16), 0);
    EXPECT_EQ(b.lockPosition(16), -13);
    EXPECT_EQ(a.unlockPosition(16), 0);
    EXPECT_EQ(b.lockPosition(16), 0);
}

// The database lock has to go around record 2, which the same object already holds, and must give
// that record back as a separate lock afterwards.
TEST_F(Locks, DatabaseLockSplitsAroundHeldPositions) {
    ASSERT_EQ(a.lockRecord(2), 0);
    ASSERT_EQ(a.lockDatabase(), 0);
    EXPECT_EQ(b.lockRecord(1), -13);
    EXPECT_EQ(b.lockRecord(2), -13);
    EXPECT_EQ(b.lockPosition(16), -13);
    EXPECT_EQ(b.lockRecord(100000), -13) << "past the end of the file is still locked";
    // Inside the database lock position locks change nothing.
    EXPECT_EQ(a.lockRecord(5), 0);
    // Reports success but releases nothing, because the database lock is on; record 2 is still
    // refused to b further down and needs another unlock.
    EXPECT_EQ(a.unlockRecord(2), 0);
    ASSERT_EQ(a.lockDatabase(), 0);  // nested
    ASSERT_EQ(a.unlockDatabase(), 0);
    EXPECT_EQ(b.lockRecord(1), -13) << "still held after the inner unlock";
    ASSERT_EQ(a.unlockDatabase(), 0);
    EXPECT_EQ(a.unlockDatabase(), -29);
    EXPECT_EQ(b.lockRecord(1), 0);
    EXPECT_EQ(b.lockRecord(5), 0) << "record 5 was never really locked";
    EXPECT_EQ(b.lockRecord(2), -13) << "the held position survived the database lock";
    EXPECT_EQ(a.unlockRecord(2), 0);
    EXPECT_EQ(b.lockRecord(2), 0);
}

// b's lock on record 5 stops a halfway. Record 0 and position 16 lie before it, so b can lock them
// only if a gave back the ranges it had already taken.
TEST_F(Locks, FailedDatabaseLockReleasesWhatItTook) {
    ASSERT_EQ(b.lockRecord(5), 0);
    EXPECT_EQ(a.lockDatabase(), -13);
    EXPECT_EQ(b.lockRecord(0), 0) << "ranges before the conflict were released";
    EXPECT_EQ(b.lockPosition(16), 0);
    EXPECT_EQ(a.unlockDatabase(), -29);
    b.close();
    EXPECT_EQ(a.lockDatabase(), 0);
    EXPECT_EQ(a.unlockDatabase(), 0);
}

// With the file closed to everyone else, record locks succeed without being recorded, yet a
// negative record is still rejected.
TEST(LockModes, ExclusiveModesTakeNoByteRangeLocks) {
    TempDir dir;
    std::string path = makeDatabase(dir, "x", staffFields(), 4);
    for (engine::ShareMode mode : {engine::ShareMode::DenyRead, engine::ShareMode::DenyReadWrite,
                                   static_cast<engine::ShareMode>(7)}) {
        Database db;
        engine::OpenOptions o = openOptions(path);
        o.shareMode = mode;
        ASSERT_EQ(db.open(o), 0);
        EXPECT_EQ(db.lockRecord(1), 0);
        EXPECT_EQ(db.unlockRecord(3), 0) << "nothing is tracked, nothing can be missing";
        EXPECT_EQ(db.lockDatabase(), 0);
        EXPECT_EQ(db.unlockDatabase(), 0);
        EXPECT_EQ(db.unlockDatabase(), -29) << "the base nesting of these modes cannot be undone";
        EXPECT_EQ(db.lockRecord(-1), -28);
        // Without a callback, result() is the outcome of the open itself.
        OtherProcess other(openOptions(path, true), nullptr);
        EXPECT_EQ(other.result(), -12) << "nobody else may open it at all";
    }
}

TEST(LockWaitTime, RetriesWhileAllowed) {
    TempDir dir;
    std::string path = makeDatabase(dir, "w", staffFields(), 4);
    Database db;
    ASSERT_EQ(db.open(openOptions(path)), 0);
    {
        OtherProcess holder(openOptions(path), [](Database& d) { return d.lockRecord(2); });
        ASSERT_EQ(holder.result(), 0);
        LockWait wait(60);
        EXPECT_EQ(db.lockRecord(2), -13) << "gives up once the wait is over";
    }
    {
        // The holder lets go by itself a little later; an unlimited wait gets the lock.
        OtherProcess holder(
            openOptions(path), [](Database& d) { return d.lockRecord(2); }, 100);
        ASSERT_EQ(holder.result(), 0);
        // With the wait at 0 this must fail, which proves the holder still has the record before
        // the unlimited wait starts.
        ASSERT_EQ(db.lockRecord(2), -13);
        LockWait wait(-1);
        EXPECT_EQ(db.lockRecord(2), 0);
        EXPECT_EQ(db.unlockRecord(2), 0);
    }
    {
        engine::OpenOptions exclusive = openOptions(path);
        exclusive.shareMode = engine::ShareMode::DenyReadWrite;
        // db has to let go first, or the holder's exclusive open would itself be refused.
        db.close();
        OtherProcess holder(exclusive, nullptr, 100);
        ASSERT_EQ(holder.result(), 0);
        ASSERT_EQ(db.open(openOptions(path)), -12);
        LockWait wait(10000);
        EXPECT_EQ(db.open(openOptions(path)), 0) << "opening is retried too";
    }
}
