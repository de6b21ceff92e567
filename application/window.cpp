// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "application/window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <memory>
#include <optional>

#include "application/application.h"
#include "qtedge/qt_text.h"
#include "qtedge/qt_window_frame.h"

namespace app {

namespace {

// The reference platform's fixed frame: 8 px at the sides and bottom, 31 px caption and top edge.
constexpr int kFrameWidth = 16;
constexpr int kFrameHeight = 39;

}  // namespace

WindowWidget::WindowWidget(Window* window, QWidget* owner)
    // An owned window is a transient of its owner on X, which only dialog-type windows get:
    // that is what keeps it off the taskbar and above its owner.
    : QWidget(owner, (owner ? Qt::Dialog : Qt::Window) | Qt::CustomizeWindowHint |
                         Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      window_(window) {}

void WindowWidget::centreFrameWhenKnown() {
    // A window manager frames the window some time after it is first shown, and says so on the
    // window itself; Qt tells no one when that happens, and a busy Qt can go on for seconds
    // reporting the window unframed. Look every 25 ms, asking the manager's own word first, and
    // put the client area where the frame is centred whenever it is not (a few times at most,
    // should the platform never put it exactly there), until it has held for 100 ms; without a
    // frame, stop after five seconds (no window manager, or one too busy to frame it by then).
    if (centring_) return;
    centring_ = new QTimer(this);
    centring_->setInterval(25);
    auto looks = std::make_shared<int>(0);
    auto held = std::make_shared<int>(0);
    auto moves = std::make_shared<int>(0);
    connect(centring_, &QTimer::timeout, this, [this, looks, held, moves] {
        QRect frame = frameGeometry();
        if (QWindow* handle = windowHandle()) {
            if (const std::optional<QMargins> edges = platform::frameExtents(*handle);
                edges && !edges->isNull())
                frame = geometry().marginsAdded(*edges);
        }
        const QScreen* screen = this->screen();
        if (frame != geometry() && screen) {
            const QRect area = screen->geometry();
            const QPoint centred(area.left() + (area.width() - frame.width()) / 2,
                                 area.top() + (area.height() - frame.height()) / 2);
            if (frame.topLeft() != centred && *moves < 5 && windowHandle()) {
                windowHandle()->setPosition(centred + (geometry().topLeft() - frame.topLeft()));
                ++*moves;
                *held = 0;
            } else if (++*held >= 4) {
                centring_->stop();
            }
        } else if (++*looks >= 200) {
            centring_->stop();
        }
    });
    centring_->start();
}

bool WindowWidget::centring() const {
    return centring_ && centring_->isActive();
}

void WindowWidget::closeEvent(QCloseEvent* event) {
    // The window goes through the Application's closing steps; Qt must not hide or delete it.
    event->ignore();
    if (!window_ || !isEnabled()) return;
    window_->application()->requestClose(window_);
}

bool WindowWidget::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::WindowActivate:
            if (window_ && !isEnabled()) {
                window_->application()->activateModalInstead();
                return true;
            }
            break;
        case QEvent::WindowDeactivate:
            if (window_) window_->rememberFocus();
            break;
        case QEvent::Show:
            centreFrameWhenKnown();
            break;
        default:
            break;
    }
    bool handled = QWidget::event(event);
    if (event->type() == QEvent::WindowActivate && window_) window_->restoreFocus();
    return handled;
}

Window::Window(Application* application, const WindowTemplate& tmpl, QWidget* owner)
    : Component(CreateContext{tmpl.components.front(), this, nullptr, tmpl.windowId}),
      application_(application),
      template_(&tmpl),
      widget_(new WindowWidget(this, owner)),
      components_(tmpl.components.size()) {
    setWidget(widget_);
    const ComponentTemplate& self = tmpl.components.front();
    const QSize client(std::max(0, self.geometry.width - kFrameWidth),
                       std::max(0, self.geometry.height - kFrameHeight));
    widget_->setFixedSize(client);
    widget_->setWindowTitle(QString());
    // Qt puts the program's name into a caption left empty; a zero-width space keeps the
    // caption bar as blank as the template asks while the window's own title stays "".
    widget_->winId();
    if (QWindow* handle = widget_->windowHandle()) handle->setTitle(QString(QChar(0x200B)));
    widget_->setAutoFillBackground(true);
    widget_->setFocusPolicy(Qt::NoFocus);
    // The stored position is not used: the outer rectangle is centred on the screen. Until a
    // window manager frames the window (and without one) the client area goes where the
    // reference frame would put it; WindowWidget centres the real frame once it is known.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        widget_->move(area.left() + (area.width() - self.geometry.width) / 2 + kFrameWidth / 2,
                      area.top() + (area.height() - self.geometry.height) / 2 + kFrameHeight -
                          kFrameWidth / 2);
    }
    if (self.flags & kFlagDisabled) widget_->setEnabled(false);
}

Window::~Window() {
    destroyComponents();
    if (widget_) widget_->detach();
}

std::vector<Component*> Window::liveComponents() const {
    std::vector<Component*> out;
    out.push_back(const_cast<Window*>(this));
    for (size_t i = 1; i < components_.size(); ++i)
        if (components_[i]) out.push_back(components_[i].get());
    return out;
}

std::vector<binding::BindingTarget*> Window::Components() const {
    std::vector<binding::BindingTarget*> out;
    for (Component* c : liveComponents())
        out.push_back(c->bindingTarget());
    return out;
}

bool Window::isLive(const Component* component) const {
    if (component == this) return true;
    for (const auto& c : components_)
        if (c.get() == component) return true;
    return false;
}

Component* Window::componentById(uint32_t id) const {
    if (id == this->id()) return const_cast<Window*>(this);
    for (const auto& c : components_)
        if (c && c->id() == id) return c.get();
    return nullptr;
}

void Window::setComponent(size_t index, std::unique_ptr<Component> component) {
    if (index < components_.size()) components_[index] = std::move(component);
}

void Window::destroyComponents() {
    for (auto& slot : components_) {
        std::unique_ptr<Component> going = std::move(slot);
        going.reset();
    }
}

bool Window::raiseComponentEvent(Component* component, int index, const std::vector<Value>& args,
                                 bool* result) {
    return application_->FireEvent(windowId(), component->id(), index, args, result);
}

std::vector<Component*> Window::focusCandidates() const {
    struct Candidate {
        Component* component;
        int32_t tabOrder;
        size_t position;
    };
    std::vector<Candidate> list;
    for (size_t i = 1; i < components_.size(); ++i) {
        Component* c = components_[i].get();
        if (!c || !c->canTakeFocus() || !(c->templateFlags() & kFlagTabStop)) continue;
        QWidget* w = c->widget();
        if (!w || w->isHidden() || !w->isEnabled()) continue;
        list.push_back({c, c->tabOrder(), i});
    }
    // Tab order ascending; among equal orders the later template entry comes first.
    std::stable_sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) {
        if (a.tabOrder != b.tabOrder) return a.tabOrder < b.tabOrder;
        return a.position > b.position;
    });
    std::vector<Component*> out;
    for (const Candidate& c : list)
        out.push_back(c.component);
    return out;
}

Component* Window::componentOfWidget(const QWidget* w) const {
    for (; w && w != widget_; w = w->parentWidget()) {
        for (size_t i = 1; i < components_.size(); ++i)
            if (components_[i] && components_[i]->widget() == w) return components_[i].get();
    }
    return nullptr;
}

void Window::focusComponent(Component* component) {
    if (!component) return;
    QWidget* target = component->focusTarget();
    if (!target) return;
    target->setFocus(Qt::TabFocusReason);
    lastFocus_ = component->id();
}

void Window::moveFocus(bool backwards) {
    std::vector<Component*> candidates = focusCandidates();
    if (candidates.empty()) return;
    Component* current = componentOfWidget(QApplication::focusWidget());
    auto it = std::find(candidates.begin(), candidates.end(), current);
    size_t next = 0;
    const size_t n = candidates.size();
    if (it == candidates.end()) {
        next = backwards ? n - 1 : 0;
    } else {
        size_t at = static_cast<size_t>(it - candidates.begin());
        next = backwards ? (at + n - 1) % n : (at + 1) % n;
    }
    focusComponent(candidates[next]);
}

void Window::restoreFocus() {
    Component* last = lastFocus_ ? componentById(lastFocus_) : nullptr;
    if (last && last != this) {
        if (QWidget* w = last->focusTarget(); w && !w->isHidden() && w->isEnabled()) {
            w->setFocus(Qt::ActiveWindowFocusReason);
            return;
        }
    }
    std::vector<Component*> candidates = focusCandidates();
    if (!candidates.empty()) focusComponent(candidates.front());
}

void Window::rememberFocus() {
    if (Component* c = componentOfWidget(QApplication::focusWidget())) lastFocus_ = c->id();
}

void Window::addIdleCallback(std::function<bool()> callback) {
    idle_.push_back(std::move(callback));
}

bool Window::runIdle() {
    bool more = false;
    // Index loop: a callback may register another one.
    for (size_t i = 0; i < idle_.size(); ++i)
        if (idle_[i] && idle_[i]()) more = true;
    return more;
}

}  // namespace app
