// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// A removal's move killed at every page boundary of every write (a write cut short by a kill stops
// at a page), then finished the way the next opener does, and that finish killed once more: the
// file always ends as the removal makes it.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "engine/byte_order.h"
#include "engine/record_shift.h"

using namespace engine;

namespace {

constexpr int64_t kPage = 4096;

// A file in memory that dies in write number `dieAt` after the bytes up to the first page boundary
// at or past `dieOffset` (negative: the first page boundary inside that write); every later write
// fails as well.
class DyingFile : public File {
  public:
    std::vector<unsigned char> bytes;
    long dieAt = -1;
    int64_t dieOffset = 0;
    long writes = 0;
    std::vector<std::pair<int64_t, int64_t>> written;  // offset, size of every write

    int read(int64_t offset, void* dst, size_t size, size_t* got) override {
        *got = 0;
        if (uint64_t(offset) >= bytes.size()) return 0;
        *got = std::min<size_t>(size, bytes.size() - size_t(offset));
        std::memcpy(dst, bytes.data() + offset, *got);
        return 0;
    }
    int write(int64_t offset, const void* src, size_t size) override {
        const long n = writes++;
        if (dieAt >= 0 && n > dieAt) return -11;
        size_t keep = size;
        if (n == dieAt) {
            const int64_t cut = dieOffset < 0
                                    ? (offset / kPage + 1) * kPage
                                    : std::max(offset, (dieOffset + kPage - 1) / kPage * kPage);
            keep = size_t(std::clamp<int64_t>(cut - offset, 0, int64_t(size)));
        }
        written.emplace_back(offset, int64_t(size));
        if (bytes.size() < offset + keep) bytes.resize(size_t(offset) + keep);
        std::memcpy(bytes.data() + offset, src, keep);
        return keep == size ? 0 : -11;
    }
    int length(int64_t* out) override {
        *out = int64_t(bytes.size());
        return 0;
    }
    int setLength(int64_t length) override {
        if (dieAt >= 0 && writes > dieAt) return -11;
        bytes.resize(size_t(length));
        return 0;
    }
    int lock(int64_t, int64_t) override { return 0; }
    int unlock(int64_t, int64_t) override { return 0; }
};

struct Case {
    int64_t dataStart, recordSize, first, count, total;
    int64_t disorderAt = -1;  // a record whose identifier is below its predecessor's
};

std::vector<unsigned char> makeFile(const Case& c) {
    std::vector<unsigned char> f(size_t(c.dataStart + c.total * c.recordSize));
    le::putU32(f.data() + 16, uint32_t(c.total));
    for (int64_t i = 0; i < c.total; ++i) {
        unsigned char* r = f.data() + c.dataStart + i * c.recordSize;
        // Identifiers whose every byte changes from record to record, so that one cut inside an
        // identifier mixes two different values.
        // Every 13th marked deleted, as another program marks them: a negated identifier.
        const int32_t id = int32_t(i * 70001 + 3);
        le::putU32(r, uint32_t(i == c.disorderAt ? 1 : i % 13 == 4 ? -id : id));
        for (int64_t k = 4; k < c.recordSize; ++k)
            r[k] = (k % 5 == 0) ? 0 : (unsigned char)(i * 31 + k);
    }
    return f;
}

std::vector<unsigned char> expected(const Case& c, std::vector<unsigned char> f) {
    const size_t from = size_t(c.dataStart + c.first * c.recordSize);
    f.erase(f.begin() + long(from), f.begin() + long(from + size_t(c.count * c.recordSize)));
    le::putU32(f.data() + 16, uint32_t(c.total - c.count));
    return f;
}

ShiftPlan planOf(const Case& c, const std::vector<unsigned char>& f) {
    ShiftPlan p{c.dataStart, c.recordSize, 16, c.first, c.count, c.total, 0};
    p.lastRemovedId = le::get32(f.data() + c.dataStart + (c.first + c.count - 1) * c.recordSize);
    return p;
}

// The writer's steps: the move, the count, the length. Returns the last entry logged.
int removeWith(DyingFile& file, const ShiftPlan& p, std::vector<unsigned char>* last) {
    std::map<int64_t, int32_t> ids;
    const ShiftLog log = [](const std::vector<unsigned char>&) { return 0; };
    if (int rc = shiftTail(file, p, p.first, p.first, ids, log, last)) return rc;
    unsigned char raw[4];
    le::putU32(raw, uint32_t(p.total - p.count));
    if (int rc = file.write(p.countOffset, raw, 4)) return rc;
    return file.setLength(p.dataStart + (p.total - p.count) * p.recordSize);
}

TEST(RecordShift, AMoveKilledAtAnyPageIsFinishedByTheNextOpener) {
    // A data start and a record size both multiples of 4 never put a page boundary inside an
    // identifier; odd sizes do, every page or so.
    const Case cases[] = {
        {100, 44, 0, 1, 8000},        // the first record of a file of several chunks
        {100, 44, 3000, 2, 9000},     // two from the middle
        {64, 64, 10, 1, 6000},        // records that divide the page
        {116, 7, 5, 1, 20000},        // tiny records: a cut identifier every page
        {116, 7, 5, 3, 20000},        //
        {116, 45, 0, 1, 8000},        // odd records
        {117, 45, 7, 2, 8000},        //
        {100, 2047, 1, 1, 300},       // the largest records the move takes
        {100, 44, 500, 4000, 8000},   // a removal longer than a chunk
        {100, 44, 2, 1, 3000, 2950},  // a tail out of order: pieces of one record from there
    };
    for (const Case& c : cases) {
        const std::vector<unsigned char> original = makeFile(c), want = expected(c, original);
        const ShiftPlan plan = planOf(c, original);
        // The writes of an uninterrupted run, whose page boundaries are where a kill may cut.
        DyingFile dry;
        dry.bytes = original;
        std::vector<unsigned char> last;
        ASSERT_EQ(removeWith(dry, plan, &last), 0);
        ASSERT_EQ(dry.bytes, want);
        int cuts = 0;
        for (size_t k = 0; k < dry.written.size(); ++k) {
            const auto [at, size] = dry.written[k];
            for (int64_t cut = at; cut < at + size; cut = (cut / kPage + 1) * kPage) {
                DyingFile file;
                file.bytes = original;
                file.dieAt = long(k);
                file.dieOffset = cut;
                std::vector<unsigned char> entry;
                // The entries logged before each write; the kill comes within write k.
                ASSERT_NE(removeWith(file, plan, &entry), 0);
                // The next opener, killed at the first page of its own move, then the one after.
                DyingFile second;
                second.bytes = file.bytes;
                second.dieAt = 0;
                second.dieOffset = -1;
                std::vector<unsigned char> entry2 = entry;
                const ShiftLog log = [&](const std::vector<unsigned char>& e) {
                    entry2 = e;
                    return 0;
                };
                // Killed within its first write, it may or may not have seen the write fail:
                // what counts is what it leaves for the third.
                (void)finishRemoval(second, plan, entry.empty() ? nullptr : &entry, log);
                DyingFile third;
                third.bytes = second.bytes;
                ASSERT_EQ(finishRemoval(third, plan, entry2.empty() ? nullptr : &entry2, log), 0);
                ASSERT_EQ(third.bytes, want)
                    << "record size " << c.recordSize << ", removed " << c.count << " at "
                    << c.first << ", write " << k << " cut at " << cut;
                ++cuts;
            }
        }
        EXPECT_GT(cuts, 20);
    }
}

}  // namespace

// A plan and pieces read from a journal, which need not come from a writer: slots past the
// offsets a file can have, and pieces outside the plan's slots, are refused before any arithmetic
// on them; nothing is written.
TEST(RecordShift, PlansAndPiecesOutsideTheFileAreRefused) {
    const int64_t big = INT64_MAX / 40;
    const ShiftPlan plans[] = {
        {0, 40, 16, 0, 1, big + 1, 0},                    // the last slot's offset overflows
        {8, 40, 16, 0, 1, big, 0},                        // and eight bytes further in
        {0, 40, INT64_MAX - 3, 0, 1, 10, 0},              // the count cannot be written
        {0, 40, 16, INT64_MAX, INT64_MAX, INT64_MAX, 0},  // first + count overflows
    };
    for (const ShiftPlan& p : plans) {
        ShiftPlan back;
        const std::vector<unsigned char> b = encodePlan(p);
        EXPECT_FALSE(decodePlan(b.data(), b.size(), &back)) << p.total << " " << p.countOffset;
    }
    const ShiftPlan fits{0, 40, 16, 0, 1, big, 0};
    const std::vector<unsigned char> b = encodePlan(fits);
    ShiftPlan back;
    EXPECT_TRUE(decodePlan(b.data(), b.size(), &back));

    const Case c{476, 64, 2, 3, 40};
    DyingFile file;
    file.bytes = makeFile(c);
    const std::vector<unsigned char> before = file.bytes;
    const ShiftPlan p = planOf(c, file.bytes);
    const ShiftLog log = [](const std::vector<unsigned char>&) { return 0; };
    // Pieces (mode, start, slots) that no move of this plan logs.
    const int64_t pieces[][3] = {{2, INT64_MIN, 1}, {2, 1, 1},  {1, 0, 1},
                                 {1, 5, INT64_MAX}, {1, 5, -7}, {2, 38, 1}};
    for (const auto& piece : pieces) {
        std::vector<unsigned char> entry(32, 0);
        le::putU32(entry.data(), uint32_t(piece[0]));
        le::putU64(entry.data() + 4, uint64_t(piece[1]));
        le::putU64(entry.data() + 12, uint64_t(piece[2]));
        EXPECT_NE(finishRemoval(file, p, &entry, log), 0) << piece[1] << " " << piece[2];
        EXPECT_EQ(file.writes, 0);
        EXPECT_TRUE(file.bytes == before);
    }
}
