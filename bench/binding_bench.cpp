// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// What a cell read costs above the engine: GetCell with data through the data source and the
// database provider, against the bare Database::readField it causes, in the same run on the same
// file. Columns of the employee structure: a text, an int and a date (the date is the dearest
// to print).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "binding/data_source.h"
#include "binding/database_provider.h"
#include "conversions/field_text.h"
#include "engine/database.h"
#include "text/text.h"

namespace {

constexpr int kRecords = 10000;

struct File {
    std::string dir, path;
    File() {
        char tmpl[] = "/tmp/zr_binding_bench_XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/staff.zdb";
        using engine::FieldType;
        engine::createDatabase(path, {{platform::utf8ToGbk("姓名"), FieldType::Text, 32},
                                      {platform::utf8ToGbk("性别"), FieldType::Text, 8},
                                      {platform::utf8ToGbk("年龄"), FieldType::Int, 0},
                                      {platform::utf8ToGbk("出生日期"), FieldType::DateTime, 0}});
        binding::DatabaseProviderProperties p;
        p.fileName = path;  // ASCII: the same bytes in GBK
        binding::DatabaseProvider provider("p", p, nullptr);
        binding::DataSource ds;
        ds.SetProvider(&provider);
        ds.AppendRows(kRecords);
        for (int r = 0; r < kRecords; ++r) {
            ds.SetCellText(r, 0, platform::utf8ToGbk("员工") + std::to_string(r));
            ds.SetCellText(r, 1, platform::utf8ToGbk(r % 2 ? "女" : "男"));
            ds.SetCellText(r, 2, std::to_string(20 + r % 40));
            ds.SetCellText(
                r, 3,
                "1990-" + std::to_string(1 + r % 12) + "-" + std::to_string(1 + r % 28) + " 8:30");
        }
    }
    ~File() { std::filesystem::remove_all(dir); }
};

File& SharedFile() {
    static File file;
    return file;
}

void BM_BareReadField(benchmark::State& state) {
    const int field = static_cast<int>(state.range(0));
    engine::Database db;
    engine::OpenOptions o;
    o.path = SharedFile().path;
    if (db.open(o) != 0) {
        state.SkipWithError("open failed");
        return;
    }
    std::string value;
    int r = 0;
    for (auto _ : state) {
        db.currentRecord = r;
        benchmark::DoNotOptimize(db.readField(field, &value));
        benchmark::DoNotOptimize(value.data());
        if (++r == kRecords) r = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DataSourceGetCell(benchmark::State& state) {
    const int column = static_cast<int>(state.range(0));
    binding::DatabaseProviderProperties p;
    p.fileName = SharedFile().path;
    binding::DatabaseProvider provider("p", p, nullptr);
    binding::DataSource ds;
    ds.SetProvider(&provider);
    grid::Cell cell;
    int r = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ds.GetCell(&cell, r, column, true));
        benchmark::DoNotOptimize(cell.data());
        if (++r == kRecords) r = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// The formatting alone, for the date-time column: what GetCell adds on top of the read.
void BM_FieldValueTextDate(benchmark::State& state) {
    double v = 32874.354166;  // 1990-01-01 08:30
    std::string value(reinterpret_cast<const char*>(&v), 8);
    for (auto _ : state)
        benchmark::DoNotOptimize(binding::FieldValueText(engine::FieldType::DateTime, value));
}
BENCHMARK(BM_FieldValueTextDate);

// Argument: the field (= column) read. 0 text, 2 int, 3 date-time.
BENCHMARK(BM_BareReadField)->Arg(0)->Arg(2)->Arg(3);
BENCHMARK(BM_DataSourceGetCell)->Arg(0)->Arg(2)->Arg(3);

}  // namespace

BENCHMARK_MAIN();
