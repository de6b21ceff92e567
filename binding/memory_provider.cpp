// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "binding/memory_provider.h"

#include <algorithm>

namespace binding {

using grid::Cell;

// Holds the table as one vector of cells per row, with separate vectors for row heights and column
// widths. Reset, insert and delete change these vectors together with rows_ and columns_, and
// every access to a cell goes through a check against those two counts, so the counts must match
// the vectors whenever a method returns. Outside the table, operations with a result return false
// and plain setters do nothing. The inserts and deletes are raw: border flags, merge flags and the
// fixed counts are left to the wrappers in Provider. Negative sizes are raised to 0 here because
// ResetTable would refuse them.
MemoryProvider::MemoryProvider(int rows, int columns, TextMetrics* metrics) : Provider(metrics) {
    (void)ResetTable(std::max(rows, 0), std::max(columns, 0));  // no limit is set yet: cannot fail
}

// The cells and sizes are destroyed before ~Provider runs, so the data sources are let go while
// the table can still be read and written.
MemoryProvider::~MemoryProvider() {
    DetachDataSources();
}

Cell* MemoryProvider::At(int row, int column) {
    // The pointer goes into the row's vector: a reset, or an insert or delete of rows or columns,
    // can leave it dangling.
    return Valid(row, column) ? &cells_[row][column] : nullptr;
}

bool MemoryProvider::ResetTable(int rows, int columns) {
    // A refused reset leaves the old table whole; an accepted one discards all cells and both
    // fixed counts.
    if (rows < 0 || columns < 0 || rows > maxRows || columns > maxColumns) return false;
    rows_ = rows;
    columns_ = columns;
    fixedRows_ = fixedColumns_ = 0;
    cells_.assign(rows, std::vector<Cell>(columns));
    rowHeights_.assign(rows, DefaultRowHeight());
    columnWidths_.assign(columns, DefaultColumnWidth());
    return true;
}

int MemoryProvider::RowHeight(int row) {
    return row >= 0 && row < rows_ ? rowHeights_[row] : DefaultRowHeight();
}

int MemoryProvider::ColumnWidth(int column) {
    return column >= 0 && column < columns_ ? columnWidths_[column] : DefaultColumnWidth();
}

bool MemoryProvider::GetCell(Cell* cell, int row, int column, bool withData) {
    // Refused fetches count too, since the counter moves before the bounds check.
    ++getCellCalls;
    if (!Valid(row, column)) return false;
    cell->CopyFrom(cells_[row][column], withData);
    return true;
}

void MemoryProvider::SetRowHeights(int first, int count, int height) {
    // The end comes from the unclamped first: first -2 with count 5 sets rows 0 to 2. The 64-bit
    // sum keeps a huge count from overflowing.
    for (int r = std::max(first, 0); r < rows_ && r < int64_t(first) + count; ++r)
        rowHeights_[r] = height;
}

void MemoryProvider::SetColumnWidths(int first, int count, int width) {
    for (int c = std::max(first, 0); c < columns_ && c < int64_t(first) + count; ++c)
        columnWidths_[c] = width;
}

bool MemoryProvider::SetCell(int row, int column, const Cell& cell) {
    if (!Valid(row, column) || setCellBudget == 0) return false;
    // A budget of 2 lets two stores through and refuses the third; a negative budget is never
    // counted down, and a cell outside the table costs nothing.
    if (setCellBudget > 0) --setCellBudget;
    cells_[row][column].CopyFrom(cell, true);
    return true;
}

void MemoryProvider::SetCellFlags(int row, int column, uint32_t flags) {
    if (Valid(row, column)) cells_[row][column].flags = flags;
}

void MemoryProvider::SetCellTextColor(int row, int column, uint32_t color) {
    if (Valid(row, column)) cells_[row][column].textColor = color;
}

void MemoryProvider::SetCellBackColor(int row, int column, uint32_t color) {
    if (Valid(row, column)) cells_[row][column].backColor = color;
}

void MemoryProvider::SetCellFontHeight(int row, int column, int32_t height) {
    if (Valid(row, column)) cells_[row][column].fontHeight = static_cast<int16_t>(height);
}

void MemoryProvider::SetCellMargin(int row, int column, int32_t margin) {
    if (Valid(row, column)) cells_[row][column].margin = static_cast<int16_t>(margin);
}

void MemoryProvider::SetCellAlign(int row, int column, uint32_t align) {
    if (!Valid(row, column)) return;
    uint32_t& f = cells_[row][column].flags;
    // Masking both sides keeps stray bits in align from reaching the merge, border or type flags.
    f = (f & ~grid::kAlignMask) | (align & grid::kAlignMask);
}

void MemoryProvider::SetCellDataType(int row, int column, uint32_t type) {
    if (!Valid(row, column)) return;
    uint32_t& f = cells_[row][column].flags;
    f = (f & ~grid::kDataTypeMask) | grid::DataTypeFlags(static_cast<int>(type));
}

bool MemoryProvider::SetCellText(int row, int column, std::string_view text) {
    return Valid(row, column) && cells_[row][column].SetText(text);
}

bool MemoryProvider::SetCellBytes(int row, int column, const void* data, size_t length) {
    return Valid(row, column) && cells_[row][column].SetBytes(data, length);
}

bool MemoryProvider::InsertRows(int at, int count) {
    // at == rows_ is allowed and appends. The sum is 64-bit so that a large count is refused
    // instead of wrapping round.
    if (at < 0 || at > rows_ || count < 0 || int64_t(rows_) + count > maxRows) return false;
    // New rows take the present column count, which keeps all rows equally long.
    cells_.insert(cells_.begin() + at, count, std::vector<Cell>(columns_));
    rowHeights_.insert(rowHeights_.begin() + at, count, DefaultRowHeight());
    rows_ += count;
    return true;
}

bool MemoryProvider::InsertColumns(int at, int count) {
    if (refuseColumnInserts) return false;
    if (at < 0 || at > columns_ || count < 0 || int64_t(columns_) + count > maxColumns)
        return false;
    for (auto& row : cells_)
        row.insert(row.begin() + at, count, Cell());
    columnWidths_.insert(columnWidths_.begin() + at, count, DefaultColumnWidth());
    columns_ += count;
    return true;
}

bool MemoryProvider::DeleteRows(int first, int count) {
    // With 5 rows, first 3 and count 2 just fits; first 5 with count 0 is accepted and removes
    // nothing.
    if (first < 0 || count < 0 || int64_t(first) + count > rows_) return false;
    cells_.erase(cells_.begin() + first, cells_.begin() + first + count);
    rowHeights_.erase(rowHeights_.begin() + first, rowHeights_.begin() + first + count);
    rows_ -= count;
    return true;
}

bool MemoryProvider::DeleteColumns(int first, int count) {
    if (first < 0 || count < 0 || int64_t(first) + count > columns_) return false;
    for (auto& row : cells_)
        row.erase(row.begin() + first, row.begin() + first + count);
    columnWidths_.erase(columnWidths_.begin() + first, columnWidths_.begin() + first + count);
    columns_ -= count;
    return true;
}

}  // namespace binding
