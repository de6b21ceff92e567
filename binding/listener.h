// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Change notifications from a data source to the views bound to it.
//
// A view embeds one DataSourceListener (by inheritance or as a member) and overrides
// OnDataSourceChange. Delivery is synchronous, on the user-interface thread, inside the data
// source operation that causes it; a callback may call back into the data source (a view writes
// an edit in progress back with SetCellText during BeforeChange). A broadcast reaches the listeners
// attached when it began; one attached or detached meanwhile is reached, or left out, from the next
// broadcast on.
//
// Order of delivery within each data source operation (bracketed ones are conditional):
//
//   SetProvider(p)          [BeforeChange], ProviderChanged
//   InsertRows(at, n > 0)   [BeforeChange], TableChanged/RowsInserted {at, n},
//                           [CurrentRowChanged currentRow + n]
//   DeleteRows(first, n>0)  [BeforeChange], TableChanged/RowsDeleted {first, n},
//                           [CurrentRowChanged first]
//   Insert/DeleteColumns    [BeforeChange], TableChanged/ColumnsInserted or ColumnsDeleted
//   SetCellText             TableChanged/CellsChanged {row, column, 1, 1}
//   SetCurrentRow(r, false) [BeforeChange], CurrentRowChanged r
//   SetCurrentRow(r, true)  CurrentRowChanged r
//   PasteBlock              [BeforeChange], then TableChanged/CellsChanged {block} when the shape
//                           stayed, else TableChanged/Reset
//
// BeforeChange is never sent while the data source is read-only or has no provider.
#pragma once

#include <cstdint>

namespace binding {

class DataSource;

// Notification kinds.
enum Notification : int32_t {
    kTableChanged = 1,       // code: a TableChange
    kFlagsChanged = 2,       // code: new flags word; payload: old flags word as an integer
    kProviderChanged = 3,    // code 0
    kBeforeChange = 4,       // code 0
    kCurrentRowChanged = 5,  // code: the new current row
};

// Codes of kTableChanged. 1, 2, 7 and 11 are never sent; a view ignores codes it does not know.
enum TableChange : int32_t {
    kReset = 0,                // payload none
    kRowsInserted = 3,         // payload IndexRange
    kColumnsInserted = 4,      // payload IndexRange
    kRowsDeleted = 5,          // payload IndexRange (count after clamping)
    kColumnsDeleted = 6,       // payload IndexRange
    kRowHeightsChanged = 8,    // payload none
    kColumnWidthsChanged = 9,  // payload none
    kCellsChanged = 10,        // payload CellRange
    kSettingsChanged = 12,     // payload none
};

// Rows or columns inserted or deleted: first (0-based) and how many.
struct IndexRange {
    int32_t first;
    int32_t count;
};

// Cells changed: the rectangle starting at (row, column), 0-based.
struct CellRange {
    int32_t row;
    int32_t column;
    int32_t rowCount;
    int32_t columnCount;
};

// Pointer-sized payload: none (0), a pointer to an IndexRange / CellRange valid only during the
// call, or a plain integer (the old flags word of kFlagsChanged).
using Payload = intptr_t;

inline const IndexRange* AsIndexRange(Payload p) {
    return reinterpret_cast<const IndexRange*>(p);
}
inline const CellRange* AsCellRange(Payload p) {
    return reinterpret_cast<const CellRange*>(p);
}

class DataSourceListener {
  public:
    DataSourceListener() = default;
    DataSourceListener(const DataSourceListener&) = delete;
    DataSourceListener& operator=(const DataSourceListener&) = delete;
    // Detaches from the data source still held.
    virtual ~DataSourceListener();

    // Binds the view to d (or to none). Nothing when d is already held; otherwise leaves the old
    // data source's list and joins d's (once). Sends no notification: a view that attaches
    // refreshes itself.
    void Attach(DataSource* d);
    DataSource* dataSource() const { return dataSource_; }

    // Must not keep payload pointers after returning.
    virtual void OnDataSourceChange(int32_t kind, int32_t code, Payload payload) = 0;

  private:
    friend class DataSource;
    DataSource* dataSource_ = nullptr;
};

}  // namespace binding
