// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The grid for input methods and screen readers. An input method's composition (pinyin being
// typed, say) shows over the current cell, underlined, with the caret at its end, and the input
// method is told that caret's place so that its candidate list opens beside it; the committed
// text starts the edit as a typed character does. A screen reader is told the current cell:
// its column's title, its row number and its text.
#include <QAccessible>
#include <QFontMetrics>
#include <QInputMethodEvent>
#include <QPainter>

#include "binding/data_source.h"
#include "cell/cell.h"
#include "grid/grid.h"
#include "qtedge/qt_text.h"

namespace grid {

QRect Grid::preeditRect() const {
    const QRect cell = cellRect(std::min(anchorRow_, endRow_), std::min(anchorColumn_, endColumn_));
    if (!isBound() || cell.isEmpty()) return QRect();
    const QFontMetrics metrics(font());
    const int width = std::max(cell.width(), metrics.horizontalAdvance(preedit_) + 6);
    return QRect(cell.topLeft(), QSize(width, std::max(cell.height(), metrics.height() + 2)));
}

void Grid::setPreedit(const QString& text) {
    if (text == preedit_) return;
    const QRect before = preeditRect();
    preedit_ = text;
    viewport()->update(before.united(preeditRect()).adjusted(-1, -1, 1, 1));
}

void Grid::drawPreedit(QPainter& p) {
    if (preedit_.isEmpty()) return;
    const QRect r = preeditRect();
    if (r.isEmpty()) return;
    p.save();
    p.fillRect(r, palette().color(QPalette::Base));
    p.setPen(palette().color(QPalette::Text));
    p.drawRect(r.adjusted(0, 0, -1, -1));
    QFont f = font();
    f.setUnderline(true);
    p.setFont(f);
    p.drawText(r.adjusted(3, 1, -3, -1), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               preedit_);
    p.restore();
}

void Grid::inputMethodEvent(QInputMethodEvent* event) {
    // The composition first: a commit ends it, and what was committed is typed into the cell.
    setPreedit(showsCells() ? event->preeditString() : QString());
    if (!event->commitString().isEmpty() && showsCells()) typeText(event->commitString());
    event->accept();
}

QVariant Grid::inputMethodQuery(Qt::InputMethodQuery query) const {
    switch (query) {
        case Qt::ImEnabled:
            return isBound() && showsCells();
        case Qt::ImCursorRectangle: {
            // The caret at the end of the composition, in the grid's own coordinates.
            const QRect r = preeditRect();
            if (r.isEmpty()) return QRect(viewport()->geometry().topLeft(), QSize(1, 1));
            const int x = r.left() + 3 + QFontMetrics(font()).horizontalAdvance(preedit_);
            return QRect(QPoint(x, r.top() + 1) + viewport()->geometry().topLeft(),
                         QSize(1, r.height() - 2));
        }
        case Qt::ImAnchorRectangle:
            return inputMethodQuery(Qt::ImCursorRectangle);
        case Qt::ImFont:
            return font();
        case Qt::ImCursorPosition:
        case Qt::ImAnchorPosition:
            return 0;
        case Qt::ImSurroundingText:
        case Qt::ImCurrentSelection:
        case Qt::ImTextBeforeCursor:
        case Qt::ImTextAfterCursor:
            return QString();
        case Qt::ImHints:
            return int(Qt::ImhNone);
        case Qt::ImReadOnly:
            return !isBound() || dataSource()->IsReadOnly();
        default:
            return QAbstractScrollArea::inputMethodQuery(query);
    }
}

QString Grid::currentCellDescription() const {
    if (!isBound()) return QString();
    binding::DataSource* ds = dataSource();
    const GridGeometry g = cellGeometry();
    const int row = std::min(anchorRow_, endRow_), column = std::min(anchorColumn_, endColumn_);
    if (row < g.fixedRows() || row >= g.rows() || column < g.fixedColumns() ||
        column >= g.columns())
        return QString();
    Cell cell;
    const QString name = platform::fromGbk(ds->ColumnName(column));
    QString text;
    if (ds->GetCell(&cell, row, column, true))
        text = platform::fromGbk(std::string(cell.GetText()));
    text.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    // "姓名，第 2 行：李四"
    return QStringLiteral("%1\uFF0C\u7B2C %2 \u884C\uFF1A%3").arg(name).arg(row + 1).arg(text);
}

void Grid::announceCurrentCell() {
    if (!QAccessible::isActive()) return;
    const QString name = currentCellDescription();
    // Setting the name tells the screen reader (a name change of the focused object is read out).
    if (name != accessibleName()) setAccessibleName(name);
}

}  // namespace grid
