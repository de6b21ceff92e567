// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Selection, keys, mouse, resizing and in-place editing of the grid, and its reactions to the
// data source's notifications.
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>

#include <memory>
#include <tuple>
#include <vector>

#include "grid/cell_editor.h"
#include "grid/grid_find.h"
#include "grid_fixture.h"

namespace {

using gridtest::CountingProvider;

class GridNavigation : public gridtest::GridTest {
  protected:
    void SetUp() override {
        focusOnUse = true;
        GridTest::SetUp();
        if (HasFatalFailure()) return;
        use(100, 4);
    }
    void at(int row, int column) { grid->SetCurrentCell(row, column, false, true, true); }
    QPoint centre(int row, int column) { return grid->cellRect(row, column).center(); }
    void click(QPoint p, Qt::KeyboardModifiers m = Qt::NoModifier) {
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, m, p);
    }
    std::string text(int row, int column) { return source->CellText(row, column); }
};

struct KeyCase {
    const char* name;
    int rows;
    int startRow, startColumn;
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    int anchorRow, anchorColumn, endRow, endColumn;
    bool current, selection;  // events raised
};

TEST_F(GridNavigation, KeysMoveTheCurrentCellAndRaiseEvents) {
    const Qt::KeyboardModifiers none = Qt::NoModifier, ctrl = Qt::ControlModifier,
                                shift = Qt::ShiftModifier;
    const KeyCase cases[] = {
        {"down", 100, 0, 0, Qt::Key_Down, none, 1, 0, 1, 0, true, true},
        {"left in first column", 100, 2, 0, Qt::Key_Left, none, 2, 0, 2, 0, false, false},
        {"up in first row", 100, 0, 2, Qt::Key_Up, none, 0, 2, 0, 2, false, false},
        {"right in last column", 100, 0, 3, Qt::Key_Right, none, 0, 3, 0, 3, false, false},
        {"shift+down", 100, 3, 0, Qt::Key_Down, shift, 3, 0, 4, 0, false, true},
        {"page down in 7 rows", 7, 0, 0, Qt::Key_PageDown, none, 6, 0, 6, 0, true, true},
        {"page down in 100 rows", 100, 0, 0, Qt::Key_PageDown, none, 10, 0, 10, 0, true, true},
        {"page up", 100, 15, 1, Qt::Key_PageUp, none, 5, 1, 5, 1, true, true},
        {"page up near top", 100, 4, 1, Qt::Key_PageUp, none, 0, 1, 0, 1, true, true},
        {"ctrl+page up", 100, 50, 1, Qt::Key_PageUp, ctrl, 0, 1, 0, 1, true, true},
        {"ctrl+page down", 100, 5, 1, Qt::Key_PageDown, ctrl, 99, 1, 99, 1, true, true},
        {"home", 100, 2, 3, Qt::Key_Home, none, 2, 0, 2, 0, true, true},
        {"end", 100, 2, 0, Qt::Key_End, none, 2, 3, 2, 3, true, true},
        {"ctrl+home", 100, 7, 3, Qt::Key_Home, ctrl, 0, 0, 0, 0, true, true},
        {"ctrl+end", 100, 7, 1, Qt::Key_End, ctrl, 99, 3, 99, 3, true, true},
        {"ctrl+a", 100, 7, 1, Qt::Key_A, ctrl, 99, 3, 0, 0, true, true},
        {"ctrl+down scrolls only", 100, 7, 1, Qt::Key_Down, ctrl, 7, 1, 7, 1, false, false},
        {"enter does nothing", 100, 2, 2, Qt::Key_Return, none, 2, 2, 2, 2, false, false},
        {"f2 does nothing", 100, 2, 2, Qt::Key_F2, none, 2, 2, 2, 2, false, false},
        {"delete does nothing", 100, 2, 2, Qt::Key_Delete, none, 2, 2, 2, 2, false, false},
    };
    for (const KeyCase& c : cases) {
        use(c.rows, 4);
        at(c.startRow, c.startColumn);
        QSignalSpy cur(grid.get(), &grid::Grid::currentCellChanged);
        QSignalSpy sel(grid.get(), &grid::Grid::selectionChanged);
        QTest::keyClick(grid.get(), c.key, c.mods);
        EXPECT_EQ(grid->anchorRow(), c.anchorRow) << c.name;
        EXPECT_EQ(grid->anchorColumn(), c.anchorColumn) << c.name;
        EXPECT_EQ(grid->endRow(), c.endRow) << c.name;
        EXPECT_EQ(grid->endColumn(), c.endColumn) << c.name;
        EXPECT_EQ(cur.count(), c.current ? 1 : 0) << c.name;
        EXPECT_EQ(sel.count(), c.selection ? 1 : 0) << c.name;
        EXPECT_EQ(grid->editor(), nullptr) << c.name;
    }
    // Delete did not clear the cell.
    EXPECT_EQ(text(2, 2), "r2c2");
}

TEST_F(GridNavigation, MovesStartFromTheFarCornerAndScrollIntoView) {
    at(3, 0);
    QTest::keyClick(grid.get(), Qt::Key_Down, Qt::ShiftModifier);
    QTest::keyClick(grid.get(), Qt::Key_Down);
    EXPECT_EQ(grid->anchorRow(), 5);
    EXPECT_EQ(grid->endRow(), 5);
    // Going down past the window scrolls so that the row is the last fully visible one.
    auto v = grid->visibleRange(0, 0);
    at(v.lastRow, 0);
    QTest::keyClick(grid.get(), Qt::Key_Down);
    EXPECT_EQ(grid->verticalPosition(), 1);
    EXPECT_EQ(grid->visibleRange(0, grid->verticalPosition()).lastRow, v.lastRow + 1);
    QTest::keyClick(grid.get(), Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(grid->visibleRange(0, grid->verticalPosition()).lastRow, 99);
    QTest::keyClick(grid.get(), Qt::Key_Home, Qt::ControlModifier);
    EXPECT_EQ(grid->verticalPosition(), 0);
    // Ctrl+arrows scroll without moving the selection.
    QTest::keyClick(grid.get(), Qt::Key_Down, Qt::ControlModifier);
    QTest::keyClick(grid.get(), Qt::Key_Right, Qt::ControlModifier);
    EXPECT_EQ(grid->verticalPosition(), 1);
    EXPECT_EQ(grid->horizontalPosition(), 1);
    EXPECT_EQ(grid->anchorRow(), 0);
}

TEST_F(GridNavigation, WithoutMultiSelectShiftMovesAndSelectAllIsOff) {
    grid->setOptions(grid->options() & ~grid::kMultiSelect);
    at(3, 1);
    QTest::keyClick(grid.get(), Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(grid->anchorRow(), 4);
    EXPECT_EQ(grid->endRow(), 4);
    QTest::keyClick(grid.get(), Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(grid->anchorRow(), 4);
    EXPECT_EQ(grid->endRow(), 4);
    // Dragging moves the current cell along; header clicks do nothing.
    QTest::mousePress(grid->viewport(), Qt::LeftButton, Qt::NoModifier, centre(1, 1));
    QTest::mouseMove(grid->viewport(), centre(2, 2));
    QTest::mouseRelease(grid->viewport(), Qt::LeftButton, Qt::NoModifier, centre(2, 2));
    EXPECT_EQ(grid->anchorRow(), 2);
    EXPECT_EQ(grid->endRow(), 2);
    click(QPoint(5, centre(3, 0).y()));
    EXPECT_EQ(grid->anchorRow(), 2);
    EXPECT_EQ(grid->endColumn(), 2);
}

TEST_F(GridNavigation, ClickSelectsThenSecondClickEdits) {
    QSignalSpy cur(grid.get(), &grid::Grid::currentCellChanged);
    QSignalSpy sel(grid.get(), &grid::Grid::selectionChanged);
    QTest::mousePress(grid->viewport(), Qt::LeftButton, Qt::NoModifier, centre(2, 1));
    EXPECT_EQ(grid->anchorRow(), 2);
    EXPECT_EQ(cur.count(), 0);  // raised at button up
    QTest::mouseRelease(grid->viewport(), Qt::LeftButton, Qt::NoModifier, centre(2, 1));
    EXPECT_EQ(cur.count(), 1);
    EXPECT_EQ(sel.count(), 1);
    click(centre(2, 1));
    ASSERT_NE(grid->editor(), nullptr);
    EXPECT_EQ(grid->editor()->toPlainText(), "r2c1");
    EXPECT_EQ(cur.count(), 1);
    EXPECT_EQ(sel.count(), 1);
    // Leaving it unchanged writes nothing and raises nothing.
    QSignalSpy edited(grid.get(), &grid::Grid::cellsEdited);
    provider->stored.clear();
    QTest::keyClick(grid->editor(), Qt::Key_Return);
    EXPECT_EQ(grid->editor(), nullptr);
    EXPECT_TRUE(provider->stored.empty());
    EXPECT_EQ(edited.count(), 0);
    // Shift+click extends, a drag selects a block.
    click(centre(4, 2), Qt::ShiftModifier);
    EXPECT_EQ(grid->anchorRow(), 2);
    EXPECT_EQ(grid->endRow(), 4);
    EXPECT_EQ(grid->endColumn(), 2);
    QTest::mousePress(grid->viewport(), Qt::LeftButton, Qt::NoModifier, centre(1, 0));
    QTest::mouseMove(grid->viewport(), centre(3, 2));
    QTest::mouseRelease(grid->viewport(), Qt::LeftButton, Qt::NoModifier, centre(3, 2));
    EXPECT_EQ(grid->anchorRow(), 1);
    EXPECT_EQ(grid->anchorColumn(), 0);
    EXPECT_EQ(grid->endRow(), 3);
    EXPECT_EQ(grid->endColumn(), 2);
    EXPECT_EQ(grid->editor(), nullptr);
}

TEST_F(GridNavigation, HeaderClicksSelectRowsColumnsAndAll) {
    const int x = 5;  // inside the number column
    click(QPoint(x, centre(3, 0).y()));
    EXPECT_EQ(grid->anchorRow(), 3);
    EXPECT_EQ(grid->anchorColumn(), 3);
    EXPECT_EQ(grid->endRow(), 3);
    EXPECT_EQ(grid->endColumn(), 0);
    click(QPoint(centre(0, 2).x(), 5));
    EXPECT_EQ(grid->anchorRow(), 99);
    EXPECT_EQ(grid->anchorColumn(), 2);
    EXPECT_EQ(grid->endRow(), 0);
    EXPECT_EQ(grid->endColumn(), 2);
    click(QPoint(5, 5));
    EXPECT_EQ(grid->anchorRow(), 99);
    EXPECT_EQ(grid->anchorColumn(), 3);
    EXPECT_EQ(grid->endRow(), 0);
    EXPECT_EQ(grid->endColumn(), 0);
    // Below the last row the number column holds nothing to click.
    use(3, 4);
    at(1, 1);
    click(QPoint(x, grid->cellRect(2, 0).bottom() + 20));
    EXPECT_EQ(grid->anchorRow(), 1);
    EXPECT_EQ(grid->endRow(), 1);
}

TEST_F(GridNavigation, DraggingBoundariesResizes) {
    provider->columnWidths[1] = 60;
    grid->repaintAll();
    QSignalSpy resized(grid.get(), &grid::Grid::columnResized);
    const grid::GridLayout& l = grid->layout();
    const int edge = grid->cellRect(0, 1).right() + 1;
    const int y = 5;  // in the title row
    int r, c, pos;
    ASSERT_TRUE(grid->HitTestBoundary(QPoint(edge + 1, y), &r, &c, &pos));
    EXPECT_EQ(c, 1);
    EXPECT_EQ(r, -1);
    // 50 units to the left of a 60-unit column: the smallest width, 20.
    QTest::mousePress(grid->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(edge, y));
    QTest::mouseMove(grid->viewport(), QPoint(edge - l.toDeviceX(50), y));
    QTest::mouseRelease(grid->viewport(), Qt::LeftButton, Qt::NoModifier,
                        QPoint(edge - l.toDeviceX(50), y));
    EXPECT_EQ(source->ColumnWidth(1), 20);
    ASSERT_EQ(resized.count(), 1);
    EXPECT_EQ(resized.at(0).at(0).toInt(), 2);
    // Dragging a row boundary by 10 pixels grows the row by 10 pixels' worth of units.
    QSignalSpy rowResized(grid.get(), &grid::Grid::rowResized);
    const int bottom = grid->cellRect(2, 0).bottom() + 1;
    QTest::mousePress(grid->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(5, bottom));
    QTest::mouseMove(grid->viewport(), QPoint(5, bottom + 10));
    QTest::mouseRelease(grid->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(5, bottom + 10));
    EXPECT_EQ(source->RowHeight(2), l.snapY(50) + l.toLogicalY(bottom + 10) - l.toLogicalY(bottom));
    EXPECT_EQ(rowResized.count(), 1);
    // Escape cancels a drag.
    const int before = source->ColumnWidth(0);
    const int edge0 = grid->cellRect(0, 0).right() + 1;
    QTest::mousePress(grid->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(edge0, y));
    QTest::mouseMove(grid->viewport(), QPoint(edge0 + 40, y));
    QTest::keyClick(grid.get(), Qt::Key_Escape);
    QTest::mouseRelease(grid->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(edge0 + 40, y));
    EXPECT_EQ(source->ColumnWidth(0), before);
    // No resizing without headers, on a read-only source, or with the option set.
    grid->setOptions(grid->options() & ~grid::kShowHeaders);
    EXPECT_FALSE(grid->HitTestBoundary(QPoint(grid->cellRect(0, 0).right() + 1, 2), &r, &c, &pos));
    grid->setOptions(grid->options() | grid::kShowHeaders);
    source->SetFlags(binding::kReadOnlyFlag);
    EXPECT_FALSE(grid->HitTestBoundary(QPoint(edge0, y), &r, &c, &pos));
    source->SetFlags(0);
    grid->setOptions(grid->options() | grid::kNoColumnResize);
    EXPECT_FALSE(grid->HitTestBoundary(QPoint(edge0, y), &r, &c, &pos));
}

// Another opener can take the row or column away while its boundary is dragged: the data source
// refuses the size, and no resize is announced.
TEST_F(GridNavigation, ADraggedBoundaryWhoseRowOrColumnWentAwayResizesNothing) {
    QSignalSpy rowResized(grid.get(), &grid::Grid::rowResized);
    QSignalSpy columnResized(grid.get(), &grid::Grid::columnResized);
    const int bottom = grid->cellRect(2, 0).bottom() + 1;
    QTest::mousePress(grid->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(5, bottom));
    ASSERT_TRUE(provider->ResetTable(2, 4));  // rows 2 and on are gone, unannounced
    QTest::mouseMove(grid->viewport(), QPoint(5, bottom + 10));
    QTest::mouseRelease(grid->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(5, bottom + 10));
    EXPECT_EQ(rowResized.count(), 0);
    EXPECT_TRUE(provider->rowHeights.empty());

    ASSERT_TRUE(provider->ResetTable(100, 4));
    grid->repaintAll();
    const int edge = grid->cellRect(0, 1).right() + 1;
    const int y = 5;  // in the title row
    QTest::mousePress(grid->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(edge, y));
    ASSERT_TRUE(provider->ResetTable(100, 1));  // columns 1 and on are gone
    QTest::mouseMove(grid->viewport(), QPoint(edge + 30, y));
    QTest::mouseRelease(grid->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(edge + 30, y));
    EXPECT_EQ(columnResized.count(), 0);
    EXPECT_TRUE(provider->columnWidths.empty());
}

TEST_F(GridNavigation, TypingOpensTheEditorAndEnterWritesBack) {
    at(1, 2);
    QSignalSpy edited(grid.get(), &grid::Grid::cellsEdited);
    QTest::keyClicks(grid.get(), "a");
    grid::CellEditor* e = grid->editor();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->toPlainText(), "a");
    EXPECT_EQ(e->textCursor().position(), 1);
    EXPECT_TRUE(e->hasFocus());
    QTest::keyClicks(e, "bc");
    QTest::keyClick(e, Qt::Key_Return);
    EXPECT_EQ(grid->editor(), nullptr);
    EXPECT_EQ(text(1, 2), "abc");
    ASSERT_EQ(edited.count(), 1);
    EXPECT_EQ(edited.at(0), (QList<QVariant>{2, 3, 1, 1}));
    EXPECT_TRUE(grid->hasFocus());

    // Escape leaves the cell as it was.
    QTest::keyClicks(grid.get(), "z");
    ASSERT_NE(grid->editor(), nullptr);
    QTest::keyClick(grid->editor(), Qt::Key_Escape);
    EXPECT_EQ(grid->editor(), nullptr);
    EXPECT_EQ(text(1, 2), "abc");
    EXPECT_EQ(edited.count(), 1);

    // Ctrl+Enter breaks the line; Tab inserts nothing; the stored text has CR LF.
    QTest::keyClicks(grid.get(), "x");
    QTest::keyClick(grid->editor(), Qt::Key_Return, Qt::ControlModifier);
    QTest::keyClick(grid->editor(), Qt::Key_Tab);
    QTest::keyClicks(grid->editor(), "y");
    QTest::keyClick(grid->editor(), Qt::Key_Return);
    EXPECT_EQ(text(1, 2), "x\r\ny");

    // A double-byte character starts an edit too, stored as GBK.
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString::fromUtf8("张"));
    QApplication::sendEvent(grid.get(), &press);
    ASSERT_NE(grid->editor(), nullptr);
    QTest::keyClick(grid->editor(), Qt::Key_Return);
    EXPECT_EQ(text(1, 2), "\xd5\xc5");
}

TEST_F(GridNavigation, EditorCommitsOnFocusLossAndBeforeChange) {
    at(0, 0);
    QTest::keyClicks(grid.get(), "q");
    ASSERT_NE(grid->editor(), nullptr);
    // A click elsewhere takes the focus: the edit is written back.
    click(centre(3, 3));
    EXPECT_EQ(grid->editor(), nullptr);
    EXPECT_EQ(text(0, 0), "q");
    // A change of the table first asks the editor to write back.
    at(1, 0);
    QTest::keyClicks(grid.get(), "w");
    ASSERT_NE(grid->editor(), nullptr);
    ASSERT_TRUE(source->AppendRows(1));
    EXPECT_EQ(grid->editor(), nullptr);
    EXPECT_EQ(text(1, 0), "w");
    // The editor grows with its text, within the grid.
    at(2, 0);
    QTest::keyClicks(grid.get(), "m");
    grid::CellEditor* e = grid->editor();
    ASSERT_NE(e, nullptr);
    const int w0 = e->width();
    QTest::keyClicks(e, QString(60, QChar('W')));
    EXPECT_GT(e->width(), w0);
    EXPECT_LE(e->geometry().right(), grid->viewport()->width() - 1);
    EXPECT_GT(e->height(), grid->cellRect(2, 0).height());
    QTest::keyClick(e, Qt::Key_Escape);
}

TEST_F(GridNavigation, NoEditCellsAndReadOnlySourcesAreNotEdited) {
    grid::Cell locked;
    locked.flags = 1 | grid::kNoEdit;
    locked.SetText("locked");
    provider->stored[{0, 1}] = locked;
    at(0, 1);
    QTest::keyClicks(grid.get(), "a");
    EXPECT_EQ(grid->editor(), nullptr);
    at(0, 2);
    source->SetFlags(binding::kReadOnlyFlag);
    QTest::keyClicks(grid.get(), "a");
    EXPECT_EQ(grid->editor(), nullptr);
    // An edit that ends after the source became read-only is dropped.
    source->SetFlags(0);
    QTest::keyClicks(grid.get(), "a");
    ASSERT_NE(grid->editor(), nullptr);
    source->SetFlags(binding::kReadOnlyFlag);
    QTest::keyClick(grid->editor(), Qt::Key_Return);
    EXPECT_EQ(text(0, 2), "r0c2");
    // A read-only source changes shape without BeforeChange: an open editor is closed without
    // writing, since its row may now hold another record.
    source->SetFlags(0);
    QTest::keyClicks(grid.get(), "b");
    ASSERT_NE(grid->editor(), nullptr);
    source->SetFlags(binding::kReadOnlyFlag);
    ASSERT_TRUE(source->DeleteRows(0, 1));
    EXPECT_EQ(grid->editor(), nullptr);
    EXPECT_EQ(text(0, 2), "r0c2");  // the old row 1, untouched
    QCoreApplication::processEvents();
}

TEST_F(GridNavigation, DeletingRowsMovesTheCurrentCell) {
    struct Case {
        int current, first, count, expected;
    } cases[] = {
        {4, 0, 1, 3},  // a row above: the current cell follows its record
        {4, 4, 1, 4},  // the row itself: the next record
        {9, 9, 1, 8},  // the last row: the new last row
        {4, 5, 2, 4},  // rows below: unchanged
        {6, 2, 3, 3},  // several above
    };
    for (const Case& c : cases) {
        use(10, 3);
        // Keep the data source's own current row out of the way (this moves the grid too).
        source->SetCurrentRow(9, true);
        at(c.current, 1);
        ASSERT_TRUE(source->DeleteRows(c.first, c.count));
        EXPECT_EQ(grid->anchorRow(), c.expected) << c.current << " " << c.first;
        EXPECT_EQ(grid->anchorColumn(), 1);
    }
    // Deleting the data source's current row moves the grid to the first deleted index.
    use(10, 3);
    at(6, 2);
    ASSERT_TRUE(source->DeleteRows(0, 1));  // the data source's current row is 0
    EXPECT_EQ(grid->anchorRow(), 0);
    EXPECT_EQ(grid->anchorColumn(), 2);
}

TEST_F(GridNavigation, AppendingRepaintsEverythingWhenEmptyElseTheBottom) {
    use(0, 3);
    ASSERT_TRUE(source->AppendRows(1));
    EXPECT_EQ(grid->anchorRow(), 0);
    EXPECT_EQ(grid->anchorColumn(), 0);
    EXPECT_EQ(grid->pendingRender().boundingRect(), grid->viewport()->rect());
    gridtest::settle(*grid);

    use(3, 3);
    source->SetCurrentRow(2, true);
    at(1, 1);
    gridtest::settle(*grid);
    ASSERT_TRUE(source->AppendRows(1));
    QRect pending = grid->pendingRender().boundingRect();
    EXPECT_EQ(pending.top(), grid->cellRect(3, 0).top());
    EXPECT_EQ(pending.bottom(), grid->viewport()->height() - 1);
    EXPECT_EQ(grid->anchorRow(), 1);
    EXPECT_EQ(grid->verticalScrollBar()->maximum(), 3);
}

TEST_F(GridNavigation, NotificationsFromTheDataSource) {
    // CurrentRowChanged moves the grid's current cell to that row, keeping the column.
    at(2, 2);
    source->SetCurrentRow(40, false);
    EXPECT_EQ(grid->anchorRow(), 40);
    EXPECT_EQ(grid->anchorColumn(), 2);
    EXPECT_LE(grid->visibleRange(0, grid->verticalPosition()).firstRow, 40);
    EXPECT_GE(grid->visibleRange(0, grid->verticalPosition()).lastRow, 40);
    // A new provider resets scrolling and the selection.
    CountingProvider other(5, 2);
    source->SetProvider(&other);
    EXPECT_EQ(grid->verticalPosition(), 0);
    EXPECT_EQ(grid->anchorRow(), 0);
    EXPECT_EQ(grid->anchorColumn(), 0);
    EXPECT_EQ(grid->verticalScrollBar()->maximum(), 4);
    // A cell change repaints that cell only.
    gridtest::settle(*grid);
    ASSERT_TRUE(source->SetCellText(3, 1, "new"));
    QRect pending = grid->pendingRender().boundingRect();
    EXPECT_TRUE(pending.contains(grid->cellRect(3, 1)));
    EXPECT_LE(pending.height(), grid->cellRect(3, 1).height() + 2);
    // Reset keeps the selection's top-left in view.
    at(4, 1);
    source->NotifyReset();
    EXPECT_EQ(grid->anchorRow(), 4);
    source->SetProvider(nullptr);
    EXPECT_EQ(grid->verticalScrollBar()->maximum(), 0);
    gridtest::settle(*grid);
}

}  // namespace

namespace {

// Where the editor shows its first line: the left edge of its text and the baseline, in the
// grid's viewport.
QPoint editorTextOrigin(grid::CellEditor* e) {
    const QTextLine line = e->document()->firstBlock().layout()->lineAt(0);
    const QRect caret = e->cursorRect(QTextCursor(e->document()));  // viewport coordinates
    const QPoint inViewport(caret.left(), caret.top() + qRound(line.ascent()));
    return e->mapToParent(e->viewport()->mapToParent(inViewport));
}

QPoint drawnAt(grid::Grid& g, const QString& text) {
    for (const auto& t : gridtest::drawnTexts(g))
        if (t.text == text) return t.at.toPoint();
    ADD_FAILURE() << text.toStdString() << " not drawn";
    return {};
}

}  // namespace

TEST_F(GridNavigation, TheEditorOpensOnItsCellWithTheTextWhereTheCellDrawsIt) {
    at(2, 1);
    const QRect cell = grid->cellRect(2, 1);
    const QPoint drawn = drawnAt(*grid, "r2c1");
    click(centre(2, 1));
    grid::CellEditor* e = grid->editor();
    ASSERT_NE(e, nullptr);
    // A click opens it at the cell's own size, the text where the cell had it.
    EXPECT_EQ(e->geometry(), cell);
    EXPECT_EQ(editorTextOrigin(e).y(), drawn.y());
    EXPECT_NEAR(editorTextOrigin(e).x(), drawn.x(), 1);
    // Typed characters widen it as the text needs; one line never makes it taller than the row.
    QTest::keyClick(e, Qt::Key_End);
    QTest::keyClicks(e, "abcdefghijklmnopqrstuvwxyz");
    EXPECT_GT(e->width(), cell.width());
    EXPECT_EQ(e->height(), cell.height());
    EXPECT_EQ(editorTextOrigin(e).y(), drawn.y());
    QTest::keyClick(e, Qt::Key_Escape);
    // Started by typing, it holds the character and has grown to it at once.
    at(3, 1);
    QTest::keyClicks(grid.get(), "x");
    ASSERT_NE(grid->editor(), nullptr);
    EXPECT_EQ(grid->editor()->geometry().topLeft(), grid->cellRect(3, 1).topLeft());
    EXPECT_EQ(grid->editor()->height(), grid->cellRect(3, 1).height());
    QTest::keyClick(grid->editor(), Qt::Key_Escape);
}

TEST_F(GridNavigation, FindMovesToTheNextRecordHoldingTheTextWrappingRound) {
    use(6, 3);
    // GBK: 甲 is BC D7; F1 61 is a double-byte character whose trail byte is the byte of 'a'.
    provider->stored[{1, 2}].SetText(
        "x\xbc\xd7"
        "a");
    provider->stored[{3, 0}].SetText("Hello World");
    provider->stored[{4, 1}].SetText("\xf1\x61");  // a double-byte character ending in 'a'
    at(0, 0);
    EXPECT_TRUE(grid->FindNext("WORLD"));
    EXPECT_EQ(grid->anchorRow(), 3);
    EXPECT_EQ(grid->anchorColumn(), 0);
    // From row 3 onwards, round the end: the only other "a" as a character of its own is row 1;
    // row 4's trail byte never matches.
    EXPECT_TRUE(grid->FindNext("A"));
    EXPECT_EQ(grid->anchorRow(), 1);
    EXPECT_EQ(grid->anchorColumn(), 2);
    EXPECT_TRUE(grid->FindNext("\xbc\xd7"));  // 甲 itself: found again on its own row
    EXPECT_EQ(grid->anchorRow(), 1);
    EXPECT_FALSE(grid->FindNext("\x61\xf1"));
    EXPECT_FALSE(grid->FindNext("nothing"));
    EXPECT_EQ(grid->anchorRow(), 1);
    for (const auto& [text, needle, found] :
         std::vector<std::tuple<std::string, std::string, bool>>{
             {"abc", "ABC", true},
             {"\xf1\x61", "a", false},
             {"\xf1\x61"
              "a",
              "a", true},
             {"\xbc\xd7\xd2\xd2", "\xd7\xd2", false},  // 甲乙: a pair across two characters
             // Two characters that differ only in a trail byte's letter case are two characters.
             {"\xf1\x41", "\xf1\x61", false},
             {"x\xf1\x61Y", "\xf1\x61y", true},
             {"", "a", false},
         })
        EXPECT_EQ(grid::containsText(text, needle), found) << text << " / " << needle;
}

TEST_F(GridNavigation, AGridThatShowsNoCellTakesNoPasteAndNoTyping) {
    grid->SetCurrentCell(1, 1, false, true, true);
    QTest::keyClick(grid.get(), Qt::Key_C, Qt::ControlModifier);
    auto* parent = new QWidget;
    parent->resize(200, 200);
    grid->setParent(parent);
    grid->move(400, 0);  // beside its parent, out of sight
    parent->show();
    grid->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(parent));
    EXPECT_FALSE(grid->showsCells());
    grid->setFocus();
    grid->SetCurrentCell(0, 0, false, true, true);
    provider->stored.clear();
    QTest::keyClick(grid.get(), Qt::Key_V, Qt::ControlModifier);
    QTest::keyClicks(grid.get(), "z");
    QTest::keyClick(grid.get(), Qt::Key_Down);
    EXPECT_TRUE(provider->stored.empty());
    EXPECT_EQ(grid->editor(), nullptr);
    EXPECT_EQ(grid->anchorRow(), 0);
    // Moved where it can be seen, the same paste lands.
    grid->move(0, 0);
    EXPECT_TRUE(grid->showsCells());
    QTest::keyClick(grid.get(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_FALSE(provider->stored.empty());
    grid->setParent(nullptr);
    delete parent;
}
