// Two programs adding employees through the data source's add road while a third deletes the
// first row, each a separate process (road_helper). Every addition writes one tag into all four
// columns, so a column written into another addition's record shows afterwards. The run lasts
// ZR_STRESS_SECONDS (default 6; the full campaign is 60).
#include <gtest/gtest.h>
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

struct Helper {
    pid_t pid = -1;
    FILE* out = nullptr;
};

Helper start(const std::vector<std::string>& args) {
    int output = -1;
    Helper h;
    h.pid = coretest::startProgram(ZR_BINARY_DIR "/tests/binding/road_helper", args, &output);
    if (h.pid > 0) h.out = fdopen(output, "r");
    return h;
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
    std::vector<Helper> helpers = {start({"add", path, seconds, "1"}),
                                   start({"add", path, seconds, "2"}),
                                   start({"delete", path, seconds})};
    // Tag -> columns written; additions whose append failed add no record.
    std::map<int, int> written;
    int appended = 0, deleted = 0, appendFailures = 0;
    for (Helper& h : helpers) {
        ASSERT_TRUE(h.out);
        int tag = 0, a = 0, w = 0;
        char line[128];
        while (std::fgets(line, sizeof line, h.out)) {
            const int n = std::sscanf(line, "%d %d %d", &tag, &a, &w);
            if (tag == 0 && n == 2) {
                deleted += a;
            } else if (n == 3 && a) {
                ++appended;
                written[tag] = w;
            } else {
                appendFailures += n == 3;
            }
        }
        fclose(h.out);
        int status = 0;
        waitpid(h.pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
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
    std::printf("%d additions, %d deletions, %d additions with a refused write, %d records\n",
                appended, deleted, refused, count);
}

}  // namespace
