// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The auxiliary file: block use of values of different sizes, reuse of a value's chain, the free
// list and shrinking, release of removed records' values, emptying, and damaged chains.
#include <gtest/gtest.h>

#include "engine/file.h"
#include "records_fixture.h"

using namespace rectest;
using engine::AuxFile;
using engine::Database;

namespace {

struct AuxDb : TestDb {
    AuxDb() : TestDb({{"BS", FieldType::ByteSet, 0}, {"M", FieldType::Memo, 0}}) {}
    std::string aux() { return readAll(auxPath()); }
    int32_t header(size_t at) { return get32(aux(), at); }
    int32_t blockCount() { return header(16); }
    int32_t freeCount() { return header(20); }
    int32_t freeHead() { return header(24); }
    // prev, next, length of block b
    std::vector<int32_t> block(int32_t b) {
        std::string a = aux();
        return {get32(a, size_t(b) * 512), get32(a, size_t(b) * 512 + 4),
                get32(a, size_t(b) * 512 + 8)};
    }
    // The BlobRef a record holds in field f, straight from the data file.
    int32_t ref(int record, int field) {
        const int rs = db.recordSize();
        return get32(readAll(path), size_t(db.dataStart()) + size_t(record) * rs +
                                        size_t(db.fieldDescriptor(field)->offset));
    }
    // Free list from the head, following next.
    std::vector<int32_t> freeList() {
        std::vector<int32_t> list;
        for (int32_t b = freeHead(); b != 0 && list.size() < 1000; b = block(b)[1])
            list.push_back(b);
        return list;
    }
};

std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char((i * 31 + size_t(seed) * 7) % 251 + 1);
    return s;
}

TEST(Aux, ValueSizesAndTheirBlocks) {
    struct Case {
        size_t size;
        int32_t blocks;
        int32_t lastLength;
    };
    const std::vector<Case> cases = {
        {1, 1, 1},      {499, 1, 499}, {500, 1, 500},  {501, 2, 1},
        {1000, 2, 500}, {1001, 3, 1},  {1200, 3, 200}, {300, 1, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        AuxDb t;
        ASSERT_EQ(t.db.appendRecord(), 0);
        const std::string v = pattern(c.size, 1);
        ASSERT_EQ(writeValue(t.db, 0, 0, v), 0);
        EXPECT_EQ(t.ref(0, 0), 1);
        EXPECT_EQ(t.blockCount(), c.blocks + 1);
        EXPECT_EQ(int64_t(t.aux().size()), int64_t(c.blocks + 1) * 512);
        for (int32_t b = 1; b <= c.blocks; ++b) {
            std::vector<int32_t> head = t.block(b);
            EXPECT_EQ(head[0], b - 1);                     // prev
            EXPECT_EQ(head[1], b < c.blocks ? b + 1 : 0);  // next
            EXPECT_EQ(head[2], b < c.blocks ? 500 : c.lastLength);
        }
        // The unused tail of the last block is zero.
        std::string a = t.aux();
        EXPECT_EQ(a.find_first_not_of('\0', size_t(c.blocks) * 512 + 12 + size_t(c.lastLength)),
                  std::string::npos);
        EXPECT_EQ(readValue(t.db, 0, 0), v);
        expectExactAccounting(t.db);
    }
}

TEST(Aux, OverwriteReusesTheChainAndShrinksTheFile) {
    AuxDb t;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(t.db.appendRecord(), 0);

    // 1200 bytes then 300: the first block stays, the two after it were the file's last and go.
    ASSERT_EQ(writeValue(t.db, 0, 0, pattern(1200, 1)), 0);
    ASSERT_EQ(writeValue(t.db, 0, 0, pattern(300, 2)), 0);
    EXPECT_EQ(t.ref(0, 0), 1);
    EXPECT_EQ(t.blockCount(), 2);
    EXPECT_EQ(t.aux().size(), 1024u);
    EXPECT_EQ(t.freeCount(), 0);
    EXPECT_EQ(t.freeHead(), 0);
    EXPECT_EQ(readValue(t.db, 0, 0), pattern(300, 2));

    // A memo behind it keeps the file from shrinking: the freed blocks go to the free list.
    ASSERT_EQ(writeValue(t.db, 0, 0, pattern(1200, 3)), 0);  // blocks 1, 2, 3
    ASSERT_EQ(writeValue(t.db, 1, 1, "tail memo"), 0);       // block 4
    ASSERT_EQ(writeValue(t.db, 0, 0, pattern(300, 4)), 0);
    EXPECT_EQ(t.ref(0, 0), 1);
    EXPECT_EQ(t.blockCount(), 5);
    EXPECT_EQ(t.freeList(), (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(t.freeCount(), 2);
    EXPECT_EQ(t.block(2)[2], 0);
    EXPECT_EQ(t.block(2)[0], 0);
    expectExactAccounting(t.db);

    // 300 bytes back to 1200: its own block, then the two free ones, before the file grows.
    ASSERT_EQ(writeValue(t.db, 0, 0, pattern(1200, 5)), 0);
    EXPECT_EQ(t.ref(0, 0), 1);
    EXPECT_EQ(t.blockCount(), 5);
    EXPECT_EQ(t.freeCount(), 0);
    EXPECT_EQ(readValue(t.db, 0, 0), pattern(1200, 5));
    ASSERT_EQ(writeValue(t.db, 2, 0, pattern(600, 6)), 0);  // the file has to grow now
    EXPECT_EQ(t.ref(2, 0), 5);
    EXPECT_EQ(t.blockCount(), 7);
    expectExactAccounting(t.db);

    // A memo of 1000 bytes and then 10 keeps its first block; the rest is free.
    ASSERT_EQ(writeValue(t.db, 1, 1, pattern(1000, 7)), 0);  // block 4, then 7
    int32_t first = t.ref(1, 1);
    ASSERT_EQ(writeValue(t.db, 1, 1, "ten bytes!"), 0);
    EXPECT_EQ(t.ref(1, 1), first);
    EXPECT_EQ(readValue(t.db, 1, 1), std::string("ten bytes!\0", 11));
    expectExactAccounting(t.db);

    // An empty value gives the whole chain back and stores 0.
    ASSERT_EQ(writeValue(t.db, 0, 0, ""), 0);
    EXPECT_EQ(t.ref(0, 0), 0);
    EXPECT_EQ(readValue(t.db, 0, 0), "");
    expectExactAccounting(t.db);
}

TEST(Aux, RemovingRecordsReleasesTheirValues) {
    AuxDb t;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(t.db.appendRecord(), 0);
        ASSERT_EQ(writeValue(t.db, i, 0, pattern(700, i)), 0);              // 2 blocks each
        ASSERT_EQ(writeValue(t.db, i, 1, "memo " + std::to_string(i)), 0);  // 1 block
    }
    EXPECT_EQ(t.blockCount(), 13);
    ASSERT_EQ(t.db.deleteRecords(1, 2), 0);
    AuxFile::Report r = auxReport(t.db);
    EXPECT_EQ(r.values, 4);
    EXPECT_EQ(r.valueBlocks, 6);
    EXPECT_EQ(r.freeListBlocks, 6);
    expectExactAccounting(t.db);
    EXPECT_EQ(readValue(t.db, 1, 0), pattern(700, 3));
    EXPECT_EQ(readValue(t.db, 1, 1), std::string("memo 3\0", 7));

    // Removing the record that holds the last blocks shrinks the file past the free ones too.
    ASSERT_EQ(t.db.deleteRecords(1, 1), 0);
    expectExactAccounting(t.db);
    EXPECT_EQ(t.blockCount(), 4);
    EXPECT_EQ(t.freeCount(), 0);

    ASSERT_EQ(t.db.emptyDatabase(), 0);
    EXPECT_EQ(t.aux().size(), 512u);
    EXPECT_EQ(t.blockCount(), 1);
    EXPECT_EQ(t.freeCount(), 0);
    EXPECT_EQ(t.freeHead(), 0);
    ASSERT_EQ(t.db.appendRecord(), 0);
    ASSERT_EQ(writeValue(t.db, 0, 1, "again"), 0);
    EXPECT_EQ(t.ref(0, 1), 1);
}

TEST(Aux, EmptyReferenceReadsWithoutTouchingTheFile) {
    AuxDb t;
    ASSERT_EQ(t.db.appendRecord(), 0);
    AuxFile aux(t.db);
    std::string v = "junk";
    long before = engine::FaultInjection::operations();
    EXPECT_EQ(aux.readBlob(0, &v), 0);
    EXPECT_EQ(v, "");
    EXPECT_EQ(aux.freeBlob(0), 0);
    EXPECT_EQ(engine::FaultInjection::operations(), before);
}

// Damaged chains end with -59 and leave both files as they were, including a write over the
// damaged value (the walk is checked before anything is written).
TEST(Aux, DamagedChainsAreRefusedWithoutLooping) {
    struct Case {
        const char* what;
        int32_t block;  // block to patch
        size_t at;      // 0 prev, 4 next, 8 length
        int32_t value;
    };
    // Record 0 holds blocks 1..3 (1200 bytes); record 1 block 4; block 5 is free.
    const std::vector<Case> cases = {
        {"next outside the file", 2, 4, 99},
        {"next far outside the file", 2, 4, 0x7FFFFFF0},
        {"negative next", 2, 4, -3},
        {"next into the free list", 2, 4, 5},
        {"cycle back to the first block", 3, 4, 1},
        {"cycle onto itself", 2, 4, 2},
        {"next into another value", 2, 4, 4},
        {"length above 500", 2, 8, 501},
        {"length 0", 3, 8, 0},
        {"reference into a chain's middle", 1, 0, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AuxDb t;
        ASSERT_EQ(t.db.appendRecord(), 0);
        ASSERT_EQ(t.db.appendRecord(), 0);
        ASSERT_EQ(t.db.appendRecord(), 0);
        ASSERT_EQ(writeValue(t.db, 0, 0, pattern(1200, 1)), 0);
        ASSERT_EQ(writeValue(t.db, 1, 0, "x"), 0);
        ASSERT_EQ(writeValue(t.db, 2, 0, "y"), 0);
        ASSERT_EQ(writeValue(t.db, 1, 1, "z"), 0);  // block 6 at the end keeps 5 on the list
        ASSERT_EQ(writeValue(t.db, 2, 0, ""), 0);
        ASSERT_EQ(t.freeList(), (std::vector<int32_t>{5}));
        std::string a = t.aux();
        put32(a, size_t(c.block) * 512 + c.at, c.value);
        writeAll(t.auxPath(), a);
        const std::string data = readAll(t.path);

        EXPECT_EQ(readValue(t.db, 0, 0), "#-59");
        EXPECT_EQ(writeValue(t.db, 0, 0, pattern(3000, 2)), -59);
        EXPECT_EQ(writeValue(t.db, 0, 0, "short"), -59);
        EXPECT_EQ(t.aux(), a);
        EXPECT_EQ(readAll(t.path), data);
        AuxFile::Report r = auxReport(t.db);
        EXPECT_FALSE(r.clean());
        // The other values are untouched and still readable.
        EXPECT_EQ(readValue(t.db, 1, 0), "x");
        EXPECT_EQ(readValue(t.db, 1, 1), std::string("z\0", 2));
    }
}

TEST(Aux, DamagedFreeListIsRefusedWhenABlockIsNeeded) {
    AuxDb t;
    ASSERT_EQ(t.db.appendRecord(), 0);
    ASSERT_EQ(writeValue(t.db, 0, 0, pattern(1200, 1)), 0);
    ASSERT_EQ(writeValue(t.db, 0, 1, "keeps the end"), 0);
    ASSERT_EQ(writeValue(t.db, 0, 0, "a"), 0);  // blocks 2 and 3 free
    std::string a = t.aux();
    put32(a, 2 * 512 + 4, 4);  // the free list runs into the memo's block
    writeAll(t.auxPath(), a);
    EXPECT_EQ(writeValue(t.db, 0, 0, pattern(1400, 2)), -59);
    EXPECT_EQ(readValue(t.db, 0, 1), std::string("keeps the end\0", 14));
    EXPECT_EQ(readValue(t.db, 0, 0), "a");
    EXPECT_TRUE(auxReport(t.db).freeListBroken);
}

// A record count beyond the end of the data file (another writer cut it, or it is damaged): the
// check reads the records there are and stops, instead of reading nothing chunk after chunk up to
// the count.
TEST(Aux, CheckStopsWhereTheRecordsEnd) {
    AuxDb t;
    ASSERT_EQ(t.db.appendRecord(), 0);
    ASSERT_EQ(writeValue(t.db, 0, 0, "x"), 0);
    std::string data = readAll(t.path);
    put32(data, 16, 0x7FFFFFF0);
    writeAll(t.path, data);
    const long before = engine::FaultInjection::operations();
    AuxFile::Report r = auxReport(t.db);
    EXPECT_LT(engine::FaultInjection::operations() - before, 100);
    EXPECT_EQ(r.values, 1);
    EXPECT_EQ(r.valueBlocks, 1);
}

// Many records naming one long chain (a damaged or hand-made file): the check walks it once and
// still counts every record's share of it.
TEST(Aux, CheckWalksAChainManyRecordsShareOnce) {
    AuxDb t;
    const int records = 200, blocks = 400;
    for (int i = 0; i < records; ++i)
        ASSERT_EQ(t.db.appendRecord(), 0);
    ASSERT_EQ(writeValue(t.db, 0, 0, pattern(size_t(blocks) * 500, 1)), 0);
    std::string data = readAll(t.path);
    for (int i = 1; i < records; ++i)
        put32(data,
              size_t(t.db.dataStart()) + size_t(i) * size_t(t.db.recordSize()) +
                  size_t(t.db.fieldDescriptor(0)->offset),
              1);
    writeAll(t.path, data);
    const long before = engine::FaultInjection::operations();
    AuxFile::Report r = auxReport(t.db);
    EXPECT_LT(engine::FaultInjection::operations() - before, 10 * (records + blocks));
    EXPECT_EQ(r.values, records);
    EXPECT_EQ(r.valueBlocks, int64_t(records) * blocks);
    EXPECT_EQ(r.sharedBlocks, int64_t(records - 1) * blocks);
    EXPECT_FALSE(r.clean());
}

// A free list that comes back to a block it has already given would put that block into the new
// value twice: a chain that loops, and a value that can never be read back.
TEST(Aux, FreeListThatLoopsIsRefused) {
    struct Case {
        const char* what;
        int32_t block, next;
    } cases[] = {
        {"back to its head", 3, 2},
        {"onto itself", 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AuxDb t;
        ASSERT_EQ(t.db.appendRecord(), 0);
        ASSERT_EQ(writeValue(t.db, 0, 0, pattern(1200, 1)), 0);
        ASSERT_EQ(writeValue(t.db, 0, 1, "keeps the end"), 0);
        ASSERT_EQ(writeValue(t.db, 0, 0, "a"), 0);  // blocks 2 and 3 free
        ASSERT_EQ(t.freeList(), (std::vector<int32_t>{2, 3}));
        std::string a = t.aux();
        put32(a, size_t(c.block) * 512 + 4, c.next);
        put32(a, 20, 3);  // a free count that lets the walk come round again
        writeAll(t.auxPath(), a);
        const std::string data = readAll(t.path);
        EXPECT_EQ(writeValue(t.db, 0, 0, pattern(1900, 2)), -59);
        EXPECT_TRUE(t.aux() == a);
        EXPECT_TRUE(readAll(t.path) == data);
        EXPECT_EQ(readValue(t.db, 0, 0), "a");
    }
}

}  // namespace
