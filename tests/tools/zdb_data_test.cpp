// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// zdb as a data tool, through the built binary: every row shape checked, every problem of an
// import listed, exports of the live records, JSON that other tools read and zdb reads back, the
// shell's conventions, and the smaller traps (doctor on a missing path, an empty password file,
// ambiguous dump headers, a lock held by another process).
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_output.h"
#include "engine/database.h"

namespace {

namespace fs = std::filesystem;

using zdbtest::readFile;
using zdbtest::Result;
using zdbtest::writeFile;

class ZdbData : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/zdb_data_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override { fs::remove_all(dir_); }

    Result zdb(std::vector<std::string> args, const std::string& input = {}) {
        zdbtest::Launch how;
        how.input = input;
        how.dir = dir_;
        return zdbtest::zdb(std::move(args), how);
    }
    fs::path path(const std::string& name) const { return fs::path(dir_) / name; }
    // s.zdb: 姓名 性别 年龄 出生日期, empty.
    void staff(const std::string& name = "s.zdb") {
        ASSERT_EQ(
            zdb({"create", name, "姓名:text:16", "性别:text:4", "年龄:int", "出生日期:datetime"})
                .code,
            0);
    }
    std::string csv(const std::string& name = "s.zdb") { return zdb({"dump", name, "--csv"}).out; }
    // Marks record `row` (from 1) of a file of `fields` fields deleted the way another program
    // does: a negative RecordId.
    void markDeleted(const std::string& name, int row, int fields) {
        std::string bytes = readFile(path(name));
        const auto get32 = [&](size_t at) {
            uint32_t v = 0;
            for (int i = 3; i >= 0; --i)
                v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
            return static_cast<int32_t>(v);
        };
        const int32_t recordSize = get32(24);
        const int32_t dataStart = 116 + 72 * fields;
        const size_t at = static_cast<size_t>(dataStart) +
                          static_cast<size_t>(row - 1) * static_cast<size_t>(recordSize);
        const int32_t id = -get32(at);
        for (int i = 0; i < 4; ++i)
            bytes[at + static_cast<size_t>(i)] =
                static_cast<char>((static_cast<uint32_t>(id) >> (8 * i)) & 0xFF);
        writeFile(path(name), bytes);
    }

    std::string dir_;
};

const char* kHead = "row,id,deleted,姓名,性别,年龄,出生日期\r\n";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Rows with fewer values than fields are refused like rows with more, naming the row and the
// count, unless --fill leaves the missing fields empty; the delimiter can be named, and a file
// cut by another one says so.
TEST_F(ZdbData, EveryRowShapeIsChecked) {
    struct Case {
        std::vector<std::string> args;  // after "import s.zdb -" (or the whole command line)
        std::string input;
        int code;
        std::vector<std::string> err;  // parts of stderr
        std::string stored;            // the dump --csv rows after the header, when code is 0
    } cases[] = {
        {{}, "a,男\n", 1, {"-: row 1 (line 1): 2 values where the file has 4 fields (--fill"}, ""},
        {{}, "a,男,1,1990-01-02,x\n", 1, {"row 1 (line 1): 5 values where the file has 4"}, ""},
        {{"--fill"}, "a,男\nb\n", 0, {}, "1,1,no,a,男,0,\r\n2,2,no,b,,0,\r\n"},
        {{"--fill"}, "a,男,1,1990-01-02,x\n", 1, {"5 values where the file has 4 fields"}, ""},
        // A header chooses the columns; a row shorter than it is refused all the same.
        {{"--header"},
         "年龄,姓名\n3,a\n4\n",
         1,
         {"row 2 (line 3): 1 value where the header has 2"},
         ""},
        {{"--header", "--fill"},
         "年龄,姓名\n3,a\n4\n",
         0,
         {},
         "1,1,no,a,,3,1899-12-30\r\n"
         "2,2,no,,,4,1899-12-30\r\n"},
        // Another delimiter: named, the file imports; not named, zdb says what it probably is.
        {{},
         "姓名;性别;年龄;出生日期\n张三;男;30;1990-01-02\n",
         1,
         {"row 1 (line 1): 1 value where", "row 2 (line 2): 1 value where",
          "every row has one column: the fields are probably not separated by \",\" but by \";\" "
          "(--delimiter \";\")"},
         ""},
        {{"--header"},
         "姓名;性别;年龄;出生日期\n张三;男;30;1990-01-02\n",
         1,
         {"no field \"姓名;性别;年龄;出生日期\"", "but by \";\""},
         ""},
        {{"--delimiter", ";"},
         "姓名;性别;年龄;出生日期\n张三;男;30;\"1990-01-02\"\n",
         0,
         {},
         "1,1,no,张三,男,30,1990-01-02\r\n"},
        {{"--tsv"}, "张三\t男\t30\t1990-01-02\n", 0, {}, "1,1,no,张三,男,30,1990-01-02\r\n"},
        {{}, "张三\t男\t30\t1990-01-02\n", 1, {"but by tabs (--tsv)"}, ""},
        {{"--delimiter", "tab"},
         "张三\t男\t30\t1990-01-02\n",
         0,
         {},
         "1,1,no,张三,男,30,1990-01-02\r\n"},
        {{"--delimiter", "."}, "a.b\n", 2, {"--delimiter takes one character"}, ""},
        {{"--delimiter", ";", "--tsv"}, "a\n", 2, {"exclude each other"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        fs::remove(path("s.zdb"));
        staff();
        std::vector<std::string> args = {"import", "s.zdb", "-"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = zdb(args, c.input);
        EXPECT_EQ(r.code, c.code) << r.err;
        for (const std::string& part : c.err)
            EXPECT_TRUE(contains(r.err, part)) << part << "\n" << r.err;
        EXPECT_EQ(csv(), kHead + (c.code == 0 ? c.stored : std::string())) << r.err;
        if (c.code == 1) {
            EXPECT_TRUE(contains(r.err, "nothing imported")) << r.err;
        }
    }

    // Malformed from the start: no word of a delimiter, as no row was read.
    Result malformed = zdb({"import", "s.zdb", "-"}, "\"abc\n");
    EXPECT_EQ(malformed.err, "zdb: -: line 1: a quoted field is not closed; nothing imported\n");

    // append: the same rule.
    fs::remove(path("s.zdb"));
    staff();
    struct Append {
        std::vector<std::string> args;
        int code;
        const char* err;
    } appends[] = {
        {{"张三", "男"}, 2, "the file has 4 fields, 2 texts were given (--fill leaves the missing"},
        {{}, 2, "the file has 4 fields, 0 texts were given"},
        {{"a", "b", "1", "1990-01-02", "x"}, 2, "4 fields, 5 texts"},
        {{"张三", "男", "--fill"}, 0, ""},
        {{"李四", "女", "28", "1996-05-18"}, 0, ""},
    };
    for (const Append& a : appends) {
        std::vector<std::string> args = {"append", "s.zdb"};
        args.insert(args.end(), a.args.begin(), a.args.end());
        Result r = zdb(args);
        EXPECT_EQ(r.code, a.code) << r.err;
        EXPECT_TRUE(contains(r.err, a.err)) << r.err;
    }
    EXPECT_EQ(csv(), std::string(kHead) + "1,1,no,张三,男,0,\r\n2,2,no,李四,女,28,1996-05-18\r\n");

    // Output in the same delimiters, read back by import.
    Result tsv = zdb({"dump", "s.zdb", "--csv", "--tsv"});
    EXPECT_EQ(tsv.out,
              "row\tid\tdeleted\t姓名\t性别\t年龄\t出生日期\r\n1\t1\tno\t张三\t男\t0\t\r\n"
              "2\t2\tno\t李四\t女\t28\t1996-05-18\r\n");
    ASSERT_EQ(zdb({"export", "s.zdb", "--csv", "out.csv", "--delimiter", ";"}).code, 0);
    EXPECT_EQ(readFile(path("out.csv")),
              "姓名;性别;年龄;出生日期\r\n张三;男;0;\r\n李四;女;28;1996-05-18\r\n");
    staff("t.zdb");
    Result back = zdb({"import", "t.zdb", "-", "--tsv"}, tsv.out);
    EXPECT_EQ(back.code, 0) << back.err;
    ASSERT_EQ(zdb({"import", "t.zdb", "out.csv", "--delimiter=;"}).code, 0);
    EXPECT_EQ(zdb({"dump", "t.zdb", "--csv", "--from", "3"}).out,
              std::string(kHead) + "3,3,no,张三,男,0,\r\n4,4,no,李四,女,28,1996-05-18\r\n");
    EXPECT_EQ(zdb({"dump", "s.zdb", "--tsv"}).code, 2) << "--tsv is for --csv";
}

// A refused import lists every problem, in the order of the file, up to 20 and then the count of
// the rest; --lenient names each value it changed.
TEST_F(ZdbData, AllProblemsAtOnce) {
    staff();
    std::string many;
    for (int i = 1; i <= 25; ++i)
        many += "n" + std::to_string(i) + ",男,x" + std::to_string(i) + ",\n";
    Result r = zdb({"import", "s.zdb", "-"}, many);
    EXPECT_EQ(r.code, 1);
    std::vector<std::string> lines;
    for (size_t at = 0, end; at < r.err.size(); at = end + 1) {
        end = r.err.find('\n', at);
        lines.push_back(r.err.substr(at, end - at));
    }
    ASSERT_EQ(lines.size(), 22u) << r.err;
    EXPECT_EQ(lines[0], "zdb: -: row 1 (line 1), field 年龄: \"x1\" is not a whole number");
    EXPECT_EQ(lines[19], "zdb: -: row 20 (line 20), field 年龄: \"x20\" is not a whole number");
    EXPECT_EQ(lines[20], "zdb: -: and 5 more problems");
    EXPECT_EQ(lines[21], "zdb: -: nothing imported");

    // Every kind, in the order of the file: a text too long (converted in bulk), a short row, a
    // bad number and a bad date in one row, a malformed end.
    const std::string mixed =
        "ok,男,1,\n"
        "这个名字对一个十六字节的字段太长了,男,2,\n"
        "b,男\n"
        "c,男,3.5,1990-02-30\n"
        "d,男,4,\"1990-01-01\n";
    r = zdb({"import", "s.zdb", "-"}, mixed);
    EXPECT_EQ(r.code, 1);
    const char* expected[] = {
        "row 2 (line 2), field 姓名:",
        "row 3 (line 3): 2 values where the file has 4 fields",
        "row 4 (line 4), field 年龄: \"3.5\" has a fraction",
        "row 4 (line 4), field 出生日期: \"1990-02-30\" is not a date that exists",
        "line 5: a quoted field is not closed",
        "nothing imported",
    };
    size_t at = 0;
    for (const char* part : expected) {
        const size_t found = r.err.find(part, at);
        EXPECT_NE(found, std::string::npos) << part << "\n" << r.err;
        if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(csv(), kHead);

    // A refusal found only when a full batch of records is settled (a wide record, so that a
    // batch holds fewer rows than the texts converted together), and more rows after it.
    ASSERT_EQ(zdb({"create", "w.zdb", "名:text:300", "n:int"}).code, 0);
    std::string wide = std::string(301, 'x') + ",1\n";
    for (int i = 0; i < 12000; ++i)
        wide += "ok," + std::to_string(i) + "\n";
    wide += "late,x\n";
    r = zdb({"import", "w.zdb", "-"}, wide);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "-: row 1 (line 1), field 名: \"xxx")) << r.err;
    EXPECT_TRUE(contains(r.err, "-: row 12002 (line 12002), field n: \"x\" is not a whole number"))
        << r.err;
    EXPECT_EQ(zdb({"dump", "w.zdb", "--csv"}).out, "row,id,deleted,名,n\r\n");

    // Lenient: each change with its row, field, typed text and stored value, then the count.
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string err;  // all of stderr
    } lenient[] = {
        {{"import", "s.zdb", "-", "--lenient"},
         "a,男,3.7,\nb,女,abc,1990-1-1\n",
         "zdb: row 1 (line 1), field 年龄: \"3.7\" is stored as \"3\"\n"
         "zdb: row 2 (line 2), field 年龄: \"abc\" is stored as \"0\"\n"
         "zdb: 2 values were changed to fit their fields\n"},
        {{"append", "s.zdb", "一个很长很长很长的名字", "男", "x", "", "--lenient"},
         "",
         "zdb: field 姓名: \"一个很长很长很长的名字\" is stored as \"一个很长很长很长\"\n"
         "zdb: field 年龄: \"x\" is stored as \"0\"\n"
         "zdb: 2 values were changed to fit their fields\n"},
        {{"set", "s.zdb", "1", "年龄", "9.9", "--lenient"},
         "",
         "zdb: row 1, field 年龄: \"9.9\" is stored as \"9\"\n"
         "zdb: 1 value was changed to fit its field\n"},
    };
    for (const Case& c : lenient) {
        Result l = zdb(c.args, c.input);
        EXPECT_EQ(l.code, 0) << l.err;
        EXPECT_EQ(l.err, c.err);
    }
}

// export writes the live records only, unless --with-deleted; dump shows every one with its
// deleted column, and importing a dump leaves the deleted ones out; --force replaces a file, whole
// or not at all.
TEST_F(ZdbData, ExportsCarryWhatIsLive) {
    staff();
    ASSERT_EQ(zdb({"import", "s.zdb", "-"},
                  "甲,男,30,1990-01-02T08:30:00.25\n乙,女,28,\n丙,男,41,1983-12-24\n")
                  .code,
              0);
    markDeleted("s.zdb", 2, 4);
    EXPECT_EQ(csv(), std::string(kHead) +
                         "1,1,no,甲,男,30,1990-01-02T08:30:00.25\r\n"
                         "2,-2,yes,乙,女,28,\r\n3,3,no,丙,男,41,1983-12-24\r\n");
    const std::string live =
        "姓名,性别,年龄,出生日期\r\n甲,男,30,1990-01-02T08:30:00.25\r\n"
        "丙,男,41,1983-12-24\r\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"export", "s.zdb", "--csv", "-"}, live},
        {{"export", "s.zdb", "--csv", "-", "--with-deleted"},
         "姓名,性别,年龄,出生日期\r\n甲,男,30,1990-01-02T08:30:00.25\r\n乙,女,28,\r\n"
         "丙,男,41,1983-12-24\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zdb(c.args).out, c.out);

    // The SQLite copy: the same records, date-times in ISO 8601 with the T and the fraction.
    for (bool all : {false, true}) {
        const std::string file = all ? "all.db" : "live.db";
        std::vector<std::string> args = {"export", "s.zdb", "--sqlite", file};
        if (all) args.push_back("--with-deleted");
        Result r = zdb(args);
        ASSERT_EQ(r.code, 0) << r.err;
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path(file).c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
                  SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(
            sqlite3_prepare_v2(db, "SELECT 姓名, 出生日期 FROM s ORDER BY rowid", -1, &st, nullptr),
            SQLITE_OK);
        std::string rows;
        while (sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* date = sqlite3_column_text(st, 1);
            rows += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + "=" +
                    (date ? reinterpret_cast<const char*>(date) : "NULL") + ";";
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        EXPECT_EQ(rows, all ? "甲=1990-01-02T08:30:00.25;乙=NULL;丙=1983-12-24;"
                            : "甲=1990-01-02T08:30:00.25;丙=1983-12-24;");
    }

    // dump --csv and dump --json into import: the deleted record is left out, and said so.
    for (const char* form : {"--csv", "--json", "--jsonl"}) {
        fs::remove(path("t.zdb"));
        staff("t.zdb");
        const std::string dumped = zdb({"dump", "s.zdb", form}).out;
        std::vector<std::string> args = {"import", "t.zdb", "-"};
        if (std::string(form) != "--csv") args.push_back(form);
        Result r = zdb(args, dumped);
        EXPECT_EQ(r.code, 0) << form << r.err;
        EXPECT_EQ(r.out, "2\n") << form;
        EXPECT_EQ(r.err, "zdb: 1 record marked deleted was left out\n") << form;
        EXPECT_EQ(zdb({"export", "t.zdb", "--csv", "-"}).out, live) << form;
    }

    // An existing file: refused with a word of --force; --force replaces it.
    writeFile(path("out.csv"), "old\n");
    writeFile(path("out.db"), "old\n");
    for (const char* kind : {"--csv", "--sqlite"}) {
        const std::string file = std::string(kind) == "--csv" ? "out.csv" : "out.db";
        Result refused = zdb({"export", "s.zdb", kind, file});
        EXPECT_EQ(refused.code, 1);
        EXPECT_TRUE(contains(refused.err, file + ": File exists (--force replaces it)"))
            << refused.err;
        EXPECT_EQ(readFile(path(file)), "old\n");
        Result forced = zdb({"export", "s.zdb", kind, file, "--force"});
        EXPECT_EQ(forced.code, 0) << forced.err;
        EXPECT_NE(readFile(path(file)), "old\n");
        EXPECT_EQ(fs::status(path(file)).permissions() & fs::perms::others_read,
                  fs::perms::others_read);
    }
    EXPECT_EQ(readFile(path("out.csv")), live);
    // A replaced file keeps its permissions: a private export stays private.
    for (const char* kind : {"--csv", "--sqlite"}) {
        const std::string file = std::string(kind) == "--csv" ? "out.csv" : "out.db";
        fs::permissions(path(file), fs::perms::owner_read | fs::perms::owner_write);
        ASSERT_EQ(zdb({"export", "s.zdb", kind, file, "--force", "--with-deleted"}).code, 0);
        EXPECT_EQ(fs::status(path(file)).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write)
            << kind;
    }
    EXPECT_NE(readFile(path("out.csv")), live);
    mkdir(path("dir.csv").c_str(), 0700);
    Result directory = zdb({"export", "s.zdb", "--csv", "dir.csv"});
    EXPECT_EQ(directory.code, 1);
    EXPECT_TRUE(contains(directory.err, "dir.csv is a directory")) << directory.err;
    fs::remove(path("dir.csv"));
    // --force replaces files only: a pipe is written into and stays a pipe (a database file is
    // refused there), and a symbolic link's file is replaced while the link stays.
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
    std::string piped;
    std::thread drain([&] { piped = readFile(path("pipe")); });
    Result toPipe = zdb({"export", "s.zdb", "--csv", "pipe", "--force"});
    // Lets the reader go should the export never have opened the pipe.
    if (int fd = ::open(path("pipe").c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
    drain.join();
    EXPECT_EQ(toPipe.code, 0) << toPipe.err;
    EXPECT_EQ(piped, live);
    EXPECT_TRUE(fs::is_fifo(path("pipe")));
    Result sqliteToPipe = zdb({"export", "s.zdb", "--sqlite", "pipe", "--force"});
    EXPECT_EQ(sqliteToPipe.code, 1);
    EXPECT_TRUE(contains(sqliteToPipe.err, "pipe: not a regular file")) << sqliteToPipe.err;
    EXPECT_TRUE(fs::is_fifo(path("pipe")));
    fs::remove(path("pipe"));
    fs::create_symlink("out.csv", path("link.csv"));
    ASSERT_EQ(zdb({"export", "s.zdb", "--csv", "link.csv", "--force"}).code, 0);
    EXPECT_TRUE(fs::is_symlink(path("link.csv")));
    EXPECT_EQ(readFile(path("out.csv")), live);
    fs::remove(path("link.csv"));
    // Nothing else is left in the directory.
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_))
        ++files;
    EXPECT_EQ(files, 6u);  // s.zdb, t.zdb, live.db, all.db, out.csv, out.db
}

// A forced export killed at any moment leaves the old file whole: the new one only takes its name
// once it is complete.
TEST_F(ZdbData, ForcedExportKilledLeavesTheOldFile) {
    staff();
    std::string rows;
    for (int i = 0; i < 300000; ++i)
        rows += "名" + std::to_string(i) + ",男," + std::to_string(i % 90) + ",1990-01-01\n";
    writeFile(path("in.csv"), rows);
    ASSERT_EQ(zdb({"import", "s.zdb", "in.csv"}).code, 0);
    const std::string whole = zdb({"export", "s.zdb", "--csv", "-"}).out;
    writeFile(path("out.csv"), "old\n");
    bool replaced = false;
    int killedMidway = 0;  // kills that came while the export ran
    for (int delay = 0; delay <= 400 && !replaced; delay += 4) {
        pid_t pid = fork();
        if (pid == 0) {
            alarm(60);
            if (chdir(dir_.c_str()) != 0) _exit(126);
            const std::string bin = zdbtest::zdbPath();
            execl(bin.c_str(), bin.c_str(), "export", "s.zdb", "--csv", "out.csv", "--force",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        const std::string now = readFile(path("out.csv"));
        ASSERT_TRUE(now == "old\n" || now == whole) << delay << ": " << now.size() << " bytes";
        replaced = now == whole;
        killedMidway += WIFSIGNALED(status) && delay > 0;
    }
    EXPECT_GT(killedMidway, 0);
    ASSERT_EQ(zdb({"export", "s.zdb", "--csv", "out.csv", "--force"}).code, 0);
    EXPECT_EQ(readFile(path("out.csv")), whole);
}

// JSON: floats and doubles always read as floating-point numbers, the non-finite ones as the
// strings import reads back; import takes zdb's own JSON, arrays of objects and JSON Lines.
TEST_F(ZdbData, JsonForTheToolsThatReadIt) {
    ASSERT_EQ(zdb({"create", "n.zdb", "名:text:8", "f:float", "d:double", "i:int"}).code, 0);
    struct Value {
        const char* f;
        const char* d;
        const char* json;  // the values object
    } values[] = {
        {"3", "3", "{\"名\":\"a\",\"f\":3.0,\"d\":3.0,\"i\":1}"},
        {"-0", "-0", "{\"名\":\"a\",\"f\":-0.0,\"d\":-0.0,\"i\":1}"},
        {"0.1", "1e300", "{\"名\":\"a\",\"f\":0.1,\"d\":1e+300,\"i\":1}"},
        {"1e-45", "-2.5e-308", "{\"名\":\"a\",\"f\":1e-45,\"d\":-2.5e-308,\"i\":1}"},
        {"inf", "-inf", "{\"名\":\"a\",\"f\":\"inf\",\"d\":\"-inf\",\"i\":1}"},
        {"nan", "nan", "{\"名\":\"a\",\"f\":\"nan\",\"d\":\"nan\",\"i\":1}"},
    };
    for (const Value& v : values)
        ASSERT_EQ(zdb({"append", "n.zdb", "a", v.f, v.d, "1"}).code, 0) << v.f;
    Result lines = zdb({"dump", "n.zdb", "--jsonl", "--no-cells"});
    ASSERT_EQ(lines.code, 0) << lines.err;
    std::string expected;
    int row = 0;
    for (const Value& v : values) {
        ++row;
        expected += "{\"row\":" + std::to_string(row) + ",\"id\":" + std::to_string(row) +
                    ",\"deleted\":false,\"values\":" + v.json + "}\n";
    }
    EXPECT_EQ(lines.out, expected);
    Result full = zdb({"dump", "n.zdb", "--json"});
    EXPECT_TRUE(contains(full.out,
                         "\"cells\":[\"a\",\"3\",\"3\",\"1\"],\"values\":{\"名\":\"a\","
                         "\"f\":3.0,\"d\":3.0,\"i\":1}"))
        << full.out;
    // Python takes the numbers for floats and the strings for the values they name.
    if (system("command -v python3 >/dev/null 2>&1") == 0) {
        writeFile(path("n.jsonl"), lines.out);
        Result py =
            zdbtest::run({"python3", "-c",
                          "import json,sys,math\n"
                          "for l in open(sys.argv[1]):\n"
                          "  v=json.loads(l)['values']\n"
                          "  f=v['f'] if isinstance(v['f'],float) else float(v['f'])\n"
                          "  print(type(v['d']).__name__, math.copysign(1,f) if f==0 else f)\n",
                          path("n.jsonl").string()});
        EXPECT_EQ(py.out, "float 3.0\nfloat -1.0\nfloat 0.1\nfloat 1e-45\nstr inf\nstr nan\n")
            << py.err;
    }

    // What dump writes, in each form, imports back to the same bytes.
    for (const char* form : {"--json", "--jsonl"}) {
        fs::remove(path("m.zdb"));
        ASSERT_EQ(zdb({"create", "m.zdb", "名:text:8", "f:float", "d:double", "i:int"}).code, 0);
        for (bool cells : {true, false}) {
            std::vector<std::string> dump = {"dump", "n.zdb", form};
            if (!cells) dump.push_back("--no-cells");
            Result r = zdb({"import", "m.zdb", "-", form}, zdb(dump).out);
            EXPECT_EQ(r.code, 0) << form << r.err;
        }
        const std::string original = zdb({"export", "n.zdb", "--csv", "-"}).out;
        const std::string copy = zdb({"export", "m.zdb", "--csv", "-"}).out;
        EXPECT_EQ(copy.substr(copy.find('\n') + 1), original.substr(original.find('\n') + 1) +
                                                        original.substr(original.find('\n') + 1))
            << form;
    }

    // Objects keyed by field name, in any order and letter case; their problems, each named.
    fs::remove(path("m.zdb"));
    ASSERT_EQ(zdb({"create", "m.zdb", "名:text:8", "f:float", "d:double", "i:int"}).code, 0);
    struct Case {
        std::vector<std::string> options;
        std::string input;
        int code;
        std::string message;  // stdout on success, part of stderr otherwise
    } cases[] = {
        {{"--json"}, "[{\"i\":2,\"名\":\"\\u738b\",\"F\":1.5,\"d\":null}]", 0, "1\n"},
        {{"--json"}, "[]", 0, "0\n"},
        {{"--jsonl"},
         "{\"名\":\"a\",\"f\":1,\"d\":2,\"i\":3}\n\n{\"名\":\"b\",\"f\":\"-inf\","
         "\"d\":0,\"i\":-4}\n",
         0,
         "2\n"},
        {{"--jsonl"},
         "{\"名\":\"a\"}\n",
         1,
         "row 1 (line 1): no values for fields f, d, i (--fill leaves missing fields empty)"},
        {{"--jsonl", "--fill"}, "{\"名\":\"c\"}\n", 0, "1\n"},
        {{"--json"},
         "[{\"名\":\"a\",\"f\":1,\"d\":2,\"i\":3,\"工资\":1}]",
         1,
         "row 1 (line 1): the file has no field \"工资\""},
        {{"--json"},
         "[{\"名\":\"a\",\"f\":1,\"d\":2,\"i\":3.5}]",
         1,
         "row 1 (line 1), field i: \"3.5\" has a fraction"},
        {{"--json"}, "[{\"名\":[1],\"f\":1,\"d\":2,\"i\":3}]", 1, "an array is no value"},
        {{"--json"}, "[{\"名\":\"a\",\"f\":1,\"d\":2,\"i\":3}", 1, "a \",\" or \"]\" is expected"},
        {{"--json"}, "{\"fields\":[]}", 1, "the object has no \"records\" array"},
        {{"--json"}, "[1]", 1, "a record is a JSON object keyed by field name"},
        {{"--json"}, "[{\"名\":\"a\nb\"}]", 1, "line 1: a string is not closed on its line"},
        {{"--jsonl"},
         "{\"名\":\"a\",\"f\":1,\"d\":2,\"i\":3} x\n",
         1,
         "a record ends its line in JSON Lines"},
        {{"--json"}, std::string(100, '[') + std::string(100, ']'), 1, "nest too deep"},
        {{"--json", "--tsv"}, "[]", 2, "are for CSV"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        std::vector<std::string> args = {"import", "m.zdb", "-"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Result r = zdb(args, c.input);
        EXPECT_EQ(r.code, c.code) << r.err;
        if (c.code == 0) {
            EXPECT_EQ(r.out, c.message) << r.err;
        } else {
            EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        }
    }
    EXPECT_EQ(zdb({"export", "m.zdb", "--csv", "-"}).out,
              "名,f,d,i\r\n王,1.5,0,2\r\na,1,2,3\r\nb,-inf,0,-4\r\nc,0,0,0\r\n");
}

// Common options before the command, help for any command or subcommand, "did you mean", and
// help texts that say what the options do.
TEST_F(ZdbData, ShellConventions) {
    staff();
    ASSERT_EQ(zdb({"append", "s.zdb", "甲", "男", "30", "1990-01-02"}).code, 0);
    ASSERT_EQ(zdb({"create", "p.zdb", "名:text:8", "--password", "pw"}).code, 0);
    writeFile(path("pw"), "pw\n");
    struct Same {
        std::vector<std::string> args, as;
    } same[] = {
        {{"--wait", "0", "dump", "s.zdb"}, {"dump", "s.zdb", "--wait", "0"}},
        {{"--wait=0", "--sync", "dump", "s.zdb", "--csv"}, {"dump", "s.zdb", "--csv"}},
        {{"--password-file", "pw", "dump", "p.zdb"}, {"dump", "p.zdb", "--password", "pw"}},
        {{"--wait", "0", "index", "create", "s.zdb", "by", "--key", "姓名"},
         {"index", "dump", "s.zdb", "by"}},
        {{"--help", "dump"}, {"dump", "--help"}},
        {{"help", "dump"}, {"dump", "--help"}},
        {{"help", "index", "create"}, {"index", "create", "--help"}},
        {{"--help", "index", "dump"}, {"index", "dump", "--help"}},
        {{"help", "index"}, {"index", "--help"}},
    };
    for (const Same& s : same) {
        Result a = zdb(s.args);
        EXPECT_EQ(a.code, 0) << s.args[0] << " " << s.args[1] << ": " << a.err;
        if (s.args[3 % s.args.size()] == "create") continue;  // the index made, then listed
        EXPECT_EQ(a.out, zdb(s.as).out) << s.args[0] << " " << s.args[1];
    }
    EXPECT_EQ(zdb({"index", "dump", "s.zdb", "by"}).out, "row\t姓名\n1\t甲\n");
    EXPECT_TRUE(contains(zdb({"help", "index", "create"}).out, "usage: zdb index create PATH"));

    struct Refused {
        std::vector<std::string> args;
        int code;
        const char* err;
    } refused[] = {
        {{"dupm", "s.zdb"}, 2, "unknown command dupm (did you mean dump?)"},
        {{"imprt", "s.zdb", "x"}, 2, "(did you mean import?)"},
        {{"frobnicate", "s.zdb"}, 2, "unknown command frobnicate (zdb --help lists them)"},
        {{"dum", "s.zdb"}, 2, "unknown command dum (did you mean dump?)"},
        {{"in", "s.zdb"}, 2, "unknown command in (zdb --help lists them)"},
        {{"help", "dupm"}, 2, "unknown command dupm (did you mean dump?)"},
        {{"dump", "s.zdb", "--jsn"}, 2, "unknown option --jsn (did you mean --json?)"},
        {{"import", "s.zdb", "-", "--lenent"}, 2, "(did you mean --lenient?)"},
        {{"index", "craete", "s.zdb"}, 2, "unknown index command craete (did you mean create?)"},
        {{"--bogus", "dump", "s.zdb"}, 2, "unknown option --bogus before the command"},
        {{"index", "create", "s.zdb", "by", "--key", "姓名"},
         1,
         "the index by.znx exists already; --replace makes it anew from the records"},
    };
    for (const Refused& r : refused) {
        Result got = zdb(r.args);
        EXPECT_EQ(got.code, r.code) << r.args[0];
        EXPECT_TRUE(contains(got.err, r.err)) << got.err;
    }
    // What the help says of --index: check checks the index, the changing commands keep it.
    Result check = zdb({"check", "--help"});
    EXPECT_TRUE(contains(check.out, "also checks the index file NAME")) << check.out;
    EXPECT_FALSE(contains(check.out, "up to date")) << check.out;
    EXPECT_TRUE(contains(zdb({"append", "--help"}).out, "keeps the index file NAME"));
    EXPECT_TRUE(contains(zdb({"export", "--help"}).out, "--force"));
}

// The smaller traps: doctor on a path that does not exist, an empty password file, fields named
// like dump's own columns, and a lock another process holds.
TEST_F(ZdbData, SmallerTraps) {
    Result doctor = zdb({"doctor", path("nonexistent").string()});
    EXPECT_EQ(doctor.code, 1);
    EXPECT_TRUE(contains(doctor.err, "nonexistent: No such file or directory")) << doctor.err;
    EXPECT_FALSE(contains(doctor.out, "safe")) << doctor.out;

    writeFile(path("empty"), "");
    writeFile(path("blank"), "\r\nsecond line\n");
    for (const char* file : {"empty", "blank"}) {
        Result made = zdb({"create", "e.zdb", "名:text:8", "--password-file", file});
        EXPECT_NE(made.code, 0) << file;
        EXPECT_TRUE(contains(made.err, "the first line is empty, so it holds no password"))
            << made.err;
        EXPECT_FALSE(fs::exists(path("e.zdb")));
    }
    Result piped = zdb({"create", "e.zdb", "名:text:8", "--password-file", "-"}, "\n");
    EXPECT_NE(piped.code, 0);
    EXPECT_FALSE(fs::exists(path("e.zdb")));

    // Fields named row and id: dump's own columns take a # and the dump imports back.
    ASSERT_EQ(zdb({"create", "r.zdb", "row:int", "ID:text:8"}).code, 0);
    ASSERT_EQ(zdb({"append", "r.zdb", "7", "x"}).code, 0);
    Result dumped = zdb({"dump", "r.zdb", "--csv"});
    EXPECT_EQ(dumped.out, "#row,#id,#deleted,row,ID\r\n1,1,no,7,x\r\n");
    ASSERT_EQ(zdb({"create", "q.zdb", "row:int", "ID:text:8"}).code, 0);
    Result back = zdb({"import", "q.zdb", "-"}, dumped.out);
    EXPECT_EQ(back.code, 0) << back.err;
    EXPECT_EQ(zdb({"dump", "q.zdb", "--csv"}).out, dumped.out);
    // Without such fields the header stays as it was.
    ASSERT_EQ(zdb({"create", "plain.zdb", "名:text:8"}).code, 0);
    EXPECT_EQ(zdb({"dump", "plain.zdb", "--csv"}).out, "row,id,deleted,名\r\n");

    // A lock another process holds: the message says so and names --wait.
    engine::Database holder;
    engine::OpenOptions o;
    o.path = path("plain.zdb");
    ASSERT_EQ(holder.open(o), 0);
    ASSERT_EQ(holder.lockDatabase(), 0);
    Result locked = zdb({"append", "plain.zdb", "甲", "--wait", "0"});
    EXPECT_EQ(locked.code, 1);
    EXPECT_TRUE(contains(locked.err, "another process holds a lock on the file")) << locked.err;
    EXPECT_TRUE(contains(locked.err, "--wait MS waits longer")) << locked.err;
    ASSERT_EQ(holder.unlockDatabase(), 0);
}

}  // namespace
