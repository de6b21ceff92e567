// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The program's icon "DEFAULT_ICON": one picture, drawn into the windows' icons and written out
// as the desktop's icon files (PNG at any size, SVG), so that the taskbar, the menu and the
// caption all show the same thing.
#pragma once

#include <QImage>

#include <string>

namespace app {

// The picture at size x size pixels, antialiased, on a transparent background.
QImage programIconImage(int size);

// The same picture as an SVG document (32 x 32 user units).
std::string programIconSvg();

}  // namespace app
