// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Real processes sharing one file: concurrent appends get distinct slots and identifiers, and a
// reader beside them never sees a count that runs ahead of the records written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>
#include <algorithm>
#include <atomic>

#include "records_fixture.h"

using namespace rectest;
using engine::Database;

namespace {

constexpr int kWriters = 8;
constexpr int kPerWriter = 2000;

// LockWaitTime stays 0, so a lock another process holds fails at once; like any caller that
// wants to get through, the writers simply try again.
template <class F>
int retrying(F op) {
    for (;;) {
        int rc = op();
        if (rc != -13) return rc;
        sched_yield();
    }
}

int writer(const std::string& path, int number) {
    Database db;
    if (retrying([&] { return db.open(options(path)); })) return 10;
    for (int i = 0; i < kPerWriter; ++i) {
        if (retrying([&] { return db.appendRecord(); })) return 11;
        int32_t tag = number * 100000 + i;  // who wrote it, and in which order
        if (retrying([&] { return db.writeField(2, &tag, 4); })) return 12;
    }
    return 0;
}

// Checks, as often as it can, that the count never names a slot that is not written yet.
int reader(const std::string& path, int stopFd, int dataStart, int recordSize) {
    Database db;
    if (retrying([&] { return db.open(options(path)); })) return 20;
    int raw = ::open(path.c_str(), O_RDONLY);
    if (raw < 0) return 21;
    int checks = 0;
    for (;;) {
        char c;
        bool stop = read(stopFd, &c, 1) == 0;  // closed by the parent once the writers are done
        int n = 0;
        if (retrying([&] { return db.recordCount(&n); })) return 22;
        if (n > 0) {
            unsigned char id[4] = {};
            if (pread(raw, id, 4, dataStart + off_t(n - 1) * recordSize) != 4) return 23;
            if (get32(std::string(reinterpret_cast<char*>(id), 4), 0) <= 0) return 24;
        }
        ++checks;
        if (stop) break;
    }
    ::close(raw);
    return checks > 0 ? 0 : 25;
}

TEST(Process, EightWritersAppendSixteenThousandDistinctRecords) {
    TempDir dir;
    const std::string path = dir.file("shared.ZDB");
    ASSERT_EQ(engine::createDatabase(path, coretest::staffFields()), 0);
    const int rs = 56, dataStart = 116 + 72 * 4;

    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    fcntl(stop[0], F_SETFL, O_NONBLOCK);
    pid_t readerPid = fork();
    ASSERT_GE(readerPid, 0);
    if (readerPid == 0) {
        close(stop[1]);
        _exit(reader(path, stop[0], dataStart, rs));
    }
    close(stop[0]);
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(stop[1]);
            _exit(writer(path, w));
        }
        writers.push_back(pid);
    }
    for (pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    }
    close(stop[1]);
    int status = 0;
    ASSERT_EQ(waitpid(readerPid, &status, 0), readerPid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader status " << status;

    const int total = kWriters * kPerWriter;
    Database db;
    ASSERT_EQ(db.open(options(path)), 0);
    int n = 0, next = 0;
    ASSERT_EQ(db.recordCount(&n, &next), 0);
    EXPECT_EQ(n, total);
    EXPECT_EQ(next, total + 1);
    EXPECT_EQ(int64_t(readAll(path).size()), dataStart + int64_t(total) * rs);
    std::vector<int32_t> ids = recordIds(path, rs, dataStart);
    std::sort(ids.begin(), ids.end());
    std::vector<int32_t> want(static_cast<size_t>(total));
    for (int i = 0; i < total; ++i)
        want[size_t(i)] = i + 1;
    EXPECT_EQ(ids, want);
    // Every writer's records are all there, once each, in the order it appended them.
    std::vector<int> seen(kWriters, 0);
    for (int r = 0; r < total; ++r) {
        int32_t tag = readInt(db, r, 2);
        int w = tag / 100000, i = tag % 100000;
        ASSERT_TRUE(w >= 0 && w < kWriters) << "record " << r << " tag " << tag;
        ASSERT_EQ(i, seen[size_t(w)]) << "record " << r;
        ++seen[size_t(w)];
    }
    for (int w = 0; w < kWriters; ++w)
        EXPECT_EQ(seen[size_t(w)], kPerWriter);
}

}  // namespace
