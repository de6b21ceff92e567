// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Copy and paste of cell blocks through the clipboard format "MGridCells", over the in-memory
// provider and over a real database file.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QMimeData>
#include <QScrollBar>
#include <QSignalSpy>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "binding/database_provider.h"
#include "binding/memory_provider.h"
#include "cell/clipboard_text.h"
#include "engine/database.h"
#include "grid_fixture.h"
#include "text/text.h"

namespace {

const QString kFormat = QString::fromLatin1(grid::kClipboardFormat);

class GridClipboard : public ::testing::Test {
  protected:
    void SetUp() override {
        gridtest::qtApp();
        QGuiApplication::clipboard()->clear();
    }
    // A grid over its own data source.
    struct View {
        std::unique_ptr<binding::DataSource> source = std::make_unique<binding::DataSource>();
        std::unique_ptr<grid::Grid> grid = std::make_unique<grid::Grid>();
        explicit View(binding::Provider* p) {
            source->SetProvider(p);
            grid->resize(624, 296);
            grid->bind(source.get());
            // A grid takes a paste only where the user can see its cells.
            grid->show();
        }
        ~View() {
            grid.reset();
            source.reset();
        }
        void key(Qt::Key k) { QTest::keyClick(grid.get(), k, Qt::ControlModifier); }
        void select(int r0, int c0, int r1, int c1) {
            grid->SetCurrentCell(r0, c0, false, true, true);
            grid->SetCurrentCell(r1, c1, true, true, true);
        }
    };
    QByteArray clipboardBlock() {
        const QMimeData* m = QGuiApplication::clipboard()->mimeData();
        return m ? m->data(kFormat) : QByteArray();
    }
};

TEST_F(GridClipboard, CopyingOneTextCellPutsItsRecordOnTheClipboard) {
    binding::MemoryProvider p(3, 3);
    p.At(1, 1)->SetText("hello");
    grid::Cell* named = p.At(2, 2);
    named->SetFontName("Arial");
    named->SetText("xy");
    View v(&p);
    v.select(1, 1, 1, 1);
    v.key(Qt::Key_C);
    EXPECT_EQ(clipboardBlock().size(), 12 + 24 + 0 + 6);
    v.select(2, 2, 2, 2);
    v.key(Qt::Key_C);
    EXPECT_EQ(clipboardBlock().size(), 12 + 24 + 5 + 3);
    v.select(0, 0, 0, 0);  // an empty cell carries no data
    v.key(Qt::Key_C);
    QByteArray b = clipboardBlock();
    ASSERT_EQ(b.size(), 12 + 24);
    EXPECT_EQ(b.left(4), QByteArray("QZCB"));
    // Beside it the cell goes as text for other programs (once nothing else went): here an
    // empty cell, one empty row.
    EXPECT_EQ(QGuiApplication::clipboard()->mimeData()->text(), QStringLiteral("\n"));
}

TEST_F(GridClipboard, PasteStoresTheBlockKeepsNoEditAndMergingAndReportsItsSize) {
    binding::MemoryProvider from(2, 2), to(4, 4);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c)
            from.At(r, c)->SetText(std::string(1, char('a' + r * 2 + c)));
    from.At(0, 0)->flags |= grid::kMergedRight;  // merging in the source does not travel
    from.At(0, 1)->flags |= grid::kMergedLeft;
    to.At(2, 2)->flags |= grid::kNoEdit;
    to.At(2, 2)->SetText("keep");
    View src(&from), dst(&to);
    src.select(0, 0, 1, 1);
    src.key(Qt::Key_C);
    dst.select(1, 1, 1, 1);
    QSignalSpy edited(dst.grid.get(), &grid::Grid::cellsEdited);
    QSignalSpy grown(dst.grid.get(), &grid::Grid::tableGrown);
    dst.key(Qt::Key_V);
    EXPECT_EQ(to.At(1, 1)->GetText(), "a");
    EXPECT_EQ(to.At(1, 2)->GetText(), "b");
    EXPECT_EQ(to.At(2, 1)->GetText(), "c");
    EXPECT_EQ(to.At(2, 2)->GetText(), "keep");
    EXPECT_EQ(to.At(1, 1)->flags & grid::kMergedMask, 0u);
    EXPECT_EQ(to.At(1, 2)->flags & grid::kMergedMask, 0u);
    ASSERT_EQ(edited.count(), 1);
    EXPECT_EQ(edited.at(0), (QList<QVariant>{2, 2, 2, 2}));  // the block's size, skipped cell too
    EXPECT_EQ(grown.count(), 0);

    // At the last row the table grows, and the view follows the new shape.
    dst.select(3, 3, 3, 3);
    dst.key(Qt::Key_V);
    EXPECT_EQ(to.RowCount(), 5);
    EXPECT_EQ(to.ColumnCount(), 5);
    EXPECT_EQ(grown.count(), 1);
    EXPECT_EQ(dst.grid->verticalScrollBar()->maximum(), 4);
    // Without PasteGrows a block that does not fit changes nothing.
    dst.grid->setOptions(dst.grid->options() & ~grid::kPasteGrows);
    dst.select(4, 4, 4, 4);
    edited.clear();
    dst.key(Qt::Key_V);
    EXPECT_EQ(to.RowCount(), 5);
    EXPECT_EQ(edited.count(), 0);
    // A read-only view pastes nothing.
    dst.grid->setOptions(dst.grid->options() | grid::kPasteGrows);
    dst.source->SetFlags(binding::kReadOnlyFlag);
    dst.key(Qt::Key_V);
    EXPECT_EQ(to.RowCount(), 5);
    EXPECT_EQ(edited.count(), 0);
}

TEST_F(GridClipboard, PasteIntoAnEmptyTableAppendsTheRows) {
    // Rows copied from one list pasted into a list with no records yet: the first cell is one
    // past the last row, which a paste may grow from.
    binding::MemoryProvider from(2, 2), to(0, 2);
    from.At(0, 0)->SetText("a");
    from.At(1, 1)->SetText("d");
    View src(&from), dst(&to);
    src.select(0, 0, 1, 1);
    src.key(Qt::Key_C);
    QSignalSpy edited(dst.grid.get(), &grid::Grid::cellsEdited);
    QSignalSpy grown(dst.grid.get(), &grid::Grid::tableGrown);
    dst.key(Qt::Key_V);
    ASSERT_EQ(to.RowCount(), 2);
    EXPECT_EQ(to.At(0, 0)->GetText(), "a");
    EXPECT_EQ(to.At(1, 1)->GetText(), "d");
    EXPECT_EQ(grown.count(), 1);
    ASSERT_EQ(edited.count(), 1);
    EXPECT_EQ(edited.at(0), (QList<QVariant>{1, 1, 2, 2}));
    EXPECT_EQ(dst.grid->verticalScrollBar()->maximum(), 1);
}

TEST_F(GridClipboard, ForeignOrDamagedClipboardContentIsIgnored) {
    binding::MemoryProvider p(3, 3);
    p.At(0, 0)->SetText("mine");
    View v(&p);
    QSignalSpy edited(v.grid.get(), &grid::Grid::cellsEdited);
    QSignalSpy refused(v.grid.get(), &grid::Grid::valueRefused);
    // (Another program's plain text, once ignored, is now pasted: see GridTextPaste.)
    // Another program's bytes under our format name: bad magic, a hostile count, a record cut
    // short. None may crash or change anything, and each is refused with a word.
    const QByteArray blocks[] = {
        QByteArray("XXXX\1\0\0\0\1\0\0\0", 12),
        QByteArray("QZCB\xff\xff\xff\x7f\xff\xff\xff\x7f", 12),
        QByteArray("QZCB\1\0\0\0\1\0\0\0\1\0\0\0", 16),
    };
    for (const QByteArray& b : blocks) {
        auto* m = new QMimeData;
        m->setData(kFormat, b);
        QGuiApplication::clipboard()->setMimeData(m);
        v.key(Qt::Key_V);
    }
    EXPECT_EQ(edited.count(), 0);
    EXPECT_EQ(refused.count(), 3);
    EXPECT_EQ(p.At(0, 0)->GetText(), "mine");
    EXPECT_EQ(p.RowCount(), 3);
}

TEST_F(GridClipboard, PasteIntoTheDatabaseAppendsRowsButNotColumns) {
    char tmpl[] = "/tmp/grid_clipboard_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, path = dir + "/staff.zdb";
    ASSERT_EQ(engine::createDatabase(path, {{"name", engine::FieldType::Text, 32},
                                            {"gender", engine::FieldType::Text, 8},
                                            {"age", engine::FieldType::Int, 4}}),
              0);
    {
        binding::DatabaseProviderProperties props;
        props.fileName = path;
        binding::DatabaseProvider db("provider", props, nullptr);
        ASSERT_TRUE(db.HasDatabase());
        View v(&db);
        for (const char* name : {"Ann", "Bob", "Cy"}) {
            ASSERT_TRUE(v.source->AppendRows(1));
            ASSERT_TRUE(v.source->SetCellText(v.source->RowCount() - 1, 0, name));
            ASSERT_TRUE(v.source->SetCellText(v.source->RowCount() - 1, 2, "30"));
        }
        // A 2 x 2 block pasted at the last row appends one record to the file.
        v.select(0, 0, 1, 1);
        v.key(Qt::Key_C);
        QSignalSpy grown(v.grid.get(), &grid::Grid::tableGrown);
        QSignalSpy edited(v.grid.get(), &grid::Grid::cellsEdited);
        v.select(2, 0, 2, 0);
        v.key(Qt::Key_V);
        EXPECT_EQ(db.RowCount(), 4);
        EXPECT_EQ(v.source->CellText(3, 0), "Bob");
        EXPECT_EQ(v.source->CellText(2, 0), "Ann");
        EXPECT_EQ(grown.count(), 1);
        EXPECT_EQ(edited.count(), 1);
        // A 2 x 3 block at the last row needs one more row and a fourth column, which the file
        // cannot have: the paste is refused with a word before anything is stored (it once
        // appended the row and failed silently).
        v.select(0, 0, 1, 2);
        v.key(Qt::Key_C);
        v.select(3, 1, 3, 1);
        QSignalSpy refused(v.grid.get(), &grid::Grid::valueRefused);
        v.key(Qt::Key_V);
        EXPECT_EQ(refused.count(), 1);
        EXPECT_EQ(db.RowCount(), 4);
        EXPECT_EQ(db.ColumnCount(), 3);
        EXPECT_EQ(grown.count(), 1);
        EXPECT_EQ(edited.count(), 1);
    }
    engine::Database check;
    engine::OpenOptions options;
    options.path = path;
    ASSERT_EQ(check.open(options), 0);
    int count = 0;
    ASSERT_EQ(check.recordCount(&count), 0);
    EXPECT_EQ(count, 4);
    std::filesystem::remove_all(dir);
}

// Cells to and from other programs: tab-separated text and HTML tables, through the same
// judgement as typing, taken whole or not at all.
class GridTextPaste : public GridClipboard {
  protected:
    void SetUp() override {
        GridClipboard::SetUp();
        char tmpl[] = "/tmp/grid_text_paste_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(engine::createDatabase(dir + "/staff.zdb",
                                         {{G("姓名"), engine::FieldType::Text, 32},
                                          {G("性别"), engine::FieldType::Text, 8},
                                          {G("年龄"), engine::FieldType::Int, 4},
                                          {G("出生日期"), engine::FieldType::DateTime, 8}}),
                  0);
        binding::DatabaseProviderProperties props;
        props.fileName = dir + "/staff.zdb";
        db = std::make_unique<binding::DatabaseProvider>("provider", props, nullptr);
        ASSERT_TRUE(db->HasDatabase());
        view = std::make_unique<View>(db.get());
    }
    void TearDown() override {
        view.reset();
        db.reset();
        std::filesystem::remove_all(dir);
    }
    static std::string G(const char* utf8) { return platform::utf8ToGbk(utf8); }
    // Every cell of the file as the list shows it, UTF-8, rows ended by "|".
    std::string shown() {
        std::string out;
        for (int r = 0; r < view->source->RowCount(); ++r) {
            for (int c = 0; c < view->source->ColumnCount(); ++c)
                out += (c ? "," : "") + platform::gbkToUtf8(view->source->CellDisplayText(r, c));
            out += "|";
        }
        return out;
    }
    void offer(const QString& text, const QString& html = QString()) {
        auto* m = new QMimeData;
        if (!text.isNull()) m->setText(text);
        if (!html.isNull()) m->setHtml(html);
        QGuiApplication::clipboard()->setMimeData(m);
    }
    std::string dir;
    std::unique_ptr<binding::DatabaseProvider> db;
    std::unique_ptr<View> view;
};

TEST_F(GridTextPaste, ABlockGoesOutAsTextAndAsATableAndComesBackTheSame) {
    offer(QString::fromUtf8("张三\t男\t30\t1990-1-2\n李四\t女\t４５\t1985年12月31日\n"));
    view->key(Qt::Key_V);
    ASSERT_EQ(shown(), "张三,男,30,1990年1月2日|李四,女,45,1985年12月31日|");
    view->select(0, 0, 1, 3);
    view->key(Qt::Key_C);
    const QMimeData* m = QGuiApplication::clipboard()->mimeData();
    ASSERT_TRUE(m->hasFormat(kFormat));
    EXPECT_EQ(m->text(),
              QString::fromUtf8("张三\t男\t30\t1990年1月2日\n李四\t女\t45\t1985年12月31日\n"));
    EXPECT_TRUE(m->html().contains(
        QString::fromUtf8("<tr><td>张三</td><td>男</td><td>30</td><td>1990年1月2日</td></tr>")));
    // The text alone, as another program hands it back, lands from the current cell on (the
    // table grows at its end), and the HTML table alone the same.
    const QString text = m->text(), html = m->html();
    offer(text);
    view->select(1, 0, 1, 0);
    view->key(Qt::Key_V);
    EXPECT_EQ(shown(),
              "张三,男,30,1990年1月2日|张三,男,30,1990年1月2日|李四,女,45,1985年12月31日|");
    offer(QString(), html);
    view->select(1, 0, 1, 0);
    view->key(Qt::Key_V);
    EXPECT_EQ(shown(),
              "张三,男,30,1990年1月2日|张三,男,30,1990年1月2日|李四,女,45,1985年12月31日|");
    view->select(0, 0, 0, 0);
    offer(QString(), html);
    view->key(Qt::Key_V);
    EXPECT_EQ(shown(),
              "张三,男,30,1990年1月2日|李四,女,45,1985年12月31日|李四,女,45,1985年12月31日|");
}

TEST_F(GridTextPaste, ASpreadsheetsTableKeepsItsFullDates) {
    // What one spreadsheet offers for a copied row: the text cuts the year to two digits, the
    // table keeps the day number; the table is taken.
    offer(QString::fromUtf8("王五\t男\t28\t01/02/90\n"),
          QString::fromUtf8("<html><body><table><tr><td><font face=\"x\">王五</font></td>"
                            "<td>男</td><td sdval=\"28\" sdnum=\"2052;\">28</td>"
                            "<td sdval=\"32875\" sdnum=\"1033;0;MM/DD/YY\">01/02/90</td></tr>"
                            "</table></body></html>"));
    QSignalSpy edited(view->grid.get(), &grid::Grid::cellsEdited);
    view->key(Qt::Key_V);
    EXPECT_EQ(shown(), "王五,男,28,1990年1月2日|");
    EXPECT_EQ(edited.count(), 1);
}

TEST_F(GridTextPaste, OneCellTheFileWouldChangeRefusesThePasteWhole) {
    offer(QString::fromUtf8("张三\t男\t30\t1990-1-2\n"));
    view->key(Qt::Key_V);
    const std::string before = shown();
    const std::string huge(grid::kMaxClipboardTextBytes + 1, 'x');
    struct Case {
        QString text, html;
        int row, column;  // where the paste goes
        const char* refusal;
    } cases[] = {
        {QString::fromUtf8("李四\t女\t45\t1985-12-31\n王五\t男\tabc\t1990-1-1\n"),
         {},
         0,
         0,
         "第 2 行，年龄：“abc”不是整数"},
        {QString::fromUtf8("刘䶮\n"),
         {},
         0,
         0,
         "第 1 行，姓名：“刘〔U+4DAE〕”含有 GBK 编码里没有的字符 U+4DAE，员工数据库存不下"},
        {QString::fromUtf8("1996-2-30\n"),
         {},
         0,
         3,
         "第 1 行，出生日期：“1996-2-30”不是有效的日期（可以写成 1990-1-2、1990/1/2 或 "
         "1990年1月2日）"},
        {QString::fromUtf8("1990-1-2\t1\n"),
         {},
         0,
         3,
         "粘贴的数据有 2 列，从第 4 列起放不下（表格共有 4 列）"},
        {QString::fromUtf8("9999999999\n"),
         {},
         0,
         2,
         "第 1 行，年龄：“9999999999”超出了这一栏能存的范围（-2147483648 至 2147483647）"},
        {QString::fromUtf8("a\tb\nc\n"), {}, 0, 0, "剪贴板里的表格各行的列数不同"},
        {{},
         QString::fromUtf8("<table><tr><td>a</td></tr><tr><td"),
         0,
         0,
         "剪贴板里的网页表格无法识别"},
        {QString::fromStdString(huge),
         {},
         0,
         0,
         "剪贴板里的数据太大（最多 100000 个单元格、16 MB）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal);
        offer(c.text, c.html);
        view->select(c.row, c.column, c.row, c.column);
        QSignalSpy refused(view->grid.get(), &grid::Grid::valueRefused);
        QSignalSpy edited(view->grid.get(), &grid::Grid::cellsEdited);
        view->key(Qt::Key_V);
        ASSERT_EQ(refused.count(), 1);
        EXPECT_EQ(platform::gbkToUtf8(refused.at(0).at(0).value<std::string>()), c.refusal);
        EXPECT_EQ(edited.count(), 0);
        EXPECT_EQ(shown(), before);
    }
    // The grid's own block goes through the same judgement: names are no ages.
    view->select(0, 0, 0, 0);
    view->key(Qt::Key_C);
    view->select(0, 2, 0, 2);
    QSignalSpy refused(view->grid.get(), &grid::Grid::valueRefused);
    view->key(Qt::Key_V);
    ASSERT_EQ(refused.count(), 1);
    EXPECT_EQ(platform::gbkToUtf8(refused.at(0).at(0).value<std::string>()),
              "第 1 行，年龄：“张三”不是整数");
    EXPECT_EQ(shown(), before);
}

}  // namespace
