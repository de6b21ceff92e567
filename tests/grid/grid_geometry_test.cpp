// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The grid's geometry on a bare data source: no application object, no widget.

#include <gtest/gtest.h>

#include <utility>

#include "binding/data_source.h"
#include "binding/memory_provider.h"
#include "cell/cell.h"
#include "grid/grid_geometry.h"

namespace {

using grid::GridFrame;
using grid::GridGeometry;

// At 254 dots per inch one unit is one pixel, so every edge below can be worked out by hand.
// Ten rows of 20 px and five columns of 50 px, one of each fixed; headers 30 px wide, 10 px
// tall; a viewport of 200 x 100.
//
//   x: number column [0,30)  fixed column 0 [30,80)  scrolled columns from 80
//   y: title row [0,10)      fixed row 0 [10,30)     scrolled rows from 30
class GridGeometryTest : public ::testing::Test {
  protected:
    GridGeometryTest() : provider(10, 5) {
        provider.SetFixedRowCount(1);
        provider.SetFixedColumnCount(1);
        provider.SetRowHeights(0, 10, 20);
        provider.SetColumnWidths(0, 5, 50);
        source.SetProvider(&provider);
    }
    GridGeometry at(int horizontal, int vertical) const {
        GridFrame f;
        f.source = &source;
        f.layout = grid::GridLayout(254, 254);
        f.headerColumnWidth = 30;
        f.headerRowHeight = 10;
        f.horizontal = horizontal;
        f.vertical = vertical;
        f.width = 200;
        f.height = 100;
        return GridGeometry(f);
    }

    binding::MemoryProvider provider;
    binding::DataSource source;
};

TEST_F(GridGeometryTest, HitTestingFindsTheScrolledCellUnderEveryEdgePixel) {
    // Scrolled one column and two rows: column 2 starts at x 80, row 3 at y 30.
    const GridGeometry g = at(1, 2);
    struct Case {
        int x, y;
        bool hit;
        int row, column;
    } cases[] = {
        {80, 30, true, 3, 2},     // the first pixel of the first scrolled cell
        {129, 49, true, 3, 2},    // its last pixel
        {130, 50, true, 4, 3},    // the next cell's first
        {199, 99, true, 6, 4},    // the last viewport pixel, in a cell cut by the edge
        {79, 40, false, 0, 0},    // the fixed column
        {100, 29, false, 0, 0},   // the fixed row
        {10, 5, false, 0, 0},     // the headers
        {200, 40, false, 0, 0},   // right of the viewport
        {100, 100, false, 0, 0},  // below it
    };
    for (const Case& c : cases) {
        int row = -1, column = -1;
        ASSERT_EQ(g.cellAt(QPoint(c.x, c.y), &row, &column), c.hit) << c.x << "," << c.y;
        if (c.hit) {
            EXPECT_EQ(row, c.row) << c.x << "," << c.y;
            EXPECT_EQ(column, c.column) << c.x << "," << c.y;
        }
    }
    // The headers name fixed and scrolled rows and columns alike.
    EXPECT_EQ(g.rowAt(9), -1);
    EXPECT_EQ(g.rowAt(10), 0);
    EXPECT_EQ(g.rowAt(30), 3);
    EXPECT_EQ(g.columnAt(30), 0);
    EXPECT_EQ(g.columnAt(80), 2);
    // Past the table's last row there is no cell, though the viewport goes on.
    const GridGeometry end = at(0, 8);  // row 9 alone at [30,50)
    int row, column;
    EXPECT_TRUE(end.cellAt(QPoint(100, 49), &row, &column));
    EXPECT_EQ(row, 9);
    EXPECT_FALSE(end.cellAt(QPoint(100, 50), &row, &column));
    EXPECT_EQ(end.rowAt(60), -1);
}

TEST_F(GridGeometryTest, ResizeGripsLieWithinTwoPixelsOfABoundaryInTheHeaders) {
    const GridGeometry g = at(1, 2);
    struct Case {
        int x, y;
        bool rowHit;
        int row, rowAt;
        bool columnHit;
        int column, columnAt;
    } cases[] = {
        {5, 32, true, 0, 30, false, 0, 0},    // below the fixed row's boundary, in reach
        {5, 48, true, 3, 50, false, 0, 0},    // above the first scrolled row's
        {5, 40, false, 0, 0, false, 0, 0},    // the middle of a row
        {5, 53, false, 0, 0, false, 0, 0},    // just out of reach
        {35, 50, false, 0, 0, false, 0, 0},   // a row boundary, but among the cells
        {78, 5, false, 0, 0, true, 0, 80},    // the fixed column's right edge
        {132, 5, false, 0, 0, true, 2, 130},  // the first scrolled column's
        {105, 5, false, 0, 0, false, 0, 0},   // the middle of a title
        {130, 12, false, 0, 0, false, 0, 0},  // a column boundary below the title row
    };
    for (const Case& c : cases) {
        int index = -1, position = -1;
        const QPoint pt(c.x, c.y);
        ASSERT_EQ(g.rowBoundaryAt(pt, &index, &position), c.rowHit) << c.x << "," << c.y;
        if (c.rowHit) {
            EXPECT_EQ(std::pair(index, position), std::pair(c.row, c.rowAt));
        }
        ASSERT_EQ(g.columnBoundaryAt(pt, &index, &position), c.columnHit) << c.x << "," << c.y;
        if (c.columnHit) {
            EXPECT_EQ(std::pair(index, position), std::pair(c.column, c.columnAt));
        }
    }
}

TEST_F(GridGeometryTest, AMergedBlockIsOneRectangleFromAnyOfItsCells) {
    // Rows 3 and 4 of columns 2 and 3 merged.
    provider.At(3, 2)->flags = grid::kMergedRight | grid::kMergedDown;
    provider.At(3, 3)->flags = grid::kMergedLeft | grid::kMergedDown;
    provider.At(4, 2)->flags = grid::kMergedUp | grid::kMergedRight;
    provider.At(4, 3)->flags = grid::kMergedLeft | grid::kMergedUp;
    const GridGeometry g = at(1, 2);  // the block's origin is the first scrolled cell
    for (auto [r, c] : {std::pair(3, 2), std::pair(3, 3), std::pair(4, 2), std::pair(4, 3)}) {
        const GridGeometry::Block b = g.mergedBlock(r, c);
        EXPECT_EQ(b.top, 3);
        EXPECT_EQ(b.left, 2);
        EXPECT_EQ(b.bottom, 4);
        EXPECT_EQ(b.right, 3);
        EXPECT_EQ(g.cellRect(r, c), QRect(80, 30, 100, 40)) << r << "," << c;
    }
    // Its neighbours stay cells of their own.
    EXPECT_EQ(g.cellRect(5, 2), QRect(80, 70, 50, 20));
    EXPECT_EQ(g.cellRect(3, 4), QRect(180, 30, 50, 20));
    // Scrolled one row further, the block starts under the fixed row: its top edge lies above
    // the scrolled area, where the fixed row hides it.
    EXPECT_EQ(at(1, 3).cellRect(4, 3), QRect(80, 10, 100, 40));
    // A cell flagged as merged to the left in the first column has no block to join.
    provider.At(0, 0)->flags = grid::kMergedLeft | grid::kMergedUp;
    const GridGeometry::Block lone = g.mergedBlock(0, 0);
    EXPECT_EQ(lone.top, 0);
    EXPECT_EQ(lone.left, 0);
    EXPECT_EQ(lone.bottom, 0);
    EXPECT_EQ(lone.right, 0);
}

TEST_F(GridGeometryTest, VisibleRangeStopsAtTheViewportAndAtTheTablesEnd) {
    provider.SetRowHeights(5, 1, 500);  // one row taller than the viewport
    struct Case {
        int horizontal, vertical;
        int firstRow, lastRow, firstColumn, lastColumn;
    } cases[] = {
        {0, 0, 1, 3, 1, 2},  // the start: the rows and columns wholly shown
        {3, 8, 9, 9, 4, 4},  // the end: the last row and column, and nothing past them
        {0, 4, 5, 5, 1, 2},  // a row that does not fit still counts as shown
        {2, 5, 6, 8, 3, 4},  // the row after it
    };
    for (const Case& c : cases) {
        const auto v = at(c.horizontal, c.vertical).visibleRange(c.horizontal, c.vertical);
        EXPECT_EQ(v.firstRow, c.firstRow) << c.horizontal << "," << c.vertical;
        EXPECT_EQ(v.lastRow, c.lastRow) << c.horizontal << "," << c.vertical;
        EXPECT_EQ(v.firstColumn, c.firstColumn) << c.horizontal << "," << c.vertical;
        EXPECT_EQ(v.lastColumn, c.lastColumn) << c.horizontal << "," << c.vertical;
    }
}

TEST(GridGeometry, EdgesNearTheViewportAreExactAndFarOnesOnlyLieBeyondIt) {
    binding::MemoryProvider provider(1000, 1);
    provider.SetRowHeights(0, 1000, 20);
    binding::DataSource source;
    source.SetProvider(&provider);
    GridFrame f;
    f.source = &source;
    f.layout = grid::GridLayout(254, 254);
    f.showHeaders = false;
    f.width = 200;
    f.height = 100;
    f.vertical = 500;
    const GridGeometry g(f);
    EXPECT_EQ(g.rowTop(500), 0);
    EXPECT_EQ(g.rowTop(505), 100);
    EXPECT_EQ(g.rowTop(498), -40);
    // The walk gives up a couple of viewports out rather than walk the table.
    EXPECT_GT(g.rowTop(999), 2 * f.height);
    EXPECT_LT(g.rowTop(999), 20 * 499);
    EXPECT_LT(g.rowTop(0), -2 * f.height);
    EXPECT_GT(g.rowTop(0), -20 * 500);
}

}  // namespace
