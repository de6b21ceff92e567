// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Crash safety: a child process runs random appends, writes (memo and byte-set values among them),
// removals and emptyings on one file and is killed with SIGKILL at random moments, over and over.
// After every kill the file must open read-write, no value's chain may be broken or shared
// (blocks the kill left unreferenced are counted, not an error), and every operation that had
// returned before the kill must be in the file. The operation in flight is there whole or not at
// all: no value is a mix of its old and new bytes and no interrupted removal leaves a record twice
// (the journal puts back what it had changed). atomic_test.cpp runs the wider campaign.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>

#include "records_fixture.h"

using namespace rectest;
using engine::Database;

namespace {

// Text 40, Int, ByteSet, Memo, Double: 64-byte records. The data starts at 116 + 72 * 5 = 476,
// so a 4 KiB page boundary meets a record at its byte 44, between the Text and the Int: a kill
// can cut a write at a page boundary, and this way it never cuts a field in two.
std::vector<engine::FieldSpec> crashFields() {
    return {{"T", FieldType::Text, 40},
            {"I", FieldType::Int, 0},
            {"BS", FieldType::ByteSet, 0},
            {"M", FieldType::Memo, 0},
            {"D", FieldType::Double, 0}};
}
constexpr int kRecordSize = 64;
constexpr int kDataStart = 116 + 72 * 5;

enum Kind { Append, Write, Delete, Empty };
const char* kindName[] = {"append", "write", "delete", "empty"};

struct Op {
    Kind kind = Append;
    int record = 0, field = 0, first = 0, count = 0;
    std::string value;
};

// Both processes derive operation `index` of run `seed` from these alone, so the parent knows
// what the child did from the number of operations it finished.
Op makeOp(uint32_t seed, int64_t index, int n) {
    std::mt19937 rng(seed * 2654435761u + uint32_t(index));
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    Op op;
    int roll = pick(0, 99);
    if (n > 120) roll = 90;  // keep the file small
    if (n == 0 || roll < 30) {
        op.kind = Append;
    } else if (roll < 85) {
        op.kind = Write;
        op.record = pick(0, n - 1);
        op.field = pick(0, 4);
        size_t size = op.field == 0                    ? size_t(pick(0, 45))
                      : op.field >= 2 && op.field <= 3 ? size_t(pick(0, 4) == 0 ? 0 : pick(1, 1600))
                                                       : (op.field == 1 ? 4 : 8);
        op.value.resize(size);
        for (char& c : op.value)
            c = char(pick(1, 255));
    } else if (roll < 99) {
        op.kind = Delete;
        op.first = pick(0, n - 1);
        op.count = pick(1, 8);
    } else {
        op.kind = Empty;
    }
    return op;
}

std::string readBack(int field, const std::string& v) {
    if (field == 0) {
        std::string s = v.substr(0, 40);
        return s + std::string(1, '\0');  // values have no zero bytes
    }
    if (field == 3) return v + std::string(1, '\0');
    return v;
}

std::vector<std::string> blank() {
    return {std::string(1, '\0'), std::string(4, '\0'), std::string(), std::string(1, '\0'),
            std::string(8, '\0')};
}

int apply(Database& db, const Op& op) {
    switch (op.kind) {
        case Append:
            return db.appendRecord();
        case Write:
            db.currentRecord = op.record;
            return db.writeField(op.field, op.value.data(), op.value.size());
        case Delete:
            return db.deleteRecords(op.first, op.count);
        case Empty:
            return db.emptyDatabase();
    }
    return -1;
}

struct Rec {
    int32_t id;
    std::vector<std::string> values;
};

struct ModelDb {
    std::vector<Rec> recs;
    int32_t nextId = 1;
    void apply(const Op& op) {
        const int n = int(recs.size());
        switch (op.kind) {
            case Append:
                recs.push_back({nextId++, blank()});
                break;
            case Write:
                recs[size_t(op.record)].values[size_t(op.field)] = readBack(op.field, op.value);
                break;
            case Delete:
                if (op.first < n)
                    recs.erase(recs.begin() + op.first,
                               recs.begin() + std::min(n, op.first + op.count));
                break;
            case Empty:
                recs.clear();
                break;
        }
    }
    std::vector<int32_t> ids() const {
        std::vector<int32_t> v;
        for (const Rec& r : recs)
            v.push_back(r.id);
        return v;
    }
};

std::string describe(const std::vector<int32_t>& ids) {
    std::string d;
    for (int32_t x : ids)
        d += " " + std::to_string(x);
    return d;
}

struct Shared {
    std::atomic<int64_t> started, finished;
    std::atomic<int> failed;
};

[[noreturn]] void child(const std::string& path, uint32_t seed, Shared* shm) {
    Database db;
    if (db.open(options(path)) != 0) {
        shm->failed = 1;
        _exit(3);
    }
    int n = 0;
    if (db.recordCount(&n) != 0) _exit(4);
    for (int64_t i = 0;; ++i) {
        Op op = makeOp(seed, i, n);
        shm->started.store(i + 1);
        if (int rc = apply(db, op)) {
            shm->failed = rc;
            _exit(5);
        }
        if (op.kind == Append) ++n;
        if (op.kind == Delete && op.first < n) n -= std::min(n - op.first, op.count);
        if (op.kind == Empty) n = 0;
        shm->finished.store(i + 1);
    }
}

TEST(Crash, KilledWriterLeavesAnOpenableFileWithEveryFinishedChange) {
    TempDir dir;
    const std::string path = dir.file("crash.ZDB");
    ASSERT_EQ(engine::createDatabase(path, crashFields()), 0);
    {
        Database db;
        ASSERT_EQ(db.open(options(path)), 0);
        ASSERT_EQ(db.recordSize(), kRecordSize);
        ASSERT_EQ(db.dataStart(), kDataStart);
        ASSERT_EQ(db.fieldDescriptor(1)->offset, 44);  // the layout the comment above relies on
    }
    void* mem =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    Shared* shm = new (mem) Shared{};

    std::mt19937 rng(20261222);
    ModelDb model;
    const int kKills = 220;
    std::map<std::string, int> inFlight;  // kills that landed inside an operation, by kind
    int tornValues = 0, interruptedDeletes = 0, deletesWithDuplicates = 0, maxDuplicates = 0;
    int64_t unreferencedBlocks = 0, ops = 0;

    for (int round = 0; round < kKills; ++round) {
        SCOPED_TRACE("kill " + std::to_string(round));
        const uint32_t seed = uint32_t(round) + 1;
        shm->started = 0;
        shm->finished = 0;
        shm->failed = 0;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) child(path, seed, shm);
        const int64_t target = std::uniform_int_distribution<int>(1, 40)(rng);
        const auto spin =
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 150)(rng));
        int status = 0;
        bool exited = false;
        while (shm->started.load() < target) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                break;
            }
        }
        ASSERT_FALSE(exited) << "the child stopped by itself: status " << status << ", code "
                             << shm->failed.load();
        auto until = std::chrono::steady_clock::now() + spin;
        while (std::chrono::steady_clock::now() < until) {
        }
        kill(pid, SIGKILL);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_EQ(shm->failed.load(), 0);

        const int64_t finished = shm->finished.load(), started = shm->started.load();
        ops += finished;
        int n = int(model.recs.size());
        for (int64_t i = 0; i < finished; ++i) {
            Op op = makeOp(seed, i, n);
            model.apply(op);
            n = int(model.recs.size());
        }

        Database db;
        ASSERT_EQ(db.open(options(path)), 0);
        int count = 0, next = 0;
        ASSERT_EQ(db.recordCount(&count, &next), 0);
        std::vector<int32_t> ids = recordIds(path, kRecordSize, kDataStart);
        ASSERT_EQ(int(ids.size()), count);

        bool startAfresh = false;
        if (started == finished + 1) {
            const Op op = makeOp(seed, finished, n);
            ++inFlight[kindName[op.kind]];
            ModelDb after = model;
            after.apply(op);
            switch (op.kind) {
                case Append:
                case Empty:
                    if (count == int(after.recs.size()) && next == after.nextId) model = after;
                    break;
                case Write: {
                    std::string now = readValue(db, op.record, op.field);
                    const std::string& old = model.recs[size_t(op.record)].values[size_t(op.field)];
                    if (now == readBack(op.field, op.value)) {
                        model = after;
                    } else if (now != old) {
                        ++tornValues;
                        FAIL() << "field " << op.field << " is neither its old nor its new value";
                    }
                    break;
                }
                case Delete: {
                    if (ids == after.ids()) {
                        model = after;
                    } else if (ids != model.ids()) {
                        ++interruptedDeletes;
                        ADD_FAILURE() << "a removal left neither the records before nor after it";
                        ASSERT_EQ(count, n);
                        std::set<int32_t> distinct(ids.begin(), ids.end());
                        for (int32_t id : after.ids())
                            ASSERT_TRUE(distinct.count(id))
                                << "lost " << id << " in " << op.first << "," << op.count
                                << describe(ids) << " model" << describe(model.ids());
                        int dup = int(ids.size() - distinct.size());
                        if (dup > 0) ++deletesWithDuplicates;
                        maxDuplicates = std::max(maxDuplicates, dup);
                        startAfresh = true;
                    }
                    break;
                }
            }
        }
        engine::AuxFile::Report report = auxReport(db);
        if (startAfresh) {
            // Twins of a moved record share its values' chains; nothing else may be wrong.
            EXPECT_FALSE(report.freeListBroken);
            EXPECT_EQ(report.brokenChains, 0);
            db.close();
            std::remove(path.c_str());
            std::remove((path.substr(0, path.size() - 3) + "ZDT").c_str());
            ASSERT_EQ(engine::createDatabase(path, crashFields()), 0);
            model = ModelDb{};
            continue;
        }
        ASSERT_TRUE(report.clean()) << (report.problems.empty() ? "" : report.problems.front());
        unreferencedBlocks += report.unreferenced;

        ASSERT_EQ(count, int(model.recs.size()));
        ASSERT_EQ(next, model.nextId);
        ASSERT_EQ(ids, model.ids());
        for (int r = 0; r < count; ++r)
            for (int f = 0; f < 5; ++f)
                ASSERT_EQ(readValue(db, r, f), model.recs[size_t(r)].values[size_t(f)])
                    << "record " << r << " field " << f;
    }
    munmap(mem, sizeof(Shared));

    std::string summary = std::to_string(kKills) + " kills after " + std::to_string(ops) +
                          " finished operations; in flight:";
    for (const auto& [k, v] : inFlight)
        summary += " " + k + " " + std::to_string(v);
    summary += "; mixed values " + std::to_string(tornValues) + "; interrupted removals " +
               std::to_string(interruptedDeletes) + ", " + std::to_string(deletesWithDuplicates) +
               " of them with duplicated records (at most " + std::to_string(maxDuplicates) +
               "); unreferenced blocks seen " + std::to_string(unreferencedBlocks);
    std::printf("%s\n", summary.c_str());
    RecordProperty("summary", summary);
}

// What a kill inside the pass of deleteRecords leaves: the pass moves records down chunk by chunk
// and writes the new count at the end; without the journal the moved range would be in the file
// twice until then, or a slot cut at a page boundary. Now nothing is lost, twice or torn. Each
// round removes the first record of 6,000 (three chunks) over and over until the kill.
TEST(Crash, InterruptedRemovalLeavesNoDuplicateOrTornRecord) {
    TempDir dir;
    const std::string path = dir.file("pass.ZDB");
    const int kRecords = 6000, kRounds = 30;
    std::mt19937 rng(7);
    int interrupted = 0, withDuplicates = 0, maxDuplicates = 0, torn = 0;
    int64_t duplicates = 0;
    void* mem =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    Shared* shm = new (mem) Shared{};
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::remove(path.c_str());
        std::remove((path.substr(0, path.size() - 3) + "ZDT").c_str());
        ASSERT_EQ(engine::createDatabase(path, crashFields()), 0);
        {
            Database db;
            ASSERT_EQ(db.open(options(path)), 0);
            std::string block(size_t(kRecords) * kRecordSize, '\0');
            for (int r = 0; r < kRecords; ++r)
                put32(block, size_t(r) * kRecordSize + 44, r + 1);
            ASSERT_EQ(db.appendRecords(block.data(), kRecords), 0);
        }
        shm->started = 0;
        shm->finished = 0;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Database db;
            if (db.open(options(path))) _exit(3);
            for (int64_t i = 0;; ++i) {
                shm->started.store(i + 1);
                if (db.deleteRecords(0, 1)) _exit(4);
                shm->finished.store(i + 1);
            }
        }
        while (shm->started.load() < 2) {
        }
        auto until = std::chrono::steady_clock::now() +
                     std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng));
        while (std::chrono::steady_clock::now() < until) {
        }
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;

        const int done = int(shm->finished.load());
        Database db;
        ASSERT_EQ(db.open(options(path)), 0);
        std::vector<int32_t> ids = recordIds(path, kRecordSize, kDataStart);
        // Removed so far: identifiers 1..done, and perhaps done + 1 by the pass in flight.
        std::set<int32_t> distinct(ids.begin(), ids.end());
        const int32_t lowest = *distinct.begin();
        ASSERT_TRUE(lowest == done + 1 || lowest == done + 2) << lowest << " after " << done;
        // Every record the pass in flight keeps is there (the set is contiguous from lowest).
        ASSERT_EQ(int(distinct.size()), kRecords - lowest + 1);
        ASSERT_EQ(*distinct.rbegin(), kRecords);
        int dup = int(ids.size() - distinct.size());
        if (dup > 0 || (lowest == done + 2 && int(ids.size()) == kRecords - done)) ++interrupted;
        if (dup > 0) ++withDuplicates;
        duplicates += dup;
        maxDuplicates = std::max(maxDuplicates, dup);
        // A kill can cut a chunk's write at a page boundary: a slot then holds the start of one
        // record and the end of another.
        const std::string bytes = readAll(path);
        for (size_t r = 0; r < ids.size(); ++r)
            if (get32(bytes, kDataStart + r * kRecordSize + 44) != ids[r]) ++torn;
    }
    munmap(mem, sizeof(Shared));
    EXPECT_EQ(withDuplicates, 0);
    EXPECT_EQ(torn, 0);
    std::string summary = std::to_string(kRounds) + " kills during removals from " +
                          std::to_string(kRecords) + " records: " + std::to_string(withDuplicates) +
                          " left duplicated records (" + std::to_string(duplicates) +
                          " in all, at most " + std::to_string(maxDuplicates) +
                          " at once), records cut at a page boundary " + std::to_string(torn);
    std::printf("%s\n", summary.c_str());
    RecordProperty("summary", summary);
}

}  // namespace
