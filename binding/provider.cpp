// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "binding/provider.h"

#include <algorithm>
#include <cstdio>

#include "binding/data_source.h"
#include "cell/cell_block.h"

namespace binding {

using grid::Cell;

namespace {
// Builds the compound table operations (inserts and deletes with flag upkeep, fixed areas, block
// copy and paste) from the virtual calls a concrete provider supplies. The wrappers make the raw
// change first and then repair flags through CellFlags and SetCellFlags, so cell numbers in the
// repair are those after the change; whatever is needed from deleted cells is read beforehand.
// ReadBlock grows the table through the insert wrappers and brackets its writes with
// BeginBlockWrite and EndBlockWrite. The text metric shared by the whole process matters only when
// a provider is constructed, as the sizes are measured once there.
FixedTextMetrics gFixedMetrics;
TextMetrics* gMetrics = nullptr;

constexpr uint32_t kMergedLeft = grid::kMergedLeft;
constexpr uint32_t kMergedUp = grid::kMergedUp;
constexpr uint32_t kMergedRight = grid::kMergedRight;
constexpr uint32_t kMergedDown = grid::kMergedDown;
}  // namespace

// The face is ignored. Half the height is an integer division, so height 41 gives 20 per byte;
// four bytes at height 40 are 80 wide.
void FixedTextMetrics::MeasureText(std::string_view text, std::string_view, int fontHeight,
                                   int* width, int* height) {
    *width = static_cast<int>(text.size()) * (fontHeight / 2);
    *height = fontHeight;
}

void SetTextMetrics(TextMetrics* metrics) {
    gMetrics = metrics;
}
TextMetrics& GetTextMetrics() {
    // This refers to the installed object itself, which must therefore outlive its use by
    // providers under construction.
    return gMetrics ? *gMetrics : gFixedMetrics;
}

DefaultSizes MeasureDefaultSizes(TextMetrics& metrics) {
    int w = 0, h = 0;
    metrics.MeasureText("W", grid::kDefaultFontFace, grid::kDefaultFontHeight, &w, &h);
    DefaultSizes s;
    s.charWidth = w + 1;
    // With the fixed metric "W" is 20 x 40: charWidth is 21, columnWidth 14 * 21 + 18 = 312 and
    // rowHeight 58.
    s.columnWidth = 14 * s.charWidth + 18;
    s.rowHeight = h + 18;
    return s;
}

Provider::Provider(TextMetrics* metrics) {
    DefaultSizes s = MeasureDefaultSizes(metrics ? *metrics : GetTextMetrics());
    defaultColumnWidth_ = s.columnWidth;
    defaultRowHeight_ = s.rowHeight;
}

Provider::~Provider() {
    // The derived part is gone: nothing may call back into it, so no BeforeChange here.
    std::vector<DataSource*> left;
    // Emptying the member first means the loop walks a local list that no data source can alter
    // while it is dropped.
    left.swap(dataSources_);
    for (DataSource* d : left)
        if (d->provider_ == this) d->DropProvider();
}

void Provider::DetachDataSources() {
    // Works on a copy, because SetProvider may change dataSources_ during the loop; the test below
    // passes over a source that has moved to another provider meanwhile.
    std::vector<DataSource*> attached = dataSources_;
    for (DataSource* d : attached)
        if (d->provider_ == this) d->SetProvider(nullptr);
}

bool Provider::SetSettings(const TableSettings& settings) {
    settings_ = settings;
    return true;
}

std::string Provider::ColumnName(int column) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d", column + 1);
    return buf;
}

int Provider::Query(int32_t, int32_t, int32_t) {
    return 0;
}

uint32_t Provider::CellFlags(int row, int column) {
    Cell cell;
    if (!GetCell(&cell, row, column, false)) return 0;
    return cell.flags;
}

// Reads the flags and writes them back whole. A failed read counts as 0, so the bits given are
// then written alone.
void Provider::SetCellFlagBits(int row, int column, uint32_t bits) {
    SetCellFlags(row, column, CellFlags(row, column) | bits);
}

void Provider::ClearCellFlagBits(int row, int column, uint32_t bits) {
    SetCellFlags(row, column, CellFlags(row, column) & ~bits);
}

bool Provider::InsertRowsCounted(int at, int count, int) {
    return InsertRows(at, count);
}

int64_t Provider::RowIdentity(int) {
    return 0;
}

bool Provider::SetCellTextOf(int64_t, int row, int column, std::string_view text) {
    return SetCellText(row, column, text);
}

bool Provider::AppendRows(int count, int* at) {
    *at = RowCount();
    // *at is set before the insert, so after a refusal it holds the row count, not the place of a
    // new row.
    return InsertRows(*at, count);
}

bool Provider::AppendRowTexts(const std::vector<std::string>& texts, int* at) {
    if (!AppendRows(1, at)) return false;
    // The columns are counted after the row is in; with 3 columns and 5 texts the last two texts
    // are ignored.
    const int columns = std::min(ColumnCount(), static_cast<int>(texts.size()));
    for (int c = 0; c < columns; ++c)
        (void)SetCellText(*at, c, texts[size_t(c)]);  // a text it cannot take stays out
    return true;
}

bool Provider::InsertRowsWrapped(int at, int count, int rows) {
    if (!(rows >= 0 ? InsertRowsCounted(at, count, rows) : InsertRows(at, count))) return false;
    if (count <= 0) return true;
    const int below = at + count;  // the row that was at `at`
    // Rows added at the end have no row below to take flags from. With 5 rows, at 5 and count 2,
    // below is 7, the new row count; a count given by the caller saves asking the provider again.
    if (below == (rows >= 0 ? rows + count : RowCount())) return true;
    const int columns = ColumnCount();
    for (int c = 0; c < columns; ++c) {
        // Read once, before the top border of this same cell may be cleared further down; the
        // later tests need the old value.
        const uint32_t f = CellFlags(below, c);
        for (int r = at; r < below; ++r)
            SetCellFlags(r, c, (CellFlags(r, c) & ~grid::kBorderMask) | (f & grid::kBorderMask));
        // Inserting at the top moves the table's upper edge: row 0 carries the top border and the
        // former first row gives it up.
        if (at == 0) {
            if (f & grid::kBorderTop) {
                SetCellFlagBits(0, c, grid::kBorderTop);
                ClearCellFlagBits(below, c, grid::kBorderTop);
            } else {
                ClearCellFlagBits(0, c, grid::kBorderTop);
            }
        }
        // The old row was the lower part of a merged block: the new rows join it.
        if (f & kMergedUp) {
            // A block on rows 2 and 3 with one row inserted at 3 becomes rows 2 to 4: the new row
            // merges both ways and takes its sideways bits from the old one, so a wide block stays
            // wide. Inserting at 2, the block's first row, finds no kMergedUp and leaves the block
            // whole below.
            const uint32_t join = kMergedUp | kMergedDown | (f & (kMergedLeft | kMergedRight));
            for (int r = at; r < below; ++r)
                SetCellFlagBits(r, c, join);
        }
    }
    return true;
}

// Mirrors InsertRowsWrapped with the axes swapped: new columns copy the borders of the column now
// to their right, take over the left edge when inserted at 0, and join a block they split. Columns
// added at the end are left as the raw insert made them.
bool Provider::InsertColumnsWrapped(int at, int count) {
    if (!InsertColumns(at, count)) return false;
    if (count <= 0) return true;
    const int right = at + count;
    if (right == ColumnCount()) return true;
    const int rows = RowCount();
    for (int r = 0; r < rows; ++r) {
        const uint32_t f = CellFlags(r, right);
        for (int c = at; c < right; ++c)
            SetCellFlags(r, c, (CellFlags(r, c) & ~grid::kBorderMask) | (f & grid::kBorderMask));
        if (at == 0) {
            if (f & grid::kBorderLeft) {
                SetCellFlagBits(r, 0, grid::kBorderLeft);
                ClearCellFlagBits(r, right, grid::kBorderLeft);
            } else {
                ClearCellFlagBits(r, 0, grid::kBorderLeft);
            }
        }
        if (f & kMergedLeft) {
            const uint32_t join = kMergedLeft | kMergedRight | (f & (kMergedUp | kMergedDown));
            for (int c = at; c < right; ++c)
                SetCellFlagBits(r, c, join);
        }
    }
    return true;
}

bool Provider::DeleteRowsWrapped(int first, int count) {
    std::vector<uint32_t> lastDeleted;
    // The bottom border of the last deleted row becomes the top border of the new first row, so it
    // has to be read before the rows are gone.
    if (first == 0 && count >= 1) {
        const int columns = ColumnCount();
        lastDeleted.reserve(columns > 0 ? columns : 0);
        for (int c = 0; c < columns; ++c)
            lastDeleted.push_back(CellFlags(count - 1, c));
    }
    // A refusal returns before any flag is touched.
    if (!DeleteRows(first, count)) return false;
    if (count == 0) return true;
    const int n = RowCount();
    const int columns = ColumnCount();
    const int above = first - 1;
    // A block cut by the deletion loses its dangling merge bits.
    for (int c = 0; c < columns; ++c) {
        // A merge bit stays only if the neighbour across the cut points back. Deleting row 3 of a
        // block on rows 2 to 4 leaves a matching pair on rows 2 and 3; deleting row 2 leaves the
        // new row 2 with a kMergedUp that nothing answers, and it is cleared.
        if (first < n && (CellFlags(first, c) & kMergedUp) &&
            (above < 0 || !(CellFlags(above, c) & kMergedDown)))
            ClearCellFlagBits(first, c, kMergedUp);
    }
    if (above >= 0 && above < n) {
        for (int c = 0; c < columns; ++c) {
            // The opposite case: deleting the last row of a block leaves the row above pointing
            // down at nothing.
            if ((CellFlags(above, c) & kMergedDown) &&
                (first >= n || !(CellFlags(first, c) & kMergedUp)))
                ClearCellFlagBits(above, c, kMergedDown);
        }
    }
    if (!lastDeleted.empty() && n > 0) {
        const int limit = std::min<int>(columns, static_cast<int>(lastDeleted.size()));
        for (int c = 0; c < limit; ++c) {
            if (lastDeleted[c] & grid::kBorderBottom)
                SetCellFlagBits(0, c, grid::kBorderTop);
            else
                ClearCellFlagBits(0, c, grid::kBorderTop);
        }
    }
    // The present count is cut to the table and adjusted to the blocks: with 4 rows in a
    // MemoryProvider, 3 of them fixed, deleting the first 2 leaves 2 fixed.
    if (first < FixedRowCount()) RecomputeFixedRows(-1);
    return true;
}

// The column form of DeleteRowsWrapped: right borders of the last deleted column become left
// borders of the new first one, then unmatched kMergedLeft and kMergedRight bits at the cut are
// cleared, and the fixed columns are recomputed if the cut began inside them.
bool Provider::DeleteColumnsWrapped(int first, int count) {
    std::vector<uint32_t> lastDeleted;
    if (first == 0 && count >= 1) {
        const int rows = RowCount();
        lastDeleted.reserve(rows > 0 ? rows : 0);
        for (int r = 0; r < rows; ++r)
            lastDeleted.push_back(CellFlags(r, count - 1));
    }
    if (!DeleteColumns(first, count)) return false;
    if (count == 0) return true;
    const int n = ColumnCount();
    const int rows = RowCount();
    const int left = first - 1;
    for (int r = 0; r < rows; ++r) {
        if (first < n && (CellFlags(r, first) & kMergedLeft) &&
            (left < 0 || !(CellFlags(r, left) & kMergedRight)))
            ClearCellFlagBits(r, first, kMergedLeft);
    }
    if (left >= 0 && left < n) {
        for (int r = 0; r < rows; ++r) {
            if ((CellFlags(r, left) & kMergedRight) &&
                (first >= n || !(CellFlags(r, first) & kMergedLeft)))
                ClearCellFlagBits(r, left, kMergedRight);
        }
    }
    if (!lastDeleted.empty() && n > 0) {
        const int limit = std::min<int>(rows, static_cast<int>(lastDeleted.size()));
        for (int r = 0; r < limit; ++r) {
            if (lastDeleted[r] & grid::kBorderRight)
                SetCellFlagBits(r, 0, grid::kBorderLeft);
            else
                ClearCellFlagBits(r, 0, grid::kBorderLeft);
        }
    }
    if (first < FixedColumnCount()) RecomputeFixedColumns(-1);
    return true;
}

void Provider::RecomputeFixedRows(int n) {
    if (n == -1) n = FixedRowCount();
    const int rows = RowCount();
    // Only -1 means the present count; any other negative n ends up here as 0.
    if (n < 0 || rows < 0) {
        SetFixedRowCount(0);
        return;
    }
    n = std::min(n, rows);
    const int columns = ColumnCount();
    auto reachesDown = [&](int r) {
        for (int c = 0; c < columns; ++c)
            if (CellFlags(r, c) & kMergedDown) return true;
        return false;
    };
    // Growing stops at the last row: a stray MergedDown there must not push the fixed area
    // past the table.
    while (n > 0 && n < rows && reachesDown(n - 1))
        ++n;
    SetFixedRowCount(n);
}

void Provider::RecomputeFixedColumns(int n) {
    if (n == -1) n = FixedColumnCount();
    const int columns = ColumnCount();
    if (n < 0 || columns < 0) {
        SetFixedColumnCount(0);
        return;
    }
    n = std::min(n, columns);
    const int rows = RowCount();
    auto reachesRight = [&](int c) {
        for (int r = 0; r < rows; ++r)
            if (CellFlags(r, c) & kMergedRight) return true;
        return false;
    };
    // One merged cell anywhere in the column is enough to take in the next one; the last column
    // ends the growth whatever its flags say.
    while (n > 0 && n < columns && reachesRight(n - 1))
        ++n;
    SetFixedColumnCount(n);
}

bool Provider::ReadRowTexts(int first, int count, std::vector<std::string>* texts) {
    const int columns = ColumnCount();
    texts->clear();
    if (count <= 0 || columns <= 0) return true;
    texts->reserve(size_t(count) * size_t(columns));
    grid::Cell cell;
    for (int r = first; r < first + count; ++r)
        for (int c = 0; c < columns; ++c) {
            if (!GetCell(&cell, r, c, true)) return false;
            // The text of row r, column c lands at index (r - first) * columns + c.
            texts->push_back(cell.DisplayText());
        }
    return true;
}

bool Provider::WriteBlock(int row, int column, int rowCount, int columnCount, std::string* out) {
    if (rowCount < 0) rowCount = 0;
    if (columnCount < 0) columnCount = 0;
    grid::CellBlockWriter writer(rowCount, columnCount);
    Cell cell;
    for (int i = 0; i < rowCount; ++i) {
        for (int j = 0; j < columnCount; ++j) {
            cell.Initialise();
            if (!GetCell(&cell, row + i, column + j, true)) return false;
            writer.Append(cell);
        }
    }
    *out = writer.Take();
    return true;
}

bool Provider::ReadBlock(const void* bytes, size_t length, int row, int column, bool grow,
                         bool respectNoEdit, int32_t* rows, int32_t* columns) {
    grid::CellBlockReader reader(bytes, length);
    int32_t r = 0, c = 0;
    // Zeroed first, so a block whose counts cannot be read reports 0 x 0; a block refused later
    // still reports the size it claimed.
    if (rows) *rows = 0;
    if (columns) *columns = 0;
    if (!reader.ReadCounts(&r, &c)) return false;
    if (rows) *rows = r;
    if (columns) *columns = c;
    if (r <= 0 || c <= 0) return true;
    // Every record takes at least its fixed part, so a block claiming more records than its
    // bytes can hold is refused before the table grows for it: hostile counts cannot make a
    // provider allocate rows or columns the block could never fill.
    const int64_t records = int64_t(r) * int64_t(c);
    if (records > int64_t(reader.remaining() / grid::kCellRecordFixedSize)) return false;
    if (!BeginBlockWrite()) return false;
    // The lambda gathers every early failure into one result, so each accepted BeginBlockWrite is
    // followed by EndBlockWrite.
    const bool whole = [&] {
        const int64_t needRows = int64_t(row) + r, needColumns = int64_t(column) + c;
        const int haveRows = RowCount(), haveColumns = ColumnCount();
        if (needRows > haveRows || needColumns > haveColumns) {
            if (!grow) return false;
            // Growth goes at the end, where the wrappers leave existing flags alone: pasting 5
            // rows at row 8 of a 10-row table adds 3 rows at 10.
            if (needRows > haveRows &&
                !InsertRowsWrapped(haveRows, static_cast<int>(needRows - haveRows)))
                return false;
            if (needColumns > haveColumns &&
                !InsertColumnsWrapped(haveColumns, static_cast<int>(needColumns - haveColumns)))
                return false;
        }
        Cell cell;
        for (int32_t i = 0; i < r; ++i) {
            for (int32_t j = 0; j < c; ++j) {
                const int tr = row + i, tc = column + j;
                const uint32_t target = CellFlags(tr, tc);
                // The record is read even if the target turns out to be protected: records follow
                // one another in the stream, and skipping the read would shift all later cells by
                // one.
                if (!reader.ReadCell(&cell)) return false;
                // A paste never changes merging.
                cell.flags = (cell.flags & ~grid::kMergedMask) | (target & grid::kMergedMask);
                if (respectNoEdit && (target & grid::kNoEdit)) continue;
                if (!SetCell(tr, tc, cell)) return false;
            }
        }
        return true;
    }();
    return EndBlockWrite(whole);
}

// *why is reset even on success, so a caller that reuses it does not see an earlier refusal.
bool Provider::TakesText(int, std::string_view text, std::string* stored, TextRefusal* why) {
    *why = TextRefusal();
    *stored = std::string(text);
    return true;
}

int Provider::FindRow(int64_t, int from, int* nearest) {
    *nearest = from;
    return from;
}

}  // namespace binding
