// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// What the record benchmarks share: a scratch directory of their own and a database file of blank
// records made in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/database.h"

namespace benchfiles {

// A directory of its own for each benchmark under `parent`, removed afterwards.
struct Scratch {
    std::string dir;
    explicit Scratch(const std::string& parent = "/tmp") {
        std::string tmpl = parent + "/zr_bench_XXXXXX";
        dir = mkdtemp(tmpl.data());
    }
    ~Scratch() { std::filesystem::remove_all(dir); }
    std::string path(const std::string& name) const { return dir + "/" + name; }
};

// staff.ZDB in s with these fields and `records` blank records of recordSize bytes.
inline std::string makeDatabase(const Scratch& s, const std::vector<engine::FieldSpec>& fields,
                                int records, int recordSize) {
    const std::string path = s.path("staff.ZDB");
    engine::createDatabase(path, fields);
    if (records > 0) {
        engine::Database db;
        engine::OpenOptions o;
        o.path = path;
        db.open(o);
        std::vector<char> block(size_t(records) * size_t(recordSize), 0);
        db.appendRecords(block.data(), records);
    }
    return path;
}

}  // namespace benchfiles
