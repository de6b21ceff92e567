// The list window's grid over the employee file, in the real window: the records as the file holds
// them, editing in place into the file, and the grid following a deletion by row number.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include <cstring>

#include "application/app_fixture.h"
#include "application/texts.h"
#include "engine/database.h"
#include "grid/cell_editor.h"
#include "grid/grid.h"
#include "grid/grid_component.h"
#include "grid_fixture.h"
#include "platform/qt_text.h"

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
    // An age typed as text stores the number the cell shows.
    g->SetCurrentCell(2, 2, false, true, true);
    QTest::keyClicks(g, "41abc");
    QTest::keyClick(g->editor(), Qt::Key_Return);
    EXPECT_EQ(records()[2].age, 41);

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

}  // namespace
