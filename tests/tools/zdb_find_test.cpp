// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Records by identity and by key, as a user runs zdb: set and delete --id, find through an index,
// dump --where, and the index that the register changed without.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_output.h"
#include "engine/byte_order.h"
#include "engine/database.h"

namespace {

namespace fs = std::filesystem;

using zdbtest::Result;
using zdbtest::zdb;

class ZdbFind : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zdb_find_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Eight people, names and ages repeating, with a memo each; ids 1 to 8 in rows 1 to 8.
    std::string staff() {
        const std::string p = path("staff.zdb");
        Result r = zdb({"create", p, "姓名:text:16", "年龄:int", "体重:double", "备注:memo"});
        EXPECT_EQ(r.code, 0) << r.err;
        const char* rows[][4] = {{"张三", "30", "60.5", "a"}, {"李四", "41", "70", "b"},
                                 {"张小明", "30", "55", "c"}, {"王五", "25", "80", "d"},
                                 {"Bob", "30", "-1", "e"},    {"bob", "22", "0", "f"},
                                 {"张三", "52", "65", ""},    {"Al", "-7", "1e300", "g"}};
        for (const auto& row : rows)
            EXPECT_EQ(zdb({"append", p, row[0], row[1], row[2], row[3]}).code, 0);
        return p;
    }

    fs::path dir_;
};

// The record lines of a table or CSV output, header left out.
[[maybe_unused]] std::vector<std::string> csvLines(const std::string& out) {
    std::vector<std::string> list;
    std::istringstream lines(out);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line))
        list.push_back(line);
    return list;
}

// The first column (row) of each record line.
[[maybe_unused]] std::vector<std::string> rows(const std::string& out) {
    std::vector<std::string> list;
    for (const std::string& line : csvLines(out))
        list.push_back(line.substr(0, line.find_first_of("\t,")));
    return list;
}

// Marks the record at row (0-based) deleted the way another program does: its RecordId negated.
[[maybe_unused]] void markDeleted(const std::string& p, int row) {
    engine::Database db;
    engine::OpenOptions o;
    o.path = p;
    ASSERT_EQ(db.open(o), 0);
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    const int64_t at = db.dataStart() + int64_t(row) * db.recordSize();
    char b[4];
    f.seekg(at);
    f.read(b, 4);
    engine::le::put32(b, -engine::le::get32(b));
    f.seekp(at);
    f.write(b, 4);
}

#ifndef ZDB_FIND_CAMPAIGN
TEST_F(ZdbFind, IdsNameTheSameRecordsAfterDeletes) {
    const std::string p = staff();
    ASSERT_EQ(zdb({"index", "create", p, "byname", "--key", "姓名"}).code, 0);
    // Ids 2 and 4 go in one command; the rows after them move up, the ids stay.
    Result gone = zdb({"delete", p, "--id", "4", "--id", "2", "--index", "byname"});
    ASSERT_EQ(gone.code, 0) << gone.err;
    EXPECT_EQ(rows(zdb({"dump", p}).out), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
    markDeleted(p, 1);  // id 3
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    } cases[] = {
        {{"set", p, "--id", "5", "年龄", "31"}, 0, ""},
        {{"set", p, "--id", "8", "备注", "memo"}, 0, ""},
        {{"set", p, "--id", "2", "年龄", "1"},
         1,
         "no record has the RecordId 2; nothing was changed"},
        {{"set", p, "--id", "3", "年龄", "1"},
         1,
         "the record with the RecordId 3 is marked deleted; nothing was changed"},
        {{"set", p, "--id", "99", "年龄", "1"}, 1, "no record has the RecordId 99"},
        {{"set", p, "--id", "0", "年龄", "1"}, 2, "--id takes a RecordId"},
        {{"set", p, "--id", "5", "--id", "6", "年龄", "1"}, 2, "set takes one --id"},
        {{"set", p, "--id", "5", "1", "年龄", "1"}, 2, "set --id ID takes PATH FIELD TEXT"},
        {{"set", p, "--id", "5", "年龄", "x"}, 1, "RecordId 5, field 年龄"},
        // One id that names no live record deletes none of the others.
        {{"delete", p, "--id", "6", "--id", "2"},
         1,
         "no record has the RecordId 2; nothing was deleted"},
        {{"delete", p, "--id", "6", "--id", "3"},
         1,
         "RecordId 3 is marked deleted; nothing was deleted"},
        {{"delete", p, "--id", "6", "1"}, 2, "delete --id ID takes only PATH"},
        {{"delete", p, "--id", "-1"}, 2, "--id takes a RecordId"},
        {{"delete", p, "--id", "6", "--id", "6", "--id", "1", "--index", "byname"}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[2] + " " + c.args[3]);
        Result r = zdb(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    EXPECT_EQ(zdb({"dump", p, "--csv"}).out,
              "row,id,deleted,姓名,年龄,体重,备注\r\n"
              "1,-3,yes,张小明,30,55,c\r\n"
              "2,5,no,Bob,31,-1,e\r\n"
              "3,7,no,张三,52,65,\r\n"
              "4,8,no,Al,-7,1e+300,memo\r\n");
    // The index named was rebuilt over what is left.
    Result check = zdb({"check", p, "--index", "byname"});
    EXPECT_EQ(check.code, 0) << check.out;
    EXPECT_NE(check.out.find("4 entries"), std::string::npos) << check.out;
}

TEST_F(ZdbFind, FindWalksTheIndexForKeysPrefixesAndRanges) {
    const std::string p = staff();
    ASSERT_EQ(zdb({"index", "create", p, "byname", "--key", "姓名", "--ignore-case"}).code, 0);
    ASSERT_EQ(zdb({"index", "create", p, "byage", "--key", "年龄,姓名"}).code, 0);
    ASSERT_EQ(zdb({"index", "create", p, "byweight", "--key", "体重"}).code, 0);
    ASSERT_EQ(
        zdb({"index", "create", p, "byreading", "--key", "姓名", "--chinese-order", "1"}).code, 0);
    using Rows = std::vector<std::string>;
    struct Case {
        std::vector<std::string> args;
        Rows rows;
    } cases[] = {
        // Equal keys come in record order; the index's letter case rule holds for the key given.
        {{"byname", "张三"}, {"1", "7"}},
        {{"byname", "BOB"}, {"5", "6"}},
        {{"byname", "nobody"}, {}},
        {{"byname", "张", "--prefix"}, {"1", "7", "3"}},
        {{"byname", "b", "--prefix"}, {"5", "6"}},
        {{"byname", "", "--prefix"}, {"8", "5", "6", "2", "4", "1", "7", "3"}},
        {{"byreading", "张", "--prefix"}, {"1", "7", "3"}},
        {{"byname", "--from", "a", "--to", "bz"}, {"8", "5", "6"}},
        {{"byname", "--from", "张"}, {"1", "7", "3"}},
        // Numbers by value, the second key part after the first.
        {{"byage", "30"}, {"5", "1", "3"}},
        {{"byage", "30", "张三"}, {"1"}},
        {{"byage", "30", "张", "--prefix"}, {"1", "3"}},
        {{"byage", "--from", "-10", "--to", "25"}, {"8", "6", "4"}},
        {{"byage", "--from", "30", "--from", "C"}, {"1", "3", "2", "7"}},
        {{"byage", "--to", "30", "--to", "Bob"}, {"8", "6", "4", "5"}},
        {{"byage", "30", "--count", "2"}, {"5", "1"}},
        {{"byweight", "--from", "-1", "--to", "60.5"}, {"5", "6", "3", "1"}},
        {{"byweight", "1e300"}, {"8"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"find", p};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string trace;
        for (const std::string& a : c.args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        Result r = zdb(args);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(rows(r.out), c.rows);
    }
    // The records as dump prints them, in every form.
    const std::vector<std::string> all = csvLines(zdb({"dump", p, "--csv"}).out);
    EXPECT_EQ(csvLines(zdb({"find", p, "byname", "张三", "--csv"}).out),
              (std::vector<std::string>{all[0], all[6]}));
    Result json = zdb({"find", p, "byage", "41", "--json"});
    EXPECT_NE(json.out.find("\"records\":[{\"row\":2,\"id\":2,\"deleted\":false,\"cells\":["),
              std::string::npos)
        << json.out;
    EXPECT_EQ(zdb({"find", p, "byage", "41"}).out,
              zdb({"dump", p, "--from", "2", "--count", "1"}).out);

    struct Refused {
        std::vector<std::string> args;
        int code;
        std::string err;
    } refused[] = {
        {{"byage", "x"}, 2, "field 年龄: \"x\" is not a whole number"},
        {{"byage", "30", "a", "b"}, 2, "the index's key has the parts 年龄, 姓名: at most 2 texts"},
        {{"byage", "3", "--prefix"}, 2, "--prefix is for a text key part, and 年龄 is not one"},
        {{"byage", "3", "--from", "1"}, 2, "--from and --to take the place of KEY"},
        {{"byage"}, 2, "find needs KEY"},
        {{"nosuch", "1"}, 1, "nosuch"},
        {{"byage", "1", "--json", "--csv"}, 2, "exclude each other"},
    };
    for (const Refused& c : refused) {
        std::vector<std::string> args = {"find", p};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.err);
        Result r = zdb(args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

TEST_F(ZdbFind, WhereComparesEachOperator) {
    const std::string p = staff();
    using Rows = std::vector<std::string>;
    struct Case {
        std::vector<std::string> where;
        Rows rows;
    } cases[] = {
        {{"年龄=30"}, {"1", "3", "5"}},
        {{"年龄!=30"}, {"2", "4", "6", "7", "8"}},
        {{"年龄<25"}, {"6", "8"}},
        {{"年龄<=25"}, {"4", "6", "8"}},
        {{"年龄>41"}, {"7"}},
        {{"年龄>=41"}, {"2", "7"}},
        {{"姓名=张三"}, {"1", "7"}},
        {{"姓名=bob"}, {"6"}},  // letter case counts
        {{"姓名>=张"}, {"1", "3", "7"}},
        {{"体重<0"}, {"5"}},
        {{"备注="}, {"7"}},
        {{"备注>e"}, {"6", "8"}},
        {{"2=30", "姓名!=Bob"}, {"1", "3"}},  // a field by number; every condition holds
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"dump", p, "--csv"};
        for (const std::string& w : c.where)
            args.insert(args.end(), {"--where", w});
        SCOPED_TRACE(c.where[0]);
        Result r = zdb(args);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(rows(r.out), c.rows);
    }
    EXPECT_EQ(rows(zdb({"dump", p, "--where", "年龄=30", "--count", "2"}).out), (Rows{"1", "3"}));
    EXPECT_EQ(rows(zdb({"dump", p, "--where", "年龄=30", "--from", "2"}).out), (Rows{"3", "5"}));
    for (const char* bad : {"年龄", "=30", "无=1", "年龄<x"}) {
        SCOPED_TRACE(bad);
        Result r = zdb({"dump", p, "--where", bad});
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
    }
}

// The index state after every kind of change: kept with --index, behind without it (whoever
// wrote), and mended by a rebuild.
TEST_F(ZdbFind, AnIndexTheRegisterChangedWithoutIsNoticed) {
    const std::string p = staff();
    ASSERT_EQ(zdb({"index", "create", p, "byname", "--key", "姓名"}).code, 0);
    ASSERT_EQ(zdb({"index", "create", p, "byage", "--key", "年龄"}).code, 0);
    const std::vector<std::string> findAge = {"find", p, "byage", "30"};
    auto current = [&](const std::string& index) {
        Result r = zdb({"find", p, index, "", "--prefix"});
        if (index == "byage") r = zdb({"find", p, index, "--from", "-100"});
        return r.code == 0;
    };
    auto engineWrite = [&] {
        // Another program: the engine with no index open, as the register program uses it.
        engine::Database db;
        engine::OpenOptions o;
        o.path = p;
        EXPECT_EQ(db.open(o), 0);
        db.currentRecord = 0;
        EXPECT_EQ(db.writeField(1, "\x05\0\0\0", 4), 0);
    };
    struct Change {
        const char* what;
        std::vector<std::string> args;  // empty: engineWrite
    } changes[] = {
        {"append", {"append", p, "周九", "30", "--fill"}},
        {"set", {"set", p, "1", "备注", "x"}},
        {"set --id", {"set", p, "--id", "2", "年龄", "30"}},
        {"delete", {"delete", p, "8"}},
        {"delete --id", {"delete", p, "--id", "3"}},
        {"purge", {"purge", p}},
        {"import", {"import", p, "-", "--fill"}},
        {"import --threads 4", {"import", p, "-", "--fill", "--threads", "4"}},
        {"empty", {"empty", p}},
        {"the program", {}},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(current("byage"));
        // With --index byname only: byname stays current, byage falls behind.
        std::vector<std::string> args = c.args;
        if (!args.empty()) {
            args.insert(args.end(), {"--index", "byname"});
            zdbtest::Launch how;
            how.input = "郑十,30\n";
            Result r = zdb(args, how);
            ASSERT_EQ(r.code, 0) << r.err;
            EXPECT_TRUE(current("byname"));
        } else {
            engineWrite();
            EXPECT_FALSE(current("byname"));
        }
        Result stale = zdb(findAge);
        if (std::string(c.what) == "purge") {  // nothing to purge: nothing written, still current
            EXPECT_EQ(stale.code, 0) << stale.err;
            continue;
        }
        EXPECT_EQ(stale.code, 1);
        EXPECT_EQ(stale.out, "");
        EXPECT_NE(stale.err.find("the index " + path("byage.znx") +
                                 " may be out of date: the "
                                 "register has changed without it"),
                  std::string::npos)
            << stale.err;
        EXPECT_NE(stale.err.find("zdb index rebuild"), std::string::npos);
        // A write with the stale index named keeps it, and says it stays marked.
        Result kept =
            zdb({"append", p, "冯十一", "30", "--fill", "--index", "byage", "--index", "byname"});
        ASSERT_EQ(kept.code, 0) << kept.err;
        EXPECT_NE(kept.err.find("byage.znx was out of date before this change"), std::string::npos)
            << kept.err;
        EXPECT_FALSE(current("byage"));
        // check compares the entries with the records and says what find does with the index.
        Result check = zdb({"check", p, "--index", "byage", "--json"});
        EXPECT_NE(check.out.find("\"current\":false"), std::string::npos) << check.out;
        if (std::string(c.what) == "set") {  // no key changed: the entries still match
            EXPECT_EQ(check.code, 0) << check.out;
            check = zdb({"check", p, "--index", "byage"});
            EXPECT_EQ(check.code, 0) << check.out;
            EXPECT_NE(check.out.find("its entries match the records, but the register may have "
                                     "changed without it"),
                      std::string::npos)
                << check.out;
        }
        ASSERT_EQ(zdb({"index", "rebuild", p, "byage"}).code, 0);
        ASSERT_EQ(zdb({"index", "rebuild", p, "byname"}).code, 0);
        check = zdb({"check", p, "--index", "byage", "--index", "byname"});
        EXPECT_EQ(check.code, 0) << check.out;
        EXPECT_EQ(check.out.find("find does not use it"), std::string::npos) << check.out;
        if (std::string(c.what) == "empty") {  // the program's write needs a record
            ASSERT_EQ(zdb({"append", p, "张三", "30", "--fill"}).code, 0);
            ASSERT_EQ(zdb({"index", "rebuild", p, "byage"}).code, 0);
        }
    }
    // A side file whose extension another system wrote in the other letter case is found.
    fs::rename(path("byname.zns"), path("byname.ZNS"));
    Result renamed = zdb({"find", p, "byname", "张三"});
    EXPECT_EQ(renamed.code, 0) << renamed.err;
    // An index no side file speaks for (made by another program, or the side file lost).
    fs::remove(path("byage.zns"));
    Result unknown = zdb(findAge);
    EXPECT_EQ(unknown.code, 1);
    EXPECT_NE(unknown.err.find("nothing records that it was brought up to date"), std::string::npos)
        << unknown.err;
    Result dumped = zdb({"index", "dump", p, "byage"});
    EXPECT_EQ(dumped.code, 0);
    EXPECT_NE(dumped.err.find("may be out of date"), std::string::npos) << dumped.err;
}

// A find whose output nobody reads yet (a pager, a full pipe) holds up no writer: it reads under
// the database lock and writes after letting it go.
TEST_F(ZdbFind, AStalledReaderOfFindHoldsUpNoWriter) {
    const std::string p = staff();
    std::string rows;
    for (int i = 0; i < 3000; ++i)
        rows += "某" + std::to_string(i) + ",30,1.5," + std::string(40, 'x') + "\n";
    zdbtest::Launch how;
    how.input = rows;
    ASSERT_EQ(zdb({"import", p, "-"}, how).code, 0);
    ASSERT_EQ(zdb({"index", "create", p, "byage", "--key", "年龄"}).code, 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const std::string tool = zdbtest::zdbPath();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(tool.c_str(), tool.c_str(), "find", p.c_str(), "byage", "30", "--csv",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    usleep(300000);  // the find has filled the pipe and waits for it to drain
    Result set = zdb({"set", p, "1", "年龄", "31", "--wait", "500", "--index", "byage"});
    EXPECT_EQ(set.code, 0) << set.err;
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, size_t(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(csvLines(text).size(), 3003u);  // the records of one moment, before the set
}

// A write by another program right after zdb brought the index up to date, within the same tick
// of the file system's clock, is seen all the same.
TEST_F(ZdbFind, AWriteRightAfterTheIndexWasKeptIsNoticed) {
    const std::string p = staff();
    ASSERT_EQ(zdb({"index", "create", p, "byage", "--key", "年龄"}).code, 0);
    engine::Database db;
    engine::OpenOptions o;
    o.path = p;
    ASSERT_EQ(db.open(o), 0);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(zdb({"set", p, "2", "年龄", std::to_string(round), "--index", "byage"}).code, 0);
        if (round % 2 == 0) {  // the index is current now
            ASSERT_EQ(zdb({"find", p, "byage", std::to_string(round)}).code, 0);
            continue;
        }
        // At once, as the program would write a moment after zdb.
        db.currentRecord = 0;
        ASSERT_EQ(db.writeField(1, "\x07\0\0\0", 4), 0);
        EXPECT_EQ(zdb({"find", p, "byage", "7"}).code, 1);
        ASSERT_EQ(zdb({"index", "rebuild", p, "byage"}).code, 0);
    }
}

#else
// zdb killed at any moment of a change with --index leaves an index that find either refuses or
// answers rightly from.
TEST_F(ZdbFind, AKilledWriterNeverLeavesAStaleIndexTrusted) {
    const std::string p = staff();
    ASSERT_EQ(zdb({"index", "create", p, "byage", "--key", "年龄"}).code, 0);
    const std::string tool = zdbtest::zdbPath();
    int refused = 0, answered = 0;
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        pid_t pid = fork();
        if (pid == 0) {
            const std::string age = std::to_string(round);
            execl(tool.c_str(), tool.c_str(), "append", p.c_str(), "某", age.c_str(), "--fill",
                  "--index", "byage", static_cast<char*>(nullptr));
            _exit(127);
        }
        usleep(static_cast<useconds_t>(round * 400));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The next opener for writing puts back what the killed one left half done.
        ASSERT_EQ(zdb({"set", p, "1", "备注", "x"}).code, 0);
        ASSERT_EQ(zdb({"index", "rebuild", p, "byage"}).code, 0);
        Result check = zdb({"check", p, "--index", "byage"});
        ASSERT_EQ(check.code, 0) << check.out;
        // Killed again, now in a change that keeps the index; nothing else writes after it.
        pid = fork();
        if (pid == 0) {
            execl(tool.c_str(), tool.c_str(), "set", p.c_str(), "2", "年龄", "77", "--index",
                  "byage", static_cast<char*>(nullptr));
            _exit(127);
        }
        usleep(static_cast<useconds_t>(round * 400));
        kill(pid, SIGKILL);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        Result found = zdb({"find", p, "byage", "77"});
        if (found.code == 0) {
            ++answered;
            // Trusted: then it must be right.
            Result where = zdb({"dump", p, "--where", "年龄=77"});
            EXPECT_EQ(rows(found.out), rows(where.out));
            check = zdb({"check", p, "--index", "byage", "--json"});
            EXPECT_NE(check.out.find("\"consistent\":true,\"current\":true"), std::string::npos)
                << check.out;
        } else {
            // Out of date, or a file a killed writer left for the next writer to mend.
            ++refused;
            EXPECT_EQ(found.code, 1) << found.err;
            EXPECT_EQ(found.out, "");
        }
        ASSERT_EQ(zdb({"set", p, "2", "年龄", "41", "--index", "byage"}).code, 0);
        ASSERT_EQ(zdb({"index", "rebuild", p, "byage"}).code, 0);
    }
    RecordProperty("answered", answered);
    RecordProperty("refused", refused);
}
#endif

}  // namespace
