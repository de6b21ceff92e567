// The stock controls of the two windows (label, edit box, push button) as components, and the
// stored form of their settings.
#pragma once

#include <string>

#include "component/component.h"

namespace app {

// Property block of labels and buttons, little-endian:
//
//   OFFSET  SIZE  DESCRIPTION
//        0 4 + n  caption: u32 byte length n, then n GBK bytes without terminator
//
// An empty block is an empty caption. Edit boxes store nothing (an empty block).
std::string WriteCaptionBlock(const std::string& caption);
// False when the block ends early.
bool ReadCaptionBlock(const std::string& block, std::string* caption);

// The kinds "标签", "编辑框" and "按钮".
void registerStockControls();

}  // namespace app
