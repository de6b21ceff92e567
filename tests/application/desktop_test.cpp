// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The program on the desktop: Qt's Chinese button texts whatever the locale, the classic style,
// boxes wide enough for their caption, the desktop entry's name, and where the register lives.
// A binary of its own: the settings are process-wide and the other suites expect Qt's defaults.
#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMessageBox>
#include <QRegularExpression>
#include <QStyle>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <filesystem>

#include "app_fixture.h"
#include "application/application.h"
#include "application/employee_file.h"
#include "application/message_box.h"
#include "application/texts.h"

namespace {

using apptest::makeTempDir;
using apptest::removeTree;

// The buttons' texts without their mnemonic: Qt's Chinese texts write Yes as "是(&Y)".
QStringList ButtonTexts(QMessageBox* box) {
    static const QRegularExpression mnemonic(QStringLiteral("\\(&.\\)$|&"));
    QStringList texts;
    for (QAbstractButton* b : box->buttons())
        texts << b->text().remove(mnemonic);
    texts.sort();
    return texts;
}

TEST(DesktopSettings, ChineseButtonsTheClassicStyleAndTheDesktopEntry) {
    // An English user's locale changes nothing.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    ASSERT_TRUE(app::InstallDesktopSettings()) << "qtbase_zh_CN.qm (qt6-translations-l10n)";
    EXPECT_EQ(QApplication::style()->name().toLower(), QStringLiteral("windows"));
    EXPECT_EQ(QGuiApplication::desktopFileName(), QStringLiteral("staff-register"));
    EXPECT_EQ(QApplication::font().pixelSize(), 12);

    struct Case {
        uint32_t style;
        const char* buttons;  // sorted, separated by spaces
    } cases[] = {
        {0x2000, "确定"},  {0x2001, "取消 确定"}, {0x2003, "取消 否 是"},
        {0x2004, "否 是"}, {0x2005, "取消 重试"}, {0x2006, "取消 继续 重试"},
    };
    for (const Case& c : cases) {
        QMessageBox* box = app::buildMessageBox("t", app::texts::kCaptionInfo, c.style, nullptr);
        QStringList expected = QString::fromUtf8(c.buttons).split(QLatin1Char(' '));
        expected.sort();
        EXPECT_EQ(ButtonTexts(box), expected) << std::hex << c.style;
        delete box;
    }
    // Abort, Retry, Ignore: whatever Qt calls them, not English.
    QMessageBox* box = app::buildMessageBox("t", app::texts::kCaptionInfo, 0x2002, nullptr);
    for (const QString& text : ButtonTexts(box))
        EXPECT_TRUE(std::any_of(text.begin(), text.end(), [](QChar ch) {
            return ch.unicode() > 0x7f;
        })) << text.toStdString();
    delete box;
}

// A box with a short text and one button was 102 pixels wide: no room for "信息：" beside a
// window manager's icon and boxes.
TEST(DesktopSettings, AShortBoxLeavesRoomForItsCaption) {
    QMessageBox* box = app::buildMessageBox("\xc9\xbe\xb3\xfd\xb3\xc9\xb9\xa6",  // 删除成功
                                            app::texts::kCaptionInfo, 0x2000, nullptr);
    QTimer::singleShot(0, box, [box] {
        QFont bold = box->font();
        bold.setBold(true);
        const int caption = QFontMetrics(bold).horizontalAdvance(box->windowTitle());
        EXPECT_GE(box->width(), caption + 100);
        EXPECT_GE(box->width(), 200);
        box->button(QMessageBox::Ok)->click();
    });
    box->exec();
    delete box;
}

// A portable copy beside the program is used; otherwise the user's data directory, made on
// first start.
TEST(EmployeeFilePlace, BesideTheProgramOnlyWhenACopySitsThere) {
    const std::string dir = makeTempDir();
    ASSERT_FALSE(dir.empty());
    const std::string program = dir + "/bin";
    const std::string user = dir + "/share/staff-register";
    std::filesystem::create_directories(program);
    EXPECT_EQ(app::ChooseDataDirectory(program, user), user);
    EXPECT_TRUE(std::filesystem::is_directory(user));
    const std::string beside = app::HostFileName(app::texts::kEmployeeFilePath, program);
    EXPECT_EQ(beside, program + "/\xe5\x91\x98\xe5\xb7\xa5\xe8\xa1\xa8.zdb");  // 员工表.zdb
    QFile copy(QString::fromStdString(beside));
    ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
    copy.close();
    EXPECT_EQ(app::ChooseDataDirectory(program, user), program);

    // By default the XDG data directory.
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(dir + "/xdg"));
    EXPECT_EQ(app::ChooseDataDirectory(dir + "/elsewhere"), dir + "/xdg/staff-register");
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/xdg/staff-register"));
    qunsetenv("XDG_DATA_HOME");
    removeTree(dir);
}

}  // namespace
