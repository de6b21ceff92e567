// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The dialog that asks for a database's access password ("密码输入"), and the engine's prompt
// interface on top of it. Up to three entries; from the second one on the dialog says how many
// remain.
#pragma once

#include <QDialog>

#include <string>

#include "engine/database.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace app {

class PasswordDialog : public QDialog {
    Q_OBJECT
  public:
    // attempt counts from 0; from 1 on the retry line shows 3 - attempt remaining entries.
    PasswordDialog(int attempt, QWidget* owner = nullptr);
    // Overwrites the entered text with spaces so it does not linger in the widget's memory.
    ~PasswordDialog() override;

    QLineEdit* edit() const { return edit_; }
    QLabel* retryLine() const { return retry_; }
    QPushButton* confirmButton() const { return confirm_; }
    QPushButton* cancelButton() const { return cancel_; }
    // The entered text as GBK.
    std::string password() const;

  private:
    QLineEdit* edit_;
    QLabel* retry_;
    QPushButton* confirm_;
    QPushButton* cancel_;
};

// engine::PasswordPrompt through PasswordDialog: modal, on the user-interface thread.
class DialogPasswordPrompt : public engine::PasswordPrompt {
  public:
    bool askPassword(int attempt, int remaining, std::string* password) override;
};

}  // namespace app
