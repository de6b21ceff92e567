// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The grid's keyboard and mouse: moving and extending the selection, typing into a cell, the
// wheel, and resizing rows and columns by dragging their boundaries in the headers.
#include <QFocusEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <string>

#include "binding/data_source.h"
#include "grid/cell_editor.h"
#include "grid/grid.h"
#include "qtedge/qt_text.h"

namespace grid {

namespace {

// Smallest size a drag can give a row or column, 0.1 mm.
constexpr int kMinDraggedSize = 20;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Keyboard

void Grid::keyPressEvent(QKeyEvent* event) {
    if (resize_.active) {
        if (event->key() == Qt::Key_Escape) endResize(QPoint(), true);
        event->accept();
        return;
    }
    const bool ctrl = event->modifiers() & Qt::ControlModifier;
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    const int key = event->key();
    if (!showsCells() && !(ctrl && key == Qt::Key_C)) {
        // A Tab stop can land on a grid placed outside its window: whatever a key would change
        // there, the user could not see it happen.
        if (key == Qt::Key_Escape || key == Qt::Key_Tab || key == Qt::Key_Backtab)
            event->ignore();
        else
            event->accept();
        return;
    }
    if (ctrl && (key == Qt::Key_C || key == Qt::Key_V)) {
        // Before the check for an empty table: a paste may grow a table that has no rows yet
        // from its first cell, one past the last row.
        if (key == Qt::Key_C)
            Copy();
        else
            Paste();
        event->accept();
        return;
    }
    const GridGeometry g = cellGeometry();
    if (!g.isBound() || g.rows() <= 0 || g.columns() <= 0) {
        // Nothing to move over; let the window see the key (Escape closes it).
        if (key == Qt::Key_Escape || key == Qt::Key_Tab || key == Qt::Key_Backtab) event->ignore();
        return;
    }
    // Moves start from the block the selection ends in.
    const Block end = g.mergedBlock(endRow_, endColumn_);
    const int bt = end.top, bl = end.left, bb = end.bottom, br = end.right;
    const int fr = g.fixedRows(), fc = g.fixedColumns(), nr = g.rows(), nc = g.columns();
    auto moveTo = [&](int r, int c) { SetCurrentCell(r, c, shift, true, true); };
    saveSelection();
    bool raise = true;
    switch (key) {
        case Qt::Key_Left:
            if (ctrl)
                scrollTo(hpos_ - 1 < 0 ? 0 : hpos_ - 1, -1);
            else
                moveTo(bt, bl - 1);
            break;
        case Qt::Key_Right:
            if (ctrl)
                scrollTo(hpos_ + 1, -1);
            else
                moveTo(bt, br + 1);
            break;
        case Qt::Key_Up:
            if (ctrl)
                scrollTo(-1, vpos_ - 1 < 0 ? 0 : vpos_ - 1);
            else
                moveTo(bt - 1, bl);
            break;
        case Qt::Key_Down:
            if (ctrl)
                scrollTo(-1, vpos_ + 1);
            else
                moveTo(bb + 1, bl);
            break;
        case Qt::Key_Home:
            if (ctrl)
                moveTo(fr, fc);
            else
                moveTo(bt, fc);
            break;
        case Qt::Key_End:
            if (ctrl)
                moveTo(nr - 1, nc - 1);
            else
                moveTo(bt, nc - 1);
            break;
        case Qt::Key_PageUp:
            if (ctrl)
                moveTo(fr, bl);
            else
                moveTo(std::max(bt - 10, fr), bl);
            break;
        case Qt::Key_PageDown:
            if (ctrl)
                moveTo(nr - 1, bl);
            else
                moveTo(std::min(bb + 10, nr - 1), bl);
            break;
        case Qt::Key_A:
            if (!ctrl) {
                raise = false;
                break;
            }
            if (hasOption(kMultiSelect)) SelectAll();
            break;
        default:
            raise = false;
            break;
    }
    if (raise) {
        raiseSelectionEvents();
        event->accept();
        return;
    }
    if (key == Qt::Key_Escape || key == Qt::Key_Tab || key == Qt::Key_Backtab) {
        // During a composition these belong to the input method: they neither close the window
        // nor move the focus.
        if (!preedit_.isEmpty()) {
            event->accept();
            return;
        }
        event->ignore();
        return;
    }
    if (!ctrl && !(event->modifiers() & Qt::AltModifier)) {
        QString t;
        for (QChar ch : event->text())
            if (ch.unicode() >= 32 && ch.unicode() != 127) t += ch;
        if (!t.isEmpty()) typeText(t);
    }
    event->accept();
}

void Grid::typeText(const QString& text) {
    if (text.isEmpty()) return;
    if (editor_) {
        editor_->appendTyped(text);
        return;
    }
    // As typed: a character GBK lacks is the editor's to show and the file's to refuse.
    beginEdit(&text);
}

void Grid::wheelEvent(QWheelEvent* event) {
    event->accept();
    if (event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier)) return;
    // Qt reports 120 for one notch of a common wheel, so 240 moves two rows and anything below 120
    // moves none. Turning away from the user is positive and lowers the scroll position.
    int n = event->angleDelta().y() / 120;
    if (n == 0) return;
    scrollTo(-1, std::clamp(vpos_ - n, 0, verticalScrollBar()->maximum()));
}

// ---------------------------------------------------------------------------------------------
// Mouse

bool Grid::showsCells() const {
    if (!isVisible()) return false;
    const GridGeometry g = cellGeometry();
    const QRect cells(QPoint(g.headerColumnPx(), g.headerRowPx()),
                      QPoint(viewport()->width() - 1, viewport()->height() - 1));
    // The visible region leaves out what parent widgets clip, so a grid that counts as visible but
    // is scrolled out of its window gives false. The rectangle skips the headers but includes the
    // fixed cells.
    return !(viewport()->visibleRegion() & cells).isEmpty();
}

bool Grid::HitTestCell(const QPoint& pt, int* row, int* column) const {
    return cellGeometry().cellAt(pt, row, column);
}

bool Grid::HitTestBoundary(const QPoint& pt, int* row, int* column, int* position) const {
    *row = *column = -1;
    const GridGeometry g = cellGeometry();
    if (!g.isBound() || dataSource()->IsReadOnly() || !hasOption(kShowHeaders)) return false;
    // On a hit one of row and column is set and the other stays -1, which is how callers tell the
    // direction. Rows are tried first, and position is written just on a hit.
    return (!hasOption(kNoRowResize) && g.rowBoundaryAt(pt, row, position)) ||
           (!hasOption(kNoColumnResize) && g.columnBoundaryAt(pt, column, position));
}

void Grid::mousePressEvent(QMouseEvent* event) {
    const QPoint pt = event->position().toPoint();
    if (event->button() == Qt::RightButton) {
        if (resize_.active) {
            endResize(pt, true);
        } else {
            setFocus(Qt::MouseFocusReason);
        }
        event->accept();
        return;
    }
    if (event->button() != Qt::LeftButton) return;
    // Taking the focus ends an open edit, which writes it back; a text the file would store
    // otherwise keeps the editor open, and the click goes nowhere.
    setFocus(Qt::MouseFocusReason);
    if (editor_) return;
    const GridGeometry g = cellGeometry();
    if (!g.isBound()) return;
    int br, bc, bpos;
    if (HitTestBoundary(pt, &br, &bc, &bpos)) {
        beginResize(br, bc, bpos, pt);
        return;
    }
    const int nr = g.rows(), nc = g.columns();
    if (nr <= 0 || nc <= 0) return;
    const int hdrW = g.headerColumnPx(), hdrH = g.headerRowPx();
    if (hasOption(kShowHeaders) && hasOption(kMultiSelect) && (pt.x() < hdrW || pt.y() < hdrH)) {
        // The corner selects everything, a row number its row, a column title its column.
        if (pt.x() < hdrW && pt.y() < hdrH) {
            SelectAll();
            return;
        }
        if (pt.x() < hdrW) {
            if (int hit = g.rowAt(pt.y()); hit >= 0) {
                SetCurrentCell(hit, nc - 1, false, true, false);
                ExtendSelection(hit, g.fixedColumns(), true);
            }
            return;
        }
        if (int hit = g.columnAt(pt.x()); hit >= 0) {
            SetCurrentCell(nr - 1, hit, false, true, false);
            ExtendSelection(g.fixedRows(), hit, true);
        }
        return;
    }
    int r, c;
    if (!HitTestCell(pt, &r, &c)) return;
    saveSelection();
    pressedOnCurrent_ = false;
    if (event->modifiers() & Qt::ShiftModifier) {
        SetCurrentCell(r, c, true, true, true);
    } else {
        SetCurrentCell(r, c, false, true, true);
        pressedOnCurrent_ = anchorRow_ == savedAnchorRow_ && anchorColumn_ == savedAnchorColumn_;
    }
    movedWhilePressed_ = false;
    captured_ = true;
}

void Grid::mouseMoveEvent(QMouseEvent* event) {
    const QPoint pt = event->position().toPoint();
    if (resize_.active) {
        // A row drag follows y and a column drag follows x; the other coordinate is ignored.
        int line = resize_.row >= 0 ? pt.y() : pt.x();
        if (line != resize_.line) {
            QRect old = drawnResizeLine_;
            resize_.line = line;
            // Repaints two thin strips, the line as last drawn and its new place, not the whole
            // viewport.
            viewport()->update(old);
            if (resize_.row >= 0)
                viewport()->update(QRect(0, line, viewport()->width(), 1));
            else
                viewport()->update(QRect(line, 0, 1, viewport()->height()));
        }
        return;
    }
    if (captured_) {
        // Any move counts, even inside the pressed cell, and keeps the release from opening an
        // edit.
        movedWhilePressed_ = true;
        int r, c;
        // Outside the scrolled cells the selection stays as it was.
        if (HitTestCell(pt, &r, &c)) SetCurrentCell(r, c, true, true, true);
        return;
    }
    int br, bc, bpos;
    if (HitTestBoundary(pt, &br, &bc, &bpos))
        viewport()->setCursor(br >= 0 ? Qt::SizeVerCursor : Qt::SizeHorCursor);
    else
        viewport()->setCursor(Qt::ArrowCursor);
}

void Grid::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const QPoint pt = event->position().toPoint();
    if (resize_.active) {
        endResize(pt, false);
        return;
    }
    if (!captured_) return;
    captured_ = false;
    // An edit opened by this click returns before the final extension and the selection events.
    if (pressedOnCurrent_ && !movedWhilePressed_) {
        BeginEdit(nullptr);
        return;
    }
    int r, c;
    if (HitTestCell(pt, &r, &c)) SetCurrentCell(r, c, true, true, true);
    // Events wait for the release, so a drag across many cells does not raise them from here at
    // each step.
    raiseSelectionEvents();
}

void Grid::mouseDoubleClickEvent(QMouseEvent* event) {
    // No double-click of its own: the second press is an ordinary press.
    mousePressEvent(event);
}

void Grid::beginResize(int row, int column, int position, const QPoint& at) {
    if (captured_ || resize_.active) return;
    resize_.active = true;
    resize_.row = row;
    resize_.column = column;
    resize_.position = position;
    // position is the exact boundary while line is the pointer, which may be a few pixels off
    // within the grip's reach.
    resize_.line = row >= 0 ? at.y() : at.x();
    viewport()->update();
}

void Grid::endResize(const QPoint& at, bool cancel) {
    if (!resize_.active) return;
    Resize r = resize_;
    resize_.active = false;
    viewport()->update(drawnResizeLine_);
    if (cancel || !cellGeometry().isBound()) return;
    binding::DataSource* ds = dataSource();
    if (r.row >= 0) {
        int old = ds->RowHeight(r.row);
        int size = layout_.snapY(old) + layout_.toLogicalY(at.y()) - layout_.toLogicalY(r.position);
        size = std::max(size, kMinDraggedSize);
        // A row that another opener took away meanwhile is not resized, and nobody is told it was.
        if (size != old && ds->SetRowHeights(r.row, 1, size)) {
            repaintAll();
            emit rowResized(r.row + 1);
        }
    } else if (r.column >= 0) {
        int old = ds->ColumnWidth(r.column);
        int size = layout_.snapX(old) + layout_.toLogicalX(at.x()) - layout_.toLogicalX(r.position);
        size = std::max(size, kMinDraggedSize);
        if (size != old && ds->SetColumnWidths(r.column, 1, size)) {
            repaintAll();
            emit columnResized(r.column + 1);
        }
    }
}

bool Grid::viewportEvent(QEvent* event) {
    return QAbstractScrollArea::viewportEvent(event);
}

void Grid::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    // An editor left open on a refused text keeps the keyboard: whatever gives the grid the
    // focus back (a click, the window coming back after the message box) gives it to the editor.
    if (editor_ && editor_->isVisible()) {
        editor_->setFocus(Qt::OtherFocusReason);
        return;
    }
    emit gotFocus();
}

void Grid::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    // Losing the focus ends a drag the way losing the mouse capture does.
    if (resize_.active && event->reason() != Qt::PopupFocusReason) endResize(QPoint(), true);
    captured_ = false;
    // The input method ends its composition when the focus goes; so does its picture.
    setPreedit(QString());
    emit lostFocus();
}

}  // namespace grid
