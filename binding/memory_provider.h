// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// MemoryProvider: a provider that keeps a whole table in memory, every cell attribute included
// (flags, colours, font, margin, content), with its own row heights and column widths. It serves
// tests of the data source, the grid and the clipboard, and it is the provider on which the
// border and merge upkeep of the insert and delete wrappers can be seen at work.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "binding/provider.h"
#include "cell/cell.h"

namespace binding {

class MemoryProvider : public Provider {
  public:
    // A rows x columns table of default cells (negative counts count as 0).
    MemoryProvider(int rows, int columns, TextMetrics* metrics = nullptr);
    ~MemoryProvider() override;

    // Refusals for tests of failure paths: an insert that would exceed these limits is refused;
    // refuseColumnInserts refuses every column insert (like the database provider).
    int maxRows = INT_MAX;
    int maxColumns = INT_MAX;
    bool refuseColumnInserts = false;
    // SetCell refuses after this many further successful stores (-1: never).
    int setCellBudget = -1;
    // Counts for tests that check how often cells are fetched.
    mutable int64_t getCellCalls = 0;

    // Direct access to a stored cell (no bounds check beyond an assertion-free nullptr).
    grid::Cell* At(int row, int column);

    [[nodiscard]] bool ResetTable(int rows, int columns) override;
    int RowCount() override { return rows_; }
    int RowHeight(int row) override;
    int ColumnCount() override { return columns_; }
    int ColumnWidth(int column) override;
    int FixedRowCount() override { return fixedRows_; }
    int FixedColumnCount() override { return fixedColumns_; }
    bool GetCell(grid::Cell* cell, int row, int column, bool withData) override;
    void SetRowHeights(int first, int count, int height) override;
    void SetColumnWidths(int first, int count, int width) override;
    [[nodiscard]] bool SetCell(int row, int column, const grid::Cell& cell) override;
    void SetCellFlags(int row, int column, uint32_t flags) override;
    void SetCellTextColor(int row, int column, uint32_t color) override;
    void SetCellBackColor(int row, int column, uint32_t color) override;
    void SetCellFontHeight(int row, int column, int32_t height) override;
    void SetCellMargin(int row, int column, int32_t margin) override;
    void SetCellAlign(int row, int column, uint32_t align) override;
    void SetCellDataType(int row, int column, uint32_t type) override;
    [[nodiscard]] bool SetCellText(int row, int column, std::string_view text) override;
    [[nodiscard]] bool SetCellBytes(int row, int column, const void* data, size_t length) override;
    void SetFixedRowCount(int n) override { fixedRows_ = n; }
    void SetFixedColumnCount(int n) override { fixedColumns_ = n; }
    [[nodiscard]] bool InsertRows(int at, int count) override;
    [[nodiscard]] bool InsertColumns(int at, int count) override;
    [[nodiscard]] bool DeleteRows(int first, int count) override;
    [[nodiscard]] bool DeleteColumns(int first, int count) override;

  private:
    bool Valid(int row, int column) const {
        return row >= 0 && row < rows_ && column >= 0 && column < columns_;
    }
    int rows_ = 0;
    int columns_ = 0;
    int fixedRows_ = 0;
    int fixedColumns_ = 0;
    std::vector<std::vector<grid::Cell>> cells_;  // [row][column]
    std::vector<int> rowHeights_;
    std::vector<int> columnWidths_;
};

}  // namespace binding
