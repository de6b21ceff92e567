// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Handler services: property access, ToInteger, message boxes and the runtime error report.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QTest>
#include <QTimer>

#include "app_fixture.h"
#include "application/message_box.h"
#include "application/texts.h"

using namespace app;
using namespace apptest;

namespace {

std::string S(const char* gbk) {
    return gbk;
}

}  // namespace

// The expected texts share one layout: head, then a code line if the code is not 0, a message line
// if the message is not empty, an empty line, and the two ids in decimal. Tag lines follow when
// the first id has the form of a window id, so 0xF6010000, whose bits 24..27 hold 6, ends right
// after "-167706624, 1".
TEST_F(AppTest, RuntimeErrorTexts) {
    prepare();
    // Entry 0 of a template's component list stands for the window itself, so its tag is the one
    // printed when the component id is 0; entry 1 is the label that the kLabel4 case looks up.
    std::vector<WindowTemplate> templates = builtinTemplates();
    templates[0].components[0].tag = "win";
    templates[0].components[1].tag = "label";  // 标签4
    app->setTemplates(templates);
    const std::string head = texts::kRtHead;
    struct Case {
        std::string message;
        int code;
        uint32_t window, component;
        std::string expected;
    } cases[] = {
        {"", 0, 0, 0, head + "\r\n0, 0\r\n"},
        {texts::kErrTemplates, 0, 0, 0,
         head + texts::kRtMessage + texts::kErrTemplates + "\r\n" + "\r\n0, 0\r\n"},
        {"m", -78, 0, 0,
         head + S(texts::kRtCode) + "-78\r\n" + texts::kRtMessage + "m\r\n" + "\r\n0, 0\r\n"},
        // A window id: the window's tag, then the component's (the window's own for id 0).
        {"", 0, kEntryWindowId, 0, head + "\r\n1375797249, 0\r\n\"win\"\r\n\"win\"\r\n"},
        {"", 0, kEntryWindowId, entry::kLabel4,
         head + "\r\n1375797249, 369164310\r\n\"win\"\r\n\"label\"\r\n"},
        {"", 0, kEntryWindowId, 0x16019999,
         head + "\r\n1375797249, 369203609\r\n\"win\"" + texts::kRtNoComponent + "\r\n"},
        {"", 0, 0x52010077, 5, head + "\r\n1375797367, 5" + texts::kRtNoWindow + "\r\n"},
        // Not a window id (bits 24..27 are not 2): no window lines; ids print signed.
        {"", 0, 0xF6010000u, 1, head + "\r\n-167706624, 1\r\n"},
    };
    // The ids are streamed into the failure message because several cases share the same empty
    // message and code 0.
    for (const Case& c : cases)
        EXPECT_EQ(app->runtimeErrorText(c.message, c.code, c.window, c.component), c.expected)
            << c.window << " " << c.component;
}

// The box is shown with caption "错误" and the process ends with -1, without the exit routines.
void ExitLoudly(int) {
    std::fputs("exit routine ran\n", stderr);
}

// Death tests run their statement in a child process, where nothing the fixture records can reach
// the parent. What the box would have shown therefore goes to stderr, the one output EXPECT_EXIT
// matches against.
class PrintingPresenter : public MessageBoxPresenter {
  public:
    int show(const std::string& text, const std::string& caption, uint32_t style,
             QWidget*) override {
        // The style is printed as hex without a prefix, so error icon 0x10 plus task-modal 0x2000
        // gives "|2010]", which the pattern further down looks for.
        std::fprintf(stderr, "[%s|%s|%x]\n", caption.c_str(), text.c_str(), style);
        return 0;
    }
};

// Exit status 255 is what the parent sees of -1, as a process passes on just the low 8 bits of its
// exit code. Each EXPECT_EXIT is a process of its own, so no call here sees what an earlier one
// did to the application.
TEST_F(AppTest, RuntimeErrorsEndTheProgramWithMinusOne) {
    prepare();
    app->setMessageBoxPresenter(std::make_unique<PrintingPresenter>());
    app->RegisterExitRoutine(&ExitLoudly);
    // In this style the child starts the test program afresh and runs the test up to the statement
    // under test, instead of forking in the middle, which is unreliable once Qt or the platform
    // plugin has started threads.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    const std::string caption = texts::kCaptionError;
    // A handler naming a window without template, or a kind property of an unloaded window.
    EXPECT_EXIT(app->ReadProperty(0x52010077, 1, 8), testing::ExitedWithCode(255),
                texts::kErrNoTemplate);
    // One EXPECT_EXIT takes a single pattern, so the same call is made a second time to check the
    // style rather than the text.
    EXPECT_EXIT(app->ReadProperty(0x52010077, 1, 8), testing::ExitedWithCode(255),
                "\\|2010\\]");  // error icon, task-modal
    // The list window does have a template, but it was not loaded. Writing the text, reading it
    // and asking for a row count each end with a different message, which tells the three paths
    // apart.
    EXPECT_EXIT(app->WriteText(kListWindowId, list::kEdit1, "x"), testing::ExitedWithCode(255),
                texts::kErrWriteNotLoaded);
    EXPECT_EXIT(app->ReadText(kListWindowId, list::kEdit1), testing::ExitedWithCode(255),
                texts::kErrReadNotLoaded);
    EXPECT_EXIT(app->DataSourceRowCount(kListWindowId, list::kDataSource1),
                testing::ExitedWithCode(255), texts::kErrNoComponent);
    // Templates that cannot be read at start-up.
    app->setTemplates({WindowTemplate{0x52010099, {ComponentTemplate{}}}});
    // Run() gives up on the template list itself here, before a start window comes into question;
    // the case below has readable templates and fails one step later.
    EXPECT_EXIT(app->Run(), testing::ExitedWithCode(255), texts::kErrTemplates);
    // The start window fails to load.
    std::vector<WindowTemplate> broken = builtinTemplates();
    // Index 0 is the window and the entry window has 13 components, so 13 is the last entry.
    // Adding a component to the built-in template after it would move the damage to another one.
    broken[0].components[13].properties = "\x01";  // 按钮1's caption block ends early
    app->setTemplates(broken);
    EXPECT_EXIT(app->Run(), testing::ExitedWithCode(255), texts::kErrStartWindow);
}

// Texts cross the handler interface as GBK bytes while the Qt control holds Unicode, so the
// literals passed to and from the application are bytes and those compared with the control go
// through fromUtf8.
TEST_F(AppTest, PropertiesOfAnEditBoxAndTheCommonNumbers) {
    prepare();
    // Nothing below up to the list window's grid works without this load. The second argument is
    // the parent window, none here, and false keeps the call from entering a modal loop.
    ASSERT_TRUE(app->LoadWindow(kEntryWindowId, std::nullopt, false));
    // An empty box reads as no text at all.
    EXPECT_TRUE(std::holds_alternative<Null>(app->ReadText(kEntryWindowId, entry::kEdit1)));
    app->WriteText(kEntryWindowId, entry::kEdit1, "\xd5\xc5\xc8\xfd");  // 张三
    EXPECT_EQ(edit(kEntryWindowId, entry::kEdit1)->text(), QString::fromUtf8("张三"));
    // The text is changed behind the application's back, directly in the control, so that a value
    // remembered from the earlier WriteText would be found out.
    edit(kEntryWindowId, entry::kEdit1)->setText(QString::fromUtf8("李四"));
    EXPECT_EQ(std::get<std::string>(app->ReadText(kEntryWindowId, entry::kEdit1)),
              "\xc0\xee\xcb\xc4");
    app->WriteProperty(kEntryWindowId, entry::kEdit1, 8, Null{});  // a null text counts as ""
    EXPECT_TRUE(edit(kEntryWindowId, entry::kEdit1)->text().isEmpty());

    // 0..3 geometry, 5 visible, 6 disabled, from the live control.
    EXPECT_EQ(app->ReadProperty(kEntryWindowId, entry::kEdit4, 0), Value(int32_t{72}));
    EXPECT_EQ(app->ReadProperty(kEntryWindowId, entry::kEdit4, 1), Value(int32_t{160}));
    EXPECT_EQ(app->ReadProperty(kEntryWindowId, entry::kEdit4, 2), Value(int32_t{152}));
    EXPECT_EQ(app->ReadProperty(kEntryWindowId, entry::kEdit4, 3), Value(int32_t{32}));
    EXPECT_EQ(app->ReadProperty(kEntryWindowId, entry::kEdit4, 5), Value(true));
    EXPECT_EQ(app->ReadProperty(kEntryWindowId, entry::kProvider1, 5), Value(false));
    // The number written is an integer but reads back as a boolean. The property means disabled,
    // so 1 makes isEnabled() false.
    app->WriteProperty(kEntryWindowId, entry::kEdit4, 6, int32_t{1});
    EXPECT_EQ(app->ReadProperty(kEntryWindowId, entry::kEdit4, 6), Value(true));
    EXPECT_FALSE(edit(kEntryWindowId, entry::kEdit4)->isEnabled());
    // Without a loaded window the common numbers come from the template.
    EXPECT_EQ(app->ReadProperty(kListWindowId, list::kGrid1, 2), Value(int32_t{624}));
}

// Texts skip leading half-width and full-width spaces, accept full-width digits and stop at the
// first character that does not fit: "12abc" gives 12, "3.7" gives 3, "abc" gives 0. The literal
// with the full-width space is split in two because a hex escape would otherwise swallow the
// digits 12 after it.
TEST(ApplicationToInteger, TextsAndOtherValues) {
    // Integers too large keep their low 32 bits, whether they come as text or as int64: 4294967297
    // is 2^32 + 1 and gives 1, and 2147483648 turns into the smallest int32. Doubles behave
    // differently: they are cut towards zero (-2.9 gives -2) and held at the limit (1e300 gives
    // 2147483647), and NaN gives 0.
    struct Case {
        Value value;
        int32_t expected;
    } cases[] = {
        {std::string("12"), 12},
        {std::string(" 12"), 12},
        {std::string("\xa1\xa1"
                     "12"),
         12},  // full-width space
        {std::string("3.7"), 3},
        {std::string("abc"), 0},
        {std::string(""), 0},
        {Null{}, 0},
        {std::string("-5"), -5},
        {std::string("+5"), 5},
        {std::string("\xa3\xb1\xa3\xb2"), 12},  // full-width one, two
        {std::string("12abc"), 12},
        {std::string("2147483648"), -2147483648},
        {std::string("4294967297"), 1},
        {true, 1},
        {uint8_t{200}, 200},
        {int16_t{-3}, -3},
        {int64_t{0x100000005LL}, 5},
        {-2.9, -2},
        {1e300, 2147483647},
        {std::nan(""), 0},
    };
    // The printed index says which alternative of Value failed, since the value itself has no
    // common printed form.
    for (const Case& c : cases)
        EXPECT_EQ(Application::ToInteger(c.value), c.expected) << c.value.index();
}

TEST_F(AppTest, ShowMessageCaptionsAndTaskModality) {
    EXPECT_EQ(app->ShowMessage("a"), 0);
    // The recording presenter hands this number back as the user's choice, and ShowMessage must
    // pass it on unchanged.
    boxes->answer = 6;
    EXPECT_EQ(app->ShowMessage("b", 4, std::string("c")), 6);
    app->ShowMessage("d", 0x1000 | 0x30);
    // Must stop the test when it fails, as the lines below index into the list.
    ASSERT_EQ(boxes->shown.size(), 3u);
    EXPECT_EQ(boxes->shown[0].caption, texts::kCaptionInfo);  // "信息：" when omitted
    EXPECT_EQ(boxes->shown[0].style, 0x2000u);                // task-modal added
    EXPECT_EQ(boxes->shown[1].caption, "c");
    EXPECT_EQ(boxes->shown[1].style, 0x2004u);
    EXPECT_EQ(boxes->shown[2].style, 0x1030u);  // system-modal: nothing added
}

// The last hex digit of the style picks the buttons and the one before it the icon. 0x2023 is thus
// set 3, which contains Yes, with the question icon, and pressing Yes gives 5. The result codes
// start at 0 for OK, so they are one less than the Windows button ids.
TEST(QtMessageBox, ButtonsIconsAndResultCodes) {
    struct Case {
        uint32_t style;
        // Escape gives 0 when OK stands alone but 1, the code of Cancel, when there is a Cancel
        // button.
        QMessageBox::StandardButton press;  // NoButton: Escape
        int expected;
        QMessageBox::Icon icon;
    } cases[] = {
        {0x2000, QMessageBox::Ok, 0, QMessageBox::NoIcon},
        {0x2000, QMessageBox::NoButton, 0, QMessageBox::NoIcon},
        {0x2001, QMessageBox::NoButton, 1, QMessageBox::NoIcon},
        {0x2002, QMessageBox::Retry, 3, QMessageBox::NoIcon},
        {0x2002, QMessageBox::Ignore, 4, QMessageBox::NoIcon},
        {0x2023, QMessageBox::Yes, 5, QMessageBox::Question},
        {0x2034, QMessageBox::No, 6, QMessageBox::Warning},
        {0x2015, QMessageBox::Cancel, 1, QMessageBox::Critical},
        {0x2040, QMessageBox::Ok, 0, QMessageBox::Information},
    };
    for (const Case& c : cases) {
        QMessageBox* box = buildMessageBox("text", texts::kCaptionInfo, c.style, nullptr);
        EXPECT_EQ(box->icon(), c.icon);
        EXPECT_EQ(box->windowTitle(), QString::fromUtf8("信息："));
        EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
        // Queued before exec(), which blocks: the timer fires inside the box's own event loop. The
        // box is the timer's context object, so the call is dropped if the box dies first, and the
        // case is captured by copy.
        QTimer::singleShot(0, box, [box, c] {
            if (c.press == QMessageBox::NoButton)
                QTest::keyClick(box, Qt::Key_Escape);
            else
                box->button(c.press)->click();
        });
        box->exec();
        // The result is read from the box after exec() has returned, so the box must still exist
        // and is deleted afterwards.
        EXPECT_EQ(messageBoxResult(box), c.expected) << std::hex << c.style;
        delete box;
    }
    // Style 0: OK alone.
    QMessageBox* plain = buildMessageBox("t", "c", 0x2000, nullptr);
    EXPECT_EQ(plain->buttons().size(), 1);
    delete plain;
}

// Drive-letter and network paths keep just their last part, placed in the data directory:
// "d:/a/b.zdb" loses its folder "a" and becomes "/data/b.zdb". Both slash directions count as
// separators. The employee file's name is expected in UTF-8 bytes.
TEST_F(AppTest, DriveLetterPathsResolveToTheDataDirectory) {
    app->setDataDirectory("/data");
    EXPECT_EQ(app->resolveFileName(texts::kEmployeeFilePath),
              "/data/\xe5\x91\x98\xe5\xb7\xa5\xe8\xa1\xa8.zdb");
    EXPECT_EQ(app->resolveFileName("d:/a/b.zdb"), "/data/b.zdb");
    EXPECT_EQ(app->resolveFileName("\\\\server\\share\\c.zdb"), "/data/c.zdb");
    EXPECT_EQ(app->resolveFileName("rel/x.zdb"), "rel/x.zdb");  // not a drive path: as it stands
}

TEST_F(AppTest, AButtonCaptionWiderThanItsButtonWraps) {
    prepare();
    ASSERT_TRUE(app->LoadWindow(kEntryWindowId, std::nullopt, false));
    QPushButton* add = button(kEntryWindowId, entry::kButton1);
    EXPECT_EQ(add->text(), QString::fromUtf8("添加数据"));
    // Four times the caption that fits once, so the text has to break.
    const std::string longCaption =
        std::string(texts::kButtonAdd) + texts::kButtonAdd + texts::kButtonAdd + texts::kButtonAdd;
    app->WriteProperty(kEntryWindowId, entry::kButton1, 8, longCaption);
    EXPECT_TRUE(add->text().contains(QLatin1Char('\n')));
    // text() returns a copy, so removing the breaks leaves the button alone. The comparison shows
    // that wrapping adds line breaks and drops no character.
    EXPECT_EQ(add->text().remove(QLatin1Char('\n')),
              QString::fromUtf8("添加数据添加数据添加数据添加数据"));
    for (const QString& line : add->text().split(QLatin1Char('\n')))
        EXPECT_LE(add->fontMetrics().horizontalAdvance(line), add->width());
    // Handlers must get back the caption they wrote, without the breaks put in for display.
    EXPECT_EQ(std::get<std::string>(app->ReadProperty(kEntryWindowId, entry::kButton1, 8)),
              longCaption);
}

// Under a desktop style that decorates dialog buttons, the boxes still show plain text buttons.
TEST(QtMessageBox, ButtonsCarryNoPictures) {
    // Forces the one hint that asks for icons on dialog buttons and leaves the rest to the wrapped
    // style, so the test does not depend on the desktop it runs under.
    struct Decorating : QProxyStyle {
        using QProxyStyle::QProxyStyle;
        int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                      QStyleHintReturn* data) const override {
            if (hint == SH_DialogButtonBox_ButtonsHaveIcons) return 1;
            return QProxyStyle::styleHint(hint, option, widget, data);
        }
    };
    const QString previous = QApplication::style()->name();
    // Ownership goes along the chain: the application takes the proxy style and the proxy takes
    // the style it wraps, so neither is deleted here.
    QApplication::setStyle(new Decorating(QStyleFactory::create(previous)));
    for (uint32_t style : {0x2000u, 0x2001u, 0x2003u}) {
        QMessageBox* box = buildMessageBox("t", texts::kCaptionInfo, style, nullptr);
        for (QAbstractButton* b : box->buttons())
            EXPECT_TRUE(b->icon().isNull()) << b->text().toStdString();
        delete box;
    }
    // The style belongs to the whole process, so later tests would run under the decorating one.
    // Setting a new style also deletes the proxy.
    QApplication::setStyle(QStyleFactory::create(previous));
}

// The box takes the activation while it is shown; once closed the window the user was working in
// must get it back, or no key reaches the program until something else activates a window (a
// desktop without a window manager does nothing of the kind).
TEST(QtMessageBox, GivesTheActivationBackToTheWindowThatHadIt) {
    QWidget window;
    window.resize(200, 100);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    bool boxWasActive = false;
    // Queued before show(), which does not return until the box is closed. The captured locals
    // outlive the call.
    QTimer::singleShot(0, [&] {
        QWidget* box = QApplication::activeModalWidget();
        ASSERT_NE(box, nullptr);
        // Without this the last check would prove nothing: a box that never became active leaves
        // the activation where it was.
        boxWasActive = QTest::qWaitForWindowActive(box);
        QTest::keyClick(box, Qt::Key_Return);
    });
    QtMessageBoxPresenter presenter;
    EXPECT_EQ(presenter.show("t", texts::kCaptionInfo, kStyleTaskModal, nullptr), 0);
    EXPECT_TRUE(boxWasActive);
    // Activation changes arrive as events from the platform, so the test has to wait rather than
    // look once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &window; }));
}
