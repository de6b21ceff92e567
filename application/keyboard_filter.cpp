// The keyboard rule every window shares: Tab and Shift+Tab move the focus through the tab order,
// Escape asks the window to close, unless the focused component claims the key for itself.
#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

#include "application/application.h"
#include "application/window.h"

namespace app {

bool Application::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    // Only the first delivery, to the focused control (or the window without one).
    QWidget* focus = QApplication::focusWidget();
    if (focus ? widget != focus : !widget->isWindow()) return false;
    auto* top = qobject_cast<WindowWidget*>(widget->window());
    if (!top || !top->owner()) return false;
    return handleKey(top->owner(), static_cast<QKeyEvent*>(event));
}

bool Application::handleKey(Window* window, QKeyEvent* event) {
    const int key = event->key();
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    const bool tab = key == Qt::Key_Tab && !(mods & (Qt::ControlModifier | Qt::AltModifier));
    const bool backtab =
        key == Qt::Key_Backtab || (key == Qt::Key_Tab && (mods & Qt::ShiftModifier));
    const bool escape = key == Qt::Key_Escape && mods == Qt::NoModifier;
    if (!tab && !backtab && !escape) return false;
    if (Component* c = window->componentOfWidget(QApplication::focusWidget()))
        if (c->claimsKey(key, static_cast<int>(event->modifiers()))) return false;
    if (escape) {
        requestClose(window);
        return true;
    }
    window->moveFocus(backtab || (mods & Qt::ShiftModifier));
    return true;
}

}  // namespace app
