// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The index commands of zdb, run as a user runs them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "core_fixture.h"
#include "engine/byte_order.h"
#include "engine/database.h"
#include "engine/index_file.h"
#include "engine/index_format.h"
#include "engine/index_tree.h"

namespace {

using coretest::readAll;
using coretest::TempDir;
using coretest::writeAll;

// status is the exit code of the shell line, or -1 when the shell could not be started or did not
// exit normally, so no expected code can match by accident.
struct Result {
    int status;
    std::string out;
};

// Runs inside the temporary directory, so bare names such as s and byname resolve there. The shell
// splits args into words. Standard error is merged into out, which lets tests search it for error
// codes as well as normal output.
Result zdb(const TempDir& dir, const std::string& args) {
    const std::string cmd =
        "cd '" + dir.path() + "' && '" ZR_BINARY_DIR "/tools/zdb' " + args + " 2>&1";
    Result r{-1, {}};
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    // Reads to end of file before pclose; otherwise a tool with much to print could block on a
    // full pipe or lose its output.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(ZdbIndex, CreateDumpCheckAndUpkeep) {
    TempDir dir;
    ASSERT_EQ(zdb(dir, "create s name:text:8 age:int note:memo").status, 0);
    for (const char* row : {"bob 30", "Al 41", "al 7", "cy 30"})
        ASSERT_EQ(zdb(dir, std::string("append s --fill ") + row).status, 0);
    Result r = zdb(dir, "index create byname --db s --key name --ignore-case --node-size 512");
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(zdb(dir, "index create byage --db s --key age,name").status, 0);
    r = zdb(dir, "index dump byname --db s");
    EXPECT_EQ(r.out, "row\tname\n2\tAL\n3\tAL\n1\tBOB\n4\tCY\n");
    r = zdb(dir, "index dump byage --db s --json");
    EXPECT_EQ(r.out,
              "[{\"row\":3,\"key\":[\"7\",\"al\"]},{\"row\":1,\"key\":[\"30\",\"bob\"]},"
              "{\"row\":4,\"key\":[\"30\",\"cy\"]},{\"row\":2,\"key\":[\"41\",\"Al\"]}]\n");
    // Record commands keep named indexes in step; the others fall behind and check says so.
    ASSERT_EQ(zdb(dir, "set s 1 age 5 --index byname --index byage").status, 0);
    ASSERT_EQ(zdb(dir, "delete s 2 --index byname --index byage").status, 0);
    r = zdb(dir, "check s --index byname --index byage");
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(zdb(dir, "append s dee 1 --fill --index byname").status, 0);
    r = zdb(dir, "check s --index byname --index byage");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("byage.ZNX: entries do not match the records (1 missing"),
              std::string::npos)
        << r.out;
    // A damaged tree: a leaf count past the node's room.
    std::string bytes = readAll(dir.file("byname.ZNX"));
    bytes[512 + 2] = 0x7F;
    writeAll(dir.file("byname.ZNX"), bytes);
    r = zdb(dir, "check s --index byname --json");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\"consistent\":false"), std::string::npos) << r.out;
    r = zdb(dir, "index dump byname --db s");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("(-31)"), std::string::npos) << r.out;
}

// What check says of an index that fell behind its records: a record under its old key, one with
// no entry, an entry of a row that is gone; the index is read in one pass and sorted by row, so
// the report comes in row order.
TEST(ZdbIndex, CheckCountsEveryKindOfMismatch) {
    TempDir dir;
    ASSERT_EQ(zdb(dir, "create s name:text:8 age:int").status, 0);
    for (const char* row : {"a 10", "b 20", "c 30", "d 40"})
        ASSERT_EQ(zdb(dir, std::string("append s ") + row).status, 0);
    ASSERT_EQ(zdb(dir, "index create byage --db s --key age").status, 0);
    const struct {
        const char* change;
        const char* report;
    } steps[] = {
        {"set s 1 age 99",
         "(0 missing, 0 extra, 1 under a wrong key): row 1 listed under another key"},
        {"append s e 50",
         "(1 missing, 0 extra, 1 under a wrong key): row 1 listed under another "
         "key; row 5 has no entry"},
        {"delete s 5", "(0 missing, 0 extra, 1 under a wrong key)"},
        {"delete s 4",
         "(0 missing, 1 extra, 1 under a wrong key): row 1 listed under another key; "
         "entry for row 4, which does not exist"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.change);
        ASSERT_EQ(zdb(dir, step.change).status, 0);
        const Result r = zdb(dir, "check s --index byage");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(std::string("entries do not match the records ") + step.report),
                  std::string::npos)
            << r.out;
    }
    ASSERT_EQ(zdb(dir, "index rebuild s byage").status, 0);
    EXPECT_EQ(zdb(dir, "check s --index byage").status, 0);
}

// Four processes append at once with the index named: the whole-file lock of the index and the
// tool's lock wait keep the tree whole and every record in it.
TEST(ZdbIndex, ConcurrentAppendsKeepTheIndexWhole) {
    TempDir dir;
    ASSERT_EQ(zdb(dir, "create s name:text:8 age:int").status, 0);
    // Name and age together make each key distinct: p1 to p4, each with 1 to 25, give the 100
    // entries checked at the end.
    ASSERT_EQ(zdb(dir, "index create byname --db s --key name,age --node-size 512").status, 0);
    const std::string tool = "'" ZR_BINARY_DIR "/tools/zdb'";
    // Normal output is discarded and a failed append echoes FAIL, so empty output means that all
    // appends exited with 0. The final wait keeps the shell alive until the four background loops
    // end, so the check does not run against a half-filled index.
    const std::string script =
        "cd '" + dir.path() + "' && for p in 1 2 3 4; do ( for j in $(seq 25); do " + tool +
        " append s p$p $j --index byname >/dev/null || echo FAIL; done ) & done; wait";
    FILE* p = popen(script.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    EXPECT_EQ(out, "");
    Result r = zdb(dir, "check s --index byname");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("100 entries"), std::string::npos) << r.out;
}

// The index check opens the database again for each index, with the password the data file took.
TEST(ZdbIndex, CheckOfAProtectedDatabase) {
    TempDir dir;
    ASSERT_EQ(zdb(dir, "create s name:text:8 --password pw").status, 0);
    ASSERT_EQ(zdb(dir, "append s bob --password pw").status, 0);
    ASSERT_EQ(zdb(dir, "index create byname --db s --key name --password pw").status, 0);
    Result r = zdb(dir, "check s --index byname --password pw");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("byname.ZNX: 1 entries"), std::string::npos) << r.out;
    r = zdb(dir, "check s --index byname --password wrong");
    EXPECT_EQ(r.status, 1) << r.out;
}

TEST(ZdbIndex, CreationRefusals) {
    TempDir dir;
    // Fields chosen to provoke the refusals below: i repeated nine times for too many parts, a
    // memo as key, a and b asking for 90 bytes of text together, and zz, which is not a field of
    // s.
    ASSERT_EQ(zdb(dir, "create s a:text:60 b:text:30 n:memo i:int").status, 0);
    struct Case {
        const char* args;
        const char* code;
    } cases[] = {
        {"--key i,i,i,i,i,i,i,i,i", "(-39)"},
        {"--key n", "(-42)"},
        {"--key a,b", "(-56)"},
        {"--key zz", "(-43)"},
    };
    for (const Case& c : cases) {
        Result r = zdb(dir, std::string("index create x --db s ") + c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_NE(r.out.find(c.code), std::string::npos) << r.out;
    }
    // Unacceptable option values and unknown subcommands exit with 2, while the refusals above
    // exit with 1 and print a code.
    EXPECT_EQ(zdb(dir, "index create x --db s --key i --chinese-order 3").status, 2);
    EXPECT_EQ(zdb(dir, "index create x --db s --key i --node-size 100").status, 2);
    EXPECT_EQ(zdb(dir, "index frobnicate x").status, 2);
}

// A seeded run of appends, edits, deletions and purges with the index open. After every step the
// index file ends in a node of the tree, never a free one (a new node comes from the free list or
// the end of the file, a freed last node goes with the free nodes below it), the tree is sound,
// and its entries are those of a model kept operation by operation: the records' keys, sorted by
// key and record number. zdb check --index agrees every few steps.
TEST(IndexGrowth, ARandomRunLeavesNoFreeNodeAtTheEndAndTheModelsEntries) {
    TempDir dir;
    const std::string path = dir.file("g.ZDB"), index = dir.file("g.ZNX");
    ASSERT_EQ(engine::createDatabase(
                  path, {{"Age", engine::FieldType::Int, 0}, {"Pad", engine::FieldType::Text, 60}}),
              0);
    engine::Database db;
    engine::OpenOptions o;
    o.path = path;
    ASSERT_EQ(db.open(o), 0);
    engine::IndexDefinition def;
    def.fields = {"Age", "Pad"};
    def.nodeSize = 512;  // 64-byte keys: 7 entries a node, so the tree is deep after a few dozen
    ASSERT_EQ(engine::createIndexFile(db, index, def), 0);
    o.indexFiles = {index};
    ASSERT_EQ(db.open(o), 0);
    const int64_t recordSize = db.recordSize(), dataStart = db.dataStart();

    std::vector<int32_t> ages;  // the model: each record's key, by record number
    std::mt19937 rng(25);
    int appends = 0, edits = 0, deletes = 0, purges = 0, maxNodes = 0;
    for (int step = 0; step < 700; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const int dice = int(rng() % 100), count = int(ages.size());
        const int32_t age = int32_t(rng() % 50);
        const std::string value(reinterpret_cast<const char*>(&age), 4);
        if (dice < 60 || count == 0) {
            ASSERT_EQ(db.appendRecordWith({value}), 0);
            ages.push_back(age);
            ++appends;
        } else if (dice < 85) {
            db.currentRecord = int(rng() % count);
            ASSERT_EQ(db.writeField(0, value.data(), 4), 0);
            ages[size_t(db.currentRecord)] = age;
            ++edits;
        } else if (dice < 95) {
            const int first = int(rng() % count), n = std::min(count - first, 1 + int(rng() % 3));
            ASSERT_EQ(db.deleteRecords(first, n), 0);
            ages.erase(ages.begin() + first, ages.begin() + first + n);
            ++deletes;
        } else {
            // Marks one to three records deleted as another writer would, then purges.
            std::string bytes = readAll(path);
            std::vector<bool> marked(size_t(count), false);
            for (int k = 1 + int(rng() % 3); k > 0; --k)
                marked[rng() % size_t(count)] = true;
            std::vector<int32_t> kept;
            for (int r = 0; r < count; ++r) {
                if (!marked[size_t(r)]) {
                    kept.push_back(ages[size_t(r)]);
                    continue;
                }
                auto* id =
                    reinterpret_cast<unsigned char*>(&bytes[size_t(dataStart + r * recordSize)]);
                engine::le::put32(id, -std::abs(engine::le::get32(id)));
            }
            writeAll(path, bytes);
            ASSERT_EQ(db.deleteRecords(-1, 0), 0);
            ages = std::move(kept);
            ++purges;
        }

        const std::string file = readAll(index);
        const auto* h = reinterpret_cast<const unsigned char*>(file.data());
        const int32_t nodes = engine::le::get32(h + engine::znx::kOffNodeCount);
        ASSERT_EQ(file.size(), size_t(nodes) * 512);
        ASSERT_NE(engine::le::get32(h + size_t(nodes - 1) * 512), engine::znx::kFree)
            << "node " << nodes - 1 << " of " << nodes << " is free";
        maxNodes = std::max(maxNodes, nodes);

        std::multimap<int32_t, int32_t> model;  // equal keys in record order, as the tree has them
        for (size_t r = 0; r < ages.size(); ++r)
            model.emplace(ages[r], int32_t(r));
        std::vector<std::pair<int32_t, int32_t>> tree;
        engine::IndexAccess access(db.indexes().file(0), db.indexes().info(0));
        ASSERT_EQ(access.forEach([&](const unsigned char* key, int32_t record) {
            tree.emplace_back(engine::le::get32(key), record);
            return 0;
        }),
                  0);
        const std::vector<std::pair<int32_t, int32_t>> expected(model.begin(), model.end());
        ASSERT_EQ(tree, expected);
        engine::IndexCheck check;
        ASSERT_EQ(access.verify(&check), 0);
        ASSERT_TRUE(check.problems.empty()) << check.problems.front();
        if (step % 50 == 49) {
            const Result r = zdb(dir, "check g.ZDB --index g.ZNX");
            ASSERT_EQ(r.status, 0) << r.out;
        }
    }
    EXPECT_GT(maxNodes, 30);  // the run grew and shrank a tree of several levels
    EXPECT_GT(purges, 20);
    EXPECT_GT(deletes + edits + appends, 600);
}

}  // namespace
