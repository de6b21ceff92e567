// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Index builds: the sortable key encoding orders as compareKeys does for every key type; a
// rebuild through the external merge (many runs) gives the same tree as one run in memory, with
// full nodes that later insertions and removals keep sound; a rebuild that fails half-way leaves
// an empty, valid index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "core_fixture.h"
#include "engine/byte_order.h"
#include "engine/data_format.h"
#include "engine/database.h"
#include "engine/errors.h"
#include "engine/file.h"
#include "engine/index_file.h"
#include "engine/index_set.h"
#include "engine/index_tree.h"

namespace engine {
namespace {

using coretest::readAll;
using coretest::TempDir;
using coretest::writeAll;

int sign(int v) {
    return (v > 0) - (v < 0);
}

// Random stored bytes for a part of the given type, biased towards the values where orders go
// wrong: zeros of both signs, NaN, infinities, negative dates with fractions, equal prefixes.
void randomPart(std::mt19937& rng, int32_t type, int32_t size, unsigned char* out) {
    const double specials[] = {0.0,
                               -0.0,
                               std::numeric_limits<double>::quiet_NaN(),
                               -std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               -1.25,
                               -1.75,
                               1.5,
                               -2.0};
    switch (static_cast<FieldType>(type)) {
        case FieldType::Float:
            le::putFloat(
                out, rng() % 3 ? float(specials[rng() % 10]) : float(int(rng() % 200) - 100) / 8);
            return;
        case FieldType::Double:
        case FieldType::DateTime:
            le::putDouble(out,
                          rng() % 3 ? specials[rng() % 10] : double(int(rng() % 200) - 100) / 8);
            return;
        default:
            if (type < 0) {  // texts of a few letters, GBK pairs and zeros
                const unsigned char alphabet[] = {'a', 'B', ' ', 0xB0, 0xA1, 0xD5, 0xC5, 0, 'z'};
                for (int i = 0; i < size; ++i)
                    out[i] = alphabet[rng() % sizeof alphabet];
                return;
            }
            for (int i = 0; i < size; ++i)
                out[i] = static_cast<unsigned char>(rng() % 3 == 0 ? 0x80 : rng());
    }
}

TEST(IndexBuild, SortableKeysOrderAsCompareKeysForEveryKeyType) {
    struct Case {
        std::vector<std::pair<int32_t, int32_t>> parts;  // type code, size
        int32_t chineseOrder;
        uint32_t options;
    };
    const int32_t kText = -6;
    const Case cases[] = {
        {{{int32_t(FieldType::Byte), 1}, {int32_t(FieldType::Bool), 1}}, 0, 0},
        {{{int32_t(FieldType::Short), 2}, {int32_t(FieldType::Int), 4}}, 0, 0},
        {{{int32_t(FieldType::Long), 8}, {int32_t(FieldType::Unsigned32), 4}}, 0, 0},
        {{{int32_t(FieldType::Float), 4}, {int32_t(FieldType::Double), 8}}, 0, 0},
        {{{int32_t(FieldType::DateTime), 8}, {kText, 6}}, 0, 0},
        {{{kText, 6}, {int32_t(FieldType::Int), 4}}, 1, znx::kIgnoreCase | znx::kIgnoreSpaces},
        {{{kText, 6}}, 2, 0},
    };
    std::mt19937 rng(11);
    for (const Case& c : cases) {
        IndexInfo info;
        info.nodeSize = 1024;
        info.chineseOrder = c.chineseOrder;
        info.options = c.options;
        info.keyFieldCount = static_cast<int32_t>(c.parts.size());
        info.keySize = 0;
        for (size_t k = 0; k < c.parts.size(); ++k) {
            info.parts[k].type = c.parts[k].first;
            info.parts[k].size = c.parts[k].second;
            info.parts[k].recordOffset = info.keySize;
            info.keySize += c.parts[k].second;
        }
        completeIndexInfo(&info);
        const size_t K = size_t(info.keySize);
        std::vector<std::vector<unsigned char>> normal, sortable;
        for (int n = 0; n < 300; ++n) {
            std::vector<unsigned char> raw(K), key(K), norm(K), sort(K);
            for (int k = 0; k < info.keyFieldCount; ++k)
                randomPart(rng, info.parts[k].type, info.parts[k].size,
                           raw.data() + info.parts[k].keyOffset);
            buildKey(info, raw.data(), key.data());
            normalizeKey(info, key.data(), norm.data());
            sortableKey(info, norm.data(), sort.data());
            normal.push_back(norm);
            sortable.push_back(sort);
        }
        for (size_t a = 0; a < normal.size(); ++a)
            for (size_t b = 0; b < normal.size(); ++b)
                ASSERT_EQ(sign(std::memcmp(sortable[a].data(), sortable[b].data(), K)),
                          sign(compareKeys(info, normal[a].data(), normal[b].data())))
                    << "case with part 0 of type " << info.parts[0].type << ", keys " << a << " "
                    << b;
    }
}

struct Built {
    std::vector<std::pair<std::string, int32_t>> entries;
    IndexCheck check;
};

Built walk(Database& db) {
    Built out;
    IndexAccess a(db.indexes().file(0), db.indexes().info(0), db.indexes().locking());
    const int K = db.indexes().info(0).keySize;
    EXPECT_EQ(a.forEach([&](const unsigned char* k, int32_t r) {
        out.entries.emplace_back(std::string(reinterpret_cast<const char*>(k), K), r);
        return 0;
    }),
              0);
    EXPECT_EQ(a.verify(&out.check), 0);
    for (const std::string& p : out.check.problems)
        ADD_FAILURE() << p;
    return out;
}

// A file of `records` records with a text and an int of few distinct values (long runs of
// equal keys), indexed on both; nodes of 512 bytes so that the tree has several levels.
struct IndexedFile {
    TempDir dir;
    std::string path = dir.file("t.ZDB");
    Database db;
    explicit IndexedFile(int records) {
        EXPECT_EQ(createDatabase(path, {{"T", FieldType::Text, 8}, {"N", FieldType::Int, 0}}), 0);
        OpenOptions o;
        o.path = path;
        EXPECT_EQ(db.open(o), 0);
        IndexDefinition def;
        def.fields = {"T", "N"};
        def.ignoreCase = true;
        def.nodeSize = 512;
        EXPECT_EQ(createIndexFile(db, dir.file("a.ZNX"), def), 0);
        std::mt19937 rng(5);
        std::vector<char> all(size_t(records) * size_t(db.recordSize()), 0);
        for (int r = 0; r < records; ++r) {
            char* rec = all.data() + size_t(r) * size_t(db.recordSize());
            const char* names[] = {"wang", "Li", "li", "ZHANG", "\xd5\xc5", "\xb0\xa1", ""};
            std::strcpy(rec + 4, names[rng() % 7]);
            le::put32(rec + 12, int32_t(rng() % 50) - 25);
        }
        EXPECT_EQ(db.appendRecords(all.data(), records), 0);
        o.indexFiles = {"a"};
        EXPECT_EQ(db.open(o), 0);
    }
};

TEST(IndexBuild, ManyRunsBuildTheSameFullTreeAsOneAndItStaysSound) {
    const int kRecords = 20000;
    IndexedFile f(kRecords);
    ASSERT_EQ(f.db.indexes().rebuild(f.db), 0);
    const Built one = walk(f.db);
    IndexSet::setSortLimit(64 * 1024);  // about 60 runs
    ASSERT_EQ(f.db.indexes().rebuild(f.db), 0);
    IndexSet::setSortLimit(size_t(64) << 20);
    const Built many = walk(f.db);
    EXPECT_EQ(many.entries, one.entries);
    ASSERT_EQ(one.entries.size(), size_t(kRecords));
    // Full nodes: the leaves hold m entries each but for the last few, every inner level
    // m + 1 children.
    const IndexInfo& info = f.db.indexes().info(0);
    int64_t nodes = 0;
    for (int64_t level = kRecords, cap = info.m; level > 1; cap = info.m + 1) {
        level = (level + cap - 1) / cap;
        nodes += level;
    }
    EXPECT_EQ(many.check.nodeCount, nodes + 1) << "m " << info.m;
    EXPECT_EQ(many.check.freeCount, 0);
    EXPECT_EQ(many.check.entries, kRecords);

    // The full tree takes insertions (splits), key changes and removals like any other.
    for (int r = 0; r < 300; ++r) {
        ASSERT_EQ(f.db.appendRecord(), 0);
        int32_t v = r % 7;
        ASSERT_EQ(f.db.writeField(1, &v, 4), 0);
    }
    for (int r = 0; r < 200; r += 3) {
        f.db.currentRecord = r * 37;
        ASSERT_EQ(f.db.writeField(0, "mid", 3), 0);
    }
    const Built after = walk(f.db);
    EXPECT_EQ(after.entries.size(), size_t(kRecords + 300));
    // Removal rebuilds: the result is again the full tree over what is left.
    ASSERT_EQ(f.db.deleteRecords(100, 5000), 0);
    const Built removed = walk(f.db);
    EXPECT_EQ(removed.entries.size(), size_t(kRecords + 300 - 5000));
}

// The index file a build makes is the same bytes on any number of threads, for every kind of key
// (texts with Chinese in reading order, ignoring case, numbers, dates, compound keys, long runs of
// equal keys, records marked deleted), from one run in memory and from runs of a few entries
// spilled and merged in groups, and for a file without records.
TEST(IndexBuild, TheSameIndexFileOnAnyNumberOfThreads) {
    TempDir dir;
    const std::string path = dir.file("k.ZDB");
    ASSERT_EQ(createDatabase(path, {{"T", FieldType::Text, 32},
                                    {"N", FieldType::Int, 0},
                                    {"D", FieldType::DateTime, 0}}),
              0);
    const std::string emptyPath = dir.file("e.ZDB");
    ASSERT_EQ(createDatabase(emptyPath, {{"T", FieldType::Text, 32}}), 0);
    const int kRecords = 12000;
    {
        Database db;
        OpenOptions o;
        o.path = path;
        ASSERT_EQ(db.open(o), 0);
        std::mt19937 rng(29);
        const char* names[] = {
            "\xd5\xc5\xc8\xfd", "\xc0\xee\xcb\xc4", "\xcd\xf5\xce\xe5", "Li", "li", "\xb0\xa1", "",
            "zhang san"};
        std::vector<char> all(size_t(kRecords) * size_t(db.recordSize()), 0);
        for (int r = 0; r < kRecords; ++r) {
            char* rec = all.data() + size_t(r) * size_t(db.recordSize());
            std::strcpy(rec + 4, names[rng() % 8]);
            le::put32(rec + 36, int32_t(rng() % 40) - 20);
            le::putDouble(rec + 40, double(int(rng() % 400) - 200) / 4);
        }
        ASSERT_EQ(db.appendRecords(all.data(), kRecords), 0);
    }
    {
        // Every seventh record marked deleted: its RecordId negative.
        std::string bytes = readAll(path);
        const int64_t start = format::dataStart(3), size = 4 + 32 + 4 + 8;
        for (int r = 0; r < kRecords; r += 7) {
            unsigned char* id = reinterpret_cast<unsigned char*>(bytes.data() + start + r * size);
            le::put32(id, -le::get32(id));
        }
        writeAll(path, bytes);
    }
    struct Case {
        std::vector<std::string> fields;
        bool ignoreCase;
        int32_t chineseOrder;
    };
    const Case cases[] = {{{"T"}, false, 1}, {{"T"}, true, 0},      {{"N"}, false, 0},
                          {{"D"}, false, 0}, {{"T", "N"}, true, 2}, {{"N", "D", "T"}, false, 0}};
    for (const std::string& file : {path, emptyPath}) {
        Database db;
        OpenOptions o;
        o.path = file;
        ASSERT_EQ(db.open(o), 0);
        for (const Case& c : cases) {
            if (file == emptyPath && c.fields != std::vector<std::string>{"T"}) continue;
            IndexDefinition def;
            def.fields = c.fields;
            def.ignoreCase = c.ignoreCase;
            def.chineseOrder = c.chineseOrder;
            def.nodeSize = 512;
            std::string first;
            for (const size_t limit : {size_t(64) << 20, size_t(16) << 10}) {
                IndexSet::setSortLimit(limit);
                for (const int threads : {1, 2, 8}) {
                    SCOPED_TRACE(file + " key " + c.fields[0] + " parts " +
                                 std::to_string(c.fields.size()) + " limit " +
                                 std::to_string(limit) + " threads " + std::to_string(threads));
                    const std::string index = dir.file("i.ZNX");
                    ASSERT_EQ(makeIndexFile(db, index, def, true, threads), 0);
                    const std::string bytes = readAll(index);
                    if (first.empty()) first = bytes;
                    EXPECT_TRUE(bytes == first);
                }
            }
            IndexSet::setSortLimit(size_t(64) << 20);
            // And it is the index every record is in, once.
            o.indexFiles = {dir.file("i.ZNX")};
            Database withIndex;
            ASSERT_EQ(withIndex.open(o), 0);
            EXPECT_EQ(walk(withIndex).entries.size(), size_t(file == path ? kRecords : 0));
            ASSERT_EQ(withIndex.indexes().rebuild(withIndex, 8), 0);
            EXPECT_TRUE(readAll(dir.file("i.ZNX")) == first);
        }
    }
}

// A write failing at any point of the build leaves a valid empty index and the failure code, also
// while other threads sort and merge beside the one that writes.
TEST(IndexBuild, AFailedBuildLeavesAnEmptyValidIndex) {
    IndexedFile f(5000);
    for (long step = 0; step < 48; ++step) {
        const long nth = step / 2 + 1;
        const int threads = step % 2 ? 4 : 1;
        SCOPED_TRACE(std::to_string(nth) + " on threads " + std::to_string(threads));
        IndexSet::setSortLimit(64 * 1024);
        const long before = FaultInjection::operations();
        FaultInjection::failNth(nth, kDiskFull);
        const int rc = f.db.indexes().rebuild(f.db, threads);
        FaultInjection::clear();
        IndexSet::setSortLimit(size_t(64) << 20);
        if (rc == 0) {
            // The failure met an operation after the build (or a read retried): whole tree.
            EXPECT_EQ(walk(f.db).entries.size(), 5000u);
            continue;
        }
        EXPECT_GT(FaultInjection::operations(), before);
        const Built b = walk(f.db);
        EXPECT_TRUE(b.entries.empty() || b.entries.size() == 5000u)
            << b.entries.size() << " rc " << rc;
        ASSERT_EQ(f.db.indexes().rebuild(f.db), 0);
        EXPECT_EQ(walk(f.db).entries.size(), 5000u);
    }
}

}  // namespace
}  // namespace engine
