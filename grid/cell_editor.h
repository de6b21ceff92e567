// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// CellEditor: the multi-line edit box the grid opens over a cell to edit it in place. It grows
// with its text, shows the cell's colours and font, and reports its final text to the grid once,
// when it loses the keyboard focus or is told to commit - unless Escape cancelled it.
#pragma once

#include <QColor>
#include <QFont>
#include <QPlainTextEdit>
#include <QPoint>
#include <QPointer>
#include <QRect>

namespace grid {

class Grid;

class CellEditor : public QPlainTextEdit {
    Q_OBJECT
  public:
    // The control id the editor reports under, kept for code that identifies editors by id.
    static constexpr int kControlId = 8;

    // Opens over cellRect (viewport pixels of the grid) and takes the focus at once. textOrigin
    // is where the cell draws its text, relative to cellRect's top-left: the left edge and the
    // first baseline; the editor shows its text at the same place. An edit started by typing has
    // had a character inserted and grows to it at once; one started with a click keeps the cell's
    // own size until the user types.
    CellEditor(Grid* grid, const QRect& cellRect, const QPoint& textOrigin, int row, int column,
               const QString& text, bool typed, const QFont& font, const QColor& textColor,
               const QColor& backColor);
    ~CellEditor() override;

    int row() const { return row_; }
    int column() const { return column_; }
    bool cancelled() const { return cancelled_; }
    QRect cellRect() const { return cellRect_; }

    // COMMIT_EDIT: reports (unless cancelled) and closes.
    void commit();
    // The platform's close request: closes without reporting.
    void abandon();
    // A character typed into the grid while the editor is open goes to the end of the text.
    void appendTyped(const QString& text);

  protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void finish(bool report);
    // A refused text: the editor stays the grid's and takes the focus back.
    void stayOpen();
    void grow();

    QPointer<Grid> grid_;
    int row_;
    int column_;
    QRect cellRect_;
    int textTop_ = 0;  // the viewport's top edge in the editor (above it when negative)
    bool cancelled_ = false;
    bool finished_ = false;
    bool enterPressed_ = false;
    QString refused_;  // the last text refused, as the editor shows it
};

}  // namespace grid
