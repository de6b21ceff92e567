// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The component model: every element of a window (the window itself, labels, edit boxes, buttons,
// grids, data sources, database providers) is a Component. A component kind registers a factory
// in the ComponentRegistry under its Chinese kind name; the Application builds each window from its
// WindowTemplate by asking the registry for every entry, in reverse template order, and then sends
// every component the BINDING message so that components find each other by name.
//
// Who implements what:
// - application/ supplies the window ("窗口"), label, edit box, button, and the Qt faces of the
//   data source ("数据源") and the database provider ("数据库提供者").
// - grid/ registers "表格" with ComponentRegistry::instance().registerKind() in
//   grid::registerGridComponent() (grid/grid_component.h), which the Application calls with the
//   other built-in kinds before the first window loads.
// This library is the component model alone: it sees the window only as a ComponentHost, so the
// grid can plug into it without depending on the application.
//
// Numbering: the property numbers 0 to 7 that the handler services know are served by the
// Application itself (left, top, width, height, tag, visible, disabled, cursor). Numbers from 8 on
// are the kind's own: the handler property number n reaches readProperty/writeProperty as index
// n - 8. So an edit box's content (handler number 8) is its kind index 0, and a grid's
// DataSourceName (its property 0) is handler number 8.
//
// Texts are std::string holding GBK bytes. Lifetime: a component lives exactly as long as its
// window is loaded; it is destroyed before its window's top-level widget. Everything runs on the
// user-interface thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "binding/data_source_component.h"

class QWidget;

namespace binding {
class DataSource;
class Provider;
}  // namespace binding

namespace app {

class Component;

// The private message by which the components of one window find each other by name. Sent first
// without a name to every component; a data source then sends it again carrying its own name.
inline constexpr uint32_t BINDING = 0x806F;

// ComponentTemplate::flags bits.
inline constexpr uint32_t kFlagVisible = 0x1;
inline constexpr uint32_t kFlagDisabled = 0x2;
inline constexpr uint32_t kFlagTabStop = 0x4;

// Chinese kind names (GBK), the keys of the registry.
namespace kinds {
inline const std::string kWindow = "\xb4\xb0\xbf\xda";              // 窗口
inline const std::string kLabel = "\xb1\xea\xc7\xa9";               // 标签
inline const std::string kEditBox = "\xb1\xe0\xbc\xad\xbf\xf2";     // 编辑框
inline const std::string kButton = "\xb0\xb4\xc5\xa5";              // 按钮
inline const std::string kGrid = "\xb1\xed\xb8\xf1";                // 表格
inline const std::string kDataSource = "\xca\xfd\xbe\xdd\xd4\xb4";  // 数据源
inline const std::string kDatabaseProvider =
    "\xca\xfd\xbe\xdd\xbf\xe2\xcc\xe1\xb9\xa9\xd5\xdf";  // 数据库提供者
}  // namespace kinds

// A property value or event argument. A text property that is empty reads as Null (no text),
// which callers treat exactly like "".
struct Null {
    bool operator==(const Null&) const = default;
};
using Value = std::variant<Null, bool, uint8_t, int16_t, int32_t, int64_t, double, std::string>;

// A text property's value: Null for an empty text.
inline Value TextValue(const std::string& text) {
    if (text.empty()) return Null{};
    return text;
}
// The text a value carries; "" for Null and for values that are not texts.
inline std::string ValueText(const Value& value) {
    if (const std::string* s = std::get_if<std::string>(&value)) return *s;
    return {};
}

struct Geometry {
    int32_t left = 0, top = 0, width = 0, height = 0;
    bool operator==(const Geometry&) const = default;
};

// Which program routine runs for which event of a component. handler is the routine's name as the
// Application's routine table knows it; an unknown name means no routine.
struct EventBinding {
    int32_t event = 0;
    std::string handler;
};

struct ComponentTemplate {
    uint32_t id = 0;
    std::string kind;     // Chinese kind name, GBK (kinds::...)
    std::string name;     // unique within the window; empty for the window's own entry
    Geometry geometry;    // client-relative; for the window entry the stored screen position and
                          // the outer size including frame and caption
    uint32_t parent = 0;  // container component id; 0 = the window
    std::string tag;
    uint32_t flags = 0;
    int32_t tabOrder = 0;
    std::vector<EventBinding> events;
    std::string properties;  // the kind's stored property block, byte for byte
};

struct WindowTemplate {
    uint32_t windowId = 0;
    std::vector<ComponentTemplate> components;  // [0] is the window itself
};

// What a component sees of the window that holds it: the directory the binding layer looks names
// up in, the live siblings, and the program's routines. The application's Window implements it;
// the component model itself knows no more of windows than this.
class ComponentHost : public binding::ComponentDirectory {
  public:
    // Components in template order, the window's own entry first; only those that exist.
    virtual std::vector<Component*> liveComponents() const = 0;
    virtual bool isLive(const Component* component) const = 0;
    // Runs the routine bound to event `index` of component; false when none is bound.
    virtual bool raiseComponentEvent(Component* component, int index,
                                     const std::vector<Value>& args, bool* result) = 0;
};

// What a factory gets. parentWidget is the window's client area; a visual component creates its
// widget as a child of it at tmpl.geometry. The Application applies the visible, disabled and tab
// stop flags to the component's widget() after creation, so a factory need not.
struct CreateContext {
    const ComponentTemplate& tmpl;
    ComponentHost* host;    // the owning window (already exists)
    QWidget* parentWidget;  // client area of the owning window
    uint32_t windowId;
};

class Component {
  public:
    Component(const CreateContext& context);
    virtual ~Component();
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    uint32_t id() const { return id_; }
    const std::string& kind() const { return kind_; }
    const std::string& name() const { return name_; }
    const std::string& tag() const { return tag_; }
    void setTag(std::string tag) { tag_ = std::move(tag); }
    uint32_t templateFlags() const { return flags_; }
    int32_t tabOrder() const { return tabOrder_; }
    ComponentHost* host() const { return host_; }
    uint32_t windowId() const { return windowId_; }

    // The widget that represents the component on screen, a child of the window's client area;
    // nullptr for a component without one. Non-visual kinds may return a hidden widget or none.
    virtual QWidget* widget() const { return widget_; }
    // False for kinds that are never shown (the database provider): always kept hidden.
    virtual bool isVisual() const { return true; }
    // Whether the kind can hold the keyboard focus at all (labels and providers cannot).
    virtual bool canTakeFocus() const { return true; }
    // The widget that gets the focus when the component is focused (defaults to widget()).
    virtual QWidget* focusTarget() const { return widget(); }
    // A key the component handles itself (the window then does nothing with it: no Tab moving,
    // no Escape closing). key and modifiers are Qt::Key and Qt::KeyboardModifiers values.
    virtual bool claimsKey(int key, int modifiers) const {
        (void)key;
        (void)modifiers;
        return false;
    }

    // Kind-specific properties, index = handler property number - 8. Return false for an index
    // the kind does not have.
    virtual bool readProperty(int index, Value* value) const {
        (void)index;
        (void)value;
        return false;
    }
    virtual bool writeProperty(int index, const Value& value) {
        (void)index;
        (void)value;
        return false;
    }

    // BINDING: name is nullptr when the message carries no name.
    virtual void onBinding(const std::string* name) { (void)name; }
    // Every component of the window exists and has been bound (loading step 9).
    virtual void onAllCreated() {}
    // Loading finished (step 13), sent last template entry first.
    virtual void onLoadFinished() {}
    // The window is about to be destroyed, before any component goes: commit edits in progress.
    virtual void onWindowClosing() {}
    // Component names this one refers to (a grid its DataSourceName), for tools that check
    // templates.
    virtual void nameReferences(const std::function<void(const std::string&)>& visit) const {
        (void)visit;
    }

    // The binding-layer object behind the component, for siblings that bind to it.
    virtual binding::DataSource* dataSource() { return nullptr; }
    virtual binding::DataSourceComponent* dataSourceComponent() { return nullptr; }
    virtual binding::Provider* provider() { return nullptr; }
    // The component as the binding layer's directory lists it: its name, onBinding, and the two
    // accessors above. Owned by the component.
    binding::BindingTarget* bindingTarget() const;

    // Siblings: the live components of the same window (the window's own entry included), in
    // template order. A component being destroyed is no longer listed.
    std::vector<Component*> siblings() const;
    // The first live component of the window whose name equals name: byte for byte, or ignoring
    // ASCII letter case (double-byte aware) when ignoreCase. nullptr when none or name is empty.
    Component* findSibling(const std::string& name, bool ignoreCase) const;
    // Sends BINDING carrying name (nullptr: none) to each live component of the window in template
    // order.
    void broadcastBinding(const std::string* name) const;

    // Raises event `index` of this component to the program's routine bound to it, synchronously.
    // Returns whether a routine ran; *result gets its return value (true when it returns nothing).
    bool raiseEvent(int index, const std::vector<Value>& args = {}, bool* result = nullptr);

  protected:
    // Set by visual kinds in their constructor; the base deletes it in its destructor if it still
    // exists.
    void setWidget(QWidget* widget);

  private:
    uint32_t id_;
    std::string kind_;
    std::string name_;
    std::string tag_;
    uint32_t flags_;
    int32_t tabOrder_;
    ComponentHost* host_;
    uint32_t windowId_;
    QWidget* widget_ = nullptr;
    struct WidgetGuard;
    std::unique_ptr<WidgetGuard> guard_;
    class Target;
    std::unique_ptr<Target> target_;
};

// Creates a component, or returns nullptr when it cannot be created (for instance a property block
// that cannot be read); the window then fails to load.
using ComponentFactory = std::function<std::unique_ptr<Component>(const CreateContext&)>;

class ComponentRegistry {
  public:
    static ComponentRegistry& instance();
    // Registers or replaces the factory of a kind.
    void registerKind(const std::string& kind, ComponentFactory factory);
    // nullptr when the kind has no factory.
    const ComponentFactory* factory(const std::string& kind) const;

  private:
    std::map<std::string, ComponentFactory> factories_;
};

}  // namespace app
