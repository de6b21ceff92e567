// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Finding a text in the grid: the search over the table in blocks of rows, and the small find box
// that drives it.
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "binding/data_source.h"
#include "grid/grid.h"
#include "grid/grid_find.h"
#include "qtedge/qt_text.h"

namespace grid {

namespace {

// Rows read per call into the provider: large enough that a file is read in few pieces, small
// enough that a hit near the current row costs little.
constexpr int kRowsPerBlock = 4096;

// "查找" and "未找到", GBK.
constexpr char kFindCaption[] = "\xb2\xe9\xd5\xd2";
constexpr char kNotFound[] = "\xce\xb4\xd5\xd2\xb5\xbd";

char foldAscii(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool isLeadByte(char c) {
    return uint8_t(c) >= 0x81;
}

// Whether text starts with needle, both from the first byte of a character. Case is ignored in
// ASCII characters only: a double-byte character's trail byte may be the byte of a letter, and
// F1 41 is not the same character as F1 61.
bool matchesAt(std::string_view text, std::string_view needle) {
    for (size_t k = 0; k < needle.size();) {
        if (isLeadByte(needle[k]) && k + 1 < needle.size()) {
            if (text[k] != needle[k] || text[k + 1] != needle[k + 1]) return false;
            k += 2;
        } else {
            if (foldAscii(text[k]) != foldAscii(needle[k])) return false;
            ++k;
        }
    }
    return true;
}

}  // namespace

bool containsText(std::string_view text, std::string_view needle) {
    if (needle.empty() || needle.size() > text.size()) return false;
    // Only from the first byte of a character: a trail byte that happens to be an ASCII letter
    // never starts a match, and a needle of whole characters then ends on a whole one too.
    for (size_t at = 0; at + needle.size() <= text.size();) {
        if (matchesAt(text.substr(at), needle)) return true;
        at += isLeadByte(text[at]) && at + 1 < text.size() ? 2 : 1;
    }
    return false;
}

bool Grid::FindNext(const std::string& needle) {
    binding::DataSource* ds = dataSource();
    if (!isBound() || needle.empty()) return false;
    binding::Provider* provider = ds->provider();
    const GridGeometry g = cellGeometry();
    const int fr = g.fixedRows(), fc = g.fixedColumns(), nr = g.rows(), nc = g.columns();
    if (nr <= fr || nc <= fc) return false;
    const int current = std::clamp(std::min(anchorRow_, endRow_), fr, nr - 1);
    const int scrolled = nr - fr;
    std::vector<std::string> texts;
    // The rows after the current one, round to the current one itself, block by block.
    for (int done = 0; done < scrolled;) {
        const int first = fr + (current - fr + 1 + done) % scrolled;
        const int count = std::min({kRowsPerBlock, scrolled - done, nr - first});
        if (!provider->ReadRowTexts(first, count, &texts)) return false;
        const int got = int(std::min<size_t>(texts.size() / size_t(nc), size_t(count)));
        for (int i = 0; i < got; ++i)
            for (int c = fc; c < nc; ++c)
                if (containsText(texts[size_t(i) * size_t(nc) + size_t(c)], needle)) {
                    saveSelection();
                    SetCurrentCell(first + i, c, false, true, true);
                    raiseSelectionEvents();
                    return true;
                }
        done += count;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// The find box

FindBox::FindBox(Grid* grid)
    : QDialog(grid->window(), Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      grid_(grid) {
    setWindowTitle(platform::fromGbk(kFindCaption));
    setFont(grid->window()->font());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(4);
    text_ = new QLineEdit(this);
    text_->setMinimumWidth(200);
    status_ = new QLabel(this);
    // Room for "未找到" from the start, and a box that keeps its size: nothing in it to resize.
    status_->setText(platform::fromGbk(kNotFound));
    status_->setMinimumHeight(status_->sizeHint().height());
    status_->clear();
    layout->addWidget(text_);
    layout->addWidget(status_);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    connect(text_, &QLineEdit::returnPressed, this, [this] { findNext(); });
    connect(text_, &QLineEdit::textEdited, status_, &QLabel::clear);
    setAttribute(Qt::WA_DeleteOnClose);
}

void FindBox::findNext() {
    if (!grid_) return;
    const std::string needle = platform::toGbk(text_->text());
    grid_->lastFind_ = needle;
    if (needle.empty()) return;
    status_->setText(grid_->FindNext(needle) ? QString() : platform::fromGbk(kNotFound));
}

void FindBox::setText(const std::string& gbk) {
    text_->setText(platform::fromGbk(gbk));
}

void FindBox::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F3 && event->modifiers() == Qt::NoModifier) {
        findNext();
        return;
    }
    QDialog::keyPressEvent(event);
}

void FindBox::hideEvent(QHideEvent* event) {
    QDialog::hideEvent(event);
    // Without a window manager nobody hands the activation back to the grid's window: the keys
    // would then reach it without the window's own rules (Escape, Tab, Ctrl+F) seeing them.
    const QWidget* active = QApplication::activeWindow();
    if (!grid_ || (active && active != this)) return;
    QWidget* top = grid_->window();
    if (top->isVisible() && top->isEnabled()) top->activateWindow();
}

QDialog* Grid::findBox() const {
    return find_.data();
}

void Grid::openFind() {
    if (!find_) {
        auto* box = new FindBox(this);
        box->setText(lastFind_);
        find_ = box;
        // Beside the grid's window rather than over the cells it is looking through; over its
        // right edge only when the screen has no room beside it.
        const QRect frame = window()->frameGeometry();
        box->adjustSize();
        int x = frame.right() + 8;
        if (const QScreen* screen = window()->screen();
            screen && x + box->frameGeometry().width() > screen->geometry().right())
            x = frame.right() - box->frameGeometry().width();
        box->move(x, frame.top() + frame.height() / 3);
    }
    find_->show();
    find_->raise();
    find_->activateWindow();
    static_cast<FindBox*>(find_.data())->focusText();
}

void Grid::findAgain() {
    if (lastFind_.empty()) {
        openFind();
        return;
    }
    if (FindNext(lastFind_)) {
        if (find_) static_cast<FindBox*>(find_.data())->showStatus(false);
        return;
    }
    openFind();
    static_cast<FindBox*>(find_.data())->showStatus(true);
}

void FindBox::focusText() {
    text_->setFocus(Qt::OtherFocusReason);
    text_->selectAll();
}

void FindBox::showStatus(bool notFound) {
    status_->setText(notFound ? platform::fromGbk(kNotFound) : QString());
}

}  // namespace grid
