// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The platform message box: buttons and icon from the style value, as the reference platform
// defines them, and the pressed button as a result code.
#pragma once

#include <QIcon>

#include "application/application.h"

class QMessageBox;

namespace app {

// Style bits of the reference platform's message box.
inline constexpr uint32_t kStyleButtonsMask = 0x0000000F;  // 0 OK .. 6 Cancel/Try again/Continue
inline constexpr uint32_t kStyleIconMask = 0x000000F0;     // 0x10 error .. 0x40 information
inline constexpr uint32_t kStyleDefaultMask = 0x00000F00;  // default button 1..4
inline constexpr uint32_t kStyleErrorIcon = 0x10;
inline constexpr uint32_t kStyleSystemModal = 0x1000;
inline constexpr uint32_t kStyleTaskModal = 0x2000;

// Builds the box for a style (the caller owns and runs it).
QMessageBox* buildMessageBox(const std::string& text, const std::string& caption, uint32_t style,
                             QWidget* owner);
// The result code of the button that closed a box built by buildMessageBox.
int messageBoxResult(QMessageBox* box);

class QtMessageBoxPresenter : public MessageBoxPresenter {
  public:
    int show(const std::string& text, const std::string& caption, uint32_t style,
             QWidget* owner) override;
};

// The program icon "DEFAULT_ICON" for windows and boxes (16, 32 and 48 pixels).
QIcon defaultIcon();

}  // namespace app
