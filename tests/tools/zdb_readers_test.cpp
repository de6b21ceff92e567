// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Readers never shut writers out: real zdb processes whose output nobody reads for three seconds
// (a dump into a pager, a slow pipe; an export, an index dump; a dump formatting on eight threads)
// beside another zdb appending, with its index, with a one-second lock wait.
// Every append succeeds, and each reader, once read, has written every record of the file whole
// and once. And zdb check, which reads chunk by chunk, beside a writer that removes and appends
// records: every check passes and no write fails.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_output.h"

namespace {

namespace fs = std::filesystem;
using zdbtest::zdb;

std::string shellWord(const std::string& s) {
    return "'" + s + "'";
}

TEST(ZdbReaders, StalledReadersBesideTenAppendsWithALockWaitOfOneSecond) {
    const fs::path dir = fs::temp_directory_path() / ("zr_readers_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string p = (dir / "big.zdb").string();
    ASSERT_EQ(zdb({"create", p, "n:int", "t:text:40", "m:memo"}).code, 0);
    // Some megabytes of output each: far more than a pipe holds, many chunks of the file.
    constexpr int kRecords = 60000;
    std::string csv;
    for (int i = 0; i < kRecords; ++i)
        csv += std::to_string(i) + ",row " + std::to_string(i) + "," +
               (i % 7 ? "" : "memo " + std::to_string(i)) + "\n";
    zdbtest::writeFile(dir / "rows.csv", csv);
    ASSERT_EQ(zdb({"import", p, (dir / "rows.csv").string()}).code, 0);
    ASSERT_EQ(zdb({"index", "create", p, "byn", "--key", "n"}).code, 0);

    const std::string zdbPath = shellWord(zdbtest::zdbPath());
    const std::vector<std::string> readers = {
        "dump " + shellWord(p), "dump " + shellWord(p) + " --json",
        "export " + shellWord(p) + " --csv -", "index dump " + shellWord(p) + " byn",
        "dump " + shellWord(p) + " --csv --threads 8"};
    std::vector<pid_t> pids;
    for (size_t i = 0; i < readers.size(); ++i) {
        const std::string out = (dir / ("out" + std::to_string(i))).string();
        // The reader's own exit code goes to a file; its output waits three seconds for a reader.
        const std::string script = "{ " + zdbPath + " " + readers[i] + "; echo $? > " +
                                   shellWord(out + ".code") + "; } | (sleep 3; cat > " +
                                   shellWord(out) + ")";
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        pids.push_back(pid);
    }
    // The readers are under way and stalled on their full pipes.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int appended = 0;
    std::string failures;
    for (int i = 0; i < 10; ++i) {
        const zdbtest::Result r = zdb({"append", p, "--wait", "1000", "--fill", "--index", "byn",
                                       std::to_string(kRecords + i), "added"});
        if (r.code == 0)
            ++appended;
        else
            failures += r.err;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    EXPECT_EQ(appended, 10) << failures;
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    for (size_t i = 0; i < readers.size(); ++i) {
        SCOPED_TRACE(readers[i]);
        const std::string out = (dir / ("out" + std::to_string(i))).string();
        EXPECT_EQ(zdbtest::readFile(out + ".code"), "0\n");
        const std::string text = zdbtest::readFile(out);
        // Every record counted when the reader began, each once: the rows of the plain dump and
        // the lines of the CSV, after their header line; the records of the JSON dump.
        size_t records = 0;
        if (readers[i].find("--json") != std::string::npos) {
            for (size_t at = 0; (at = text.find("{\"row\":", at)) != std::string::npos; ++at)
                ++records;
        } else {
            std::istringstream lines(text);
            std::string line;
            std::getline(lines, line);
            long last = -1;
            while (std::getline(lines, line)) {
                // The plain dump starts with row and id, the export with the field n, the index
                // dump and the CSV dump with the row (in key order, which is row order here).
                const long n = std::stol(
                    readers[i].rfind("dump", 0) == 0 ? line.substr(line.find('\t') + 1) : line);
                EXPECT_GT(n, last) << line;
                last = n;
                ++records;
            }
        }
        EXPECT_GE(records, size_t(kRecords));
        EXPECT_LE(records, size_t(kRecords + 10));
    }
    EXPECT_EQ(zdb({"check", p, "--index", "byn"}).code, 0);
    fs::remove_all(dir);
}

TEST(ZdbReaders, CheckBesideARemovingWriterFindsNothingWrong) {
    const fs::path dir = fs::temp_directory_path() / ("zr_check_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string p = (dir / "big.zdb").string();
    ASSERT_EQ(zdb({"create", p, "n:int", "t:text:40", "m:memo"}).code, 0);
    std::string csv;
    for (int i = 0; i < 200000; ++i)  // ten chunks of the check's pass
        csv += std::to_string(i) + ",row," + (i % 50 ? "" : "memo " + std::to_string(i)) + "\n";
    zdbtest::writeFile(dir / "rows.csv", csv);
    ASSERT_EQ(zdb({"import", p, (dir / "rows.csv").string()}).code, 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        for (int i = 0; i < 40; ++i) {
            if (zdb({"delete", p, "1", "--wait", "1000"}).code != 0) _exit(2);
            if (zdb({"append", p, "--wait", "1000", "1", "x", "memo"}).code != 0) _exit(3);
        }
        _exit(0);
    }
    int checks = 0, status = 0;
    for (bool running = true; running; ++checks) {
        running = waitpid(writer, &status, WNOHANG) == 0;
        const zdbtest::Result r = zdb({"check", p, "--wait", "-1"});
        EXPECT_EQ(r.code, 0) << r.out << r.err;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GT(checks, 2);
    fs::remove_all(dir);
}

}  // namespace
