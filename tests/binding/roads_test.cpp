// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The program's add and delete roads without any window: a data source component bound by name
// to a database provider (both from the windows' stored property blocks), driven by the
// 1-based handler commands exactly as the two event routines drive them; the file is then read
// back with the zdb tool.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "binding/data_source_component.h"
#include "binding/database_provider.h"
#include "binding/recorder.h"
#include "binding/temp_dir.h"
#include "conversions/conversions.h"
#include "engine/file.h"
#include "text/gbk.h"
#include "text/text.h"

namespace binding {
namespace {

using testing::TempDir;

std::string G(const char* utf8) {
    return platform::utf8ToGbk(utf8);
}

class Directory : public ComponentDirectory {
  public:
    std::vector<BindingTarget*> list;
    std::vector<BindingTarget*> Components() const override { return list; }
};

class SourceTarget : public BindingTarget {
  public:
    std::unique_ptr<DataSourceComponent> c;
    const std::string& ComponentName() const override { return c->name(); }
    void OnBinding(const std::string* n) override { c->OnBinding(n); }
    DataSourceComponent* AsDataSourceComponent() override { return c.get(); }
};

struct Employee {
    std::string name, gender, age, birth;  // UTF-8 as zdb prints them
};

// Rows of `zdb dump` (tab-separated: row, id, deleted, then the fields).
std::vector<std::vector<std::string>> Dump(const std::string& path) {
    const std::string command = std::string(ZR_BINARY_DIR) + "/tools/zdb dump '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    std::vector<std::vector<std::string>> rows;
    if (!pipe) return rows;
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;)
        out.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0) << out;
    std::istringstream lines(out);
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
        std::vector<std::string> cells;
        std::istringstream fields(line);
        for (std::string cell; std::getline(fields, cell, '\t');)
            cells.push_back(cell);
        rows.push_back(cells);
    }
    return rows;
}

class RoadsTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string path;
    Directory window;
    SourceTarget source;
    std::unique_ptr<DatabaseProvider> provider;

    void SetUp() override {
        path = dir.File(platform::gbkToUtf8(G("员工表.zdb")));
        ASSERT_EQ(engine::createDatabase(path, {{G("姓名"), engine::FieldType::Text, 32},
                                                {G("性别"), engine::FieldType::Text, 8},
                                                {G("年龄"), engine::FieldType::Int, 0},
                                                {G("出生日期"), engine::FieldType::DateTime, 0}}),
                  0);
        // The windows name the file by a drive-letter path; it resolves to our directory.
        const std::string dirPath = dir.path();
        SetPathResolver([dirPath](const std::string& gbk) {
            const size_t slash = platform::gbk::findLastSingle(gbk, '\\');
            return dirPath + "/" + platform::gbkToUtf8(gbk.substr(slash + 1));
        });
        DatabaseProviderProperties pp;
        pp.fileName = G("C:\\Users\\Administrator\\Desktop\\计算器源码\\员工表.zdb");
        const std::string providerBlock = WriteDatabaseProviderBlock(pp);
        const std::string sourceBlock = WriteDataSourceBlock({G("数据库提供者1")});
        provider = DatabaseProvider::Create(G("数据库提供者1"), providerBlock.data(),
                                            providerBlock.size(), &window);
        source.c = DataSourceComponent::Create(G("数据源1"), sourceBlock.data(), sourceBlock.size(),
                                               &window, nullptr);
        ASSERT_TRUE(provider && source.c);
        ASSERT_TRUE(provider->HasDatabase());
        window.list = {&source, provider.get()};
        for (auto it = window.list.rbegin(); it != window.list.rend(); ++it)
            (*it)->OnBinding(nullptr);
        ASSERT_EQ(source.c->source().provider(), provider.get());
    }
    void TearDown() override {
        window.list.clear();
        SetPathResolver(nullptr);
    }

    // The add routine: append one row, then the four boxes into columns 1..4 of the last row.
    // The add routine: one record holding the four typed texts.
    void Add(const Employee& e) {
        ASSERT_EQ(source.c->AppendRowTextsCommand({G(e.name.c_str()), G(e.gender.c_str()),
                                                   G(e.age.c_str()), G(e.birth.c_str())}),
                  1);
    }
    // The delete routine: the typed text through ToInteger, then delete rows with count 1.
    bool Delete(const std::string& typedGbk) {
        return source.c->DeleteRowsCommand(ToInteger(typedGbk), 1) == 1;
    }
    void ExpectFileHolds(const std::vector<Employee>& model) {
        const auto rows = Dump(path);
        ASSERT_EQ(rows.size(), model.size());
        for (size_t i = 0; i < model.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(rows[i].size(), 7u);
            EXPECT_EQ(rows[i][0], std::to_string(i + 1));
            EXPECT_EQ(rows[i][2], "no");
            EXPECT_EQ(rows[i][3], model[i].name);
            EXPECT_EQ(rows[i][4], model[i].gender);
            EXPECT_EQ(rows[i][5], model[i].age);
        }
    }
};

TEST_F(RoadsTest, AddThenDeleteByTypedRowNumbers) {
    std::vector<Employee> model;
    for (int i = 0; i < 13; ++i) {
        Employee e{"员工" + std::to_string(i + 1), i % 2 ? "女" : "男", std::to_string(20 + i),
                   "1990-1-" + std::to_string(i + 1)};
        Add(e);
        model.push_back(e);
    }
    ExpectFileHolds(model);
    // The birth date is stored as a date and shown in the cell's own form.
    EXPECT_EQ(source.c->source().CellText(2, 3), G("1990年1月3日"));

    struct Typed {
        const char* text;  // UTF-8, converted to what the edit box would hold
        int row;           // 1-based row deleted, 0 for "删除失败"
    };
    const Typed typed[] = {
        {"", 0},     {"abc", 0}, {"0", 0},  {"-1", 0},         {" 12", 12}, {"3.7", 3},
        {"2abc", 2}, {"２", 2},  {"99", 0}, {"4294967297", 1}, {"　8", 8},  {"9", 0},
    };
    for (const auto& t : typed) {
        SCOPED_TRACE(t.text);
        const bool ok = Delete(G(t.text));
        EXPECT_EQ(ok, t.row != 0);
        if (ok) model.erase(model.begin() + (t.row - 1));
        EXPECT_EQ(source.c->RowCountCommand(), int(model.size()));
    }
    ExpectFileHolds(model);

    // Deleting row 1 again and again empties the table, then fails.
    while (!model.empty()) {
        ASSERT_TRUE(Delete("1"));
        model.erase(model.begin());
    }
    EXPECT_FALSE(Delete("1"));
    ExpectFileHolds(model);
}

TEST_F(RoadsTest, WithoutDatabaseAnAddChangesNothingAndADeleteFails) {
    provider->SetFileName(G("C:\\nowhere\\缺失.zdb"));
    EXPECT_FALSE(provider->HasDatabase());
    EXPECT_EQ(source.c->AppendRowsCommand(1), 0);
    EXPECT_EQ(source.c->AppendRowTextsCommand({"x"}), 0);
    EXPECT_EQ(source.c->SetCellTextCommand(1, 1, "x"), 0);
    EXPECT_FALSE(Delete("1"));
    ExpectFileHolds({});
}

// An addition is one append of the whole record: it reads no count and writes no cell after it,
// so it stays within 10 file operations.
TEST_F(RoadsTest, OneAdditionStaysWithinItsFileOperations) {
    const Employee first{"张三", "男", "30", "1990-1-2"}, second{"李四", "女", "41", "1983-5-6"};
    Add(first);
    const long before = engine::FaultInjection::operations();
    Add(second);
    const long used = engine::FaultInjection::operations() - before;
    EXPECT_LE(used, 10);
    std::printf("one addition: %ld file operations\n", used);
    ExpectFileHolds({first, second});
}

}  // namespace
}  // namespace binding
