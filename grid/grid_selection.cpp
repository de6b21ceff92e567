// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The grid's selection: an anchor cell and an end cell, both widened to whole merged blocks, in
// the scrolled cells only.
#include <algorithm>

#include "binding/data_source.h"
#include "grid/grid.h"

namespace grid {

// Keeps the selection as two corners, the anchor and the end, held in four members that the
// methods here share. A move to a cell clamps it to the scrolled area, widens it to its merged
// block, scrolls if asked and then stores both corners; an extension keeps the anchor's side and
// moves the end. Callers can bracket a change with saveSelection and raiseSelectionEvents, which
// compares the corners before and after. The check here fails for an unbound grid or when either
// corner lies outside the scrolled cells, as after the table shrinks.
bool Grid::selectionValid() const {
    const GridGeometry g = cellGeometry();
    if (!g.isBound()) return false;
    int fr = g.fixedRows(), fc = g.fixedColumns(), nr = g.rows(), nc = g.columns();
    auto okRow = [&](int r) { return r >= fr && r < nr; };
    auto okCol = [&](int c) { return c >= fc && c < nc; };
    return okRow(anchorRow_) && okRow(endRow_) && okCol(anchorColumn_) && okCol(endColumn_);
}

void Grid::selectFirstCell() {
    const GridGeometry g = cellGeometry();
    int nr = g.rows(), nc = g.columns();
    // The outer max covers an empty table: with 1 fixed row and 0 rows, min gives -1 and the
    // result is 0. If every row is fixed, the last row is taken.
    int r = std::max(0, std::min(g.fixedRows(), nr - 1));
    int c = std::max(0, std::min(g.fixedColumns(), nc - 1));
    selectBlock(g.isBound() && nr > 0 && nc > 0 ? g.mergedBlock(r, c) : Block{r, c, r, c});
    updateOutline();
}

void Grid::SetCurrentCell(int row, int column, bool extend, bool redrawOutline,
                          bool scrollIntoView) {
    const GridGeometry g = cellGeometry();
    if (!g.isBound() || row < 0 || column < 0) return;
    // Without kMultiSelect an extending call falls through and acts as a plain move. With it,
    // scrollIntoView is ignored, because ExtendSelection scrolls by itself.
    if (extend && hasOption(kMultiSelect)) {
        ExtendSelection(row, column, redrawOutline);
        return;
    }
    const int nr = g.rows(), nc = g.columns();
    row = std::clamp(row, g.fixedRows(), nr - 1);
    column = std::clamp(column, g.fixedColumns(), nc - 1);
    if (row < 0 || column < 0 || row >= nr || column >= nc) return;
    const Block b = g.mergedBlock(row, column);
    // Selecting the same block again does nothing at all: no scroll, no outline update and no
    // announcement.
    if (anchorRow_ == b.top && anchorColumn_ == b.left && endRow_ == b.bottom &&
        endColumn_ == b.right)
        return;
    if (scrollIntoView) {
        // The top left corner goes last so that it wins when the block is larger than the view.
        makeVisible(b.bottom, b.right);
        makeVisible(b.top, b.left);
    }
    selectBlock(b);
    if (redrawOutline) updateOutline();
}

void Grid::ExtendSelection(int row, int column, bool redrawOutline) {
    const GridGeometry g = cellGeometry();
    if (!g.isBound()) return;
    const int nr = g.rows(), nc = g.columns();
    row = std::clamp(row, g.fixedRows(), nr - 1);
    column = std::clamp(column, g.fixedColumns(), nc - 1);
    if (row < 0 || column < 0 || row >= nr || column >= nc) return;
    const Block a = g.mergedBlock(anchorRow_, anchorColumn_), t = g.mergedBlock(row, column);
    binding::CellRect u{std::min(a.left, t.left), std::min(a.top, t.top),
                        std::max(a.right, t.right), std::max(a.bottom, t.bottom)};
    // The union of two blocks can cut through a third merged block, so it may have to grow again.
    dataSource()->ExpandToMergeBlocks(&u);
    // The anchor takes the edge away from the target. With the anchor on merged rows 5 to 6 and a
    // target in row 2, the union is 2 to 6, so the anchor becomes 6 and the end 2; a target in row
    // 8 gives 5 and 8.
    int newAnchorRow = row < anchorRow_ ? u.bottomRow : u.topRow;
    int newEndRow = row < anchorRow_ ? u.topRow : u.bottomRow;
    int newAnchorCol = column < anchorColumn_ ? u.rightColumn : u.leftColumn;
    int newEndCol = column < anchorColumn_ ? u.leftColumn : u.rightColumn;
    if (newAnchorRow == anchorRow_ && newEndRow == endRow_ && newAnchorCol == anchorColumn_ &&
        newEndCol == endColumn_)
        return;
    makeVisible(newEndRow, newEndCol);
    anchorRow_ = newAnchorRow;
    endRow_ = newEndRow;
    anchorColumn_ = newAnchorCol;
    endColumn_ = newEndCol;
    if (redrawOutline) updateOutline();
}

void Grid::SelectAll() {
    GridGeometry g = cellGeometry();
    if (!g.isBound() || g.rows() <= 0 || g.columns() <= 0) return;
    scrollTo(0, 0);
    g = cellGeometry();  // scrolling wrote an open edit back, which may have changed the table
    // The anchor is the last cell and the end the first scrolled one, so the current cell becomes
    // the bottom right.
    anchorRow_ = g.rows() - 1;
    anchorColumn_ = g.columns() - 1;
    endRow_ = g.fixedRows();
    endColumn_ = g.fixedColumns();
    updateOutline();
}

void Grid::makeVisible(int row, int column) {
    const GridGeometry g = cellGeometry();
    if (!g.isBound()) return;
    VisibleRange vr = g.visibleRange(hpos_, vpos_);
    int fr = g.fixedRows(), fc = g.fixedColumns();
    int v = vpos_, h = hpos_;
    if (row >= fr) {
        if (row < vr.firstRow) {
            // Scroll positions count from the first scrolled row: with 2 fixed rows, row 7 comes
            // to the top at position 5.
            v = row - fr;
        } else if (row > vr.lastRow) {
            // Just far enough that the row ends at the bottom.
            int avail = g.height() - g.fixedBottom();
            // With 100 pixels available and rows of 30, row 10 takes rows 9 and 8 along (90
            // pixels) and stops before row 7. A row taller than the space is shown from its own
            // top.
            int first = row, used = g.rowPx(row);
            while (first - 1 >= fr && row - first < kWalkMaxSteps &&
                   used + g.rowPx(first - 1) <= avail)
                used += g.rowPx(--first);
            v = first - fr;
        }
    }
    if (column >= fc) {
        if (column < vr.firstColumn) {
            h = column - fc;
        } else if (column > vr.lastColumn) {
            int avail = g.width() - g.fixedRight();
            int first = column, used = g.columnPx(column);
            while (first - 1 >= fc && column - first < kWalkMaxSteps &&
                   used + g.columnPx(first - 1) <= avail)
                used += g.columnPx(--first);
            h = first - fc;
        }
    }
    // Both axes move in one scroll, and a cell already in view causes none.
    if (h != hpos_ || v != vpos_) scrollTo(h, v);
}

void Grid::saveSelection() {
    savedAnchorRow_ = anchorRow_;
    savedAnchorColumn_ = anchorColumn_;
    savedEndRow_ = endRow_;
    savedEndColumn_ = endColumn_;
}

// The saved corners are not updated here, so a second call without saveSelection in between
// reports the same change again.
void Grid::raiseSelectionEvents() {
    if (anchorRow_ != savedAnchorRow_ || anchorColumn_ != savedAnchorColumn_)
        emit currentCellChanged();
    if (endRow_ != savedEndRow_ || endColumn_ != savedEndColumn_) emit selectionChanged();
}

// Announces only after all four members are set, and leaves drawing the outline to the caller.
void Grid::selectBlock(const Block& b) {
    anchorRow_ = b.top;
    anchorColumn_ = b.left;
    endRow_ = b.bottom;
    endColumn_ = b.right;
    announceCurrentCell();
}

}  // namespace grid
