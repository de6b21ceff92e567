// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// zdb's manners as a shell tool, through the built binary: help and version, option styles,
// standard input, lost output, messages that name the file, side files in either letter case,
// terminal escapes, the schema it prints, the manual page and the completion file.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_output.h"
#include "engine/database.h"

namespace {

namespace fs = std::filesystem;

using zdbtest::readFile;
using zdbtest::Result;
using zdbtest::writeFile;

using zdbtest::zdbPath;

// Runs a program in dir with the given standard input; stdout goes to `stdoutFile` when one is
// named (/dev/full, say), else it is collected.
Result run(const std::string& dir, const std::vector<std::string>& argv,
           const std::string& input = {}, const char* stdoutFile = nullptr) {
    zdbtest::Launch how;
    how.input = input;
    how.stdoutFile = stdoutFile;
    // The child starts in dir, so the tests can name files relatively, and messages that quote a
    // path can be compared with short names such as j.zdb.
    how.dir = dir;
    return zdbtest::run(argv, how);
}

// Gives each test a directory of its own and runs the built zdb inside it. A bare name on the
// command line and path() with the same name in the test mean one file, so a test can create a
// file through zdb and then inspect, patch, rename or remove it directly.
class ZdbShell : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // array and not a pointer to a literal. A fatal failure here keeps the test body from
        // running.
        char name[] = "/tmp/zdb_shell_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // args is taken by value because the program's path is put in front of it as argv[0]; the
    // caller's list stays as it was. Tests therefore begin their lists with the command.
    Result zdb(std::vector<std::string> args, const std::string& input = {},
               const char* stdoutFile = nullptr) {
        args.insert(args.begin(), zdbPath());
        return run(dir_, args, input, stdoutFile);
    }
    fs::path path(const std::string& name) const { return fs::path(dir_) / name; }
    // j.zdb: 姓名 性别 年龄 出生日期 and a memo, with two records.
    void employees(const std::string& name = "j.zdb") {
        // An ASSERT in this helper leaves only the helper: the failure is recorded, but the
        // calling test goes on. Tests that depend on the two rows then fail further down, and the
        // first message is the one to read.
        ASSERT_EQ(zdb({"create", name, "姓名:text:16", "性别:text:4", "年龄:int",
                       "出生日期:datetime", "备注:memo"})
                      .code,
                  0);
        ASSERT_EQ(zdb({"append", name, "张三", "男", "30", "1990-1-2", "甲"}).code, 0);
        // Five texts for five fields, so --fill is not needed. The empty fourth text gives the
        // second record no birth date. Both rows count in later expectations: the next append
        // prints row 3.
        ASSERT_EQ(zdb({"append", name, "李四", "女", "28", "", "乙"}).code, 0);
    }

    std::string dir_;
};

// Every line of a help text ends before column 80.
void expectNarrow(const std::string& help) {
    for (size_t at = 0, end; at < help.size(); at = end + 1) {
        end = help.find('\n', at);
        std::string line = help.substr(at, end - at);
        size_t chars = 0;
        // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so this counts
        // characters and not bytes: 张 is three bytes long and adds one.
        for (char ch : line)
            chars += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
        EXPECT_LT(chars, 80u) << line;
    }
}

TEST_F(ZdbShell, HelpForTheToolAndEveryCommand) {
    Result overview = zdb({"--help"});
    // The long and the short option must print the same text to standard output and leave standard
    // error empty, for the overview as well as for each command in the list below. The list is
    // written by hand: a command that is not in it is not checked here.
    ASSERT_EQ(overview.code, 0) << overview.err;
    EXPECT_EQ(overview.err, "");
    EXPECT_EQ(zdb({"-h"}).out, overview.out);
    expectNarrow(overview.out);
    // Every command has a line that says what it does.
    const char* commands[] = {"create", "info",  "dump",   "append", "set",    "delete", "purge",
                              "empty",  "check", "import", "export", "schema", "index"};
    for (const char* c : commands) {
        SCOPED_TRACE(c);
        // The leading line break with two spaces and the trailing space pin the name to the start
        // of a line of the command list. A mention of the command inside a sentence does not
        // satisfy the search.
        EXPECT_NE(overview.out.find(std::string("\n  ") + c + " "), std::string::npos);
        Result help = zdb({c, "--help"});
        EXPECT_EQ(help.code, 0) << help.err;
        // rfind with position 0 can match only at the very start, so this is a "starts with" test:
        // the usage line has to come before any other help text.
        EXPECT_EQ(help.out.rfind(std::string("usage: zdb ") + c, 0), 0u) << help.out;
        EXPECT_EQ(help.err, "");
        EXPECT_EQ(zdb({c, "-h"}).out, help.out);
        expectNarrow(help.out);
    }
    EXPECT_NE(overview.out.find("purge    Removes the records marked as deleted"),
              std::string::npos);
    EXPECT_NE(overview.out.find("visible to"), std::string::npos) << "--password TEXT warns";
    // The first list is spelled as a vector because the element type of the loop's range is
    // deduced from it; the bare braces after it then convert to that type.
    for (std::vector<std::string> args : {std::vector<std::string>{"index", "create", "--help"},
                                          {"index", "dump", "-h"},
                                          {"dump", "j.zdb", "--help"}}) {
        Result help = zdb(args);
        EXPECT_NE(help.out.find("usage: zdb "), std::string::npos) << help.err;
    }
    EXPECT_NE(zdb({"index", "--help"}).out.find("create"), std::string::npos);
    EXPECT_EQ(zdb({"help", "dump"}).out, zdb({"dump", "--help"}).out);

    Result version = zdb({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out.rfind("zdb ", 0), 0u);
    EXPECT_EQ(version.out.back(), '\n');
}

TEST_F(ZdbShell, OptionStylesAndArgumentOrder) {
    employees();
    // --opt=value and --opt value; a unique prefix; options anywhere.
    Result spaced = zdb({"dump", "j.zdb", "--from", "2", "--csv"});
    ASSERT_EQ(spaced.code, 0) << spaced.err;
    // The spaced spelling is the baseline, and the other spellings must give the same bytes. Row 2
    // alone is dumped, so an ignored --from would show up as an additional row.
    EXPECT_EQ(zdb({"dump", "--csv", "--from=2", "j.zdb"}).out, spaced.out);
    // --fr and --cs are each the beginning of just one option of dump. The shorter --c is refused
    // further down, because both --csv and --count begin with it.
    EXPECT_EQ(zdb({"dump", "j.zdb", "--fr=2", "--cs"}).out, spaced.out);
    // A value may itself start with a dash: -1 is taken as the value of --wait and not as another
    // option.
    EXPECT_EQ(zdb({"dump", "j.zdb", "--wait=-1", "--count", "1"}).code, 0);

    // PATH first for the index commands too; the older INDEX --db PATH still works.
    ASSERT_EQ(zdb({"index", "create", "j.zdb", "byname", "--key", "姓名"}).code, 0);
    // In the older form the index name stands where the path stands in the newer one, and --db
    // supplies the path. Both forms must reach the same file, which the comparison of the two
    // index dumps then confirms.
    ASSERT_EQ(zdb({"index", "create", "byage", "--db=j.zdb", "--key=年龄"}).code, 0);
    EXPECT_EQ(zdb({"index", "dump", "j.zdb", "byname"}).out,
              zdb({"index", "dump", "byname", "--db", "j.zdb"}).out);

    // --index takes one name each time, so the texts after it are the record's.
    Result added = zdb({"append", "j.zdb", "--fill", "--index", "byname", "--index", "byage",
                        "周九", "男", "33", "1990-1-1"});
    ASSERT_EQ(added.code, 0) << added.err;
    // employees() made rows 1 and 2, so the new record is row 3. Had --index swallowed more than
    // one word, the name 周九 would have been taken for an index and the record would lack it.
    EXPECT_EQ(added.out, "3\n");
    // A text may start with "-"; after "--" even with "--".
    ASSERT_EQ(
        zdb({"append", "j.zdb", "--fill", "-x", "男", "-5", "--index=byname", "--index=byage"})
            .code,
        0);
    // The index options have to stand before "--" here, since whatever follows it is a text of the
    // record. That is how --y becomes a name instead of an unknown option.
    ASSERT_EQ(zdb({"append", "j.zdb", "--fill", "--index", "byage", "--index", "byname", "--",
                   "--y", "男", "-6"})
                  .code,
              0);
    Result names = zdb({"index", "dump", "j.zdb", "byname"});
    // An index dump line is the row, a tab and the key. Row 4 is the record whose name is -x, so
    // the match proves both that the text was stored and that the index named with --index=
    // received it.
    EXPECT_NE(names.out.find("\n4\t-x\n"), std::string::npos) << names.out;
    Result last = zdb({"dump", "j.zdb", "--from", "5"});
    EXPECT_NE(last.out.find("\t--y\t男\t-6\t"), std::string::npos) << last.out;
    // Each append above named both indexes, so both must agree with the five records now. An
    // append that had missed one would make this check fail.
    EXPECT_EQ(zdb({"check", "j.zdb", "--index", "byname", "--index", "byage"}).code, 0);

    // Each case pairs a command line with a part of the message it must produce. The loop also
    // wants exit code 2 and the usage line, which sets a mistake in the command apart from a
    // failure on the file, which exits with 1.
    struct Case {
        std::vector<std::string> args;
        const char* err;
    } refused[] = {
        {{"dump", "j.zdb", "--bogus"}, "unknown option --bogus"},
        {{"dump", "j.zdb", "--c"}, "ambiguous option --c"},
        {{"dump", "j.zdb", "--from"}, "--from needs a value"},
        {{"dump", "j.zdb", "--json=yes"}, "--json"},
        {{"append", "j.zdb", "--fill", "--index"}, "--index needs a value"},
        {{"index", "create", "j.zdb", "x", "--bogus"}, "unknown option --bogus"},
        {{"index", "frob"}, "unknown index command frob"},
        {{"frob", "j.zdb"}, "unknown command frob"},
    };
    for (const Case& c : refused) {
        Result r = zdb(c.args);
        // The failure message reads args[1], so a case added to the table needs at least two
        // words.
        EXPECT_EQ(r.code, 2) << c.args[1];
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage: zdb"), std::string::npos) << r.err;
    }
}

TEST_F(ZdbShell, StandardInputForImportAndThePassword) {
    employees();
    // The path - makes import read the records from standard input. The second line leaves both
    // the date and the memo empty, and the command prints how many records it added, here 2.
    Result imported = zdb({"import", "j.zdb", "-"}, "王五,男,40,1985-3-4,丙\n赵六,女,22,,\n");
    ASSERT_EQ(imported.code, 0) << imported.err;
    EXPECT_EQ(imported.out, "2\n");
    EXPECT_NE(zdb({"dump", "j.zdb"}).out.find("赵六"), std::string::npos);

    // The password has to come out the same whichever way its line ends: with a line feed here,
    // with CR LF in the file below, and with no line end at all in the first dump. The space
    // inside it belongs to the password.
    ASSERT_EQ(zdb({"create", "p.zdb", "名:text:10", "--password-file", "-"}, "秘密 word\n").code,
              0);
    // Only the first line counts. If the carriage return or the second line became part of the
    // password, the append would not open the file that was created with the bare text.
    writeFile(path("pw"), "秘密 word\r\nnot this line\n");
    ASSERT_EQ(zdb({"append", "p.zdb", "--fill", "甲", "--password-file=pw"}).code, 0);
    Result read = zdb({"dump", "p.zdb", "--password-file", "-"}, "秘密 word");
    EXPECT_EQ(read.code, 0) << read.err;
    EXPECT_NE(read.out.find("甲"), std::string::npos);
    // Giving the text directly shows that the stored password is exactly this one, without a line
    // end that both reading and creating might have kept alike.
    EXPECT_EQ(zdb({"dump", "p.zdb", "--password", "秘密 word"}).code, 0);
    Result wrong = zdb({"dump", "p.zdb", "--password-file", "-"}, "guess\n");
    EXPECT_EQ(wrong.code, 1);
    EXPECT_NE(wrong.err.find("(-78)"), std::string::npos) << wrong.err;
    Result missing = zdb({"dump", "p.zdb", "--password-file", "nofile"});
    EXPECT_NE(missing.code, 0);
    EXPECT_NE(missing.err.find("nofile: No such file"), std::string::npos) << missing.err;
}

// Whatever a command prints, losing it (a full disk) is a failure, even when the change was made.
TEST_F(ZdbShell, OutputThatCannotBeWrittenIsAFailure) {
    // On Linux each write to /dev/full fails with ENOSPC, which stands in for a full disk without
    // filling one.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    employees();
    const char* kLost = "cannot write the output: No space left on device\n";
    // The cases run in order on one j.zdb and build on each other. The append reports row 3
    // because employees() made two rows and nothing before it adds any. The index dump needs
    // byname, which the case before it creates although its own output is lost. Moving or
    // inserting cases can change these results.
    struct Case {
        std::vector<std::string> args;
        const char* err;  // part of stderr
    } commands[] = {{{"--help"}, kLost},
                    {{"--version"}, kLost},
                    {{"dump", "--help"}, kLost},
                    {{"info", "j.zdb"}, kLost},
                    {{"dump", "j.zdb"}, kLost},
                    {{"dump", "j.zdb", "--json"}, kLost},
                    {{"schema", "j.zdb"}, kLost},
                    // The change was made: the message says so, and where.
                    {{"append", "j.zdb", "--fill", "丙"},
                     "appended as row 3, but its row number could not be written"},
                    {{"export", "j.zdb", "--csv", "-"}, "write the output"},
                    {{"index", "create", "j.zdb", "byname", "--key", "姓名"}, "write the output"},
                    {{"index", "dump", "j.zdb", "byname"}, "write the output"},
                    {{"check", "j.zdb"}, "write the output"},
                    {{"purge", "j.zdb"}, "write the output"}};
    for (const Case& c : commands) {
        Result r = zdb(c.args, {}, "/dev/full");
        // The first two cases have a single word, hence the guard before args[1] is read.
        EXPECT_EQ(r.code, 1) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "") << "\n"
                             << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

TEST_F(ZdbShell, MessagesNameTheFileAndTheSystemsReason) {
    employees();
    // This setup serves single cases of the table: byname for the index that exists already, the
    // directory sub for paths that are no file, and im.zdt for a side file that stands in the way
    // of a new im.zdb.
    ASSERT_EQ(zdb({"index", "create", "j.zdb", "byname", "--key", "姓名"}).code, 0);
    fs::create_directory(path("sub"));
    writeFile(path("im.zdt"), "left behind");
    // The memo field gives m.zdb an auxiliary file. Removing that file leaves a data file whose
    // own structure is intact, so the dump has to name m.zdt, and not m.zdb, as the one that
    // cannot be read.
    ASSERT_EQ(zdb({"create", "m.zdb", "a:memo"}).code, 0);
    fs::remove(path("m.zdt"));
    // err is compared with the start of stderr, and an empty one asks for the exit code alone. A
    // name without an extension is reported with .ZDB added: nosuch becomes nosuch.ZDB.
    struct Case {
        std::vector<std::string> args;
        std::string err;  // how stderr starts
    } cases[] = {
        {{"dump", "nosuch.zdb"}, "zdb: nosuch.zdb: the file was not found (-3)\n"},
        {{"dump", "nosuch"}, "zdb: nosuch.ZDB: the file was not found (-3)\n"},
        {{"dump", "sub"}, "zdb: sub is a directory\n"},
        {{"info", "sub/"}, "zdb: sub/ is a directory\n"},
        {{"create", "im.zdb", "a:memo"}, "zdb: cannot create im.zdt: File exists (-2)\n"},
        {{"create", "j.zdb", "a:int"}, "zdb: cannot create j.zdb: File exists (-2)\n"},
        {{"create", "nodir/x.zdb", "a:int"},
         "zdb: cannot create nodir/x.zdb: No such file or directory (-3)\n"},
        // Neither sub.ZDB beside the directory nor a hidden sub/.ZDB in it.
        {{"create", "sub", "a:int"}, "zdb: sub is a directory\n"},
        {{"create", "sub/", "a:int"}, "zdb: sub/ is a directory\n"},
        {{"dump", "m.zdb"},
         "zdb: m.zdt: the auxiliary file cannot be read (-35): No such file or directory\n"},
        {{"index", "create", "j.zdb", "byname", "--key", "姓名"},
         "zdb: the index byname.znx exists already"},
        {{"check", "j.zdb", "--index", "nosuch"}, ""},
    };
    for (const Case& c : cases) {
        Result r = zdb(c.args);
        EXPECT_EQ(r.code, 1) << c.args[1];
        if (!c.err.empty()) {
            EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        }
    }
    // The stray side file stopped the creation before anything was made.
    EXPECT_FALSE(fs::exists(path("im.zdb")));
    EXPECT_FALSE(fs::exists(path("sub.ZDB")));
    EXPECT_TRUE(fs::is_empty(path("sub")));
    EXPECT_EQ(readFile(path("im.zdt")), "left behind");

    // Root reads files whatever their permission bits say, so the refusal can be provoked only
    // under another user.
    if (geteuid() != 0) {
        fs::permissions(path("j.zdb"), fs::perms::none);
        Result denied = zdb({"dump", "j.zdb"});
        EXPECT_EQ(denied.code, 1);
        EXPECT_NE(denied.err.find("zdb: j.zdb: "), std::string::npos) << denied.err;
        EXPECT_NE(denied.err.find(": Permission denied\n"), std::string::npos) << denied.err;
        fs::permissions(path("j.zdb"), fs::perms::owner_all);
    }
}

TEST_F(ZdbShell, SideFilesInEitherLetterCase) {
    // A side file copies the case of the data file's extension letter by letter: Zdb gives Zdt and
    // Znx, ZDB gives ZDT and ZNX. A data file named without an extension gets side files in
    // capitals.
    struct Case {
        const char* data;
        const char* aux;
        const char* index;
    } cases[] = {{"x.zdb", "x.zdt", "byname.znx"},
                 {"X.ZDB", "X.ZDT", "byname.ZNX"},
                 {"y", "y.ZDT", "byname.ZNX"},
                 {"z.Zdb", "z.Zdt", "byname.Znx"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        // Starting each round in an empty directory keeps a file of the round before from
        // satisfying an exists check. The files of the last round, z.Zdb with its side files, stay
        // and are used by the renames below.
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        ASSERT_EQ(zdb({"create", c.data, "名:text:8", "注:memo"}).code, 0);
        EXPECT_TRUE(fs::exists(path(c.aux)));
        ASSERT_EQ(zdb({"append", c.data, "--fill", "甲", "memo text"}).code, 0);
        ASSERT_EQ(zdb({"index", "create", c.data, "byname", "--key", "名"}).code, 0);
        EXPECT_TRUE(fs::exists(path(c.index)));
        EXPECT_EQ(zdb({"check", c.data, "--index", "byname"}).code, 0);
    }
    // Files whose extensions another system wrote in the other case are found.
    fs::rename(path("z.Zdt"), path("z.ZDT"));
    fs::rename(path("byname.Znx"), path("byname.znx"));
    Result dumped = zdb({"dump", "z.Zdb"});
    EXPECT_NE(dumped.out.find("memo text"), std::string::npos) << dumped.err;
    Result checked = zdb({"check", "z.Zdb", "--index", "byname"});
    EXPECT_EQ(checked.code, 0) << checked.out << checked.err;
    // Writing has to find the renamed files just as reading does. If the append went by the
    // expected spelling alone, it would start a new z.Zdt and leave the memos in z.ZDT.
    ASSERT_EQ(zdb({"append", "z.Zdb", "--fill", "乙", "more", "--index", "byname"}).code, 0);
    EXPECT_FALSE(fs::exists(path("z.Zdt"))) << "no second auxiliary file";
    EXPECT_NE(zdb({"index", "dump", "z.Zdb", "byname"}).out.find("乙"), std::string::npos);
    // A data file named without its extension is found in either case too.
    fs::rename(path("z.Zdb"), path("w.zdb"));
    // A data file and its auxiliary file share their stem, so both are renamed. The dump then has
    // to find them from the bare name w, although both extensions are in small letters.
    fs::rename(path("z.ZDT"), path("w.zdt"));
    EXPECT_NE(zdb({"dump", "w"}).out.find("memo text"), std::string::npos);
}

// Another program may have written control characters into names and values; the engine would
// refuse such a name, so it is patched into the file.
TEST_F(ZdbShell, ControlCharactersNeverReachTheTerminalRaw) {
    ASSERT_EQ(zdb({"create", "c.zdb", "nabcdefg:text:40", "m:memo"}).code, 0);
    ASSERT_EQ(zdb({"append", "c.zdb", "--fill", "a\x1b[2Jb", "bell\x07\x7f"}).code, 0);
    ASSERT_EQ(zdb({"index", "create", "c.zdb", "i", "--key", "nabcdefg"}).code, 0);
    std::string bytes = readFile(path("c.zdb"));
    const size_t at = bytes.find("nabcdefg");
    ASSERT_NE(at, std::string::npos);
    // The replacement is also eight bytes long: n, ESC, five printable characters and BEL. Nothing
    // after the name moves, so the offsets in the file still hold.
    bytes.replace(at, 8, "n\x1b]0;ow\x07");
    writeFile(path("c.zdb"), bytes);
    std::string index = readFile(path("i.znx"));  // it keeps the key field's name
    ASSERT_NE(index.find("nabcdefg"), std::string::npos);
    // The same bytes go into the index, so that it and the data file still agree on the name of
    // the key field when the index is dumped below.
    index.replace(index.find("nabcdefg"), 8, "n\x1b]0;ow\x07");
    writeFile(path("i.znx"), index);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"dump", "c.zdb"},
                                                 {"info", "c.zdb"},
                                                 {"schema", "c.zdb"},
                                                 {"index", "dump", "c.zdb", "i"}}) {
        Result r = zdb(args);
        ASSERT_EQ(r.code, 0) << args[0] << ": " << r.err;
        // Line feed and tab are let through because the output itself uses them to separate lines
        // and columns. In the messages further down only the line feed is.
        for (char c : r.out)
            EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t')
                << args[0] << ": raw " << int(c);
        EXPECT_NE(r.out.find("n\\x1B]0;ow\\x07"), std::string::npos) << r.out;
    }
    // Nor do the messages that quote a name, a text or a path.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"set", "c.zdb", "1", "\x1b]0;x\x07", "v"},
          {"set", "c.zdb", "1", "n\x1b]0;ow\x07", std::string(41, 'x') + "\x1b[2J\xc2\x9b"},
          {"dump", "no\x1bsuch.zdb"}}) {
        // Three ways for foreign bytes to get into a message: a field name that does not exist, a
        // value that is too long (41 letters before the escape, for a field of 40 bytes), and the
        // path of a missing file.
        Result r = zdb(args);
        ASSERT_NE(r.code, 0) << args[1];
        for (char c : r.err)
            EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n') << r.err;
        EXPECT_NE(r.err.find("\\x1B"), std::string::npos) << r.err;
    }
    Result dumped = zdb({"dump", "c.zdb"});
    // The loops above look only for bytes below 0x20. This line adds that 0x7F, the delete
    // character, is escaped as well.
    EXPECT_NE(dumped.out.find("a\\x1B[2Jb\tbell\\x07\\x7F"), std::string::npos) << dumped.out;
    // JSON has an escape of its own for control characters, so the form differs from the \x1B of
    // the other outputs.
    EXPECT_NE(zdb({"dump", "c.zdb", "--json"}).out.find("\\u001b"), std::string::npos);
}

// What schema prints, run by a shell, makes a file with the same fields.
TEST_F(ZdbShell, SchemaFeedsBackIntoCreate) {
    // The name holds a quote and a space, so the printed command works only if it is quoted for a
    // shell: the quote closes the string, stands escaped by itself and opens the string again.
    const std::string file = "it's a.zdb";
    ASSERT_EQ(zdb({"create", file, "姓名:text:16", "年龄:int", "d1:double", "n:bool", "d:datetime",
                   "m:memo", "b:byteset", "u:u32", "c:byte", "s:short", "l:long", "f:float"})
                  .code,
              0);
    Result schema = zdb({"schema", file});
    ASSERT_EQ(schema.code, 0) << schema.err;
    EXPECT_EQ(schema.out,
              "zdb create 'it'\\''s a.zdb' 姓名:text:16 年龄:int d1:double n:bool d:datetime "
              "m:memo b:byteset u:u32 c:byte s:short l:long f:float\n");
    const std::string before = zdb({"info", file, "--json"}).out;
    // create refuses a name that exists, and a left-over auxiliary file stops it too, so both
    // files have to go before the printed command can run.
    fs::remove(path(file));
    fs::remove(path("it's a.zdt"));
    // The printed line begins with the plain word zdb. A shell function of that name sends it to
    // the built binary, and "$@" passes the words on as the shell split them, so the quoting of
    // the file name is really tried.
    Result made =
        run(dir_, {"/bin/sh", "-c", "zdb() { '" + zdbPath() + "' \"$@\"; }; " + schema.out});
    ASSERT_EQ(made.code, 0) << made.err;
    EXPECT_EQ(zdb({"info", file, "--json"}).out, before);
}

// The limits of a process can be read only while it lives. The test therefore holds the database
// lock itself, so that the child, told to wait without end, stays alive with the password in
// memory until its limits have been seen.
TEST_F(ZdbShell, CoreDumpsOffWhileAPasswordIsHeld) {
    ASSERT_EQ(zdb({"create", "k.zdb", "n:text:8", "--password", "pw"}).code, 0);
    engine::Database holder;
    engine::OpenOptions o;
    o.path = path("k.zdb");
    o.password = "pw";
    ASSERT_EQ(holder.open(o), 0);
    ASSERT_EQ(holder.lockDatabase(), 0);
    writeFile(path("pwfile"), "pw\n");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // A pending alarm survives execl, so a child that never gets the lock is ended by SIGALRM
        // after 120 seconds and cannot hang the test run.
        alarm(120);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        // The limit zdb starts with allows cores, so a zero below is zdb's own doing.
        struct rlimit some = {1 << 20, 1 << 20};
        setrlimit(RLIMIT_CORE, &some);
        std::string bin = zdbPath(), file = path("k.zdb"), pw = path("pwfile");
        execl(bin.c_str(), bin.c_str(), "append", file.c_str(), "x", "--fill", "--password-file",
              pw.c_str(), "--wait", "-1", static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit leaves without running the parent's exit handlers
        // or writing out its buffered output a second time.
        _exit(127);
    }
    close(ready[0]);
    close(ready[1]);
    const std::string limits = "/proc/" + std::to_string(pid) + "/limits";
    bool off = false;
    // The child needs an unknown time to start and lower its limit, so the file is read again
    // about each millisecond, up to 20000 times.
    for (int tries = 0; tries < 20000 && !off; ++tries) {
        std::string text = readFile(limits);
        size_t at = text.find("Max core file size");
        if (at != std::string::npos) {
            // The label is 18 characters long; behind it stand the soft and the hard limit. Both
            // must be 0, since a process may raise its soft limit again up to the hard one.
            std::istringstream line(text.substr(at + 18));
            std::string soft, hard;
            line >> soft >> hard;
            off = soft == "0" && hard == "0";
        }
        if (!off) usleep(1000);
    }
    EXPECT_TRUE(off) << readFile(limits);
    // Only now can the waiting append go on. Its exit code 0 shows that it got the lock and
    // finished; without the release, waitpid would block until the alarm struck.
    ASSERT_EQ(holder.unlockDatabase(), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(ZdbShell, ManualPageRenders) {
    const std::string page = std::string(ZR_BINARY_DIR) + "/man/zdb.1";
    if (!fs::exists(page)) GTEST_SKIP() << "no manual page built (help2man missing)";
    if (system("command -v man >/dev/null 2>&1") != 0) GTEST_SKIP() << "man is missing (man-db)";
    struct Page {
        const char* file;
        std::vector<const char*> shows;
    } pages[] = {
        {"zdb.1",
         {"zdb - read and change", "--password-file", "schema", "COMMANDS",
          "zdb import PATH FILE.csv|-", "--lenient", "--encoding NAME",
          "zdb index create PATH INDEX --key", "ENVIRONMENT", "ZDB_SYNC", "FILES", "EXIT STATUS",
          "EXAMPLES", "zdb append staff.zdb 张三", "SEE ALSO"}},
        {"zh_CN/zdb.1",
         {"读取和修改员工登记的数据库文件", "命令", "用法：", "环境变量", "退出状态"}},
        {"staff-register.1", {"NAME", "员工表.zdb"}},
    };
    for (const Page& p : pages) {
        const std::string file = std::string(ZR_BINARY_DIR) + "/man/" + p.file;
        if (!fs::exists(file)) continue;  // no program without Qt, no Chinese page without locales
        // Rendered in UTF-8 without a warning from roff, and its NAME line readable by lexgrog.
        Result r = run(
            dir_, {"/bin/sh", "-c", "MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l '" + file + "'"});
        EXPECT_EQ(r.code, 0) << r.err;
        // With --warnings, man reports what roff complains about on standard error, so an empty
        // stderr is the real test here and not only the exit code.
        EXPECT_EQ(r.err, "") << p.file;
        for (const char* text : p.shows)
            EXPECT_NE(r.out.find(text), std::string::npos) << p.file << ": " << text;
        EXPECT_EQ(r.out.find("??"), std::string::npos) << p.file;
        if (system("command -v lexgrog >/dev/null 2>&1") == 0) {
            Result name = run(dir_, {"lexgrog", file});
            EXPECT_EQ(name.code, 0) << p.file << name.out << name.err;
        }
    }
}

TEST_F(ZdbShell, BashCompletesCommandsOptionsTypesAndIndexes) {
    if (system("command -v bash >/dev/null 2>&1") != 0) GTEST_SKIP() << "no bash";
    ASSERT_EQ(zdb({"create", "j.zdb", "名:text:8"}).code, 0);
    ASSERT_EQ(zdb({"index", "create", "j.zdb", "byname", "--key", "名"}).code, 0);
    // The completion goes by file names and not by contents, so an empty file is enough. It stands
    // for an index with capital letters in its extension.
    writeFile(path("BYAGE.ZNX"), "");
    const std::string script = std::string(ZR_BINARY_DIR) + "/tools/zdb.bash-completion";
    // Plays the part of bash: it fills COMP_WORDS, points COMP_CWORD at the last word, which is
    // the one being completed, and calls _zdb. The candidates are sorted and joined, so their
    // order does not matter and each is followed by a space.
    auto complete = [&](const std::string& words) {
        std::string cmd = "source '" + script + "'; COMP_WORDS=(" + words +
                          "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _zdb; "
                          "printf '%s\\n' \"${COMPREPLY[@]}\" | sort | tr '\\n' ' '";
        Result r = run(dir_, {"bash", "-c", cmd});
        EXPECT_EQ(r.err, "") << words;
        return r.out;
    };
    EXPECT_EQ(complete("zdb sc"), "schema ");
    EXPECT_EQ(complete("zdb dump j.zdb --j"), "--json --jsonl ");
    EXPECT_EQ(complete("zdb import j.zdb x.csv --no"), "--no-header ");
    // The '' is an empty last word, as when the user presses the key after a space: all index
    // names are offered, without their extensions.
    EXPECT_EQ(complete("zdb append j.zdb --index ''"), "BYAGE byname ");
    EXPECT_EQ(complete("zdb index dump j.zdb b"), "byname ");
    EXPECT_EQ(complete("zdb find j.zdb b"), "byname ");
    EXPECT_EQ(complete("zdb find j.zdb byname x --pr"), "--prefix ");
    EXPECT_EQ(complete("zdb create k.zdb name:by"), "name:byte name:byteset ");
    EXPECT_EQ(complete("zdb create k.zdb name : by"), "byte byteset ");  // as bash splits it
    EXPECT_EQ(complete("zdb index create j.zdb x --chinese-order ''"), "0 1 2 ");
    EXPECT_EQ(complete("zdb do"), "doctor ");
    EXPECT_EQ(complete("zdb help sc"), "schema ");
    EXPECT_EQ(complete("zdb help index cr"), "create ");
    // Common options before the command.
    EXPECT_EQ(complete("zdb --wait 0 sc"), "schema ");
    EXPECT_EQ(complete("zdb --pa"), "--password --password-file ");
    EXPECT_EQ(complete("zdb --sync --wait = 0 dump j.zdb --j"), "--json --jsonl ");
    // pw is the value of an option. If it were counted as a word of the command, index would not
    // be seen as the command and b would not stand in the place of an index name.
    EXPECT_EQ(complete("zdb --password-file pw index dump j.zdb b"), "byname ");
    EXPECT_EQ(complete("zdb import j.zdb x.csv --ts"), "--tsv ");
    // With no candidates printf still prints one empty line, which tr turns into the single space
    // expected here.
    EXPECT_EQ(complete("zdb export j.zdb --csv x.csv --delimiter ''"), " ");  // nothing offered
    EXPECT_EQ(complete("zdb purge j.zdb --sy"), "--sync ");
    // Made from the command table: doctor opens no database, so it takes none of the common
    // options; a value of any option is no positional argument.
    EXPECT_EQ(complete("zdb doctor --"), "--help --via ");
    EXPECT_EQ(complete("zdb index rebuild --sort-memory 64 j.zdb b"), "byname ");
    // --index=NAME: the shell hands "=" over as a word of its own.
    EXPECT_EQ(complete("zdb delete j.zdb 1 --index = by"), "byname ");
}

}  // namespace
