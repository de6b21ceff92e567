// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The process-wide Application: starts the program, turns the built-in window templates into live
// windows, runs the main and modal loops, serves the event routines (property access, message
// boxes, data-source commands), reports fatal runtime errors and ends the program when its last
// window closes. Everything runs on the user-interface thread.
#pragma once

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "component/component.h"

class QEventLoop;
class QKeyEvent;
class QWidget;

namespace app {

class Window;

// The property numbers of the handler services that every component has; the Application serves
// them itself. From kFirstKindProperty on the numbers are the kind's own (see component.h).
enum CommonProperty : int {
    kPropLeft = 0,
    kPropTop = 1,
    kPropWidth = 2,
    kPropHeight = 3,
    kPropTag = 4,
    kPropVisible = 5,
    kPropDisabled = 6,
    kPropCursor = 7,
    kFirstKindProperty = 8,
};

// Shows message boxes. The Qt one is the default; tests put in one that answers at once.
class MessageBoxPresenter {
  public:
    virtual ~MessageBoxPresenter() = default;
    // style as the handler passes it (task-modal bit already added); returns the result code
    // (0 OK, 1 Cancel, 2 Abort, 3 Retry, 4 Ignore, 5 Yes, 6 No).
    virtual int show(const std::string& text, const std::string& caption, uint32_t style,
                     QWidget* owner) = 0;
};

class Application : public QObject {
    Q_OBJECT
  public:
    // A program routine bound to an event. Returns false to refuse (a close, for instance).
    using Routine = std::function<bool(Application&, const std::vector<Value>& args)>;
    using ExitRoutine = void (*)(int position);

    struct Options {
        // The directory Run makes current, where a portable copy of the employee file sits.
        // Empty: the executable's directory.
        std::string programDirectory;
        // Where the employee file lives otherwise (see ChooseDataDirectory). Empty: the user's
        // data directory.
        std::string userDataDirectory;
        // Run creates the employee file when it is missing and reports a database that can neither
        // be opened nor made.
        bool prepareEmployeeFile = true;
    };

    Application();
    explicit Application(Options options);
    ~Application() override;
    static Application* instance();

    // ---- the program's life ----
    int Run();
    bool LoadWindow(uint32_t windowId, std::optional<uint32_t> parentWindowId, bool modal);
    void RunMainLoop();
    void RegisterExitRoutine(ExitRoutine routine);
    [[noreturn]] void ReportRuntimeError(const std::string& message, int code, uint32_t windowId,
                                         uint32_t componentId);
    // Runs the routine bound to the event, if any. Returns whether one ran; *result its answer.
    bool FireEvent(uint32_t windowId, uint32_t componentId, int eventIndex,
                   const std::vector<Value>& args = {}, bool* result = nullptr);
    // The live component; reports "指定窗口或窗口组件不存在或尚未载入" when there is none.
    Component* FindComponent(uint32_t windowId, uint32_t componentId);

    // ---- handler services ----
    Value ReadProperty(uint32_t windowId, uint32_t componentId, int number);
    void WriteProperty(uint32_t windowId, uint32_t componentId, int number, const Value& value);
    Value ReadText(uint32_t windowId, uint32_t componentId) {
        return ReadProperty(windowId, componentId, kFirstKindProperty);
    }
    void WriteText(uint32_t windowId, uint32_t componentId, const std::string& text) {
        WriteProperty(windowId, componentId, kFirstKindProperty, text);
    }
    // The content of an edit box as typed (UTF-8), every character kept; for other components
    // their text read as above.
    std::string ReadTypedText(uint32_t windowId, uint32_t componentId);
    static int32_t ToInteger(const Value& value);
    // caption omitted: "信息：". owner: a window id, or none.
    int ShowMessage(const std::string& text, int32_t style = 0,
                    const std::optional<std::string>& caption = std::nullopt,
                    std::optional<uint32_t> ownerWindowId = std::nullopt);
    // Data-source handler-level commands, 1-based; omitted counts are 1.
    int DataSourceAppendRows(uint32_t windowId, uint32_t componentId, int count = 1);
    int DataSourceRowCount(uint32_t windowId, uint32_t componentId);
    // One record holding texts (column 1 first), added as one change.
    int DataSourceAppendRowTexts(uint32_t windowId, uint32_t componentId,
                                 const std::vector<std::string>& texts);
    int DataSourceSetCellText(uint32_t windowId, uint32_t componentId, int row, int column,
                              const std::string& text);
    int DataSourceDeleteRows(uint32_t windowId, uint32_t componentId, int row, int count = 1);
    // Whether the data source's column (1-based) stores the typed (UTF-8) text as meant: *stored
    // the GBK text to set, or false with *refusal, the message naming the field, the text and why.
    bool DataSourceTakesText(uint32_t windowId, uint32_t componentId, int column,
                             const std::string& typed, std::string* stored, std::string* refusal);
    // The data source's provider holds a file open for reading only.
    bool DataSourceIsReadOnly(uint32_t windowId, uint32_t componentId);
    // The engine's message for the last failed call of the data source's provider (its open when
    // nothing was tried since); "未知错误" when it has none to give.
    std::string DataSourceFailure(uint32_t windowId, uint32_t componentId);
    // The file's last operation failed in the engine (not only a cell the file has no field for).
    bool DataSourceEngineFailed(uint32_t windowId, uint32_t componentId);

    // ---- window management (used by windows, components and tests) ----
    Window* loadedWindow(uint32_t windowId) const;
    std::vector<Window*> loadedWindows() const;
    // Closing as the close box asks for it: events 12 and 1, re-enabling, then (queued) destroying
    // and unloading. Returns false when a routine refused.
    bool requestClose(Window* window);
    // A disabled window was activated: the modal window takes its place.
    void activateModalInstead();
    QWidget* hiddenOwner() const;
    uint32_t modalWaitingFor() const { return modalWaitingFor_; }

    // ---- configuration (built-in by default; tests replace pieces) ----
    void setTemplates(std::vector<WindowTemplate> templates);
    const std::vector<WindowTemplate>& templates() const { return templates_; }
    const WindowTemplate* findTemplate(uint32_t windowId) const;
    void setRoutine(const std::string& name, Routine routine);
    void setMessageBoxPresenter(std::unique_ptr<MessageBoxPresenter> presenter);
    // The employee file's host path as the providers resolve it (valid once Run has started).
    const std::string& dataDirectory() const { return dataDirectory_; }
    void setDataDirectory(std::string directory) { dataDirectory_ = std::move(directory); }
    // Maps a stored file name (GBK; possibly a drive-letter path) to the host path to open.
    std::string resolveFileName(const std::string& gbkFileName) const;

    // Makes the employee file when it is missing; when it can neither be opened nor made, says so
    // once in a message box naming the path and the engine's message. Returns the engine code.
    int prepareEmployeeFile();

    // Composes the runtime error text (exposed for tests).
    std::string runtimeErrorText(const std::string& message, int code, uint32_t windowId,
                                 uint32_t componentId) const;

  private:
    friend class Window;
    void destroyWindow(uint32_t windowId);
    void postQuit(int code);
    void programEnd();
    void dispatchPending();
    void onAboutToBlock();
    bool eventFilter(QObject* watched, QEvent* event) override;
    // focus: the control the key went to first (none: the window itself).
    bool handleKey(Window* window, QKeyEvent* event, QWidget* focus);
    bool findInWindow(Window* window, bool again);
    QPointer<QWidget> composing_;  // the control an input method composes in, if any

    Options options_;
    std::vector<WindowTemplate> templates_;
    std::map<std::string, Routine> routines_;
    // Per window id: the loaded window.
    std::map<uint32_t, std::unique_ptr<Window>> windows_;
    std::vector<ExitRoutine> exitRoutines_;
    std::unique_ptr<QWidget> hiddenOwner_;
    std::unique_ptr<MessageBoxPresenter> presenter_;
    uint32_t modalWaitingFor_ = 0;
    bool quitWhenLastWindowCloses_ = false;
    bool quitRequested_ = false;
    int exitCode_ = 0;
    std::vector<QEventLoop*> loops_;
    std::string dataDirectory_;
    bool inIdle_ = false;
};

// What the program looks like and how the desktop knows it, set once before the first window: the
// classic "Windows" style the windows were laid out for, Qt's own Chinese texts for its buttons
// whatever the locale, the default GUI font (宋体, 12 pixels) and the desktop entry
// "staff-register" (a taskbar finds the name and icon there, as the captions are empty). Returns
// false when Qt's Chinese texts are not installed (the buttons then stay English).
bool InstallDesktopSettings();

// The program's routines, bound by name in the templates.
void registerProgramRoutines(Application& application);
// Registers the built-in kinds (window parts, data source and provider faces, the grid).
void registerBuiltinKinds();

}  // namespace app
