// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Find in the list window's grid over an employee file of 1,000,000 records: a text that no
// record holds (the whole table read once, in blocks of rows) and one held by the last record
// only. Runs on Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise.
#include <benchmark/benchmark.h>

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "application/texts.h"
#include "binding/data_source.h"
#include "binding/database_provider.h"
#include "engine/database.h"
#include "grid/grid.h"

namespace {

// Builds a scratch database of generated employees once and times text searches that run through a
// live grid widget. Both benchmarks share one fixture, in which rows pass from the file through
// the provider and the data source to the grid. The first benchmark to run creates that fixture,
// widget included, so main must have constructed the QApplication by then. Each pass puts the
// current cell back at the start and then searches.
constexpr int kRecords = 1000000;

struct Register {
    std::string dir;
    std::unique_ptr<binding::DatabaseProvider> provider;
    binding::DataSource source;
    grid::Grid view;

    Register() {
        char pattern[] = "/tmp/zr-find-bench.XXXXXX";
        dir = mkdtemp(pattern);
        const std::string path = dir + "/staff.zdb";
        if (engine::createDatabase(
                path, {{app::texts::kFieldName, engine::FieldType::Text, 32},
                       {app::texts::kFieldGender, engine::FieldType::Text, 8},
                       {app::texts::kFieldAge, engine::FieldType::Int, 4},
                       {app::texts::kFieldBirth, engine::FieldType::DateTime, 8}}) != 0)
            std::abort();
        {
            engine::Database db;
            engine::OpenOptions options;
            options.path = path;
            if (db.open(options) != 0) std::abort();
            // Record size and field offsets are read from the opened database, so the records laid
            // out by hand below match the layout the engine chose.
            const size_t size = size_t(db.recordSize());
            const int name = db.fieldDescriptor(0)->offset, age = db.fieldDescriptor(2)->offset;
            // Zero filling terminates the names and leaves gender and birth date as zero bytes.
            std::vector<char> records(size_t(kRecords) * size, 0);
            for (int i = 0; i < kRecords; ++i) {
                char* r = &records[size_t(i) * size];
                std::snprintf(r + name, 32, i + 1 == kRecords ? "Last One" : "Employee %07d",
                              i + 1);
                // Ages cycle from 20 to 59: i = 45 gives 25.
                const int32_t years = 20 + i % 40;
                std::memcpy(r + age, &years, 4);
            }
            if (db.appendRecords(records.data(), kRecords) != 0) std::abort();
        }
        binding::DatabaseProviderProperties properties;
        properties.fileName = path;
        provider = std::make_unique<binding::DatabaseProvider>("p", properties, nullptr);
        source.SetProvider(provider.get());
        view.resize(624, 296);
        view.bind(&source);
        view.show();
    }
    ~Register() {
        // Detaches from the consumer down to the supplier, because the grid and the source were
        // given plain pointers; the directory goes last.
        view.bind(nullptr);
        source.SetProvider(nullptr);
        provider.reset();
        std::filesystem::remove_all(dir);
    }
};

Register& shared() {
    static Register* r = new Register;
    return *r;
}

void BM_FindNothing(benchmark::State& state) {
    // Fetched before the loop, so building the file is not timed.
    Register& r = shared();
    for (auto _ : state) {
        r.view.SetCurrentCell(0, 0, false, true, true);
        if (r.view.FindNext("no such employee")) state.SkipWithError("found");
    }
    // Counts rows, not searches: 3 iterations give 3,000,000 items.
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_FindNothing)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FindTheLastRecord(benchmark::State& state) {
    Register& r = shared();
    for (auto _ : state) {
        r.view.SetCurrentCell(0, 0, false, true, true);
        // The stored name is "Last One", so this succeeds only if the search ignores case.
        if (!r.view.FindNext("last one")) state.SkipWithError("not found");
    }
}
BENCHMARK(BM_FindTheLastRecord)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    // Must precede the QApplication constructor, which picks the platform plugin.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qt(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
