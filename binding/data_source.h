// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// DataSource: shows whatever its provider holds as one table of rows and columns, with a current
// row, a flags word whose bit 0 makes the table read-only for bound views, and the listeners it
// tells about every change (binding/listener.h gives the order).
//
// It owns no data and keeps nothing between calls: every count and cell comes from the provider,
// which it refers to without owning. The one reading it keeps is the row count inside a
// notification: the listeners answering one notification all see the count as it was read first
// in it (a view handles the change against one picture of the table, and a table on a file does
// not pay a locked read for each of the view's questions); the next notification, and any change
// made through the data source, reads it again; an append of one row tells the count it made. All
// numbers are 0-based. Modifications return true when done and false when refused or failed,
// silently. A failure inside the provider after BeforeChange was sent sends no TableChanged; what
// the provider did before failing stays.
//
// Read-only is a rule for views and the navigator strip, not for the program's own commands:
// SetCellText works while it is set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "binding/listener.h"
#include "binding/provider.h"
#include "cell/cell.h"

namespace binding {

inline constexpr uint32_t kReadOnlyFlag = 1;

// Inclusive rectangle of cells.
struct CellRect {
    int32_t leftColumn;
    int32_t topRow;
    int32_t rightColumn;
    int32_t bottomRow;
    bool operator==(const CellRect&) const = default;
};

// What PasteBlock reports besides its result.
struct PasteResult {
    int32_t rows = 0;     // R as read from the block
    int32_t columns = 0;  // C as read from the block
    bool shapeChanged = false;
};

class DataSource {
  public:
    DataSource() = default;
    DataSource(const DataSource&) = delete;
    DataSource& operator=(const DataSource&) = delete;
    // SetProvider(nullptr), so listeners hear BeforeChange and ProviderChanged; then every
    // listener still attached is detached.
    ~DataSource();

    // --- queries ---
    Provider* provider() const { return provider_; }
    int RowCount() const;
    int ColumnCount() const;
    int FixedRowCount() const;
    int FixedColumnCount() const;
    bool IsValidRow(int row) const;
    bool IsValidColumn(int column) const;
    bool IsValidCell(int row, int column) const { return IsValidRow(row) && IsValidColumn(column); }
    // False without provider or when first is not a valid row; else cuts *count to what the
    // table holds from first (0 when negative).
    bool ClampRowRange(int first, int* count) const;
    bool ClampColumnRange(int first, int* count) const;
    int RowHeight(int row) const;
    int ColumnWidth(int column) const;
    std::string ColumnName(int column) const;
    // A text starting with an ASCII digit is a 1-based column number; otherwise the first column
    // whose name equals it byte for byte. -1 when nothing matches or the text is empty.
    int FindColumn(std::string_view text) const;
    bool GetCell(grid::Cell* cell, int row, int column, bool withData) const;
    uint32_t CellFlags(int row, int column) const;
    std::string CellDisplayText(int row, int column) const;
    std::string CellText(int row, int column) const;
    int CurrentRow() const { return currentRow_; }
    uint32_t Flags() const { return flags_; }
    bool IsReadOnly() const { return (flags_ & kReadOnlyFlag) != 0; }
    // nullptr without provider.
    const TableSettings* Settings() const;

    // --- modifications ---
    // Always done, even for the provider already attached: [BeforeChange], currentRow 0,
    // ProviderChanged.
    void SetProvider(Provider* provider);
    [[nodiscard]] bool AppendRows(int count);
    // One row at the end holding texts[c] in column c, added by the provider as one change
    // (Provider::AppendRowTexts); the notifications of AppendRows(1).
    [[nodiscard]] bool AppendRowTexts(const std::vector<std::string>& texts);
    [[nodiscard]] bool InsertRows(int at, int count);
    [[nodiscard]] bool InsertColumns(int at, int count);
    [[nodiscard]] bool DeleteRows(int first, int count);
    [[nodiscard]] bool DeleteColumns(int first, int count);
    [[nodiscard]] bool SetRowHeights(int first, int count, int height);
    [[nodiscard]] bool SetColumnWidths(int first, int count, int width);
    [[nodiscard]] bool SetCellText(int row, int column, std::string_view text);
    // For a write-back of an edit: the row as identified when the edit began (RowIdentity), so
    // that the text lands in that record even if other openers have moved it; a record that is
    // gone is not written and the result is false.
    int64_t RowIdentity(int row) const;
    [[nodiscard]] bool SetCellTextOf(int64_t identity, int row, int column, std::string_view text);
    // Whether the column stores the text as meant (Provider::TakesText): *stored the text to set,
    // or false with *why. True, with the text as it stands, without a provider.
    [[nodiscard]] bool TakesCellText(int column, std::string_view text, std::string* stored,
                                     TextRefusal* why) const;
    // Where the record identified as `identity` is now (Provider::FindRow); -1 when it is gone,
    // *nearest the row that stands where it stood.
    int FindRow(int64_t identity, int from, int* nearest) const;
    // Clamps row into 0..RowCount()-1 (0 when empty). True when the current row changed.
    bool SetCurrentRow(int row, bool skipBeforeChange);
    void SetFlags(uint32_t flags);
    void NotifyBeforeChange();
    // TableChanged/Reset, for a provider whose settings changed under its data source.
    void NotifyReset();
    // Grows the rectangle until no merged block crosses its edges; never beyond the table.
    void ExpandToMergeBlocks(CellRect* rect) const;
    // Serialises the rectangle whose top-left is (row, column), its counts cut to the table.
    // False when the top-left is not a valid cell or a cell cannot be fetched.
    [[nodiscard]] bool CopyBlock(int row, int column, int rowCount, int columnCount,
                                 std::string* out) const;
    // Stores a CellBlock with its top-left at (row, column); row may be RowCount() and column
    // ColumnCount() (one past the end). See cell/cell_block.h for the format; every count and
    // length in the block is checked against `length`.
    [[nodiscard]] bool PasteBlock(const void* bytes, size_t length, int row, int column, bool grow,
                                  bool respectNoEdit, PasteResult* result);

    // Used only by DataSourceListener::Attach.
    void AddListener(DataSourceListener* listener);
    void RemoveListener(DataSourceListener* listener);
    const std::vector<DataSourceListener*>& Listeners() const { return listeners_; }

  private:
    friend class Provider;
    // rows: the row count as the change that is being told left it, when the change knows it
    // (-1: read it when a listener asks).
    void Broadcast(int32_t kind, int32_t code, Payload payload, int rows = -1);
    // The notifications of rows inserted at `at`; true.
    bool AfterRowsInserted(int at, int count, int rows = -1);
    // The provider is going away without notice (its destructor): drop it with ProviderChanged.
    void DropProvider();

    // The row count read inside the notification being delivered; -1 when none is kept.
    mutable int notifiedRows_ = -1;
    int broadcasting_ = 0;
    uint64_t changes_ = 0;  // changes made through the data source, counted
    void Changed() {
        notifiedRows_ = -1;
        ++changes_;
    }

    uint32_t flags_ = 0;
    int currentRow_ = 0;
    Provider* provider_ = nullptr;
    std::vector<DataSourceListener*> listeners_;
};

}  // namespace binding
