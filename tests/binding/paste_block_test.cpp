// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Copying cell blocks out of a data source and pasting them back: bounds, growth, the NoEdit
// and merge rules, notifications, and the failure rule (cells stored before the failing point
// stay, no TableChanged for them).
#include <gtest/gtest.h>

#include "binding/data_source.h"
#include "binding/memory_provider.h"
#include "binding/recorder.h"
#include "cell/cell_block.h"
#include "engine/byte_order.h"

namespace binding {
namespace {

using namespace grid;
using testing::Events;
using testing::Recorder;

// A rows x columns memory table whose cell (r, c) holds the text "r,c".
void Fill(MemoryProvider& p, const std::string& prefix = "") {
    for (int r = 0; r < p.RowCount(); ++r)
        for (int c = 0; c < p.ColumnCount(); ++c)
            p.At(r, c)->SetText(prefix + std::to_string(r) + "," + std::to_string(c));
}

std::string Block(int rows, int columns, const std::string& prefix) {
    CellBlockWriter w(rows, columns);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            Cell cell;
            cell.SetText(prefix + std::to_string(r) + std::to_string(c));
            w.Append(cell);
        }
    return w.Take();
}

struct Fixture {
    MemoryProvider p;
    DataSource ds;
    Recorder rec;
    Fixture(int rows, int columns) : p(rows, columns) {
        Fill(p);
        ds.SetProvider(&p);
        rec.Attach(&ds);
    }
};

TEST(PasteBlockTest, CopyCutsTheRectangleToTheTableAndFailsOutsideIt) {
    Fixture f(3, 3);
    f.p.At(1, 1)->flags |= kBold | kMergedRight;
    f.p.At(1, 1)->textColor = 0xFF;
    std::string bytes;
    EXPECT_FALSE(f.ds.CopyBlock(3, 0, 1, 1, &bytes));
    EXPECT_FALSE(f.ds.CopyBlock(0, -1, 1, 1, &bytes));
    ASSERT_TRUE(f.ds.CopyBlock(1, 1, 10, 10, &bytes));
    CellBlockReader r(bytes.data(), bytes.size());
    int32_t rows, columns;
    ASSERT_TRUE(r.ReadCounts(&rows, &columns));
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(columns, 2);
    Cell c;
    ASSERT_TRUE(r.ReadCell(&c));
    EXPECT_EQ(c.GetText(), "1,1");
    EXPECT_EQ(c.flags, 1u | kBold | kMergedRight);
    EXPECT_EQ(c.textColor, 0xFFu);
    EXPECT_TRUE(f.rec.events.empty());  // copying changes nothing

    // One text cell: header, fixed record part, no font name, the text and its zero.
    ASSERT_TRUE(f.ds.CopyBlock(2, 2, 1, 1, &bytes));
    EXPECT_EQ(bytes.size(), 12u + 24 + 0 + 4);
}

TEST(PasteBlockTest, ACellThatCannotBeFetchedFailsTheWholeCopy) {
    struct Failing : MemoryProvider {
        Failing() : MemoryProvider(3, 3) {}
        bool GetCell(Cell* cell, int row, int column, bool withData) override {
            if (row == 1 && column == 1 && withData) return false;
            return MemoryProvider::GetCell(cell, row, column, withData);
        }
    } p;
    DataSource ds;
    ds.SetProvider(&p);
    std::string bytes = "unchanged";
    EXPECT_FALSE(ds.CopyBlock(0, 0, 3, 3, &bytes));
    EXPECT_EQ(bytes, "unchanged");
    EXPECT_TRUE(ds.CopyBlock(2, 0, 1, 3, &bytes));
}

TEST(PasteBlockTest, PasteInsideTheTableStoresEveryCellAndReportsTheBlock) {
    Fixture f(4, 4);
    const std::string block = Block(2, 3, "b");
    PasteResult res;
    ASSERT_TRUE(f.ds.PasteBlock(block.data(), block.size(), 1, 1, false, true, &res));
    EXPECT_EQ(res.rows, 2);
    EXPECT_EQ(res.columns, 3);
    EXPECT_FALSE(res.shapeChanged);
    EXPECT_EQ(f.rec.events, (Events{"Before", "Table CellsChanged 1 1 2 3"}));
    EXPECT_EQ(f.ds.CellText(1, 1), "b00");
    EXPECT_EQ(f.ds.CellText(2, 3), "b12");
    EXPECT_EQ(f.ds.CellText(0, 1), "0,1");
    EXPECT_EQ(f.ds.CellText(3, 3), "3,3");
}

TEST(PasteBlockTest, RefusedPastesChangeNothing) {
    const std::string block = Block(2, 2, "b");
    struct Case {
        const char* name;
        std::string bytes;
        int row, column;
        bool grow;
        Events events;
    };
    std::string wrongMagic = block;
    wrongMagic[0] = 'X';
    const Case cases[] = {
        {"row past the end", block, 5, 0, true, {}},
        {"negative column", block, 0, -1, true, {}},
        {"wrong magic", wrongMagic, 0, 0, true, {}},
        {"too short for a magic", "QZ", 0, 0, true, {}},
        {"does not fit without grow", block, 3, 3, false, {"Before"}},
        {"header cut short", block.substr(0, 8), 0, 0, true, {"Before"}},
        {"counts the bytes cannot hold",
         block.substr(0, 12) + std::string(30, '\0'),
         3,
         0,
         true,
         {"Before"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Fixture f(4, 4);
        PasteResult res;
        EXPECT_FALSE(f.ds.PasteBlock(tc.bytes.data(), tc.bytes.size(), tc.row, tc.column, tc.grow,
                                     true, &res));
        EXPECT_EQ(f.rec.events, tc.events);
        EXPECT_EQ(f.p.RowCount(), 4);
        EXPECT_EQ(f.p.ColumnCount(), 4);
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                EXPECT_EQ(f.ds.CellText(r, c), std::to_string(r) + "," + std::to_string(c));
    }
}

TEST(PasteBlockTest, GrowingPasteAppendsRowsAndColumnsThenResets) {
    Fixture f(3, 3);
    f.ds.SetCurrentRow(2, true);
    f.rec.Take();
    const std::string block = Block(2, 3, "g");
    PasteResult res;
    // At the last row: one more row is needed; at column 1 two more columns.
    ASSERT_TRUE(f.ds.PasteBlock(block.data(), block.size(), 2, 1, true, true, &res));
    EXPECT_TRUE(res.shapeChanged);
    EXPECT_EQ(f.p.RowCount(), 4);
    EXPECT_EQ(f.p.ColumnCount(), 4);
    EXPECT_EQ(f.ds.CurrentRow(), 0);  // reset without CurrentRowChanged
    EXPECT_EQ(f.rec.events, (Events{"Before", "Table Reset"}));
    EXPECT_EQ(f.ds.CellText(3, 3), "g12");
    // One past the last row is a valid target.
    ASSERT_TRUE(f.ds.PasteBlock(block.data(), block.size(), 4, 0, true, true, &res));
    EXPECT_EQ(f.p.RowCount(), 6);
}

TEST(PasteBlockTest, FailureKeepsWhatWasStoredBeforeIt) {
    const std::string block = Block(2, 3, "x");
    {
        // Rows can be appended, columns cannot: the appended row stays, no cell is written.
        Fixture f(3, 3);
        f.p.refuseColumnInserts = true;
        EXPECT_FALSE(f.ds.PasteBlock(block.data(), block.size(), 2, 1, true, true, nullptr));
        EXPECT_EQ(f.p.RowCount(), 4);
        EXPECT_EQ(f.ds.CellText(2, 1), "2,1");
        EXPECT_EQ(f.rec.events, (Events{"Before"}));
    }
    {
        // The provider refuses the third store.
        Fixture f(3, 3);
        f.p.setCellBudget = 2;
        EXPECT_FALSE(f.ds.PasteBlock(block.data(), block.size(), 0, 0, false, true, nullptr));
        EXPECT_EQ(f.ds.CellText(0, 0), "x00");
        EXPECT_EQ(f.ds.CellText(0, 1), "x01");
        EXPECT_EQ(f.ds.CellText(0, 2), "0,2");
        EXPECT_EQ(f.rec.events, (Events{"Before"}));
    }
    {
        // Four good records, then bytes that pass the size check but hold no valid record.
        Fixture f(3, 3);
        const std::string cut = block.substr(0, 12 + 4 * (24 + 4)) + std::string(40, '\xFF');
        EXPECT_FALSE(f.ds.PasteBlock(cut.data(), cut.size(), 0, 0, false, true, nullptr));
        EXPECT_EQ(f.ds.CellText(1, 0), "x10");  // the fourth cell
        EXPECT_EQ(f.ds.CellText(1, 1), "1,1");
    }
}

TEST(PasteBlockTest, NoEditTargetsAndMergingStayAsTheyWere) {
    Fixture f(3, 3);
    f.p.At(0, 1)->flags |= kNoEdit;
    f.p.At(1, 0)->flags |= kMergedRight;  // a block (1,0)-(1,1) in the target
    f.p.At(1, 1)->flags |= kMergedLeft;
    // The source block has merging of its own.
    CellBlockWriter w(2, 2);
    for (int i = 0; i < 4; ++i) {
        Cell c;
        c.flags |= (i == 0) ? (kMergedDown | kMergedRight) : (kMergedUp | kMergedLeft);
        c.SetText("s" + std::to_string(i));
        w.Append(c);
    }
    PasteResult res;
    ASSERT_TRUE(f.ds.PasteBlock(w.bytes().data(), w.bytes().size(), 0, 0, false, true, &res));
    EXPECT_EQ(f.ds.CellText(0, 1), "0,1");  // NoEdit: left alone
    EXPECT_EQ(f.ds.CellText(0, 0), "s0");
    EXPECT_EQ(f.ds.CellText(1, 1), "s3");
    EXPECT_EQ(f.p.CellFlags(0, 0) & kMergedMask, 0u);
    EXPECT_EQ(f.p.CellFlags(1, 0) & kMergedMask, uint32_t(kMergedRight));
    EXPECT_EQ(f.p.CellFlags(1, 1) & kMergedMask, uint32_t(kMergedLeft));
    // The block's size is reported even though a cell was skipped.
    EXPECT_EQ(res.rows, 2);
    EXPECT_EQ(res.columns, 2);
    // Without respectNoEdit the NoEdit cell is written too.
    ASSERT_TRUE(f.ds.PasteBlock(w.bytes().data(), w.bytes().size(), 0, 0, false, false, &res));
    EXPECT_EQ(f.ds.CellText(0, 1), "s1");
}

TEST(PasteBlockTest, EmptyOrNegativeCountsReadNoCells) {
    for (auto [r, c] : {std::pair{0, 5}, {-3, 2}, {2, -2147483647 - 1}}) {
        Fixture f(2, 2);
        std::string header;
        engine::le::appendU32(&header, kCellBlockMagic);
        engine::le::appendU32(&header, uint32_t(r));
        engine::le::appendU32(&header, uint32_t(c));
        PasteResult res;
        ASSERT_TRUE(f.ds.PasteBlock(header.data(), header.size(), 0, 0, true, true, &res));
        EXPECT_EQ(res.rows, r);
        EXPECT_EQ(res.columns, c);
        EXPECT_EQ(f.p.RowCount(), 2);
        ASSERT_EQ(f.rec.events.size(), 2u);
        EXPECT_EQ(f.rec.events[0], "Before");
        // Views get an empty rectangle, never a negative one.
        EXPECT_EQ(f.rec.events[1], "Table CellsChanged 0 0 " + std::to_string(std::max(r, 0)) +
                                       " " + std::to_string(std::max(c, 0)));
    }
}

}  // namespace
}  // namespace binding
