// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "application/password_dialog.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <cstdio>

#include "application/texts.h"
#include "qtedge/qt_text.h"

namespace app {

// Asks for the password in a fixed-size modal dialog and hands the entry on as GBK. The confirm
// and cancel buttons go straight to accept and reject, and askPassword reads the outcome from exec
// to tell an entry from a refusal. Each call builds a new dialog, so no text carries over between
// attempts, and the attempt number alone decides whether the retry line shows.
PasswordDialog::PasswordDialog(int attempt, QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setWindowTitle(platform::fromGbk(texts::kPasswordCaption));
    setWindowModality(Qt::ApplicationModal);
    setFixedSize(300, 132);

    auto* prompt = new QLabel(platform::fromGbk(texts::kPasswordPrompt), this);
    prompt->setGeometry(12, 10, 276, 20);
    edit_ = new QLineEdit(this);
    edit_->setEchoMode(QLineEdit::Password);
    edit_->setGeometry(12, 34, 276, 24);
    retry_ = new QLabel(this);
    retry_->setGeometry(12, 62, 276, 20);
    if (attempt > 0) {
        char line[128];
        // The retry text is the format string, so it must take exactly one int; snprintf cuts a
        // line longer than 127 bytes.
        std::snprintf(line, sizeof line, texts::kPasswordRetry, 3 - attempt);
        retry_->setText(platform::fromGbk(line));
    } else {
        retry_->hide();
    }
    confirm_ = new QPushButton(platform::fromGbk(texts::kPasswordConfirm), this);
    confirm_->setGeometry(112, 94, 84, 26);
    confirm_->setDefault(true);
    cancel_ = new QPushButton(platform::fromGbk(texts::kPasswordCancel), this);
    cancel_->setGeometry(204, 94, 84, 26);
    connect(confirm_, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    edit_->setFocus();
}

PasswordDialog::~PasswordDialog() {
    edit_->setText(QString(edit_->text().size(), QLatin1Char(' ')));
    edit_->clear();
}

std::string PasswordDialog::password() const {
    return platform::toGbk(edit_->text());
}

// False means the user dismissed the dialog, and *password is then left as it was. An empty entry
// that is confirmed still returns true.
bool DialogPasswordPrompt::askPassword(int attempt, int remaining, std::string* password) {
    (void)remaining;
    // From here on the process holds a password: a core dump would carry copies of it, and a
    // process that cannot dump also keeps other users' debuggers out.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // The empty braces zero both the soft and the hard limit; like the dumpable flag, this
    // outlasts the dialog, even a cancelled one.
    struct rlimit none {};
    setrlimit(RLIMIT_CORE, &none);
    PasswordDialog dialog(attempt, QApplication::activeWindow());
    if (dialog.exec() != QDialog::Accepted) return false;
    *password = dialog.password();
    return true;
}

}  // namespace app
