// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "grid/cell_editor.h"

#include <QFocusEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>

#include <algorithm>
#include <utility>

#include "grid/grid.h"
#include "qtedge/qt_text.h"

namespace grid {

CellEditor::CellEditor(Grid* grid, const QRect& cellRect, const QPoint& textOrigin, int row,
                       int column, const QString& text, bool typed, const QFont& font,
                       const QColor& textColor, const QColor& backColor)
    : QPlainTextEdit(grid->viewport()),
      grid_(grid),
      row_(row),
      column_(column),
      cellRect_(cellRect) {
    // The box is drawn by paintEvent, not by the frame: the text is placed by the viewport's
    // margins alone, and the top one may have to reach above the box (the faces here hold more
    // above their baseline than the cell places there).
    setFrameShape(QFrame::NoFrame);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The box grows to its lines (grow()); it scrolls only once the grid's edge stops it.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTabChangesFocus(false);
    setFont(font);
    QPalette pal = palette();
    pal.setColor(QPalette::Text, textColor);
    pal.setColor(QPalette::Base, backColor);
    pal.setColor(QPalette::Window, backColor);
    setPalette(pal);
    document()->setDocumentMargin(0);
    textTop_ = textOrigin.y() - qRound(QFontMetricsF(font).ascent());
    setViewportMargins(std::max(1, textOrigin.x()), textTop_, 1, 1);
    setPlainText(text);
    QTextCursor cursor = textCursor();
    cursor.movePosition(typed ? QTextCursor::End : QTextCursor::Start);
    setTextCursor(cursor);
    setGeometry(cellRect);
    if (typed) grow();
    connect(document(), &QTextDocument::contentsChange, this, [this](int, int, int added) {
        if (added > 0) grow();
    });
    show();
    setFocus(Qt::OtherFocusReason);
}

CellEditor::~CellEditor() = default;

void CellEditor::finish(bool report) {
    if (finished_) return;
    const QString shown = toPlainText();
    Grid* g = grid_;
    std::string gbk;
    // Enter asks once: its own focus change and its explicit finish are one question.
    const bool asked = std::exchange(enterPressed_, false);
    if (report && g) {
        // A text the file would store otherwise than typed is refused: the editor stays open on
        // it and the cell keeps its value. Losing the focus again with the same text (to the
        // message box saying so, for one) says nothing more; Enter asks again.
        if (shown == refused_ && !asked) {
            stayOpen();
            return;
        }
        QString text = shown;
        text.replace(QChar('\n'), QStringLiteral("\r\n"));
        std::string refusal;
        if (!g->takesEditText(column_, shown, text.toStdString(), &gbk, &refusal)) {
            refused_ = shown;
            stayOpen();
            emit g->valueRefused(refusal, false);
            return;
        }
    }
    finished_ = true;
    hide();
    deleteLater();
    if (g) {
        if (g->editor_ == this) g->editor_ = nullptr;
        if (report) g->EndEdit(row_, column_, gbk);
    }
}

void CellEditor::stayOpen() {
    if (grid_ && !grid_->editor_) grid_->editor_ = this;
    // Back to the editor once whatever took the focus is done with it.
    QTimer::singleShot(0, this, [this] {
        if (!finished_ && isVisible()) setFocus(Qt::OtherFocusReason);
    });
}

void CellEditor::commit() {
    finish(!cancelled_);
}

void CellEditor::abandon() {
    finish(false);
}

void CellEditor::appendTyped(const QString& text) {
    QTextCursor cursor = textCursor();
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    setTextCursor(cursor);
}

bool CellEditor::event(QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride) {
        // Keys go straight to the editor: the window neither closes on Escape nor moves the
        // focus on Tab while a cell is being edited.
        auto* k = static_cast<QKeyEvent*>(event);
        switch (k->key()) {
            case Qt::Key_Escape:
            case Qt::Key_Return:
            case Qt::Key_Enter:
            case Qt::Key_Tab:
            case Qt::Key_Backtab:
                event->accept();
                return true;
            default:
                break;
        }
    }
    if (event->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(event);
        if (k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) {
            event->accept();
            return true;
        }
    }
    return QPlainTextEdit::event(event);
}

void CellEditor::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Escape:
            cancelled_ = true;
            if (grid_) grid_->setFocus(Qt::OtherFocusReason);
            finish(false);
            event->accept();
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (event->modifiers() & Qt::ControlModifier) {
                insertPlainText(QStringLiteral("\n"));
            } else {
                enterPressed_ = true;
                if (grid_) grid_->setFocus(Qt::OtherFocusReason);
                finish(!cancelled_);
            }
            event->accept();
            return;
        default:
            break;
    }
    if ((event->modifiers() & Qt::AltModifier) && !event->text().isEmpty()) {
        event->accept();  // system characters are swallowed
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
    event->accept();
}

void CellEditor::keyReleaseEvent(QKeyEvent* event) {
    QPlainTextEdit::keyReleaseEvent(event);
    if (event->key() == Qt::Key_Delete) grow();
    event->accept();
}

void CellEditor::focusOutEvent(QFocusEvent* event) {
    QPlainTextEdit::focusOutEvent(event);
    if (event->reason() == Qt::PopupFocusReason) return;
    finish(!cancelled_);
}

void CellEditor::contextMenuEvent(QContextMenuEvent* event) {
    event->accept();
}

void CellEditor::paintEvent(QPaintEvent* event) {
    QPlainTextEdit::paintEvent(event);
    // The box along the editor's own edges, in the viewport's coordinates.
    QPainter p(viewport());
    p.setPen(palette().color(QPalette::WindowText));
    const QPoint origin = viewport()->mapFrom(this, QPoint(0, 0));
    p.drawRect(QRect(origin, size()).adjusted(0, 0, -1, -1));
}

void CellEditor::grow() {
    if (!grid_) return;
    QFontMetrics fm(font());
    const int w = std::max(1, fm.horizontalAdvance(QChar('W')));
    const int clientW = grid_->viewport()->width(), clientH = grid_->viewport()->height();
    const int n = std::max(1, (clientW - 2 * w) / w);
    // Lines as the stored text will have them, broken at n bytes (after the last space when
    // there is one), a double-byte character counting 2.
    int lines = 0, longest = 0;
    const QStringList paragraphs = toPlainText().split(QChar('\n'));
    for (const QString& para : paragraphs) {
        std::string bytes = platform::toGbk(para);
        size_t pos = 0;
        do {
            ++lines;
            size_t remaining = bytes.size() - pos;
            if (remaining <= size_t(n)) {
                longest = std::max(longest, int(remaining));
                break;
            }
            size_t cut = pos + size_t(n);
            // never inside a double-byte character
            size_t i = pos;
            while (i < cut)
                i += (uint8_t(bytes[i]) >= 0x81 && i + 1 < bytes.size()) ? 2 : 1;
            if (i > cut) cut = i - 2 > pos ? i - 2 : i;
            size_t space = bytes.rfind(' ', cut - 1);
            if (space != std::string::npos && space >= pos && space + 1 > pos) cut = space + 1;
            longest = std::max(longest, int(cut - pos));
            pos = cut;
        } while (pos < bytes.size());
    }
    int width = (std::min(longest | 7, n) + 1) * w + 5;
    // A text that fits in its cell keeps the editor on the cell: its frame never reaches into
    // the next column while nothing needs the room.
    const int margins = viewportMargins().left() + viewportMargins().right() + 2;
    if (lines == 1 && fm.horizontalAdvance(toPlainText()) + margins <= cellRect_.width())
        width = cellRect_.width();
    width = std::max(width, cellRect_.width());
    // One line stays on the cell's own height, where the cell drew it; more lines are spaced as
    // this face spaces them below the first.
    int height = lines > 1 ? textTop_ + lines * fm.lineSpacing() + 1 : 0;
    height = std::max(height, cellRect_.height());
    int x = cellRect_.x(), y = cellRect_.y();
    if (x + width > clientW) x = std::max(0, clientW - width);
    if (y + height > clientH) y = std::max(0, clientH - height);
    width = std::min(width, clientW - x);
    setVerticalScrollBarPolicy(height > clientH - y ? Qt::ScrollBarAsNeeded
                                                    : Qt::ScrollBarAlwaysOff);
    height = std::min(height, clientH - y);
    setGeometry(x, y, std::max(width, 1), std::max(height, 1));
}

}  // namespace grid
