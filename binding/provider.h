// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Provider: the abstract table store behind a data source - rows and columns of grid::Cell with
// row heights, column widths, leading fixed rows and columns, and a table settings record.
//
// The base class keeps the default sizes, the settings record and the data sources attached to
// it, and supplies as plain functions the wrappers the data source calls to insert and delete
// rows and columns: they call the raw virtual operation, then keep the border and merge flags of
// the neighbouring cells consistent. A provider that stores no per-cell flags (the database
// provider) is left unchanged by that upkeep.
//
// All numbers are 0-based; lengths are 0.1 mm. Results: true done, false refused or failed. The
// data source checks bounds before it calls an operation with a row or column, except the raw
// inserts and deletes, which it reaches through the wrappers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cell/cell.h"
#include "conversions/field_check.h"

namespace binding {

class DataSource;

// Text measurement for the default sizes, in 0.1 mm, so that providers stay free of any
// toolkit. The grid installs a measurement of the real screen font at start-up; until then (and
// in tests) FixedTextMetrics serves.
class TextMetrics {
  public:
    virtual ~TextMetrics() = default;
    // Width and height of a single-line GBK text in the named face at fontHeight (0.1 mm).
    virtual void MeasureText(std::string_view text, std::string_view fontFace, int fontHeight,
                             int* width, int* height) = 0;
};

// A fixed metric: each byte is half the font height wide (the proportions of the default CJK
// face, whose ASCII glyphs are half-width), the height is the font height. "W" at 40 gives 20 x 40.
class FixedTextMetrics : public TextMetrics {
  public:
    void MeasureText(std::string_view text, std::string_view fontFace, int fontHeight, int* width,
                     int* height) override;
};

// Process-wide metric used by providers constructed afterwards; not owned. nullptr restores the
// fixed metric.
void SetTextMetrics(TextMetrics* metrics);
TextMetrics& GetTextMetrics();

// W and H of the default sizes: the text "W" in "宋体" at height 40 (4.0 mm).
struct DefaultSizes {
    int columnWidth;  // 14 x (width of "W" + 1) + 18
    int rowHeight;    // height of "W" + 18
    int charWidth;    // width of "W" + 1, used by the database provider's column widths
};
DefaultSizes MeasureDefaultSizes(TextMetrics& metrics);

// Page and print settings of a table. Printing is not part of this program; the record travels
// with the provider so that a print dialog can edit it. Lengths 0.1 mm.
struct TableSettings {
    int32_t paperWidth = 2100;  // A4 portrait
    int32_t paperHeight = 2970;
    int32_t marginLeft = 200;
    int32_t marginTop = 200;
    int32_t marginRight = 200;
    int32_t marginBottom = 200;
    bool landscape = false;
    bool printHeaders = true;
    bool printGridLines = true;
    std::string title;   // GBK
    std::string footer;  // GBK; may hold the page-number pattern
    bool operator==(const TableSettings&) const = default;
};

class Provider {
  public:
    // Measures the default sizes once, with GetTextMetrics() unless metrics is given.
    explicit Provider(TextMetrics* metrics = nullptr);
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;
    // A concrete provider must call DetachDataSources() in its own destructor, while its
    // overrides still work (a view answering BeforeChange may write a cell). What is still
    // attached here is dropped with ProviderChanged only.
    virtual ~Provider();

    // --- virtual operations, in slot order ---
    [[nodiscard]] virtual bool ResetTable(int rows, int columns) = 0;
    virtual int RowCount() = 0;
    virtual int RowHeight(int row) = 0;
    virtual int ColumnCount() = 0;
    virtual int ColumnWidth(int column) = 0;
    virtual int FixedRowCount() = 0;
    virtual int FixedColumnCount() = 0;
    // Replaces cell's flags and attributes always, its content only when withData. On failure
    // cell is left as it was.
    virtual bool GetCell(grid::Cell* cell, int row, int column, bool withData) = 0;
    virtual void SetRowHeights(int first, int count, int height) = 0;
    virtual void SetColumnWidths(int first, int count, int width) = 0;
    [[nodiscard]] virtual bool SetCell(int row, int column, const grid::Cell& cell) = 0;
    virtual void SetCellFlags(int row, int column, uint32_t flags) = 0;
    virtual void SetCellTextColor(int row, int column, uint32_t color) = 0;
    virtual void SetCellBackColor(int row, int column, uint32_t color) = 0;
    virtual void SetCellFontHeight(int row, int column, int32_t height) = 0;
    virtual void SetCellMargin(int row, int column, int32_t margin) = 0;
    virtual void SetCellAlign(int row, int column, uint32_t align) = 0;
    virtual void SetCellDataType(int row, int column, uint32_t type) = 0;
    [[nodiscard]] virtual bool SetCellText(int row, int column, std::string_view text) = 0;
    [[nodiscard]] virtual bool SetCellBytes(int row, int column, const void* data,
                                            size_t length) = 0;
    virtual int DefaultRowHeight() { return defaultRowHeight_; }
    virtual int DefaultColumnWidth() { return defaultColumnWidth_; }
    virtual const TableSettings& Settings() { return settings_; }
    [[nodiscard]] virtual bool SetSettings(const TableSettings& settings);
    // The decimal number column + 1.
    virtual std::string ColumnName(int column);
    // Kept for its slot; nothing calls it.
    virtual int Query(int32_t a, int32_t b, int32_t c);
    virtual void Close() {}
    virtual void SetFixedRowCount(int n) = 0;
    virtual void SetFixedColumnCount(int n) = 0;
    // Raw inserts and deletes: no flag upkeep. Reach them through the wrappers below.
    [[nodiscard]] virtual bool InsertRows(int at, int count) = 0;
    [[nodiscard]] virtual bool InsertColumns(int at, int count) = 0;
    [[nodiscard]] virtual bool DeleteRows(int first, int count) = 0;
    [[nodiscard]] virtual bool DeleteColumns(int first, int count) = 0;

    // True when GetCell with data itself fails for a row outside the table, so that the data
    // source need not ask RowCount before every read. For the database provider RowCount is a
    // locked read of the file's header, as dear as the field read itself.
    virtual bool ValidatesRowsOnRead() { return false; }
    // The same for SetCellText and SetCell: the write itself refuses a row outside the table.
    virtual bool ValidatesRowsOnWrite() { return false; }
    // InsertRows for a caller that has just read the row count `rows` (so the provider need not
    // count again to check `at`). By default the plain InsertRows.
    [[nodiscard]] virtual bool InsertRowsCounted(int at, int count, int rows);
    // Appends count rows at the end and says in *at where the first went. By default InsertRows
    // at the row count; a provider shared with other openers answers from the append itself,
    // since by then the count may have moved on.
    [[nodiscard]] virtual bool AppendRows(int count, int* at);
    // Appends one row holding texts[c] in column c (columns past the texts, and texts past the
    // columns, are left out) and says in *at where it went. By default AppendRows and then one
    // SetCellText a column; a provider over a file shared with other openers makes it one change
    // there, so nobody ever sees the row without its texts. False when the row could not be
    // added; a column whose text the provider cannot take is left as a new row has it.
    [[nodiscard]] virtual bool AppendRowTexts(const std::vector<std::string>& texts, int* at);
    // What identifies the record behind a row beyond its number, for a write that must reach the
    // row a user began to edit even when other openers have moved it meanwhile: 0 when rows have
    // no identity of their own. SetCellTextOf writes the row so identified; by default (and for
    // identity 0) it is SetCellText.
    virtual int64_t RowIdentity(int row);
    [[nodiscard]] virtual bool SetCellTextOf(int64_t identity, int row, int column,
                                             std::string_view text);

    // The display texts of rows first .. first + count - 1, every column, row after row, into
    // *texts (ColumnCount() entries a row; fewer rows when the table ends first). A search over
    // a whole table reads it through here in blocks, so a provider over a file can serve a block
    // in a few reads instead of a locked read per cell. False when a row cannot be read; *texts
    // is then unspecified.
    [[nodiscard]] virtual bool ReadRowTexts(int first, int count, std::vector<std::string>* texts);

    // Whether a text (GBK) set into the column would be stored as meant (field_check.h): *stored
    // the text to set instead, or false with *why. By default every text is taken as it stands.
    [[nodiscard]] virtual bool TakesText(int column, std::string_view text, std::string* stored,
                                         TextRefusal* why);
    // Whether InsertColumns can add columns at all (a paste checks before it writes anything).
    virtual bool GrowsColumns() { return true; }
    // Where the record identified as `identity` (RowIdentity) is now, looked for at row `from`
    // and below (records only move towards the start). -1 when it is gone, with *nearest the row
    // that now stands where it stood (clamped to the table); `from` itself when rows have no
    // identity of their own.
    virtual int FindRow(int64_t identity, int from, int* nearest);

    // --- plain functions ---
    // Flags of the cell fetched without data into a default Cell; 0 when that fails.
    uint32_t CellFlags(int row, int column);
    void SetCellFlagBits(int row, int column, uint32_t bits);
    void ClearCellFlagBits(int row, int column, uint32_t bits);

    // Wrappers: the raw call, then the border and merge upkeep; result of the raw call.
    // rows: the row count the caller has just read, -1 when it has not.
    [[nodiscard]] bool InsertRowsWrapped(int at, int count, int rows = -1);
    [[nodiscard]] bool InsertColumnsWrapped(int at, int count);
    [[nodiscard]] bool DeleteRowsWrapped(int first, int count);
    [[nodiscard]] bool DeleteColumnsWrapped(int first, int count);
    // n = -1 takes the present count; grows n while row n - 1 (column n - 1) reaches into a
    // merged block below (to the right), so the fixed area never cuts a block.
    void RecomputeFixedRows(int n);
    void RecomputeFixedColumns(int n);

    // Serialises the rectangle (already cut to the table) as a CellBlock into out. False, with
    // out unspecified, when a cell cannot be fetched. By default cell by cell with GetCell; a
    // provider over a file reads the rows in chunks instead.
    [[nodiscard]] virtual bool WriteBlock(int row, int column, int rowCount, int columnCount,
                                          std::string* out);
    // Stores a CellBlock (magic already checked by the caller) with its top-left at (row,
    // column): reads R and C into *rows / *columns, grows the table when allowed, stores each
    // record with SetCell keeping the target's merge bits and, with respectNoEdit, leaving NoEdit
    // targets alone. False at the first failure; the rows it added and the cells stored before it
    // stay, unless the provider takes the block back as a whole (EndBlockWrite).
    [[nodiscard]] bool ReadBlock(const void* bytes, size_t length, int row, int column, bool grow,
                                 bool respectNoEdit, int32_t* rows, int32_t* columns);
    // One block stored as one change: BeginBlockWrite before its first row or cell (false: the
    // block is refused and nothing is stored), EndBlockWrite after the last with whether all of it
    // went in; the result is whether the block stands. A provider that can (a database file) takes
    // back all of a block that did not go in whole.
    [[nodiscard]] virtual bool BeginBlockWrite() { return true; }
    [[nodiscard]] virtual bool EndBlockWrite(bool whole) { return whole; }

    // Data sources whose provider this is, in order of attachment (kept by DataSource).
    const std::vector<DataSource*>& AttachedDataSources() const { return dataSources_; }

  protected:
    // SetProvider(none) on every data source that uses this provider.
    void DetachDataSources();

  private:
    friend class DataSource;
    TableSettings settings_;
    int defaultColumnWidth_ = 0;
    int defaultRowHeight_ = 0;
    std::vector<DataSource*> dataSources_;
};

}  // namespace binding
