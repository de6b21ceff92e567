// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Writes through the database provider while another opener of the file appends and deletes:
// each lands in the record it was meant for (the one appended, or the one whose row was read) or
// is refused; no other record changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binding/data_source.h"
#include "binding/database_provider.h"
#include "binding/temp_dir.h"
#include "engine/errors.h"

namespace binding {
namespace {

using testing::TempDir;

class MovedRecordTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string path;
    std::unique_ptr<DatabaseProvider> provider;
    DataSource source;
    engine::Database other;  // another program on the same file

    void SetUp() override {
        SetPathResolver([](const std::string& name) { return name; });
        Open("staff");
    }
    void TearDown() override {
        source.SetProvider(nullptr);
        SetPathResolver(nullptr);
    }
    // A new file `name` of five records r1..r5, opened by the provider and by the other opener.
    void Open(const std::string& name) {
        path = dir.File(name + ".zdb");
        ASSERT_EQ(engine::createDatabase(path, {{"name", engine::FieldType::Text, 16},
                                                {"note", engine::FieldType::Text, 16}}),
                  0);
        DatabaseProviderProperties properties;
        properties.fileName = path;
        source.SetProvider(nullptr);
        provider = std::make_unique<DatabaseProvider>("p", properties, nullptr);
        ASSERT_TRUE(provider->HasDatabase());
        source.SetProvider(provider.get());
        engine::OpenOptions options;
        options.path = path;
        ASSERT_EQ(other.open(options), 0);
        for (int i = 1; i <= 5; ++i)
            ASSERT_EQ(other.appendRecordWith({"r" + std::to_string(i)}), 0);
    }
    // Every record as "name/note", in file order, read by the other opener.
    std::vector<std::string> records() {
        std::vector<std::string> out;
        int count = 0;
        EXPECT_EQ(other.recordCount(&count), 0);
        for (int row = 0; row < count; ++row) {
            other.currentRecord = row;
            std::string name, note;
            EXPECT_EQ(other.readField(0, &name), 0);
            EXPECT_EQ(other.readField(1, &note), 0);
            out.push_back(name.substr(0, name.find('\0')) + "/" + note.substr(0, note.find('\0')));
        }
        return out;
    }
};

// A row read (as a view shows it, and as an edit begins) and then written after the other
// opener's change: by the plain write, and by the write-back naming the row's identity.
TEST_F(MovedRecordTest, AWriteAfterAReadReachesTheRecordRead) {
    struct Case {
        const char* what;
        int removeFirst, removeCount;  // by the other opener between the read and the write
        bool identified;               // SetCellTextOf with the identity taken at the read
        bool refused;
        std::vector<std::string> after;
    };
    const std::vector<Case> cases = {
        {"nothing moved", 0, 0, false, false, {"r1/", "r2/", "r3/", "r4/x", "r5/"}},
        {"moved up by one", 0, 1, false, false, {"r2/", "r3/", "r4/x", "r5/"}},
        {"moved up, identified", 1, 2, true, false, {"r1/", "r4/x", "r5/"}},
        {"removed", 3, 1, false, true, {"r1/", "r2/", "r3/", "r5/"}},
        {"removed, identified", 2, 3, true, true, {"r1/", "r2/"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Open("case" + std::to_string(++n));
        grid::Cell cell;
        ASSERT_TRUE(source.GetCell(&cell, 3, 0, true));
        ASSERT_EQ(cell.GetText(), "r4");
        const int64_t identity = source.RowIdentity(3);
        EXPECT_NE(identity, 0);
        ASSERT_EQ(other.deleteRecords(c.removeFirst, c.removeCount), 0);
        const bool ok = c.identified ? source.SetCellTextOf(identity, 3, 1, "x")
                                     : source.SetCellText(3, 1, "x");
        EXPECT_EQ(ok, !c.refused);
        EXPECT_EQ(provider->lastError(), c.refused ? engine::kNoSuchRecord : 0);
        EXPECT_EQ(records(), c.after);
    }
}

// The add road: append, then "the last row" of a count read anew for each column, while the
// other opener appends after ours and deletes before it.
TEST_F(MovedRecordTest, TheAddRoadWritesTheRecordItAppended) {
    ASSERT_TRUE(source.AppendRows(1));
    ASSERT_EQ(other.appendRecordWith({"theirs"}), 0);
    ASSERT_TRUE(source.SetCellText(source.RowCount() - 1, 0, "mine"));
    ASSERT_EQ(other.deleteRecords(0, 2), 0);
    ASSERT_TRUE(source.SetCellText(source.RowCount() - 1, 1, "whole"));
    EXPECT_EQ(records(), (std::vector<std::string>{"r3/", "r4/", "r5/", "mine/whole", "theirs/"}));
    // Once a view has read the last row, that row means what it holds.
    grid::Cell cell;
    ASSERT_TRUE(source.GetCell(&cell, 4, 0, true));
    ASSERT_TRUE(source.SetCellText(4, 1, "seen"));
    EXPECT_EQ(records().back(), "theirs/seen");
}

}  // namespace
}  // namespace binding
