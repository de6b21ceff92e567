#include "application/application.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QKeyEvent>
#include <QStandardPaths>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "application/binding_faces.h"
#include "application/controls.h"
#include "application/message_box.h"
#include "application/password_dialog.h"
#include "application/templates.h"
#include "application/texts.h"
#include "application/window.h"
#include "binding/conversions.h"
#include "binding/database_provider.h"
#include "engine/database.h"
#include "engine/errors.h"
#include "grid/grid_component.h"
#include "platform/gbk.h"
#include "platform/qt_text.h"
#include "platform/text.h"

namespace app {

namespace {

Application* gInstance = nullptr;

void ProgramExitRoutine(int) {}  // the program's own exit step is empty

DialogPasswordPrompt gPasswordPrompt;

std::string Decimal(int64_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(value));
    return buffer;
}

bool IsWindowId(uint32_t id) {
    return ((id >> 24) & 0xF) == 2;
}

}  // namespace

Application::Application() : Application(Options{}) {}

Application::Application(Options options) : options_(std::move(options)) {
    gInstance = this;
    registerBuiltinKinds();
    registerProgramRoutines(*this);
    presenter_ = std::make_unique<QtMessageBoxPresenter>();
    if (qApp) {
        qApp->installEventFilter(this);
        // The program ends by its own rule (the last loaded window closed), not Qt's.
        QApplication::setQuitOnLastWindowClosed(false);
    }
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance())
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this,
                &Application::onAboutToBlock);
    binding::SetPathResolver([this](const std::string& name) { return resolveFileName(name); });
    binding::SetPasswordPrompt(&gPasswordPrompt);
}

Application::~Application() {
    // Windows still loaded (a test that ends early) go without their closing routines.
    while (!windows_.empty()) {
        auto it = windows_.begin();
        std::unique_ptr<Window> window = std::move(it->second);
        windows_.erase(it);
        window.reset();
    }
    if (qApp) qApp->removeEventFilter(this);
    binding::SetPathResolver({});
    binding::SetPasswordPrompt(nullptr);
    if (gInstance == this) gInstance = nullptr;
}

Application* Application::instance() {
    return gInstance;
}

void registerBuiltinKinds() {
    registerStockControls();
    registerBindingKinds();
    grid::registerGridComponent();
}

// ---------------------------------------------------------------------------------------------
// Start-up and the program end

int Application::Run() {
    // 1. The executable's directory becomes the current directory.
    std::string directory = options_.programDirectory;
    if (directory.empty()) directory = QCoreApplication::applicationDirPath().toStdString();
    QDir::setCurrent(QString::fromStdString(directory));
    if (dataDirectory_.empty()) {
        if (QFileInfo(QString::fromStdString(directory)).isWritable()) {
            dataDirectory_ = directory;
        } else {
            QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
            QDir().mkpath(appData);
            dataDirectory_ = appData.toStdString();
        }
    }
    // 2. The hidden owner window.
    hiddenOwner();
    // 3. The window templates.
    if (templates_.empty()) templates_ = builtinTemplates();
    if (!findTemplate(kEntryWindowId)) ReportRuntimeError(texts::kErrTemplates, 0, 0, 0);
    // 4. Event bindings resolve by routine name when they fire; 5. the global initialisation:
    // the employee file must exist before the first provider opens it.
    if (options_.prepareEmployeeFile) prepareEmployeeFile();
    // 6. The exit routine.
    RegisterExitRoutine(&ProgramExitRoutine);
    // 7. The start window.
    if (!LoadWindow(kEntryWindowId, std::nullopt, false))
        ReportRuntimeError(texts::kErrStartWindow, 0, kEntryWindowId, 0);
    // 8. The main loop.
    quitWhenLastWindowCloses_ = true;
    if (!windows_.empty()) RunMainLoop();
    // 9.
    programEnd();
    return 0;
}

int Application::prepareEmployeeFile() {
    const std::string path = resolveFileName(texts::kEmployeeFilePath);
    int code = 0;
    {
        engine::Database probe;
        engine::OpenOptions open;
        open.path = path;
        code = probe.open(open);
    }
    if (code == engine::fileErrorCode(engine::FileCause::NotFound)) {
        using engine::FieldType;
        code = engine::createDatabase(path, {{texts::kFieldName, FieldType::Text, 32},
                                             {texts::kFieldGender, FieldType::Text, 8},
                                             {texts::kFieldAge, FieldType::Int, 0},
                                             {texts::kFieldBirth, FieldType::DateTime, 0}});
    }
    if (code == 0) return 0;
    // Without this every addition would vanish without a word: say once why.
    std::string text = texts::kErrEmployeeFile;
    text += platform::utf8ToGbk(path);
    text += "\r\n";
    text += std::string(engine::errorMessage(code));
    presenter_->show(text, texts::kCaptionError, kStyleErrorIcon | kStyleTaskModal, nullptr);
    return code;
}

void Application::programEnd() {
    for (auto& [id, window] : windows_)
        if (window) window->clearIdleCallbacks();
    templates_.clear();
    std::vector<ExitRoutine> routines = exitRoutines_;
    for (size_t i = 0; i < routines.size(); ++i)
        routines[i](static_cast<int>(i));
    hiddenOwner_.reset();
}

void Application::RegisterExitRoutine(ExitRoutine routine) {
    for (ExitRoutine r : exitRoutines_)
        if (r == routine) return;
    exitRoutines_.push_back(routine);
}

QWidget* Application::hiddenOwner() const {
    if (!hiddenOwner_) {
        auto* self = const_cast<Application*>(this);
        self->hiddenOwner_ = std::make_unique<QWidget>(nullptr, Qt::Tool);
        self->hiddenOwner_->setObjectName(QStringLiteral("_ZR_HideOwner"));
        self->hiddenOwner_->resize(0, 0);
        // A native window that is never mapped, so owned windows can name it as their owner
        // (transient-for) and get no taskbar button of their own.
        self->hiddenOwner_->winId();
    }
    return hiddenOwner_.get();
}

std::string Application::resolveFileName(const std::string& gbkFileName) const {
    const std::string& name = gbkFileName;
    const bool driveLetter =
        name.size() >= 3 &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) &&
        name[1] == ':' && (name[2] == '\\' || name[2] == '/');
    const bool network = name.size() >= 2 && name[0] == '\\' && name[1] == '\\';
    if (!driveLetter && !network) return platform::gbkToUtf8(name);
    // A Windows path cannot exist here: the file of the same name in the data directory.
    size_t slash = platform::gbk::findLastSingle(name, '\\');
    size_t forward = platform::gbk::findLastSingle(name, '/');
    if (slash == std::string::npos || (forward != std::string::npos && forward > slash))
        slash = forward;
    const std::string base = name.substr(slash + 1);
    std::string directory = dataDirectory_.empty() ? std::string(".") : dataDirectory_;
    return directory + "/" + platform::gbkToUtf8(base);
}

// ---------------------------------------------------------------------------------------------
// Templates and routines

void Application::setTemplates(std::vector<WindowTemplate> templates) {
    templates_ = std::move(templates);
}

const WindowTemplate* Application::findTemplate(uint32_t windowId) const {
    for (const WindowTemplate& t : templates_)
        if (t.windowId == windowId && !t.components.empty()) return &t;
    return nullptr;
}

void Application::setRoutine(const std::string& name, Routine routine) {
    routines_[name] = std::move(routine);
}

void Application::setMessageBoxPresenter(std::unique_ptr<MessageBoxPresenter> presenter) {
    presenter_ = presenter ? std::move(presenter) : std::make_unique<QtMessageBoxPresenter>();
}

// ---------------------------------------------------------------------------------------------
// Loading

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

void Application::dispatchPending() {
    if (quitRequested_) return;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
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
    dispatchPending();
    // 10. Created, then events 3 and 4.
    const uint32_t self = tmpl->components.front().id;
    FireEvent(windowId, self, kEventCreated);
    if (!loadedWindow(windowId)) return true;
    FireEvent(windowId, self, 3);
    if (!loadedWindow(windowId)) return true;
    FireEvent(windowId, self, 4);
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

void Application::RunMainLoop() {
    if (quitRequested_) return;
    QEventLoop loop;
    loops_.push_back(&loop);
    while (!quitRequested_)
        loop.exec();
    loops_.erase(std::find(loops_.begin(), loops_.end(), &loop));
}

void Application::postQuit(int code) {
    QTimer::singleShot(0, this, [this, code] {
        quitRequested_ = true;
        exitCode_ = code;
        for (QEventLoop* loop : loops_)
            loop->exit(code);
    });
}

void Application::onAboutToBlock() {
    if (inIdle_) return;
    inIdle_ = true;
    bool more = false;
    for (Window* w : loadedWindows())
        if (w->runIdle()) more = true;
    inIdle_ = false;
    // More to do: come back once the queue has been looked at again.
    if (more) QTimer::singleShot(0, this, [] {});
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

// ---------------------------------------------------------------------------------------------
// Keyboard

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

// ---------------------------------------------------------------------------------------------
// Events, components, runtime errors

bool Application::FireEvent(uint32_t windowId, uint32_t componentId, int eventIndex,
                            const std::vector<Value>& args, bool* result) {
    const WindowTemplate* tmpl = findTemplate(windowId);
    if (!tmpl || !loadedWindow(windowId)) return false;
    for (const ComponentTemplate& entry : tmpl->components) {
        if (entry.id != componentId) continue;
        for (const EventBinding& binding : entry.events) {
            if (binding.event != eventIndex) continue;
            auto it = routines_.find(binding.handler);
            if (it == routines_.end() || !it->second) return false;  // no routine
            Routine routine = it->second;  // the routine may replace the table
            const bool answer = routine(*this, args);
            if (result) *result = answer;
            return true;
        }
        return false;
    }
    return false;
}

Component* Application::FindComponent(uint32_t windowId, uint32_t componentId) {
    Window* window = loadedWindow(windowId);
    Component* component = window ? window->componentById(componentId) : nullptr;
    if (!component) ReportRuntimeError(texts::kErrNoComponent, 0, windowId, componentId);
    return component;
}

std::string Application::runtimeErrorText(const std::string& message, int code, uint32_t windowId,
                                          uint32_t componentId) const {
    std::string text = texts::kRtHead;
    if (code != 0) text += std::string(texts::kRtCode) + Decimal(code) + "\r\n";
    if (!message.empty()) text += std::string(texts::kRtMessage) + message + "\r\n";
    text += "\r\n" + Decimal(static_cast<int32_t>(windowId)) + ", " +
            Decimal(static_cast<int32_t>(componentId));
    if (IsWindowId(windowId)) {
        if (const WindowTemplate* tmpl = findTemplate(windowId)) {
            text += "\r\n\"" + tmpl->components.front().tag + "\"";
            const ComponentTemplate* entry = nullptr;
            for (const ComponentTemplate& c : tmpl->components)
                if (componentId == 0 ? &c == &tmpl->components.front() : c.id == componentId)
                    entry = &c;
            if (entry)
                text += "\r\n\"" + entry->tag + "\"";
            else
                text += texts::kRtNoComponent;
        } else {
            text += texts::kRtNoWindow;
        }
    }
    text += "\r\n";
    return text;
}

void Application::ReportRuntimeError(const std::string& message, int code, uint32_t windowId,
                                     uint32_t componentId) {
    const std::string text = runtimeErrorText(message, code, windowId, componentId);
    presenter_->show(text, texts::kCaptionError, kStyleErrorIcon | kStyleTaskModal, nullptr);
    exitRoutines_.clear();
    programEnd();
    std::fflush(nullptr);
    std::_Exit(-1);
}

// ---------------------------------------------------------------------------------------------
// Handler services

Value Application::ReadProperty(uint32_t windowId, uint32_t componentId, int number) {
    const WindowTemplate* tmpl = findTemplate(windowId);
    if (!tmpl) ReportRuntimeError(texts::kErrNoTemplate, 0, windowId, componentId);
    const ComponentTemplate* entry = nullptr;
    for (const ComponentTemplate& c : tmpl->components)
        if (c.id == componentId) entry = &c;
    if (!entry) ReportRuntimeError(texts::kErrNoComponent, 0, windowId, componentId);
    Window* window = loadedWindow(windowId);
    if (number >= 8) {
        if (!window) ReportRuntimeError(texts::kErrReadNotLoaded, 0, windowId, componentId);
        Component* c = window->componentById(componentId);
        Value value = Null{};
        if (c) c->readProperty(number - 8, &value);
        return value;
    }
    Component* c = window ? window->componentById(componentId) : nullptr;
    QWidget* w = c ? c->widget() : nullptr;
    const bool isWindow = c == window && c;
    Geometry g = entry->geometry;
    if (w) {
        const QRect r = isWindow ? w->frameGeometry() : w->geometry();
        g = {r.left(), r.top(), r.width(), r.height()};
    }
    switch (number) {
        case 0:
            return g.left;
        case 1:
            return g.top;
        case 2:
            return g.width;
        case 3:
            return g.height;
        case 4: {
            const std::string& tag = c ? c->tag() : entry->tag;
            return tag.empty() ? Value(Null{}) : Value(tag);
        }
        case 5:
            return w ? (isWindow ? w->isVisible() : !w->isHidden())
                     : bool(entry->flags & kFlagVisible);
        case 6:
            return w ? !w->isEnabled() : bool(entry->flags & kFlagDisabled);
        case 7:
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
    if (number >= 8) {
        if (!window) ReportRuntimeError(texts::kErrWriteNotLoaded, 0, windowId, componentId);
        if (Component* c = window->componentById(componentId)) c->writeProperty(number - 8, v);
        return;
    }
    // The templates stay as loaded: without a live window there is nothing to change.
    Component* c = window ? window->componentById(componentId) : nullptr;
    QWidget* w = c ? c->widget() : nullptr;
    if (!c || !w) return;
    const int32_t n = ToInteger(v);
    QRect r = w->geometry();
    switch (number) {
        case 0:
            w->move(n, r.top());
            break;
        case 1:
            w->move(r.left(), n);
            break;
        case 2:
            if (c == window) break;  // the windows keep their fixed size
            w->resize(n, r.height());
            break;
        case 3:
            if (c == window) break;
            w->resize(r.width(), n);
            break;
        case 4:
            c->setTag(std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "");
            break;
        case 5:
            w->setVisible(n != 0 && c->isVisual());
            break;
        case 6:
            w->setEnabled(n == 0);
            break;
        default:
            break;
    }
}

int32_t Application::ToInteger(const Value& value) {
    struct Visit {
        int32_t operator()(Null) const { return 0; }
        int32_t operator()(bool b) const { return b ? 1 : 0; }
        int32_t operator()(uint8_t v) const { return v; }
        int32_t operator()(int16_t v) const { return v; }
        int32_t operator()(int32_t v) const { return v; }
        int32_t operator()(int64_t v) const {
            return static_cast<int32_t>(static_cast<uint32_t>(v));
        }
        int32_t operator()(double d) const {
            // Truncation toward zero; values beyond the range saturate rather than overflow.
            if (std::isnan(d)) return 0;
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
    if (!(s & kStyleSystemModal)) s |= kStyleTaskModal;
    QWidget* owner = nullptr;
    if (ownerWindowId)
        if (Window* w = loadedWindow(*ownerWindowId)) owner = w->widget();
    return presenter_->show(text, caption ? *caption : std::string(texts::kCaptionInfo), s, owner);
}

namespace {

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

int Application::DataSourceRowCount(uint32_t windowId, uint32_t componentId) {
    return DataSourceOf(*this, windowId, componentId)->RowCountCommand();
}

int Application::DataSourceSetCellText(uint32_t windowId, uint32_t componentId, int row, int column,
                                       const std::string& text) {
    return DataSourceOf(*this, windowId, componentId)->SetCellTextCommand(row, column, text);
}

int Application::DataSourceDeleteRows(uint32_t windowId, uint32_t componentId, int row, int count) {
    return DataSourceOf(*this, windowId, componentId)->DeleteRowsCommand(row, count);
}

}  // namespace app
