// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The keyboard rule every window shares: Tab and Shift+Tab move the focus through the tab order,
// Escape asks the window to close, unless the focused component claims the key for itself; Ctrl+F
// and F3 find in the window's grid.
#include <QApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QWidget>

#include "application/application.h"
#include "application/window.h"
#include "grid/grid.h"
#include "grid/grid_component.h"

namespace app {

bool Application::eventFilter(QObject* watched, QEvent* event) {
    // Which control an input method is composing in: its Tab and Escape are the input method's.
    if (event->type() == QEvent::InputMethod && watched->isWidgetType()) {
        const bool composing = !static_cast<QInputMethodEvent*>(event)->preeditString().isEmpty();
        if (composing)
            composing_ = static_cast<QWidget*>(watched);
        else if (composing_ == watched)
            composing_ = nullptr;
        return false;
    }
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    if (composing_ && composing_ == widget && composing_->hasFocus()) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // The input method passed the key on: during its composition it moves nothing.
        if (key == Qt::Key_Escape || key == Qt::Key_Tab || key == Qt::Key_Backtab) return true;
    }
    // Only the first delivery, to the focused control (or the window without one). Without a
    // window manager keys can reach a window that is not active (the X focus follows the
    // pointer): then its own focused control is the first to get them.
    QWidget* focus = QApplication::focusWidget();
    if (!focus) focus = widget->window()->focusWidget();
    if (focus ? widget != focus : !widget->isWindow()) return false;
    auto* top = qobject_cast<WindowWidget*>(widget->window());
    if (!top || !top->owner()) return false;
    return handleKey(top->owner(), static_cast<QKeyEvent*>(event), focus);
}

bool Application::handleKey(Window* window, QKeyEvent* event, QWidget* focus) {
    const int key = event->key();
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    const bool tab = key == Qt::Key_Tab && !(mods & (Qt::ControlModifier | Qt::AltModifier));
    const bool backtab =
        key == Qt::Key_Backtab || (key == Qt::Key_Tab && (mods & Qt::ShiftModifier));
    const bool escape = key == Qt::Key_Escape && mods == Qt::NoModifier;
    const bool find = key == Qt::Key_F && mods == Qt::ControlModifier;
    const bool again = key == Qt::Key_F3 && mods == Qt::NoModifier;
    if (find || again) return findInWindow(window, again);
    if (!tab && !backtab && !escape) return false;
    if (Component* c = window->componentOfWidget(focus))
        if (c->claimsKey(key, static_cast<int>(event->modifiers()))) return false;
    if (escape) {
        requestClose(window);
        return true;
    }
    window->moveFocus(backtab || (mods & Qt::ShiftModifier));
    return true;
}

bool Application::findInWindow(Window* window, bool again) {
    // The window's grid that shows its cells; a window without one keeps the keys as they were.
    for (Component* c : window->liveComponents()) {
        auto* view = dynamic_cast<grid::GridComponent*>(c);
        if (!view || !view->grid()->showsCells() || view->grid()->editor()) continue;
        if (again)
            view->grid()->findAgain();
        else
            view->grid()->openFind();
        return true;
    }
    return false;
}

}  // namespace app
