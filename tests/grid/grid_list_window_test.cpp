// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The list window's grid over the employee file, in the real window: the records as the file holds
// them, editing in place into the file, and the grid following a deletion by row number.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QElapsedTimer>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <cstring>

#include "application/app_fixture.h"
#include "application/binding_faces.h"
#include "application/texts.h"
#include "engine/database.h"
#include "engine/errors.h"
#include "engine/file.h"
#include "grid/cell_editor.h"
#include "grid/grid.h"
#include "grid/grid_component.h"
#include "grid/grid_find.h"
#include "grid_fixture.h"
#include "qtedge/qt_text.h"
#include "text/text.h"

namespace {

using namespace app;
using apptest::AppTest;

class ListWindowGrid : public AppTest {
  protected:
    void addEmployees(std::initializer_list<const char*> names) {
        engine::Database db;
        engine::OpenOptions options;
        options.path = dir + "/\xe5\x91\x98\xe5\xb7\xa5\xe8\xa1\xa8.zdb";
        ASSERT_EQ(db.open(options), 0);
        for (const char* name : names) {
            ASSERT_EQ(db.appendRecord(), 0);
            ASSERT_EQ(db.writeField(0, name, std::strlen(name) + 1), 0);
            int32_t age = 30;
            ASSERT_EQ(db.writeField(2, &age, 4), 0);
        }
    }
    grid::Grid* listGrid() {
        Window* w = window(kListWindowId);
        Component* c = w ? w->componentById(list::kGrid1) : nullptr;
        auto* g = dynamic_cast<grid::GridComponent*>(c);
        return g ? g->grid() : nullptr;
    }
    // The list window over a new file of these employees, active, and its grid.
    grid::Grid* activeList(std::initializer_list<const char*> employees) {
        prepare();
        addEmployees(employees);
        if (!app->LoadWindow(kListWindowId, std::nullopt, false)) return nullptr;
        QWidget* top = window(kListWindowId)->widget();
        top->activateWindow();
        return QTest::qWaitForWindowActive(top) ? listGrid() : nullptr;
    }
    std::string names() {
        std::string s;
        for (const auto& r : records())
            s += r.name + ",";
        return s;
    }
};

TEST_F(ListWindowGrid, ShowsEditsAndFollowsDeletions) {
    prepare();
    addEmployees({"Ann", "Bob", "Cy"});
    ASSERT_TRUE(app->LoadWindow(kListWindowId, std::nullopt, false));
    grid::Grid* g = listGrid();
    ASSERT_NE(g, nullptr);
    ASSERT_NE(g->source(), nullptr);
    EXPECT_EQ(g->geometry(), QRect(16, 16, 624, 296));
    EXPECT_EQ(g->source()->RowCount(), 3);
    auto texts = gridtest::drawnTexts(*g);
    for (const char* s : {"Ann", "Bob", "Cy", "30", "1", "2", "3"})
        EXPECT_TRUE(gridtest::hasText(texts, s)) << s;
    for (const char* s :
         {texts::kFieldName, texts::kFieldGender, texts::kFieldAge, texts::kFieldBirth})
        EXPECT_TRUE(gridtest::hasText(texts, platform::fromGbk(s)));
    EXPECT_EQ(g->verticalScrollBar()->maximum(), 2);

    // Typing into a cell and pressing Enter writes the record in the file.
    g->setFocus();
    g->SetCurrentCell(1, 0, false, true, true);
    QTest::keyClicks(g, "Bo");
    ASSERT_NE(g->editor(), nullptr);
    QTest::keyClicks(g->editor(), "ris");
    QTest::keyClick(g->editor(), Qt::Key_Return);
    EXPECT_EQ(names(), "Ann,Boris,Cy,");
    // Escape leaves the file alone; Escape in the grid itself is the window's (it closes it).
    QTest::keyClicks(g, "X");
    ASSERT_NE(g->editor(), nullptr);
    QTest::keyClick(g->editor(), Qt::Key_Escape);
    EXPECT_EQ(names(), "Ann,Boris,Cy,");
    ASSERT_NE(window(kListWindowId), nullptr);
    // An age with letters after it is refused (it once stored 41 without a word): the editor
    // stays open on it, and Escape leaves the record as it was.
    g->SetCurrentCell(2, 2, false, true, true);
    QTest::keyClicks(g, "41abc");
    QTest::keyClick(g->editor(), Qt::Key_Return);
    ASSERT_NE(g->editor(), nullptr);
    EXPECT_EQ(records()[2].age, 30);
    ASSERT_TRUE(apptest::waitFor([&] { return !boxes->shown.empty(); }));
    boxes->shown.clear();
    QTest::keyClick(g->editor(), Qt::Key_Escape);
    EXPECT_EQ(g->editor(), nullptr);
    EXPECT_EQ(records()[2].age, 30);

    // Delete row 2 as the user does it: the grid drops the record, the rows below move up.
    edit(kListWindowId, list::kEdit1)->setText("2");
    QTest::mouseClick(button(kListWindowId, list::kButton1), Qt::LeftButton);
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].text, texts::kDeleted);
    EXPECT_EQ(names(), "Ann,Cy,");
    EXPECT_EQ(g->source()->RowCount(), 2);
    EXPECT_EQ(g->verticalScrollBar()->maximum(), 1);
    texts = gridtest::drawnTexts(*g);
    EXPECT_FALSE(gridtest::hasText(texts, "Boris"));
    EXPECT_FALSE(gridtest::hasText(texts, "3"));
    EXPECT_TRUE(gridtest::hasText(texts, "Cy"));
    // Deleting record 1 (the data source's current row) puts the current cell on row 0.
    g->SetCurrentCell(1, 1, false, true, true);
    edit(kListWindowId, list::kEdit1)->setText("1");
    QTest::mouseClick(button(kListWindowId, list::kButton1), Qt::LeftButton);
    EXPECT_EQ(names(), "Cy,");
    EXPECT_EQ(g->anchorRow(), 0);
    EXPECT_EQ(g->anchorColumn(), 1);
    // The last one: the grid is empty and white, without a title row.
    QTest::mouseClick(button(kListWindowId, list::kButton1), Qt::LeftButton);
    EXPECT_EQ(names(), "");
    EXPECT_TRUE(gridtest::drawnTexts(*g).empty());
    QTest::mouseClick(button(kListWindowId, list::kButton1), Qt::LeftButton);
    EXPECT_EQ(boxes->shown.back().text, texts::kDeleteFailed);
}

// Committed text, as an input method hands it to the widget with the focus.
void commitText(QWidget* w, const QString& text) {
    QInputMethodEvent event;
    event.setCommitString(text);
    QApplication::sendEvent(w, &event);
}

// A text the file would store otherwise than typed: the cell keeps its value, the editor stays
// open on the text with the keyboard, a click elsewhere goes nowhere and says nothing more, the
// view does not scroll from under it, and Escape gives the text up.
TEST_F(ListWindowGrid, ATextTheFileWouldChangeKeepsTheCellAndTheEditor) {
    struct Case {
        int column;
        const char* valid;  // stored first, UTF-8
        const char* typed;  // then refused
        const char* message;
    } cases[] = {
        {0, "Ann", "刘䶮",
         "姓名：“刘〔U+4DAE〕”含有 GBK 编码里没有的字符 U+4DAE，员工数据库存不下"},
        {0, "Ann", "Zhang San the thirty-third clerk!",
         "姓名：“Zhang San the thirty-third clerk!”有 33 个字节，这一栏最多存 32 "
         "个字节（一个汉字占 "
         "2 个字节）"},
        {2, "31", "30.5", "年龄：“30.5”带小数，这一栏只存整数"},
        {2, "31", "9999999999",
         "年龄：“9999999999”超出了这一栏能存的范围（-2147483648 至 2147483647）"},
        {3, "1996年5月18日", "1996-2-30",
         "出生日期：“1996-2-30”不是有效的日期（可以写成 1990-1-2、1990/1/2 或 1990年1月2日）"},
    };
    grid::Grid* g = activeList({"Ann", "Bob"});
    ASSERT_NE(g, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        g->setFocus();
        g->SetCurrentCell(0, c.column, false, true, true);
        commitText(g, QString::fromUtf8(c.valid));
        ASSERT_NE(g->editor(), nullptr);
        QTest::keyClick(g->editor(), Qt::Key_Return);
        ASSERT_EQ(g->editor(), nullptr);
        const auto before = records();
        boxes->shown.clear();

        commitText(g, QString::fromUtf8(c.typed));
        ASSERT_NE(g->editor(), nullptr);
        QTest::keyClick(g->editor(), Qt::Key_Return);
        ASSERT_NE(g->editor(), nullptr);
        ASSERT_TRUE(apptest::waitFor([&] { return !boxes->shown.empty(); }));
        EXPECT_EQ(platform::gbkToUtf8(boxes->shown[0].text),
                  "修改数据失败：\r\n" + std::string(c.message) + "。");
        ASSERT_TRUE(apptest::waitFor([&] { return g->editor() && g->editor()->hasFocus(); }));
        EXPECT_EQ(g->editor()->toPlainText(), QString::fromUtf8(c.typed));
        const auto after = records();
        EXPECT_EQ(after[0].name, before[0].name);
        EXPECT_EQ(after[0].age, before[0].age);
        EXPECT_EQ(after[0].birth, before[0].birth);

        QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, g->cellRect(1, 1).center());
        ASSERT_NE(g->editor(), nullptr);
        EXPECT_EQ(g->anchorRow(), 0);
        g->scrollTo(-1, 1);  // nor does the view move from under it
        EXPECT_EQ(g->verticalPosition(), 0);
        ASSERT_NE(g->editor(), nullptr);
        QCoreApplication::processEvents();
        EXPECT_EQ(boxes->shown.size(), 1u);
        QTest::keyClick(g->editor(), Qt::Key_Escape);
        EXPECT_EQ(g->editor(), nullptr);
        EXPECT_EQ(records()[0].age, before[0].age);
        EXPECT_EQ(records()[0].birth, before[0].birth);
    }
    // Full-width digits are digits here too.
    g->SetCurrentCell(1, 2, false, true, true);
    commitText(g, QString::fromUtf8("４５"));
    QTest::keyClick(g->editor(), Qt::Key_Return);
    EXPECT_EQ(records()[1].age, 45);
    // A paste from another program is judged the same, and the box says which row and field.
    boxes->shown.clear();
    QGuiApplication::clipboard()->setText(QString::fromUtf8("46\nabc\n"));
    g->SetCurrentCell(0, 2, false, true, true);
    QTest::keyClick(g, Qt::Key_V, Qt::ControlModifier);
    ASSERT_TRUE(apptest::waitFor([&] { return !boxes->shown.empty(); }));
    EXPECT_EQ(platform::gbkToUtf8(boxes->shown[0].text),
              "粘贴失败：\r\n第 2 行，年龄：“abc”不是整数。");
    EXPECT_EQ(records()[0].age, 31);  // nothing of it was stored
    EXPECT_EQ(records()[1].age, 45);
}

TEST_F(ListWindowGrid, AReopenedWindowShowsTheFileAsItIsThen) {
    prepare();
    addEmployees({"Ann", "Bob"});
    ASSERT_TRUE(app->LoadWindow(kListWindowId, std::nullopt, false));
    ASSERT_NE(listGrid(), nullptr);
    EXPECT_EQ(listGrid()->source()->RowCount(), 2);
    ASSERT_TRUE(app->requestClose(window(kListWindowId)));
    ASSERT_TRUE(apptest::waitFor([&] { return window(kListWindowId) == nullptr; }));
    addEmployees({"Cy"});
    ASSERT_TRUE(app->LoadWindow(kListWindowId, std::nullopt, false));
    ASSERT_NE(listGrid(), nullptr);
    EXPECT_EQ(listGrid()->source()->RowCount(), 3);
    EXPECT_TRUE(gridtest::hasText(gridtest::drawnTexts(*listGrid()), "Cy"));
}

TEST_F(ListWindowGrid, EscapeDuringAResizeCancelsTheDragAndKeepsTheWindow) {
    grid::Grid* g = activeList({"Ann", "Bob"});
    ASSERT_NE(g, nullptr);
    const int width = g->source()->ColumnWidth(0);
    const int edge = g->cellRect(0, 0).right() + 1;
    const QPoint grip(edge, 5);  // the first column's edge in the title row
    QTest::mousePress(g->viewport(), Qt::LeftButton, Qt::NoModifier, grip);
    ASSERT_TRUE(g->isResizing());
    ASSERT_EQ(QApplication::focusWidget(), g);
    QTest::mouseMove(g->viewport(), grip + QPoint(60, 0));
    QTest::keyClick(g, Qt::Key_Escape);
    QTest::mouseRelease(g->viewport(), Qt::LeftButton, Qt::NoModifier, grip + QPoint(60, 0));
    QCoreApplication::processEvents();
    EXPECT_FALSE(g->isResizing());
    EXPECT_EQ(g->source()->ColumnWidth(0), width);
    ASSERT_NE(window(kListWindowId), nullptr);
    // Without a drag, Escape is the window's again.
    QTest::keyClick(g, Qt::Key_Escape);
    EXPECT_TRUE(apptest::waitFor([&] { return window(kListWindowId) == nullptr; }));
}

TEST_F(ListWindowGrid, AnOpenListFollowsADeletionByAnotherProcess) {
    prepare();
    addEmployees({"Ann", "Bob", "Cy", "Dee"});
    ASSERT_TRUE(app->LoadWindow(kListWindowId, std::nullopt, false));
    grid::Grid* g = listGrid();
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->verticalScrollBar()->maximum(), 3);
    g->SetCurrentCell(1, 2, false, true, true);
    g->takeRendered();
    // zdb, a process of its own, deletes rows 3 and 4 (1-based, as the list numbers them).
    QProcess zdb;
    zdb.start(QStringLiteral(ZR_BINARY_DIR "/tools/zdb"),
              {"delete", QString::fromStdString(dir) + QString::fromUtf8("/员工表.zdb"), "3", "2"});
    ASSERT_TRUE(zdb.waitForFinished(10000));
    ASSERT_EQ(zdb.exitCode(), 0) << zdb.readAllStandardError().toStdString();
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(apptest::waitFor([&] { return g->verticalScrollBar()->maximum() == 1; }));
    EXPECT_LT(clock.elapsed(), 2000);
    // Everything is drawn again from the file; the current cell stays where it was.
    EXPECT_FALSE((g->takeRendered() | g->pendingRender()).isEmpty());
    EXPECT_EQ(g->anchorRow(), 1);
    EXPECT_EQ(g->anchorColumn(), 2);
    auto texts = gridtest::drawnTexts(*g);
    EXPECT_FALSE(gridtest::hasText(texts, "Cy"));
    EXPECT_FALSE(gridtest::hasText(texts, "3"));
    // The row numbers the user types mean the file's rows again.
    edit(kListWindowId, list::kEdit1)->setText("2");
    QTest::mouseClick(button(kListWindowId, list::kButton1), Qt::LeftButton);
    EXPECT_EQ(names(), "Ann,");
}

// Another process's changes move the records under the list: the current cell and the selection
// stay on the records they were on and in sight; when the current record itself is gone, the row
// that took its place is current and a note over the cells says so, once, taking no keystroke.
TEST_F(ListWindowGrid, TheCurrentRowFollowsItsRecord) {
    std::vector<std::string> names;
    for (int k = 0; k < 40; ++k)
        names.push_back("E" + std::to_string(k));
    prepare();
    engine::Database db;
    engine::OpenOptions options;
    options.path = dir + "/\xe5\x91\x98\xe5\xb7\xa5\xe8\xa1\xa8.zdb";
    ASSERT_EQ(db.open(options), 0);
    for (const std::string& n : names) {
        ASSERT_EQ(db.appendRecord(), 0);
        ASSERT_EQ(db.writeField(0, n.c_str(), n.size() + 1), 0);
    }
    ASSERT_TRUE(app->LoadWindow(kListWindowId, std::nullopt, false));
    grid::Grid* g = listGrid();
    ASSERT_NE(g, nullptr);
    auto* face =
        dynamic_cast<ProviderFace*>(window(kListWindowId)->componentById(list::kProvider1));
    ASSERT_NE(face, nullptr);
    QSignalSpy gone(g, &grid::Grid::currentRecordGone);
    const QString file = QString::fromStdString(dir) + QString::fromUtf8("/员工表.zdb");
    auto zdb = [&](const QStringList& args) {
        QProcess p;
        p.start(QStringLiteral(ZR_BINARY_DIR "/tools/zdb"), args);
        ASSERT_TRUE(p.waitForFinished(10000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        face->checkForOutsideChange();
    };
    auto shownRows = [&] {
        return g->visibleRange(g->horizontalPosition(), g->verticalPosition());
    };
    auto nameAt = [&](int row) { return g->source()->CellText(row, 0); };

    // E35 current, in sight at the foot of the list; 30 records above it go.
    g->SetCurrentCell(35, 1, false, true, true);
    gridtest::drawnTexts(*g);
    zdb({"delete", file, "1", "30"});
    EXPECT_EQ(g->anchorRow(), 5);
    EXPECT_EQ(g->anchorColumn(), 1);
    EXPECT_EQ(nameAt(5), "E35");
    EXPECT_LE(shownRows().firstRow, 5);
    EXPECT_GE(shownRows().lastRow, 5);

    // A selection of E35..E37 keeps both corners on their records through an append and a
    // delete above it.
    g->SetCurrentCell(7, 2, true, true, true);
    gridtest::drawnTexts(*g);
    zdb({"append", file, "Late", "", "", ""});
    zdb({"delete", file, "2"});
    EXPECT_EQ(g->anchorRow(), 4);
    EXPECT_EQ(g->endRow(), 6);
    EXPECT_EQ(g->endColumn(), 2);
    EXPECT_EQ(nameAt(4), "E35");
    EXPECT_EQ(nameAt(6), "E37");
    EXPECT_TRUE(g->noteText().isEmpty());
    EXPECT_EQ(gone.count(), 0);

    // E35 itself is gone: E36, which took its row, is current, and the list says so once.
    g->SetCurrentCell(4, 0, false, true, true);
    gridtest::drawnTexts(*g);
    zdb({"delete", file, "5"});
    EXPECT_EQ(g->anchorRow(), 4);
    EXPECT_EQ(nameAt(4), "E36");
    ASSERT_EQ(gone.count(), 1);
    EXPECT_EQ(gone.at(0).at(0).toInt(), 5);
    EXPECT_EQ(g->noteText(),
              QString::fromUtf8("原来所在的记录已被其他程序删除，当前行现在是第 5 行。"));
    EXPECT_TRUE(boxes->shown.empty());  // no box takes the clerk's next keys
    gridtest::drawnTexts(*g);
    zdb({"append", file, "Later", "", "", ""});
    EXPECT_EQ(gone.count(), 1);
    EXPECT_EQ(nameAt(g->anchorRow()), "E36");
    // The note takes no keystroke: typing goes on into the current cell.
    g->setFocus();
    QTest::keyClicks(g, "X");
    ASSERT_NE(g->editor(), nullptr);
    QTest::keyClick(g->editor(), Qt::Key_Escape);
}

// A re-read closes the cell editor; while the user is typing, the look at the file waits.
TEST_F(ListWindowGrid, AnEditInProgressOutlastsAnotherProcessesChange) {
    grid::Grid* g = activeList({"Ann", "Bob", "Cy"});
    ASSERT_NE(g, nullptr);
    g->setFocus();
    g->SetCurrentCell(2, 0, false, true, true);
    QTest::keyClicks(g, "Zed");
    ASSERT_NE(g->editor(), nullptr);
    QProcess zdb;
    zdb.start(QStringLiteral(ZR_BINARY_DIR "/tools/zdb"),
              {"delete", QString::fromStdString(dir) + QString::fromUtf8("/员工表.zdb"), "1"});
    ASSERT_TRUE(zdb.waitForFinished(10000));
    ASSERT_EQ(zdb.exitCode(), 0) << zdb.readAllStandardError().toStdString();
    auto* face =
        dynamic_cast<ProviderFace*>(window(kListWindowId)->componentById(list::kProvider1));
    ASSERT_NE(face, nullptr);
    face->checkForOutsideChange();
    ASSERT_NE(g->editor(), nullptr);
    EXPECT_EQ(g->editor()->toPlainText(), QStringLiteral("Zed"));
    // Written, the edit lands in the record it began on, now the second; then the list follows.
    QTest::keyClicks(g->editor(), "s");
    QTest::keyClick(g->editor(), Qt::Key_Return);
    EXPECT_EQ(names(), "Bob,Zeds,");
    face->checkForOutsideChange();
    EXPECT_EQ(g->verticalScrollBar()->maximum(), 1);
}

// An edit whose record another process moves or removes meanwhile: stored in that record even
// where the row now shows the typed text already, and refused with a word when it is gone.
struct OutsideDelete {
    const char* deleteRow;  // 1-based, by zdb
    const char* typed;      // into the second row, Bob's
    const char* after;
    bool refused;
};
void PrintTo(const OutsideDelete& c, std::ostream* out) {
    *out << "delete " << c.deleteRow << ", type " << c.typed;
}

class EditBesideOutsideDelete : public ListWindowGrid,
                                public ::testing::WithParamInterface<OutsideDelete> {};

TEST_P(EditBesideOutsideDelete, StoredInItsOwnRecordOrVisiblyNot) {
    const OutsideDelete& c = GetParam();
    grid::Grid* g = activeList({"Ann", "Bob", "Cy"});
    ASSERT_NE(g, nullptr);
    g->setFocus();
    g->SetCurrentCell(1, 0, false, true, true);
    QTest::keyClicks(g, c.typed);
    ASSERT_NE(g->editor(), nullptr);
    QProcess zdb;
    zdb.start(
        QStringLiteral(ZR_BINARY_DIR "/tools/zdb"),
        {"delete", QString::fromStdString(dir) + QString::fromUtf8("/员工表.zdb"), c.deleteRow});
    ASSERT_TRUE(zdb.waitForFinished(10000));
    ASSERT_EQ(zdb.exitCode(), 0) << zdb.readAllStandardError().toStdString();
    QTest::keyClick(g->editor(), Qt::Key_Return);
    EXPECT_EQ(names(), c.after);
    if (c.refused) {
        ASSERT_TRUE(apptest::waitFor([&] { return !boxes->shown.empty(); }));
        EXPECT_EQ(boxes->shown.back().text,
                  texts::kEditFailed + std::string(engine::errorMessage(engine::kNoSuchRecord)));
    } else {
        QCoreApplication::processEvents();
        EXPECT_TRUE(boxes->shown.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Records, EditBesideOutsideDelete,
                         ::testing::Values(
                             // Bob moved up, and Cy now stands where Bob stood
                             OutsideDelete{"1", "Cy", "Cy,Cy,", false},
                             // Bob is gone
                             OutsideDelete{"2", "Zed", "Ann,Cy,", true}),
                         [](const auto& info) { return info.param.refused ? "Gone" : "Moved"; });

TEST_F(ListWindowGrid, AReadOnlyRegisterIsListedAndRefusesEveryChange) {
    prepare();
    addEmployees({"Ann", "Bob", "Cy"});
    // The file cannot be opened for writing (the injected refusal is what a file without write
    // permission gives); the program opens it for reading.
    auto denyWrite = [] { engine::FaultInjection::failNth(1, engine::kAccessDenied); };
    denyWrite();
    EXPECT_EQ(app->prepareEmployeeFile(), 0);
    engine::FaultInjection::clear();
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].text.rfind(texts::kReadOnlyRegister, 0), 0u);
    denyWrite();
    ASSERT_TRUE(app->LoadWindow(kListWindowId, std::nullopt, false));
    engine::FaultInjection::clear();
    grid::Grid* g = listGrid();
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->source()->RowCount(), 3);
    auto shown = gridtest::drawnTexts(*g);
    for (const char* s : {"Ann", "Bob", "Cy"})
        EXPECT_TRUE(gridtest::hasText(shown, s)) << s;
    // A delete by row number, typing into a cell and a paste are refused, each with a word.
    edit(kListWindowId, list::kEdit1)->setText("2");
    QTest::mouseClick(button(kListWindowId, list::kButton1), Qt::LeftButton);
    ASSERT_EQ(boxes->shown.size(), 2u);
    EXPECT_EQ(boxes->shown[1].text, texts::kRefusedReadOnly);
    g->setFocus();
    g->SetCurrentCell(0, 0, false, true, true);
    QTest::keyClicks(g, "X");
    EXPECT_EQ(g->editor(), nullptr);
    EXPECT_TRUE(apptest::waitFor([&] { return boxes->shown.size() == 3u; }));
    EXPECT_EQ(boxes->shown.back().text, texts::kRefusedReadOnly);
    EXPECT_EQ(names(), "Ann,Bob,Cy,");
}

TEST_F(ListWindowGrid, CtrlFFindsARecordAndF3FindsTheNext) {
    grid::Grid* g = activeList({"Ann", "Bob", "anna", "Cy"});
    ASSERT_NE(g, nullptr);
    QWidget* top = window(kListWindowId)->widget();
    const QSize before = top->size();
    EXPECT_EQ(g->findBox(), nullptr);  // nothing of find shows until it is asked for
    edit(kListWindowId, list::kEdit1)->setFocus();
    QTest::keyClick(edit(kListWindowId, list::kEdit1), Qt::Key_F, Qt::ControlModifier);
    auto* box = dynamic_cast<grid::FindBox*>(g->findBox());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), QString::fromUtf8("查找"));
    EXPECT_EQ(top->size(), before);
    box->textBox()->setText("ANN");
    QTest::keyClick(box->textBox(), Qt::Key_Return);
    EXPECT_EQ(g->anchorRow(), 2);  // from the current row 0 onwards: "anna"
    QTest::keyClick(box->textBox(), Qt::Key_F3);
    EXPECT_EQ(g->anchorRow(), 0);  // round the end to "Ann"
    EXPECT_TRUE(box->statusLabel()->text().isEmpty());
    const QSize boxSize = box->size();
    // F3 in the list window itself finds again.
    top->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(top));
    g->setFocus();
    QTest::keyClick(g, Qt::Key_F3);
    EXPECT_EQ(g->anchorRow(), 2);
    box->textBox()->setText("Zed");
    QTest::keyClick(box->textBox(), Qt::Key_Return);
    EXPECT_EQ(box->statusLabel()->text(), QString::fromUtf8("未找到"));
    EXPECT_EQ(g->anchorRow(), 2);
    // The box neither grows for its answer nor can be resized.
    QCoreApplication::processEvents();
    EXPECT_EQ(box->size(), boxSize);
    EXPECT_EQ(box->minimumSize(), box->maximumSize());
    // The entry window's grid shows no cell: Ctrl+F there opens nothing.
    ASSERT_TRUE(app->LoadWindow(kEntryWindowId, std::nullopt, false));
    ASSERT_TRUE(QTest::qWaitForWindowActive(window(kEntryWindowId)->widget()));
    Component* hidden = window(kEntryWindowId)->componentById(entry::kGrid1);
    auto* entryGrid = dynamic_cast<grid::GridComponent*>(hidden)->grid();
    edit(kEntryWindowId, entry::kEdit1)->setFocus();
    QTest::keyClick(edit(kEntryWindowId, entry::kEdit1), Qt::Key_F, Qt::ControlModifier);
    EXPECT_EQ(entryGrid->findBox(), nullptr);
}

// Without a window manager the X focus follows the pointer: keys reach the list window while
// another window is the active one, and the window's own rules still see them first; the find
// box, closed, hands the activation back.
TEST_F(ListWindowGrid, KeysReachingTheListWhileItIsNotActiveKeepItsRules) {
    grid::Grid* g = activeList({"Ann", "Bob"});
    ASSERT_NE(g, nullptr);
    g->setFocus();
    QWidget elsewhere;  // takes the activation; nothing in it takes the focus
    elsewhere.resize(100, 100);
    elsewhere.show();
    elsewhere.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere));
    ASSERT_EQ(QApplication::focusWidget(), nullptr);
    QTest::keyClick(g, Qt::Key_F, Qt::ControlModifier);
    auto* box = dynamic_cast<grid::FindBox*>(g->findBox());
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowActive(box));
    QTest::keyClick(box->textBox(), Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window(kListWindowId)->widget()));
    EXPECT_EQ(QApplication::focusWidget(), g);
}

TEST_F(ListWindowGrid, TheEntryWindowsHiddenGridTakesNoPaste) {
    prepare();
    addEmployees({"Ann", "Bob"});
    ASSERT_TRUE(app->LoadWindow(kListWindowId, std::nullopt, false));
    // A block of two rows on the clipboard, copied where the grid can be seen.
    grid::Grid* g = listGrid();
    g->SetCurrentCell(0, 0, false, true, true);
    g->SetCurrentCell(1, 1, true, true, true);
    g->Copy();
    ASSERT_TRUE(app->requestClose(window(kListWindowId)));
    ASSERT_TRUE(apptest::waitFor([&] { return window(kListWindowId) == nullptr; }));
    addEmployees({"Cy"});
    ASSERT_TRUE(app->LoadWindow(kEntryWindowId, std::nullopt, false));
    Component* c = window(kEntryWindowId)->componentById(entry::kGrid1);
    grid::Grid* hidden = dynamic_cast<grid::GridComponent*>(c)->grid();
    ASSERT_FALSE(hidden->showsCells());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window(kEntryWindowId)->widget()));
    // Two Tabs from 姓名, as the user gets there, then Ctrl+V and some typing.
    QLineEdit* name = edit(kEntryWindowId, entry::kEdit1);
    name->setFocus();
    QTest::keyClick(name, Qt::Key_Tab);
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), hidden);
    QTest::keyClick(hidden, Qt::Key_V, Qt::ControlModifier);
    QTest::keyClicks(hidden, "zz");
    QTest::keyClick(hidden, Qt::Key_Return);
    EXPECT_EQ(names(), "Ann,Bob,Cy,");
    EXPECT_EQ(hidden->editor(), nullptr);
}

}  // namespace
