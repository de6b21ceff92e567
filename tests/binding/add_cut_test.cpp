// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The start window's addition cut short: a child process adds employees through the command the
// add routine calls (one record with its four texts) over the employee file's fields and is
// killed (SIGKILL) at a random moment, or loses its power (the file layer's simulator, with the
// durable setting the program always has). After every cut the file is opened read-write, as the
// program's next start does, and every record must be a whole employee: each addition that had
// returned is there, the one in flight is whole or absent, and nothing else is in the file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "binding/data_source.h"
#include "binding/data_source_component.h"
#include "binding/database_provider.h"
#include "binding/temp_dir.h"
#include "conversions/field_text.h"
#include "engine/database.h"
#include "engine/file.h"
#include "engine/journal.h"

namespace {

using binding::testing::TempDir;
using engine::FieldType;

const FieldType kTypes[4] = {FieldType::Text, FieldType::Text, FieldType::Int, FieldType::DateTime};

// The four texts a clerk types for the addition tagged t.
std::vector<std::string> typed(int t) {
    return {"n" + std::to_string(t), "g" + std::to_string(t % 1000000), std::to_string(t),
            "19" + std::to_string(50 + t % 50) + "-" + std::to_string(1 + t % 12) + "-" +
                std::to_string(1 + t % 28)};
}

struct Progress {
    std::atomic<int> started, finished, failed;
};

enum class Cut { Kill, Power };

[[noreturn]] void adder(const std::string& path, int firstTag, Cut cut, long cutAt, uint32_t seed,
                        Progress* p) {
    engine::setSyncWrites(true);  // as the program has it
    if (cut == Cut::Power) engine::FaultInjection::trackUnsyncedWrites(true);
    binding::SetPathResolver([](const std::string& name) { return name; });
    binding::DatabaseProviderProperties properties;
    properties.fileName = path;
    binding::DatabaseProvider provider("p", properties, nullptr);
    if (!provider.HasDatabase()) {
        p->failed = provider.lastError() ? provider.lastError() : -1;
        _exit(3);
    }
    binding::DataSourceComponent component("d", {}, nullptr, nullptr);
    component.source().SetProvider(&provider);
    if (cut == Cut::Power) engine::FaultInjection::cutPowerAt(cutAt, seed);
    for (int i = 0;; ++i) {
        p->started.store(i + 1);
        if (component.AppendRowTextsCommand(typed(firstTag + i)) != 1) {
            p->failed = provider.lastError() ? provider.lastError() : -1;
            _exit(5);
        }
        p->finished.store(i + 1);
    }
}

// What the file holds after the cut, opened read-write: "" when every record is the whole
// addition the model expects at its place, else the first difference. *inFlight: whether the
// addition under way at the cut is there (it is then added to the model).
std::string judge(const std::string& path, std::vector<int>* model, int inFlightTag,
                  bool* inFlight) {
    engine::Database db;
    engine::OpenOptions options;
    options.path = path;
    if (int rc = db.open(options)) return "open: " + std::to_string(rc);
    int count = 0;
    if (int rc = db.recordCount(&count)) return "count: " + std::to_string(rc);
    *inFlight = false;
    if (inFlightTag > 0 && count == int(model->size()) + 1) {
        model->push_back(inFlightTag);
        *inFlight = true;
    }
    if (count != int(model->size()))
        return std::to_string(count) + " records, " + std::to_string(model->size()) + " expected";
    for (int row = 0; row < count; ++row) {
        const std::vector<std::string> texts = typed((*model)[size_t(row)]);
        db.currentRecord = row;
        for (int k = 0; k < 4; ++k) {
            std::string value, expected;
            if (int rc = db.readField(k, &value)) return "read: " + std::to_string(rc);
            if (!binding::FieldValueFromText(kTypes[k], texts[size_t(k)], &expected))
                return "no value";
            if (value != expected)
                return "row " + std::to_string(row + 1) + " field " + std::to_string(k + 1) +
                       " is not the addition's";
        }
    }
    return "";
}

bool zdbCheckPasses(const std::string& path) {
    const std::string cmd =
        std::string("'") + ZR_BINARY_DIR + "/tools/zdb' check '" + path + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

struct Tally {
    int cuts = 0, returned = 0, absent = 0, whole = 0;
};

void campaign(Cut cut, int rounds, uint32_t base, Tally* out) {
    Tally& t = *out;
    TempDir dir;
    const std::string path = dir.File("staff.zdb");
    EXPECT_EQ(engine::createDatabase(path, {{"name", FieldType::Text, 32},
                                            {"gender", FieldType::Text, 8},
                                            {"age", FieldType::Int, 0},
                                            {"birth", FieldType::DateTime, 0}}),
              0);
    void* mem =
        mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(mem, MAP_FAILED);
    if (mem == MAP_FAILED) return;
    Progress* p = new (mem) Progress{};
    std::mt19937 rng(base);
    std::vector<int> model;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int firstTag = (round + 1) * 1000;
        p->started = 0;
        p->finished = 0;
        p->failed = 0;
        // A sync is an operation of the file layer too: an addition is about a dozen of them.
        const long cutAt = std::uniform_int_distribution<long>(1, 80)(rng);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) adder(path, firstTag, cut, cutAt, base + uint32_t(round), p);
        int status = 0;
        if (cut == Cut::Kill) {
            const int target = std::uniform_int_distribution<int>(1, 4)(rng);
            while (p->started.load() < target && waitpid(pid, &status, WNOHANG) == 0)
                std::this_thread::yield();
            const auto until =
                std::chrono::steady_clock::now() +
                std::chrono::microseconds(std::uniform_int_distribution<int>(0, 1500)(rng));
            while (std::chrono::steady_clock::now() < until) {
            }
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ASSERT_TRUE(WIFSIGNALED(status)) << "the adder stopped, code " << p->failed.load();
        } else {
            waitpid(pid, &status, 0);
            ASSERT_TRUE(WIFEXITED(status) &&
                        WEXITSTATUS(status) == engine::FaultInjection::kPowerCutExit)
                << status << ", code " << p->failed.load();
        }
        ASSERT_EQ(p->failed.load(), 0);
        ++t.cuts;
        const int finished = p->finished.load(), started = p->started.load();
        t.returned += finished;
        for (int i = 0; i < finished; ++i)
            model.push_back(firstTag + i);
        bool inFlight = false;
        const std::string problem =
            judge(path, &model, started > finished ? firstTag + finished : 0, &inFlight);
        ASSERT_EQ(problem, "") << finished << " additions returned, " << started << " started";
        if (started > finished) ++(inFlight ? t.whole : t.absent);
        if (round % 10 == 0) {
            EXPECT_TRUE(zdbCheckPasses(path));
        }
    }
    munmap(mem, sizeof(Progress));
}

TEST(AddCut, EveryKillLeavesEachEmployeeWholeOrAbsent) {
    Tally t;
    campaign(Cut::Kill, 150, 11, &t);
    EXPECT_GT(t.absent + t.whole, 50);
    std::printf("%d kills after %d returned additions; in flight: %d absent, %d whole\n", t.cuts,
                t.returned, t.absent, t.whole);
}

TEST(AddCut, EveryPowerCutKeepsReturnedEmployeesAndLeavesTheOneInFlightWholeOrAbsent) {
    Tally t;
    campaign(Cut::Power, 300, 23, &t);
    EXPECT_GT(t.absent, 0);
    EXPECT_GT(t.whole, 0);
    std::printf("%d power cuts after %d returned additions; in flight: %d absent, %d whole\n",
                t.cuts, t.returned, t.absent, t.whole);
}

}  // namespace
