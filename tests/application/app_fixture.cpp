// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "app_fixture.h"

#include <QAbstractEventDispatcher>
#include <QThread>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "binding/data_source.h"
#include "binding/data_source_component.h"
#include "engine/database.h"
#include "qtedge/qt_text.h"

namespace apptest {

namespace {

// Supplies the plumbing the application tests share: the process's QApplication, waits that keep
// the event loop turning, temporary directories, and a fixture that runs an Application inside
// one. The environment is registered during static initialisation, so gtest builds the
// QApplication before the first test and widgets can be created from then on. Each fixture run
// points a new Application at its own directory and hands it a recording presenter. Tests then act
// on widgets looked up by window and component id, and records() checks the outcome through a
// separate database handle.
class QtEnvironment : public testing::Environment {
  public:
    void SetUp() override {
        // QApplication keeps references to argc and argv, so they must outlive this function;
        // hence the statics.
        static int argc = 1;
        static char name[] = "application_test";
        static char* argv[] = {name, nullptr};
        // These tests never need a real display; CTest normally sets this already.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        qt_ = new QApplication(argc, argv);
        platform::installFontSubstitutions();
    }
    void TearDown() override {
        delete qt_;
        qt_ = nullptr;
    }

  private:
    QApplication* qt_ = nullptr;
};

// gtest takes ownership of the environment and deletes it, so nothing here may.
testing::Environment* const gQt = testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

bool waitFor(const std::function<bool()>& pred) {
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > 10000) return false;
        // processEvents returns at once when nothing is pending, so the short sleep below keeps
        // the wait from spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

void when(std::function<bool()> pred, std::function<void()> action) {
    auto* timer = new QTimer;
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    QObject::connect(timer, &QTimer::timeout, [timer, pred, action, started] {
        if (!pred()) {
            if (started->elapsed() > 10000) {
                ADD_FAILURE() << "condition never held";
                timer->stop();
                timer->deleteLater();
            }
            return;
        }
        // Stopped before the action runs: an action that enters a nested event loop would
        // otherwise let the timer fire again and run it twice.
        timer->stop();
        timer->deleteLater();
        action();
    });
    timer->start(5);
}

std::string makeTempDir() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/zr-app-test.XXXXXX";
    const char* made = mkdtemp(pattern);
    return made ? made : "";
}

void removeTree(const std::string& dir) {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
}

void AppTest::SetUp() {
    dir = makeTempDir();
    ASSERT_FALSE(dir.empty());
    app::Application::Options options;
    options.programDirectory = dir;
    options.userDataDirectory = dir;
    app = std::make_unique<app::Application>(options);
    auto presenter = std::make_unique<RecordingPresenter>();
    boxes = presenter.get();
    app->setMessageBoxPresenter(std::move(presenter));
}

void AppTest::TearDown() {
    // The Application goes first, while its directory still exists; boxes dangles from here on.
    app.reset();
    QCoreApplication::processEvents();
    removeTree(dir);
}

void AppTest::prepare() {
    app->setTemplates(app::builtinTemplates());
    app->setDataDirectory(dir);
    // A failed ASSERT returns only from prepare(), and the calling test carries on.
    ASSERT_EQ(app->prepareEmployeeFile(), 0);
}

QLineEdit* AppTest::edit(uint32_t windowId, uint32_t id) const {
    app::Window* w = window(windowId);
    app::Component* c = w ? w->componentById(id) : nullptr;
    return c ? qobject_cast<QLineEdit*>(c->widget()) : nullptr;
}

QPushButton* AppTest::button(uint32_t windowId, uint32_t id) const {
    app::Window* w = window(windowId);
    app::Component* c = w ? w->componentById(id) : nullptr;
    return c ? qobject_cast<QPushButton*>(c->widget()) : nullptr;
}

std::string AppTest::focusedName(uint32_t windowId) const {
    app::Window* w = window(windowId);
    if (!w) return "";
    app::Component* c = w->componentOfWidget(QApplication::focusWidget());
    return c ? c->name() : "";
}

std::vector<AppTest::Employee> AppTest::records() const {
    engine::Database db;
    engine::OpenOptions options;
    options.path = dir + "/\xe5\x91\x98\xe5\xb7\xa5\xe8\xa1\xa8.zdb";  // 员工表.zdb
    std::vector<Employee> out;
    // A file that cannot be opened gives the same empty result as a register without records.
    if (db.open(options) != 0) return out;
    int count = 0;
    EXPECT_EQ(0, db.recordCount(&count));
    for (int r = 0; r < count; ++r) {
        Employee e;
        std::string v;
        db.currentRecord = r;
        EXPECT_EQ(0, db.readField(0, &v));
        // Going through c_str() cuts the cell at its first NUL, so a stored "a\0" compares equal
        // to "a".
        e.name = v.c_str();
        EXPECT_EQ(0, db.readField(1, &v));
        e.gender = v.c_str();
        // A cell that is unreadable or not exactly 4 bytes long leaves age at 0.
        if (db.readField(2, &v) == 0 && v.size() == 4) std::memcpy(&e.age, v.data(), 4);
        if (db.readField(3, &v) == 0 && v.size() == 8) std::memcpy(&e.birth, v.data(), 8);
        out.push_back(e);
    }
    return out;
}

}  // namespace apptest
