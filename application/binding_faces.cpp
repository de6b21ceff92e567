// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "application/binding_faces.h"

#include <QApplication>
#include <QDateTime>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <sys/stat.h>

#include "application/application.h"
#include "application/employee_file.h"
#include "application/navigator_bar.h"
#include "application/templates.h"
#include "application/texts.h"
#include "application/window.h"
#include "engine/errors.h"
#include "grid/cell_editor.h"
#include "grid/grid.h"
#include "grid/grid_component.h"

namespace app {

namespace {

constexpr int kEntryWriteLockWaitMs = 2000;
// How often an open window looks whether another process changed its file.
constexpr int kOutsideChangeCheckMs = 500;
// How often a window whose folder's connection was lost tries to open the register again.
constexpr int kReopenEveryMs = 2000;

}  // namespace

std::unique_ptr<Component> DataSourceFace::Create(const CreateContext& context) {
    auto face = std::make_unique<DataSourceFace>(context);
    if (!face->component_) return nullptr;
    return face;
}

DataSourceFace::DataSourceFace(const CreateContext& context) : Component(context) {
    // The strip exists before the logic, which reports the button states while it is created.
    bar_ = new NavigatorBar(context.parentWidget, [this](int command) {
        if (component_) component_->Navigate(command);
    });
    bar_->move(context.tmpl.geometry.left, context.tmpl.geometry.top);
    setWidget(bar_);
    const std::string& block = context.tmpl.properties;
    component_ = binding::DataSourceComponent::Create(context.tmpl.name, block.data(), block.size(),
                                                      context.host, this);
}

DataSourceFace::~DataSourceFace() {
    component_.reset();
}

QWidget* DataSourceFace::focusTarget() const {
    return bar_;
}

bool DataSourceFace::readProperty(int index, Value* value) const {
    std::string text;
    int64_t number = 0;
    if (!component_->GetProperty(index, &text, &number)) return false;
    if (index == binding::kPropProviderName)
        *value = TextValue(text);
    else
        *value = number != 0;
    return true;
}

bool DataSourceFace::writeProperty(int index, const Value& value) {
    return component_->SetProperty(index, ValueText(value), Application::ToInteger(value));
}

void DataSourceFace::onBinding(const std::string* name) {
    component_->OnBinding(name);
}

void DataSourceFace::onAllCreated() {
    auto* file = dynamic_cast<binding::DatabaseProvider*>(component_->source().provider());
    if (!file || !file->database()) return;
    const bool readOnly = file->database()->readOnly();
    if (readOnly) component_->SetReadOnly(true);
    for (Component* c : siblings()) {
        auto* view = dynamic_cast<grid::GridComponent*>(c);
        if (!view || view->grid()->source() != &component_->source()) continue;
        // Queued: the box must not open inside the grid's own mouse or key handling.
        if (readOnly)
            QObject::connect(
                view->grid(), &grid::Grid::editRefused, bar_,
                [] {
                    if (Application* app = Application::instance())
                        app->ShowMessage(texts::kRefusedReadOnly);
                },
                Qt::QueuedConnection);
        // A refused text: said once the grid's own handling is over; an edit left open on it gets
        // the keyboard back when the box closes.
        grid::Grid* g = view->grid();
        QObject::connect(
            g, &grid::Grid::valueRefused, bar_, [g](const std::string& refusal, bool paste) {
                const std::string text = (paste ? texts::kPasteFailed : texts::kEditFailed) +
                                         refusal + texts::kNotStoredEnd;
                QPointer<grid::Grid> guarded(g);
                QMetaObject::invokeMethod(
                    g,
                    [text, guarded] {
                        if (Application* app = Application::instance()) app->ShowMessage(text);
                        if (guarded && guarded->editor())
                            guarded->editor()->setFocus(Qt::OtherFocusReason);
                    },
                    Qt::QueuedConnection);
            });
        // The engine's reason is read now: the queued box comes after it may have changed.
        NavigatorBar* bar = bar_;
        QObject::connect(view->grid(), &grid::Grid::editNotStored, bar, [file, bar] {
            const int code = file->lastError() != 0 ? file->lastError() : engine::kUnknownError;
            const std::string text = texts::kEditFailed + std::string(engine::errorMessage(code));
            QMetaObject::invokeMethod(
                bar,
                [text] {
                    if (Application* app = Application::instance()) app->ShowMessage(text);
                },
                Qt::QueuedConnection);
        });
    }
}

void DataSourceFace::onWindowClosing() {
    component_->OnWindowClosing();
}

binding::DataSource* DataSourceFace::dataSource() {
    return &component_->source();
}

void DataSourceFace::ShowMessage(const std::string& text) {
    if (Application* app = Application::instance()) app->ShowMessage(text);
}

void DataSourceFace::RaiseEvent(int index) {
    raiseEvent(index);
}

void DataSourceFace::NavigatorStateChanged(bool appendEnabled, bool deleteEnabled) {
    if (bar_) bar_->setStates(appendEnabled, deleteEnabled);
}

std::unique_ptr<Component> ProviderFace::Create(const CreateContext& context) {
    const std::string& block = context.tmpl.properties;
    std::unique_ptr<binding::DatabaseProvider> provider;
    {
        // Beside another PC's busy writers the open waits its turn for the file's locks.
        const OpenWait wait;
        provider = binding::DatabaseProvider::Create(context.tmpl.name, block.data(), block.size(),
                                                     context.host);
    }
    if (!provider) return nullptr;
    // Another process reading the employee file (a second copy of the program, zdb) holds a
    // record's or the count's lock for a moment. Without a wait, an addition in the start window
    // that meets it would lose the new row or one of its cells and still empty the boxes, so that
    // window's writes wait a little; everywhere else a held lock fails at once.
    if (context.windowId == kEntryWindowId) provider->SetWriteLockWait(kEntryWriteLockWaitMs);
    return std::make_unique<ProviderFace>(context, std::move(provider));
}

ProviderFace::ProviderFace(const CreateContext& context,
                           std::unique_ptr<binding::DatabaseProvider> provider)
    : Component(context), provider_(std::move(provider)) {
    // A hidden child window, never shown, as every non-visual kind has.
    auto* hidden = new QWidget(context.parentWidget);
    hidden->setGeometry(context.tmpl.geometry.left, context.tmpl.geometry.top,
                        context.tmpl.geometry.width, context.tmpl.geometry.height);
    hidden->hide();
    hidden->setFocusPolicy(Qt::NoFocus);
    setWidget(hidden);
    if (engine::Database* db = provider_->database()) folder_ = FolderOf(db->path());
    if (const engine::LostConnection* lost = engine::lastLostConnection()) lostSeen_ = lost->serial;
    seen_ = stamp();
    auto* timer = new QTimer(hidden);
    QObject::connect(timer, &QTimer::timeout, hidden, [this] { checkForOutsideChange(); });
    timer->start(kOutsideChangeCheckMs);
}

ProviderFace::FileStamp ProviderFace::stamp() const {
    FileStamp s;
    engine::Database* db = provider_->database();
    if (!db) return s;
    struct stat st {};
    if (::stat(db->path().c_str(), &st) == 0) {
        s.size = st.st_size;
        s.modified = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    // Never a wait in the window's own thread: a count another opener's lock keeps from it now is
    // asked again at the next look.
    int count = 0;
    const int rc = db->recordCountNow(&count);
    if (rc == 0)
        s.records = count;
    else if (rc == engine::kLockViolation || rc == engine::kSharingViolation ||
             rc == engine::kLockFailed)
        s.busy = true;
    return s;
}

void ProviderFace::checkForOutsideChange() {
    // Not under a drag or a click: the grid reads the table again at the end of it. Nor while a
    // cell is being edited: reading again would close the editor and lose what the user typed.
    // The edit, once written, goes into the record it began on wherever the other process moved
    // it, and changes the file, so the next look reads it all again.
    if (QApplication::mouseButtons() != Qt::NoButton) return;
    if (dynamic_cast<grid::CellEditor*>(QApplication::focusWidget())) return;
    // Nor while an edit stays open on a refused text, its message box holding the focus.
    for (binding::DataSource* source : provider_->AttachedDataSources())
        for (binding::DataSourceListener* l : source->Listeners())
            if (auto* view = dynamic_cast<grid::Grid*>(l); view && view->editor()) return;
    const engine::LostConnection* lost = engine::lastLostConnection();
    if (lost && lost->serial != lostSeen_) {
        lostSeen_ = lost->serial;
        if (!folder_.empty() && FolderOf(lost->path) == folder_) lost_ = true;
    }
    if (lost_ && !reopenAfterLostConnection()) return;
    const FileStamp now = stamp();
    if (now.busy || now == seen_) return;
    seen_ = now;
    // Reset keeps each view's current cell where the table still has it.
    for (binding::DataSource* source : provider_->AttachedDataSources())
        source->NotifyReset();
}

bool ProviderFace::reopenAfterLostConnection() {
    const int64_t now = QDateTime::currentMSecsSinceEpoch();
    if (now < nextReopen_) return false;
    // A folder that does not answer yet is not opened: the open would only fail the same way.
    struct stat st {};
    bool opened = false;
    if (::stat(folder_.c_str(), &st) == 0) {
        const OpenWait wait;
        opened = provider_->Open();
    }
    if (!opened) {
        nextReopen_ = now + kReopenEveryMs;
        return false;
    }
    lost_ = false;
    nextReopen_ = 0;
    engine::clearLostConnection();
    seen_ = stamp();
    // The typed texts are the windows' own and stay; what the file holds is read anew.
    for (binding::DataSource* source : provider_->AttachedDataSources())
        source->NotifyReset();
    return true;
}

ProviderFace::~ProviderFace() {
    provider_.reset();
}

bool ProviderFace::readProperty(int index, Value* value) const {
    std::string text;
    int64_t number = 0;
    if (!provider_->GetProperty(index, &text, &number)) return false;
    if (index == binding::kPropByteSetDisplay)
        *value = static_cast<int32_t>(number);
    else
        *value = TextValue(text);
    return true;
}

bool ProviderFace::writeProperty(int index, const Value& value) {
    return provider_->SetProperty(index, ValueText(value), Application::ToInteger(value));
}

void ProviderFace::onBinding(const std::string* name) {
    provider_->OnBinding(name);
}

void registerBindingKinds() {
    ComponentRegistry& registry = ComponentRegistry::instance();
    registry.registerKind(kinds::kDataSource, &DataSourceFace::Create);
    registry.registerKind(kinds::kDatabaseProvider, &ProviderFace::Create);
}

}  // namespace app
