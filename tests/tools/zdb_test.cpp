// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// zdb as a user runs it: the built binary, real files in a fresh directory, UTF-8 on the terminal
// and GBK inside the files.
#include <fcntl.h>
#include <pty.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_output.h"
#include "engine/database.h"
#include "engine/file.h"

namespace {

namespace fs = std::filesystem;

using zdbtest::readFile;
using zdbtest::Result;
using zdbtest::writeFile;

using zdbtest::zdbPath;

// Runs zdb with args and returns its exit code and output; stdin is empty.
Result zdb(const std::vector<std::string>& args) {
    return zdbtest::zdb(args);
}

// Overwrites bytes of a file in place.
void patch(const fs::path& p, int64_t offset, const std::string& bytes) {
    // Opening for both reading and writing keeps the contents; writing alone would truncate the
    // file. The file must exist already. An offset at the end makes it longer, which the test of
    // blocks that nothing holds uses to add one.
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Least significant byte first, as the files store their numbers. The conversion to unsigned makes
// the shift well defined for negative values: -3 becomes FD FF FF FF.
std::string le32(int32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
    return s;
}

// The reverse of le32, starting with the highest byte. The cast to unsigned char keeps a byte such
// as FD from being extended with ones that would cover the higher bytes already read. The four
// bytes from at on must lie inside s.
int32_t get32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return static_cast<int32_t>(v);
}

// Gives each test a fresh directory and hands out absolute paths in it, because zdb is run here
// without a working directory of its own. Tests build files through zdb, damage or lock them
// directly, and then judge zdb by its exit code, its output and the bytes it leaves.
class ZdbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkdtemp puts the final name into it.
        char tmpl[] = "/tmp/zdb_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // The employee structure with a memo, as the register's file has it plus one auxiliary field.
    std::string employees() {
        // The layout that later numbers rest on: a record is a 4-byte id followed by the fields, 4
        // + 32 + 8 + 4 + 8 + 4 = 60 bytes. The memo field brings an auxiliary file, 员工表.zdt,
        // beside the data file.
        std::string p = path("员工表.zdb");
        Result r = zdb({"create", p, "姓名:text:32", "性别:text:8", "年龄:int", "出生日期:datetime",
                        "备注:memo"});
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and so cannot
        // stand in a function that returns a string.
        EXPECT_EQ(r.code, 0) << r.err;
        return p;
    }

    fs::path dir_;
};

TEST_F(ZdbTest, EveryFieldTypeAppendsAndDumpsAsTheListWindowShowsIt) {
    std::string p = path("全部.zdb");
    Result c = zdb({"create", p, "字节:byte", "短:short", "整数:int", "长:long", "单:float",
                    "双:double", "逻辑:bool", "日期:datetime", "无符号:u32", "文本:text:6",
                    "备注:memo", "字节集:byteset"});
    ASSERT_EQ(c.code, 0) << c.err;
    // Several texts do not fit their fields, which --lenient permits. A byte keeps 300 - 256 = 44,
    // 12abc gives its leading 12, and Zhen reads as true. The text field has six bytes, room for
    // three Chinese characters of two bytes each in GBK, so 张三丰太长 ends after 张三丰.
    Result a = zdb({"append", p, "--lenient", "300", "-5", "12abc", "-9223372036854775808", "0.1",
                    "1.50", "Zhen", "1990年1月1日8时30分", "4000000000", "张三丰太长",
                    "第一行\n\"第二行\"", "00ff10"});
    ASSERT_EQ(a.code, 0) << a.err;
    EXPECT_EQ(a.out, "1\n");
    // Empty texts and texts that read as nothing: a zero shows as empty, a refused date as "".
    Result b = zdb(
        {"append", p, "--fill", "--lenient", "0", "abc", "", "0", "0", "abc", "是", "1990-2-30"});
    // Eight texts for twelve fields: --fill leaves the last four at their empty values. The date
    // 1990-2-30 does not exist and is stored as no date.
    ASSERT_EQ(b.code, 0) << b.err;
    EXPECT_EQ(b.out, "2\n");

    Result j = zdb({"dump", p, "--json"});
    ASSERT_EQ(j.code, 0) << j.err;
    // The cells follow the list window and the values keep the exact contents. In the second
    // record the zero of a numeric field is an empty cell but 0 as a value; the unsigned field is
    // the exception and shows its 0. The missing date is an empty cell and null.
    EXPECT_EQ(j.out,
              "{\"fields\":[{\"name\":\"字节\",\"type\":\"byte\",\"size\":1},"
              "{\"name\":\"短\",\"type\":\"short\",\"size\":2},"
              "{\"name\":\"整数\",\"type\":\"int\",\"size\":4},"
              "{\"name\":\"长\",\"type\":\"long\",\"size\":8},"
              "{\"name\":\"单\",\"type\":\"float\",\"size\":4},"
              "{\"name\":\"双\",\"type\":\"double\",\"size\":8},"
              "{\"name\":\"逻辑\",\"type\":\"bool\",\"size\":1},"
              "{\"name\":\"日期\",\"type\":\"datetime\",\"size\":8},"
              "{\"name\":\"无符号\",\"type\":\"u32\",\"size\":4},"
              "{\"name\":\"文本\",\"type\":\"text\",\"size\":6},"
              "{\"name\":\"备注\",\"type\":\"memo\",\"size\":4},"
              "{\"name\":\"字节集\",\"type\":\"byteset\",\"size\":4}],"
              "\"records\":["
              "{\"row\":1,\"id\":1,\"deleted\":false,\"cells\":[\"44\",\"-5\",\"12\","
              "\"-9223372036854775808\",\"0.1\",\"1.5\",\"真\",\"1990年1月1日8时30分\","
              "\"4000000000\",\"张三丰\",\"第一行\\n\\\"第二行\\\"\",\"00ff10\"],"
              // The exact values beside the cells: numbers as numbers, the date in ISO form.
              "\"values\":{\"字节\":44,\"短\":-5,\"整数\":12,\"长\":-9223372036854775808,"
              "\"单\":0.1,\"双\":1.5,\"逻辑\":true,\"日期\":\"1990-01-01T08:30:00\","
              "\"无符号\":4000000000,\"文本\":\"张三丰\",\"备注\":\"第一行\\n\\\"第二行\\\"\","
              "\"字节集\":\"00ff10\"}},"
              "{\"row\":2,\"id\":2,\"deleted\":false,\"cells\":[\"\",\"\",\"\",\"\",\"\",\"\","
              "\"假\",\"\",\"0\",\"\",\"\",\"\"],"
              "\"values\":{\"字节\":0,\"短\":0,\"整数\":0,\"长\":0,\"单\":0.0,\"双\":0.0,"
              "\"逻辑\":false,\"日期\":null,\"无符号\":0,\"文本\":\"\",\"备注\":\"\","
              "\"字节集\":\"\"}}]}\n");

    Result csv = zdb({"dump", p, "--csv", "--from", "2"});
    ASSERT_EQ(csv.code, 0) << csv.err;
    // The CSV dump takes the exact values and not the cells: zeros are written out, the logical
    // field is false, and only the missing date, the texts and the byte set are empty. Row numbers
    // stay those of the file although the dump begins at row 2.
    EXPECT_EQ(csv.out,
              "row,id,deleted,字节,短,整数,长,单,双,逻辑,日期,无符号,文本,备注,字节集\r\n"
              "2,2,no,0,0,0,0,0,0,false,,0,,,\r\n");
    Result none = zdb({"dump", p, "--from", "3"});
    EXPECT_EQ(none.code, 0);
    // The first line break is also the last character, so exactly one line was printed. A start
    // just past the last row is no error.
    EXPECT_EQ(none.out.find('\n'), none.out.size() - 1);  // the title line alone
}

TEST_F(ZdbTest, InfoShowsHeaderFieldsAndAuxiliaryBlocks) {
    std::string p = employees();
    // The memo is made longer than one auxiliary block on purpose, so that the block count below
    // tells a chain from a single block.
    ASSERT_EQ(zdb({"append", p, "李四", "女", "28", "1996-5-4", std::string(1200, 'x')}).code, 0);
    Result r = zdb({"info", p, "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\"name\":\"员工表\""), std::string::npos) << r.out;
    // The numbers follow from the structure: 60 bytes for a record, and data that starts after a
    // header of 116 bytes and five field descriptions of 72 bytes each, 116 + 360 = 476. The one
    // record has id 1, so the next id is 2.
    EXPECT_NE(r.out.find("\"version\":65536,\"recordSize\":60,\"dataStart\":476,"
                         "\"recordCount\":1,\"nextRecordId\":2"),
              std::string::npos)
        << r.out;
    // The birth date lies behind the id (4), the name (32), the sex (8) and the age (4), so its
    // offset is 48.
    EXPECT_NE(r.out.find("{\"name\":\"出生日期\",\"type\":\"datetime\",\"offset\":48,\"size\":8}"),
              std::string::npos)
        << r.out;
    // 1200 bytes take three 500-byte blocks after the header block.
    EXPECT_NE(r.out.find("\"auxFile\":{\"blocks\":4,\"free\":0}"), std::string::npos) << r.out;
    Result text = zdb({"info", p});
    EXPECT_EQ(text.code, 0);
    EXPECT_NE(text.out.find("出生日期"), std::string::npos);
}

TEST_F(ZdbTest, SetDeletePurgeAndEmptyChangeTheFile) {
    std::string p = employees();
    for (const char* name : {"甲", "乙", "丙", "丁"})
        ASSERT_EQ(zdb({"append", p, "--fill", name}).code, 0);
    ASSERT_EQ(zdb({"set", p, "2", "年龄", "33"}).code, 0);
    ASSERT_EQ(zdb({"set", p, "3", "4", "2000/2/29"}).code, 0);  // field by its number
    ASSERT_EQ(zdb({"set", p, "1", "备注", "备注"}).code, 0);
    // Deleting moves the later rows up but leaves their ids alone. That is why the dump pairs row
    // 1 with id 2, and why the values set in rows 2 and 3 before appear in rows 1 and 2. Setting a
    // value after this line would have to use the new numbers.
    ASSERT_EQ(zdb({"delete", p, "1"}).code, 0);
    Result d = zdb({"dump", p, "--csv"});
    EXPECT_EQ(d.out,
              "row,id,deleted,姓名,性别,年龄,出生日期,备注\r\n"
              "1,2,no,乙,,33,,\r\n"
              "2,3,no,丙,,0,2000-02-29,\r\n"
              "3,4,no,丁,,0,,\r\n");

    // Mark the middle record deleted the way another program would: a negative RecordId.
    std::string bytes = readFile(p);
    // The record size is read from the file's header at offset 24. The data start is computed from
    // the five fields of employees(), so adding a field there means changing the 5 here.
    const int32_t recordSize = get32(bytes, 24);
    const int64_t dataStart = 116 + 72 * 5;
    // One record past the start of the data is row 2, and its first four bytes are its id. It was
    // 3 and becomes -3, so the mark keeps the number.
    patch(p, dataStart + recordSize, le32(-3));
    Result marked = zdb({"dump", p, "--json", "--from", "2", "--count", "1"});
    // A marked record keeps its row and still shows in a dump. Only the purge below takes it out,
    // prints how many it removed and moves the later rows up.
    EXPECT_NE(marked.out.find("{\"row\":2,\"id\":-3,\"deleted\":true"), std::string::npos)
        << marked.out;
    Result purge = zdb({"purge", p});
    EXPECT_EQ(purge.code, 0) << purge.err;
    EXPECT_EQ(purge.out, "1\n");
    EXPECT_EQ(zdb({"dump", p, "--csv"}).out,
              "row,id,deleted,姓名,性别,年龄,出生日期,备注\r\n1,2,no,乙,,33,,\r\n"
              "2,4,no,丁,,0,,\r\n");

    ASSERT_EQ(zdb({"delete", p, "1", "5"}).code, 0);  // a count beyond the end stops there
    // Offset 16 of the header holds the record count. Two rows were left, and the delete from row
    // 1 with a count of 5 removed both.
    EXPECT_EQ(get32(readFile(p), 16), 0);
    ASSERT_EQ(zdb({"append", p, "--fill", "戊"}).out, "1\n");
    ASSERT_EQ(zdb({"empty", p}).code, 0);
    // Emptying cuts the file back to its header and field descriptions, which end where the data
    // begins.
    EXPECT_EQ(fs::file_size(p), static_cast<uintmax_t>(dataStart));
    // Identifiers are never given twice, not even after emptying.
    ASSERT_EQ(zdb({"append", p, "--fill", "己"}).code, 0);
    // The first four records took ids 1 to 4, 戊 took 5 before the file was emptied, and so 己 gets
    // 6 although it is the only record.
    EXPECT_NE(zdb({"dump", p, "--json"}).out.find("\"id\":6"), std::string::npos);
}

TEST_F(ZdbTest, UsageErrorsExitTwoAndEngineFailuresExitOne) {
    std::string p = employees();
    ASSERT_EQ(zdb({"append", p, "--fill", "甲"}).code, 0);
    // Exit code 2 marks a command that could not be understood or does not fit the file's fields,
    // 1 an operation that failed. err is a part of the message; where the engine refused, it is
    // the engine's code in brackets.
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* err;  // part of stderr
    } cases[] = {
        {{}, 2, "usage: zdb COMMAND"},
        {{"frobnicate", p}, 2, "unknown command"},
        {{"create", path("x.zdb"), "a:text"}, 2, "needs a size"},
        {{"create", path("x.zdb"), "a:int:4"}, 2, "only text"},
        {{"create", path("x.zdb"), "a:varchar"}, 2, "unknown type"},
        {{"create", path("x.zdb"), "\u4DAE:int"}, 2, "GBK has no code for"},  // 䶮, not '?'
        {{"create", path("x.zdb"), "a:int", "--password", "\u4DAE"}, 1, "GBK has no code for"},
        {{"create", p, "a:int"}, 1, "(-2)"},                        // never overwrites
        {{"create", path("x.zdb"), "a:int", "A:int"}, 1, "(-20)"},  // names ignore case
        {{"dump", p, "--json", "--csv"}, 2, "exclude"},
        {{"dump", p, "--encoding", "gbk"}, 2, "--encoding is for --csv"},
        {{"dump", p, "--from", "0"}, 2, "usage: zdb dump"},
        {{"dump", p, "--bogus"}, 2, "unknown option --bogus"},
        {{"dump", path("missing.zdb")}, 1, "(-3)"},
        {{"dump", p, "--password", "x"}, 1, "(-78)"},
        {{"append", p, "1", "2", "3", "4", "5", "6"}, 2, "5 fields, 6 texts"},
        {{"set", p, "2", "姓名", "x"}, 1, "row 2 does not exist"},
        {{"set", p, "1", "工资", "x"}, 2, "no field 工资"},
        {{"set", p, "1", "9", "x"}, 2, "no field 9"},
        {{"delete", p, "x"}, 2, "ROW"},
        {{"delete", p, "1", "0"}, 2, "COUNT"},
        {{"export", p}, 2, "--csv FILE or --sqlite FILE"},
        {{"import", p, path("missing.csv")}, 1, "missing.csv"},
        {{"dump", p, "--wait", "soon"}, 2, "--wait"},
    };
    for (const Case& c : cases) {
        Result r = zdb(c.args);
        // The words are joined only for the failure message, so that it shows which command line
        // went wrong.
        std::string joined;
        for (const std::string& a : c.args)
            joined += a + " ";
        EXPECT_EQ(r.code, c.code) << joined << "\n" << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << joined << "\n" << r.err;
    }
    // Nothing of that changed the file.
    EXPECT_EQ(zdb({"dump", p, "--csv"}).out,
              "row,id,deleted,姓名,性别,年龄,出生日期,备注\r\n1,1,no,甲,,0,,\r\n");
    // The engine's own message, in UTF-8, beside its code.
    EXPECT_NE(zdb({"dump", path("missing.zdb")}).err.find("the file was not found (-3)"),
              std::string::npos);
}

TEST_F(ZdbTest, ReadingCommandsNeverRepairAFileThatLostRecords) {
    std::string p = employees();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(zdb({"append", p, "--fill", "甲"}).code, 0);
    const uintmax_t size = fs::file_size(p);
    // A record has 60 bytes, so cutting 10 leaves the third one incomplete: the file holds two
    // whole records while its header still counts three.
    fs::resize_file(p, size - 10);
    for (const char* command : {"dump", "info", "export"}) {
        std::vector<std::string> args = {command, p};
        // export needs a target. The file it names must not exist afterwards, since the refusal
        // comes before anything is written there.
        if (std::string(command) == "export") args = {command, p, "--csv", path("o.csv")};
        Result r = zdb(args);
        EXPECT_EQ(r.code, 1) << command;
        EXPECT_NE(r.err.find("(-48)"), std::string::npos) << command << ": " << r.err;
    }
    Result c = zdb({"check", p});
    EXPECT_EQ(c.code, 1);
    EXPECT_NE(c.out.find("holds 2 whole records, the header counts 3"), std::string::npos) << c.out;
    // The size is compared after four commands have met the damage: had one of them repaired the
    // file, it would be shorter or longer now.
    EXPECT_EQ(fs::file_size(p), size - 10);
    EXPECT_FALSE(fs::exists(path("o.csv")));
    // A changing command opens read-write, which repairs the count.
    ASSERT_EQ(zdb({"append", p, "--fill", "乙"}).out, "3\n");
    EXPECT_EQ(zdb({"check", p}).code, 0);
}

// Whole records past the count: a reader shows the counted ones and says what lies past them and
// that a read-write open repairs it. It exits 1 when it hid records of the file (a count damaged
// downwards), 0 when what lies past the count is an append that never finished.
TEST_F(ZdbTest, ReadersTellOfRecordsPastTheCount) {
    struct Case {
        const char* what;
        int32_t nextId;  // 4: the third record's id 3 was given; 3: it was not
        int code;
        const char* said;
        const char* afterRepair;  // the last row once a read-write open repaired and appended
    };
    // The two cases differ only in the next id. The third record has id 3. With a next id of 4
    // that number was given out, so the record is kept and the append becomes row 4 with id 4.
    // With a next id of 3 it never was, so the record is cut off and the append becomes row 3 with
    // id 3.
    const Case cases[] = {
        {"a record of its own", 4, 1,
         "records past its count, which this read-only open does not show; a read-write open "
         "(any changing command) repairs it: 1 whole records after the 2 counted ones are records "
         "of their own",
         "4,4,no,4\r\n"},
        {"an unfinished append", 3, 0,
         "records past its count; a read-write open (any changing command) repairs it: 1 whole "
         "records after the 2 counted ones were never counted (an unfinished append): they are "
         "cut off",
         "3,3,no,4\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string p = path("past.zdb");
        ASSERT_EQ(zdb({"create", p, "n:int"}).code, 0);
        for (const char* n : {"1", "2", "3"})
            ASSERT_EQ(zdb({"append", p, n}).code, 0);
        // The count at offset 16 and the next id at offset 20 are neighbours, so one write of
        // eight bytes sets both. The record itself stays in the file behind the two that are
        // counted.
        patch(p, 16, le32(2) + le32(c.nextId));  // the count and the next id
        const std::string before = readFile(p);
        for (std::vector<std::string> args : {std::vector<std::string>{"dump", p, "--csv"},
                                              {"info", p},
                                              {"export", p, "--csv", "-"}}) {
            const Result r = zdb(args);
            EXPECT_EQ(r.code, c.code) << args[0] << ": " << r.err;
            EXPECT_NE(r.err.find(c.said), std::string::npos) << args[0] << ": " << r.err;
        }
        // In both cases a reader shows just the two counted records, and the next line shows that
        // it left the file as it was, byte for byte.
        EXPECT_EQ(zdb({"dump", p, "--csv"}).out, "row,id,deleted,n\r\n1,1,no,1\r\n2,2,no,2\r\n");
        EXPECT_EQ(readFile(p), before);
        ASSERT_EQ(zdb({"append", p, "4"}).code, 0);  // read-write: repaired, then appended
        const Result after = zdb({"dump", p, "--csv"});
        EXPECT_EQ(after.code, 0);
        EXPECT_EQ(after.err, "");
        // Only the end of the output is compared, since the number of rows before it differs
        // between the cases. The cut is as long as the expected row.
        EXPECT_EQ(after.out.substr(after.out.size() - std::strlen(c.afterRepair)), c.afterRepair);
        EXPECT_EQ(zdb({"check", p}).code, 0);
        // create never overwrites, so the file has to go before the next case uses the same name.
        // With only a number field it has no auxiliary file to remove.
        fs::remove(p);
    }
    // A consistent file: nothing said.
    const std::string p = path("whole.zdb");
    ASSERT_EQ(zdb({"create", p, "n:int"}).code, 0);
    ASSERT_EQ(zdb({"append", p, "1"}).code, 0);
    const Result r = zdb({"dump", p});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
}

TEST_F(ZdbTest, CheckReportsEachDamageOnItsOwnLine) {
    // One table serves both files. The form -1 - offset keeps offset 0 of the auxiliary file apart
    // from offset 0 of the data file: byte 4 of block 1 is 512 + 4 = 516, is written as -517, and
    // the loop turns it back with -1 - (-517) = 516.
    struct Case {
        const char* what;
        int64_t offset;  // in the data file, or in the auxiliary file when negative (-1 - offset)
        std::string bytes;
        const char* line;  // expected in the output
    };
    // Two records; the first has a 1001-byte memo in auxiliary blocks 1 to 3.
    const int64_t dataStart = 116 + 72 * 5, recordSize = 60;
    // Field descriptions are 72 bytes long, with the type code at 20 and the offset at 24. Moving
    // field 2 from 36 to 40 makes its eight bytes end at 48, over field 3 at 44. An auxiliary
    // block takes 512 bytes: the chain link is at 4, the length at 8, and the value starts at 12.
    const Case cases[] = {
        {"signature", 0, "ABCD", "signature is not QZDB or QXDB"},
        {"version", 4, le32(7), "version 7, not 65536"},
        {"next id", 20, le32(2), "RecordId 2 is not below the next record id 2"},
        {"field type", 116 + 72 * 2 + 20, le32(13), "field 3: type code 13"},
        {"field offset", 116 + 72 * 1 + 24, le32(40), "field 3 overlaps field 2"},
        {"duplicate id", dataStart + recordSize, le32(1), "RecordId 1 is given twice"},
        {"zero id", dataStart, le32(0), "row 1: RecordId 0"},
        {"chain", -1 - (512 + 4), le32(7), "auxiliary file: record 0: chain at block 1"},
        {"free count", -1 - 20, le32(1), "the free list holds 0 blocks, its header counts 1"},
        {"short block", -1 - (512 + 8), le32(400),
         "block 1 of row 1 holds 400 bytes, but only the last block"},
        {"block tail", -1 - (3 * 512 + 12 + 5), "x",
         "block 3 of row 1: the bytes after its value are not zero"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case damages a new pair of files. The old ones have to go first, because create
        // refuses names that exist and one damage must not hide the next.
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        std::string p = employees();
        // 1001 bytes fill two blocks of 500 and put a single byte into a third. So block 1 has a
        // successor and must be full, and block 3 has unused bytes after its value.
        ASSERT_EQ(zdb({"append", p, "甲", "男", "1", "", std::string(1001, 'm')}).code, 0);
        ASSERT_EQ(zdb({"append", p, "--fill", "乙"}).code, 0);
        // The undamaged file must pass first; then whatever the second check reports comes from
        // the patched bytes.
        ASSERT_EQ(zdb({"check", p}).out, "ok\n");
        if (c.offset >= 0)
            patch(p, c.offset, c.bytes);
        else
            patch(path("员工表.zdt"), -1 - c.offset, c.bytes);
        Result r = zdb({"check", p});
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out << r.err;
        EXPECT_EQ(r.out.find("ok\n"), std::string::npos);
    }
}

TEST_F(ZdbTest, CheckWarnsOfBlocksNothingHolds) {
    std::string p = employees();
    // 1000 bytes fill blocks 1 and 2 exactly. With the header block the file has three blocks, so
    // the next one is block 3.
    ASSERT_EQ(zdb({"append", p, "甲", "", "", "", std::string(1000, 'm')}).code, 0);
    // What a write interrupted after taking a block leaves: the count grew, nothing refers to it.
    std::string aux = path("员工表.zdt");
    // Offset 16 of the auxiliary file counts its blocks. It goes from 3 to 4, and the next write
    // adds the 512 zero bytes of the new block at the end, so that count and file size agree.
    patch(aux, 16, le32(4));
    patch(aux, 3 * 512, std::string(512, '\0'));
    Result r = zdb({"check", p, "--json"});
    // A lost block costs space but no data, so it is a warning: the file still counts as
    // consistent and the exit code stays 0.
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "{\"consistent\":true,\"problems\":[],\"warnings\":[\"auxiliary file: 1 blocks are "
              "held by no value and no free list (left by an interrupted write; their space is "
              "lost until the file is emptied)\"]}\n");
}

TEST_F(ZdbTest, CsvImportAndExportRoundTrip) {
    std::string p = employees();
    // Quotes, commas, line breaks inside fields, CRLF and LF endings, Chinese throughout, a
    // column order that differs from the file's, and a field left out (出生日期).
    const std::string input =
        "\xEF\xBB\xBF备注,姓名,年龄,性别\r\n"
        "\"多行\n备注, 带逗号\",张三,30,男\r\n"
        "\"他说\"\"好\"\"\",李四,,女\n"
        ",\"王,五\",abc,\n";
    // The input begins with a byte order mark. It must not become part of the first column's name,
    // or 备注 would match no field.
    writeFile(path("in.csv"), input);
    Result imp = zdb({"import", p, path("in.csv"), "--header", "--lenient"});
    ASSERT_EQ(imp.code, 0) << imp.err;
    EXPECT_EQ(imp.out, "3\n");
    // Each changed value is named, then counted.
    EXPECT_EQ(imp.err,
              "zdb: row 3 (line 5), field 年龄: \"abc\" is stored as \"0\"\n"
              "zdb: 1 value was changed to fit its field\n");
    Result exp = zdb({"export", p, "--csv", path("out.csv")});
    ASSERT_EQ(exp.code, 0) << exp.err;
    // The columns come in the file's own order, not in that of the input. The birth date was never
    // given and is exported as 1899-12-30, the day of value zero. The line break inside the quotes
    // stays a single line feed while the records end in CR LF.
    const std::string expected =
        "姓名,性别,年龄,出生日期,备注\r\n"
        "张三,男,30,1899-12-30,\"多行\n备注, 带逗号\"\r\n"
        "李四,女,0,1899-12-30,\"他说\"\"好\"\"\"\r\n"
        "\"王,五\",,0,1899-12-30,\r\n";
    EXPECT_EQ(readFile(path("out.csv")), expected);
    // What export wrote imports back to the same records.
    std::string q = path("副本.zdb");
    ASSERT_EQ(zdb({"create", q, "姓名:text:32", "性别:text:8", "年龄:int", "出生日期:datetime",
                   "备注:memo"})
                  .code,
              0);
    // Here --lenient is not needed: what export wrote fits the fields, so a value that would have
    // to be changed is a failure of this round trip.
    ASSERT_EQ(zdb({"import", q, path("out.csv"), "--header"}).code, 0);
    // The dumps are compared and not the files, since what matters is that the records are equal.
    // The dates written as 1899-12-30 must come back as dates that were never set.
    EXPECT_EQ(zdb({"dump", q, "--csv"}).out, zdb({"dump", p, "--csv"}).out);
    EXPECT_EQ(zdb({"check", q}).code, 0);
    // An existing file is never overwritten.
    Result again = zdb({"export", p, "--csv", path("out.csv")});
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(readFile(path("out.csv")), expected);
}

TEST_F(ZdbTest, MalformedCsvImportsNothing) {
    std::string p = employees();
    ASSERT_EQ(zdb({"append", p, "--fill", "原有"}).code, 0);
    // header tells whether the first line names the fields; such a case is imported with --header.
    // error must name the place or the cause, counted in lines of the file where a line is given.
    struct Case {
        const char* csv;
        bool header;
        const char* error;
    } cases[] = {
        {"甲,男\n\"乙,女\n", false, "line 2: a quoted field is not closed"},
        {"甲,男\n乙,女,3\n", false, "row 2 (line 2): 3 values where the file has 5 fields"},
        {"a,b,c,d,e,f\n", false, "row 1 (line 1): 6 values where the file has 5 fields"},
        {"姓名,工资\n甲,1\n", true, "no field \"工资\""},
        {"姓名,姓名\n甲,乙\n", true, "named twice"},
        {"甲,\"男\"x\n", false, "text after a closing quote"},
        {"甲,男\"\n", false, "a quote inside an unquoted field"},
        {"甲\r乙\"丙\"\n", false, "a quote inside an unquoted field"},  // past a lone CR
    };
    for (const Case& c : cases) {
        writeFile(path("bad.csv"), c.csv);
        std::vector<std::string> args = {"import", p, path("bad.csv")};
        if (c.header) args.push_back("--header");
        Result r = zdb(args);
        EXPECT_EQ(r.code, 1) << c.csv;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.csv << "\n" << r.err;
        // An error in a later row takes the rows before it along. In the second case row 2 is
        // refused, and the record of row 1 must not be in the file either, which the dump after
        // the loop confirms.
        EXPECT_NE(r.err.find("nothing imported"), std::string::npos) << r.err;
    }
    EXPECT_EQ(zdb({"dump", p, "--csv"}).out,
              "row,id,deleted,姓名,性别,年龄,出生日期,备注\r\n1,1,no,原有,,0,,\r\n");
}

TEST_F(ZdbTest, SqliteExportHasTypedColumns) {
    // The quote in the file's name becomes part of the table's name. In SQL it has to be doubled
    // inside the quoted identifier, as the query below does.
    std::string p = path("类\"型.zdb");
    ASSERT_EQ(zdb({"create", p, "名称:text:16", "数:int", "长:long", "比:float", "双:double",
                   "真假:bool", "生日:datetime", "无:u32", "集:byteset", "注:memo"})
                  .code,
              0);
    ASSERT_EQ(zdb({"append", p, "王五", "-7", "5000000000", "0.1", "2.5", "真", "1990-1-1 8:30",
                   "4000000000", "cafe", "备注"})
                  .code,
              0);
    // A record without a single text, so that the export also meets a date that was never set.
    ASSERT_EQ(zdb({"append", p, "--fill"}).code, 0);
    Result r = zdb({"export", p, "--sqlite", path("out.db")});
    ASSERT_EQ(r.code, 0) << r.err;

    sqlite3* db = nullptr;
    // Opening read-only without permission to create makes a missing file an error. Otherwise
    // SQLite could start an empty database, and the failure would show up only in the query.
    ASSERT_EQ(sqlite3_open_v2(path("out.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // The table is named after the file, quote and all.
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT 名称, typeof(数), 数, 长, 比, 双, 真假, 生日, 无, "
                                 "hex(集), 注 FROM \"类\"\"型\" ORDER BY rowid",
                                 -1, &st, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // Result columns are counted from 0 in the order of the SELECT list. typeof() stands second,
    // so the number itself is column 2 and later columns are shifted by one against the fields.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "王五");
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), "integer");
    EXPECT_EQ(sqlite3_column_int(st, 2), -7);
    EXPECT_EQ(sqlite3_column_int64(st, 3), 5000000000LL);
    EXPECT_EQ(sqlite3_column_double(st, 4), 0.1);  // as shown, not the float's binary expansion
    EXPECT_EQ(sqlite3_column_double(st, 5), 2.5);
    EXPECT_EQ(sqlite3_column_int(st, 6), 1);
    // ISO 8601 as CSV and JSON write it, with the T.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 7)), "1990-01-01T08:30:00");
    EXPECT_EQ(sqlite3_column_int64(st, 8), 4000000000LL);
    // hex() writes capitals, so the two bytes given as cafe come back as CAFE. That they do shows
    // bytes were stored and not the four letters.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 9)), "CAFE");
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 10)), "备注");
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_type(st, 7), SQLITE_NULL);  // a date never set
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    // The statement is finalized first, because sqlite3_close refuses to close a connection that
    // still has one open.
    sqlite3_finalize(st);
    sqlite3_close(db);

    Result again = zdb({"export", p, "--sqlite", path("out.db")});
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.err.find("File exists"), std::string::npos) << again.err;
}

TEST_F(ZdbTest, PasswordProtectedFiles) {
    std::string p = path("密.zdb");
    ASSERT_EQ(zdb({"create", p, "名:text:10", "注:memo", "--password", "芝麻开门"}).code, 0);
    ASSERT_EQ(zdb({"append", p, "--fill", "甲", "秘密备注", "--password", "芝麻开门"}).code, 0);
    EXPECT_EQ(zdb({"dump", p, "--csv", "--password", "芝麻开门"}).out,
              "row,id,deleted,名,注\r\n1,1,no,甲,秘密备注\r\n");
    EXPECT_EQ(zdb({"check", p, "--password", "芝麻开门"}).out, "ok\n");
    EXPECT_NE(zdb({"info", p, "--json", "--password", "芝麻开门"}).out.find("\"protected\":true"),
              std::string::npos);
    // Four ways to be without the right password: none given, one that is only its beginning, a
    // different one, and ?, which asks on the terminal and finds none here. Each ends with the
    // engine's code -78 and exit code 1.
    for (std::vector<std::string> args : {std::vector<std::string>{"dump", p},
                                          {"dump", p, "--password", "芝麻"},
                                          {"check", p, "--password", "x"},
                                          {"dump", p, "--password", "?"}}) {  // no terminal
        Result r = zdb(args);
        EXPECT_EQ(r.code, 1) << args.size();
        EXPECT_NE(r.err.find("(-78)"), std::string::npos) << r.err;
    }
    // Nothing readable is left in the files.
    EXPECT_EQ(readFile(p).find("\xBC\xD7"), std::string::npos);  // 甲 in GBK
}

// Runs zdb on a new pseudo-terminal, answering each password prompt with the next entry.
Result onTerminal(const std::vector<std::string>& args, const std::vector<std::string>& entries) {
    int master = -1;
    // forkpty gives the child a terminal for its input, output and errors at once. What it prints
    // on either output arrives mixed in r.out, and r.err stays empty; tests that use this look for
    // messages in out.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        alarm(120);
        // execv wants writable strings, so the pointers go to a copy of args. The copy is complete
        // before the first pointer is taken and lives until execv replaces the process.
        std::vector<char*> argv;
        std::string path = zdbPath();
        argv.push_back(path.data());
        std::vector<std::string> copy = args;
        for (std::string& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    Result r;
    size_t answered = 0;
    const std::string prompt = "请输入数据库访问密码：";
    for (;;) {
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child has gone
        r.out.append(buf, static_cast<size_t>(n));
        size_t prompts = 0;
        // The whole output is searched again after each read, because a prompt can arrive in two
        // pieces. Comparing the number found with the number answered keeps one prompt from being
        // answered twice.
        for (size_t at = r.out.find(prompt); at != std::string::npos;
             at = r.out.find(prompt, at + 1))
            ++prompts;
        while (answered < prompts) {
            // When the entries run out, the end-of-input character of a terminal is sent, so that
            // zdb does not wait for a line that never comes.
            std::string line = answered < entries.size() ? entries[answered] + "\n" : "\x04";
            ++answered;
            if (write(master, line.data(), line.size()) < 0) break;
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    // A child ended by a signal gets 128 plus its number, as shells report it: the alarm, signal
    // 14, gives 142.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

TEST_F(ZdbTest, PasswordAskedOnTheTerminalWithoutEcho) {
    std::string p = path("问.zdb");
    ASSERT_EQ(zdb({"create", p, "名:text:10", "--password", "对的"}).code, 0);
    ASSERT_EQ(zdb({"append", p, "--fill", "乙", "--password", "对的"}).code, 0);

    // The wrong entry comes first, so the run shows that zdb asks again and how many tries are
    // left, 2 after the first. Since the terminal echoes input unless told not to, finding neither
    // entry in the output proves that echo was off.
    Result ok = onTerminal({"dump", p, "--csv", "--password", "?"}, {"错的", "对的"});
    EXPECT_EQ(ok.code, 0) << ok.out;
    EXPECT_NE(ok.out.find("密码错误，您还有 2 次重新输入的机会。"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("1,1,no,乙"), std::string::npos) << ok.out;
    EXPECT_EQ(ok.out.find("对的"), std::string::npos) << ok.out;  // never echoed
    EXPECT_EQ(ok.out.find("错的"), std::string::npos) << ok.out;

    // Three wrong entries use up the tries. The command then ends with the same code -78 as a
    // wrong password on the command line.
    Result wrong = onTerminal({"check", p, "--password", "?"}, {"a", "b", "c"});
    EXPECT_EQ(wrong.code, 1);
    EXPECT_NE(wrong.out.find("(-78)"), std::string::npos) << wrong.out;

    // The raw reads beside the engine use the password that was typed.
    Result check = onTerminal({"check", p, "--password", "?"}, {"对的"});
    EXPECT_EQ(check.code, 0) << check.out;
    EXPECT_NE(check.out.find("ok"), std::string::npos) << check.out;
}

TEST_F(ZdbTest, ProgressBarOnlyOnATerminal) {
    std::string p = employees();
    std::string csv;
    // Large enough for the import to have progress to show. Each line has four values, and --fill
    // supplies the memo.
    for (int i = 0; i < 200000; ++i)
        csv += "张" + std::to_string(i) + ",男," + std::to_string(i % 90) + ",1990-1-1\n";
    writeFile(path("big.csv"), csv);
    Result quiet = zdb({"import", p, path("big.csv"), "--fill"});
    ASSERT_EQ(quiet.code, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "200000\n");
    // Standard error is empty although the import is long, because nothing here is a terminal. The
    // second import, on a terminal, must show the bar up to 100%.
    EXPECT_EQ(quiet.err, "");
    Result shown = onTerminal({"import", p, path("big.csv"), "--fill"}, {});
    ASSERT_EQ(shown.code, 0) << shown.out;
    EXPECT_NE(shown.out.find("100%"), std::string::npos) << shown.out;
    Result check = zdb({"check", p});
    EXPECT_EQ(check.out, "ok\n");
    // The same file was imported twice, so row 400000 is the last line of the second run: number
    // 199999, with the age 199999 % 90 = 19. A row lost or doubled in either run would put another
    // record here.
    Result last = zdb({"dump", p, "--csv", "--from", "400000"});
    EXPECT_NE(last.out.find("400000,400000,no,张199999,男,19,1990-01-01,"), std::string::npos)
        << last.out;
}

TEST_F(ZdbTest, LockWait) {
    std::string p = employees();
    // The test process opens the database through the engine and holds the lock, so the zdb it
    // starts is a second process that finds the file locked.
    engine::Database holder;
    engine::OpenOptions o;
    o.path = p;
    ASSERT_EQ(holder.open(o), 0);
    ASSERT_EQ(holder.lockDatabase(), 0);
    // --wait 0 gives up at once with code -13. The same command succeeds after the lock is
    // released, which shows that the lock alone was the reason.
    Result refused = zdb({"append", p, "--fill", "甲", "--wait", "0"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("(-13)"), std::string::npos) << refused.err;
    ASSERT_EQ(holder.unlockDatabase(), 0);
    EXPECT_EQ(zdb({"append", p, "--fill", "甲", "--wait", "0"}).code, 0);
}

}  // namespace

namespace {

TEST_F(ZdbTest, IndexFilesFollowChangingCommandsAndAreChecked) {
    std::string p = employees();
    for (const char* age : {"30", "20"})
        ASSERT_EQ(zdb({"append", p, "--fill", "甲", "", age}).code, 0);
    const std::string byAge = path("按年龄"), byName = path("按姓名");
    ASSERT_EQ(zdb({"index", "create", p, byAge, "--key", "年龄"}).code, 0);
    Result made = zdb({"index", "create", p, byName, "--key=姓名"});
    ASSERT_EQ(made.code, 0) << made.err;
    writeFile(path("more.csv"), "乙,,25\n");
    // --index takes one name and repeats; the texts after it stay texts.
    ASSERT_EQ(
        zdb({"append", p, "--fill", "--index", byAge, "--index", byName, "丙", "", "10"}).code, 0);
    // The CSV line gives only the first three fields. Both spellings of --index are mixed on
    // purpose: with the name as the next word and with =.
    ASSERT_EQ(
        zdb({"import", p, path("more.csv"), "--fill", "--index", byAge, "--index=" + byName}).code,
        0);
    // The age is a key of one index. Changing it from 30 to 40 has to replace the old entry there,
    // or the check below would find a key that no longer matches its record.
    ASSERT_EQ(zdb({"set", p, "1", "年龄", "40", "--index", byAge, "--index", byName}).code, 0);
    ASSERT_EQ(zdb({"delete", p, "2", "--index", byAge, "--index", byName, "--wait", "0"}).code, 0);
    Result checked = zdb({"check", p, "--index", byAge, "--index", byName, "--json"});
    EXPECT_EQ(checked.code, 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("\"indexes\":[{"), std::string::npos) << checked.out;
    // Two records at the start, one appended, one imported and one deleted leave three, and an
    // index must hold one entry for each.
    EXPECT_NE(checked.out.find("\"entries\":3,\"nodes\""), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find("按姓名.znx"), std::string::npos) << checked.out;
    // A change made without naming the index leaves it behind, and check says so.
    ASSERT_EQ(zdb({"append", p, "--fill", "丁", "", "5", "--index", byName}).code, 0);
    Result stale = zdb({"check", p, "--index", byAge, "--index", byName});
    EXPECT_EQ(stale.code, 1) << stale.out;
    EXPECT_NE(stale.out.find("按年龄"), std::string::npos) << stale.out;
    EXPECT_EQ(zdb({"append", p, "--fill", "--index"}).code, 2);
}

}  // namespace

namespace {

// Bytes another program may have stored, read back the way the engine shapes them.
TEST_F(ZdbTest, StoredBytesDumpAsTheEngineReadsThem) {
    std::string p = path("原始.zdb");
    ASSERT_EQ(zdb({"create", p, "真假:bool", "日期:datetime", "文本:text:4"}).code, 0);
    ASSERT_EQ(zdb({"append", p, "--fill"}).code, 0);
    // Offsets in the cases count from the start of the one record. The id takes 4 bytes, the
    // logical value 1 and the date 8, which puts the text at 4 + 1 + 8 = 13.
    const int64_t record = 116 + 72 * 3;  // the RecordId, then bool at 4, date at 5, text at 13
    // The bytes are built with an explicit length where they contain zeros, as a plain literal
    // would end at the first one. A logical byte of 2 reads as true, a date that is not a number
    // as none, and an infinite one as the last day of the year 9999.
    struct Case {
        int64_t offset;
        std::string bytes;
        const char* cells;
    } cases[] = {
        {4, std::string(1, '\x02'), "\"真\",\"\",\"\""},
        {5, std::string("\x00\x00\x00\x00\x00\x00\xF8\x7F", 8), "\"真\",\"\",\"\""},  // NaN
        {5, std::string("\x00\x00\x00\x00\x00\x00\xF0\x7F", 8),                       // +inf
         "\"真\",\"9999年12月31日\",\"\""},
        {13, "abcd", "\"真\",\"9999年12月31日\",\"abcd\""},  // fills the field, no terminator
    };
    for (const Case& c : cases) {
        // The patches add up, since the file is not made anew between cases. Each expected line
        // therefore also shows what the earlier cases wrote, and their order matters.
        patch(p, record + c.offset, c.bytes);
        Result r = zdb({"dump", p, "--json"});
        EXPECT_NE(r.out.find(std::string("\"cells\":[") + c.cells + "]"), std::string::npos)
            << r.out;
    }
}

}  // namespace

namespace {

// Damaged files of every kind: whatever bytes the files hold, check and dump answer with a
// result (0 or 1), never a crash or a hang. Under the sanitizers this also catches any read
// outside the buffers.
TEST_F(ZdbTest, FlippedBytesNeverCrashCheckOrDump) {
    std::string p = employees();
    // The memo of 1300 bytes needs three auxiliary blocks, so damage can hit the links of a chain
    // as well as plain values.
    ASSERT_EQ(zdb({"append", p, "甲", "男", "30", "1990-1-1", std::string(1300, 'm')}).code, 0);
    ASSERT_EQ(zdb({"append", p, "乙", "女", "", "", "短"}).code, 0);
    const std::string aux = path("员工表.zdt");
    const std::string data0 = readFile(p), aux0 = readFile(aux);
    // A fixed start value makes each run damage the same bytes, so the round named in a failure
    // can be repeated. The shift drops the lowest bits, which in a generator of this kind repeat
    // after very few steps.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int round = 0; round < 60; ++round) {
        std::string data = data0, blocks = aux0;
        // Even rounds damage the data file and odd ones the auxiliary file, one to four bytes at a
        // time. A byte may be hit twice or get the value it had.
        std::string& target = round % 2 ? blocks : data;
        for (int k = 0, n = 1 + static_cast<int>(next() % 4); k < n; ++k)
            target[next() % target.size()] = static_cast<char>(next());
        // Both files are written in each round, the undamaged one too: this removes the damage of
        // the round before, and whatever is found belongs to this round alone.
        writeFile(p, data);
        writeFile(aux, blocks);
        for (const char* command : {"check", "dump"}) {
            Result r = zdb({command, p, "--json"});
            EXPECT_TRUE(r.code == 0 || r.code == 1)
                << command << " round " << round << ": " << r.code << "\n"
                << r.err;
        }
    }
}

}  // namespace

namespace {

// zdb waits for a lock another process holds, and meanwhile the process list shows no password.
TEST_F(ZdbTest, WaitsForALockWithThePasswordBlankedInTheProcessList) {
    std::string p = path("等.zdb");
    ASSERT_EQ(zdb({"create", p, "名:text:10", "--password", "secret-word"}).code, 0);
    engine::Database holder;
    engine::OpenOptions o;
    o.path = p;
    o.password = "secret-word";
    ASSERT_EQ(holder.open(o), 0);
    // The lock keeps the child waiting with the password in its argument list, which gives the
    // test time to look at that list. Without it the append could end before it was seen.
    ASSERT_EQ(holder.lockDatabase(), 0);

    pid_t pid = fork();
    if (pid == 0) {
        alarm(120);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        std::string zdbBinary = zdbPath();
        execl(zdbBinary.c_str(), zdbBinary.c_str(), "append", p.c_str(), "甲", "--fill",
              "--password", "secret-word", "--wait", "-1", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Wait (without a fixed sleep) until zdb has parsed its arguments.
    const std::string proc = "/proc/" + std::to_string(pid) + "/cmdline";
    std::string cmdline;
    // Stops as soon as a row of x as long as the password, 11 characters, appears. The limit on
    // the tries ends the loop if that never happens, and the expectations below then report it.
    for (int tries = 0; tries < 200000; ++tries) {
        cmdline = readFile(proc);
        if (cmdline.find("xxxxxxxxxxx") != std::string::npos) break;
        sched_yield();
    }
    // The kernel separates the arguments with zero bytes, so the length is given explicitly: 10
    // for --password, 11 for the blanked text and two zero bytes make 23. Option and length stay
    // visible, only the letters are gone.
    EXPECT_NE(cmdline.find(std::string("--password\0xxxxxxxxxxx\0", 23)), std::string::npos);
    EXPECT_EQ(cmdline.find("secret-word"), std::string::npos);
    // Lets the child go on. Its exit code and the record counted through the still open holder
    // show that blanking the argument did not spoil the password zdb opens the file with.
    ASSERT_EQ(holder.unlockDatabase(), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    int count = 0;
    ASSERT_EQ(holder.recordCount(&count), 0);
    EXPECT_EQ(count, 1);
}

}  // namespace
