// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The database provider over real files: columns and widths by field type, cells read and
// written through the conversions, rows appended and deleted in the file, the property block,
// binding, and two providers on one file.
#include "binding/database_provider.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "binding/data_source.h"
#include "binding/recorder.h"
#include "binding/temp_dir.h"
#include "cell/cell_block.h"
#include "engine/errors.h"
#include "engine/file.h"
#include "text/text.h"

namespace binding {
namespace {

using engine::FieldSpec;
using engine::FieldType;
using testing::Events;
using testing::Recorder;
using testing::TempDir;

// Exercises DatabaseProvider on files that Make creates in a temporary directory, mostly through a
// DataSource placed on top, so calls pass from the data source to the provider and on to the file.
// Expected non-ASCII text goes through G because the provider hands out GBK, not UTF-8. Some tests
// open the same file a second time, with another provider or with engine::Database, to show that
// counts and texts come from the file when asked while notifications stay within one data source.
// The lock wait is shared by the whole process, so the test that changes it also puts it back.
std::string G(const char* utf8) {
    return platform::utf8ToGbk(utf8);
}

// With byteSets at 0, byte-set fields get no column, so later columns have lower numbers than
// their fields. With 1 or 2 they are shown and the two numberings agree.
DatabaseProviderProperties Props(const std::string& file, int byteSets = 0) {
    DatabaseProviderProperties p;
    p.fileName = file;
    p.byteSetDisplay = byteSets;
    return p;
}

// One field of every type; the names are one letter so the widths come from the types.
const std::vector<FieldSpec> kAllTypes = {
    {"a", FieldType::Byte, 0}, {"b", FieldType::Short, 0},    {"c", FieldType::Int, 0},
    {"d", FieldType::Long, 0}, {"e", FieldType::Float, 0},    {"f", FieldType::Double, 0},
    {"g", FieldType::Bool, 0}, {"h", FieldType::DateTime, 0}, {"i", FieldType::Unsigned32, 0},
    {"j", FieldType::Text, 8}, {"k", FieldType::ByteSet, 0},  {"l", FieldType::Memo, 0},
};

class DatabaseProviderTest : public ::testing::Test {
  protected:
    // The fixture is built anew for each test, so file names cannot clash between tests. Providers
    // are locals of the test bodies and are gone before this directory is.
    TempDir dir;
    // Creates the file and, if asked, adds blank records through a database object of its own,
    // which is destroyed before the path is returned. The checks are EXPECT because ASSERT cannot
    // be used in a function that returns a value.
    std::string Make(const std::string& name, const std::vector<FieldSpec>& fields,
                     int records = 0) {
        const std::string path = dir.File(name);
        EXPECT_EQ(engine::createDatabase(path, fields), 0);
        if (records > 0) {
            engine::Database db;
            engine::OpenOptions o;
            o.path = path;
            EXPECT_EQ(db.open(o), 0);
            for (int i = 0; i < records; ++i)
                EXPECT_EQ(db.appendRecord(), 0);
        }
        return path;
    }
};

TEST_F(DatabaseProviderTest, MissingFileGivesAnEmptyTableAndIsNotCreated) {
    const std::string path = dir.File("missing.zdb");
    // An empty file name has to behave just like a name with no file behind it.
    for (const std::string& name : {path, std::string()}) {
        DatabaseProvider p("p", Props(name), nullptr);
        DataSource ds;
        ds.SetProvider(&p);
        EXPECT_FALSE(p.HasDatabase());
        EXPECT_EQ(ds.RowCount(), 0);
        EXPECT_EQ(ds.ColumnCount(), 0);
        EXPECT_FALSE(ds.AppendRows(1));
        EXPECT_FALSE(p.ResetTable(1, 0));
        // Called on the provider itself. A count of 0 does not turn this into a success when there
        // is no database.
        EXPECT_FALSE(p.DeleteRows(0, 0));
        grid::Cell c;
        EXPECT_FALSE(p.GetCell(&c, 0, 0, true));
        EXPECT_EQ(p.ColumnName(0), "");
    }
    // Checked after the append and the reset have been tried, so it shows that those did not
    // create the file either.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(DatabaseProviderTest, ColumnsFollowTheFieldsAndByteSetDisplay) {
    const std::string path = Make("all.zdb", kAllTypes, 1);
    const int w = 21;  // "W" is 20 wide in the fixed metric, plus 1
    // Characters per column, in the order of kAllTypes; the text field's entry is its length of 8.
    // A width is 21 times this plus 27, so the first column is 21 * 4 + 27 = 111.
    const int chars[] = {4, 7, 11, 16, 10, 16, 3, 26, 4, 8, 4, 40};
    // Indexed by field, not by column. The byte set's entry is a placeholder, since its flags
    // depend on the display setting and are filled in inside the loop.
    const uint32_t added[] = {0x400000,
                              0x800000,
                              0xC00000,
                              0x1000000,
                              0x1400000,
                              0x1800000,
                              0x1C00000,
                              0x2000000,
                              0,
                              0,
                              0 /* byte set: below */,
                              0};
    for (int display : {0, 1, 2}) {
        SCOPED_TRACE(display);
        DatabaseProvider p("p", Props(path, display), nullptr);
        ASSERT_TRUE(p.HasDatabase());
        ASSERT_EQ(p.ColumnCount(), display == 0 ? 11 : 12);
        // Columns and fields are counted apart. With display 0 the byte set at field 10 is skipped
        // without using up a column, so field 11 lands in column 10.
        int column = 0;
        for (int field = 0; field < 12; ++field) {
            if (field == 10 && display == 0) continue;
            EXPECT_EQ(p.ColumnFields()[column], field);
            EXPECT_EQ(p.ColumnName(column), kAllTypes[field].name);
            EXPECT_EQ(p.ColumnWidth(column), w * chars[field] + 27);
            grid::Cell cell;
            // Asks for the cell without its data; flags, colour and font height must be filled in
            // all the same.
            ASSERT_TRUE(p.GetCell(&cell, 0, column, false));
            uint32_t expect = added[field];
            if (field == 10) expect = display == 1 ? 0x800B : 0x10000;
            EXPECT_EQ(cell.flags, 1u | expect) << field;
            EXPECT_EQ(cell.textColor, 0u);
            EXPECT_EQ(cell.fontHeight, 40);
            ++column;
        }
        EXPECT_EQ(p.RowHeight(0), 58);
        EXPECT_EQ(p.FixedRowCount(), 0);
        EXPECT_EQ(p.FixedColumnCount(), 0);
    }
}

TEST_F(DatabaseProviderTest, WidthsGrowForLongNamesUpToAHundredCharacters) {
    const std::string path = Make("names.zdb", {{"logical", FieldType::Bool, 0},
                                                {"t", FieldType::Text, 200},
                                                {"x", FieldType::ByteSet, 0},
                                                {"n", FieldType::Int, 0}});
    DatabaseProvider p("p", Props(path), nullptr);
    ASSERT_EQ(p.ColumnCount(), 3);  // the byte set is not shown
    // Column 2 shows field 3, because the byte set at field 2 is left out.
    EXPECT_EQ(p.ColumnFields(), (std::vector<int32_t>{0, 1, 3}));
    EXPECT_EQ(p.ColumnWidth(0), 21 * 8 + 27);    // name length 7 + 1 beats 3
    EXPECT_EQ(p.ColumnWidth(1), 21 * 100 + 27);  // 200 lowered to 100
    // A column outside the table has width 0.
    EXPECT_EQ(p.ColumnWidth(3), 0);
    DataSource ds;
    ds.SetProvider(&p);
    // Five columns from column 1 run past the last one. Only columns 1 and 2 exist and change, and
    // column 0 keeps its 195.
    EXPECT_TRUE(ds.SetColumnWidths(1, 5, 300));
    EXPECT_EQ(p.ColumnWidth(1), 300);
    EXPECT_EQ(p.ColumnWidth(2), 300);
    EXPECT_EQ(p.ColumnWidth(0), 21 * 8 + 27);
}

TEST_F(DatabaseProviderTest, CellTextsAreConvertedByFieldType) {
    const std::string path = Make("conv.zdb", kAllTypes, 1);
    // Byte sets are shown, so all 12 fields have a column and the column numbers below are also
    // positions in kAllTypes.
    DatabaseProvider p("p", Props(path, 2), nullptr);
    DataSource ds;
    ds.SetProvider(&p);
    const std::string t = G("真"), f = G("假");
    const std::string newYear = G("1990年1月1日");
    // Text written to one column of record 0 and the text read back from it. The write is expected
    // to succeed even where the input cannot be converted.
    struct Case {
        int column;
        std::string in, shown;
    };
    // Integers keep their low bits: 300 - 256 = 44, 70000 - 65536 = 4464, and 2147483648 wraps to
    // the lowest 32-bit value. Trailing characters after a number are ignored. A text that is not
    // a known form of true is stored as false, and an incomplete or impossible date is stored as
    // something that shows as empty.
    const Case cases[] = {
        {2, "abc", ""},  // 0 shows as empty
        {2, "12abc", "12"},
        {2, "-5", "-5"},
        {2, "2147483648", "-2147483648"},
        {0, "300", "44"},  // low 8 bits
        {0, "-1", "255"},
        {1, "70000", "4464"},  // low 16 bits
        {3, "-9000000000", "-9000000000"},
        {4, "0.1", "0.1"},
        {5, "1.50", "1.5"},
        {5, "1.5e3xyz", "1500"},
        {6, "TRUE", t},
        {6, "Zhen", t},
        {6, "1", t},
        {6, G("是"), f},
        {6, "yes", f},
        {6, "", f},
        {7, "1990-1-1", newYear},
        {7, "1990/1/1", newYear},
        {7, "1990.1.1", newYear},
        {7, G("1990年1月1日"), newYear},
        {7, "19900101", newYear},
        {7, G("1990年1月1日8时30分"), G("1990年1月1日8时30分")},
        {7, G("１９９０年１月１日８时"), G("1990年1月1日8时")},
        {7, "1990-1", ""},
        {7, "1990-2-30", ""},
        {7, "1990-13-1", ""},
        {7, "1899-12-30", ""},  // day 0 at midnight shows as empty
        {9, "abc", "abc"},
        {11, std::string(3000, 'm'), std::string(3000, 'm')},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::to_string(tc.column) + " '" + tc.in.substr(0, 20) + "'");
        EXPECT_TRUE(ds.SetCellText(0, tc.column, tc.in));
        EXPECT_EQ(ds.CellText(0, tc.column), tc.shown);
    }
    // A text longer than the field is cut by the engine.
    EXPECT_TRUE(ds.SetCellText(0, 9, "abcdefghijkl"));
    // Only a limit of 8 bytes and a match with the start of the input are required, not an exact
    // length.
    const std::string cut = ds.CellText(0, 9);
    EXPECT_LE(cut.size(), 8u);
    EXPECT_EQ(std::string("abcdefghijkl").rfind(cut, 0), 0u);
    // Unsigned32 takes no text and shows none.
    EXPECT_FALSE(ds.SetCellText(0, 8, "5"));
    EXPECT_EQ(ds.CellText(0, 8), "");
    // Byte sets: a text becomes its bytes; bytes go only to byte-set fields.
    EXPECT_TRUE(ds.SetCellText(0, 10, "abc"));
    grid::Cell bytes;
    ASSERT_TRUE(ds.GetCell(&bytes, 0, 10, true));
    EXPECT_EQ(bytes.GetBytes(), "abc");
    // The length is given because the first byte is zero; without it the string would come out
    // empty.
    const std::string raw("\0\1\xFF", 3);
    EXPECT_TRUE(p.SetCellBytes(0, 10, raw.data(), raw.size()));
    ASSERT_TRUE(ds.GetCell(&bytes, 0, 10, true));
    EXPECT_EQ(bytes.GetBytes(), raw);
    EXPECT_EQ(ds.CellDisplayText(0, 10), "");
    EXPECT_FALSE(p.SetCellBytes(0, 2, raw.data(), raw.size()));
    // SetCell picks text or bytes by the cell's kind.
    grid::Cell text;
    text.SetText("77");
    EXPECT_TRUE(p.SetCell(0, 2, text));
    EXPECT_EQ(ds.CellText(0, 2), "77");
    // Here bytes still holds the raw data read above, so SetCell has to take the byte path for it.
    EXPECT_TRUE(p.SetCell(0, 10, bytes));
    // GetCell leaves the caller's cell alone when it fails.
    grid::Cell keep;
    keep.SetText("keep");
    EXPECT_FALSE(p.GetCell(&keep, 0, 99, true));
    EXPECT_EQ(keep.GetText(), "keep");
}

TEST_F(DatabaseProviderTest, RowsAreRecordsInFileOrder) {
    const std::string path = Make("rows.zdb", {{"n", FieldType::Int, 0}}, 3);
    DatabaseProvider p("p", Props(path), nullptr);
    DataSource ds;
    ds.SetProvider(&p);
    for (int r = 0; r < 3; ++r)
        ASSERT_TRUE(ds.SetCellText(r, 0, std::to_string(r + 1)));
    EXPECT_FALSE(ds.InsertRows(0, 1));  // only at the end
    EXPECT_FALSE(ds.InsertRows(1, 1));
    EXPECT_FALSE(ds.InsertColumns(0, 1));
    EXPECT_FALSE(ds.DeleteColumns(0, 1));
    EXPECT_TRUE(ds.DeleteRows(0, 1));
    EXPECT_EQ(ds.RowCount(), 2);
    EXPECT_EQ(ds.CellText(0, 0), "2");
    EXPECT_EQ(ds.CellText(1, 0), "3");
    EXPECT_TRUE(ds.AppendRows(2));
    EXPECT_EQ(ds.RowCount(), 4);
    EXPECT_EQ(ds.CellText(3, 0), "");  // appended records are blank
    // Rows outside the table fail, with or without data.
    grid::Cell outside;
    for (bool withData : {true, false}) {
        EXPECT_FALSE(ds.GetCell(&outside, 4, 0, withData));
        EXPECT_FALSE(ds.GetCell(&outside, -1, 0, withData));
    }

    // A record marked deleted by another program is still a row.
    {
        engine::Database db;
        engine::OpenOptions o;
        o.path = path;
        ASSERT_EQ(db.open(o), 0);
        const int fd = ::open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        const int32_t marked = -2;
        ASSERT_EQ(pwrite(fd, &marked, 4, db.dataStart() + db.recordSize()), 4);
        ::close(fd);
    }
    EXPECT_EQ(ds.RowCount(), 4);
    EXPECT_EQ(ds.CellText(1, 0), "3");

    EXPECT_FALSE(p.ResetTable(2, 5));
    EXPECT_TRUE(p.ResetTable(2, 1));
    EXPECT_EQ(ds.RowCount(), 2);
    EXPECT_EQ(ds.CellText(0, 0), "");
}

TEST_F(DatabaseProviderTest, WrappersChangeNoCellOfADatabase) {
    const std::string path =
        Make("flags.zdb", {{"n", FieldType::Int, 0}, {"s", FieldType::Text, 4}}, 2);
    DatabaseProvider p("p", Props(path), nullptr);
    // Row 2 of 2 is the end, the one place where a database takes new rows. The delete then brings
    // the table back to the 2 rows that the loops below go through.
    ASSERT_TRUE(p.InsertRowsWrapped(2, 1));
    ASSERT_TRUE(p.DeleteRowsWrapped(0, 1));
    // Recomputing must leave the fixed counts at 0 and, as the last check shows, set none of the
    // masked flags on a cell.
    p.RecomputeFixedRows(-1);
    p.RecomputeFixedColumns(-1);
    EXPECT_EQ(p.FixedRowCount(), 0);
    EXPECT_EQ(p.FixedColumnCount(), 0);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c)
            EXPECT_EQ(p.CellFlags(r, c) & 0x3C00F0u, 0u);
}

TEST_F(DatabaseProviderTest, TwoProvidersOnOneFileSeeEachOthersChanges) {
    const std::string path = Make("shared.zdb", {{"s", FieldType::Text, 16}});
    DatabaseProvider a("a", Props(path), nullptr), b("b", Props(path), nullptr);
    DataSource da, db;
    da.SetProvider(&a);
    db.SetProvider(&b);
    Recorder viewA, viewB;
    viewA.Attach(&da);
    viewB.Attach(&db);
    ASSERT_TRUE(da.AppendRows(1));
    ASSERT_TRUE(da.SetCellText(0, 0, "from a"));
    // The second data source has been told nothing about the append. It answers correctly because
    // its provider asks the file at the time of the call.
    EXPECT_EQ(db.RowCount(), 1);
    EXPECT_EQ(db.CellText(0, 0), "from a");
    ASSERT_TRUE(db.SetCellText(0, 0, "from b"));
    EXPECT_EQ(da.CellText(0, 0), "from b");
    ASSERT_TRUE(db.DeleteRows(0, 1));
    // The other direction: a's provider sees the delete although a's listeners never hear of it.
    EXPECT_EQ(da.RowCount(), 0);
    EXPECT_EQ(viewB.events,
              (Events{"Table CellsChanged 0 0 1 1", "Before", "Table RowsDeleted 0 1", "Row 0"}));
    // Nothing crosses between the data sources: a's view heard only a's own changes.
    EXPECT_EQ(viewA.events,
              (Events{"Before", "Table RowsInserted 0 1", "Row 1", "Table CellsChanged 0 0 1 1"}));
}

TEST_F(DatabaseProviderTest, LastErrorKeepsTheEnginesReason) {
    const std::string good = Make("good.zdb", {{"s", FieldType::Text, 16}}, 1);
    const std::string damaged = dir.File("damaged.zdb");
    {
        FILE* f = std::fopen(damaged.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // Leaves 256 identical bytes, so the file exists but is not a database; that has to give a
        // different code from a file that is absent.
        std::fputs(std::string(256, 'x').c_str(), f);
        std::fclose(f);
    }
    struct Case {
        std::string file;
        int code;
    } cases[] = {
        {dir.File("missing.zdb"), engine::kFileNotFound},
        {damaged, engine::kNotDatabase},
        {good, 0},
    };
    // One provider through every case in both orders: each open replaces the reason.
    DatabaseProvider p("p", Props(good), nullptr);
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < std::size(cases); ++i) {
            // The first round goes missing, damaged, good and the second good, damaged, missing.
            // Together they go from an error to another error, from an error to success, from
            // success to success and from success to an error.
            const Case& c = cases[round == 0 ? i : std::size(cases) - 1 - i];
            SCOPED_TRACE(c.file);
            // Reopens at once, so the state and the error code can be checked straight away.
            p.SetFileName(c.file);
            EXPECT_EQ(p.HasDatabase(), c.code == 0);
            EXPECT_EQ(p.lastError(), c.code);
        }
    }
}

TEST_F(DatabaseProviderTest, WritesWaitForAHeldLockAsTheirSettingAllows) {
    const std::string path = Make("wait.zdb", {{"s", FieldType::Text, 16}}, 1);
    DatabaseProvider p("p", Props(path), nullptr);
    ASSERT_TRUE(p.HasDatabase());
    EXPECT_EQ(p.writeLockWait(), 0);
    engine::Database other;
    engine::OpenOptions o;
    o.path = path;
    ASSERT_EQ(other.open(o), 0);

    // Without a wait of its own the write fails at once and keeps the engine's code until the
    // next call succeeds.
    ASSERT_EQ(other.lockRecord(0), 0);
    EXPECT_FALSE(p.SetCellText(0, 0, "first"));
    EXPECT_EQ(p.lastError(), engine::kLockViolation);
    EXPECT_EQ(p.RowCount(), 1);
    EXPECT_EQ(p.lastError(), 0);

    // With one it outlasts the holder, and the process-wide wait is back where it was afterwards.
    p.SetWriteLockWait(30000);
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(0, other.unlockRecord(0));
    });
    EXPECT_TRUE(p.SetCellText(0, 0, "second"));
    holder.join();
    EXPECT_EQ(engine::lockWaitTime(), 0);
    DataSource ds;
    ds.SetProvider(&p);
    EXPECT_EQ(ds.CellText(0, 0), "second");
    EXPECT_EQ(p.lastError(), 0);

    // A longer wait already in force is left alone.
    engine::setLockWaitTime(-1);
    EXPECT_TRUE(p.SetCellText(0, 0, "third"));
    EXPECT_EQ(engine::lockWaitTime(), -1);
    engine::setLockWaitTime(0);
}

// While another opener holds the count's lock (a long write of another process), the count read
// last answers at once; once the lock is free the count is read from the file again. A provider
// that has read no count yet waits as every count does.
TEST_F(DatabaseProviderTest, ACountHeldByAnotherOpenerAnswersTheCountReadLast) {
    const std::string path = Make("held.zdb", {{"s", FieldType::Text, 16}}, 2);
    DatabaseProvider p("p", Props(path), nullptr);
    ASSERT_EQ(p.RowCount(), 2);
    engine::Database other;
    engine::OpenOptions o;
    o.path = path;
    ASSERT_EQ(other.open(o), 0);
    ASSERT_EQ(other.lockDatabase(), 0);
    ASSERT_EQ(other.appendRecord(), 0);
    engine::setLockWaitTime(-1);  // a wait would never end: the count must not wait at all
    EXPECT_EQ(p.RowCount(), 2);
    EXPECT_EQ(p.lastError(), 0);
    engine::setLockWaitTime(0);
    ASSERT_EQ(other.unlockDatabase(), 0);
    EXPECT_EQ(p.RowCount(), 3);
}

// The start window's addition: one record holding each column's text as a write of that cell
// would store it; a text past the columns is left out, a column without text keeps a new record's
// value, and a provider without a file adds nothing.
TEST_F(DatabaseProviderTest, AppendRowTextsAddsOneWholeRecord) {
    const std::string path = Make("whole.zdb",
                                  {{"n", FieldType::Text, 8},
                                   {"a", FieldType::Int, 0},
                                   {"b", FieldType::Bool, 0},
                                   {"d", FieldType::DateTime, 0}},
                                  2);
    DatabaseProvider p("p", Props(path), nullptr);
    DataSource ds;
    ds.SetProvider(&p);
    const std::vector<std::string> texts = {"abc", "42", G("真"), "1990-1-2"};
    for (int c = 0; c < 4; ++c)
        ASSERT_TRUE(ds.SetCellText(1, c, texts[size_t(c)]));  // row 0 stays blank
    Recorder view;
    view.Attach(&ds);
    std::vector<std::string> more = texts;
    more.push_back("extra");
    const long before = engine::FaultInjection::operations();
    ASSERT_TRUE(ds.AppendRowTexts(more));
    EXPECT_LE(engine::FaultInjection::operations() - before, 10);
    ASSERT_TRUE(ds.AppendRowTexts({"x"}));
    EXPECT_EQ(view.events,
              (Events{"Before", "Table RowsInserted 2 1", "Before", "Table RowsInserted 3 1"}));
    ASSERT_EQ(ds.RowCount(), 4);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(ds.CellText(2, c), ds.CellText(1, c)) << "column " << c;
        if (c > 0) {
            EXPECT_EQ(ds.CellText(3, c), ds.CellText(0, c)) << "column " << c;
        }
    }
    EXPECT_EQ(ds.CellText(1, 2), G("真"));
    EXPECT_EQ(ds.CellText(3, 0), "x");
    p.SetFileName(dir.File("missing.zdb"));
    EXPECT_FALSE(ds.AppendRowTexts({"y"}));
}

// The copy of a selection reads its rows in chunks, and gives the bytes the copy cell by cell
// gives: every type, memos and byte sets, from any row and column, and fails past the table.
TEST_F(DatabaseProviderTest, CopyOfASelectionReadsRowsInChunksAndGivesTheCellsBytes) {
    const std::string path = Make("copy.zdb", kAllTypes, 5);
    DatabaseProvider p("p", Props(path, 2), nullptr);
    DataSource ds;
    ds.SetProvider(&p);
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < ds.ColumnCount(); ++c)
            if (c != 10) (void)ds.SetCellText(r, c, std::to_string(r * 7 + c) + (r % 2 ? "x" : ""));
    ASSERT_TRUE(p.SetCellBytes(3, 10, "\1\2\0\3", 4));
    const struct {
        int row, column, rows, columns;
    } cases[] = {{0, 0, 5, 12}, {1, 3, 3, 4}, {4, 11, 1, 1}, {2, 0, 0, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.row) + "," + std::to_string(c.column));
        std::string chunked, cellByCell;
        ASSERT_TRUE(p.WriteBlock(c.row, c.column, c.rows, c.columns, &chunked));
        ASSERT_TRUE(p.Provider::WriteBlock(c.row, c.column, c.rows, c.columns, &cellByCell));
        EXPECT_EQ(chunked, cellByCell);
    }
    std::string bytes;
    EXPECT_FALSE(p.WriteBlock(4, 0, 2, 1, &bytes));
    EXPECT_EQ(p.lastError(), engine::kSeekFailed);
}

TEST_F(DatabaseProviderTest, PropertyBlockAndRunTimeChanges) {
    // Written by the program's own writer and then read back, so writer and reader are checked
    // against each other.
    const std::string program = [] {
        DatabaseProviderProperties p;
        p.fileName = G("C:\\Users\\Administrator\\Desktop\\计算器源码\\员工表.zdb");
        return WriteDatabaseProviderBlock(p);
    }();
    DatabaseProviderProperties got;
    ASSERT_TRUE(ReadDatabaseProviderBlock(program.data(), program.size(), &got));
    EXPECT_EQ(got.fileName, G("C:\\Users\\Administrator\\Desktop\\计算器源码\\员工表.zdb"));
    // Sixteen bytes besides the file name. The password is empty and takes up only the last 4
    // bytes, the ones that the version 1 copy below leaves out.
    EXPECT_EQ(program.size(), 4u + 4 + 4 + got.fileName.size() + 4);
    // Every shortened length from 1 byte up is refused. Length 0 is left out because an empty
    // block is valid and gives the default properties, as checked further down.
    for (size_t n = 1; n < program.size(); ++n)
        EXPECT_FALSE(ReadDatabaseProviderBlock(program.data(), n, &got)) << n;
    // Version 1 has no password; version 3 is refused.
    std::string v1 = program.substr(0, program.size() - 4);
    // The version number starts at the first byte, so changing that byte alone makes a block of
    // another version.
    v1[0] = 1;
    ASSERT_TRUE(ReadDatabaseProviderBlock(v1.data(), v1.size(), &got));
    EXPECT_EQ(got.password, "");
    std::string v3 = program;
    v3[0] = 3;
    EXPECT_FALSE(ReadDatabaseProviderBlock(v3.data(), v3.size(), &got));
    // Create passes a refused block on as a null pointer.
    EXPECT_EQ(DatabaseProvider::Create("p", v3.data(), v3.size(), nullptr), nullptr);
    ASSERT_TRUE(ReadDatabaseProviderBlock("", 0, &got));
    EXPECT_EQ(got, DatabaseProviderProperties{});

    // Changing the file at run time reopens it and resets the first data source's views; its
    // current row stays.
    const std::string one = Make("one.zdb", {{"n", FieldType::Int, 0}}, 5);
    const std::string two =
        Make("two.zdb", {{"n", FieldType::Int, 0}, {"m", FieldType::Int, 0}}, 2);
    auto p = DatabaseProvider::Create("p", program.data(), program.size(), nullptr);
    ASSERT_NE(p, nullptr);
    // A file that cannot be opened does not stop the provider from being made; it simply has no
    // database until the name is changed.
    EXPECT_FALSE(p->HasDatabase());
    DataSource ds;
    ds.SetProvider(p.get());
    Recorder rec;
    rec.Attach(&ds);
    ASSERT_TRUE(p->SetProperty(kPropFileName, one, 0));
    EXPECT_EQ(ds.RowCount(), 5);
    ds.SetCurrentRow(4, true);
    // Drops the entries caused by the first file change and by moving to row 4.
    rec.Take();
    p->SetFileName(two);
    // Neither "Before" nor "Row" goes with the reset.
    EXPECT_EQ(rec.Take(), (Events{"Table Reset"}));
    EXPECT_EQ(ds.ColumnCount(), 2);
    // The new file has only 2 rows, so after a change of file the current row can lie beyond the
    // last one.
    EXPECT_EQ(ds.CurrentRow(), 4);
    p->SetByteSetDisplay(7);
    int64_t v = 0;
    ASSERT_TRUE(p->GetProperty(kPropByteSetDisplay, nullptr, &v));
    // The setting is limited to its highest value, so 7 is stored as 2.
    EXPECT_EQ(v, 2);
    p->SetPassword("secret");
    std::string text;
    ASSERT_TRUE(p->GetProperty(kPropPassword, &text, nullptr));
    EXPECT_EQ(text, "secret");
    // The file was made without a password, and once the password is empty again it must be open.
    p->SetPassword("");
    EXPECT_TRUE(p->HasDatabase());
}

TEST_F(DatabaseProviderTest, BindingByExactNameAndDetachingOnDestruction) {
    const std::string path = Make("bind.zdb", {{"n", FieldType::Int, 0}}, 1);
    // A directory whose contents the test sets by hand. It holds plain pointers and owns nothing.
    struct Dir : ComponentDirectory {
        std::vector<BindingTarget*> list;
        std::vector<BindingTarget*> Components() const override { return list; }
    } dir;
    // Puts a data source component into the directory as a binding target, so that the provider
    // can find it by going through the list.
    struct Source : BindingTarget {
        std::unique_ptr<DataSourceComponent> c;
        const std::string& ComponentName() const override { return c->name(); }
        void OnBinding(const std::string*) override {}  // the provider's side only
        DataSourceComponent* AsDataSourceComponent() override { return c.get(); }
    } exact, otherCase;
    exact.c =
        std::make_unique<DataSourceComponent>("d1", DataSourceProperties{"Prov1"}, &dir, nullptr);
    otherCase.c =
        std::make_unique<DataSourceComponent>("d2", DataSourceProperties{"PROV1"}, &dir, nullptr);
    auto p = std::make_unique<DatabaseProvider>("Prov1", Props(path), &dir);
    // Filled only now, so the constructors above saw an empty directory and nothing is bound until
    // OnBinding is called.
    dir.list = {&exact, &otherCase, p.get()};
    p->OnBinding(&exact.c->name());  // a message carrying a name is ignored
    EXPECT_EQ(exact.c->source().provider(), nullptr);
    p->OnBinding(nullptr);
    EXPECT_EQ(exact.c->source().provider(), p.get());
    EXPECT_EQ(otherCase.c->source().provider(), nullptr);  // letter case counts here
    // The lookup runs the other way round here, from data source to provider, and "PROV1" finds
    // "Prov1".
    otherCase.c->OnBinding(nullptr);  // the data source's own lookup ignores case
    EXPECT_EQ(otherCase.c->source().provider(), p.get());

    Recorder rec;
    rec.Attach(&exact.c->source());
    // The provider is last in the list and is taken out before it is destroyed, so the directory
    // never holds a pointer to a dead object.
    dir.list.pop_back();
    p.reset();
    EXPECT_EQ(rec.events, (Events{"Before", "Provider"}));
    EXPECT_EQ(exact.c->source().provider(), nullptr);
    // Both data sources were attached, by different routes, and the provider's destructor releases
    // both.
    EXPECT_EQ(otherCase.c->source().provider(), nullptr);
}

TEST_F(DatabaseProviderTest, PasteGrowsRowsButNotColumns) {
    const std::string path =
        Make("paste.zdb",
             {{"a", FieldType::Text, 8}, {"b", FieldType::Int, 0}, {"c", FieldType::Text, 8}}, 2);
    DatabaseProvider p("p", Props(path), nullptr);
    DataSource ds;
    ds.SetProvider(&p);
    ASSERT_TRUE(ds.SetCellText(1, 1, "5"));
    // A 2 x 3 block copied from rows 0..1.
    ASSERT_TRUE(ds.SetCellText(0, 0, "x"));
    ASSERT_TRUE(ds.SetCellText(0, 1, "7"));
    std::string block;
    ASSERT_TRUE(ds.CopyBlock(0, 0, 2, 3, &block));
    Recorder rec;
    rec.Attach(&ds);
    PasteResult res;
    // At the last row and column 0 it fits after one appended row.
    ASSERT_TRUE(ds.PasteBlock(block.data(), block.size(), 1, 0, true, true, &res));
    EXPECT_TRUE(res.shapeChanged);
    EXPECT_EQ(ds.RowCount(), 3);
    EXPECT_EQ(ds.CellText(1, 0), "x");
    EXPECT_EQ(ds.CellText(2, 1), "5");
    EXPECT_EQ(rec.Take(), (Events{"Before", "Table Reset"}));
    // At column 1 it needs a fourth column: the paste fails, and the row it appended first goes
    // with it (the block is one operation of the file).
    EXPECT_FALSE(ds.PasteBlock(block.data(), block.size(), 2, 1, true, true, &res));
    EXPECT_EQ(ds.RowCount(), 3);
    EXPECT_EQ(ds.CellText(2, 1), "5");
    EXPECT_EQ(rec.Take(), (Events{"Before"}));
}

// A pasted block is one change of the file: when the disk fills at any of its writes (the rows
// it appends, a memo that needs new blocks), the paste fails and the file set is byte for byte
// as before it; past the last write it lands whole.
TEST_F(DatabaseProviderTest, APasteThatFailsAnywhereLeavesTheFileAsItWas) {
    const std::string path =
        Make("whole.zdb", {{"a", FieldType::Text, 8}, {"m", FieldType::Memo, 0}}, 2);
    const std::string aux = dir.File("whole.zdt");
    auto bytes = [](const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::string block;
    {
        DatabaseProvider p("p", Props(path), nullptr);
        DataSource ds;
        ds.SetProvider(&p);
        for (int r = 0; r < 2; ++r) {
            ASSERT_TRUE(ds.SetCellText(r, 0, "row" + std::to_string(r)));
            ASSERT_TRUE(ds.SetCellText(r, 1, std::string(900 + 400 * r, char('p' + r))));
        }
        ASSERT_TRUE(ds.CopyBlock(0, 0, 2, 2, &block));
    }
    const std::string data = bytes(path), memo = bytes(aux);
    int failed = 0;
    for (long n = 1;; ++n) {
        SCOPED_TRACE("full from write " + std::to_string(n));
        ASSERT_LT(n, 200);
        DatabaseProvider p("p", Props(path), nullptr);
        DataSource ds;
        ds.SetProvider(&p);
        PasteResult res;
        engine::FaultInjection::failGrowingWritesFrom(n, ENOSPC);
        const bool pasted = ds.PasteBlock(block.data(), block.size(), 1, 0, true, true, &res);
        engine::FaultInjection::clear();
        if (pasted) {
            EXPECT_EQ(ds.RowCount(), 3);
            EXPECT_EQ(ds.CellText(2, 0), "row1");
            EXPECT_EQ(ds.CellText(1, 1), std::string(900, 'p'));
            break;
        }
        ++failed;
        EXPECT_EQ(ds.RowCount(), 2);
        EXPECT_EQ(bytes(path), data);
        EXPECT_EQ(bytes(aux), memo);
        if (HasFailure()) return;
    }
    EXPECT_GT(failed, 3);
}

}  // namespace
}  // namespace binding
