// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// make_icons: writes the program's icon into a hicolor icon tree at build time, from the picture
// the windows show.
//
//   make_icons DIR    makes DIR/hicolor/NxN/apps/staff-register.png (16, 32, 48, 128, 256)
//                     and DIR/hicolor/scalable/apps/staff-register.svg
#include <QDir>
#include <QString>

#include <cstdio>
#include <fstream>

#include "application/program_icon.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_icons DIR\n");
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]) + QStringLiteral("/hicolor/");
    for (int size : {16, 32, 48, 128, 256}) {
        const QString dir = root + QStringLiteral("%1x%1/apps").arg(size);
        if (!QDir().mkpath(dir) ||
            !app::programIconImage(size).save(dir + QStringLiteral("/staff-register.png"))) {
            std::fprintf(stderr, "make_icons: cannot write %s\n", qPrintable(dir));
            return 1;
        }
    }
    const QString dir = root + QStringLiteral("scalable/apps");
    std::ofstream svg;
    if (QDir().mkpath(dir))
        svg.open((dir + QStringLiteral("/staff-register.svg")).toStdString(), std::ios::binary);
    svg << app::programIconSvg();
    svg.close();
    if (!svg) {
        std::fprintf(stderr, "make_icons: cannot write %s\n", qPrintable(dir));
        return 1;
    }
    return 0;
}
