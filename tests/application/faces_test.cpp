// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The data source's navigator strip and the password dialog.
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "app_fixture.h"
#include "application/binding_faces.h"
#include "application/navigator_bar.h"
#include "application/password_dialog.h"
#include "application/texts.h"

using namespace app;
using namespace apptest;

// Exercises the navigator strip and the password dialog through their widgets. The strip test
// writes data source properties through the Application, reads the effect back from the buttons'
// enabled states, then clicks buttons and counts the records in the file. The dialog is examined
// first without being shown and then through its blocking prompt, where the answer has to be
// queued before the call.
TEST(NavigatorBitmaps, SixFormsAndTwoGreyOnes) {
    for (int id = 1138; id <= 1145; ++id) {
        QPixmap p = navigatorBitmap(id);
        ASSERT_FALSE(p.isNull()) << id;
        EXPECT_EQ(p.size(), QSize(20, 20));
    }
    EXPECT_TRUE(navigatorBitmap(1146).isNull());
    // Every bitmap is its own drawing.
    for (int a = 1138; a <= 1145; ++a)
        for (int b = a + 1; b <= 1145; ++b)
            EXPECT_NE(navigatorBitmap(a).toImage(), navigatorBitmap(b).toImage()) << a << " " << b;
}

TEST_F(AppTest, NavigatorStripButtonsFollowTheProperties) {
    prepare();
    ASSERT_TRUE(app->LoadWindow(kListWindowId, std::nullopt, false));
    auto* face =
        dynamic_cast<DataSourceFace*>(window(kListWindowId)->componentById(list::kDataSource1));
    ASSERT_NE(face, nullptr);
    NavigatorBar* bar = face->bar();
    // Six buttons of 22 pixels side by side make 132; button 3, for instance, starts at x = 44.
    EXPECT_EQ(bar->size(), QSize(132, 22));
    for (int n = 1; n <= 6; ++n)
        EXPECT_EQ(bar->button(n)->geometry(), QRect((n - 1) * 22, 0, 22, 22)) << n;
    // One character per button, in order from button 1, so "111101" means that only button 5 is
    // disabled.
    auto states = [&] {
        std::string s;
        for (int n = 1; n <= 6; ++n)
            s += bar->button(n)->isEnabled() ? '1' : '0';
        return s;
    };
    EXPECT_EQ(states(), "111111");
    // Handler numbers 9, 10, 11 are ReadOnly, AllowAppend, AllowDelete.
    app->WriteProperty(kListWindowId, list::kDataSource1, 10, false);
    EXPECT_EQ(states(), "111101");
    app->WriteProperty(kListWindowId, list::kDataSource1, 10, true);
    app->WriteProperty(kListWindowId, list::kDataSource1, 11, false);
    EXPECT_EQ(states(), "111110");
    app->WriteProperty(kListWindowId, list::kDataSource1, 11, true);
    // Appending and deleting are both allowed again by now, so the two zeros come from ReadOnly
    // alone.
    app->WriteProperty(kListWindowId, list::kDataSource1, 9, true);
    EXPECT_EQ(states(), "111100");
    EXPECT_EQ(app->ReadProperty(kListWindowId, list::kDataSource1, 9), Value(true));
    // Has to be undone before the clicks below, since click() does nothing on a disabled button.
    app->WriteProperty(kListWindowId, list::kDataSource1, 9, false);

    // Append then delete through the strip reach the file.
    bar->button(5)->click();
    // records() opens the file anew, so this counts what was stored and not what the window holds.
    EXPECT_EQ(records().size(), 1u);
    bar->button(6)->click();
    EXPECT_EQ(records().size(), 0u);
    EXPECT_TRUE(boxes->shown.empty());
    bar->button(6)->click();  // nothing left to delete
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].text,
              "\xc9\xbe\xb3\xfd\xbc\xc7\xc2\xbc\xca\xa7\xb0\xdc!");  // 删除记录失败!
}

TEST(PasswordDialog, TextsMaskingAndAttempts) {
    PasswordDialog first(0);
    EXPECT_EQ(first.windowTitle(), QString::fromUtf8("密码输入"));
    EXPECT_EQ(first.edit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(first.confirmButton()->text(), QString::fromUtf8("确认(&O)"));
    EXPECT_EQ(first.cancelButton()->text(), QString::fromUtf8("取消(&C)"));
    // isHidden() and not !isVisible(): the dialog is never shown, so no child of it would be
    // visible anyway.
    EXPECT_TRUE(first.retryLine()->isHidden());
    bool hasPrompt = false;
    for (QLabel* l : first.findChildren<QLabel*>())
        hasPrompt |= l->text() == QString::fromUtf8("请输入数据库访问密码：");
    EXPECT_TRUE(hasPrompt);
    // With 0 the retry line is hidden; with 2 it announces one remaining chance.
    PasswordDialog third(2);
    EXPECT_EQ(third.retryLine()->text(),
              QString::fromUtf8("密码错误，您还有 1 次重新输入的机会。"));
}

TEST(PasswordDialog, ThePromptReturnsTheEntryOrTheCancel) {
    DialogPasswordPrompt prompt;
    // askPassword blocks until the dialog closes, so the answer is queued first: the zero timer
    // fires once the dialog's own event loop runs, finds it as the active modal widget, types and
    // clicks. Calling this after askPassword would leave the dialog waiting.
    auto answer = [](bool confirm) {
        QTimer::singleShot(0, [confirm] {
            auto* dialog = qobject_cast<PasswordDialog*>(QApplication::activeModalWidget());
            if (!dialog) {
                ADD_FAILURE() << "no dialog";
                return;
            }
            dialog->edit()->insert(QString::fromUtf8("密a1"));
            (confirm ? dialog->confirmButton() : dialog->cancelButton())->click();
        });
    };
    std::string password = "unchanged";
    answer(true);
    EXPECT_TRUE(prompt.askPassword(1, 1, &password));
    // The password comes back in GBK: two bytes for the Chinese character, then "a1". The literal
    // is split because a hex escape would otherwise swallow the a and the 1 as further digits.
    EXPECT_EQ(password,
              "\xc3\xdc"
              "a1");
    answer(false);
    // Reset because the confirmed call overwrote it; the cancelled one must leave it alone
    // although the same text was typed.
    password = "unchanged";
    EXPECT_FALSE(prompt.askPassword(0, 2, &password));
    EXPECT_EQ(password, "unchanged");
}
