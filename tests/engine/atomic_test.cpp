// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Every changing operation is all or nothing. A child process runs a deterministic stream of
// operations on file set A and is killed (SIGKILL) or loses its power (the file layer's simulator)
// at a random moment; the worker then replays the operations that had returned on a twin set B in
// an uninterrupted run, opens A read-write (which puts back a hot journal), and requires A to equal
// B before the operation in flight or B after it, byte for byte with every value, with no journal
// left, a clean auxiliary file with no unreferenced block, and `zdb check --index` passing.
//
// Three shapes: a small file with three open indexes (appends, fixed and text key writes, chain
// rewrites of every size class, range removals, purges, empties, imports with memos), the same
// file without indexes, and a file of 100,000 records with memos (range removals, purges,
// imports, empties). Workers run in parallel processes, each in its own directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "engine/file.h"
#include "engine/index_file.h"
#include "engine/index_set.h"
#include "engine/journal.h"
#include "records_fixture.h"

using namespace rectest;
using engine::Database;

namespace {

namespace fs = std::filesystem;

std::vector<engine::FieldSpec> fields() {
    return {{"T", FieldType::Text, 40},
            {"I", FieldType::Int, 0},
            {"BS", FieldType::ByteSet, 0},
            {"M", FieldType::Memo, 0},
            {"D", FieldType::Double, 0}};
}
constexpr int kSize = 64;
constexpr int kText = 0, kInt = 1, kBytes = 2, kMemo = 3, kDouble = 4;
const int kAuxOffsets[] = {48, 52};  // ByteSet and Memo references in the record

enum Kind { Append, WriteFixed, WriteText, WriteChain, DeleteRange, Purge, Empty, Import, kKinds };
const char* kKindName[] = {"append",       "fixed write", "text write", "chain rewrite",
                           "range delete", "purge",       "empty",      "import"};

// Small has three open indexes, so every change of it goes through the journal; Plain is the same
// file without them, whose appends and one-sector writes are atomic by their order alone. Ordered
// is Large with no record marked deleted, so its identifiers strictly increase and a range removal
// takes the move that the next opener finishes.
enum Shape { Small, Large, Plain, Ordered };

bool big(Shape s) {
    return s == Large || s == Ordered;
}

struct Op {
    Kind kind = Append;
    int record = 0, field = 0, first = 0, count = 0;
    uint32_t seed = 0;
    std::string value;
};

std::string randomBytes(std::mt19937& rng, size_t n, int lo) {
    std::string s(n, '\0');
    for (char& c : s)
        c = char(std::uniform_int_distribution<int>(lo, 255)(rng));
    return s;
}

// A chain of every size class: none, inside one block, about one block, several, many.
size_t chainSize(std::mt19937& rng) {
    static const int lo[] = {0, 1, 400, 1000, 2000}, hi[] = {0, 100, 600, 1300, 6000};
    int c = std::uniform_int_distribution<int>(0, 4)(rng);
    return size_t(std::uniform_int_distribution<int>(lo[c], hi[c])(rng));
}

Op makeOp(Shape shape, uint32_t seed, int64_t index, int n) {
    std::mt19937 rng(seed * 2654435761u + uint32_t(index) * 40503u + 17u);
    auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
    Op op;
    op.seed = rng();
    int roll = pick(0, 99);
    if (!big(shape)) {
        if (n > 150) roll = 75;
        if (n == 0) roll = roll < 50 ? 0 : 99;
        op.kind = roll < 15   ? Append
                  : roll < 27 ? WriteFixed
                  : roll < 37 ? WriteText
                  : roll < 67 ? WriteChain
                  : roll < 80 ? DeleteRange
                  : roll < 87 ? Purge
                  : roll < 89 ? Empty
                              : Import;
        op.count = op.kind == Import ? pick(1, 20) : pick(1, 8);
    } else {
        if (n < 20000) roll = 80;
        // Ordered has nothing to purge; its removals come four times as often as its imports.
        const int removals = shape == Ordered ? 80 : 35, purges = shape == Ordered ? 80 : 55;
        op.kind = roll < removals ? DeleteRange
                  : roll < purges ? Purge
                  : roll < 97     ? Import
                                  : Empty;
        op.count = op.kind == Import ? pick(100, 3000) : pick(1, 3000);
        // A few records at a time, too: the pieces of their move are checked by identifier.
        if (shape == Ordered && op.kind == DeleteRange && roll % 2) op.count = pick(1, 4);
    }
    if (n > 0) {
        op.record = pick(0, n - 1);
        op.first = pick(0, n - 1);
    }
    switch (op.kind) {
        case WriteFixed:
            op.field = pick(0, 1) ? kInt : kDouble;
            op.value = randomBytes(rng, op.field == kInt ? 4 : 8, 0);
            if (op.field == kDouble) op.value[7] = 0x40;  // a finite double
            break;
        case WriteText:
            op.field = kText;
            op.value = randomBytes(rng, size_t(pick(0, 45)), 1);
            break;
        case WriteChain:
            op.field = pick(0, 1) ? kBytes : kMemo;
            op.value = randomBytes(rng, chainSize(rng), op.field == kMemo ? 1 : 0);
            break;
        default:
            break;
    }
    return op;
}

int runImport(Database& db, const Op& op) {
    std::mt19937 rng(op.seed);
    std::string batch(size_t(op.count) * kSize, '\0');
    for (int i = 0; i < op.count; ++i) {
        std::string t = randomBytes(rng, 12, 'a');
        std::memcpy(&batch[size_t(i) * kSize + 4], t.data(), t.size());
        put32(batch, size_t(i) * kSize + 44, int32_t(rng()));
    }
    // As zdb import does it: the batch and its memos under one database lock.
    if (int rc = db.lockDatabase()) return rc;
    int start = 0;
    int rc = db.recordCount(&start);
    if (rc == 0) rc = db.appendRecords(batch.data(), op.count);
    for (int i = 0; rc == 0 && i < op.count; i += 3) {
        std::string memo = randomBytes(rng, chainSize(rng), 1);
        db.currentRecord = start + i;
        rc = db.writeField(kMemo, memo.data(), memo.size());
    }
    int urc = db.unlockDatabase();
    return rc ? rc : urc;
}

int apply(Database& db, const Op& op) {
    switch (op.kind) {
        case Append:
            return db.appendRecord();
        case WriteFixed:
        case WriteText:
        case WriteChain:
            db.currentRecord = op.record;
            return db.writeField(op.field, op.value.data(), op.value.size());
        case DeleteRange:
            return db.deleteRecords(op.first, op.count);
        case Purge:
            return db.deleteRecords(-1, 0);
        case Empty:
            return db.emptyDatabase();
        case Import:
            return runImport(db, op);
        default:
            return -1;
    }
}

struct FileSet {
    std::string dir, data;
    std::vector<std::string> indexes;  // open with the small shape only
    explicit FileSet(std::string d) : dir(std::move(d)), data(dir + "/f.ZDB") {}
    engine::OpenOptions options() const {
        engine::OpenOptions o;
        o.path = data;
        o.indexFiles = indexes;
        return o;
    }
};

// The whole logical content: counts, and each record's bytes with its chains in place of their
// references. Also counts what must never be there.
struct State {
    std::string bytes;
    int count = 0;
    std::string problem;
};

// The bytes of the chain at `ref`, read from the auxiliary file's bytes (a walk of the engine's
// per value costs a lock and a read per block, and the comparison reads every value of 100,000
// records). Whether the chains are sound is the engine's check's to say.
std::string chainOf(const std::string& aux, int32_t ref) {
    constexpr size_t kBlock = 512, kHead = 12;
    std::string value;
    for (size_t steps = 0; ref > 0 && steps <= aux.size() / kBlock; ++steps) {
        const size_t at = size_t(ref) * kBlock;
        if (at + kBlock > aux.size()) return value + "#outside";
        const int32_t length = get32(aux, at + 8);
        if (length < 1 || length > int32_t(kBlock - kHead)) return value + "#length";
        value.append(aux, at + kHead, size_t(length));
        ref = get32(aux, at + 4);
    }
    return value;
}

// judge: also ask the engine's check of the auxiliary file (the twin, never interrupted, needs it
// not).
State dump(Database& db, const FileSet& set, bool judge = true) {
    State s;
    int next = 0;
    if (int rc = db.recordCount(&s.count, &next)) {
        s.problem = "count " + std::to_string(rc);
        return s;
    }
    const std::string raw = readAll(set.data);
    const std::string aux = readAll(set.data.substr(0, set.data.size() - 1) + "T");
    const size_t start = size_t(db.dataStart());
    if (raw.size() != start + size_t(s.count) * kSize) {
        s.problem = "length " + std::to_string(raw.size()) + " for " + std::to_string(s.count);
        return s;
    }
    s.bytes = std::to_string(s.count) + "/" + std::to_string(next) + ";";
    s.bytes.reserve(raw.size() * 2);
    std::vector<int32_t> ids;
    for (int r = 0; r < s.count; ++r) {
        std::string rec = raw.substr(start + size_t(r) * kSize, kSize);
        ids.push_back(std::abs(get32(rec, 0)));
        for (int k = 0; k < 2; ++k) {
            const int32_t ref = get32(rec, size_t(kAuxOffsets[k]));
            put32(rec, size_t(kAuxOffsets[k]), 0);
            if (ref) rec += "[" + chainOf(aux, ref) + "]";
        }
        s.bytes += rec;
    }
    std::sort(ids.begin(), ids.end());
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) s.problem = "duplicate record";
    if (!judge) return s;
    engine::AuxFile::Report report;
    if (engine::AuxFile(db).check(&report) != 0 || !report.clean())
        s.problem = "aux: " + (report.problems.empty() ? "check failed" : report.problems.front());
    else if (report.unreferenced != 0)
        s.problem = std::to_string(report.unreferenced) + " unreferenced blocks";
    return s;
}

// Empty when `zdb check --index` passes, else what it printed.
std::string zdbCheck(const FileSet& set) {
    std::string cmd = std::string("'") + ZR_BINARY_DIR + "/tools/zdb' check '" + set.data + "'";
    for (const std::string& ix : set.indexes)
        cmd += " --index '" + ix + "'";
    cmd += " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "no zdb";
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    return pclose(p) == 0 ? std::string() : out.substr(0, 300);
}

int journalsLeft(const FileSet& set) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(set.dir))
        if (e.path().filename().string().find("-journal-") != std::string::npos) ++n;
    return n;
}

// Marks every `every`th record deleted (negative identifier), as another program would, so purges
// have something to take away.
void markSome(const FileSet& set, uint32_t seed, int every) {
    std::string raw = readAll(set.data);
    const size_t start = 116 + 72 * 5;
    std::mt19937 rng(seed);
    for (size_t at = start + size_t(rng() % unsigned(every)) * kSize; at + kSize <= raw.size();
         at += size_t(every) * kSize)
        put32(raw, at, -std::abs(get32(raw, at)));
    writeAll(set.data, raw);
}

std::string makeSet(const FileSet& set, Shape shape) {
    fs::create_directories(set.dir);
    if (engine::createDatabase(set.data, fields())) return "create";
    Database db;
    if (db.open(options(set.data))) return "open";
    if (shape == Small) {
        const std::vector<std::vector<std::string>> keys = {{"I"}, {"T"}, {"D", "I"}};
        for (size_t k = 0; k < keys.size(); ++k) {
            engine::IndexDefinition def;
            def.fields = keys[k];
            def.nodeSize = 512;  // small nodes: splits and merges come often
            if (engine::createIndexFile(db, set.dir + "/i" + std::to_string(k) + ".ZNX", def))
                return "index";
        }
        return "";
    }
    if (shape == Plain) return "";
    std::string batch(size_t(100000) * kSize, '\0');
    for (int r = 0; r < 100000; ++r)
        put32(batch, size_t(r) * kSize + 44, r);
    if (db.appendRecords(batch.data(), 100000)) return "fill";
    for (int r = 0; r < 100000; r += 50) {
        std::string memo = "memo of record " + std::to_string(r);
        db.currentRecord = r;
        if (db.writeField(kMemo, memo.data(), memo.size())) return "memo";
    }
    return "";
}

struct Tally {
    int64_t cuts = 0, ops = 0, before = 0, after = 0, damaged = 0;
    int64_t inFlight[kKinds] = {};
    char error[400] = {};
};

struct Progress {
    std::atomic<int64_t> started, finished;
    std::atomic<int> failed;
};

enum class Cut { Kill, PowerSynced, PowerUnsynced };

[[noreturn]] void runner(const FileSet& set, Shape shape, uint32_t seed, Progress* p, Cut cut,
                         long cutAt) {
    if (cut != Cut::Kill) {
        engine::setSyncWrites(cut == Cut::PowerSynced);
        engine::FaultInjection::trackUnsyncedWrites(true);
    }
    // Range removals on the small files move their records in pieces of ten records, as the
    // large file's do in pieces of 256 KiB.
    if (!big(shape)) engine::setRemovalPiece(10 * kSize);
    Database db;
    if (int rc = db.open(set.options())) {
        p->failed = rc;
        _exit(3);
    }
    if (cut != Cut::Kill) engine::FaultInjection::cutPowerAt(cutAt, seed);
    for (int64_t i = 0;; ++i) {
        int n = 0;
        if (db.recordCount(&n)) _exit(4);
        const Op op = makeOp(shape, seed, i, n);
        p->started.store(i + 1);
        if (int rc = apply(db, op)) {
            p->failed = rc;
            _exit(5);
        }
        p->finished.store(i + 1);
    }
}

// One worker: `rounds` interruptions of the runner on its own file set.
void worker(const std::string& dir, Shape shape, Cut cut, int rounds, uint32_t base, Tally* t,
            Progress* p) {
    auto fail = [&](const std::string& what) {
        std::snprintf(t->error, sizeof t->error, "%s", what.c_str());
    };
    FileSet a(dir + "/a"), b(dir + "/b");
    if (shape == Small) {
        for (int k = 0; k < 3; ++k) {
            a.indexes.push_back(a.dir + "/i" + std::to_string(k) + ".ZNX");
            b.indexes.push_back(b.dir + "/i" + std::to_string(k) + ".ZNX");
        }
    }
    std::string made = makeSet(a, shape);
    if (!made.empty()) return fail("setting up: " + made);
    fs::copy(a.dir, b.dir, fs::copy_options::recursive);
    std::mt19937 rng(base);
    for (int round = 0; round < rounds; ++round) {
        const uint32_t seed = base * 7919u + uint32_t(round) + 1;
        const std::string where =
            "round " + std::to_string(round) + " seed " + std::to_string(seed);
        if (shape != Ordered) {
            markSome(a, seed, shape != Large ? 9 : 7);
            markSome(b, seed, shape != Large ? 9 : 7);
        }
        p->started = 0;
        p->finished = 0;
        p->failed = 0;
        const long cutAt = std::uniform_int_distribution<long>(1, !big(shape) ? 400 : 3000)(rng);
        pid_t pid = fork();
        if (pid < 0) return fail("fork");
        if (pid == 0) runner(a, shape, seed, p, cut, cutAt);
        int status = 0;
        if (cut == Cut::Kill) {
            const int64_t target = std::uniform_int_distribution<int>(1, !big(shape) ? 25 : 3)(rng);
            bool exited = false;
            // Yielding, so that the runners get the processors the waiting workers would take.
            for (long spins = 0; p->started.load() < target && !exited; ++spins) {
                if (spins % 4096 == 0) exited = waitpid(pid, &status, WNOHANG) == pid;
                std::this_thread::yield();
            }
            if (exited)
                return fail(where + ": the runner stopped, code " +
                            std::to_string(p->failed.load()));
            const auto spin = std::chrono::microseconds(
                std::uniform_int_distribution<int>(0, !big(shape)        ? 300
                                                      : shape == Ordered ? 3000
                                                                         : 60000)(rng));
            // Asleep while the moment is far, spinning for the last stretch.
            for (auto until = std::chrono::steady_clock::now() + spin;;) {
                const auto left = until - std::chrono::steady_clock::now();
                if (left <= std::chrono::microseconds(0)) break;
                if (left > std::chrono::milliseconds(2))
                    std::this_thread::sleep_for(left - std::chrono::milliseconds(1));
            }
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        } else {
            waitpid(pid, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != engine::FaultInjection::kPowerCutExit)
                return fail(where + ": the runner ended with " + std::to_string(status) +
                            ", code " + std::to_string(p->failed.load()));
        }
        if (p->failed.load() != 0)
            return fail(where + ": an operation failed: " + std::to_string(p->failed.load()));
        // After a power cut the machine starts again.
        if (cut != Cut::Kill) engine::FaultInjection::simulateBoot();
        ++t->cuts;
        const int64_t finished = p->finished.load(), started = p->started.load();
        t->ops += finished;

        // The twin: the returned operations, uninterrupted.
        Database twin;
        if (twin.open(b.options())) return fail(where + ": twin open");
        for (int64_t i = 0; i < finished; ++i) {
            int n = 0;
            if (int rc = twin.recordCount(&n))
                return fail(where + ": twin count " + std::to_string(rc));
            if (int rc = apply(twin, makeOp(shape, seed, i, n)))
                return fail(where + ": twin op " + std::to_string(rc));
        }
        State before = dump(twin, b, false);

        Database db;
        if (int rc = db.open(a.options())) {
            if (cut == Cut::PowerUnsynced) {
                ++t->damaged;
                twin.close();
                fs::remove_all(a.dir);
                fs::copy(b.dir, a.dir, fs::copy_options::recursive);
                continue;
            }
            return fail(where + ": open after the cut: " + std::to_string(rc));
        }
        State now = dump(db, a);
        bool same = now.problem.empty() && now.bytes == before.bytes;
        if (same) {
            ++t->before;
        }
        if (started == finished + 1) {
            int n = 0;
            if (int rc = twin.recordCount(&n))
                return fail(where + ": twin count " + std::to_string(rc));
            const Op op = makeOp(shape, seed, finished, n);
            ++t->inFlight[op.kind];
            if (!same) {
                if (int rc = apply(twin, op))
                    return fail(where + ": twin op " + std::to_string(rc));
                State after = dump(twin, b, false);
                same = now.problem.empty() && now.bytes == after.bytes;
                if (same) ++t->after;
                if (!same && cut != Cut::PowerUnsynced)
                    return fail(where + ": " + kKindName[op.kind] +
                                " left neither before nor after" +
                                (now.problem.empty() ? "" : " (" + now.problem + ")"));
            }
        } else if (!same && cut != Cut::PowerUnsynced) {
            return fail(where + ": changed between operations " + now.problem);
        }
        db.close();
        twin.close();
        // zdb reads the whole file set: every round for kills of the small file and for cuts
        // without sync (damage only it sees, in an index, would stay for the next round), every
        // tenth otherwise.
        const bool skipCheck =
            ((cut == Cut::Kill && big(shape)) || cut == Cut::PowerSynced) && round % 10;
        const std::string check = skipCheck ? "" : zdbCheck(a);
        const bool checked = check.empty();
        if (cut != Cut::PowerUnsynced && !checked && std::getenv("ATOMIC_KEEP"))
            fs::copy(dir, std::getenv("ATOMIC_KEEP"), fs::copy_options::recursive);
        if (cut != Cut::PowerUnsynced && !checked)
            return fail(where + ": zdb check: " + check + " / twin: " + zdbCheck(b));
        if (cut != Cut::PowerUnsynced && journalsLeft(a) != 0)
            return fail(where + ": a journal was left behind");
        if (cut == Cut::PowerUnsynced && (!same || !checked)) {
            ++t->damaged;
            // Start the next round from the twin's state.
            fs::remove_all(a.dir);
            fs::copy(b.dir, a.dir, fs::copy_options::recursive);
        } else if (!same) {
            return fail(where + ": states differ");
        }
    }
}

struct Campaign {
    Shape shape;
    Cut cut;
    int workers, rounds;
};

// Runs the campaigns in parallel processes and adds up their tallies.
std::vector<Tally> runCampaigns(const std::vector<Campaign>& campaigns, const TempDir& dir) {
    int total = 0;
    for (const Campaign& c : campaigns)
        total += c.workers;
    void* mem = mmap(nullptr, sizeof(Tally) * size_t(total) + sizeof(Progress) * size_t(total),
                     PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(mem, MAP_FAILED);
    Tally* tallies = new (mem) Tally[size_t(total)];
    Progress* progress = new (tallies + total) Progress[size_t(total)];
    std::vector<pid_t> pids;
    int w = 0;
    for (const Campaign& c : campaigns) {
        for (int k = 0; k < c.workers; ++k, ++w) {
            pid_t pid = fork();
            if (pid == 0) {
                worker(dir.file("w" + std::to_string(w)), c.shape, c.cut, c.rounds,
                       uint32_t(w + 1) * 1000003u + uint32_t(c.cut) * 17u, &tallies[w],
                       &progress[w]);
                _exit(0);
            }
            pids.push_back(pid);
        }
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
    }
    std::vector<Tally> out;
    w = 0;
    for (const Campaign& c : campaigns) {
        Tally sum;
        for (int k = 0; k < c.workers; ++k, ++w) {
            const Tally& t = tallies[w];
            EXPECT_STREQ(t.error, "") << "worker " << w;
            sum.cuts += t.cuts;
            sum.ops += t.ops;
            sum.before += t.before;
            sum.after += t.after;
            sum.damaged += t.damaged;
            for (int i = 0; i < kKinds; ++i)
                sum.inFlight[i] += t.inFlight[i];
        }
        out.push_back(sum);
    }
    munmap(mem, sizeof(Tally) * size_t(total) + sizeof(Progress) * size_t(total));
    return out;
}

std::string describe(const char* what, const Tally& t) {
    std::string s = std::string(what) + ": " + std::to_string(t.cuts) + " cuts after " +
                    std::to_string(t.ops) + " returned operations; before " +
                    std::to_string(t.before) + ", after " + std::to_string(t.after) + ", damaged " +
                    std::to_string(t.damaged) + "; in flight:";
    for (int i = 0; i < kKinds; ++i)
        s += std::string(" ") + kKindName[i] + " " + std::to_string(t.inFlight[i]);
    return s;
}

int workers() {
    return std::clamp(int(std::thread::hardware_concurrency()) - 1, 2, 14);
}

// The journal is never cut between operations, so behind a short operation's entries lie those of
// a longer one before it, written under the nonce just before the current one. A process dying at
// each operation of a short chain rewrite that follows a long one must leave the long one's
// result in place: no entry of the long one may pass for the short one's.
TEST(Atomic, ADeadWritersJournalNeverPutsBackAnEarlierOperation) {
    TempDir dir;
    FileSet set(dir.file("s"));
    ASSERT_EQ(makeSet(set, Plain), "");
    const std::string oldLong(6000, 'a'), newLong(6000, 'b'), oldShort(300, 'c'),
        newShort(300, 'd');
    {
        Database db;
        ASSERT_EQ(db.open(set.options()), 0);
        for (int r = 0; r < 2; ++r)
            ASSERT_EQ(db.appendRecord(), 0);
        ASSERT_EQ(writeValue(db, 0, kMemo, oldLong), 0);
        ASSERT_EQ(writeValue(db, 1, kMemo, oldShort), 0);
    }
    const std::string data = readAll(set.data), aux = readAll(set.dir + "/f.ZDT");
    auto memo = [](Database& db, int record) {  // a memo reads back with its terminator
        std::string v = readValue(db, record, kMemo);
        if (!v.empty() && v.back() == '\0') v.pop_back();
        return v;
    };
    int finished = 0;
    for (long at = 1; finished < 3; ++at) {
        writeAll(set.data, data);
        writeAll(set.dir + "/f.ZDT", aux);
        pid_t pid = fork();
        if (pid == 0) {
            Database db;
            // Rewritten in place block by block: the journal saves all twelve, then one.
            if (db.open(set.options()) || writeValue(db, 0, kMemo, newLong)) _exit(3);
            engine::FaultInjection::cutPowerAt(at, 0);  // untracked: the process just ends
            _exit(writeValue(db, 1, kMemo, newShort) ? 4 : 0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << at;
        const int code = WEXITSTATUS(status);
        ASSERT_TRUE(code == 0 || code == engine::FaultInjection::kPowerCutExit)
            << at << " " << code;
        if (code == 0) ++finished;
        Database db;
        ASSERT_EQ(db.open(set.options()), 0) << at;
        EXPECT_TRUE(memo(db, 0) == newLong) << "ended at operation " << at;
        const std::string shortNow = memo(db, 1);
        EXPECT_TRUE(shortNow == oldShort || shortNow == newShort) << at;
        engine::AuxFile::Report report;
        ASSERT_EQ(engine::AuxFile(db).check(&report), 0);
        EXPECT_TRUE(report.clean()) << at;
    }
}

// A recovery writes only files of the set, found beside the data file. A dead writer's journal
// that names an index in another directory is refused whole: the open fails and says why, the
// document that took the index's path since keeps its bytes, nothing else is written either, and
// the journal is kept under another name.
TEST(Atomic, RecoveryWritesOnlyFilesOfTheSet) {
    TempDir dir;
    fs::create_directory(dir.file("elsewhere"));
    const std::string data = dir.file("f.ZDB"), index = dir.file("elsewhere/i.ZNX");
    ASSERT_EQ(engine::createDatabase(data, {{"I", FieldType::Int, 0}}), 0);
    engine::OpenOptions o;
    o.path = data;
    {
        Database db;
        ASSERT_EQ(db.open(o), 0);
        engine::IndexDefinition def;
        def.fields = {"I"};
        ASSERT_EQ(engine::createIndexFile(db, index, def), 0);
        ASSERT_EQ(db.appendRecordWith({bytesOf<int32_t>(1)}), 0);
    }
    o.indexFiles = {index};
    const std::string before = readAll(data), indexBefore = readAll(index);
    // The writer dies at the first operation after it has changed the index.
    std::string journal;
    for (long at = 1; journal.empty() && at < 200; ++at) {
        writeAll(data, before);
        writeAll(index, indexBefore);
        // The journal an earlier try left (refused by the next open, as below) goes with it.
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().find("-journal-") != std::string::npos)
                fs::remove(e.path());
        pid_t pid = fork();
        if (pid == 0) {
            Database db;
            if (db.open(o)) _exit(3);
            engine::FaultInjection::cutPowerAt(at, 0);  // untracked: the process just ends
            _exit(writeValue(db, 0, 0, bytesOf<int32_t>(2)) ? 4 : 0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 0) break;
        if (readAll(index) == indexBefore) continue;
        // A journal still hot: one the writer had already cleared names nothing to put back.
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().rfind("f.ZDB-journal-", 0) == 0 &&
                readAll(e.path().string()).compare(0, 4, "ZRJ2") == 0)
                journal = e.path().string();
    }
    ASSERT_FALSE(journal.empty());
    const std::string document = "a document that took the index's place";
    writeAll(index, document);
    const std::string dataNow = readAll(data), journalBytes = readAll(journal);
    Database db;
    o.indexFiles.clear();
    EXPECT_EQ(db.open(o), engine::kJournalRefused);
    EXPECT_NE(engine::journalProblem().find("outside the register's folder"), std::string::npos)
        << engine::journalProblem();
    EXPECT_EQ(readAll(index), document);
    EXPECT_EQ(readAll(data), dataNow);
    EXPECT_FALSE(fs::exists(journal));
    const std::string kept =
        dir.file("f.ZDB-refused-journal-") + journal.substr(journal.find("-journal-") + 9);
    EXPECT_EQ(readAll(kept), journalBytes);
}

TEST(Atomic, EveryKilledOperationLeavesTheFileSetBeforeOrAfterIt) {
    TempDir dir;
    const int w = workers();
    const int large = std::max(1, w / 3), small = w - large;
    // At least 1,000 kills, whatever the number of processors.
    const int smallRounds = (760 + small - 1) / small, largeRounds = (260 + large - 1) / large;
    const int ordered = std::max(1, w / 5), orderedRounds = (150 + ordered - 1) / ordered;
    std::vector<Tally> t = runCampaigns({{Small, Cut::Kill, small, smallRounds},
                                         {Large, Cut::Kill, large, largeRounds},
                                         {Plain, Cut::Kill, 1, 100},
                                         {Ordered, Cut::Kill, ordered, orderedRounds}},
                                        dir);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_GE(t[0].cuts + t[1].cuts, 1000);
    for (const Tally& x : t)
        EXPECT_EQ(x.damaged, 0);
    for (int k : {Append, WriteFixed, WriteText, WriteChain, DeleteRange, Purge, Import})
        EXPECT_GT(t[0].inFlight[k], 0) << kKindName[k];
    for (int k : {DeleteRange, Purge, Import})
        EXPECT_GT(t[1].inFlight[k], 0) << kKindName[k];
    EXPECT_GT(t[3].inFlight[DeleteRange], 0);
    const std::string summary = describe("small file, three indexes", t[0]) + "\n" +
                                describe("100,000 records", t[1]) + "\n" +
                                describe("small file, no index", t[2]) + "\n" +
                                describe("100,000 records, identifiers in order", t[3]);
    std::printf("%s\n", summary.c_str());
    RecordProperty("summary", summary);
}

TEST(Atomic, PowerCutsWithSyncKeepEveryReturnedOperation) {
    TempDir dir;
    const int w = workers();
    const int large = std::max(1, w / 5), small = w - large;
    const int smallRounds = (9600 + small - 1) / small, largeRounds = (400 + large - 1) / large;
    std::vector<Tally> t = runCampaigns({{Small, Cut::PowerSynced, small, smallRounds},
                                         {Large, Cut::PowerSynced, large, largeRounds},
                                         {Small, Cut::PowerUnsynced, 2, 250},
                                         {Plain, Cut::PowerSynced, 4, 100}},
                                        dir);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_GE(t[0].cuts + t[1].cuts, 10000);
    EXPECT_EQ(t[0].damaged + t[1].damaged + t[3].damaged, 0);
    EXPECT_GT(t[3].inFlight[Append], 0);
    EXPECT_GT(t[3].inFlight[WriteFixed] + t[3].inFlight[WriteText], 0);
    const std::string summary = describe("power cuts, sync on, small file", t[0]) + "\n" +
                                describe("power cuts, sync on, 100,000 records", t[1]) + "\n" +
                                describe("power cuts, sync off, small file", t[2]) + "\n" +
                                describe("power cuts, sync on, small file, no index", t[3]);
    std::printf("%s\n", summary.c_str());
    RecordProperty("summary", summary);
}

// The files of a set as a process that knows only the formats finds them: journals and the files
// a creation or a build makes under names of their own before they take theirs are left out
// (nobody opens them), and counted.
std::map<std::string, std::string> visibleFiles(const std::string& dir, int* strays) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.find("-journal-") != std::string::npos) continue;
        if (name.find("-new-") != std::string::npos) {
            if (strays) ++*strays;
            continue;
        }
        files[name] = readAll(e.path().string());
    }
    return files;
}

// Making an index, replacing one, rebuilding one in place, and making a register: each ended at
// every file operation in turn, by a kill (the process just stops) and by a power cut with the
// durable setting (the simulator drops, tears and reorders every write no sync covered). After the
// next read-write open the files are as before or as after, byte for byte; after a power cut
// that came once the step had returned, as after. No half-built index is ever found under its
// name, so `index create` and `append --index` agree about it.
TEST(Atomic, IndexBuildsAndCreationAreWholeOrNothing) {
    TempDir dir;
    const std::string data = dir.file("f.ZDB");
    ASSERT_EQ(engine::createDatabase(data, {{"T", FieldType::Text, 12}, {"I", FieldType::Int, 0}}),
              0);
    {
        Database db;
        engine::OpenOptions o;
        o.path = data;
        ASSERT_EQ(db.open(o), 0);
        engine::IndexDefinition def;
        def.fields = {"T"};
        ASSERT_EQ(engine::makeIndexFile(db, dir.file("t.ZNX"), def, false), 0);
        def.fields = {"I"};
        ASSERT_EQ(engine::makeIndexFile(db, dir.file("i.ZNX"), def, false), 0);
        o.indexFiles = {"t", "i"};
        ASSERT_EQ(db.open(o), 0);
        // Kept up entry by entry, so a rebuild makes another tree.
        for (int r = 0; r < 600; ++r)
            ASSERT_EQ(db.appendRecordWith(
                          {"k" + std::to_string((r * 37) % 600), bytesOf<int32_t>((r * 11) % 97)}),
                      0);
    }
    const std::string base = dir.file("base");
    fs::create_directory(base);
    for (const char* f : {"f.ZDB", "t.ZNX", "i.ZNX"})
        fs::copy_file(dir.file(f), base + "/" + f);
    const std::string work = dir.file("work");
    enum Step { Create, Replace, Rebuild, NewRegister };
    const char* names[] = {"index create", "index create --replace", "index rebuild",
                           "register creation"};
    auto runStep = [&](Step step) {
        Database db;
        engine::OpenOptions o;
        o.path = work + "/f.ZDB";
        if (step == Rebuild) o.indexFiles = {"t"};
        if (step != NewRegister && db.open(o) != 0) return 30;
        engine::IndexDefinition def;
        def.fields = {"T", "I"};
        switch (step) {
            case Create:
                return engine::makeIndexFile(db, work + "/ti.ZNX", def, false);
            case Replace:
                return engine::makeIndexFile(db, work + "/i.ZNX", def, true);
            case Rebuild:
                return db.indexes().rebuild(db);
            case NewRegister:
                return engine::createDatabase(work + "/n.ZDB", {{"M", FieldType::Memo, 0}});
        }
        return 31;
    };
    // Runs the step in a child that ends at its nth file operation (0: never), by a kill or by a
    // power cut; its exit code. A power cut that has not come when the step returns comes then,
    // and *returned says so.
    auto* returned = static_cast<std::atomic<int>*>(mmap(nullptr, sizeof(std::atomic<int>),
                                                         PROT_READ | PROT_WRITE,
                                                         MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(static_cast<void*>(returned), MAP_FAILED);
    auto child = [&](Step step, long n, bool power, uint32_t seed, bool fresh = true) {
        if (fresh) {
            fs::remove_all(work);
            fs::copy(base, work);
        }
        returned->store(0);
        const pid_t pid = fork();
        if (pid == 0) {
            if (power) {
                engine::setSyncWrites(true);
                engine::FaultInjection::trackUnsyncedWrites(true);
            }
            if (n > 0) engine::FaultInjection::cutPowerAt(n, seed);
            const int rc = runStep(step);
            if (rc == 0 && power && n > 0) {
                returned->store(1);
                engine::FaultInjection::cutPowerAt(1, seed);
                std::unique_ptr<engine::File> f;
                (void)engine::File::open(data, true, engine::ShareMode::DenyNone, &f);
            }
            _exit(rc == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // After a power cut the machine starts again: whatever the journal saved goes back.
        if (power) engine::FaultInjection::simulateBoot();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    auto recovered = [&](int* strays) {
        Database db;
        engine::OpenOptions o;
        o.path = work + "/f.ZDB";
        EXPECT_EQ(db.open(o), 0);
        db.close();
        return visibleFiles(work, strays);
    };
    const auto before = visibleFiles(base, nullptr);
    std::string summary;
    for (Step step : {Create, Replace, Rebuild, NewRegister}) {
        ASSERT_EQ(child(step, 0, false, 0), 0) << names[step];
        const auto after = recovered(nullptr);
        ASSERT_NE(after, before) << names[step];
        int cuts = 0, asBefore = 0, asAfter = 0, strays = 0;
        for (bool power : {false, true}) {
            for (uint32_t seed = 1; seed <= (power ? 3u : 1u); ++seed) {
                for (long n = 1;; ++n) {
                    SCOPED_TRACE(std::string(names[step]) + (power ? ", power cut" : ", kill") +
                                 " at operation " + std::to_string(n) + ", seed " +
                                 std::to_string(seed));
                    ASSERT_LT(n, 5000);
                    const int code = child(step, n, power, seed);
                    const int straysBefore = strays;
                    const auto now = recovered(&strays);
                    if (strays > straysBefore && code != 0 && !returned->load() &&
                        step != NewRegister && now == before) {
                        // What the killed build left under its own name goes when the next
                        // build runs, and that one succeeds.
                        int left = 0;
                        EXPECT_EQ(child(step, 0, false, 0, false), 0);
                        EXPECT_TRUE(visibleFiles(work, &left) == after);
                        EXPECT_EQ(left, 0);
                    }
                    if (code == 0 || returned->load()) {
                        // Returned: durable, whatever came after.
                        EXPECT_TRUE(now == after);
                        asAfter += returned->load();
                        break;
                    }
                    ASSERT_EQ(code, engine::FaultInjection::kPowerCutExit);
                    ++cuts;
                    if (step == NewRegister && !now.count("n.ZDB") && now.count("n.ZDT")) {
                        // Between the two names: an empty auxiliary file that nothing refers
                        // to, which the next creation takes over.
                        EXPECT_EQ(now.at("n.ZDT"), after.at("n.ZDT"));
                        auto without = now;
                        without.erase("n.ZDT");
                        EXPECT_TRUE(without == before);
                        EXPECT_EQ(
                            engine::createDatabase(work + "/n.ZDB", {{"M", FieldType::Memo, 0}}),
                            0);
                        EXPECT_TRUE(visibleFiles(work, nullptr) == after);
                        ++asBefore;
                        continue;
                    }
                    asBefore += now == before;
                    asAfter += now == after;
                    EXPECT_TRUE(now == before || now == after);
                    if (HasFailure()) return;
                }
            }
        }
        EXPECT_GT(asBefore, 0) << names[step];
        summary += std::string(names[step]) + ": " + std::to_string(cuts) + " cuts, " +
                   std::to_string(asBefore) + " before, " + std::to_string(asAfter) + " after, " +
                   std::to_string(strays) +
                   " files left under their own names (the next build removes them)\n";
    }
    std::printf("%s", summary.c_str());
    RecordProperty("summary", summary);
    munmap(returned, sizeof(std::atomic<int>));
}

}  // namespace
