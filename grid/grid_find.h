// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The list window's find: a text search over a grid's table that knows GBK characters, and the
// small box captioned "查找" that asks for the text.
#pragma once

#include <QDialog>
#include <QPointer>

#include <string>
#include <string_view>

class QLabel;
class QLineEdit;

namespace grid {

class Grid;

// Whether text holds needle (both GBK) starting at a character of its own: ASCII letters match in
// either case, a double-byte character only as itself.
bool containsText(std::string_view text, std::string_view needle);

class FindBox : public QDialog {
  public:
    explicit FindBox(Grid* grid);
    QLineEdit* textBox() const { return text_; }
    QLabel* statusLabel() const { return status_; }
    void setText(const std::string& gbk);
    void focusText();
    void showStatus(bool notFound);
    // Enter and F3: the next record holding the text, from the grid's current cell.
    void findNext();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    QPointer<Grid> grid_;
    QLineEdit* text_;
    QLabel* status_;
};

}  // namespace grid
