// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Two programs adding employees through the data source's add road while a third deletes the
// first row, each a separate process (road_helper). Every addition writes one tag into all four
// columns, so a column written into another addition's record shows afterwards. The run lasts
// ZR_STRESS_SECONDS (default 6; the full campaign is 60).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "binding/temp_dir.h"
#include "engine/core_process.h"
#include "engine/database.h"

namespace {

using binding::testing::TempDir;

int stressSeconds() {
    const char* s = std::getenv("ZR_STRESS_SECONDS");
    const int n = s ? std::atoi(s) : 0;
    return n > 0 ? n : 6;
}

// The helpers run side by side and are read side by side: one left unread would stall on its full
// pipe and stop taking part.
std::vector<std::string> runHelpers(const std::vector<std::vector<std::string>>& runs) {
    std::vector<pid_t> pids;
    std::vector<pollfd> fds;
    for (const auto& args : runs) {
        int output = -1;
        pids.push_back(
            coretest::startProgram(ZR_BINARY_DIR "/tests/binding/road_helper", args, &output));
        fds.push_back({output, POLLIN, 0});
    }
    std::vector<std::string> out(runs.size());
    for (size_t open = fds.size(); open > 0;) {
        if (poll(fds.data(), fds.size(), -1) < 0) break;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                out[i].append(buf, size_t(n));
                continue;
            }
            close(fds[i].fd);
            fds[i].fd = -1;
            --open;
        }
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    return out;
}

std::string text(const std::string& v) {
    return v.substr(0, v.find('\0'));
}

TEST(AddRoadBesideDelete, EveryAddedEmployeeIsWholeInExactlyOneRecord) {
    TempDir dir;
    const std::string path = dir.File("staff.zdb");
    std::vector<engine::FieldSpec> fields;
    for (const char* name : {"name", "gender", "age", "birth"})
        fields.push_back({name, engine::FieldType::Text, 16});
    ASSERT_EQ(engine::createDatabase(path, fields), 0);
    const std::string seconds = std::to_string(stressSeconds());
    const std::vector<std::string> outputs = runHelpers(
        {{"add", path, seconds, "1"}, {"add", path, seconds, "2"}, {"delete", path, seconds}});
    // Tag -> columns written; additions whose append failed add no record.
    std::map<int, int> written;
    int appended = 0, deleted = 0, appendFailures = 0, deleteFailures = 0;
    for (const std::string& output : outputs) {
        for (size_t at = 0, end; (end = output.find('\n', at)) != std::string::npos; at = end + 1) {
            int tag = 0, a = 0, w = 0;
            const std::string line = output.substr(at, end - at);
            const int n = std::sscanf(line.c_str(), "%d %d %d", &tag, &a, &w);
            if (tag == 0 && n == 2) {
                deleted += a;
                deleteFailures += !a;
            } else if (n == 3 && a) {
                ++appended;
                written[tag] = w;
            } else {
                appendFailures += n == 3;
            }
        }
    }
    ASSERT_GT(appended, 20) << "too few additions ran to show anything";
    EXPECT_GT(deleted, 0);

    const auto records = coretest::readRecords(path);
    const int count = int(records.size());
    EXPECT_EQ(count, appended - deleted) << appendFailures << " appends failed";
    std::map<int, int> rowOfTag;
    int mixed = 0, partial = 0;
    for (int row = 0; row < count; ++row) {
        int tag = 0, filled = 0;
        bool same = true;
        for (int k = 0; k < 4; ++k) {
            const std::string v = text(records[size_t(row)][size_t(k)]);
            if (v.empty()) continue;
            ++filled;
            const int t = v[0] == char('a' + k) ? std::atoi(v.c_str() + 1) : -1;
            if (tag == 0) tag = t;
            same = same && t == tag && t > 0;
        }
        if (!same) {
            ++mixed;
            ADD_FAILURE() << "row " << row + 1 << " holds columns of different additions";
            continue;
        }
        if (filled == 0) {
            ++partial;  // an addition whose every write failed
            continue;
        }
        EXPECT_TRUE(rowOfTag.emplace(tag, row).second) << "tag " << tag << " in two records";
        const auto w = written.find(tag);
        if (w == written.end()) {
            ADD_FAILURE() << "row " << row + 1 << ": tag " << tag << " was never added";
        } else if (w->second == 4) {
            EXPECT_EQ(filled, 4) << "row " << row + 1 << ": tag " << tag;
        } else {
            ++partial;
        }
    }
    EXPECT_EQ(mixed, 0);
    // A write is refused only when its record was deleted under it (then the record is gone) or
    // a lock stayed taken past the wait: rare, and never a reason for a whole record to be lost.
    int refused = 0;
    for (const auto& [tag, w] : written)
        refused += w < 4;
    EXPECT_LE(partial, refused);
    std::printf(
        "%d additions (%d failed), %d deletions (%d failed), %d additions with a refused write, "
        "%d records\n",
        appended, appendFailures, deleted, deleteFailures, refused, count);
}

}  // namespace
