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
#include "engine/database.h"
#include "grid_fixture.h"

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
    // Nothing else goes on the clipboard: no plain-text form.
    EXPECT_FALSE(QGuiApplication::clipboard()->mimeData()->hasText());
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
    QGuiApplication::clipboard()->setText("pasted from elsewhere");
    v.key(Qt::Key_V);
    // Another program's bytes under our format name: bad magic, a hostile count, a record cut
    // short. None may crash or change more than the cells stored before the fault.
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
        // A 2 x 3 block at the last row needs one more row and a fourth column: the column is
        // refused, the paste fails silently, and the row it appended goes with it.
        v.select(0, 0, 1, 2);
        v.key(Qt::Key_C);
        v.select(3, 1, 3, 1);
        v.key(Qt::Key_V);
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

}  // namespace
