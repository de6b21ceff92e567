// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The provider base class: default sizes, settings, column names, and the border and merge
// upkeep of the insert and delete wrappers, seen on the in-memory provider.
#include "binding/provider.h"

#include <gtest/gtest.h>

#include "binding/memory_provider.h"

namespace binding {
namespace {

using namespace grid;

// Every merge bit has its partner on the neighbour it names.
bool MergesConsistent(MemoryProvider& p) {
    for (int r = 0; r < p.RowCount(); ++r)
        for (int c = 0; c < p.ColumnCount(); ++c) {
            const uint32_t f = p.CellFlags(r, c);
            // Each pair is checked from both sides, so a half-removed link is found from whichever
            // cell still carries its bit.
            if ((f & kMergedDown) && !(p.CellFlags(r + 1, c) & kMergedUp)) return false;
            if ((f & kMergedUp) && !(p.CellFlags(r - 1, c) & kMergedDown)) return false;
            if ((f & kMergedRight) && !(p.CellFlags(r, c + 1) & kMergedLeft)) return false;
            if ((f & kMergedLeft) && !(p.CellFlags(r, c - 1) & kMergedRight)) return false;
        }
    return true;
}

// Bounds are inclusive, and each cell gets bits only towards neighbours inside the block. For rows
// 1..2 and columns 1..2, cell (1, 1) gets right and down, and cell (2, 2) gets left and up.
void Merge(MemoryProvider& p, int top, int left, int bottom, int right) {
    for (int r = top; r <= bottom; ++r)
        for (int c = left; c <= right; ++c) {
            uint32_t f = 0;
            if (c > left) f |= kMergedLeft;
            if (r > top) f |= kMergedUp;
            if (c < right) f |= kMergedRight;
            if (r < bottom) f |= kMergedDown;
            p.SetCellFlagBits(r, c, f);
        }
}

// A metric that also checks the request: the provider must measure one "W" in the default face at
// height 40. It answers 50 for the height, so a row height taken from the requested 40 would show.
class WideMetrics : public TextMetrics {
  public:
    void MeasureText(std::string_view text, std::string_view face, int height, int* w,
                     int* h) override {
        EXPECT_EQ(text, "W");
        EXPECT_EQ(face, kDefaultFontFace);
        EXPECT_EQ(height, 40);
        *w = 30;
        *h = 50;
    }
};

TEST(ProviderTest, DefaultSizesSettingsAndNames) {
    MemoryProvider fixed(1, 1);  // W 20 x 40 in the fixed metric
    // Fourteen columns of the W's width plus one, then 18 more: 14 * (20 + 1) + 18 = 312.
    EXPECT_EQ(fixed.DefaultColumnWidth(), 14 * 21 + 18);
    EXPECT_EQ(fixed.DefaultRowHeight(), 40 + 18);
    WideMetrics wide;
    MemoryProvider measured(1, 1, &wide);
    // With a W of 30 x 50 the same sums give 452 for the width and 50 + 18 = 68 for the height.
    EXPECT_EQ(measured.DefaultColumnWidth(), 14 * 31 + 18);
    EXPECT_EQ(measured.DefaultRowHeight(), 68);
    // A column whose width was never set reports the default width.
    EXPECT_EQ(measured.ColumnWidth(0), 14 * 31 + 18);

    // Names are the zero-based index plus one, in decimal.
    EXPECT_EQ(fixed.ColumnName(0), "1");
    EXPECT_EQ(fixed.ColumnName(41), "42");
    TableSettings s;
    s.landscape = true;
    s.marginLeft = 123;
    s.title = "\xD4\xB1\xB9\xA4";
    EXPECT_TRUE(fixed.SetSettings(s));
    EXPECT_EQ(fixed.Settings(), s);
    EXPECT_EQ(fixed.Query(1, 2, 3), 0);
}

TEST(ProviderTest, AppendingRowsSkipsTheUpkeep) {
    MemoryProvider p(2, 2);
    // The last row carries a border and a merge bit, either of which would leak into the new rows
    // if they copied from a neighbour.
    p.SetCellFlagBits(1, 0, kBorderBottom | kMergedUp);
    // Index 2 equals the row count, so this is an append with no row below to take flags from. The
    // new rows are 2..4.
    ASSERT_TRUE(p.InsertRowsWrapped(2, 3));
    for (int r = 2; r < 5; ++r)
        EXPECT_EQ(p.CellFlags(r, 0), kDefaultFlags);
}

TEST(ProviderTest, InsertedRowsTakeTheBordersOfTheRowBelowAndJoinItsBlock) {
    MemoryProvider p(5, 3);
    // Bold is set beside the borders to show that only the border bits are copied.
    p.SetCellFlagBits(2, 0, kBorderRight | kBorderBottom | kBold);
    Merge(p, 1, 1, 2, 2);
    // Index 2 lies inside the block of rows 1..2. The new rows are 2 and 3, the old row 2 moves to
    // 4, and the block now spans rows 1..4.
    ASSERT_TRUE(p.InsertRowsWrapped(2, 2));
    for (int r : {2, 3}) {
        EXPECT_EQ(p.CellFlags(r, 0) & kBorderMask, kBorderRight | kBorderBottom);
        EXPECT_FALSE(p.CellFlags(r, 0) & kBold);
        // The new rows are in the middle of the block, so they link both up and down. Column 1 is
        // the block's left edge and links only right; column 2 links only left.
        EXPECT_EQ(p.CellFlags(r, 1) & kMergedMask, kMergedUp | kMergedDown | kMergedRight);
        EXPECT_EQ(p.CellFlags(r, 2) & kMergedMask, kMergedUp | kMergedDown | kMergedLeft);
    }
    EXPECT_TRUE(p.CellFlags(4, 0) & kBold);  // the old row 2 is intact
    EXPECT_TRUE(MergesConsistent(p));

    // At row 0 the top border moves to the new first row.
    MemoryProvider q(2, 2);
    q.SetCellFlagBits(0, 0, kBorderTop);
    ASSERT_TRUE(q.InsertRowsWrapped(0, 1));
    EXPECT_TRUE(q.CellFlags(0, 0) & kBorderTop);
    // The border is moved, not copied: the old first row, now row 1, must lose it, or a line would
    // remain inside the table.
    EXPECT_FALSE(q.CellFlags(1, 0) & kBorderTop);
    EXPECT_FALSE(q.CellFlags(0, 1) & kBorderTop);
}

TEST(ProviderTest, InsertedColumnsMirrorTheRowRules) {
    MemoryProvider p(3, 5);
    p.SetCellFlagBits(0, 2, kBorderBottom | kBorderLeft);
    Merge(p, 1, 1, 2, 2);
    // The block of columns 1..2 grows to 1..3, with the new column 2 in its middle and the old
    // column 2 now at 3.
    ASSERT_TRUE(p.InsertColumnsWrapped(2, 1));
    EXPECT_EQ(p.CellFlags(0, 2) & kBorderMask, kBorderBottom | kBorderLeft);
    // Left and right are both set because the new column is interior. Row 1 is the block's top and
    // links only down; row 2 is its bottom and links only up.
    EXPECT_EQ(p.CellFlags(1, 2) & kMergedMask, kMergedLeft | kMergedRight | kMergedDown);
    EXPECT_EQ(p.CellFlags(2, 2) & kMergedMask, kMergedLeft | kMergedRight | kMergedUp);
    EXPECT_TRUE(MergesConsistent(p));

    MemoryProvider q(2, 2);
    q.SetCellFlagBits(1, 0, kBorderLeft);
    // Two columns go in front, so the old column 0 ends at 2 and its left border must pass to the
    // new column 0.
    ASSERT_TRUE(q.InsertColumnsWrapped(0, 2));
    EXPECT_TRUE(q.CellFlags(1, 0) & kBorderLeft);
    EXPECT_FALSE(q.CellFlags(1, 2) & kBorderLeft);
}

TEST(ProviderTest, DeletingRowsCutsBlocksCleanly) {
    struct Case {
        const char* name;
        int first, count;
    };
    // One 4-row block (rows 1..4) in column 0, cut in every way.
    const Case cases[] = {{"top part", 0, 2},
                          {"middle", 2, 2},
                          {"bottom part", 3, 3},
                          {"origin only", 1, 1},
                          {"all of it", 1, 4}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A fresh table for each case, so one cut cannot affect the next.
        MemoryProvider p(7, 2);
        Merge(p, 1, 0, 4, 0);
        ASSERT_TRUE(p.DeleteRowsWrapped(tc.first, tc.count));
        EXPECT_TRUE(MergesConsistent(p));
    }
}

TEST(ProviderTest, DeletingLeadingRowsOrColumnsCarriesTheOuterBorder) {
    MemoryProvider p(4, 2);
    p.SetCellFlagBits(1, 0, kBorderBottom);  // the last row deleted, column 0
    p.SetCellFlagBits(2, 1, kBorderTop);     // will become row 0 but had no border above it
    ASSERT_TRUE(p.DeleteRowsWrapped(0, 2));
    // The bottom border of the last deleted row was the line above old row 2, so it becomes the
    // top border of the new row 0.
    EXPECT_TRUE(p.CellFlags(0, 0) & kBorderTop);
    // The new first row's own top bit does not survive: the deleted cell above it had no bottom
    // border, and that decides.
    EXPECT_FALSE(p.CellFlags(0, 1) & kBorderTop);

    MemoryProvider q(2, 4);
    q.SetCellFlagBits(0, 0, kBorderRight);
    Merge(q, 0, 1, 0, 3);
    // The block at columns 1..3 shifts whole to 0..2, while the deleted column's right border
    // becomes a left border in row 0 only.
    ASSERT_TRUE(q.DeleteColumnsWrapped(0, 1));
    EXPECT_TRUE(q.CellFlags(0, 0) & kBorderLeft);
    EXPECT_FALSE(q.CellFlags(1, 0) & kBorderLeft);
    EXPECT_TRUE(MergesConsistent(q));
    ASSERT_TRUE(q.DeleteColumnsWrapped(0, 1));  // cuts the block at its origin
    EXPECT_TRUE(MergesConsistent(q));
}

TEST(ProviderTest, FixedAreaNeverCutsABlockNorExceedsTheTable) {
    MemoryProvider p(6, 2);
    p.SetFixedRowCount(2);
    Merge(p, 2, 0, 4, 0);
    ASSERT_TRUE(p.DeleteRowsWrapped(0, 1));  // the block is now rows 1..3
    // Two fixed rows would end inside the block at rows 1..3, so the count grows to 4, just past
    // the block's last row.
    EXPECT_EQ(p.FixedRowCount(), 4);

    MemoryProvider q(3, 3);
    q.SetCellFlagBits(2, 0, kMergedDown);  // a stray bit on the last row
    // The stray bit asks for a row 3 that does not exist, yet the count must stay at 3.
    q.RecomputeFixedRows(3);
    EXPECT_EQ(q.FixedRowCount(), 3);
    q.RecomputeFixedRows(9);
    EXPECT_EQ(q.FixedRowCount(), 3);
    q.RecomputeFixedRows(-5);
    EXPECT_EQ(q.FixedRowCount(), 0);
    // One fixed column would split cells (0, 0) and (0, 1), so the count grows to 2. It stops
    // there because column 1 has no bit leading further right.
    q.SetCellFlagBits(0, 0, kMergedRight);
    q.RecomputeFixedColumns(1);
    EXPECT_EQ(q.FixedColumnCount(), 2);
}

TEST(ProviderTest, ARefusedRawCallStopsTheWrapperBeforeAnyUpkeep) {
    MemoryProvider p(3, 2);
    // The table already holds 3 rows, so this limit makes the raw insert fail.
    p.maxRows = 3;
    p.SetCellFlagBits(0, 0, kBorderTop);
    EXPECT_FALSE(p.InsertRowsWrapped(0, 1));
    // Rows 2..6 run past the end of a 3-row table; the call is refused as a whole, not trimmed to
    // the one row that exists.
    EXPECT_FALSE(p.DeleteRowsWrapped(2, 5));
    EXPECT_EQ(p.RowCount(), 3);
    EXPECT_TRUE(p.CellFlags(0, 0) & kBorderTop);
}

}  // namespace
}  // namespace binding
