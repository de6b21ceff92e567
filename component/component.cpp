// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "component/component.h"

#include <QPointer>
#include <QWidget>

#include "text/gbk.h"

namespace app {

struct Component::WidgetGuard {
    QPointer<QWidget> widget;
};

// Forwards the binding layer's view of a component to the component's own virtuals, so that a
// data source's named BINDING reaches every kind, the grid's included.
class Component::Target : public binding::BindingTarget {
  public:
    explicit Target(Component* owner) : owner_(owner) {}
    const std::string& ComponentName() const override { return owner_->name(); }
    void OnBinding(const std::string* name) override { owner_->onBinding(name); }
    binding::DataSourceComponent* AsDataSourceComponent() override {
        return owner_->dataSourceComponent();
    }
    binding::Provider* AsProvider() override { return owner_->provider(); }

  private:
    Component* owner_;
};

Component::Component(const CreateContext& context)
    : id_(context.tmpl.id),
      kind_(context.tmpl.kind),
      name_(context.tmpl.name),
      tag_(context.tmpl.tag),
      flags_(context.tmpl.flags),
      tabOrder_(context.tmpl.tabOrder),
      host_(context.host),
      windowId_(context.windowId),
      guard_(std::make_unique<WidgetGuard>()),
      target_(std::make_unique<Target>(this)) {}

binding::BindingTarget* Component::bindingTarget() const {
    return target_.get();
}

Component::~Component() {
    // The widget may already be gone with its parent; the guard tells.
    if (guard_->widget) delete guard_->widget.data();
}

void Component::setWidget(QWidget* widget) {
    widget_ = widget;
    guard_->widget = widget;
}

std::vector<Component*> Component::siblings() const {
    return host_ ? host_->liveComponents() : std::vector<Component*>{};
}

Component* Component::findSibling(const std::string& name, bool ignoreCase) const {
    if (name.empty()) return nullptr;
    for (Component* c : siblings()) {
        if (ignoreCase ? platform::gbk::equalsNoCase(c->name(), name) : c->name() == name) return c;
    }
    return nullptr;
}

void Component::broadcastBinding(const std::string* name) const {
    // Copy first: a component reacting to the message must not invalidate the walk.
    for (Component* c : siblings())
        if (host_ && host_->isLive(c)) c->onBinding(name);
}

bool Component::raiseEvent(int index, const std::vector<Value>& args, bool* result) {
    if (!host_) return false;
    return host_->raiseComponentEvent(this, index, args, result);
}

ComponentRegistry& ComponentRegistry::instance() {
    static ComponentRegistry registry;
    return registry;
}

void ComponentRegistry::registerKind(const std::string& kind, ComponentFactory factory) {
    factories_[kind] = std::move(factory);
}

const ComponentFactory* ComponentRegistry::factory(const std::string& kind) const {
    auto it = factories_.find(kind);
    return it == factories_.end() ? nullptr : &it->second;
}

}  // namespace app
