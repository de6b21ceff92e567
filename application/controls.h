// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The stock controls of the two windows (label, edit box, push button) as components, and the
// stored form of their settings.
#pragma once

#include <string>

class QWidget;

#include "component/component.h"

namespace app {

// Property block of labels and buttons, little-endian:
//
//   OFFSET  SIZE  DESCRIPTION
//        0 4 + n  caption: u32 byte length n, then n GBK bytes without terminator
//
// An empty block is an empty caption. Edit boxes store nothing (an empty block).
std::string WriteCaptionBlock(const std::string& caption);

// Ties each caption label of a window to the edit box it stands before (the nearest box to its
// right on the same line): the label becomes the box's buddy and the box takes the label's text,
// without its colon, as its name for screen readers.
void nameEditBoxesByTheirLabels(QWidget* window);
// False when the block ends early.
bool ReadCaptionBlock(const std::string& block, std::string* caption);

// The kinds "标签", "编辑框" and "按钮".
void registerStockControls();

}  // namespace app
