// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Appenders beside deleters on one file, as separate zdb processes: 4 loops of `zdb append` and 2
// loops of `zdb delete 1`. Each append writes one tag into every field, so a record that got
// another append's fields, a blank record, or one append in two records shows afterwards. The run
// lasts ZR_STRESS_SECONDS (default 6; the full campaign is 30).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "core_process.h"
#include "engine/byte_order.h"
#include "engine/database.h"

namespace {

using coretest::TempDir;

int stressSeconds() {
    const char* s = std::getenv("ZR_STRESS_SECONDS");
    const int n = s ? std::atoi(s) : 0;
    return n > 0 ? n : 6;
}

int runZdb(const std::vector<std::string>& args, std::string* out) {
    return coretest::runProgram(ZR_BINARY_DIR "/tools/zdb", args, out);
}

// The four values of the append tagged t. The memo crosses block boundaries for some tags.
std::vector<std::string> valuesOf(int t) {
    const std::string s = std::to_string(t);
    return {"a" + s, s, "m" + s + std::string(size_t(t % 3) * 300, 'x'), "z" + s};
}

// A loop in a child process until `seconds` pass; it reports, one line per run through `report`:
// the tag (appenders) or 0 (deleters) and the zdb exit status.
pid_t startLoop(const std::string& path, int appender, int seconds, int report) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (int i = 1; std::chrono::steady_clock::now() < end; ++i) {
        std::string out;
        int tag = 0, status;
        if (appender > 0) {
            tag = appender * 1000000 + i;
            std::vector<std::string> args = {"append", path};
            for (const std::string& v : valuesOf(tag))
                args.push_back(v);
            status = runZdb(args, &out);
        } else {
            status = runZdb({"delete", path, "1"}, &out);
        }
        const std::string line = std::to_string(tag) + " " + std::to_string(status) + "\n";
        if (write(report, line.data(), line.size()) != ssize_t(line.size())) _exit(2);
    }
    _exit(0);
}

TEST(AppendBesideDelete, EveryReportedAppendIsOneWholeRecord) {
    TempDir dir;
    const std::string path = dir.file("staff.zdb");
    ASSERT_EQ(engine::createDatabase(path, {{"name", engine::FieldType::Text, 24},
                                            {"number", engine::FieldType::Int, 0},
                                            {"note", engine::FieldType::Memo, 0},
                                            {"mark", engine::FieldType::Text, 24}}),
              0);
    const int seconds = stressSeconds();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<pid_t> loops;
    for (int a = 1; a <= 4; ++a)
        loops.push_back(startLoop(path, a, seconds, fds[1]));
    for (int d = 0; d < 2; ++d)
        loops.push_back(startLoop(path, 0, seconds, fds[1]));
    close(fds[1]);
    std::string lines;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        lines.append(buf, size_t(n));
    close(fds[0]);
    for (pid_t pid : loops) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::set<int> appended;
    int deleted = 0, appendFailures = 0;
    for (size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1) {
        int tag = 0, status = 0;
        ASSERT_EQ(std::sscanf(lines.c_str() + at, "%d %d", &tag, &status), 2);
        if (tag == 0)
            deleted += status == 0;
        else if (status == 0)
            appended.insert(tag);
        else
            ++appendFailures;
    }
    ASSERT_GT(appended.size(), 20u) << "too few appends ran to show anything";
    EXPECT_GT(deleted, 0);

    const auto records = coretest::readRecords(path);
    // Nothing reported as done is missing, and nothing that failed left a record.
    EXPECT_EQ(int(records.size()), int(appended.size()) - deleted)
        << appendFailures << " appends failed";
    std::map<int, size_t> rowOfTag;
    int mixed = 0, foreign = 0;
    auto text = [](const std::string& v) { return v.substr(0, v.find('\0')); };
    for (size_t row = 0; row < records.size(); ++row) {
        const std::vector<std::string>& r = records[row];
        const int tag = engine::le::get32(r[1].data());
        const std::vector<std::string> want = valuesOf(tag);
        if (text(r[0]) != want[0] || text(r[2]) != want[2] || text(r[3]) != want[3]) {
            ++mixed;
            ADD_FAILURE() << "row " << row + 1 << " is not one append's: " << text(r[0]) << " "
                          << tag << " " << text(r[2]).substr(0, 12) << " " << text(r[3]);
            continue;
        }
        foreign += appended.count(tag) == 0;
        EXPECT_TRUE(rowOfTag.emplace(tag, row).second) << "tag " << tag << " in two records";
    }
    std::printf("%zu appends, %d failed, %d deletions, %zu records\n", appended.size(),
                appendFailures, deleted, records.size());
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(foreign, 0) << "records of appends that reported failure";

    std::string out;
    EXPECT_EQ(runZdb({"check", path}, &out), 0) << out;
}

}  // namespace
