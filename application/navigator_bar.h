// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The data source's face: a 132 x 22 strip of six 22 x 22 push buttons (first, previous, next,
// last, append, delete), each showing a 20 x 20 bitmap of its own drawing.
#pragma once

#include <QPixmap>
#include <QWidget>

#include <array>
#include <functional>

class QPushButton;

namespace app {

// The strip's bitmaps by resource number: 1138 first, 1139 last, 1140 next, 1141 previous,
// 1142 append, 1143 delete, 1144 append disabled, 1145 delete disabled. A null pixmap for any
// other number.
QPixmap navigatorBitmap(int resource);

class NavigatorBar : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kWidth = 132;
    static constexpr int kHeight = 22;
    static constexpr int kButtonSize = 22;

    // command receives the button number 1..6 when a button is clicked.
    NavigatorBar(QWidget* parent, std::function<void(int)> command);
    void setStates(bool appendEnabled, bool deleteEnabled);
    QPushButton* button(int number) const;  // 1..6

  private:
    std::array<QPushButton*, 6> buttons_{};
    std::function<void(int)> command_;
};

}  // namespace app
