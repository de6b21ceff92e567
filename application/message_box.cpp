// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "application/message_box.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QSpacerItem>

#include <algorithm>

#include "application/program_icon.h"
#include "qtedge/qt_text.h"

namespace app {

namespace {

// The room a window manager takes in a caption bar for its icon and the minimise and close boxes,
// and the narrowest box that still looks like one.
constexpr int kCaptionButtonsRoom = 120;
constexpr int kMinimumBoxWidth = 200;

QString DisplayText(const std::string& gbk) {
    QString text = platform::fromGbk(gbk);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return text;
}

// A box as narrow as its text leaves the window manager no room for the caption beside its
// buttons: a strut across the box's layout keeps it wide enough for both.
void KeepCaptionVisible(QMessageBox* box) {
    auto* grid = qobject_cast<QGridLayout*>(box->layout());
    if (!grid) return;
    QFont captionFont = box->font();
    captionFont.setBold(true);
    const int caption = QFontMetrics(captionFont).horizontalAdvance(box->windowTitle());
    const int width = std::max(kMinimumBoxWidth, caption + kCaptionButtonsRoom);
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Fixed, QSizePolicy::Minimum),
                  grid->rowCount(), 0, 1, grid->columnCount());
}

}  // namespace

QMessageBox* buildMessageBox(const std::string& text, const std::string& caption, uint32_t style,
                             QWidget* owner) {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (style & kStyleIconMask) {
        case 0x10:
            icon = QMessageBox::Critical;
            break;
        case 0x20:
            icon = QMessageBox::Question;
            break;
        case 0x30:
            icon = QMessageBox::Warning;
            break;
        case 0x40:
            icon = QMessageBox::Information;
            break;
        default:
            break;
    }
    using B = QMessageBox::StandardButton;
    QList<B> buttons;
    switch (style & kStyleButtonsMask) {
        case 1:
            buttons = {B::Ok, B::Cancel};
            break;
        case 2:
            buttons = {B::Abort, B::Retry, B::Ignore};
            break;
        case 3:
            buttons = {B::Yes, B::No, B::Cancel};
            break;
        case 4:
            buttons = {B::Yes, B::No};
            break;
        case 5:
            buttons = {B::Retry, B::Cancel};
            break;
        // Cancel, Try again, Continue: the last two answer outside the result list (0).
        case 6:
            buttons = {B::Cancel, B::RestoreDefaults, B::Apply};
            break;
        default:
            buttons = {B::Ok};
            break;
    }
    auto* box = new QMessageBox(icon, DisplayText(caption), DisplayText(text),
                                QMessageBox::NoButton, owner);
    // Plain text buttons: the desktop style would put its own pictures on OK, Cancel and the
    // rest, and a box of style 0 shows no picture at all.
    for (B b : buttons)
        box->addButton(b)->setIcon(QIcon());
    if ((style & kStyleButtonsMask) == 6) {
        box->button(B::RestoreDefaults)->setText(QString::fromUtf8("\xe9\x87\x8d\xe8\xaf\x95"));
        box->button(B::Apply)->setText(QString::fromUtf8("\xe7\xbb\xa7\xe7\xbb\xad"));
    }
    const size_t defaultIndex = (style & kStyleDefaultMask) >> 8;
    if (defaultIndex < static_cast<size_t>(buttons.size()))
        box->setDefaultButton(buttons[static_cast<qsizetype>(defaultIndex)]);
    else
        box->setDefaultButton(buttons.front());
    // Escape and the close box answer Cancel when there is one, and OK on a box with OK alone.
    if (buttons.contains(B::Cancel))
        box->setEscapeButton(B::Cancel);
    else if (buttons.size() == 1)
        box->setEscapeButton(buttons.front());
    // A screen reader reads the box by its caption and its text.
    box->setAccessibleName(DisplayText(caption));
    box->setAccessibleDescription(DisplayText(text));
    KeepCaptionVisible(box);
    // Task-modal and system-modal alike: no window of the program takes input meanwhile.
    box->setWindowModality((style & (kStyleTaskModal | kStyleSystemModal)) ? Qt::ApplicationModal
                                                                           : Qt::WindowModal);
    return box;
}

int messageBoxResult(QMessageBox* box) {
    using B = QMessageBox::StandardButton;
    QAbstractButton* clicked = box->clickedButton();
    switch (clicked ? box->standardButton(clicked) : B::NoButton) {
        case B::Ok:
            return 0;
        case B::Cancel:
            return 1;
        case B::Abort:
            return 2;
        case B::Retry:
            return 3;
        case B::Ignore:
            return 4;
        case B::Yes:
            return 5;
        case B::No:
            return 6;
        default:
            return 0;
    }
}

int QtMessageBoxPresenter::show(const std::string& text, const std::string& caption, uint32_t style,
                                QWidget* owner) {
    // The box takes the activation from the window the user was in. The desktop hands it back
    // when an owner-less box closes only if a window manager runs; without one the keyboard
    // would reach no window of the program until something else activated one.
    QPointer<QWidget> previous = QApplication::activeWindow();
    QMessageBox* box = buildMessageBox(text, caption, style, owner);
    box->setWindowIcon(defaultIcon());
    box->exec();
    const int result = messageBoxResult(box);
    delete box;
    if (previous && previous->isVisible() && previous->isEnabled()) previous->activateWindow();
    return result;
}

QIcon defaultIcon() {
    static QIcon icon = [] {
        QIcon made;
        for (int size : {16, 32, 48})
            made.addPixmap(QPixmap::fromImage(programIconImage(size)));
        return made;
    }();
    return icon;
}

}  // namespace app
