// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// A file system without byte-range locks, or one that loses a lock: a register is never shared
// for writing there without the locks that keep two writers apart.
#include <gtest/gtest.h>

#include <cerrno>

#include "engine/database.h"
#include "engine/errors.h"
#include "engine/file.h"
#include "tests/binding/temp_dir.h"

namespace engine {
namespace {

// The database is created while locks still work, and each test then makes them fail with an error
// of its choice. One handle is shared by the steps of a test.
class NoLocking : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.path() + "/shared.zdb";
        ASSERT_EQ(
            createDatabase(path_, {{"name", FieldType::Text, 10}, {"memo", FieldType::Memo, 0}}),
            0);
    }
    // The injected failure is global state. Clearing it here also covers a test that an ASSERT
    // ended early, so the next one starts with working locks.
    void TearDown() override { FaultInjection::clear(); }

    int openWith(bool readOnly, ShareMode mode) {
        OpenOptions options;
        options.path = path_;
        options.readOnly = readOnly;
        options.shareMode = mode;
        return db_.open(options);
    }

    binding::testing::TempDir dir_;
    std::string path_;
    Database db_;
};

// DenyReadWrite is left out of the modes because it keeps other openers out and needs no locks;
// the next test covers it.
TEST_F(NoLocking, SharedWritingIsRefusedNamingTheFileSystem) {
    for (int e : {EOPNOTSUPP, ENOSYS, ENOLCK}) {
        SCOPED_TRACE(e);
        FaultInjection::failLocksWith(e);
        for (ShareMode mode : {ShareMode::DenyNone, ShareMode::DenyRead, ShareMode::DenyWrite}) {
            EXPECT_EQ(openWith(false, mode), kLockFailed);
            const FileFailure* why = lastFileFailure();
            ASSERT_NE(why, nullptr);
            EXPECT_EQ(why->systemError, e);
            EXPECT_FALSE(why->fileSystem.empty());
            EXPECT_NE(why->path.find("shared.zdb"), std::string::npos);
        }
        // A refused opening must not leave the handle half open, as the next round uses it again.
        EXPECT_FALSE(db_.isOpen());
    }
}

TEST_F(NoLocking, ReadersAndTheSoleWriterStillWork) {
    FaultInjection::failLocksWith(EOPNOTSUPP);
    // A reader may share the file without locks, since it cannot harm another writer's data.
    ASSERT_EQ(openWith(true, ShareMode::DenyNone), 0);
    int count = -1;
    EXPECT_EQ(db_.recordCount(&count), 0);
    EXPECT_EQ(count, 0);
    db_.close();

    ASSERT_EQ(openWith(false, ShareMode::DenyReadWrite), 0);
    ASSERT_EQ(db_.appendRecord(), 0);
    EXPECT_EQ(db_.recordCount(&count), 0);
    EXPECT_EQ(count, 1);
    db_.close();

    // And a new register can be made there.
    EXPECT_EQ(createDatabase(dir_.path() + "/new.zdb", {{"name", FieldType::Text, 10}}), 0);
}

TEST_F(NoLocking, ALostLockFailsTheOperationAndNothingIsReportedDone) {
    // Opened while locks work, because a shared opening for writing would be refused otherwise.
    // The failure begins in the middle of the session.
    ASSERT_EQ(openWith(false, ShareMode::DenyNone), 0);
    ASSERT_EQ(db_.appendRecord(), 0);
    FaultInjection::failLocksWith(ENOLCK);
    EXPECT_NE(db_.appendRecord(), 0);
    // A valid record, so the refusals below come from the lock and not from the position.
    db_.currentRecord = 0;
    EXPECT_NE(db_.writeField(0, "abc", 4), 0);
    EXPECT_NE(db_.deleteRecords(0, 1), 0);
    // Locks must work again before the state is read back. One record with an empty name shows
    // that the failed append, write and delete all left no trace.
    FaultInjection::clear();
    int count = -1;
    EXPECT_EQ(db_.recordCount(&count), 0);
    EXPECT_EQ(count, 1);
    std::string value;
    db_.currentRecord = 0;
    ASSERT_EQ(db_.readField(0, &value), 0);
    EXPECT_EQ(value, std::string(1, '\0'));
}

// The server of a network file system gone (the network cut, the mount helper ended): whichever
// file operation of an addition meets it, the failure is named as a lost connection with the
// file and the system's reason, and once the folder answers the register opens again, with the
// record added or not at all.
TEST_F(NoLocking, ALostConnectionIsNamedAtEveryFileOperation) {
    for (int e : {ENOTCONN, EBADFD, ESTALE, EIO, ENOLCK}) {
        SCOPED_TRACE(e);
        int failures = 0;
        for (long n = 1;; ++n) {
            ASSERT_EQ(openWith(false, ShareMode::DenyNone), 0);
            int before = -1;
            ASSERT_EQ(db_.recordCount(&before), 0);
            clearLostConnection();
            FaultInjection::failNthWithError(n, e, "fuse.glusterfs");
            int rc = db_.appendRecord();
            if (rc == 0) {
                db_.currentRecord = before;
                rc = db_.writeField(0, "abc", 4);
            }
            FaultInjection::clear();
            if (rc == 0 && !lastLostConnection()) {
                db_.close();
                break;
            }
            ASSERT_NE(rc, 0) << "operation " << n << " failed unseen";
            ++failures;
            const LostConnection* lost = lastLostConnection();
            ASSERT_NE(lost, nullptr) << "operation " << n;
            EXPECT_EQ(lost->systemError, e);
            EXPECT_EQ(lost->fileSystem, "fuse.glusterfs");
            EXPECT_NE(lost->path.find("shared.zdb"), std::string::npos);
            db_.close();
            ASSERT_EQ(openWith(false, ShareMode::DenyNone), 0) << "operation " << n;
            int after = -1;
            ASSERT_EQ(db_.recordCount(&after), 0);
            EXPECT_TRUE(after == before || after == before + 1) << before << " -> " << after;
            db_.close();
        }
        EXPECT_GT(failures, 3);
    }
}

// An input/output error or a refused lock on a local disk is no network's doing.
TEST_F(NoLocking, ALocalErrorIsNoLostConnection) {
    ASSERT_EQ(openWith(false, ShareMode::DenyNone), 0);
    for (int e : {EIO, ENOLCK}) {
        clearLostConnection();
        FaultInjection::failNthWithError(1, e);
        EXPECT_NE(db_.appendRecord(), 0);
        FaultInjection::clear();
        EXPECT_EQ(lastLostConnection(), nullptr) << e;
    }
}

}  // namespace
}  // namespace engine
