// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The B+-tree against a trivial model, and the shapes the format promises.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

#include "engine/index_tree.h"
#include "index_test_util.h"

namespace engine {
namespace {

using testing::intKey;
using testing::intKeyInfo;
using testing::makeEmpty;
using testing::MemoryFile;
using Entry = std::pair<int32_t, int32_t>;  // (key value, record)

std::vector<Entry> entries(IndexAccess& a) {
    std::vector<Entry> out;
    EXPECT_EQ(a.forEach([&](const unsigned char* k, int32_t r) {
        out.emplace_back(le::get32(k), r);
        return 0;
    }),
              0);
    return out;
}

void expectSound(IndexAccess& a) {
    IndexCheck check;
    ASSERT_EQ(a.verify(&check), 0);
    for (const std::string& p : check.problems)
        ADD_FAILURE() << p;
    ASSERT_TRUE(check.problems.empty());
}

int16_t at16(const MemoryFile& f, size_t off) {
    return le::get16(f.bytes.data() + off);
}
int32_t at32(const MemoryFile& f, size_t off) {
    return le::get32(f.bytes.data() + off);
}

TEST(IndexTree, SixtyFourthInsertSplitsTheLeafIntoThirtyOneAndThirtyThree) {
    IndexInfo info = intKeyInfo(512);
    ASSERT_EQ(info.m, 63);
    ASSERT_EQ(info.half, 31);
    MemoryFile f;
    makeEmpty(&f, info);
    IndexAccess a(f, info);
    for (int i = 0; i < 63; ++i)
        ASSERT_EQ(a.insertKey(intKey(info, i * 10).data(), i), 0);
    EXPECT_EQ(at32(f, znx::kOffNodeCount), 2);
    EXPECT_EQ(at16(f, 512 + 2), 63);
    ASSERT_EQ(a.insertKey(intKey(info, 5).data(), 63), 0);
    EXPECT_EQ(at32(f, znx::kOffNodeCount), 4);
    EXPECT_EQ(f.bytes.size(), 4u * 512);
    const int32_t root = at32(f, znx::kOffRoot);
    EXPECT_EQ(at16(f, root * 512), znx::kInner);
    EXPECT_EQ(at16(f, root * 512 + 2), 1);
    const int32_t left = at32(f, root * 512 + 4), right = at32(f, root * 512 + 12);
    EXPECT_EQ(at16(f, left * 512 + 2), 31);
    EXPECT_EQ(at16(f, right * 512 + 2), 33);
    // The separator is the left leaf's last key: the 31st of 0, 5, 10, 20, ... is 290.
    EXPECT_EQ(at32(f, root * 512 + 8), 290);
    expectSound(a);
}

// A node's entry count is 16 bits wide: nodes large enough for more entries must still split
// before the count runs out, in every way of filling them.
TEST(IndexTree, LargeNodesSplitBeforeTheirCountOverflows) {
    IndexInfo info = intKeyInfo(1 << 20);
    EXPECT_EQ(info.m, 32767);
    EXPECT_EQ(info.half, 16383);
    for (bool appendLast : {false, true}) {
        SCOPED_TRACE(appendLast ? "appendLast" : "insertKey");
        MemoryFile f;
        makeEmpty(&f, info);
        IndexAccess a(f, info);
        const int n = 40000;
        ASSERT_EQ(a.begin(false), 0);  // one operation, so the large leaf is written once
        for (int i = 0; i < n; ++i) {
            std::vector<unsigned char> k = intKey(info, i);
            ASSERT_EQ(appendLast ? a.appendLast(k.data(), i) : a.insertKey(k.data(), i, false), 0);
        }
        ASSERT_EQ(a.end(), 0);
        expectSound(a);
        EXPECT_EQ(entries(a).size(), size_t(n));
    }
}

TEST(IndexTree, EqualKeysKeepAscendingRecordsAndPairsAreUnique) {
    IndexInfo info = intKeyInfo(512);
    MemoryFile f;
    makeEmpty(&f, info);
    IndexAccess a(f, info);
    for (int r : {7, 3, 5, 3, 7})
        ASSERT_EQ(a.insertKey(intKey(info, 42).data(), r), 0);
    ASSERT_EQ(a.insertKey(intKey(info, -1).data(), 9), 0);
    EXPECT_EQ(entries(a), (std::vector<Entry>{{-1, 9}, {42, 3}, {42, 5}, {42, 7}}));
    EXPECT_EQ(a.removeKey(intKey(info, 42).data(), 4), -58);
    EXPECT_EQ(a.removeKey(intKey(info, 41).data(), 3), -58);
    EXPECT_EQ(a.removeKey(intKey(info, 42).data(), 5), 0);
    EXPECT_EQ(entries(a), (std::vector<Entry>{{-1, 9}, {42, 3}, {42, 7}}));
    // A move to an equal key after normalization changes nothing; a real move keeps the record.
    EXPECT_EQ(a.updateKey(intKey(info, 42).data(), intKey(info, 42).data(), 3), 0);
    EXPECT_EQ(a.updateKey(intKey(info, 42).data(), intKey(info, -5).data(), 7), 0);
    EXPECT_EQ(entries(a), (std::vector<Entry>{{-5, 7}, {-1, 9}, {42, 3}}));
}

// A run of equal keys over hundreds of leaves: finding a place in it walks them all.
TEST(IndexTree, LongRunsOfEqualKeys) {
    IndexInfo info = intKeyInfo(512, 80);  // six entries a node
    MemoryFile f;
    makeEmpty(&f, info);
    IndexAccess a(f, info);
    const auto k = intKey(info, 7);
    for (int r = 0; r < 3000; r += 2)
        ASSERT_EQ(a.insertKey(k.data(), r), 0);
    ASSERT_EQ(a.insertKey(k.data(), 2997), 0);
    ASSERT_EQ(a.insertKey(k.data(), 1), 0);
    ASSERT_EQ(a.removeKey(k.data(), 2998), 0);
    ASSERT_EQ(a.removeKey(k.data(), 2999), -58);
    ASSERT_EQ(a.updateKey(k.data(), intKey(info, 8).data(), 2996), 0);
    std::vector<Entry> got = entries(a);
    ASSERT_EQ(got.size(), 1501u);
    EXPECT_EQ(got[0], Entry(7, 0));
    EXPECT_EQ(got[1], Entry(7, 1));
    EXPECT_EQ(got[1499], Entry(7, 2997));
    EXPECT_EQ(got[1500], Entry(8, 2996));
    expectSound(a);
}

TEST(IndexTree, FreedLeafGoesToTheFreeListOrShortensTheFile) {
    IndexInfo info = intKeyInfo(512);
    MemoryFile f;
    makeEmpty(&f, info);
    IndexAccess a(f, info);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(a.insertKey(intKey(info, i).data(), i), 0);
    ASSERT_EQ(f.bytes.size(), 4u * 512);  // node 1 left leaf, 2 right leaf, 3 root
    {
        // Emptying the left leaf frees node 1 onto the free list; the root, left with one child,
        // hands the root to the right leaf and, being the last node, shortens the file.
        MemoryFile g = f;
        IndexAccess b(g, info);
        for (int i = 0; i < 31; ++i)
            ASSERT_EQ(b.removeKey(intKey(info, i).data(), i), 0);
        EXPECT_EQ(at32(g, znx::kOffNodeCount), 3);
        EXPECT_EQ(at32(g, znx::kOffFreeCount), 1);
        EXPECT_EQ(at32(g, znx::kOffFreeHead), 1);
        EXPECT_EQ(at32(g, znx::kOffRoot), 2);
        EXPECT_EQ(at32(g, 512), znx::kFree);
        EXPECT_EQ(g.bytes.size(), 3u * 512);
        expectSound(b);
        // The free node is used again by the next split.
        for (int i = 0; i < 31; ++i)
            ASSERT_EQ(b.insertKey(intKey(info, 100 + i).data(), i), 0);
        EXPECT_EQ(at32(g, znx::kOffFreeCount), 0);
        expectSound(b);
    }
    // Emptying the right leaf frees node 2, the root 3 goes as the last node and takes the free
    // node 2 below it along: two nodes again.
    for (int i = 31; i < 64; ++i)
        ASSERT_EQ(a.removeKey(intKey(info, i).data(), i), 0);
    EXPECT_EQ(at32(f, znx::kOffNodeCount), 2);
    EXPECT_EQ(at32(f, znx::kOffFreeCount), 0);
    EXPECT_EQ(at32(f, znx::kOffRoot), 1);
    EXPECT_EQ(f.bytes.size(), 2u * 512);
    expectSound(a);
}

// Random inserts, removals and key moves against std::set, with nodes of six to nine entries
// so that every split, merge, borrow and free path runs; the tree is verified after every step.
class IndexTreeModel : public ::testing::TestWithParam<int32_t> {};

TEST_P(IndexTreeModel, MatchesASetThroughRandomChanges) {
    IndexInfo info = intKeyInfo(GetParam(), 80);
    MemoryFile f;
    makeEmpty(&f, info);
    IndexAccess a(f, info);
    std::set<Entry> model;
    std::mt19937 rng(GetParam());
    const int steps = 14000;
    for (int step = 0; step < steps; ++step) {
        // Grow to about 700 entries, shrink to nothing, grow again: merges need shrinking trees.
        const int phase = step * 4 / steps;
        const int insertShare = phase % 2 == 0 ? 60 : 25;
        const int dice = static_cast<int>(rng() % 100);
        const int32_t key = static_cast<int32_t>(rng() % 300) - 150;
        const int32_t record = static_cast<int32_t>(rng() % 2000);
        if (dice < insertShare || model.empty()) {
            ASSERT_EQ(a.insertKey(intKey(info, key).data(), record), 0);
            model.insert({key, record});
        } else if (dice < 90) {
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            Entry e = *it;
            if (dice < 80) {
                ASSERT_EQ(a.removeKey(intKey(info, e.first).data(), e.second), 0) << step;
                model.erase(it);
            } else {
                ASSERT_EQ(
                    a.updateKey(intKey(info, e.first).data(), intKey(info, key).data(), e.second),
                    0);
                model.erase(it);
                model.insert({key, e.second});
            }
        } else if (dice < 94 && phase % 2 == 1) {
            // A run of neighbouring keys goes: whole subtrees empty while their neighbours stay
            // full, which is what makes inner nodes borrow.
            auto it = model.lower_bound({key, INT32_MIN});
            for (int n = 0; n < 40 && it != model.end(); ++n) {
                ASSERT_EQ(a.removeKey(intKey(info, it->first).data(), it->second), 0) << step;
                it = model.erase(it);
                ASSERT_NO_FATAL_FAILURE(expectSound(a)) << "step " << step;
            }
        } else {
            const bool present = model.count({key, record}) > 0;
            ASSERT_EQ(a.removeKey(intKey(info, key).data(), record), present ? 0 : -58);
            model.erase({key, record});
        }
        ASSERT_NO_FATAL_FAILURE(expectSound(a)) << "step " << step;
        if (step % 97 == 0 || model.empty()) {
            ASSERT_EQ(entries(a), std::vector<Entry>(model.begin(), model.end())) << step;
        }
    }
    ASSERT_EQ(entries(a), std::vector<Entry>(model.begin(), model.end()));
}

INSTANTIATE_TEST_SUITE_P(NodeSizes, IndexTreeModel, ::testing::Values(512, 600, 680, 760));

TEST(IndexTree, AppendLastBuildsTheSameEntriesAsInsertion) {
    IndexInfo info = intKeyInfo(512, 80);
    MemoryFile f;
    makeEmpty(&f, info);
    IndexAccess a(f, info);
    ASSERT_EQ(a.begin(), 0);
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(a.appendLast(intKey(info, i / 3).data(), i), 0);
    // Out of order: taken by the ordinary insertion.
    ASSERT_EQ(a.appendLast(intKey(info, 1).data(), 1000), 0);
    ASSERT_EQ(a.end(), 0);
    std::vector<Entry> got = entries(a);
    ASSERT_EQ(got.size(), 501u);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    expectSound(a);
}

// Damaged files give a code and never loop, crash or write outside the file.
TEST(IndexTree, DamagedTreesGiveCodes) {
    IndexInfo info = intKeyInfo(512, 80);
    MemoryFile base;
    makeEmpty(&base, info);
    {
        IndexAccess a(base, info);
        for (int i = 0; i < 200; ++i)
            ASSERT_EQ(a.insertKey(intKey(info, i).data(), i), 0);
    }
    const int32_t root = at32(base, znx::kOffRoot);
    const int32_t nodes = at32(base, znx::kOffNodeCount);
    const size_t rootAt = size_t(root) * 512;
    const int rootKeys = at16(base, rootAt + 2);
    struct Case {
        const char* what;
        std::function<void(MemoryFile&)> damage;
        int expected;
        bool mendedByReset;
    } cases[] = {
        {"child outside the index",
         [&](MemoryFile& f) {
             for (int i = 0; i <= rootKeys; ++i)
                 le::put32(f.bytes.data() + rootAt + 4 + i * info.keySize + 4 * i, nodes + 5);
         },
         -52, true},
        {"children lead back to the root",
         [&](MemoryFile& f) {
             for (int i = 0; i <= rootKeys; ++i)
                 le::put32(f.bytes.data() + rootAt + 4 + i * (info.keySize + 4), root);
         },
         -31, true},
        {"count above m", [&](MemoryFile& f) { le::put16(f.bytes.data() + rootAt + 2, 99); }, -31,
         true},
        {"root outside", [&](MemoryFile& f) { le::put32(f.bytes.data() + znx::kOffRoot, nodes); },
         -31, true},
        {"node size changed",
         [&](MemoryFile& f) { le::put32(f.bytes.data() + znx::kOffNodeSize, 1024); }, -31, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryFile f = base;
        c.damage(f);
        const size_t length = f.bytes.size();
        IndexAccess a(f, info);
        EXPECT_EQ(a.insertKey(intKey(info, -1).data(), 1000), c.expected);
        EXPECT_EQ(a.removeKey(intKey(info, -1).data(), 1000), c.expected);
        EXPECT_LE(f.bytes.size(), length);
        if (!c.mendedByReset) continue;
        EXPECT_EQ(a.reset(), 0);
        EXPECT_EQ(f.bytes.size(), 1024u);
        expectSound(a);
    }
    // A free list that points into the tree is damage when a node is taken from it.
    MemoryFile f = base;
    le::put32(f.bytes.data() + znx::kOffFreeCount, 1);
    le::put32(f.bytes.data() + znx::kOffFreeHead, root);
    IndexAccess a(f, info);
    int rc = 0;
    for (int i = 0; i < 50 && rc == 0; ++i)
        rc = a.insertKey(intKey(info, 1000 + i).data(), i);
    EXPECT_EQ(rc, -31);
}

// Inner nodes whose children are all one node, level after level, down to an empty leaf: a walk
// over every entry would meet that leaf 64^depth times. It is damage, found in bounded time.
TEST(IndexTree, WalkOverSharedChildrenEndsAsDamage) {
    IndexInfo info = intKeyInfo(512);  // m = 63
    const int inner = 3;
    MemoryFile f;
    makeEmpty(&f, info);
    f.bytes.resize(size_t(inner + 2) * 512);
    le::put32(f.bytes.data() + znx::kOffNodeCount, inner + 2);
    for (int n = 1; n <= inner; ++n) {
        unsigned char* p = f.bytes.data() + size_t(n) * 512;
        le::put16(p, znx::kInner);
        le::put16(p + 2, int16_t(info.m));
        for (int i = 0; i <= info.m; ++i)
            le::put32(p + 4 + i * (info.keySize + 4), n + 1);
    }
    IndexAccess a(f, info);
    EXPECT_EQ(a.forEach([](const unsigned char*, int32_t) { return 0; }), -31);
    IndexCheck check;
    ASSERT_EQ(a.verify(&check), 0);
    EXPECT_FALSE(check.problems.empty());
}

// What verify() reports for each kind of damage a checker must see.
TEST(IndexTree, VerifyNamesEachKindOfDamage) {
    IndexInfo info = intKeyInfo(512, 80);  // six entries a node
    MemoryFile base;
    makeEmpty(&base, info);
    {
        IndexAccess a(base, info);
        for (int i = 0; i < 40; ++i)
            ASSERT_EQ(a.insertKey(intKey(info, i).data(), i), 0);
        for (int i = 0; i < 40; i += 3)
            ASSERT_EQ(a.removeKey(intKey(info, i).data(), i), 0);
    }
    const int32_t root = at32(base, znx::kOffRoot);
    const size_t rootAt = size_t(root) * 512;
    const int32_t firstChild = at32(base, rootAt + 4);
    size_t leafAt = size_t(firstChild) * 512;
    while (at16(base, leafAt) == znx::kInner)
        leafAt = size_t(at32(base, leafAt + 4)) * 512;
    const int E = info.keySize + 4;
    struct Case {
        const char* what;
        std::function<void(MemoryFile&)> damage;
        const char* reported;
    } cases[] = {
        {"entries out of order",
         [&](MemoryFile& f) { le::put32(f.bytes.data() + leafAt + 8, 1000); }, "out of order"},
        {"separator below its child's keys",
         [&](MemoryFile& f) { le::put32(f.bytes.data() + rootAt + 8, -100); },
         "is smaller than a key below child"},
        {"separator above the next child's keys",
         [&](MemoryFile& f) { le::put32(f.bytes.data() + rootAt + 8, 1000); },
         "is greater than a key below child"},
        {"a child named twice",
         [&](MemoryFile& f) { le::put32(f.bytes.data() + rootAt + 4 + E, firstChild); },
         "reachable more than once"},
        {"a lost node",
         [&](MemoryFile& f) {
             f.bytes.resize(f.bytes.size() + 512);
             le::put32(f.bytes.data() + znx::kOffNodeCount, int32_t(f.bytes.size() / 512));
         },
         "neither in the tree nor free"},
        {"free count off",
         [&](MemoryFile& f) { le::put32(f.bytes.data() + znx::kOffFreeCount, 3); },
         "free list holds"},
        {"file longer than its nodes", [&](MemoryFile& f) { f.bytes.resize(f.bytes.size() + 10); },
         "bytes, node count says"},
        {"bytes after the last entry", [&](MemoryFile& f) { f.bytes[leafAt + 4 + 5 * E + 2] = 1; },
         "bytes after the last entry"},
        {"a node that is no tree node",
         [&](MemoryFile& f) { le::put16(f.bytes.data() + leafAt, 5); }, "not a tree node"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryFile f = base;
        c.damage(f);
        IndexAccess a(f, info);
        IndexCheck check;
        ASSERT_EQ(a.verify(&check), 0);
        std::string all;
        for (const std::string& p : check.problems)
            all += p + "\n";
        EXPECT_NE(all.find(c.reported), std::string::npos) << all;
    }
}

TEST(IndexTree, FileErrorsAreReturned) {
    IndexInfo info = intKeyInfo(512);
    MemoryFile f;
    makeEmpty(&f, info);
    IndexAccess a(f, info);
    f.failReadAt = 0;
    EXPECT_EQ(a.insertKey(intKey(info, 1).data(), 1), -11);
    f.failReadAt = 1;  // the header reads, the root does not
    EXPECT_EQ(a.insertKey(intKey(info, 1).data(), 1), -11);
    f.failWriteAt = 0;
    EXPECT_EQ(a.insertKey(intKey(info, 1).data(), 1), -11);
    f.bytes.resize(300);  // the header is cut short
    EXPECT_EQ(a.insertKey(intKey(info, 1).data(), 2), -52);
}

// Nodes an insertion adds are written before any node that names them: when the disk has no room
// for one of them (at any split depth, the new root included), the file is cut back and the index
// is byte for byte what it was.
TEST(IndexTree, AGrowthThatFindsNoRoomLeavesTheIndexAsItWas) {
    IndexInfo info = intKeyInfo(512, 80);
    ASSERT_EQ(info.m, 6);
    MemoryFile f;
    makeEmpty(&f, info);
    std::mt19937 rng(3);
    int refused = 0;
    for (int i = 0; i < 400; ++i) {
        const std::vector<unsigned char> key = intKey(info, int32_t(rng() % 1000));
        for (long nth = 0;; ++nth) {
            MemoryFile attempt = f;
            attempt.failGrowingAt = nth;
            int rc;
            {
                IndexAccess a(attempt, info);
                rc = a.insertKey(key.data(), i);
            }
            if (attempt.failGrowingAt >= 0) {  // nothing failed: the insertion is made
                ASSERT_EQ(rc, 0);
                break;
            }
            ++refused;
            ASSERT_EQ(rc, attempt.failCode) << "insertion " << i << ", growing write " << nth;
            ASSERT_TRUE(attempt.bytes == f.bytes) << "insertion " << i << ", growing write " << nth;
        }
        IndexAccess a(f, info);
        ASSERT_EQ(a.insertKey(key.data(), i), 0);
    }
    IndexAccess a(f, info);
    expectSound(a);
    EXPECT_EQ(entries(a).size(), 400u);
    EXPECT_GT(refused, 100);  // splits of every depth failed
}

// Moving an entry to a new key is a removal and an insertion: a removal that fails on a read or a
// write fails the move, so a move that reports success has left exactly one entry of the record.
TEST(IndexTree, AKeyMoveThatSucceedsLeavesOneEntryOfItsRecord) {
    IndexInfo info = intKeyInfo(512);
    MemoryFile start;
    makeEmpty(&start, info);
    {
        IndexAccess a(start, info);
        for (int i = 0; i < 200; ++i)
            ASSERT_EQ(a.insertKey(intKey(info, i * 10).data(), i), 0);
    }
    for (bool writes : {false, true}) {
        for (long nth = 0;; ++nth) {
            SCOPED_TRACE((writes ? "write " : "read ") + std::to_string(nth));
            MemoryFile f = start;
            (writes ? f.failWriteAt : f.failReadAt) = nth;
            int rc;
            {
                IndexAccess a(f, info);
                rc = a.updateKey(intKey(info, 1000).data(), intKey(info, 5).data(), 100);
            }
            const bool failed = (writes ? f.failWriteAt : f.failReadAt) < 0;
            f.failWriteAt = f.failReadAt = -1;
            if (!failed) {
                EXPECT_EQ(rc, 0);
                break;
            }
            if (rc != 0) continue;
            IndexAccess a(f, info);
            const std::vector<Entry> all = entries(a);
            EXPECT_EQ(all.size(), 200u);
            EXPECT_EQ(std::count(all.begin(), all.end(), Entry(5, 100)), 1);
            EXPECT_EQ(std::count(all.begin(), all.end(), Entry(1000, 100)), 0);
        }
    }
}

}  // namespace
}  // namespace engine
