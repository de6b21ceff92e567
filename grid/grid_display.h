// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// How the cell record's stored forms show in Qt: its colour words, its texts, the header font.
// Shared by the grid's painting and its cell editor.
#pragma once

#include <QColor>
#include <QFont>
#include <QRect>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <string>

#include "cell/cell.h"
#include "grid/grid_layout.h"
#include "qtedge/qt_text.h"

namespace grid {

// Header font height, 0.1 mm.
inline constexpr int kHeaderFontHeight = 40;

// A stored colour word: red in the low byte, then green, then blue.
inline QColor fromColorRef(uint32_t c) {
    return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}

// Stored texts use CR LF between lines; the editor and Qt's text layout use LF.
inline QString displayString(const std::string& gbk) {
    QString s = platform::fromGbk(gbk);
    s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    s.replace(QChar('\r'), QChar('\n'));
    return s;
}

// The cell sizes were made for faces whose ascent and descent add up to the font height asked
// for (em pixels), 86 % of it above the baseline. The CJK faces installed here reserve half as
// much again for their line, so text is placed from the height asked for, not from the face's own
// ascent, which would push it down and cut its descenders at the cell's edge.
inline int textAscent(int em) {
    return (em * 86 + 99) / 100;
}

// The baseline of a single line in r for a vertical alignment (Qt::AlignTop, VCenter or Bottom).
inline int lineBaseline(const QRect& r, int vAlign, int em) {
    if (vAlign == Qt::AlignVCenter) return r.top() + (r.height() - em) / 2 + textAscent(em);
    if (vAlign == Qt::AlignBottom) return r.bottom() + 1 - (em - textAscent(em));
    return r.top() + textAscent(em);
}

// The font of the title row and the number column at the given layout.
inline QFont headerFont(const GridLayout& layout) {
    QFont f(platform::fromGbk(kDefaultFontFace));
    f.setPixelSize(std::max(1, layout.toDeviceY(kHeaderFontHeight)));
    return f;
}

}  // namespace grid
