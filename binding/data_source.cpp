// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "binding/data_source.h"

#include <algorithm>

#include "cell/cell_block.h"

namespace binding {

using grid::Cell;

namespace {
// Snapshots of every broadcast in progress (broadcasts nest when a callback changes the data
// source). A listener destroyed during one is blanked out here so it is never called again.
thread_local std::vector<std::vector<DataSourceListener*>*> gActiveBroadcasts;
}  // namespace

// ---------------------------------------------------------------- DataSourceListener

DataSourceListener::~DataSourceListener() {
    // The entry is blanked, not erased, because Broadcast is walking the snapshot by index and
    // erasing would make it skip a listener. Nested broadcasts each have a snapshot, so all of
    // them are searched.
    for (auto* snapshot : gActiveBroadcasts)
        std::replace(snapshot->begin(), snapshot->end(), this,
                     static_cast<DataSourceListener*>(nullptr));
    if (dataSource_) dataSource_->RemoveListener(this);
}

// Attaching to the same data source again does nothing and keeps the listener's place in the
// order. Leaving in the middle of a broadcast does not touch its snapshot, so a detached listener
// that is still alive may yet hear that one.
void DataSourceListener::Attach(DataSource* d) {
    if (d == dataSource_) return;
    if (dataSource_) dataSource_->RemoveListener(this);
    dataSource_ = d;
    if (d) d->AddListener(this);
}

// ---------------------------------------------------------------- DataSource

DataSource::~DataSource() {
    // Done while the listeners are still attached, so they hear of the change; it also takes this
    // object off the provider's list, which would otherwise keep a dangling pointer.
    SetProvider(nullptr);
    std::vector<DataSourceListener*> left;
    left.swap(listeners_);
    // Clearing the back pointer keeps a listener that outlives this object from calling
    // RemoveListener on it in its own destructor.
    for (DataSourceListener* l : left)
        if (l->dataSource_ == this) l->dataSource_ = nullptr;
}

// Null and repeated listeners are ignored, so one listener gets one call per broadcast. Calls come
// in the order of attachment.
void DataSource::AddListener(DataSourceListener* listener) {
    if (!listener) return;
    if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end())
        listeners_.push_back(listener);
}

void DataSource::RemoveListener(DataSourceListener* listener) {
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void DataSource::Broadcast(int32_t kind, int32_t code, Payload payload, int rows) {
    // The listeners attached when the broadcast began; changes to the list apply from the next.
    std::vector<DataSourceListener*> snapshot = listeners_;
    // The address of a local goes on the list, so it has to come off again before this function
    // returns.
    gActiveBroadcasts.push_back(&snapshot);
    // A count read in an outer notification holds in a nested one unless a change came between
    // (every change calls Changed()); a reset says the provider changed under the data source.
    if (kind == kTableChanged && code == kReset) Changed();
    // A change that knows its resulting count puts it in place before the first listener asks,
    // which saves reading it from the provider.
    if (rows >= 0) notifiedRows_ = rows;
    ++broadcasting_;
    // The entry is looked up afresh on each turn, because an earlier listener's callback may have
    // destroyed a later one and blanked it.
    for (size_t i = 0; i < snapshot.size(); ++i)
        if (snapshot[i]) snapshot[i]->OnDataSourceChange(kind, code, payload);
    // A nested broadcast leaves the count in place for the outer one's remaining listeners; it is
    // dropped when the outermost ends.
    if (--broadcasting_ == 0) notifiedRows_ = -1;
    gActiveBroadcasts.erase(
        std::find(gActiveBroadcasts.begin(), gActiveBroadcasts.end(), &snapshot));
}

// Outside a notification each call asks the provider, so two calls in a row may differ if the
// table changes in between. Inside one, the first answer is kept.
int DataSource::RowCount() const {
    if (!provider_) return 0;
    if (broadcasting_ == 0) return provider_->RowCount();
    // A negative answer is kept as 0, because -1 in notifiedRows_ means that no count has been
    // read.
    if (notifiedRows_ < 0) notifiedRows_ = std::max(0, provider_->RowCount());
    return notifiedRows_;
}
int DataSource::ColumnCount() const {
    return provider_ ? provider_->ColumnCount() : 0;
}
int DataSource::FixedRowCount() const {
    return provider_ ? provider_->FixedRowCount() : 0;
}
int DataSource::FixedColumnCount() const {
    return provider_ ? provider_->FixedColumnCount() : 0;
}

bool DataSource::IsValidRow(int row) const {
    return provider_ && row >= 0 && row < RowCount();
}

bool DataSource::IsValidColumn(int column) const {
    return provider_ && column >= 0 && column < provider_->ColumnCount();
}

// With 10 rows, first 8 and count 5 give 2. Outside a notification the count is read twice; should
// it fall to 7 in between, the difference is -1 and the outer max turns it into 0.
bool DataSource::ClampRowRange(int first, int* count) const {
    if (!IsValidRow(first)) return false;
    *count = std::max(0, std::min(*count, RowCount() - first));
    return true;
}

bool DataSource::ClampColumnRange(int first, int* count) const {
    if (!IsValidColumn(first)) return false;
    *count = std::max(0, std::min(*count, ColumnCount() - first));
    return true;
}

int DataSource::RowHeight(int row) const {
    return IsValidRow(row) ? provider_->RowHeight(row) : 0;
}

int DataSource::ColumnWidth(int column) const {
    return IsValidColumn(column) ? provider_->ColumnWidth(column) : 0;
}

std::string DataSource::ColumnName(int column) const {
    return IsValidColumn(column) ? provider_->ColumnName(column) : std::string();
}

int DataSource::FindColumn(std::string_view text) const {
    if (!provider_ || text.empty()) return -1;
    const int columns = ColumnCount();
    // "3" gives column 2, "0" gives -1, and "2abc" gives column 1, since reading stops at the
    // first character that is not a digit.
    if (text[0] >= '0' && text[0] <= '9') {
        // A number names the column (1-based); names are then not searched. Digits past any
        // column count cannot match, so reading stops before the value could overflow.
        int64_t n = 0;
        for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            n = n * 10 + (text[i] - '0');
            // With 4 columns, "123" ends here at its second digit, as 12 is above 5.
            if (n > int64_t(columns) + 1) return -1;
        }
        return (n - 1 >= 0 && n - 1 < columns) ? static_cast<int>(n - 1) : -1;
    }
    for (int c = 0; c < columns; ++c)
        if (provider_->ColumnName(c) == text) return c;
    return -1;
}

bool DataSource::GetCell(Cell* cell, int row, int column, bool withData) const {
    if (!cell || !provider_ || row < 0 || !IsValidColumn(column)) return false;
    // A provider that checks the row itself while reading data spares the separate count. Without
    // data that check is not relied on, and the row is compared here.
    if (!(withData && provider_->ValidatesRowsOnRead()) && row >= RowCount()) return false;
    return provider_->GetCell(cell, row, column, withData);
}

// A cell that cannot be fetched has no flags, so ExpandToMergeBlocks sees no merge there.
uint32_t DataSource::CellFlags(int row, int column) const {
    Cell cell;
    return GetCell(&cell, row, column, false) ? cell.flags : 0;
}

std::string DataSource::CellDisplayText(int row, int column) const {
    Cell cell;
    return GetCell(&cell, row, column, true) ? cell.DisplayText() : std::string();
}

std::string DataSource::CellText(int row, int column) const {
    Cell cell;
    return GetCell(&cell, row, column, true) ? cell.GetText() : std::string();
}

const TableSettings* DataSource::Settings() const {
    return provider_ ? &provider_->Settings() : nullptr;
}

void DataSource::SetProvider(Provider* provider) {
    // Sent while the old provider is still attached, so a view can still write a pending edit to
    // the table it was made in.
    NotifyBeforeChange();
    currentRow_ = 0;
    // Setting the same provider again skips the removal, and the search below then finds the
    // existing entry, so this object is listed once.
    if (provider_ && provider_ != provider) {
        auto& list = provider_->dataSources_;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    provider_ = provider;
    // Drops a row count kept from the old provider, in case this runs inside a notification.
    Changed();
    if (provider_) {
        auto& list = provider_->dataSources_;
        if (std::find(list.begin(), list.end(), this) == list.end()) list.push_back(this);
    }
    Broadcast(kProviderChanged, 0, 0);
}

void DataSource::DropProvider() {
    // Cleared before the broadcast, so listeners asking for counts or cells get empty answers and
    // do not reach a provider being destroyed. No BeforeChange is sent, and the provider's own
    // list is left alone.
    provider_ = nullptr;
    Changed();
    currentRow_ = 0;
    Broadcast(kProviderChanged, 0, 0);
}

bool DataSource::AppendRows(int count) {
    if (!provider_ || count < 0) return false;
    if (count == 0) return true;
    NotifyBeforeChange();
    // The provider says where the rows went instead of being asked its count first: the rows
    // land at the end, and new rows need no border or merge upkeep from neighbours below.
    int at = 0;
    // provider_ is tested again because a listener may have detached it while answering
    // BeforeChange.
    const bool appended = provider_ && provider_->AppendRows(count, &at);
    // Called even when the append failed, since the provider may have done part of the work and a
    // kept count could be stale.
    Changed();
    if (!appended) return false;
    // One row: the provider counted it in as the last one, so the count it made is at + 1. (Of
    // several, others' rows may have come between ours.)
    return AfterRowsInserted(at, count, count == 1 ? at + 1 : -1);
}

bool DataSource::AppendRowTexts(const std::vector<std::string>& texts) {
    if (!provider_) return false;
    NotifyBeforeChange();
    int at = 0;
    const bool appended = provider_ && provider_->AppendRowTexts(texts, &at);
    Changed();
    if (!appended) return false;
    return AfterRowsInserted(at, 1, at + 1);
}

bool DataSource::InsertRows(int at, int count) {
    if (!provider_ || at < 0 || count < 0) return false;
    // Read before BeforeChange and handed on to the provider, so it need not count again.
    // Inserting at exactly this row, one past the last, is allowed.
    const int rows = RowCount();
    if (at > rows) return false;
    if (count == 0) return true;
    Provider* const asked = provider_;
    NotifyBeforeChange();
    // A view may have switched the provider while answering BeforeChange; the count read is then
    // another provider's.
    const bool inserted =
        provider_ && provider_->InsertRowsWrapped(at, count, provider_ == asked ? rows : -1);
    Changed();
    if (!inserted) return false;
    return AfterRowsInserted(at, count);
}

// Tells of the new rows first and moves the current row afterwards, so listeners hearing
// RowsInserted still see the old current row.
bool DataSource::AfterRowsInserted(int at, int count, int rows) {
    // The payload is the address of this local, so a listener that needs the range after its
    // callback has to copy it.
    IndexRange range{at, count};
    const uint64_t changes = changes_;
    Broadcast(kTableChanged, kRowsInserted, reinterpret_cast<Payload>(&range), rows);
    // Keeps the same record current: with row 5 current, two rows inserted at 3 make it row 7. An
    // insertion exactly at the current row pushes it down too.
    if (at <= currentRow_) {
        currentRow_ += count;
        // The same change told once more: its count still stands, unless a listener changed the
        // table meanwhile.
        Broadcast(kCurrentRowChanged, currentRow_, 0, changes_ == changes ? rows : -1);
    }
    return true;
}

bool DataSource::InsertColumns(int at, int count) {
    if (!provider_ || at < 0 || at > ColumnCount() || count < 0) return false;
    if (count == 0) return true;
    NotifyBeforeChange();
    if (!provider_ || !provider_->InsertColumnsWrapped(at, count)) return false;
    IndexRange range{at, count};
    Broadcast(kTableChanged, kColumnsInserted, reinterpret_cast<Payload>(&range));
    return true;
}

bool DataSource::DeleteRows(int first, int count) {
    // The count is cut to the table before anything is sent: deleting 5 rows from row 8 of 10
    // deletes 2. A first row outside the table is refused.
    if (!ClampRowRange(first, &count)) return false;
    if (count == 0) return true;
    NotifyBeforeChange();
    const bool deleted = provider_ && provider_->DeleteRowsWrapped(first, count);
    Changed();
    if (!deleted) return false;
    IndexRange range{first, count};
    Broadcast(kTableChanged, kRowsDeleted, reinterpret_cast<Payload>(&range));
    // When the current row was among those deleted, the number moves to where the gap closed: with
    // rows 3 to 5 gone and row 4 current, it becomes 3.
    if (first <= currentRow_ && currentRow_ < first + count) {
        currentRow_ = first;
        Broadcast(kCurrentRowChanged, first, 0);
    }
    return true;
}

bool DataSource::DeleteColumns(int first, int count) {
    if (!ClampColumnRange(first, &count)) return false;
    if (count == 0) return true;
    NotifyBeforeChange();
    if (!provider_ || !provider_->DeleteColumnsWrapped(first, count)) return false;
    IndexRange range{first, count};
    Broadcast(kTableChanged, kColumnsDeleted, reinterpret_cast<Payload>(&range));
    return true;
}

bool DataSource::SetRowHeights(int first, int count, int height) {
    // Unlike inserting and deleting, where a count of 0 succeeds without doing anything, a count
    // of 0 is refused here.
    if (!ClampRowRange(first, &count) || count <= 0) return false;
    provider_->SetRowHeights(first, count, height);
    Broadcast(kTableChanged, kRowHeightsChanged, 0);
    return true;
}

bool DataSource::SetColumnWidths(int first, int count, int width) {
    if (!ClampColumnRange(first, &count) || count <= 0) return false;
    provider_->SetColumnWidths(first, count, width);
    Broadcast(kTableChanged, kColumnWidthsChanged, 0);
    return true;
}

// Identity 0 means the row is addressed by its number alone.
bool DataSource::SetCellText(int row, int column, std::string_view text) {
    return SetCellTextOf(0, row, column, text);
}

// Without a provider the answer is 0, which SetCellTextOf takes as having no identity and then
// goes by row number.
int64_t DataSource::RowIdentity(int row) const {
    return provider_ && row >= 0 ? provider_->RowIdentity(row) : 0;
}

bool DataSource::TakesCellText(int column, std::string_view text, std::string* stored,
                               TextRefusal* why) const {
    if (!provider_) {
        *why = TextRefusal();
        *stored = std::string(text);
        return true;
    }
    return provider_->TakesText(column, text, stored, why);
}

int DataSource::FindRow(int64_t identity, int from, int* nearest) const {
    if (!provider_) {
        *nearest = from;
        return from;
    }
    return provider_->FindRow(identity, from, nearest);
}

// No BeforeChange is sent, so a view can write its edit back from inside BeforeChange without
// setting off another.
bool DataSource::SetCellTextOf(int64_t identity, int row, int column, std::string_view text) {
    if (!provider_ || row < 0 || !IsValidColumn(column)) return false;
    // A provider that checks the row as it writes makes the count here unnecessary; otherwise a
    // row past the end is refused.
    if (!provider_->ValidatesRowsOnWrite() && row >= RowCount()) return false;
    if (!(identity ? provider_->SetCellTextOf(identity, row, column, text)
                   : provider_->SetCellText(row, column, text)))
        return false;
    CellRange range{row, column, 1, 1};
    Broadcast(kTableChanged, kCellsChanged, reinterpret_cast<Payload>(&range));
    return true;
}

bool DataSource::SetCurrentRow(int row, bool skipBeforeChange) {
    const int rows = RowCount();
    // The upper bound comes first: in an empty table any row of 0 or more becomes -1 here and 0 on
    // the next line. With 5 rows, row 9 becomes 4.
    if (row > rows - 1) row = rows - 1;
    if (row < 0) row = 0;
    if (row == currentRow_) return false;
    // Comes after the check for no change, so choosing the current row again disturbs nobody, and
    // before the assignment, so listeners still see the row being left.
    if (!skipBeforeChange) NotifyBeforeChange();
    currentRow_ = row;
    Broadcast(kCurrentRowChanged, row, 0);
    return true;
}

void DataSource::SetFlags(uint32_t flags) {
    if (flags == flags_) return;
    const uint32_t old = flags_;
    flags_ = flags;
    // The new flags travel as the code and the old ones as the payload, by value and not as an
    // address, so a listener can tell which bits changed.
    Broadcast(kFlagsChanged, static_cast<int32_t>(flags), static_cast<Payload>(old));
}

void DataSource::NotifyBeforeChange() {
    // While the table is read-only to views, or there is no provider, the announcement is left out
    // and the change itself goes ahead.
    if (provider_ && !IsReadOnly()) Broadcast(kBeforeChange, 0, 0);
}

void DataSource::NotifyReset() {
    Broadcast(kTableChanged, kReset, 0);
}

void DataSource::ExpandToMergeBlocks(CellRect* rect) const {
    if (!provider_ || !rect) return;
    const int rows = RowCount(), columns = ColumnCount();
    // Flags that claim a neighbour outside the table are ignored, so the rectangle never grows
    // beyond the table.
    for (bool changed = true; changed;) {
        changed = false;
        // Limits the scan to existing columns when the rectangle given reaches outside the table.
        const int c0 = std::max(rect->leftColumn, 0), c1 = std::min(rect->rightColumn, columns - 1);
        for (int c = c0; c <= c1 && !changed; ++c) {
            if (rect->topRow > 0 && rect->topRow < rows &&
                (CellFlags(rect->topRow, c) & grid::kMergedUp)) {
                --rect->topRow;
                changed = true;
            } else if (rect->bottomRow >= 0 && rect->bottomRow < rows - 1 &&
                       (CellFlags(rect->bottomRow, c) & grid::kMergedDown)) {
                ++rect->bottomRow;
                changed = true;
            }
        }
        // Side columns are examined once the top and bottom edges have settled for the current
        // width; widening then brings those edges up for checking again.
        if (changed) continue;
        const int r0 = std::max(rect->topRow, 0), r1 = std::min(rect->bottomRow, rows - 1);
        for (int r = r0; r <= r1 && !changed; ++r) {
            if (rect->leftColumn > 0 && rect->leftColumn < columns &&
                (CellFlags(r, rect->leftColumn) & grid::kMergedLeft)) {
                --rect->leftColumn;
                changed = true;
            } else if (rect->rightColumn >= 0 && rect->rightColumn < columns - 1 &&
                       (CellFlags(r, rect->rightColumn) & grid::kMergedRight)) {
                ++rect->rightColumn;
                changed = true;
            }
        }
    }
}

bool DataSource::CopyBlock(int row, int column, int rowCount, int columnCount,
                           std::string* out) const {
    if (!out || !IsValidCell(row, column)) return false;
    // The top-left cell was just found valid, so a provider is present. The clamps are used for
    // cutting the counts.
    ClampRowRange(row, &rowCount);
    ClampColumnRange(column, &columnCount);
    return provider_->WriteBlock(row, column, rowCount, columnCount, out);
}

bool DataSource::PasteBlock(const void* bytes, size_t length, int row, int column, bool grow,
                            bool respectNoEdit, PasteResult* result) {
    PasteResult local;
    PasteResult& out = result ? *result : local;
    // Cleared at the start, so a refused paste leaves zeros and not the figures of an earlier one.
    out = PasteResult{};
    if (!provider_) return false;
    if (row < 0 || row > RowCount() || column < 0 || column > ColumnCount()) return false;
    // Checked before BeforeChange, so bytes that are no cell block are turned away without views
    // being disturbed.
    if (!grid::CellBlockReader(bytes, length).HasMagic()) return false;
    NotifyBeforeChange();
    if (!provider_) return false;
    // Taken after BeforeChange, as a listener may have altered the table; these are compared below
    // to see whether the paste itself changed the size.
    const int rows = RowCount(), columns = ColumnCount();
    const bool read = provider_->ReadBlock(bytes, length, row, column, grow, respectNoEdit,
                                           &out.rows, &out.columns);
    Changed();
    if (!read) return false;
    // A 2 by 3 block pasted at (3, 1) without growth is told as the range 3, 1, 2, 3. If either
    // count differs afterwards, views get a Reset instead of a range.
    if (RowCount() == rows && ColumnCount() == columns) {
        // An empty block (a count of 0 or below) changed no cell; views get an empty range
        // rather than a negative one.
        CellRange range{row, column, std::max(out.rows, 0), std::max(out.columns, 0)};
        Broadcast(kTableChanged, kCellsChanged, reinterpret_cast<Payload>(&range));
        out.shapeChanged = false;
    } else {
        // Set before the broadcast, so listeners rebuilding on Reset already find row 0 current;
        // no separate CurrentRowChanged follows.
        currentRow_ = 0;
        Broadcast(kTableChanged, kReset, 0);
        out.shapeChanged = true;
    }
    return true;
}

}  // namespace binding
