// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The live window: the top-level widget of one loaded WindowTemplate and the components built from
// it. The window is itself the component of its template's first entry (kind "窗口").
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "binding/data_source_component.h"
#include "component/component.h"

class QTimer;

namespace app {

class Application;
class Window;

// The top-level widget. It forwards closing, activation and focus to the Window; painting and
// child placement are Qt's own.
class WindowWidget : public QWidget {
    Q_OBJECT
  public:
    WindowWidget(Window* window, QWidget* owner);
    Window* owner() const { return window_; }
    void detach() { window_ = nullptr; }
    // Still looking for the frame the window manager gives it, to centre it.
    bool centring() const;

  protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

  private:
    // Under a window manager: the outer frame centred on the screen once the frame is known.
    void centreFrameWhenKnown();

    Window* window_;
    QTimer* centring_ = nullptr;
};

class Window : public Component, public ComponentHost {
  public:
    // Builds the top-level widget from the template's first entry. owner is the hidden owner
    // window for a window without a taskbar button of its own, else nullptr.
    Window(Application* application, const WindowTemplate& tmpl, QWidget* owner);
    ~Window() override;

    Application* application() const { return application_; }
    const WindowTemplate& windowTemplate() const { return *template_; }
    QWidget* widget() const override { return widget_; }
    QWidget* clientArea() const { return widget_; }
    bool canTakeFocus() const override { return false; }

    std::vector<Component*> liveComponents() const override;
    bool isLive(const Component* component) const override;
    // binding::ComponentDirectory: the live components' binding targets in template order.
    std::vector<binding::BindingTarget*> Components() const override;
    Component* componentById(uint32_t id) const;
    // Takes the component made for template entry `index` (1 .. n-1).
    void setComponent(size_t index, std::unique_ptr<Component> component);
    // Destroys the components in template order, each removed from the live list before it goes,
    // so that a component's destructor sees only siblings that still exist.
    void destroyComponents();

    bool raiseComponentEvent(Component* component, int index, const std::vector<Value>& args,
                             bool* result) override;

    // Keyboard focus. Candidates in the order Tab visits them.
    std::vector<Component*> focusCandidates() const;
    // The component whose widget is w or contains w; nullptr when none.
    Component* componentOfWidget(const QWidget* w) const;
    void focusComponent(Component* component);
    // Tab (forward) or Shift+Tab from the component that has the focus.
    void moveFocus(bool backwards);
    // The window received the focus: the last focused control, else the first candidate.
    void restoreFocus();
    void rememberFocus();

    // Idle work registered by components; each callback returns true while it has more to do.
    void addIdleCallback(std::function<bool()> callback);
    // Runs every callback once; true when any reported more work.
    bool runIdle();
    void clearIdleCallbacks() { idle_.clear(); }

    // Modal state: the windows this one disabled, with their previous enabled state.
    bool modal = false;
    std::vector<std::pair<uint32_t, bool>> disabledWindows;
    bool closing = false;
    bool hasParent = false;

  private:
    Application* application_;
    const WindowTemplate* template_;
    WindowWidget* widget_;
    std::vector<std::unique_ptr<Component>> components_;  // index = template index; [0] empty
    uint32_t lastFocus_ = 0;
    std::vector<std::function<bool()>> idle_;
};

}  // namespace app
