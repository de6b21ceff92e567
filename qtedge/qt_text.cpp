// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "qtedge/qt_text.h"

#include <QFont>
#include <QFontDatabase>
#include <QStringList>

#include "text/text.h"

namespace platform {

QString fromGbk(std::string_view gbk) {
    std::string utf8 = gbkToUtf8(gbk);
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string toGbk(const QString& text) {
    QByteArray utf8 = text.toUtf8();
    return utf8ToGbk(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

void installFontSubstitutions() {
    static bool done = false;
    if (done) return;
    done = true;
    // The order is the preference: Qt tries substitutes from the front, so the faces named here
    // come before whatever else is installed.
    QStringList faces = {"Noto Serif CJK SC", "AR PL UMing CN", "Noto Sans CJK SC"};
    // Any other installed face that writes Simplified Chinese, as a last resort.
    for (const QString& family : QFontDatabase::families(QFontDatabase::SimplifiedChinese))
        if (!faces.contains(family)) faces << family;
    const QString names[] = {QString::fromUtf8("宋体"), QStringLiteral("SimSun"),
                             QString::fromUtf8("新宋体"), QStringLiteral("NSimSun")};
    for (const QString& name : names)
        QFont::insertSubstitutions(name, faces);
}

}  // namespace platform
