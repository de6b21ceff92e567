// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Start-up, window loading, creation and binding orders, focus, closing and the modal list window.
#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include <filesystem>

#include "app_fixture.h"
#include "application/texts.h"
#include "binding/data_source_component.h"
#include "engine/database.h"

using namespace app;
using namespace apptest;

namespace {

// A global, because the exit routine is registered as a plain function pointer and cannot carry a
// reference to a test's local. The test that uses it clears it first.
std::vector<int> gExitPositions;
void RecordExit(int position) {
    gExitPositions.push_back(position);
}

// A component that only writes down what happens to it.
std::vector<std::string>* gLog = nullptr;
const std::string kRecordingKind = "\xbc\xc7\xc2\xbc";  // 记录

class Recording : public Component {
  public:
    // Writes through gLog without a check, so a test must point it at a living vector before it
    // loads a window with components of this kind.
    explicit Recording(const CreateContext& c) : Component(c) {
        gLog->push_back("create " + name());
    }
    // A null name is the general binding call, anything else an announcement by another component.
    // The parameter hides the member function, hence this->name().
    void onBinding(const std::string* name) override {
        if (name) {
            gLog->push_back("named " + this->name());
            // Leaving here keeps the data source from answering its own announcement, which
            // reaches it too, with another broadcast, and so on without end.
            return;
        }
        // Logged before the broadcast, so the data source's "bind" line stands ahead of the
        // "named" lines it causes.
        gLog->push_back("bind " + this->name());
        // Like a data source: announce itself to the window by name.
        if (this->name() == texts::kNameDataSource1) broadcastBinding(&this->name());
    }
};

// Starts at 1 because entry 0 describes the window itself, which must keep its kind. The template
// comes in by value, so the caller's stays as it was.
WindowTemplate Recorded(WindowTemplate t) {
    for (size_t i = 1; i < t.components.size(); ++i)
        t.components[i].kind = kRecordingKind;
    return t;
}

std::vector<std::string> Prefixed(const std::string& prefix,
                                  const std::vector<const char*>& names) {
    std::vector<std::string> out;
    for (const char* n : names)
        out.push_back(prefix + n);
    return out;
}

}  // namespace

// Run() blocks until the start window is closed, so the checks on the living window are queued
// with when() beforehand and the last of them closes the window. What remains after the program's
// end is looked at below.
TEST_F(AppTest, StartUpMakesTheEmployeeFileShowsTheCentredEntryWindowAndEndsWithZero) {
    gExitPositions.clear();
    app->RegisterExitRoutine(&RecordExit);
    app->RegisterExitRoutine(&RecordExit);  // only once in the list
    bool checked = false;
    when([&] { return window(kEntryWindowId) && window(kEntryWindowId)->widget()->isVisible(); },
         [&] {
             QWidget* top = window(kEntryWindowId)->widget();
             // canonical() resolves symbolic links in the temporary directory's path, which the
             // reported current path has already lost.
             EXPECT_EQ(QDir::currentPath().toStdString(), std::filesystem::canonical(dir).string());
             EXPECT_EQ(top->size(), QSize(455, 283));
             EXPECT_EQ(top->minimumSize(), top->maximumSize());  // not resizable
             EXPECT_FALSE(top->windowFlags() & Qt::WindowMaximizeButtonHint);
             EXPECT_TRUE(top->windowFlags() & Qt::WindowMinimizeButtonHint);
             EXPECT_TRUE(top->windowTitle().isEmpty());
             EXPECT_EQ(top->parentWidget(), nullptr);  // a taskbar button of its own
             // The frame adds 16 to the width and 39 to the height of the 455 x 283 client area,
             // with 8 at the left and 31 at the top. On a 1280 x 800 screen the client area is
             // expected at 404 + 8 = 412 and 239 + 31 = 270.
             const QRect screen = QGuiApplication::primaryScreen()->geometry();
             // No window manager: the client area where the centred 471 x 322 frame puts it.
             EXPECT_EQ(top->pos(),
                       QPoint((screen.width() - 471) / 2 + 8, (screen.height() - 322) / 2 + 31));
             EXPECT_FALSE(top->windowIcon().isNull());
             checked = true;
             top->close();
         });
    EXPECT_EQ(app->Run(), 0);
    // Run() would also return 0 if the window had closed before the callback ran, and its checks
    // would be missing unnoticed.
    EXPECT_TRUE(checked);
    EXPECT_TRUE(app->loadedWindows().empty());
    // One entry with position 0: the second registration of the same routine neither added a call
    // nor moved the first.
    EXPECT_EQ(gExitPositions, std::vector<int>{0});
    EXPECT_TRUE(boxes->shown.empty());

    // The employee file: name, gender, age, birth date.
    engine::Database db;
    engine::OpenOptions options;
    options.path = dir + "/\xe5\x91\x98\xe5\xb7\xa5\xe8\xa1\xa8.zdb";
    // open() reports success as 0. The file is opened directly through the engine, independent of
    // the components that made it.
    ASSERT_EQ(db.open(options), 0);
    ASSERT_EQ(db.fieldCount(), 4);
    struct Field {
        const char* name;
        engine::FieldType type;
        int size;
    } expected[] = {{texts::kFieldName, engine::FieldType::Text, 32},
                    {texts::kFieldGender, engine::FieldType::Text, 8},
                    {texts::kFieldAge, engine::FieldType::Int, 4},
                    {texts::kFieldBirth, engine::FieldType::DateTime, 8}};
    // Compares by index, so the order of the fields is part of what is fixed here, not just their
    // names, types and sizes.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(db.fieldDescriptor(i)->name, expected[i].name);
        EXPECT_EQ(db.fieldDescriptor(i)->type, expected[i].type);
        EXPECT_EQ(db.fieldDescriptor(i)->size, expected[i].size);
    }
}

// Each component of the built-in templates is swapped for a Recording one, while ids, names and
// order stay, so the log shows the order the window loader uses and nothing of what real controls
// do.
TEST_F(AppTest, ComponentsAreCreatedAndBoundFromTheLastTemplateEntryToTheFirst) {
    std::vector<std::string> log;
    gLog = &log;
    // The registry is shared by the whole process, so this kind stays registered after the test.
    ComponentRegistry::instance().registerKind(
        kRecordingKind, [](const CreateContext& c) { return std::make_unique<Recording>(c); });
    std::vector<WindowTemplate> templates;
    for (const WindowTemplate& t : builtinTemplates())
        templates.push_back(Recorded(t));
    app->setTemplates(templates);
    app->setDataDirectory(dir);

    using namespace texts;
    ASSERT_TRUE(app->LoadWindow(kEntryWindowId, std::nullopt, false));
    const std::vector<const char*> entryCreation = {
        kNameButton1, kNameEdit1,  kNameProvider1, kNameDataSource1, kNameGrid1,
        kNameButton2, kNameLabel1, kNameLabel2,    kNameEdit2,       kNameLabel3,
        kNameEdit3,   kNameEdit4,  kNameLabel4};
    // For the entry window this makes 39 lines: 13 "create", then 13 "bind" with 13 "named" put in
    // after the fourth, since the data source is fourth in creation order.
    std::vector<std::string> expected = Prefixed("create ", entryCreation);
    // BINDING without a name goes the same way round; the data source's named BINDING reaches
    // every component in template order.
    for (const char* n : entryCreation) {
        expected.push_back(std::string("bind ") + n);
        // The conversion to std::string makes this a comparison of contents; two char pointers
        // would be compared by address.
        if (std::string(n) == kNameDataSource1) {
            std::vector<const char*> templateOrder(entryCreation.rbegin(), entryCreation.rend());
            for (const std::string& s : Prefixed("named ", templateOrder))
                expected.push_back(s);
        }
    }
    EXPECT_EQ(log, expected);

    log.clear();
    ASSERT_TRUE(app->LoadWindow(kListWindowId, std::nullopt, false));
    const std::vector<const char*> listCreation = {kNameGrid1, kNameDataSource1, kNameProvider1,
                                                   kNameEdit1, kNameButton1,     kNameLabel1};
    // Guards the begin() + 6 below. The binding lines that follow the six creations are not
    // compared for this window.
    ASSERT_GE(log.size(), listCreation.size());
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 6),
              Prefixed("create ", listCreation));
    // The log is a local of this test, so the global must not keep pointing at it, and the
    // application with its recording components goes before the vector does.
    gLog = nullptr;
    app.reset();
}

// Both windows name their data source alike, so a lookup by name has to stay within the window.
// The record appended in one shows up in the other through the shared file, not through a shared
// component.
TEST_F(AppTest, EachWindowBindsItsDataSourceToItsProvider) {
    prepare();
    ASSERT_TRUE(app->LoadWindow(kEntryWindowId, std::nullopt, false));
    ASSERT_TRUE(app->LoadWindow(kListWindowId, std::nullopt, false));
    EXPECT_EQ(app->DataSourceRowCount(kEntryWindowId, entry::kDataSource1), 0);
    EXPECT_EQ(app->DataSourceAppendRows(kEntryWindowId, entry::kDataSource1), 1);
    // The other window's provider opened the same file: it sees the record at once.
    EXPECT_EQ(app->DataSourceRowCount(kListWindowId, list::kDataSource1), 1);
    // Both grids bound to their window's data source.
    for (auto [w, grid, source] : {std::tuple{kEntryWindowId, entry::kGrid1, entry::kDataSource1},
                                   std::tuple{kListWindowId, list::kGrid1, list::kDataSource1}}) {
        // Property 8 of a grid is the name of its data source, where for an edit box or a button
        // it is the text.
        Value name = app->ReadProperty(w, grid, 8);
        EXPECT_EQ(std::get<std::string>(name), texts::kNameDataSource1);
        EXPECT_NE(window(w)->componentById(source)->dataSource(), nullptr);
    }
}

TEST_F(AppTest, LoadingFails) {
    prepare();
    // Loading reports failure by returning false and the program goes on, unlike the property
    // calls, which end it for the same unknown window.
    EXPECT_FALSE(app->LoadWindow(0x52010077, std::nullopt, false));       // no template
    EXPECT_FALSE(app->LoadWindow(kListWindowId, kEntryWindowId, false));  // parent not loaded
    EXPECT_TRUE(app->loadedWindows().empty());

    // A component whose stored block cannot be read: no window at all.
    std::vector<WindowTemplate> templates = builtinTemplates();
    // Damages one component in the middle of the list window's template, so others have been
    // created by the time the load fails. The length 4 is passed because the zero bytes would
    // otherwise end the string.
    for (ComponentTemplate& c : templates[1].components)
        if (c.id == list::kDataSource1) c.properties = std::string("\x05\0\0\0", 4);
    app->setTemplates(templates);
    EXPECT_FALSE(app->LoadWindow(kListWindowId, std::nullopt, false));
    // The half-built window must be gone from the application, not just reported as failed.
    EXPECT_EQ(window(kListWindowId), nullptr);
}

struct FocusCase {
    uint32_t windowId;
    std::vector<const char*> order;  // first focus, then each Tab
};

class FocusTest : public AppTest, public testing::WithParamInterface<FocusCase> {};

// With candidates a b c d, forward reads the focus before each Tab and gets a b c d a. The fifth
// Tab leaves the focus on b, so the backward pass, which reads after each Shift+Tab, gets a d c b
// a.
TEST_P(FocusTest, FirstFocusAndTabOrderBothWays) {
    prepare();
    const FocusCase& c = GetParam();
    ASSERT_TRUE(app->LoadWindow(c.windowId, std::nullopt, false));
    QWidget* top = window(c.windowId)->widget();
    ASSERT_TRUE(waitFor([&] { return top->isActiveWindow(); }));
    // The window can be active before a control has the focus, and the loops below send keys to
    // the focus widget, which must not be null.
    ASSERT_TRUE(waitFor([&] { return !focusedName(c.windowId).empty(); }));
    std::vector<std::string> forward, backward;
    for (size_t i = 0; i <= c.order.size(); ++i) {
        forward.push_back(focusedName(c.windowId));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    for (size_t i = 0; i <= c.order.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
        backward.push_back(focusedName(c.windowId));
    }
    std::vector<std::string> expected(c.order.begin(), c.order.end());
    expected.push_back(c.order.front());  // wraps round
    EXPECT_EQ(forward, expected);
    // From the second candidate backwards: the first, then the last, ... round to the first.
    std::vector<std::string> reversed = {c.order.front()};
    // Tests and then decrements, so the unsigned index ends at 0 instead of wrapping round.
    for (size_t i = c.order.size(); i-- > 0;)
        reversed.push_back(c.order[i]);
    EXPECT_EQ(backward, reversed);
}

// The expected orders are the creation orders from the recording test with the labels and the
// provider left out. The data source stays in, though it is no input control. Changing the
// template order therefore changes the Tab order.
INSTANTIATE_TEST_SUITE_P(Windows, FocusTest,
                         testing::Values(FocusCase{kEntryWindowId,
                                                   {texts::kNameButton1, texts::kNameEdit1,
                                                    texts::kNameDataSource1, texts::kNameGrid1,
                                                    texts::kNameButton2, texts::kNameEdit2,
                                                    texts::kNameEdit3, texts::kNameEdit4}},
                                         FocusCase{kListWindowId,
                                                   {texts::kNameGrid1, texts::kNameDataSource1,
                                                    texts::kNameEdit1, texts::kNameButton1}}),
                         [](const testing::TestParamInfo<FocusCase>& info) {
                             // gtest uses this as part of the test's name, so it has to be unique
                             // and made of letters, digits or underscores.
                             return info.param.windowId == kEntryWindowId
                                        ? std::string("EntryWindow")
                                        : std::string("ListWindow");
                         });

// The steps are nested because each blocking call needs its follow-up queued first: Run() waits
// for the start window, and the click on the button waits for the list window.
TEST_F(AppTest, TheModalListWindowDisablesTheEntryWindowAndEscapeClosesBoth) {
    int listLoads = 0;
    app->setRoutine("OnListWindowCreated", [&](Application&, const std::vector<Value>&) {
        ++listLoads;
        return true;
    });
    bool sawList = false, sawBack = false;
    // Active alone is not enough: the key clicks go to the focus widget, so the condition also
    // asks that there is one.
    auto entryReady = [&] {
        Window* w = window(kEntryWindowId);
        return w && w->widget()->isActiveWindow() && QApplication::focusWidget();
    };
    auto listReady = [&] {
        Window* w = window(kListWindowId);
        return w && w->widget()->isActiveWindow() && QApplication::focusWidget();
    };
    when(entryReady, [&] {
        // Registered before the click on the button, which does not return until the list window
        // has closed.
        when(listReady, [&] {
            QWidget* entryTop = window(kEntryWindowId)->widget();
            QWidget* listTop = window(kListWindowId)->widget();
            EXPECT_EQ(app->modalWaitingFor(), kListWindowId);
            EXPECT_FALSE(entryTop->isEnabled());
            EXPECT_EQ(listTop->size(), QSize(643, 367));
            // No taskbar button of its own: the hidden owner holds it.
            EXPECT_EQ(listTop->parentWidget(), app->hiddenOwner());
            // The disabled start window cannot be closed meanwhile.
            entryTop->close();
            // Lets a close that was merely queued take effect, so the check below would notice it.
            QCoreApplication::processEvents();
            EXPECT_NE(window(kEntryWindowId), nullptr);
            // Activating the disabled start window (its taskbar button) brings the list forward.
            QWidget elsewhere;
            elsewhere.show();
            elsewhere.activateWindow();
            EXPECT_TRUE(waitFor([&] { return elsewhere.isActiveWindow(); }));
            entryTop->activateWindow();
            const bool cameForward = waitFor([&] { return listTop->isActiveWindow(); });
            elsewhere.hide();
            // A failed check must still close the list window, or the modal loop would go on and
            // the test would hang instead of failing.
            if (!cameForward) {
                ADD_FAILURE() << "the list window did not take the start window's place";
                listTop->close();
                return;
            }
            // A second load only activates: no new window, no nested loop.
            Window* before = window(kListWindowId);
            // Asks for a modal load although the window is loaded. Coming back at once, while the
            // first modal loop still runs, is itself part of the check.
            EXPECT_TRUE(app->LoadWindow(kListWindowId, std::nullopt, true));
            EXPECT_EQ(window(kListWindowId), before);
            EXPECT_EQ(listLoads, 1);
            sawList = true;
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        });
        QTest::mouseClick(button(kEntryWindowId, entry::kButton2), Qt::LeftButton);
        // Back from the modal loop: the list window is gone and the start window takes input.
        EXPECT_EQ(window(kListWindowId), nullptr);
        EXPECT_TRUE(window(kEntryWindowId)->widget()->isEnabled());
        EXPECT_EQ(app->modalWaitingFor(), 0u);
        // The start window gets activation and focus back a little later than the modal loop ends,
        // so the second Escape waits for both.
        when(entryReady, [&] {
            sawBack = true;
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        });
    });
    EXPECT_EQ(app->Run(), 0);
    EXPECT_TRUE(sawList);
    EXPECT_TRUE(sawBack);
}

TEST_F(AppTest, ReopeningTheListWindowBuildsItAnewFromTheFile) {
    prepare();
    ASSERT_TRUE(app->LoadWindow(kEntryWindowId, std::nullopt, false));
    std::vector<int> rowsSeen;
    // Replaces the handler that runs when the list window is created. It notes the row count at
    // that moment and queues the closing, without which the click that opened the window would
    // never return.
    app->setRoutine("OnListWindowCreated", [&](Application& a, const std::vector<Value>&) {
        rowsSeen.push_back(a.DataSourceRowCount(kListWindowId, list::kDataSource1));
        when([&] { return window(kListWindowId) && app->modalWaitingFor() == kListWindowId; },
             [&] { window(kListWindowId)->widget()->close(); });
        return true;
    });
    QPushButton* view = button(kEntryWindowId, entry::kButton2);
    QTest::mouseClick(view, Qt::LeftButton);
    // Made while the list window is closed, so the new record can reach its next opening through
    // the file alone: 0 rows the first time, 1 the second.
    QTest::mouseClick(button(kEntryWindowId, entry::kButton1), Qt::LeftButton);  // one record
    QTest::mouseClick(view, Qt::LeftButton);
    // The extra parentheses keep the macro from taking the comma in the braces as one between its
    // arguments.
    EXPECT_EQ(rowsSeen, (std::vector<int>{0, 1}));
    EXPECT_EQ(window(kListWindowId), nullptr);
}

TEST_F(AppTest, ASecondLoadRestoresAMinimisedWindowWithoutBuildingIt) {
    prepare();
    int loads = 0;
    app->setRoutine("OnListWindowCreated", [&](Application&, const std::vector<Value>&) {
        ++loads;
        return true;
    });
    ASSERT_TRUE(app->LoadWindow(kListWindowId, std::nullopt, false));
    Window* first = window(kListWindowId);
    // Minimising and restoring pass through the platform, so both are waited for. The same pointer
    // and a load count of 1 then show that the window was kept.
    first->widget()->showMinimized();
    ASSERT_TRUE(waitFor([&] { return first->widget()->isMinimized(); }));
    EXPECT_TRUE(app->LoadWindow(kListWindowId, std::nullopt, false));
    EXPECT_TRUE(waitFor([&] { return !first->widget()->isMinimized(); }));
    EXPECT_EQ(window(kListWindowId), first);
    EXPECT_EQ(loads, 1);
}

TEST_F(AppTest, IdleWorkRunsWhenTheQueueIsEmptyUntilItHasNothingMoreToDo) {
    prepare();
    ASSERT_TRUE(app->LoadWindow(kEntryWindowId, std::nullopt, false));
    int calls = 0;
    // Asks for more twice: it is called again with no event in between.
    window(kEntryWindowId)->addIdleCallback([&] { return ++calls < 3; });
    // Runs a real event loop for the given time, since idle work happens when such a loop finds
    // its queue empty.
    auto runFor = [](int ms) {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    };
    runFor(100);
    // The window's own start-up timer (centring its frame) wakes the queue too: let it end.
    auto* widget = dynamic_cast<WindowWidget*>(window(kEntryWindowId)->widget());
    ASSERT_NE(widget, nullptr);
    // Waits for at most 400 x 25 ms, about 10 seconds, so a timer that never ends cannot hang the
    // test.
    for (int i = 0; i < 400 && widget->centring(); ++i)
        runFor(25);
    // A lower bound, because the callback stays registered: it returns true on calls 1 and 2 and
    // false from the third on, yet each later wake-up may call it once more.
    EXPECT_GE(calls, 3);
    // Done: a quiet queue does not keep calling it (only the timer's own wake-up may).
    const int settled = calls;
    runFor(200);
    // Allows two stray wake-ups within the 200 ms. A loop that kept calling without events would
    // exceed that by far.
    EXPECT_LE(calls, settled + 2);
}
