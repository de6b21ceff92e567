// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "grid/grid_geometry.h"

#include <cstdlib>

#include "binding/data_source.h"
#include "cell/cell.h"

namespace grid {

namespace {

// Boundary hit tolerance each way, device pixels.
constexpr int kBoundaryTolerance = 2;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Table access

bool GridGeometry::isBound() const {
    // Bound takes both a source and its provider. The accessors below test only the source and
    // give 0 without one, so loops over rows or columns then run zero times.
    return f_.source != nullptr && f_.source->provider() != nullptr;
}
int GridGeometry::rows() const {
    return f_.source ? f_.source->RowCount() : 0;
}
int GridGeometry::columns() const {
    return f_.source ? f_.source->ColumnCount() : 0;
}
int GridGeometry::fixedRows() const {
    return f_.source ? f_.source->FixedRowCount() : 0;
}
int GridGeometry::fixedColumns() const {
    return f_.source ? f_.source->FixedColumnCount() : 0;
}
// Each row is converted to device pixels by itself, and every edge and hit test here adds up these
// converted heights. Converting a summed height instead could put a drawn edge and its hit test on
// different pixels.
int GridGeometry::rowPx(int row) const {
    return f_.source ? f_.layout.toDeviceY(f_.source->RowHeight(row)) : 0;
}
int GridGeometry::columnPx(int column) const {
    return f_.source ? f_.layout.toDeviceX(f_.source->ColumnWidth(column)) : 0;
}
int GridGeometry::headerColumnPx() const {
    return f_.showHeaders ? f_.layout.toDeviceX(f_.headerColumnWidth) : 0;
}
int GridGeometry::headerRowPx() const {
    return f_.showHeaders ? f_.layout.toDeviceY(f_.headerRowHeight) : 0;
}

// The x where the scrolled columns begin, whatever the scroll offset: the header strip, if shown,
// plus the fixed columns.
int GridGeometry::fixedRight() const {
    int x = headerColumnPx();
    for (int c = 0, n = fixedColumns(); c < n; ++c)
        x += columnPx(c);
    return x;
}

int GridGeometry::fixedBottom() const {
    int y = headerRowPx();
    for (int r = 0, n = fixedRows(); r < n; ++r)
        y += rowPx(r);
    return y;
}

// ---------------------------------------------------------------------------------------------
// Edges and rectangles

int GridGeometry::columnLeft(int column) const {
    // Fixed columns are summed from the header strip and ignore the scroll offset; the others are
    // measured from the first scrolled-in column, which sits at fixedRight.
    int fc = fixedColumns();
    if (column < fc) {
        int x = headerColumnPx();
        for (int c = 0; c < column; ++c)
            x += columnPx(c);
        return x;
    }
    // Past this distance the walk gives up, so a far-off column costs a bounded number of steps.
    // The result is then only a position at least this far out, not the column's true edge. The
    // max keeps the limit positive for a view of zero width.
    const int far = kWalkMargin * std::max(1, f_.width) + 1;
    int first = fc + f_.horizontal;
    int x = fixedRight();
    int steps = 0;
    if (column >= first) {
        for (int c = first; c < column; ++c) {
            x += columnPx(c);
            // The step cap can strike while x is still small, as with many zero-width columns; the
            // max then pushes the result out to the limit.
            if (x > far || ++steps > kWalkMaxSteps) return std::max(x, far);
        }
    } else {
        // A column scrolled off to the left gets its widths subtracted. With fixedRight 60, first
        // 4 and widths of 50, column 2 starts at 60 - 50 - 50 = -40, behind the fixed columns.
        for (int c = column; c < first; ++c) {
            x -= columnPx(c);
            if (x < -far || ++steps > kWalkMaxSteps) return std::min(x, -far);
        }
    }
    return x;
}

int GridGeometry::rowTop(int row) const {
    int fr = fixedRows();
    if (row < fr) {
        int y = headerRowPx();
        for (int r = 0; r < row; ++r)
            y += rowPx(r);
        return y;
    }
    // The same bounded walk as in columnLeft, with the view height and the vertical offset.
    const int far = kWalkMargin * std::max(1, f_.height) + 1;
    int first = fr + f_.vertical;
    int y = fixedBottom();
    int steps = 0;
    if (row >= first) {
        for (int r = first; r < row; ++r) {
            y += rowPx(r);
            if (y > far || ++steps > kWalkMaxSteps) return std::max(y, far);
        }
    } else {
        for (int r = row; r < first; ++r) {
            y -= rowPx(r);
            if (y < -far || ++steps > kWalkMaxSteps) return std::min(y, -far);
        }
    }
    return y;
}

// Without a source the cell is its own block. Otherwise the result is top, left, bottom, right,
// all inclusive.
GridGeometry::Block GridGeometry::mergedBlock(int row, int column) const {
    const binding::DataSource* ds = f_.source;
    if (!ds) return {row, column, row, column};
    int t = row, l = column;
    int steps = 0;
    uint32_t f = ds->CellFlags(t, l);
    // Towards the origin, then out to the far corner. The step cap keeps a malformed set of
    // merge flags (a cycle of MergedLeft and MergedRight, say) from hanging the view.
    while ((f & (kMergedLeft | kMergedUp)) && steps++ < kWalkMaxSteps) {
        // Left is tried before up, so a cell with both flags first runs along its row. A flag
        // pointing out of the table at row or column 0 ends the walk there.
        if ((f & kMergedLeft) && l > 0)
            --l;
        else if ((f & kMergedUp) && t > 0)
            --t;
        else
            break;
        f = ds->CellFlags(t, l);
    }
    int b = t, r = l;
    uint32_t g = f;
    int cols = ds->ColumnCount(), rowsN = ds->RowCount();
    // The extent is read only along the block's top row and left column; inner cells are not
    // consulted. The step count carries over from the walk to the origin, so all three walks share
    // one cap, and reaching it gives a smaller block.
    while ((g & kMergedRight) && r + 1 < cols && steps++ < kWalkMaxSteps)
        g = ds->CellFlags(t, ++r);
    // Going down must start again from the origin's flags, as g now holds those of the last cell
    // reached in the top row.
    g = f;
    while ((g & kMergedDown) && b + 1 < rowsN && steps++ < kWalkMaxSteps)
        g = ds->CellFlags(++b, l);
    return {t, l, b, r};
}

QRect GridGeometry::blockRect(int top, int left, int bottom, int right) const {
    int x0 = columnLeft(left), y0 = rowTop(top);
    int x1 = columnLeft(right) + columnPx(right), y1 = rowTop(bottom) + rowPx(bottom);
    // QRect's corner points are inclusive, hence the -1: edges at 0 and 50 give pixels 0 to 49, a
    // width of 50.
    return QRect(QPoint(x0, y0), QPoint(x1 - 1, y1 - 1));
}

QRect GridGeometry::scrolledArea() const {
    // When the fixed part fills the view or more, this rectangle is empty.
    return QRect(QPoint(fixedRight(), fixedBottom()), QPoint(f_.width - 1, f_.height - 1));
}

// ---------------------------------------------------------------------------------------------
// What is on screen

GridGeometry::VisibleRange GridGeometry::visibleRange(int horizontal, int vertical) const {
    // The offsets come in as arguments, so a scroll position other than the current one can be
    // measured.
    VisibleRange v{};
    const int w = f_.width, h = f_.height;
    int nc = columns(), nr = rows();
    v.firstColumn = fixedColumns() + horizontal;
    // Starting at the first column means that one wider than the view is still reported.
    v.lastColumn = v.firstColumn;
    int x = fixedRight();
    for (int c = v.firstColumn, e = walkEnd(c, nc); c < e; ++c) {
        x += columnPx(c);
        // Only columns that fit whole count. With w 200, fixedRight 50 and widths of 60, the right
        // edges are 110, 170 and 230, so the second column is the last.
        if (x > w) break;
        v.lastColumn = c;
    }
    v.firstRow = fixedRows() + vertical;
    v.lastRow = v.firstRow;
    int y = fixedBottom();
    for (int r = v.firstRow, e = walkEnd(r, nr); r < e; ++r) {
        y += rowPx(r);
        if (y > h) break;
        v.lastRow = r;
    }
    return v;
}

// ---------------------------------------------------------------------------------------------
// Hit tests

int GridGeometry::scrolledRowAt(int y) const {
    // Unlike visibleRange, a row cut off by the bottom edge still counts. A y above the scrolled
    // rows gives -1, and a row of zero height is never hit.
    int top = fixedBottom();
    for (int r = fixedRows() + f_.vertical, e = walkEnd(r, rows()); r < e && top < f_.height; ++r) {
        int h = rowPx(r);
        if (y >= top && y < top + h) return r;
        top += h;
    }
    return -1;
}

int GridGeometry::scrolledColumnAt(int x) const {
    int left = fixedRight();
    for (int c = fixedColumns() + f_.horizontal, e = walkEnd(c, columns());
         c < e && left < f_.width; ++c) {
        int w = columnPx(c);
        if (x >= left && x < left + w) return c;
        left += w;
    }
    return -1;
}

int GridGeometry::rowAt(int y) const {
    int top = headerRowPx();
    // The min guards against a fixed count larger than the table. A y in the header strip matches
    // no fixed row and falls through to -1.
    for (int r = 0, n = std::min(fixedRows(), rows()); r < n; ++r) {
        int h = rowPx(r);
        if (y >= top && y < top + h) return r;
        top += h;
    }
    return scrolledRowAt(y);
}

int GridGeometry::columnAt(int x) const {
    int left = headerColumnPx();
    for (int c = 0, n = std::min(fixedColumns(), columns()); c < n; ++c) {
        int w = columnPx(c);
        if (x >= left && x < left + w) return c;
        left += w;
    }
    return scrolledColumnAt(x);
}

bool GridGeometry::cellAt(const QPoint& pt, int* row, int* column) const {
    if (!isBound()) return false;
    // Fixed cells and headers are no hit here, and the outputs are left untouched on false.
    if (pt.y() < fixedBottom() || pt.x() < fixedRight() || pt.x() >= f_.width ||
        pt.y() >= f_.height)
        return false;
    int hitRow = scrolledRowAt(pt.y());
    int hitCol = hitRow < 0 ? -1 : scrolledColumnAt(pt.x());
    if (hitRow < 0 || hitCol < 0) return false;
    *row = hitRow;
    *column = hitCol;
    return true;
}

bool GridGeometry::rowBoundaryAt(const QPoint& pt, int* row, int* position) const {
    // Boundaries are caught only over the header column, so with headers hidden this is always
    // false.
    if (pt.x() < 0 || pt.x() >= headerColumnPx()) return false;
    const int nr = rows();
    int y = headerRowPx();
    for (int r = 0; r < fixedRows() && r < nr; ++r) {
        y += rowPx(r);
        // The boundary is the row's bottom edge: one at 40 is caught from 38 to 42. The first
        // match wins, so of two edges within reach the upper row is taken.
        if (std::abs(pt.y() - y) <= kBoundaryTolerance) {
            *row = r;
            *position = y;
            return true;
        }
    }
    // Rows scrolled out of view are skipped by going on from the first scrolled-in row, placed
    // just below the fixed ones.
    y = fixedBottom();
    for (int r = fixedRows() + f_.vertical, e = walkEnd(r, nr);
         r < e && y < f_.height + kBoundaryTolerance; ++r) {
        y += rowPx(r);
        if (std::abs(pt.y() - y) <= kBoundaryTolerance) {
            *row = r;
            *position = y;
            return true;
        }
    }
    return false;
}

bool GridGeometry::columnBoundaryAt(const QPoint& pt, int* column, int* position) const {
    // The counterpart over the header row: position receives the right edge of the column found.
    if (pt.y() < 0 || pt.y() >= headerRowPx()) return false;
    const int nc = columns();
    int x = headerColumnPx();
    for (int c = 0; c < fixedColumns() && c < nc; ++c) {
        x += columnPx(c);
        if (std::abs(pt.x() - x) <= kBoundaryTolerance) {
            *column = c;
            *position = x;
            return true;
        }
    }
    x = fixedRight();
    for (int c = fixedColumns() + f_.horizontal, e = walkEnd(c, nc);
         c < e && x < f_.width + kBoundaryTolerance; ++c) {
        x += columnPx(c);
        if (std::abs(pt.x() - x) <= kBoundaryTolerance) {
            *column = c;
            *position = x;
            return true;
        }
    }
    return false;
}

}  // namespace grid
