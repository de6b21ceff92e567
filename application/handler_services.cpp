// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The services the program's routines use: the common and kind properties of a component, the
// integer conversion, the message box and the data-source commands.
#include <QLineEdit>
#include <QRect>
#include <QWidget>

#include <cmath>
#include <limits>

#include "application/application.h"
#include "application/employee_file.h"
#include "application/message_box.h"
#include "application/texts.h"
#include "application/window.h"
#include "binding/database_provider.h"
#include "conversions/conversions.h"
#include "conversions/field_check.h"
#include "engine/errors.h"
#include "text/text.h"

namespace app {

// Carries out property access, value conversion, message boxes and data-source commands for
// callers that name their targets by window and component id. Property access checks the ids
// against the templates and then turns to the live widget; without one, ReadProperty answers
// common properties from the template, while WriteProperty changes nothing. Numbers from
// kFirstKindProperty on go to the component itself. The data-source calls find their component
// through DataSourceOf, and the failure queries go one step further, to its database provider.
Value Application::ReadProperty(uint32_t windowId, uint32_t componentId, int number) {
    const WindowTemplate* tmpl = findTemplate(windowId);
    // The code below dereferences tmpl, and later entry, without another test, so it depends on
    // ReportRuntimeError not returning.
    if (!tmpl) ReportRuntimeError(texts::kErrNoTemplate, 0, windowId, componentId);
    const ComponentTemplate* entry = nullptr;
    for (const ComponentTemplate& c : tmpl->components)
        if (c.id == componentId) entry = &c;
    if (!entry) ReportRuntimeError(texts::kErrNoComponent, 0, windowId, componentId);
    Window* window = loadedWindow(windowId);
    // A component counts its own properties from 0: handler number 8 becomes index 0, the text of
    // a label, edit box or button. Their values exist only in a live component, so an unloaded
    // window is an error here, unlike for the common properties below.
    if (number >= kFirstKindProperty) {
        if (!window) ReportRuntimeError(texts::kErrReadNotLoaded, 0, windowId, componentId);
        Component* c = window->componentById(componentId);
        // Stays Null when the live window lacks the component or the component refuses the index;
        // the false result is not passed on.
        Value value = Null{};
        if (c) c->readProperty(number - kFirstKindProperty, &value);
        return value;
    }
    Component* c = window ? window->componentById(componentId) : nullptr;
    QWidget* w = c ? c->widget() : nullptr;
    // The second test matters when the window is not loaded: both pointers are then null and would
    // compare equal.
    const bool isWindow = c == window && c;
    Geometry g = entry->geometry;
    if (w) {
        // A window is measured with its title bar and borders, a child by its own rectangle inside
        // its parent.
        const QRect r = isWindow ? w->frameGeometry() : w->geometry();
        g = {r.left(), r.top(), r.width(), r.height()};
    }
    switch (number) {
        case kPropLeft:
            return g.left;
        case kPropTop:
            return g.top;
        case kPropWidth:
            return g.width;
        case kPropHeight:
            return g.height;
        case kPropTag: {
            const std::string& tag = c ? c->tag() : entry->tag;
            // An empty tag reads as Null, and writing Null stores an empty tag, so the two
            // directions agree.
            return tag.empty() ? Value(Null{}) : Value(tag);
        }
        case kPropVisible:
            // isVisible would be false for every child of a hidden window; isHidden tells the
            // child's own setting, which is what the property means for it.
            return w ? (isWindow ? w->isVisible() : !w->isHidden())
                     : bool(entry->flags & kFlagVisible);
        case kPropDisabled:
            // Qt also counts a child as disabled while its parent is disabled, so this can be true
            // without a write to the child itself.
            return w ? !w->isEnabled() : bool(entry->flags & kFlagDisabled);
        case kPropCursor:
            return int32_t{0};  // the default arrow everywhere
        default:
            return Null{};
    }
}

void Application::WriteProperty(uint32_t windowId, uint32_t componentId, int number,
                                const Value& value) {
    const WindowTemplate* tmpl = findTemplate(windowId);
    if (!tmpl) ReportRuntimeError(texts::kErrNoTemplate, 0, windowId, componentId);
    bool known = false;
    for (const ComponentTemplate& c : tmpl->components)
        if (c.id == componentId) known = true;
    if (!known) ReportRuntimeError(texts::kErrNoComponent, 0, windowId, componentId);
    Window* window = loadedWindow(windowId);
    // A null text counts as "".
    const Value v = std::holds_alternative<Null>(value) ? Value(std::string()) : value;
    if (number >= kFirstKindProperty) {
        if (!window) ReportRuntimeError(texts::kErrWriteNotLoaded, 0, windowId, componentId);
        // A missing component or a refused index is passed over without a report.
        if (Component* c = window->componentById(componentId))
            c->writeProperty(number - kFirstKindProperty, v);
        return;
    }
    // The templates stay as loaded: without a live window there is nothing to change.
    Component* c = window ? window->componentById(componentId) : nullptr;
    QWidget* w = c ? c->widget() : nullptr;
    // Common properties are set on the widget, so an unloaded window or a component without a
    // widget ends here silently, whereas a kind property of an unloaded window is reported above.
    if (!c || !w) return;
    const int32_t n = ToInteger(v);
    QRect r = w->geometry();
    switch (number) {
        case kPropLeft:
            w->move(n, r.top());
            break;
        case kPropTop:
            w->move(r.left(), n);
            break;
        case kPropWidth:
            if (c == window) break;  // the windows keep their fixed size
            w->resize(n, r.height());
            break;
        case kPropHeight:
            if (c == window) break;
            w->resize(r.width(), n);
            break;
        case kPropTag:
            // Text alone is kept as a tag; a number or a boolean clears it.
            c->setTag(std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "");
            break;
        case kPropVisible:
            // A non-visual component stays hidden whatever is written.
            w->setVisible(n != 0 && c->isVisual());
            break;
        case kPropDisabled:
            w->setEnabled(n == 0);
            break;
        case kPropCursor:  // stays the default arrow
        default:
            break;
    }
}

// Returns UTF-8 on both paths: straight from the widget for an edit box, converted from GBK for
// other components. A value that is not text gives an empty string.
std::string Application::ReadTypedText(uint32_t windowId, uint32_t componentId) {
    const Value value = ReadText(windowId, componentId);
    Window* window = loadedWindow(windowId);
    Component* c = window ? window->componentById(componentId) : nullptr;
    // The box's own characters: its GBK text has a "?" for each one GBK lacks.
    if (auto* edit = c ? qobject_cast<QLineEdit*>(c->widget()) : nullptr)
        return edit->text().toStdString();
    const std::string* text = std::get_if<std::string>(&value);
    return text ? platform::gbkToUtf8(*text) : std::string();
}

// Total over the variant: each alternative has its own overload, so adding a type to Value
// requires one here for std::visit to compile.
int32_t Application::ToInteger(const Value& value) {
    struct Visit {
        int32_t operator()(Null) const { return 0; }
        int32_t operator()(bool b) const { return b ? 1 : 0; }
        int32_t operator()(uint8_t v) const { return v; }
        int32_t operator()(int16_t v) const { return v; }
        int32_t operator()(int32_t v) const { return v; }
        int32_t operator()(int64_t v) const {
            // Keeps the low 32 bits, so large values wrap where doubles saturate: 4294967297
            // becomes 1 and 2147483648 becomes -2147483648.
            return static_cast<int32_t>(static_cast<uint32_t>(v));
        }
        int32_t operator()(double d) const {
            // Truncation toward zero; values beyond the range saturate rather than overflow.
            if (std::isnan(d)) return 0;
            // The range tests come before the cast because casting a double outside the int32
            // range is undefined. 3e9 gives 2147483647, -3e9 gives -2147483648, and -2.9 passes
            // both tests and gives -2.
            if (d >= 2147483647.0) return std::numeric_limits<int32_t>::max();
            if (d <= -2147483648.0) return std::numeric_limits<int32_t>::min();
            return static_cast<int32_t>(d);
        }
        int32_t operator()(const std::string& s) const { return binding::ToInteger(s); }
    };
    return std::visit(Visit{}, value);
}

int Application::ShowMessage(const std::string& text, int32_t style,
                             const std::optional<std::string>& caption,
                             std::optional<uint32_t> ownerWindowId) {
    uint32_t s = static_cast<uint32_t>(style);
    // A box is made task-modal unless the caller asked for system-modal, so one of the two bits is
    // set on every call.
    if (!(s & kStyleSystemModal)) s |= kStyleTaskModal;
    QWidget* owner = nullptr;
    // An owner window that is not loaded is treated like no owner, and the box is still shown.
    if (ownerWindowId)
        if (Window* w = loadedWindow(*ownerWindowId)) owner = w->widget();
    // An absent caption takes the default, while a caption given as an empty string is passed on
    // empty.
    return presenter_->show(text, caption ? *caption : std::string(texts::kCaptionInfo), s, owner);
}

namespace {

// A component that does not exist and one that is not a data source give the same error. Callers
// use the result without a null test, so this too relies on the report not returning.
binding::DataSourceComponent* DataSourceOf(Application& a, uint32_t windowId,
                                           uint32_t componentId) {
    Component* c = a.FindComponent(windowId, componentId);
    binding::DataSourceComponent* ds = c ? c->dataSourceComponent() : nullptr;
    if (!ds) a.ReportRuntimeError(texts::kErrNoComponent, 0, windowId, componentId);
    return ds;
}

}  // namespace

int Application::DataSourceAppendRows(uint32_t windowId, uint32_t componentId, int count) {
    return DataSourceOf(*this, windowId, componentId)->AppendRowsCommand(count);
}

int Application::DataSourceAppendRowTexts(uint32_t windowId, uint32_t componentId,
                                          const std::vector<std::string>& texts) {
    return DataSourceOf(*this, windowId, componentId)->AppendRowTextsCommand(texts);
}

int Application::DataSourceRowCount(uint32_t windowId, uint32_t componentId) {
    return DataSourceOf(*this, windowId, componentId)->RowCountCommand();
}

// Row and column are passed on as they come; the conversion to a zero-based column in
// DataSourceTakesText has no counterpart here.
int Application::DataSourceSetCellText(uint32_t windowId, uint32_t componentId, int row, int column,
                                       const std::string& text) {
    return DataSourceOf(*this, windowId, componentId)->SetCellTextCommand(row, column, text);
}

// Asks whether a cell would take the typed text, without storing it in a row. Columns count from 1
// here and from 0 in the source, so column 1 asks about source column 0. On success refusal is
// left untouched; on failure it receives the message.
bool Application::DataSourceTakesText(uint32_t windowId, uint32_t componentId, int column,
                                      const std::string& typed, std::string* stored,
                                      std::string* refusal) {
    const binding::DataSource& source = DataSourceOf(*this, windowId, componentId)->source();
    binding::TextRefusal why;
    std::string gbk;
    // Two checks in order: the typed text must be expressible in GBK, then the column must accept
    // it. The second runs only with a converted gbk, and whichever fails leaves its reason in why
    // for the message.
    if (binding::GbkOfTyped(typed, &gbk, &why) &&
        source.TakesCellText(column - 1, gbk, stored, &why))
        return true;
    *refusal = binding::RefusalText(source.ColumnName(column - 1), typed, why);
    return false;
}

int Application::DataSourceDeleteRows(uint32_t windowId, uint32_t componentId, int row, int count) {
    return DataSourceOf(*this, windowId, componentId)->DeleteRowsCommand(row, count);
}

namespace {

// Null when the source has no provider or one of another kind, so each caller tests the result.
// The pointer is borrowed from the source.
binding::DatabaseProvider* FileProviderOf(Application& a, uint32_t windowId, uint32_t componentId) {
    return dynamic_cast<binding::DatabaseProvider*>(
        DataSourceOf(a, windowId, componentId)->source().provider());
}

}  // namespace

bool Application::DataSourceIsReadOnly(uint32_t windowId, uint32_t componentId) {
    binding::DatabaseProvider* p = FileProviderOf(*this, windowId, componentId);
    // A source without a file provider, or whose database is not open, counts as not read-only.
    return p && p->database() && p->database()->readOnly();
}

// False also when there is no file provider, so it does not prove that a database is behind the
// source.
bool Application::DataSourceEngineFailed(uint32_t windowId, uint32_t componentId) {
    binding::DatabaseProvider* p = FileProviderOf(*this, windowId, componentId);
    return p && p->lastError() != 0;
}

std::string Application::DataSourceFailure(uint32_t windowId, uint32_t componentId) {
    binding::DatabaseProvider* p = FileProviderOf(*this, windowId, componentId);
    // Without a provider or a recorded error the code becomes kUnknownError, so the caller still
    // gets a message rather than the text for code 0.
    const int code = p && p->lastError() != 0 ? p->lastError() : engine::kUnknownError;
    // The network's failure is named as such, with the folder, whatever step met it.
    const std::string path = p ? resolveFileName(p->properties().fileName) : std::string();
    // The stored name is resolved to a host path first because FailureReason compares its folder
    // with that of the lost connection. Passing false for opening leaves out the text about
    // waiting for locks, which applies to opens; an empty answer falls back to the engine's
    // message.
    const std::string reason = p ? FailureReason(code, path, false) : std::string();
    return reason.empty() ? std::string(engine::errorMessage(code)) : reason;
}

}  // namespace app
