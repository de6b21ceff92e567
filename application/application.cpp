// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The program's life: the Application itself, start-up, the main loop and idle work, the events
// routines run on, fatal runtime errors and the program end. Window loading and closing, the
// keyboard rule, the handler services and the employee file have files of their own.
#include "application/application.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFont>
#include <QLibraryInfo>
#include <QLocale>
#include <QTimer>
#include <QTranslator>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "application/binding_faces.h"
#include "application/controls.h"
#include "application/employee_file.h"
#include "application/message_box.h"
#include "application/password_dialog.h"
#include "application/templates.h"
#include "application/texts.h"
#include "application/window.h"
#include "binding/database_provider.h"
#include "grid/grid_component.h"
#include "qtedge/qt_text.h"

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

bool InstallDesktopSettings() {
    QApplication::setStyle(QStringLiteral("Windows"));
    platform::installFontSubstitutions();
    QFont font(QString::fromUtf8("\xe5\xae\x8b\xe4\xbd\x93"));  // 宋体
    font.setPixelSize(12);
    QApplication::setFont(font);
    QGuiApplication::setDesktopFileName(QStringLiteral("staff-register"));
    // The buttons of every box are Chinese whatever the user's locale: the windows are.
    static QTranslator qtTexts;
    if (!qtTexts.load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                      QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    QCoreApplication::installTranslator(&qtTexts);
    return true;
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
    if (dataDirectory_.empty())
        dataDirectory_ = ChooseDataDirectory(directory, options_.userDataDirectory);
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
// Loops

void Application::dispatchPending() {
    if (quitRequested_) return;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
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

}  // namespace app
