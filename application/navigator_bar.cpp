// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "application/navigator_bar.h"

#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPushButton>

namespace app {

namespace {

// Colours from the classic 16-colour palette, so the bitmaps stay within 16 colours.
const QColor kInk(0x00, 0x00, 0x00);
const QColor kNavy(0x00, 0x00, 0x80);
const QColor kGreen(0x00, 0x80, 0x00);
const QColor kMaroon(0x80, 0x00, 0x00);
const QColor kGrey(0x80, 0x80, 0x80);
const QColor kWhite(0xFF, 0xFF, 0xFF);

void triangle(QPainter& p, int tipX, int baseX, const QColor& color) {
    // A solid triangle 9 px high, its tip at tipX, its base at baseX, centred vertically.
    const int top = 5, bottom = 14, mid = 9;
    // Walking from the tip to the base lets one loop serve both directions. The two columns must
    // differ, because span is a divisor below.
    int step = tipX < baseX ? 1 : -1;
    int span = (baseX - tipX) * step;
    for (int i = 0; i <= span; ++i) {
        int x = tipX + i * step;
        // Half the height grows with the distance from the tip, rounded down: for tip 8 and base
        // 13 the span is 5, so half runs 0, 0, 1, 2, 3, 4 and the last column covers rows 5 to 13.
        int half = i * (bottom - top) / (2 * span);
        p.fillRect(x, mid - half, 1, 2 * half + 1, color);
    }
}

// dx shifts the sign down as well as right, which is what the etched forms need for their white
// copy.
void plus(QPainter& p, const QColor& color, int dx = 0) {
    p.fillRect(9 + dx, 4 + dx, 2, 12, color);
    p.fillRect(4 + dx, 9 + dx, 12, 2, color);
}

void minus(QPainter& p, const QColor& color, int dx = 0) {
    p.fillRect(4 + dx, 9 + dx, 12, 2, color);
}

QPixmap blank() {
    QPixmap pixmap(20, 20);
    // A new pixmap's pixels are uninitialised, so it is cleared before anything is painted on it.
    pixmap.fill(Qt::transparent);
    return pixmap;
}

}  // namespace

QPixmap navigatorBitmap(int resource) {
    QPixmap pixmap = blank();
    QPainter p(&pixmap);
    switch (resource) {
        case 1138:  // first: bar and left triangle
            p.fillRect(5, 5, 2, 10, kNavy);
            triangle(p, 8, 13, kNavy);
            break;
        case 1141:  // previous
            triangle(p, 7, 12, kNavy);
            break;
        case 1140:  // next
            triangle(p, 12, 7, kNavy);
            break;
        case 1139:  // last: right triangle and bar
            triangle(p, 11, 6, kNavy);
            p.fillRect(13, 5, 2, 10, kNavy);
            break;
        case 1142:
            plus(p, kGreen);
            break;
        case 1143:
            minus(p, kMaroon);
            break;
        case 1144:  // grey, etched: a white copy one pixel down and right under the grey form
            plus(p, kWhite, 1);
            plus(p, kGrey);
            break;
        case 1145:
            minus(p, kWhite, 1);
            minus(p, kGrey);
            break;
        default:
            p.end();
            return QPixmap();
    }
    (void)kInk;
    return pixmap;
}

NavigatorBar::NavigatorBar(QWidget* parent, std::function<void(int)> command)
    : QWidget(parent), command_(std::move(command)) {
    setFixedSize(kWidth, kHeight);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, palette.color(QPalette::Button));
    setPalette(palette);
    // The strip takes the focus as one control; its buttons are clicked with the mouse.
    setFocusPolicy(Qt::StrongFocus);
    static const int kBitmaps[6] = {1138, 1141, 1140, 1139, 1142, 1143};
    // What each picture button does, for a screen reader (the pictures say it to the eye).
    static const char* const kNames[6] = {
        "\xe7\xac\xac\xe4\xb8\x80\xe6\x9d\xa1\xe8\xae\xb0\xe5\xbd\x95",  // 第一条记录
        "\xe4\xb8\x8a\xe4\xb8\x80\xe6\x9d\xa1\xe8\xae\xb0\xe5\xbd\x95",  // 上一条记录
        "\xe4\xb8\x8b\xe4\xb8\x80\xe6\x9d\xa1\xe8\xae\xb0\xe5\xbd\x95",  // 下一条记录
        "\xe6\x9c\x80\xe5\x90\x8e\xe4\xb8\x80\xe6\x9d\xa1\xe8\xae\xb0\xe5\xbd\x95",  // 最后一条记录
        "\xe6\xb7\xbb\xe5\x8a\xa0\xe8\xae\xb0\xe5\xbd\x95",                          // 添加记录
        "\xe5\x88\xa0\xe9\x99\xa4\xe8\xae\xb0\xe5\xbd\x95",                          // 删除记录
    };
    for (int i = 0; i < 6; ++i) {
        auto* button = new QPushButton(this);
        button->setGeometry(i * kButtonSize, 0, kButtonSize, kButtonSize);
        button->setFocusPolicy(Qt::NoFocus);
        button->setAutoDefault(false);
        QIcon icon(navigatorBitmap(kBitmaps[i]));
        if (i == 4) icon.addPixmap(navigatorBitmap(1144), QIcon::Disabled);
        if (i == 5) icon.addPixmap(navigatorBitmap(1145), QIcon::Disabled);
        button->setIcon(icon);
        button->setIconSize(QSize(20, 20));
        button->setAccessibleName(QString::fromUtf8(kNames[i]));
        const int number = i + 1;
        connect(button, &QPushButton::clicked, this, [this, number] {
            if (command_) command_(number);
        });
        buttons_[static_cast<size_t>(i)] = button;
    }
}

void NavigatorBar::setStates(bool appendEnabled, bool deleteEnabled) {
    // Indices 4 and 5 are buttons 5 and 6.
    buttons_[4]->setEnabled(appendEnabled);
    buttons_[5]->setEnabled(deleteEnabled);
}

QPushButton* NavigatorBar::button(int number) const {
    if (number < 1 || number > 6) return nullptr;
    return buttons_[static_cast<size_t>(number - 1)];
}

}  // namespace app
