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
#include "conversions/field_check.h"
#include "grid/cell_editor.h"
#include "grid/grid.h"
#include "grid/grid_display.h"
#include "qtedge/qt_text.h"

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
    cb->setMimeData(mime);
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
    const QString format = QString::fromLatin1(kClipboardFormat);
    if (!mime || !mime->hasFormat(format)) return;
    QByteArray bytes = mime->data(format);
    int top = std::min(anchorRow_, endRow_), left = std::min(anchorColumn_, endColumn_);
    binding::PasteResult result;
    if (!ds->PasteBlock(bytes.constData(), size_t(bytes.size()), top, left, hasOption(kPasteGrows),
                        true, &result))
        return;
    if (result.shapeChanged) emit tableGrown();
    emit cellsEdited(top + 1, left + 1, result.rows, result.columns);
}

}  // namespace grid
