// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The Qt side of the cell record: pictures decoded with Qt's image readers, and text measured in
// the real screen font for the providers' default sizes.
#pragma once

#include <QImage>

#include "cell/cell.h"

namespace grid {

// Installs the Qt picture decoder for every Cell of the process (once; later calls do nothing).
void installQtPictureDecoder();
// Installs text metrics of the screen font for providers constructed afterwards (once).
void installQtTextMetrics();
// The image a picture decoded by the Qt decoder holds; nullptr for any other picture.
const QImage* qtImageOf(const Picture* picture);

}  // namespace grid
