// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The event routines: adding an employee from the start window, deleting by row number.
#include <QTest>

#include <sys/stat.h>

#include <fstream>

#include "app_fixture.h"
#include "application/binding_faces.h"
#include "application/employee_file.h"
#include "application/texts.h"
#include "conversions/conversions.h"
#include "engine/database.h"
#include "engine/errors.h"
#include "engine/file.h"
#include "engine/journal.h"
#include "text/text.h"

using namespace app;
using namespace apptest;

namespace {

const uint32_t kEdits[4] = {entry::kEdit1, entry::kEdit2, entry::kEdit3, entry::kEdit4};
const std::string kFile = "/\xe5\x91\x98\xe5\xb7\xa5\xe8\xa1\xa8.zdb";  // 员工表.zdb

}  // namespace

class AddDataTest : public AppTest {
  protected:
    void load() { ASSERT_TRUE(app->LoadWindow(kEntryWindowId, std::nullopt, false)); }
    void type(const std::vector<QString>& texts) {
        for (size_t k = 0; k < texts.size(); ++k)
            edit(kEntryWindowId, kEdits[k])->setText(texts[k]);
    }
    void add() { QTest::mouseClick(button(kEntryWindowId, entry::kButton1), Qt::LeftButton); }
    bool boxesEmpty() {
        for (uint32_t id : kEdits)
            if (!edit(kEntryWindowId, id)->text().isEmpty()) return false;
        return true;
    }
};

TEST_F(AddDataTest, TheFourTextsBecomeANewRecordAndTheBoxesEmpty) {
    prepare();
    load();
    type({QString::fromUtf8("张三"), QString::fromUtf8("男"), "30", "1990-1-2"});
    add();
    type({QString::fromUtf8("张三"), QString::fromUtf8("男"), "30", "1990-1-2"});
    add();  // the same texts twice: two equal records
    auto rows = records();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) {
        EXPECT_EQ(r.name, "\xd5\xc5\xc8\xfd");
        EXPECT_EQ(r.gender, "\xc4\xd0");
        EXPECT_EQ(r.age, 30);
        EXPECT_EQ(r.birth, static_cast<double>(binding::DaysFromCivil(1990, 1, 2)));
    }
    EXPECT_TRUE(boxesEmpty());
    EXPECT_TRUE(boxes->shown.empty());
}

TEST_F(AddDataTest, EmptyBoxesStillAppendARow) {
    prepare();
    load();
    add();
    auto rows = records();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "");
    EXPECT_EQ(rows[0].age, 0);
    EXPECT_EQ(rows[0].birth, binding::kEmptyDate);
    EXPECT_TRUE(boxesEmpty());
}

// A text the file would store otherwise than typed is refused before anything is stored: the
// message names the field, the text and why, and the typed texts stay for the clerk to mend.
TEST_F(AddDataTest, WhatTheFileWouldChangeIsRefusedAndTheTextsStay) {
    struct Case {
        const char* name;
        const char* age;
        const char* birth;
        const char* message;  // UTF-8, after 添加数据失败：\r\n
    } cases[] = {
        {"刘䶮", "30", "1990-1-2",
         "姓名：“刘〔U+4DAE〕”含有 GBK 编码里没有的字符 U+4DAE，员工数据库存不下。"},
        {"褚䲜𠮷", "30", "1990-1-2",
         "姓名：“褚〔U+4C9C〕〔U+20BB7〕”含有 GBK 编码里没有的字符 U+4C9C，员工数据库存不下。"},
        {"欧阳一二三四五六七八九十甲乙丙丁戊", "30", "1990-1-2",
         "姓名：“欧阳一二三四五六七八九十甲乙丙丁戊”有 34 个字节，这一栏最多存 32 "
         "个字节（一个汉字占 2 "
         "个字节）。"},
        {"张三", "9999999999", "1990-1-2",
         "年龄：“9999999999”超出了这一栏能存的范围（-2147483648 至 2147483647）。"},
        {"张三", "abc", "1990-1-2", "年龄：“abc”不是整数。"},
        {"张三", "30.5", "1990-1-2", "年龄：“30.5”带小数，这一栏只存整数。"},
        {"张三", "30", "1990-2-30",
         "出生日期：“1990-2-30”不是有效的日期（可以写成 1990-1-2、1990/1/2 或 1990年1月2日）。"},
        {"张三", "30", "1991/13/1",
         "出生日期：“1991/13/1”不是有效的日期（可以写成 1990-1-2、1990/1/2 或 1990年1月2日）。"},
        {"张三", "30", "1992年7月",
         "出生日期：“1992年7月”不是有效的日期（可以写成 1990-1-2、1990/1/2 或 1990年1月2日）。"},
    };
    prepare();
    load();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        boxes->shown.clear();
        const std::vector<QString> typed = {QString::fromUtf8(c.name), QString::fromUtf8("男"),
                                            QString::fromUtf8(c.age), QString::fromUtf8(c.birth)};
        type(typed);
        add();
        EXPECT_TRUE(records().empty());
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(edit(kEntryWindowId, kEdits[k])->text(), typed[size_t(k)]);
        ASSERT_EQ(boxes->shown.size(), 1u);
        EXPECT_EQ(platform::gbkToUtf8(boxes->shown[0].text),
                  "添加数据失败：\r\n" + std::string(c.message));
    }
}

// Full-width digits are digits, for the age as for the date.
TEST_F(AddDataTest, FullWidthDigitsAreTakenAsDigits) {
    prepare();
    load();
    type({QString::fromUtf8("张三"), QString::fromUtf8("男"), QString::fromUtf8("３０"),
          QString::fromUtf8("１９９０年１月２日")});
    add();
    const auto rows = records();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].age, 30);
    EXPECT_EQ(rows[0].birth, static_cast<double>(binding::DaysFromCivil(1990, 1, 2)));
    EXPECT_TRUE(boxesEmpty());
    EXPECT_TRUE(boxes->shown.empty());
}

TEST_F(AddDataTest, CellsTheFileCannotTakeStillEmptyTheBoxes) {
    // A register made with two fields only: columns 3 and 4 are refused.
    ASSERT_EQ(
        engine::createDatabase(dir + kFile, {{texts::kFieldName, engine::FieldType::Text, 32},
                                             {texts::kFieldGender, engine::FieldType::Text, 8}}),
        0);
    prepare();
    load();
    type({"a", "b", "30", "1990-1-2"});
    add();
    engine::Database db;
    engine::OpenOptions options;
    options.path = dir + kFile;
    ASSERT_EQ(db.open(options), 0);
    int count = 0;
    ASSERT_EQ(0, db.recordCount(&count));
    EXPECT_EQ(count, 1);
    std::string v;
    db.currentRecord = 0;
    ASSERT_EQ(0, db.readField(1, &v));
    EXPECT_STREQ(v.c_str(), "b");
    EXPECT_TRUE(boxesEmpty());
}

TEST_F(AddDataTest, ADatabaseThatCannotOpenStoresNothingKeepsTheTextsAndSaysWhy) {
    // A directory where the file should be: it can neither be opened nor made.
    ASSERT_EQ(mkdir((dir + kFile).c_str(), 0700), 0);
    app->setTemplates(builtinTemplates());
    app->setDataDirectory(dir);
    EXPECT_NE(app->prepareEmployeeFile(), 0);
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].caption, texts::kCaptionError);
    EXPECT_NE(boxes->shown[0].text.find(dir), std::string::npos);  // names the path
    load();
    type({"a", "b", "30", "1990-1-2"});
    add();
    EXPECT_EQ(app->DataSourceRowCount(kEntryWindowId, entry::kDataSource1), 0);
    // The clerk's typing is still there to try again, and the box gives the engine's reason.
    const char* typed[4] = {"a", "b", "30", "1990-1-2"};
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(edit(kEntryWindowId, kEdits[k])->text(), typed[k]);
    ASSERT_EQ(boxes->shown.size(), 2u);
    EXPECT_EQ(boxes->shown[1].text, std::string(texts::kAddFailed) +
                                        std::string(engine::errorMessage(engine::kAccessDenied)));
}

TEST_F(AddDataTest, AFolderThatCannotBeMadeIsReportedWithTheSystemsReason) {
    // The data folder lies below a plain file: it cannot be made, and the box says why in the
    // system's words rather than "file not found".
    const std::string blocker = dir + "/blocker";
    { std::ofstream(blocker) << "x"; }
    struct Case {
        std::string folder;
        const char* reason;  // UTF-8
    } cases[] = {
        {blocker + "/staff", "不是目录"},
        {dir + "/none/staff", nullptr},  // a folder that can be made: no failure at all
    };
    for (const Case& c : cases) {
        boxes->shown.clear();
        app->setTemplates(builtinTemplates());
        app->setDataDirectory(ChooseDataDirectory(std::string(), c.folder));
        const int code = app->prepareEmployeeFile();
        if (!c.reason) {
            EXPECT_EQ(code, 0) << c.folder;
            continue;
        }
        EXPECT_NE(code, 0) << c.folder;
        ASSERT_EQ(boxes->shown.size(), 1u) << c.folder;
        const std::string text = platform::gbkToUtf8(boxes->shown[0].text);
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_EQ(text.find("指定文件未找到"), std::string::npos) << text;
    }
}

TEST_F(AddDataTest, AReadOnlyRegisterRefusesTheAdditionAndKeepsTheTexts) {
    prepare();
    engine::FaultInjection::failNth(1, engine::kAccessDenied);  // no opening for writing
    load();
    engine::FaultInjection::clear();
    type({"a", "b", "30", "1990-1-2"});
    add();
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(edit(kEntryWindowId, kEdits[0])->text(), "a");
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].text, texts::kRefusedReadOnly);
}

TEST_F(AddDataTest, AFailingFileNeverLetsAnAdditionWriteOverTheLastRecord) {
    prepare();
    load();
    type({"first", "f", "1", ""});
    add();
    // Read through the window's own provider: a fault injected into an unlock leaves the lock
    // with the handle that took it, which other openers would then meet.
    auto* face =
        dynamic_cast<ProviderFace*>(window(kEntryWindowId)->componentById(entry::kProvider1));
    ASSERT_NE(face, nullptr);
    engine::Database* db = face->databaseProvider()->database();
    ASSERT_NE(db, nullptr);
    auto field = [&](int record, int f) {
        std::string v;
        db->currentRecord = record;
        EXPECT_EQ(0, db->readField(f, &v));
        return v;
    };
    // Fail the 1st, 2nd, 3rd ... file operation of an addition until one runs through unharmed.
    for (long n = 1; n < 200; ++n) {
        type({"second", "s", "2", ""});
        const size_t said = boxes->shown.size();
        const long before = engine::FaultInjection::operations();
        engine::FaultInjection::failNth(n, engine::fileErrorCode(engine::FileCause::HardwareIo));
        add();
        const bool fired = engine::FaultInjection::operations() - before >= n;
        engine::FaultInjection::clear();
        int count = 0;
        ASSERT_EQ(db->recordCount(&count), 0) << n;
        ASSERT_GE(count, 1) << n;
        ASSERT_LE(count, 2) << n;
        EXPECT_STREQ(field(0, 0).c_str(), "first") << n;
        EXPECT_EQ(field(0, 2), std::string("\x01\0\0\0", 4)) << n;
        // Either the clerk hears of the failure and keeps the texts, or the employee is whole.
        if (boxes->shown.size() > said) {
            EXPECT_EQ(boxes->shown.back().text.rfind(texts::kAddFailed, 0), 0u) << n;
            // The reason is the file's, not an unknown one.
            EXPECT_EQ(boxes->shown.back().text.find(engine::errorMessage(engine::kUnknownError)),
                      std::string::npos)
                << n;
            EXPECT_EQ(edit(kEntryWindowId, kEdits[0])->text(), "second") << n;
        } else {
            EXPECT_TRUE(boxesEmpty()) << n;
            ASSERT_EQ(count, 2) << n;
            EXPECT_STREQ(field(1, 0).c_str(), "second") << n;
            EXPECT_EQ(field(1, 2), std::string("\x02\0\0\0", 4)) << n;
        }
        if (!fired) {
            ASSERT_EQ(count, 2);
            EXPECT_STREQ(field(1, 0).c_str(), "second");
            break;
        }
        if (count == 2) {
            ASSERT_EQ(db->deleteRecords(1, 1), 0);
        }
    }
}

// One addition in the start window, counted with the file layer's counter, without the durable
// setting and with it (the program's own), with the window's grid listening and without. The
// addition is one append of the whole record (its count lock, the count, the slot's lock, the
// slot, the new count): at most 10 operations. The window's grid, placed where it shows nothing,
// reads nothing for the new row (the append tells the count it made). The durable setting adds
// the append's two syncs (its slot is on the disk before the count shows it) and nothing else.
TEST_F(AddDataTest, OneAdditionTakesAtMost10FileOperationsBesidesTheViewAndTheSyncs) {
    prepare();
    load();
    type({"first", "f", "1", ""});
    add();
    app::Component* c = window(kEntryWindowId)->componentById(entry::kGrid1);
    auto* view = c ? dynamic_cast<binding::DataSourceListener*>(c->widget()) : nullptr;
    ASSERT_NE(view, nullptr);
    binding::DataSource* source = view->dataSource();
    ASSERT_NE(source, nullptr);
    struct Cost {
        long operations = 0, syncs = 0;
    };
    int added = 1;
    auto addOne = [&](bool sync, bool listening) {
        engine::setSyncWrites(sync);
        view->Attach(listening ? source : nullptr);
        type({"second", "s", "2", "1990-1-2"});
        const long operations = engine::FaultInjection::operations();
        const long syncs = engine::FaultInjection::syncs();
        add();
        ++added;
        return Cost{engine::FaultInjection::operations() - operations,
                    engine::FaultInjection::syncs() - syncs};
    };
    const Cost alone = addOne(false, false), viewed = addOne(false, true);
    const Cost durable = addOne(true, false), durableViewed = addOne(true, true);
    view->Attach(source);
    EXPECT_LE(alone.operations, 10);
    EXPECT_EQ(alone.syncs, 0);
    EXPECT_LE(viewed.operations, 10);
    // Durable, the count is saved in the journal and the journal made durable before the count
    // changes (no write is taken for atomic, not even one inside a sector), the data file
    // before the journal is cleared, and the journal once cleared: four syncs, and the
    // journal's own reads and writes beside them.
    EXPECT_EQ(durable.syncs, 4);
    EXPECT_LE(durable.operations, alone.operations + durable.syncs + 5);
    EXPECT_LE(durableViewed.operations - durable.operations, viewed.operations - alone.operations);
    std::printf(
        "one addition in the start window: %ld file operations (%ld with the grid "
        "listening); durable: %ld, %ld syncs (%ld with the grid)\n",
        alone.operations, viewed.operations, durable.operations, durable.syncs,
        durableViewed.operations);
    ASSERT_EQ(records().size(), size_t(added));
    EXPECT_EQ(records()[1].name, "second");
}

TEST_F(AppTest, DeleteByRowNumber) {
    prepare();
    ASSERT_TRUE(app->LoadWindow(kListWindowId, std::nullopt, false));
    auto reset = [&] {
        engine::Database db;
        engine::OpenOptions options;
        options.path = dir + kFile;
        ASSERT_EQ(db.open(options), 0);
        ASSERT_EQ(db.emptyDatabase(), 0);
        for (const char* name : {"a", "b", "c"}) {
            ASSERT_EQ(db.appendRecord(), 0);
            ASSERT_EQ(db.writeField(0, name, 2), 0);
        }
    };
    struct Case {
        QString typed;
        bool deleted;
        std::string left;  // names of the records that remain
    } cases[] = {
        {"", false, "abc"},         {"abc", false, "abc"}, {"0", false, "abc"},
        {"-1", false, "abc"},       {"4", false, "abc"},   {" 2", true, "ac"},
        {"3.7", true, "ab"},        {"2abc", true, "ac"},  {QString::fromUtf8("２"), true, "ac"},
        {"4294967297", true, "bc"},  // modulo 2^32: row 1
    };
    for (const Case& c : cases) {
        reset();
        boxes->shown.clear();
        edit(kListWindowId, list::kEdit1)->setText(c.typed);
        QTest::mouseClick(button(kListWindowId, list::kButton1), Qt::LeftButton);
        ASSERT_EQ(boxes->shown.size(), 1u);
        EXPECT_EQ(boxes->shown[0].text, c.deleted ? texts::kDeleted : texts::kDeleteFailed)
            << c.typed.toStdString();
        EXPECT_EQ(boxes->shown[0].caption, texts::kCaptionInfo);
        std::string left;
        for (const auto& r : records())
            left += r.name;
        EXPECT_EQ(left, c.left) << c.typed.toStdString();
        EXPECT_EQ(edit(kListWindowId, list::kEdit1)->text(), c.typed);  // the box keeps it
    }
}
