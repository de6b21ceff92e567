// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Recovery beside other openers. A writer is killed before each file operation of a changing
// operation in turn (every one, until the operation finishes), and before anybody opens the
// register again a second actor works on it and is told its change is done:
//   ours   a process of this engine that had the register open before the kill: right after it,
//          single-record reads of every record (none may show the dead writer's half-done
//          state) and a write by identifier to a record the operation may have been moving,
//   raw    a writer that follows only the file formats and the lock protocol (plain pread, pwrite
//          and open file description locks) and knows nothing of journals,
//   user   a process of this engine running as another user (only when the test runs as root).
// The actor appends a record and then changes a field of it (ours and user with a memo); a second
// process of ours, opened before the kill too, removes a record instead (it must see the dead
// writer's operation recovered before it moves anything). After
// the next read-write open (which recovers the dead writer's journal), the actor's record must be
// there once with its values, `zdb check` must pass, and the register must open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "engine/byte_order.h"
#include "engine/errors.h"
#include "engine/file.h"
#include "engine/index_file.h"
#include "engine/journal.h"
#include "engine/journal_watch.h"
#include "records_fixture.h"
#include "zdb_process.h"

using namespace rectest;
using engine::Database;

namespace {

namespace fs = std::filesystem;

// T Text 20, I Int, M Memo: 32-byte records from offset 116 + 72 * 3.
constexpr int kText = 0, kInt = 1, kMemo = 2;
constexpr int64_t kDataStart = 116 + 72 * 3, kRecordSize = 32;
constexpr int64_t kCountAt = 16;
constexpr uid_t kOtherUser = 54321;

std::string intBytes(int32_t v) {
    std::string s(4, '\0');
    engine::le::put32(s.data(), v);
    return s;
}

std::string memoOf(char c, size_t n) {
    return std::string(n, c);
}

int32_t intOf(const std::string& v) {
    return v.size() >= 4 ? engine::le::get32(v.data()) : 0;
}

std::string textOf(const std::string& v) {
    return v.substr(0, v.find('\0'));
}

// The register every run starts from: twelve records, memos in the even ones, two of them marked
// deleted (for the purge), every file writable by everyone in a folder everyone may write.
void makeRegister(const std::string& dir) {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0777);
    const std::string path = dir + "/r.ZDB";
    ASSERT_EQ(engine::createDatabase(path, {{"T", FieldType::Text, 20},
                                            {"I", FieldType::Int, 0},
                                            {"M", FieldType::Memo, 0}}),
              0);
    {
        Database db;
        ASSERT_EQ(db.open(options(path)), 0);
        for (int i = 0; i < 12; ++i)
            ASSERT_EQ(db.appendRecordWith({"r" + std::to_string(i), intBytes(i),
                                           i % 2 ? std::string() : memoOf(char('a' + i), 600)}),
                      0);
    }
    std::string raw = readAll(path);
    for (int row : {5, 9}) {
        const size_t at = size_t(kDataStart + row * kRecordSize);
        engine::le::put32(raw.data() + at, -engine::le::get32(raw.data() + at));
    }
    writeAll(path, raw);
    ::chmod(path.c_str(), 0666);
    ::chmod((dir + "/r.ZDT").c_str(), 0666);
}

struct Victim {
    const char* name;
    std::function<int(Database&)> run;
    std::set<int32_t> removes;  // identifiers of the first twelve records it takes away
    size_t piece = 0;           // a removal's pieces, when not as shipped
    // The memos it may leave, by the identifier of their record (its rows' before them, too).
    std::map<int32_t, std::vector<std::string>> memos = {};
};

// A memo rewrite of record `row` (an index, its identifier one more) to memoOf(c, length), which
// may be left as the memo of that record.
Victim memoRewrite(const char* name, int row, char c, size_t length) {
    return {name,
            [row, c, length](Database& db) {
                db.currentRecord = row;
                const std::string m = memoOf(c, length);
                return db.writeField(kMemo, m.data(), m.size());
            },
            {},
            0,
            {{row + 1, {memoOf(c, length)}}}};
}

const std::vector<Victim>& victims() {
    static const std::vector<Victim> v = {
        {"append", [](Database& db) { return db.appendRecord(); }, {}},
        {"append with memo",
         [](Database& db) {
             return db.appendRecordWith({"v", intBytes(99), memoOf('v', 700)});
         },
         {}},
        {"memo write",
         [](Database& db) {
             db.currentRecord = 3;
             const std::string m = memoOf('w', 1100);
             return db.writeField(kMemo, m.data(), m.size());
         },
         {},
         0,
         {{4, {memoOf('w', 1100)}}}},
        {"memo cleared",
         [](Database& db) {
             db.currentRecord = 2;
             return db.writeField(kMemo, nullptr, 0);
         },
         {},
         0,
         {{3, {""}}}},
        {"range removal", [](Database& db) { return db.deleteRecords(3, 4); }, {4, 5, 6, 7}},
        {"first removed", [](Database& db) { return db.deleteRecords(0, 1); }, {1}},
        // Moves of several pieces (of three and two records): one record, the first; two in
        // the middle; eight, more than a piece, so no piece overlaps what it moves.
        {"first removed, pieces of 3",
         [](Database& db) { return db.deleteRecords(0, 1); },
         {1},
         96},
        {"middle removed, pieces of 2",
         [](Database& db) { return db.deleteRecords(4, 2); },
         {5, 6},
         64},
        {"eight removed, pieces of 3",
         [](Database& db) { return db.deleteRecords(1, 8); },
         {2, 3, 4, 5, 6, 7, 8, 9},
         96},
        {"last two removed", [](Database& db) { return db.deleteRecords(10, 2); }, {11, 12}},
        {"purge", [](Database& db) { return db.deleteRecords(-1, 0); }, {6, 10}},
        {"empty",
         [](Database& db) { return db.emptyDatabase(); },
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"import",
         [](Database& db) {
             std::string records(size_t(3 * kRecordSize), '\0');
             return db.appendRecords(records.data(), 3);
         },
         {}},
        // Rewrites of a chain whose writes go to the journal in one batch before the first:
        // in its own two blocks, longer (a block from the end of the file), shorter (one block,
        // the other given back and the file cut), and one block rewritten.
        memoRewrite("memo rewritten in its blocks", 4, 'x', 900),
        memoRewrite("memo made longer", 6, 'y', 1400),
        memoRewrite("memo made shorter", 10, 'u', 300),
        {"memo of one block rewritten",
         [](Database& db) {
             db.currentRecord = 8;
             const std::string a = memoOf('s', 200), b = memoOf('t', 250);
             int rc = db.writeField(kMemo, a.data(), a.size());
             return rc ? rc : db.writeField(kMemo, b.data(), b.size());
         },
         {},
         0,
         {{9, {memoOf('s', 200), memoOf('t', 250)}}}},
    };
    return v;
}

// What an actor was told is done: a record tagged `tag` whose Int is `value` (and memo `memo`).
struct Told {
    std::string tag;
    int32_t value = 0;
    std::string memo;
};

// The actor's work through this engine: append, then change the Int by the record's identifier.
int appendAndWrite(Database& db, const Told& t) {
    int row = -1;
    engine::RecordId id = 0;
    if (int rc = db.appendRecordWith({t.tag, intBytes(1), t.memo}, &row, &id)) return rc;
    const std::string v = intBytes(t.value);
    return db.writeFieldOf(id, kInt, v.data(), v.size());
}

int engineActor(const std::string& path, const Told& t) {
    Database db;
    if (int rc = db.open(options(path))) return rc;
    return appendAndWrite(db, t);
}

// What a single-record read may show of the first twelve records right after the kill: each record
// as it was before the killed operation or after it, identifiers rising, none doubled (a record
// the dead writer copied and had not yet taken away), and nothing missing but what the operation
// takes away. Records past the twelve are the operation's appends. The memo a victim changes is
// the record's own or the new one.
std::string memoBefore(int32_t id) {
    const int k = id - 1;
    return k % 2 ? std::string() : memoOf(char('a' + k), 600);
}

// Actor (a), a process of ours open since before the kill, right after it: single-record reads of
// every record (recordCount, readField of each field), then a write by identifier to record 12
// from the row it had before, then the append and write of `t`. Done: bit 0 set when record 12
// was gone (nothing written for it), bit 1 when the reads showed the operation done; 77: a read
// showed a half-done state; a negative code: the failure.
int readThenWrite(Database& db, const Victim& v, const Told& t, int32_t twelve) {
    int n = 0;
    if (int rc = db.recordCount(&n)) return rc;
    std::set<int32_t> seen;
    int32_t last = 0;
    bool changedMemo = false;
    for (int row = 0; row < n; ++row) {
        db.currentRecord = row;
        std::string text, value, memo;
        engine::RecordId id = 0;
        if (int rc = db.readField(kInt, &value, &id)) return rc;
        if (int rc = db.readField(kText, &text)) return rc;
        if (int rc = db.readField(kMemo, &memo)) return rc;
        const int32_t magnitude = std::abs(id);
        if (magnitude <= last) return 77;  // doubled or out of order
        last = magnitude;
        if (magnitude > 12) continue;
        seen.insert(magnitude);
        const int k = magnitude - 1;
        if (textOf(text) != "r" + std::to_string(k) || intOf(value) != k) return 77;
        const std::string m = textOf(memo);
        const auto left = v.memos.find(magnitude);
        const bool changed =
            left != v.memos.end() &&
            std::find(left->second.begin(), left->second.end(), m) != left->second.end();
        if (m != memoBefore(magnitude) && !changed) return 77;
        changedMemo = changedMemo || changed;
    }
    for (int32_t i = 1; i <= 12; ++i)
        if (!seen.count(i) && !v.removes.count(i)) return 77;  // lost
    bool some = false, all = true;
    for (int32_t i : v.removes) {
        some = some || !seen.count(i);
        all = all && !seen.count(i);
    }
    if (some && !all) return 77;  // removed in part
    bool done = (some && all) || (v.removes.empty() && n > 12);
    db.currentRecord = 11;
    const std::string value = intBytes(twelve);
    const int wrote = db.writeFieldOf(12, kInt, value.data(), value.size());
    if (wrote && wrote != engine::kNoSuchRecord) return wrote;
    if (int rc = appendAndWrite(db, t)) return rc;
    done = done || changedMemo;
    return (wrote ? 1 : 0) | (done ? 2 : 0);
}

// Whether record 12 is there once and holds `value`.
bool twelveHolds(const std::string& path, int32_t value) {
    Database db;
    int n = 0, found = 0;
    if (db.open(options(path)) || db.recordCount(&n)) return false;
    for (int row = 0; row < n; ++row) {
        db.currentRecord = row;
        std::string v;
        engine::RecordId id = 0;
        if (db.readField(kInt, &v, &id)) return false;
        if (std::abs(id) == 12) found += intOf(v) == value ? 1 : 100;
    }
    return found == 1;
}

// Removes the record whose identifier is 12 (the last of the twelve), found under the database
// lock wherever it is now; 1 when there is none (nothing was done, nothing told).
int removeTwelve(Database& db) {
    if (int rc = db.lockDatabase()) return rc;
    int n = 0, rc = db.recordCount(&n), found = -1;
    for (int row = n - 1; row >= 0 && rc == 0 && found < 0; --row) {
        db.currentRecord = row;
        std::string v;
        engine::RecordId id = 0;
        if ((rc = db.readField(kInt, &v, &id)) == 0 && id == 12) found = row;
    }
    if (rc == 0) rc = found < 0 ? 1 : db.deleteRecords(found, 1);
    const int unlock = db.unlockDatabase();
    return rc ? rc : unlock;
}

int lockByte(int fd, int64_t at, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    for (int i = 0; i < 500; ++i) {
        if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
        if (errno != EAGAIN && errno != EACCES) return -1;
        usleep(2000);
    }
    return -1;
}

// What the raw writer was told: the count it found, the identifiers (in magnitude) of the records
// that count covered, and the identifier its own record got.
struct Seen {
    int32_t count = -1, given = 0;
    std::set<int32_t> ids;
};

// The same as a program that knows only the data file's layout and the locks: the count lock at
// offset 16, the new slot's first byte, slot before count; then the Int under the record's lock.
int rawActor(const std::string& path, const Told& t, Seen* seen = nullptr) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = -1;
    unsigned char counts[8];
    if (lockByte(fd, kCountAt, F_WRLCK) == 0 && pread(fd, counts, 8, kCountAt) == 8) {
        const int32_t n = std::max(0, engine::le::get32(counts));
        const int32_t next = std::max(1, engine::le::get32(counts + 4));
        const int64_t slot = kDataStart + int64_t(n) * kRecordSize;
        if (seen) {
            seen->count = n;
            seen->given = next;
            for (int32_t row = 0; row < n; ++row) {
                unsigned char id[4];
                if (pread(fd, id, 4, kDataStart + int64_t(row) * kRecordSize) == 4)
                    seen->ids.insert(std::abs(engine::le::get32(id)));
            }
        }
        unsigned char record[kRecordSize] = {};
        engine::le::put32(record, next);
        std::memcpy(record + 4, t.tag.data(), std::min<size_t>(t.tag.size(), 20));
        engine::le::put32(record + 24, 1);
        engine::le::put32(counts, n + 1);
        engine::le::put32(counts + 4, next + 1);
        if (lockByte(fd, slot, F_WRLCK) == 0 && pwrite(fd, record, sizeof record, slot) == 32 &&
            pwrite(fd, counts, 8, kCountAt) == 8) {
            lockByte(fd, slot, F_UNLCK);
            lockByte(fd, kCountAt, F_UNLCK);
            unsigned char v[4];
            engine::le::put32(v, t.value);
            if (lockByte(fd, slot, F_WRLCK) == 0 && pwrite(fd, v, 4, slot + 24) == 4) rc = 0;
        }
    }
    ::close(fd);
    return rc;
}

enum Actor { Ours, Raw, User, OursRemoving };
const char* kActorName[] = {"ours", "raw", "user", "ours removing"};

// An engine process opened before the kill, which works when told to. `first`, when given, runs
// before it says it is ready (a writer it leaves inside an operation, say).
class OpenedBefore {
  public:
    OpenedBefore(const engine::OpenOptions& o, const std::function<int(Database&)>& part,
                 const std::function<int(Database&)>& first = {}) {
        if (pipe(go_) != 0 || pipe(done_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            signed char rc = 0;
            {
                Database db;
                rc = static_cast<signed char>(db.open(o));
                if (rc == 0 && first) rc = static_cast<signed char>(first(db));
                char c = db.watchesWriters() ? 'w' : 'r';
                if (write(done_[1], &c, 1) != 1 || read(go_[0], &c, 1) != 1) _exit(2);
                if (rc == 0) rc = static_cast<signed char>(part(db));
            }
            (void)!write(done_[1], &rc, 1);
            _exit(0);
        }
        char c = 0;
        ready_ = read(done_[0], &c, 1) == 1;
        watched_ = c == 'w';
    }
    ~OpenedBefore() { stop(); }
    bool ready() const { return ready_; }
    // Whether its open has a slot in the register's page of operations in flight.
    bool watched() const { return watched_; }
    // Tells it to work; its result once it has closed the register again.
    int work() {
        char c = 'g';
        signed char rc = -100;
        if (write(go_[1], &c, 1) != 1 || read(done_[0], &rc, 1) != 1) return -101;
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return rc;
    }
    // Kills it where it is.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int go_[2] = {-1, -1}, done_[2] = {-1, -1};
    bool ready_ = false, watched_ = false;
};

int asOtherUser(const std::string& path, const Told& t) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(100);
        _exit(static_cast<unsigned char>(-engineActor(path, t)));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? -WEXITSTATUS(status) : -200;
}

// Runs the victim, killed before its `at`-th file operation: true when it was killed.
bool killedAt(const std::string& path, const Victim& v, long at) {
    const pid_t pid = fork();
    if (pid == 0) {
        Database db;
        if (db.open(options(path))) _exit(3);
        if (v.piece) engine::setRemovalPiece(v.piece);
        engine::FaultInjection::cutPowerAt(at, 0);  // nothing tracked: the process just ends
        const int rc = v.run(db);
        engine::FaultInjection::clear();
        _exit(rc == 0 ? 0 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == engine::FaultInjection::kPowerCutExit;
}

// Whether the register opens and holds the actor's record once, with what it was told.
std::string findTold(const std::string& path, const Told& t) {
    Database db;
    if (int rc = db.open(options(path)))
        return "the register does not open: " + std::to_string(rc) + " " + engine::journalProblem();
    int n = 0;
    if (db.recordCount(&n)) return "no count";
    int found = 0;
    for (int row = 0; row < n; ++row) {
        db.currentRecord = row;
        std::string text, value, memo;
        if (db.readField(kText, &text) || db.readField(kInt, &value) || db.readField(kMemo, &memo))
            return "row " + std::to_string(row) + " cannot be read";
        if (textOf(text) != t.tag) continue;
        ++found;
        if (intOf(value) != t.value) return "the actor's value is gone";
        if (textOf(memo) != t.memo) return "the actor's memo is gone";
    }
    return found == 1 ? "" : "the actor's record is there " + std::to_string(found) + " times";
}

// The identifiers (in magnitude) of every record the register holds; {-1}: it does not open,
// {-3}: an identifier is there twice.
std::set<int32_t> allIds(const std::string& path) {
    std::set<int32_t> ids;
    Database db;
    int n = 0;
    if (db.open(options(path)) || db.recordCount(&n)) return {-1};
    for (int row = 0; row < n; ++row) {
        db.currentRecord = row;
        std::string v;
        engine::RecordId id = 0;
        if (db.readField(kInt, &v, &id)) return {-2};
        if (!ids.insert(std::abs(id)).second) return {-3};
    }
    return ids;
}

// What must be there of the first twelve after a removal that the second actor saw done or not.
std::set<int32_t> twelveAfter(const Victim& v, bool done) {
    std::set<int32_t> ids;
    for (int32_t i = 1; i <= 12; ++i)
        if (!done || !v.removes.count(i)) ids.insert(i);
    return ids;
}

// The identifiers (in magnitude) of the first twelve records that the register holds.
std::set<int32_t> originalIds(const std::string& path) {
    std::set<int32_t> ids;
    Database db;
    int n = 0;
    if (db.open(options(path)) || db.recordCount(&n)) return {-1};
    for (int row = 0; row < n; ++row) {
        db.currentRecord = row;
        std::string v;
        engine::RecordId id = 0;
        if (db.readField(kInt, &v, &id)) return {-2};
        if (std::abs(id) <= 12 && !ids.insert(std::abs(id)).second) return {-3};
    }
    return ids;
}

}  // namespace

TEST(Beside, WhatOthersWereToldIsDoneSurvivesTheRecovery) {
    const bool root = geteuid() == 0;
    if (!root) std::printf("the second user's runs are skipped: the test does not run as root\n");
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0777);
    std::map<std::string, int> kills, seenAs;
    int total = 0;
    for (const Victim& v : victims()) {
        for (int actor = Ours; actor <= OursRemoving; ++actor) {
            if (actor == User && !root) continue;
            for (long at = 1;; ++at) {
                const std::string dir = tmp.file("run");
                fs::remove_all(dir);
                makeRegister(dir);
                const std::string path = dir + "/r.ZDB";
                const Told told{std::string(kActorName[actor]) + std::to_string(at), 1000 + int(at),
                                actor == Raw ? std::string() : memoOf('z', 530)};
                std::unique_ptr<OpenedBefore> before;
                const int32_t twelve = 5000 + int32_t(at);
                if (actor == Ours || actor == OursRemoving) {
                    before = std::make_unique<OpenedBefore>(
                        options(path),
                        actor == Ours
                            ? std::function<int(Database&)>([&v, told, twelve](Database& db) {
                                  return readThenWrite(db, v, told, twelve);
                              })
                            : removeTwelve);
                    ASSERT_TRUE(before->ready());
                }
                const bool killed = killedAt(path, v, at);
                Seen seen;
                const int rc = actor == Ours || actor == OursRemoving ? before->work()
                               : actor == Raw                         ? rawActor(path, told, &seen)
                                                                      : asOtherUser(path, told);
                const std::string where = std::string(v.name) + ", killed before operation " +
                                          std::to_string(at) + ", " + kActorName[actor];
                if (actor == OursRemoving) {
                    // Removed for good, and nothing else: the first twelve are all there but the
                    // twelfth, or all but it and what the killed operation takes away.
                    ASSERT_TRUE(rc == 0 || rc == 1) << where << ": " << rc;
                    const std::set<int32_t> ids = originalIds(path);
                    std::set<int32_t> all, after;
                    for (int32_t i = 1; i <= 11; ++i) {
                        all.insert(i);
                        if (!v.removes.count(i)) after.insert(i);
                    }
                    EXPECT_TRUE(ids == all || ids == after) << where;
                } else if (actor == Ours) {
                    ASSERT_NE(rc, 77)
                        << where << ": a read showed the dead writer's half-done state";
                    ASSERT_TRUE(rc >= 0 && rc <= 3) << where << ": the actor failed: " << rc;
                    EXPECT_EQ(findTold(path, told), "") << where;
                    if (!(rc & 1)) {
                        EXPECT_TRUE(twelveHolds(path, twelve)) << where;
                    }
                    if (killed) ++seenAs[rc & 2 ? "done" : "not begun"];
                    EXPECT_NE(originalIds(path).count(-3), 1u) << where << ": doubled ids";
                    // The removal is done afterwards exactly when the reads showed it done.
                    if (!v.removes.empty()) {
                        EXPECT_EQ(originalIds(path), twelveAfter(v, rc & 2)) << where;
                    }
                } else {
                    ASSERT_EQ(rc, 0) << where << ": the actor failed " << engine::journalProblem();
                    EXPECT_EQ(findTold(path, told), "") << where;
                }
                if (actor == Raw) {
                    // Every record the count it found covered is there, its own once with the
                    // identifier it gave it, none twice, and the removal is done exactly when
                    // that count said so.
                    const std::set<int32_t> ids = allIds(path);
                    EXPECT_EQ(ids.count(-3), 0u) << where << ": an identifier is there twice";
                    EXPECT_EQ(ids.count(seen.given), 1u) << where << ": its record's id is gone";
                    for (int32_t id : seen.ids)
                        EXPECT_EQ(ids.count(id), 1u) << where << ": record " << id << " is gone";
                    if (!v.removes.empty()) {
                        const bool done = seen.count == 12 - int32_t(v.removes.size());
                        std::set<int32_t> twelve;
                        for (int32_t id : ids)
                            if (id >= 1 && id <= 12) twelve.insert(id);
                        EXPECT_EQ(twelve, twelveAfter(v, done))
                            << where << ": it found " << seen.count << " records";
                    }
                }
                std::string out;
                EXPECT_EQ(zdbtest::runZdb({"check", path}, &out), 0) << where << "\n" << out;
                if (!killed) break;
                ++kills[std::string(v.name) + " / " + kActorName[actor]];
                ++total;
                if (HasFailure()) return;
            }
        }
    }
    for (const auto& [what, n] : kills)
        std::printf("%s: %d kills\n", what.c_str(), n);
    std::printf("%d kills, each followed by a second actor\n", total);
    for (const auto& [what, n] : seenAs)
        std::printf("open before the kill, its reads found the operation %s: %d times\n",
                    what.c_str(), n);
}

// A removal killed once it has lowered the count and before it cut the file, then more than one
// append on the count it lowered (so that the count may read as before, or nearer it than the
// count written): by the raw writer, two and three times, and by a process of ours that had the
// register open and cannot look at the page of operations in flight (as on another machine: it
// appends on what it finds). Every record appended is there once with its identifier, every one
// the count found covered is there, and the removal is done exactly when that count said so.
TEST(Beside, AppendsOnALoweredCountAreKept) {
    TempDir tmp;
    const std::set<std::string> names = {"first removed", "middle removed, pieces of 2",
                                         "last two removed", "purge", "empty"};
    enum Kind { RawTwice, RawThrice, Unwatched };
    const char* kKindName[] = {"raw twice", "raw three times", "ours without the page"};
    int total = 0;
    for (const Victim& v : victims()) {
        if (!names.count(v.name)) continue;
        for (int kind = RawTwice; kind <= Unwatched; ++kind) {
            for (long at = 1;; ++at) {
                const std::string dir = tmp.file("run");
                fs::remove_all(dir);
                makeRegister(dir);
                const std::string path = dir + "/r.ZDB";
                const std::string page = engine::JournalWatch::pagePath(path);
                ASSERT_FALSE(page.empty());
                const std::string where = std::string(v.name) + ", killed before operation " +
                                          std::to_string(at) + ", " + kKindName[kind];
                std::vector<Told> told;
                for (int i = 0; i < (kind == RawThrice ? 3 : kind == RawTwice ? 2 : 1); ++i)
                    told.push_back({"a" + std::to_string(at) + "-" + std::to_string(i),
                                    2000 + 10 * int(at) + i, std::string()});
                std::unique_ptr<OpenedBefore> before;
                if (kind == Unwatched) {
                    fs::remove_all(page);
                    fs::create_directories(page);  // its place taken: no page to look at
                    before = std::make_unique<OpenedBefore>(options(path), [&told](Database& db) {
                        int row = -1;
                        const Told& t = told[0];
                        const int rc =
                            db.appendRecordWith({t.tag, intBytes(t.value), t.memo}, &row);
                        return rc ? rc : row;
                    });
                    ASSERT_TRUE(before->ready()) << where;
                    ASSERT_FALSE(before->watched()) << where;
                }
                const bool killed = killedAt(path, v, at);
                Seen seen;
                std::set<int32_t> given;
                if (kind == Unwatched) {
                    const int row = before->work();
                    ASSERT_GE(row, 0) << where << ": the append failed";
                    seen.count = row;
                } else {
                    for (size_t i = 0; i < told.size(); ++i) {
                        Seen one;
                        ASSERT_EQ(rawActor(path, told[i], &one), 0) << where;
                        if (i == 0) seen = one;
                        given.insert(one.given);
                    }
                }
                const std::set<int32_t> ids = allIds(path);
                EXPECT_EQ(ids.count(-3), 0u) << where << ": an identifier is there twice";
                EXPECT_EQ(ids.count(-1), 0u) << where << ": " << engine::journalProblem();
                for (const Told& t : told)
                    EXPECT_EQ(findTold(path, t), "") << where;
                for (int32_t id : given)
                    EXPECT_EQ(ids.count(id), 1u) << where << ": an appended id is gone";
                for (int32_t id : seen.ids)
                    EXPECT_EQ(ids.count(id), 1u) << where << ": record " << id << " is gone";
                std::set<int32_t> twelve;
                for (int32_t id : ids)
                    if (id >= 1 && id <= 12) twelve.insert(id);
                EXPECT_EQ(twelve, twelveAfter(v, seen.count == 12 - int32_t(v.removes.size())))
                    << where << ": it found " << seen.count << " records";
                std::string out;
                EXPECT_EQ(zdbtest::runZdb({"check", path}, &out), 0) << where << "\n" << out;
                fs::remove_all(page);
                if (HasFailure()) return;
                if (!killed) break;
                ++total;
            }
        }
    }
    std::printf("%d kills, each followed by appends on what the count said\n", total);
}

// A purge killed while it moves records, then a process open since before writes a record by its
// identifier as its very first operation, from the row the record had: the write finds the
// record where it is once the dead writer's journal is recovered (before, it found the copy the
// purge had made and left, and the register ended with that identifier twice).
TEST(Beside, AWriteByIdentifierAfterAKilledPurgeLandsOnTheRecordOnce) {
    TempDir tmp;
    const auto& all = victims();
    const auto found = std::find_if(all.begin(), all.end(),
                                    [](const Victim& v) { return std::string(v.name) == "purge"; });
    ASSERT_NE(found, all.end());
    const Victim& purge = *found;
    int kills = 0;
    for (long at = 1;; ++at) {
        const std::string dir = tmp.file("run");
        fs::remove_all(dir);
        makeRegister(dir);
        const std::string path = dir + "/r.ZDB";
        const int32_t value = 7000 + int32_t(at);
        OpenedBefore before(options(path), [value](Database& db) {
            db.currentRecord = 11;
            const std::string v = intBytes(value);
            return db.writeFieldOf(12, kInt, v.data(), v.size());
        });
        ASSERT_TRUE(before.ready());
        const bool killed = killedAt(path, purge, at);
        const std::string where = "killed before operation " + std::to_string(at);
        ASSERT_EQ(before.work(), 0) << where;
        EXPECT_NE(originalIds(path).count(-3), 1u) << where << ": an identifier is there twice";
        EXPECT_TRUE(twelveHolds(path, value)) << where;
        std::string out;
        EXPECT_EQ(zdbtest::runZdb({"check", path}, &out), 0) << where << "\n" << out;
        if (!killed || HasFailure()) break;
        ++kills;
    }
    std::printf("%d kills of a purge, each followed by a write by identifier\n", kills);
}

// A removal's write cut short anywhere: the writer dies in the middle of its n-th write (of the
// journal or of the data file: a piece, a slot, an entry), after an odd number of its bytes (near
// its start, its middle, its end: never at a page boundary, as on a FUSE mount that splits
// writes into requests); then a second actor works before the next open, as above: a writer
// that knows only the file formats (its record is there afterwards), or a process of ours opened
// before, which removes the twelfth record (the first twelve are then all there but the twelfth,
// or all but it and what the removal takes away). `zdb check` passes every time.
TEST(Beside, ARemovalsWriteCutShortAnywhereIsPutBack) {
    TempDir tmp;
    int cuts = 0;
    for (const Victim& v : victims()) {
        // Range removals only: a purge saves what it writes as every other operation does.
        if (v.removes.empty() || v.removes.size() > 8 || std::string(v.name) == "purge") continue;
        for (int actor : {Raw, OursRemoving}) {
            for (int permille : {3, 500, 997}) {
                for (long nth = 1;; ++nth) {
                    const std::string dir = tmp.file("cut");
                    fs::remove_all(dir);
                    makeRegister(dir);
                    const std::string path = dir + "/r.ZDB";
                    std::unique_ptr<OpenedBefore> before;
                    if (actor == OursRemoving) {
                        before = std::make_unique<OpenedBefore>(options(path), removeTwelve);
                        ASSERT_TRUE(before->ready());
                    }
                    const pid_t pid = fork();
                    if (pid == 0) {
                        Database db;
                        if (db.open(options(path))) _exit(3);
                        if (v.piece) engine::setRemovalPiece(v.piece);
                        engine::cutWriteShort(nth, permille);
                        const int rc = v.run(db);
                        engine::cutWriteShort(0, 0);
                        _exit(rc == 0 ? 0 : 4);
                    }
                    int status = 0;
                    waitpid(pid, &status, 0);
                    const bool cut = WIFEXITED(status) &&
                                     WEXITSTATUS(status) == engine::FaultInjection::kPowerCutExit;
                    const std::string where =
                        std::string(v.name) + ", write " + std::to_string(nth) + " cut at " +
                        std::to_string(permille) + "/1000, " + kActorName[actor];
                    ASSERT_TRUE(cut || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << where;
                    if (actor == Raw) {
                        const Told told{"cut" + std::to_string(nth), 2000 + int(nth), ""};
                        ASSERT_EQ(rawActor(path, told), 0) << where;
                        EXPECT_EQ(findTold(path, told), "") << where;
                    } else {
                        const int rc = before->work();
                        ASSERT_TRUE(rc == 0 || rc == 1) << where << ": " << rc;
                        std::set<int32_t> all, after;
                        for (int32_t i = 1; i <= 11; ++i) {
                            all.insert(i);
                            if (!v.removes.count(i)) after.insert(i);
                        }
                        const std::set<int32_t> ids = originalIds(path);
                        EXPECT_TRUE(ids == all || ids == after) << where;
                    }
                    std::string out;
                    EXPECT_EQ(zdbtest::runZdb({"check", path}, &out), 0) << where << "\n" << out;
                    if (HasFailure()) return;
                    if (!cut) break;
                    ++cuts;
                }
            }
        }
    }
    std::printf("%d removals cut short in the middle of a write, each followed by a second actor\n",
                cuts);
}

namespace {

std::string journalIn(const std::string& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("r.ZDB-journal-", 0) == 0) return e.path().string();
    return "";
}

std::map<std::string, std::string> filesIn(const std::string& dir) {
    std::map<std::string, std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) all[e.path().string()] = readAll(e.path().string());
    return all;
}

// A register in `dir` whose writer died in the middle of a range removal that has written
// several batches of its journal and changed the data file: the hot journal's path.
std::string hotJournal(const std::string& dir, const std::string& through = "") {
    makeRegister(dir);
    const std::string path = (through.empty() ? dir : through) + "/r.ZDB";
    const std::string before = readAll(dir + "/r.ZDB");
    for (long at = 1; at < 200; ++at) {
        const pid_t pid = fork();
        if (pid == 0) {
            Database db;
            if (db.open(options(path))) _exit(3);
            engine::FaultInjection::cutPowerAt(at, 0);
            _exit(db.deleteRecords(3, 4) ? 4 : 0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        const std::string j = journalIn(dir);
        if (!j.empty() && readAll(dir + "/r.ZDB") != before && at > 6) return j;
        fs::remove_all(dir);
        makeRegister(dir);
    }
    return "";
}

// Opening refuses the journal: the open fails naming it, nothing anywhere is written, and the
// journal is kept under its refused name.
void expectRefused(const std::string& root, const std::string& dir, const std::string& journal,
                   const std::string& why) {
    const auto before = filesIn(root);
    Database db;
    EXPECT_EQ(db.open(options(dir + "/r.ZDB")), engine::kJournalRefused);
    const std::string problem = engine::journalProblem();
    EXPECT_NE(problem.find(why), std::string::npos) << problem;
    EXPECT_NE(problem.find(fs::path(journal).filename().string()), std::string::npos) << problem;
    auto after = filesIn(root);
    const std::string kept =
        dir + "/r.ZDB-refused-journal-" + journal.substr(journal.find("-journal-") + 9);
    ASSERT_EQ(after.count(kept), 1u) << kept;
    EXPECT_EQ(after[kept], before.at(journal));
    after.erase(kept);
    auto expected = before;
    expected.erase(journal);
    EXPECT_TRUE(after == expected) << "a file was written";
}

}  // namespace

// A journal that the version before left: its writes' digests are the journal's checksum (keyed
// as that version keyed it), without the flag of the wide digest. A memo rewrite killed before
// each of its file operations in turn, its journal rewritten so; the next open recovers it as it
// was: nobody went on, so the files are as before the rewrite, byte for byte.
TEST(Beside, AJournalOfTheVersionBeforeIsRecoveredWithItsDigests) {
    TempDir tmp;
    constexpr uint64_t kOldDigestKey = 0x5A52574454ull;
    constexpr int64_t kPage = 4096;
    const Victim& memo = victims()[2];
    ASSERT_STREQ(memo.name, "memo write");
    int rewritten = 0;
    for (long at = 1; at < 300; ++at) {
        const std::string dir = tmp.file("old");
        fs::remove_all(dir);
        makeRegister(dir);
        const std::string path = dir + "/r.ZDB";
        const std::string data = readAll(path), aux = readAll(dir + "/r.ZDT");
        if (!killedAt(path, memo, at)) break;
        const std::string j = journalIn(dir);
        if (j.empty()) continue;
        std::string entries = engine::journalEntries(j);
        std::map<uint32_t, std::string> names;
        std::map<uint32_t, int64_t> original;
        bool wide = false;
        for (size_t p = 0; p + 32 <= entries.size();) {
            auto* h = reinterpret_cast<unsigned char*>(entries.data() + p);
            const uint32_t kind = engine::le::getU32(h), file = engine::le::getU32(h + 4);
            const uint32_t size = engine::le::getU32(h + 16), flags = engine::le::getU32(h + 20);
            const int64_t offset = engine::le::get64(h + 8);
            unsigned char* info = h + 32;
            if (kind == 1) names[file] = std::string(reinterpret_cast<char*>(info), size);
            if (kind == 2 && !original.count(file)) original[file] = offset;
            if (kind == 4 && (flags & 4)) {
                // As the version before wrote it: the checksum of each piece in one page (split
                // at the length the operation found too), of the bytes the write leaves.
                const uint64_t n = engine::le::getU64(info);
                const size_t small = flags & 2 ? size_t(n) : 0;
                const size_t digests = (size - 16 - small) / 8;
                const std::string now = readAll(dir + "/" + names[file]);
                // (A write not made yet, the one in flight, is digested as the file is now.)
                std::string bytes =
                    size_t(offset) < now.size() ? now.substr(size_t(offset), size_t(n)) : "";
                bytes.resize(size_t(n), '\0');
                const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
                uint64_t whole = engine::journalChecksum(kOldDigestKey, b, bytes.size());
                if (digests > 0) {
                    size_t k = 0;
                    for (int64_t a = offset, end = offset + int64_t(n); a < end; ++k) {
                        int64_t e = std::min(end, (a / kPage + 1) * kPage);
                        if (a < original[file] && original[file] < e) e = original[file];
                        engine::le::putU64(info + 16 + 8 * k,
                                           engine::journalChecksum(kOldDigestKey, b + (a - offset),
                                                                   size_t(e - a)));
                        a = e;
                    }
                    ASSERT_EQ(k, digests);
                    whole = engine::journalChecksum(kOldDigestKey, info + 16, 8 * digests);
                }
                engine::le::putU64(h + 24, whole);
                engine::le::putU32(h + 20, flags & ~4u);
                wide = true;
            }
            p += 32 + size;
        }
        if (!wide) continue;
        ASSERT_EQ(engine::sealJournal(j, path, entries), 0);
        ++rewritten;
        SCOPED_TRACE("killed before operation " + std::to_string(at));
        {
            Database db;
            ASSERT_EQ(db.open(options(path)), 0) << engine::journalProblem();
        }
        EXPECT_EQ(readAll(path), data);
        EXPECT_EQ(readAll(dir + "/r.ZDT"), aux);
        if (HasFailure()) return;
    }
    EXPECT_GT(rewritten, 3);
    std::printf("%d journals as the version before wrote them, recovered\n", rewritten);
}

// A file named like a journal that is none, a journal whose middle entry was damaged, a journal
// that a copy of the folder carries (it belongs to the original's data file), a journal whose
// owner could not have written the register, and a symbolic link named like a journal: each is
// refused whole and kept, and nothing is written.
TEST(Beside, JournalsThatAreNotThisRegistersAreRefusedAndKept) {
    TempDir tmp;
    {
        const std::string dir = tmp.file("planted");
        makeRegister(dir);
        writeAll(tmp.file("elsewhere"), "not the register's");
        const std::string j = dir + "/r.ZDB-journal-x-1-0";
        std::string forged = "ZRJ2";
        forged += std::string("\2\0\0\0", 4) + std::string(300, '\x5A');
        writeAll(j, forged);
        expectRefused(tmp.path(), dir, j, "header");
    }
    {
        // zdb check tells of it rather than of damage, and names the command that recovers.
        const std::string dir = tmp.file("checked");
        makeRegister(dir);
        writeAll(dir + "/r.ZDB-journal-x-1-0", std::string("ZRJ2\2\0\0\0", 8) + "junk");
        std::string out;
        EXPECT_EQ(zdbtest::runZdb({"check", dir + "/r.ZDB"}, &out), 1);
        EXPECT_NE(out.find("journal pending: the journal r.ZDB-journal-x-1-0 was refused"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("to recover it: `zdb check"), std::string::npos) << out;
    }
    {
        const std::string dir = tmp.file("damaged");
        const std::string j = hotJournal(dir);
        ASSERT_FALSE(j.empty());
        std::string bytes = readAll(j);
        bytes[48 + 8] ^= 0x10;  // in the first entry: batches written whole follow it
        writeAll(j, bytes);
        expectRefused(tmp.path(), dir, j, "damaged");
    }
    {
        // A memo rewrite's writes announced together: the middle one of them damaged.
        const std::string dir = tmp.file("announced");
        const Victim& memo = victims()[2];
        std::string j;
        size_t middle = 0;
        for (long at = 1; at < 200 && middle == 0; ++at) {
            fs::remove_all(dir);
            makeRegister(dir);
            const std::string aux = readAll(dir + "/r.ZDT");
            if (!killedAt(dir + "/r.ZDB", memo, at)) break;
            j = journalIn(dir);
            if (j.empty() || readAll(dir + "/r.ZDT") == aux) continue;
            // Entries: u32 kind, ..., u32 size at 16, then the bytes and a checksum of 8.
            const std::string bytes = readAll(j);
            int announced = 0;
            for (size_t p = 48; p + 32 <= bytes.size();) {
                const auto* h = reinterpret_cast<const unsigned char*>(bytes.data() + p);
                if (engine::le::getU32(h) == 9 && ++announced == 2) middle = p + 32 + 4;
                p += 32 + engine::le::getU32(h + 16) + 8;
            }
        }
        ASSERT_NE(middle, 0u);
        std::string bytes = readAll(j);
        bytes[middle] ^= 0x10;
        writeAll(j, bytes);
        expectRefused(tmp.path(), dir, j, "damaged");
    }
    {
        const std::string dir = tmp.file("original"), copy = tmp.file("copy");
        const std::string j = hotJournal(dir);
        ASSERT_FALSE(j.empty());
        fs::copy(dir, copy, fs::copy_options::recursive);
        const std::string cj = copy + "/" + fs::path(j).filename().string();
        expectRefused(tmp.path(), copy, cj, "");
        // The original recovers its own journal as ever.
        Database db;
        EXPECT_EQ(db.open(options(dir + "/r.ZDB")), 0);
    }
    if (geteuid() == 0) {
        const std::string dir = tmp.file("owner");
        const std::string j = hotJournal(dir);
        ASSERT_FALSE(j.empty());
        for (const char* f : {"/r.ZDB", "/r.ZDT"})
            ::chmod((dir + f).c_str(), 0644);
        ASSERT_EQ(::chown(j.c_str(), kOtherUser, kOtherUser), 0);
        ::chmod(j.c_str(), 0644);
        expectRefused(tmp.path(), dir, j, "could not have written");
    } else {
        std::printf("the journal owner's case is skipped: the test does not run as root\n");
    }
    {
        const std::string dir = tmp.file("link");
        makeRegister(dir);
        writeAll(tmp.file("target"), "a file a link named like a journal points to");
        const std::string j = dir + "/r.ZDB-journal-x-1-0";
        ASSERT_EQ(::symlink(tmp.file("target").c_str(), j.c_str()), 0);
        const std::string data = readAll(dir + "/r.ZDB");
        Database db;
        EXPECT_EQ(db.open(options(dir + "/r.ZDB")), engine::kJournalRefused);
        EXPECT_EQ(readAll(tmp.file("target")), "a file a link named like a journal points to");
        EXPECT_EQ(readAll(dir + "/r.ZDB"), data);
        EXPECT_FALSE(fs::is_symlink(j));
        EXPECT_TRUE(fs::is_symlink(dir + "/r.ZDB-refused-journal-x-1-0"));
    }
}

namespace {

// A writer of ours stopped inside an operation: `value` written into field `field` of record 3
// (row 3) with the operation still open, so its journal is hot and its locks held. stop() ends it
// with a kill, work() lets the operation land.
std::unique_ptr<OpenedBefore> stoppedWriter(const engine::OpenOptions& o, int field,
                                            const std::string& value) {
    auto op = std::make_shared<std::optional<engine::OperationScope>>();
    return std::make_unique<OpenedBefore>(
        o, [op](Database&) { return (*op)->finish(0); },
        [op, field, value](Database& db) {
            op->emplace(db);
            db.currentRecord = 3;
            return db.writeField(field, value.data(), value.size());
        });
}

// The memo of `row` as a single-record read shows it to `db`, or the read's failure.
std::string memoAt(Database& db, int row) {
    db.currentRecord = row;
    std::string memo;
    if (int rc = db.readField(kMemo, &memo)) return "failed " + std::to_string(rc);
    return textOf(memo);
}

}  // namespace

// The page of operations in flight beside a writer stopped inside an operation: a process open
// since before reads other records while the writer lives (its journal is no dead writer's and
// stays as it is), and, once the writer is killed, its very next read of the record the writer
// had changed shows the record as before, the journal recovered. A damaged page is laid out anew
// by the next writer that opens; without a page (its place taken by something else, or a page
// someone who may not write the register could change) nothing is seen at single-record reads, as
// before the page, and the next open still recovers.
TEST(Beside, AnOpenProcessLooksBeforeItsNextReadAndLeavesALiveWriterAlone) {
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0777);
    enum Page { Usable, Damaged, Taken, Foreign };
    for (Page page : {Usable, Damaged, Taken, Foreign}) {
        if (page == Foreign && geteuid() != 0) {
            std::printf("the page of another user is skipped: the test does not run as root\n");
            continue;
        }
        const std::string dir = tmp.file("r" + std::to_string(int(page)));
        makeRegister(dir);
        const std::string path = dir + "/r.ZDB";
        const std::string pagePath = engine::JournalWatch::pagePath(path);
        ASSERT_FALSE(pagePath.empty());
        fs::remove_all(pagePath);
        if (page == Damaged) writeAll(pagePath, std::string(4096, '\x5A'));
        if (page == Taken) fs::create_directories(pagePath);
        if (page == Foreign) {
            // Made by a user who may not write the register, for everyone to write.
            for (const char* f : {"/r.ZDB", "/r.ZDT"})
                ::chmod((dir + f).c_str(), 0644);
            writeAll(pagePath, std::string(4096, '\0'));
            ASSERT_EQ(::chown(pagePath.c_str(), kOtherUser, kOtherUser), 0);
            ::chmod(pagePath.c_str(), 0666);
        }
        const std::string where = "page " + std::to_string(int(page));
        const bool looks = page == Usable || page == Damaged;
        Database reader;
        ASSERT_EQ(reader.open(options(path)), 0) << where;
        EXPECT_EQ(reader.watchesWriters(), looks) << where;
        if (page == Usable) {
            // Made with the data file's permissions (0666 here, whatever the umask), so every
            // user who may write the register may use it.
            struct stat st {};
            ASSERT_EQ(::stat(pagePath.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0666u) << where;
        }
        {
            const auto live = stoppedWriter(options(path), kMemo, memoOf('q', 900));
            ASSERT_TRUE(live->ready()) << where;
            EXPECT_EQ(live->watched(), looks) << where;
            const std::string journal = journalIn(dir);
            ASSERT_FALSE(journal.empty()) << where;
            const std::string held = readAll(journal);
            EXPECT_EQ(memoAt(reader, 4), memoOf('e', 600)) << where;
            EXPECT_EQ(readAll(journal), held) << where << ": a live writer's journal was touched";
            EXPECT_EQ(live->work(), 0) << where;
            EXPECT_EQ(memoAt(reader, 3), memoOf('q', 900)) << where;
        }
        {
            const auto dead = stoppedWriter(options(path), kMemo, memoOf('x', 900));
            ASSERT_TRUE(dead->ready()) << where;
            dead->stop();
            const std::string seen = memoAt(reader, 3);
            if (looks) {
                EXPECT_EQ(seen, memoOf('q', 900)) << where << ": the half-done memo was read";
                EXPECT_TRUE(journalIn(dir).empty()) << where;
            } else {
                EXPECT_FALSE(journalIn(dir).empty()) << where << ": looked without a page";
            }
        }
        reader.close();
        Database again;
        ASSERT_EQ(again.open(options(path)), 0) << where;
        EXPECT_TRUE(journalIn(dir).empty()) << where;
        EXPECT_EQ(memoAt(again, 3), memoOf('q', 900)) << where;
        again.close();
        std::string out;
        EXPECT_EQ(zdbtest::runZdb({"check", path}, &out), 0) << where << "\n" << out;
        fs::remove_all(pagePath);
    }
}

// The look runs after the locks of the auxiliary file and of an index too: a process that has held
// a record's lock since before a writer died (so taking it again looks at nothing) recovers the
// dead writer's journal before it reads that record's memo, and before it changes the index for
// a write of the record's key, and goes on from what was there before.
TEST(Beside, TheLookRunsAtTheAuxiliaryAndIndexLocksToo) {
    TempDir tmp;
    const std::string dir = tmp.file("r"), index = dir + "/i.ZNX";
    makeRegister(dir);
    const std::string path = dir + "/r.ZDB";
    engine::OpenOptions o = options(path);
    {
        Database db;
        ASSERT_EQ(db.open(o), 0);
        engine::IndexDefinition def;
        def.fields = {"I"};
        ASSERT_EQ(engine::createIndexFile(db, index, def), 0);
    }
    o.indexFiles = {index};
    std::string out;
    ASSERT_EQ(zdbtest::runZdb({"index", "rebuild", path, index}, &out), 0) << out;
    ::chmod(index.c_str(), 0666);  // as the register's other files
    Database reader;
    ASSERT_EQ(reader.open(o), 0);
    {
        const auto dead = stoppedWriter(o, kMemo, memoOf('x', 900));
        ASSERT_TRUE(dead->ready());
        ASSERT_EQ(reader.lockRecord(4), 0);  // the writer lives: nothing to recover yet
        dead->stop();
        const std::string journal = journalIn(dir);
        ASSERT_FALSE(journal.empty());
        EXPECT_EQ(memoAt(reader, 4), memoOf('e', 600));
        EXPECT_FALSE(fs::exists(journal)) << "the memo's read did not look";
        EXPECT_EQ(memoAt(reader, 3), "");
        ASSERT_EQ(reader.unlockRecord(4), 0);
    }
    {
        const auto dead = stoppedWriter(o, kInt, intBytes(300));
        ASSERT_TRUE(dead->ready());
        ASSERT_EQ(reader.lockRecord(6), 0);
        dead->stop();
        const std::string journal = journalIn(dir);
        ASSERT_FALSE(journal.empty());
        reader.currentRecord = 6;
        const std::string v = intBytes(600);
        EXPECT_EQ(reader.writeField(kInt, v.data(), v.size()), 0) << engine::journalProblem();
        EXPECT_FALSE(fs::exists(journal)) << "the index's upkeep did not look";
        reader.currentRecord = 3;
        std::string got;
        EXPECT_EQ(reader.readField(kInt, &got), 0);
        EXPECT_EQ(intOf(got), 3);
    }
    ASSERT_EQ(reader.unlockRecord(6), 0);
    reader.close();
    EXPECT_EQ(zdbtest::runZdb({"check", path, "--index", index}, &out), 0) << out;
}

// The page has 63 slots; the writers that find none share one more bit, which nobody clears while
// any of them lives. A writer without a slot of its own killed inside an operation is seen by
// the next read all the same.
TEST(Beside, AWriterWithoutASlotOfItsOwnIsSeenToo) {
    TempDir tmp;
    const std::string dir = tmp.file("r");
    makeRegister(dir);
    const std::string path = dir + "/r.ZDB";
    Database reader;
    ASSERT_EQ(reader.open(options(path)), 0);
    ASSERT_TRUE(reader.watchesWriters());
    OpenedBefore many(
        options(path), [](Database&) { return 0; },
        [path](Database&) {
            // With the reader's and this process's first open, 61 more take the other slots.
            static std::vector<std::unique_ptr<Database>> opens;
            for (int i = 0; i < 62; ++i) {
                opens.push_back(std::make_unique<Database>());
                if (int rc = opens.back()->open(options(path))) return rc;
            }
            Database& last = *opens.back();
            if (last.watchesWriters()) return 1;  // it should have found no slot of its own
            static std::optional<engine::OperationScope> op;
            op.emplace(last);
            last.currentRecord = 3;
            const std::string m = memoOf('x', 900);
            return last.writeField(kMemo, m.data(), m.size());
        });
    ASSERT_TRUE(many.ready());
    const std::string journal = journalIn(dir);
    ASSERT_FALSE(journal.empty());
    many.stop();
    EXPECT_EQ(memoAt(reader, 3), "");
    EXPECT_FALSE(fs::exists(journal)) << "the shared bit's writer was not seen";
    EXPECT_EQ(memoAt(reader, 4), memoOf('e', 600));
}

// A writer that opened the register through a symbolic link keeps its journal beside the data
// file itself, where an opener by the real path (or another link) finds and recovers it.
TEST(Beside, AJournalLiesBesideTheDataFileNotTheLink) {
    TempDir tmp;
    const std::string dir = tmp.file("real"), links = tmp.file("links");
    fs::create_directories(links);
    ASSERT_EQ(::symlink((dir + "/r.ZDB").c_str(), (links + "/r.ZDB").c_str()), 0);
    ASSERT_EQ(::symlink((dir + "/r.ZDT").c_str(), (links + "/r.ZDT").c_str()), 0);
    const std::string before = (makeRegister(dir), readAll(dir + "/r.ZDB"));
    fs::remove_all(dir);
    const std::string j = hotJournal(dir, links);
    ASSERT_FALSE(j.empty());
    EXPECT_TRUE(journalIn(links).empty());
    Database db;
    ASSERT_EQ(db.open(options(dir + "/r.ZDB")), 0);
    EXPECT_FALSE(fs::exists(j));
    db.close();
    EXPECT_EQ(readAll(dir + "/r.ZDB"), before);
    std::string out;
    EXPECT_EQ(zdbtest::runZdb({"check", dir + "/r.ZDB"}, &out), 0) << out;
}

// Another user after a crash: a journal it may not write stops its open with a message; a
// register it may only read is refused to it with a message that says who can recover it; once
// it may write both, it recovers and goes on.
TEST(Beside, AnotherUserRecoversOrIsToldWhoCan) {
    if (geteuid() != 0) {
        std::printf("skipped: the test does not run as root\n");
        return;
    }
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0777);
    const std::string dir = tmp.file("r");
    const std::string j = hotJournal(dir);
    ASSERT_FALSE(j.empty());
    const std::string path = dir + "/r.ZDB";
    auto asOther = [&](bool readOnly, std::string* problem) {
        int fds[2];
        if (pipe(fds) != 0) return -1000;
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(100);
            Database db;
            engine::OpenOptions o = options(path);
            o.readOnly = readOnly;
            const int rc = db.open(o);
            const std::string& p = engine::journalProblem();
            (void)!write(fds[1], p.data(), p.size());
            _exit(static_cast<unsigned char>(-rc));
        }
        close(fds[1]);
        char buf[512];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
            problem->append(buf, size_t(n));
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? -WEXITSTATUS(status) : -2000;
    };
    const std::string journalBytes = readAll(j), data = readAll(path);
    ::chmod(j.c_str(), 0644);
    std::string problem;
    EXPECT_EQ(asOther(false, &problem), engine::kJournalPending);
    EXPECT_NE(problem.find("may not write it"), std::string::npos) << problem;
    EXPECT_EQ(readAll(j), journalBytes);
    ::chmod(j.c_str(), 0666);
    for (const char* f : {"/r.ZDB", "/r.ZDT"})
        ::chmod((dir + f).c_str(), 0644);
    problem.clear();
    EXPECT_EQ(asOther(true, &problem), engine::kJournalPending);
    EXPECT_NE(problem.find("waiting to be recovered"), std::string::npos) << problem;
    EXPECT_EQ(readAll(path), data);
    EXPECT_EQ(readAll(j), journalBytes);
    for (const char* f : {"/r.ZDB", "/r.ZDT"})
        ::chmod((dir + f).c_str(), 0666);
    problem.clear();
    EXPECT_EQ(asOther(true, &problem), 0) << problem;
    EXPECT_FALSE(fs::exists(j));
    std::string out;
    EXPECT_EQ(zdbtest::runZdb({"check", path}, &out), 0) << out;
}
