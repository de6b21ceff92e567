// How the cell record's stored forms show in Qt: its colour words, its texts, the header font.
// Shared by the grid's painting and its cell editor.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <string>

#include "grid/cell.h"
#include "grid/grid_layout.h"
#include "platform/qt_text.h"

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

// The font of the title row and the number column at the given layout.
inline QFont headerFont(const GridLayout& layout) {
    QFont f(platform::fromGbk(kDefaultFontFace));
    f.setPixelSize(std::max(1, layout.toDeviceY(kHeaderFontHeight)));
    return f;
}

}  // namespace grid
