// Bulk work through real zdb processes: a dump beside a process that removes and appends rows is
// one moment of the file and never fails half-way; an import that meets a full disk (a file-size
// limit on the zdb process, or the file layer failing its Nth write in a forked child) leaves the
// records, memos and indexes as they were and says nothing was imported; an import from
// standard input streams like one from a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_output.h"
#include "engine/aux_file.h"
#include "engine/database.h"
#include "engine/errors.h"
#include "engine/file.h"
#include "tools/zdb_import.h"

namespace {

namespace fs = std::filesystem;
using zdbtest::Result;

// zdb with args; stdin from `input` (a file path, or /dev/null), and a file-size limit in bytes
// when fileLimit > 0.
Result zdb(const std::vector<std::string>& args, const std::string& input = "/dev/null",
           long fileLimit = 0) {
    int outPipe[2], errPipe[2];
    EXPECT_EQ(pipe(outPipe), 0);
    EXPECT_EQ(pipe(errPipe), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(input.c_str(), O_RDONLY);
        dup2(in, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        setsid();
        alarm(120);
        if (fileLimit > 0) {
            struct rlimit limit = {rlim_t(fileLimit), rlim_t(fileLimit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        std::string path = std::string(ZR_BINARY_DIR) + "/tools/zdb";
        std::vector<std::string> copy = args;
        std::vector<char*> argv = {path.data()};
        for (std::string& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    return zdbtest::collect(pid, outPipe[0], errPipe[0]);
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ZdbBulk : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zdb_bulk_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Employees with a memo and three records, and an index on the name.
    std::string employees() {
        std::string p = path("staff.zdb");
        Result r = zdb({"create", p, "name:text:32", "age:int", "note:memo"});
        EXPECT_EQ(r.code, 0) << r.err;
        for (const char* name : {"wang", "li", "zhang"})
            EXPECT_EQ(zdb({"append", p, name, "30", std::string(700, 'n')}).code, 0);
        EXPECT_EQ(zdb({"index", "create", p, path("byname"), "--key", "name"}).code, 0);
        return p;
    }
    // `rows` CSV records, each with a memo long enough to take two blocks.
    std::string csv(int rows) {
        std::string text;
        for (int i = 0; i < rows; ++i)
            text += "p" + std::to_string(i) + "," + std::to_string(i % 90) + "," +
                    std::string(600, char('a' + i % 26)) + "\n";
        std::string p = path("in.csv");
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

    fs::path dir_;
};

// The records are what they were, memos included (the identifiers the import took are not given
// out again), the removed memos' blocks are free again, and check passes with the index.
void expectUnchanged(const std::string& db, const std::string& index, const std::string& before,
                     const std::string& dumpBefore) {
    EXPECT_EQ(zdb({"dump", db, "--csv"}).out, dumpBefore);
    Result check = zdb({"check", db, "--index", index});
    EXPECT_EQ(check.code, 0) << check.out << check.err;
    EXPECT_EQ(check.out.find("warning"), std::string::npos) << check.out;
    EXPECT_EQ(readFile(db).size(), before.size());
}

TEST_F(ZdbBulk, ImportOverTheFileSizeLimitImportsNothing) {
    const std::string p = employees(), index = path("byname");
    const std::string before = readFile(p), dumped = zdb({"dump", p, "--csv"}).out;
    const std::string in = csv(3000);  // about 6,000 blocks, 3 MB of memos
    for (long limit : {200L * 1024, 1024L * 1024, 2500L * 1024}) {
        SCOPED_TRACE(limit);
        Result r = zdb({"import", p, in, "--index", index}, "/dev/null", limit);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("nothing imported"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        expectUnchanged(p, index, before, dumped);
    }
    // Without the limit the same import goes in whole, and from standard input alike.
    Result whole = zdb({"import", p, in, "--index", index});
    ASSERT_EQ(whole.code, 0) << whole.err;
    EXPECT_EQ(whole.out, "3000\n");
    Result piped = zdb({"import", p, "-", "--index", index}, in);
    ASSERT_EQ(piped.code, 0) << piped.err;
    EXPECT_EQ(piped.out, "3000\n");
    Result check = zdb({"check", p, "--index", index});
    EXPECT_EQ(check.code, 0) << check.out << check.err;
    Result info = zdb({"info", p});
    EXPECT_NE(info.out.find("records:        6003"), std::string::npos) << info.out;
}

// The file layer fails its Nth operation with ENOSPC in a forked child running the import; for
// every N, the child reports a failure with no rows, or the whole import.
TEST_F(ZdbBulk, ImportFailingAtAnyWriteLeavesTheRecordsAsTheyWere) {
    const std::string p = employees(), index = path("byname");
    const std::string before = readFile(p), dumped = zdb({"dump", p, "--csv"}).out;
    std::string text;
    for (int i = 0; i < 400; ++i)
        text += "q" + std::to_string(i) + ",7," + std::string(i % 3 ? 0 : 520, 'm') + "\n";
    int whole = 0;
    for (long nth = 1; nth < 400; nth += 13) {
        SCOPED_TRACE(nth);
        pid_t pid = fork();
        if (pid == 0) {
            engine::Database db;
            engine::OpenOptions o;
            o.path = p;
            o.indexFiles = {index};
            if (db.open(o) != 0) _exit(20);
            int64_t rows = -1;
            std::string error;
            engine::FaultInjection::failNth(nth, engine::kDiskFull);
            int rc = tools::importCsv(db, text, false, nullptr, &rows, &error);
            engine::FaultInjection::clear();
            _exit(rc == 0 ? (rows == 400 ? 0 : 21) : (rows == 0 ? 1 : 22));
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        const int code = WEXITSTATUS(status);
        ASSERT_TRUE(code == 0 || code == 1) << code;
        if (code == 0) {
            // The failure met a retried or ignored operation: everything went in. Take it out
            // again for the next round.
            ++whole;
            ASSERT_EQ(zdb({"delete", p, "4", "400", "--index", index}).code, 0);
            ASSERT_EQ(zdb({"check", p, "--index", index}).code, 0);
            continue;
        }
        expectUnchanged(p, index, before, dumped);
    }
    EXPECT_LT(whole, 31);
}

// Another zdb removes the first row and appends one, over and over; every dump beside it exits
// 0 with strictly growing record ids and the rows of one moment (3,000, or 2,999 between a
// removal and its append).
TEST_F(ZdbBulk, DumpBesideAWriterIsOneMomentOfTheFile) {
    const std::string p = path("rows.zdb");
    ASSERT_EQ(zdb({"create", p, "n:int", "t:text:40"}).code, 0);
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += std::to_string(i) + ",row " + std::to_string(i) + "\n";
    std::ofstream(path("rows.csv"), std::ios::binary) << text;
    ASSERT_EQ(zdb({"import", p, path("rows.csv")}).code, 0);
    pid_t writer = fork();
    if (writer == 0) {
        for (int i = 0; i < 60; ++i) {
            if (zdb({"delete", p, "1", "--wait", "-1"}).code != 0) _exit(2);
            if (zdb({"append", p, "--wait", "-1", "1", "x"}).code != 0) _exit(3);
        }
        _exit(0);
    }
    int dumps = 0, status = 0;
    for (bool running = true; running; ++dumps) {
        running = waitpid(writer, &status, WNOHANG) == 0;
        Result d = zdb({"dump", p, "--csv", "--wait", "-1"});
        ASSERT_EQ(d.code, 0) << d.err;
        std::istringstream lines(d.out);
        std::string line;
        std::getline(lines, line);  // header
        long last = 0, rows = 0;
        while (std::getline(lines, line)) {
            const size_t comma = line.find(',');
            const long id = std::stol(line.substr(comma + 1));
            ASSERT_GT(id, last) << "dump " << dumps << " row " << rows + 1;
            last = id;
            ++rows;
        }
        // Between a removal and the append after it the file holds one row less.
        EXPECT_TRUE(rows == 3000 || rows == 2999) << rows;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GT(dumps, 2);
}

}  // namespace
