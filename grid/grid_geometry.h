// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// GridGeometry: where the grid's rows, columns and merged blocks lie in its viewport, computed
// from the data source and the view's standing at one moment (scroll positions, viewport size,
// header sizes). It is a value made afresh whenever it is needed, so it never holds a stale size,
// and it needs no widget: the same answers the grid paints and hit-tests with can be checked on
// a bare data source.
//
// Positions are viewport pixels. The rows (columns) below the fixed ones scroll: the scroll
// position counts the scrolled rows hidden above the viewport.
#pragma once

#include <QPoint>
#include <QRect>

#include <algorithm>
#include <cstdint>

#include "grid/grid_layout.h"

namespace binding {
class DataSource;
}

namespace grid {

// Gives up walking row or column edges this far outside the viewport (in viewport sizes) or after
// this many steps, so that no lookup costs more than a few screens even on a million rows.
inline constexpr int kWalkMargin = 2;
inline constexpr int kWalkMaxSteps = 100000;

// The end of a walk over the rows or columns of the screen from `first`: rows of no height (a
// provider may report 0) take no room, so without this cap a screen of them would walk the whole
// table.
inline int walkEnd(int first, int count) {
    return int(std::min<int64_t>(count, int64_t(first) + kWalkMaxSteps));
}

// The view's standing the geometry is computed for.
struct GridFrame {
    const binding::DataSource* source = nullptr;  // nullptr: an empty table
    GridLayout layout;
    bool showHeaders = true;
    int headerColumnWidth = 0;  // 0.1 mm at 100 %
    int headerRowHeight = 0;
    int horizontal = 0;  // scroll positions
    int vertical = 0;
    int width = 0;  // viewport, pixels
    int height = 0;
};

class GridGeometry {
  public:
    explicit GridGeometry(const GridFrame& frame) : f_(frame) {}

    // A merged block by its corner cells (a cell of its own is a block of one).
    struct Block {
        int top, left, bottom, right;
    };

    const GridFrame& frame() const { return f_; }
    int width() const { return f_.width; }
    int height() const { return f_.height; }

    // ---- table access (0 when there is no data source) ----
    bool isBound() const;  // a data source with a provider
    int rows() const;
    int columns() const;
    int fixedRows() const;
    int fixedColumns() const;
    int rowPx(int row) const;
    int columnPx(int column) const;
    int headerColumnPx() const;  // 0 without headers
    int headerRowPx() const;
    int fixedRight() const;   // x where the scrolled columns begin
    int fixedBottom() const;  // y where the scrolled rows begin

    // ---- edges and rectangles ----
    // Exact within a few viewport sizes; beyond, only known to lie that far out.
    int columnLeft(int column) const;
    int rowTop(int row) const;
    // The merged block holding (row, column), from the cells' merge flags.
    Block mergedBlock(int row, int column) const;
    // The rectangle of the cells top..bottom, left..right.
    QRect blockRect(int top, int left, int bottom, int right) const;
    QRect blockRect(const Block& b) const { return blockRect(b.top, b.left, b.bottom, b.right); }
    // The rectangle of the merged block holding (row, column).
    QRect cellRect(int row, int column) const { return blockRect(mergedBlock(row, column)); }
    // Where the scrolled cells show: right of the fixed columns, below the fixed rows.
    QRect scrolledArea() const;

    // ---- what is on screen ----
    struct VisibleRange {
        int firstRow, lastRow, firstColumn, lastColumn;
    };
    // The scrolled rows and columns wholly shown at the given scroll positions (at least the
    // first of each, even when it is cut).
    VisibleRange visibleRange(int horizontal, int vertical) const;

    // ---- hit tests (-1: none) ----
    // The scrolled row (column) whose band holds y (x).
    int scrolledRowAt(int y) const;
    int scrolledColumnAt(int x) const;
    // The fixed or scrolled row (column) whose band holds y (x).
    int rowAt(int y) const;
    int columnAt(int x) const;
    // A scrolled cell under the point; false over the headers, the fixed cells or past the end.
    bool cellAt(const QPoint& point, int* row, int* column) const;
    // The row (column) boundary in the number column (title row) within a resize grip's reach of
    // the point; position is the boundary's y (x).
    bool rowBoundaryAt(const QPoint& point, int* row, int* position) const;
    bool columnBoundaryAt(const QPoint& point, int* column, int* position) const;

  private:
    GridFrame f_;
};

}  // namespace grid
