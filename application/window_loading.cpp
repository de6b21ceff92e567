// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Window loading and closing: a template turned into a live window (components, binding,
// stacking, the window's first events, the modal loop), and the way back: the closing events,
// re-enabling what a modal window disabled, destroying, and handing the activation on.
#include <QApplication>
#include <QEventLoop>
#include <QFont>
#include <QTimer>
#include <QWidget>

#include <algorithm>

#include "application/application.h"
#include "application/controls.h"
#include "application/message_box.h"
#include "application/templates.h"
#include "application/window.h"

namespace app {

Window* Application::loadedWindow(uint32_t windowId) const {
    auto it = windows_.find(windowId);
    return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<Window*> Application::loadedWindows() const {
    std::vector<Window*> out;
    for (const auto& [id, window] : windows_)
        if (window) out.push_back(window.get());
    return out;
}

bool Application::LoadWindow(uint32_t windowId, std::optional<uint32_t> parentWindowId,
                             bool modal) {
    // 1.
    const WindowTemplate* tmpl = findTemplate(windowId);
    if (!tmpl) return false;
    // 2. Already loaded: only bring it forward.
    if (Window* open = loadedWindow(windowId); open && open->widget()) {
        QWidget* w = open->widget();
        if (w->isMinimized())
            w->showNormal();
        else {
            w->raise();
            w->activateWindow();
        }
        return true;
    }
    // 3.
    Window* parent = nullptr;
    if (!modal && parentWindowId) {
        parent = loadedWindow(*parentWindowId);
        if (!parent) return false;
    }
    // 4.
    dispatchPending();
    // 5. The window itself. Modal windows without parent have the hidden owner, so no taskbar
    // button of their own.
    QWidget* owner = parent ? parent->widget() : (modal ? hiddenOwner() : nullptr);
    auto window = std::make_unique<Window>(this, *tmpl, owner);
    window->hasParent = parent != nullptr;
    Window* w = window.get();
    QWidget* top = w->widget();
    QFont font(QString::fromUtf8("\xe5\xae\x8b\xe4\xbd\x93"));  // 宋体, the default GUI font
    font.setPixelSize(12);
    top->setFont(font);
    top->setWindowIcon(defaultIcon());
    // 6. Components in reverse template order.
    for (size_t i = tmpl->components.size(); i-- > 1;) {
        const ComponentTemplate& entry = tmpl->components[i];
        const ComponentFactory* factory = ComponentRegistry::instance().factory(entry.kind);
        std::unique_ptr<Component> component;
        if (factory) component = (*factory)(CreateContext{entry, w, w->clientArea(), windowId});
        if (!component) return false;  // the window goes with `window`, never shown
        if (QWidget* cw = component->widget()) {
            cw->hide();
            if (entry.flags & kFlagDisabled) cw->setEnabled(false);
        }
        w->setComponent(i, std::move(component));
    }
    windows_[windowId] = std::move(window);
    // 7. Stacking in template order: the first entry ends up on top.
    std::vector<Component*> live = w->liveComponents();
    for (size_t i = live.size(); i-- > 1;)
        if (QWidget* cw = live[i]->widget()) cw->raise();
    // 8. BINDING without a name, last entry first.
    for (size_t i = live.size(); i-- > 0;)
        if (w->isLive(live[i])) live[i]->onBinding(nullptr);
    // 9.
    for (Component* c : w->liveComponents())
        c->onAllCreated();
    for (Component* c : w->liveComponents()) {
        if (c == w) continue;
        QWidget* cw = c->widget();
        if (!cw) continue;
        cw->setVisible(c->isVisual() && (c->templateFlags() & kFlagVisible));
    }
    nameEditBoxesByTheirLabels(top);
    dispatchPending();
    // 10. Created, then the two events after it.
    const uint32_t self = tmpl->components.front().id;
    FireEvent(windowId, self, kEventCreated);
    if (!loadedWindow(windowId)) return true;
    FireEvent(windowId, self, kEventAfterCreated);
    if (!loadedWindow(windowId)) return true;
    FireEvent(windowId, self, kEventAfterCreatedLast);
    if (!loadedWindow(windowId)) return true;
    // 11.
    const bool visible = tmpl->components.front().flags & kFlagVisible;
    if (visible) {
        top->show();
        top->raise();
        top->activateWindow();
    }
    // 12. Modal: every other loaded window without parent is disabled.
    if (modal) {
        w->modal = true;
        for (Window* other : loadedWindows()) {
            if (other == w || other->hasParent) continue;
            w->disabledWindows.push_back({other->windowId(), other->widget()->isEnabled()});
            other->widget()->setEnabled(false);
        }
    }
    // 13. Loading finished, last entry first; the focus goes back where it was.
    QWidget* focus = QApplication::focusWidget();
    live = w->liveComponents();
    for (size_t i = live.size(); i-- > 0;)
        if (w->isLive(live[i])) live[i]->onLoadFinished();
    if (focus && QApplication::focusWidget() != focus) focus->setFocus();
    if (visible && top->isActiveWindow()) w->restoreFocus();
    // 14. The modal loop.
    if (visible && modal && loadedWindow(windowId)) {
        const uint32_t saved = modalWaitingFor_;
        modalWaitingFor_ = windowId;
        QEventLoop loop;
        loops_.push_back(&loop);
        while (loadedWindow(windowId) && !quitRequested_)
            loop.exec();
        loops_.erase(std::find(loops_.begin(), loops_.end(), &loop));
        modalWaitingFor_ = saved;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Closing and activation

bool Application::requestClose(Window* window) {
    if (!window || window->closing) return true;
    const uint32_t id = window->windowId();
    const uint32_t self = window->id();
    bool answer = true;
    if (FireEvent(id, self, kEventCloseRequest, {}, &answer) && !answer) return false;
    if (!loadedWindow(id)) return true;
    answer = true;
    if (FireEvent(id, self, kEventCloseQuery, {}, &answer) && !answer) return false;
    if (!loadedWindow(id)) return true;
    window->closing = true;
    if (window->modal) {
        for (auto [otherId, wasEnabled] : window->disabledWindows)
            if (Window* other = loadedWindow(otherId)) other->widget()->setEnabled(wasEnabled);
        window->disabledWindows.clear();
    }
    // Destroying waits until the event that asked for it has been handled: the control it came
    // from is one of the window's own.
    QTimer::singleShot(0, this, [this, id] { destroyWindow(id); });
    return true;
}

void Application::destroyWindow(uint32_t windowId) {
    Window* window = loadedWindow(windowId);
    if (!window) return;
    for (Component* c : window->liveComponents())
        if (window->isLive(c)) c->onWindowClosing();
    FireEvent(windowId, window->id(), kEventDestroying);
    window = loadedWindow(windowId);
    if (!window) return;
    window->widget()->hide();
    window->destroyComponents();
    std::unique_ptr<Window> gone = std::move(windows_[windowId]);
    windows_.erase(windowId);
    gone.reset();
    // The modal loop waiting for this window ends.
    if (modalWaitingFor_ == windowId && !loops_.empty()) loops_.back()->exit(0);
    if (quitWhenLastWindowCloses_ && windows_.empty()) postQuit(0);
    // Give the activation to a window that is still there.
    for (Window* w : loadedWindows())
        if (w->modal && w->widget()->isVisible() && w->widget()->isEnabled()) {
            w->widget()->activateWindow();
            return;
        }
    for (Window* w : loadedWindows())
        if (w->widget()->isVisible() && w->widget()->isEnabled()) {
            w->widget()->activateWindow();
            return;
        }
}

void Application::activateModalInstead() {
    for (Window* w : loadedWindows()) {
        QWidget* top = w->widget();
        if (w->modal && !w->hasParent && top->isVisible() && top->isEnabled()) {
            top->raise();
            top->activateWindow();
            return;
        }
    }
}

}  // namespace app
