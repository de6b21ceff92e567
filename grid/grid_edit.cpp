// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Editing a cell in place through a CellEditor, and copying and pasting cell blocks through the
// clipboard.
#include <QClipboard>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMimeData>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "binding/data_source.h"
#include "cell/cell.h"
#include "cell/cell_block.h"
#include "cell/clipboard_text.h"
#include "conversions/field_check.h"
#include "grid/cell_editor.h"
#include "grid/grid.h"
#include "grid/grid_display.h"
#include "qtedge/qt_text.h"
#include "text/text.h"

namespace grid {

// ---------------------------------------------------------------------------------------------
// Editing

void Grid::BeginEdit(const std::string* typed) {
    if (!typed) return beginEdit(nullptr);
    const QString text = platform::fromGbk(*typed);
    beginEdit(&text);
}

void Grid::beginEdit(const QString* typed) {
    binding::DataSource* ds = dataSource();
    if (!isBound()) return;
    if (ds->IsReadOnly()) {
        emit editRefused();
        return;
    }
    int r = std::min(anchorRow_, endRow_), c = std::min(anchorColumn_, endColumn_);
    if (const GridGeometry g = cellGeometry();
        r < g.fixedRows() || r >= g.rows() || c < g.fixedColumns() || c >= g.columns())
        return;
    Cell cell;
    if (!ds->GetCell(&cell, r, c, true)) return;
    if (cell.HasFlag(kNoEdit)) return;
    editIdentity_ = ds->RowIdentity(r);
    editOriginal_ = cell.GetText();
    editOriginalShown_ = displayString(editOriginal_);
    SetCurrentCell(r, c, false, true, true);
    QString text = typed ? *typed : displayString(cell.GetText());
    QRect rect = cellRect(r, c) & QRect(QPoint(0, 0), viewport()->size());
    if (rect.isEmpty()) return;
    QColor back = cellBackground(cell, false);
    QColor fore = fromColorRef(cell.textColor);
    // Where the cell itself draws the first line, so that nothing moves when the edit starts.
    const QRect full = cellRect(r, c);
    const int mx = layout_.toDeviceX(cell.margin), my = layout_.toDeviceY(cell.margin);
    const QRect inner = full.adjusted(mx, my, -mx, -my);
    const QFont font = cellFont(cell);
    const int align = int(cell.flags & kAlignMask);
    const int v = align >= 4 && align <= 6   ? Qt::AlignVCenter
                  : align >= 7 && align <= 9 ? Qt::AlignBottom
                                             : Qt::AlignTop;
    const bool oneLine =
        !text.contains(QChar('\n')) && QFontMetrics(font).horizontalAdvance(text) < inner.width();
    const int baseline = lineBaseline(inner, oneLine ? v : Qt::AlignTop, font.pixelSize());
    const QPoint origin(inner.left() - rect.left(), baseline - rect.top());
    editor_ = new CellEditor(this, rect, origin, r, c, text, typed != nullptr, font, fore, back);
}

bool Grid::takesEditText(int column, const QString& shown, const std::string& typed,
                         std::string* stored, std::string* refusal) const {
    binding::DataSource* ds = dataSource();
    if (shown == editOriginalShown_ || !ds) {
        // Nothing typed: what the cell holds stays, whatever it is (bytes that are not GBK
        // included).
        *stored = shown == editOriginalShown_ ? editOriginal_ : platform::toGbk(shown);
        return true;
    }
    binding::TextRefusal why;
    std::string gbk;
    if (binding::GbkOfTyped(typed, &gbk, &why) && ds->TakesCellText(column, gbk, stored, &why))
        return true;
    *refusal = binding::RefusalText(ds->ColumnName(column), typed, why);
    return false;
}

CellEditor* Grid::editor() const {
    return editor_.data();
}

void Grid::CloseEditor(bool commit) {
    if (!editor_) return;
    CellEditor* e = editor_;
    editor_ = nullptr;
    // Without an explicit commit the editor still reports the way its focus loss would: a typed
    // value is never dropped by scrolling.
    (void)commit;
    e->commit();
}

void Grid::EndEdit(int row, int column, const std::string& text) {
    editor_ = nullptr;
    binding::DataSource* ds = dataSource();
    if (!isBound() || ds->IsReadOnly()) return;
    Cell cell;
    if (!ds->GetCell(&cell, row, column, true)) {
        // The row number is gone (another program deleted rows before it), not necessarily the
        // record: the write by identity finds it, or is refused.
        if (editIdentity_ == 0) return;
    } else if (cell.GetText() == text && ds->RowIdentity(row) == editIdentity_) {
        return;  // the record the edit began on still says so: nothing to store
    }
    // Into the record the edit began on, wherever other programs have moved it since.
    const bool stored = ds->SetCellTextOf(editIdentity_, row, column, text);
    // Said before anything else reads the file, so that its reason is still the write's.
    if (!stored) emit editNotStored();
    repaintRect(cellRect(row, column));
    if (stored) emit cellsEdited(row + 1, column + 1, 1, 1);
}

// ---------------------------------------------------------------------------------------------
// Clipboard

namespace {

std::string gbk(std::string_view utf8) {
    return platform::utf8ToGbk(utf8);
}

std::string number(int64_t n) {
    return std::to_string(n);
}

// Why a clipboard text was not read, GBK.
std::string tableRefusal(TableError error) {
    switch (error) {
        case TableError::TooLarge:
            return gbk("剪贴板里的数据太大（最多 ") + number(int64_t(kMaxClipboardCells)) +
                   gbk(" 个单元格、") + number(int64_t(kMaxClipboardTextBytes >> 20)) +
                   gbk(" MB）");
        case TableError::Ragged:
            return gbk("剪贴板里的表格各行的列数不同");
        case TableError::Malformed:
            return gbk("剪贴板里的网页表格无法识别");
        default:
            return gbk("剪贴板里没有可以粘贴的单元格");
    }
}

std::string damagedBlock() {
    return gbk("剪贴板里的表格块已损坏");
}

// The text cells of a block, row after row, as other programs take them.
TextTable shownTexts(const std::string& block) {
    CellBlockReader reader(block.data(), block.size());
    int32_t rows = 0, columns = 0;
    TextTable table;
    if (!reader.HasMagic() || !reader.ReadCounts(&rows, &columns) || rows <= 0 || columns <= 0)
        return table;
    for (int32_t r = 0; r < rows; ++r) {
        std::vector<std::string> row;
        for (int32_t c = 0; c < columns; ++c) {
            Cell cell;
            if (!reader.ReadCell(&cell)) return {};
            row.push_back(platform::gbkToUtf8(cell.DisplayText()));
        }
        table.push_back(std::move(row));
    }
    return table;
}

}  // namespace

void Grid::Copy() {
    binding::DataSource* ds = dataSource();
    if (!isBound()) return;
    int top = std::min(anchorRow_, endRow_), left = std::min(anchorColumn_, endColumn_);
    int nr = std::abs(anchorRow_ - endRow_) + 1, nc = std::abs(anchorColumn_ - endColumn_) + 1;
    std::string bytes;
    if (!ds->CopyBlock(top, left, nr, nc, &bytes) || bytes.empty()) return;
    QClipboard* cb = QGuiApplication::clipboard();
    if (!cb) return;
    auto* mime = new QMimeData;
    mime->setData(QString::fromLatin1(kClipboardFormat),
                  QByteArray(bytes.data(), qsizetype(bytes.size())));
    // For other programs, the cells as the grid shows them: tab-separated, and as a table.
    const TextTable shown = shownTexts(bytes);
    if (!shown.empty()) {
        mime->setText(QString::fromStdString(WriteTabSeparated(shown)));
        mime->setHtml(QString::fromStdString(WriteHtmlTable(shown)));
    }
    cb->setMimeData(mime);
}

bool Grid::pasteFits(int rows, int columns, int top, int left, std::string* refusal) const {
    binding::DataSource* ds = dataSource();
    const int haveRows = ds->RowCount(), haveColumns = ds->ColumnCount();
    const bool grow = hasOption(kPasteGrows);
    if (int64_t(left) + columns > haveColumns &&
        (!grow || !ds->provider() || !ds->provider()->GrowsColumns())) {
        *refusal = gbk("粘贴的数据有 ") + number(columns) + gbk(" 列，从第 ") + number(left + 1) +
                   gbk(" 列起放不下（表格共有 ") + number(haveColumns) + gbk(" 列）");
        return false;
    }
    if (int64_t(top) + rows > haveRows && !grow) {
        *refusal = gbk("粘贴的数据有 ") + number(rows) + gbk(" 行，从第 ") + number(top + 1) +
                   gbk(" 行起放不下（表格共有 ") + number(haveRows) + gbk(" 行）");
        return false;
    }
    return true;
}

bool Grid::pasteTakes(int row, int column, std::string_view typed, const std::string* gbkText,
                      std::string* stored, std::string* refusal) const {
    binding::DataSource* ds = dataSource();
    binding::TextRefusal why;
    std::string converted;
    const bool taken = (gbkText || binding::GbkOfTyped(typed, &converted, &why)) &&
                       ds->TakesCellText(column, gbkText ? *gbkText : converted, stored, &why);
    if (taken) return true;
    *refusal = gbk("第 ") + number(int64_t(row) + 1) + gbk(" 行，") +
               binding::RefusalText(ds->ColumnName(column), typed, why);
    return false;
}

bool Grid::checkedBlock(const QByteArray& bytes, int top, int left, std::string* block,
                        std::string* refusal) const {
    binding::DataSource* ds = dataSource();
    CellBlockReader reader(bytes.constData(), size_t(bytes.size()));
    int32_t rows = 0, columns = 0;
    if (!reader.HasMagic() || !reader.ReadCounts(&rows, &columns)) {
        *refusal = damagedBlock();
        return false;
    }
    if (rows <= 0 || columns <= 0) {
        // An empty block changes no cell.
        block->assign(bytes.constData(), size_t(bytes.size()));
        return true;
    }
    if (int64_t(rows) * columns > int64_t(kMaxClipboardCells)) {
        *refusal = tableRefusal(TableError::TooLarge);
        return false;
    }
    if (int64_t(rows) * columns * int64_t(kCellRecordFixedSize) > int64_t(reader.remaining())) {
        *refusal = damagedBlock();
        return false;
    }
    if (!pasteFits(rows, columns, top, left, refusal)) return false;
    CellBlockWriter writer(rows, columns);
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < columns; ++c) {
            Cell cell;
            if (!reader.ReadCell(&cell)) {
                *refusal = damagedBlock();
                return false;
            }
            const bool bytesCell = cell.flags & (kPictureData | kBinaryData);
            const bool kept = ds->CellFlags(top + r, left + c) & kNoEdit;  // a paste leaves it
            if (!bytesCell && !kept) {
                const std::string text = cell.GetText();
                std::string stored;
                if (!pasteTakes(top + r, left + c, platform::gbkToUtf8(text), &text, &stored,
                                refusal))
                    return false;
                if (stored != text) cell.SetText(stored);
            }
            writer.Append(cell);
        }
    *block = writer.Take();
    return true;
}

bool Grid::blockFromTable(const TextTable& table, int top, int left, std::string* block,
                          std::string* refusal) const {
    binding::DataSource* ds = dataSource();
    const int rows = int(table.size()), columns = int(table.front().size());
    if (!pasteFits(rows, columns, top, left, refusal)) return false;
    const int haveRows = ds->RowCount();
    CellBlockWriter writer(rows, columns);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            std::string stored;
            if (!pasteTakes(top + r, left + c, table[size_t(r)][size_t(c)], nullptr, &stored,
                            refusal))
                return false;
            // The target's own attributes stay; only its text comes from the other program.
            Cell cell;
            if (top + r < haveRows) ds->GetCell(&cell, top + r, left + c, false);
            cell.flags &= ~uint32_t(kPictureData | kBinaryData);
            cell.SetText(stored);
            writer.Append(cell);
        }
    *block = writer.Take();
    return true;
}

void Grid::Paste() {
    binding::DataSource* ds = dataSource();
    if (!isBound() || !showsCells()) return;
    if (ds->IsReadOnly()) {
        emit editRefused();
        return;
    }
    QClipboard* cb = QGuiApplication::clipboard();
    if (!cb) return;
    const QMimeData* mime = cb->mimeData();
    if (!mime) return;
    const QString format = QString::fromLatin1(kClipboardFormat);
    int top = std::min(anchorRow_, endRow_), left = std::min(anchorColumn_, endColumn_);
    // Everything is checked before anything is stored: a paste is taken whole or not at all.
    std::string block, refusal;
    bool ready = false;
    if (mime->hasFormat(format)) {
        ready = checkedBlock(mime->data(format), top, left, &block, &refusal);
    } else {
        // Another program's cells: an HTML table (which keeps a spreadsheet's full dates), or
        // tab-separated text.
        const std::string html = mime->hasHtml() ? mime->html().toStdString() : std::string();
        TextTable table;
        TableError error = TableError::None;
        bool read = false;
        if (HasHtmlTable(html))
            read = ReadHtmlTable(html, &table, &error);
        else if (mime->hasText())
            read = ReadTabSeparated(mime->text().toStdString(), &table, &error);
        else
            return;
        if (!read)
            refusal = tableRefusal(error);
        else
            ready = blockFromTable(table, top, left, &block, &refusal);
    }
    if (!ready) {
        emit valueRefused(refusal, true);
        return;
    }
    binding::PasteResult result;
    if (!ds->PasteBlock(block.data(), block.size(), top, left, hasOption(kPasteGrows), true,
                        &result)) {
        // Checked and still not stored: the file failed beneath it.
        emit editNotStored();
        return;
    }
    if (result.shapeChanged) emit tableGrown();
    emit cellsEdited(top + 1, left + 1, result.rows, result.columns);
}

}  // namespace grid
