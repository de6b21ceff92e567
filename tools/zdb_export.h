// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Moving records out: CSV export, and the SQLite export (one table with typed columns) for
// registers that outgrow a shared file.
#pragma once

#include <functional>
#include <string>

#include "tools/zdb_session.h"

namespace tools {

// Writes out the text gathered so far and empties it; false when it could not.
using CsvDrain = std::function<bool(std::string& out)>;

// What an export writes: the records marked deleted too (else only the live ones), and the
// CSV field delimiter, and the threads that format the CSV.
struct ExportOptions {
    bool withDeleted = false;
    char delimiter = ',';
    int threads = 1;  // formatting threads of the CSV
};

// The exact values of every live record (every record withDeleted) as CSV with a header row of
// field names (UTF-8), read chunk by chunk. With a drain the text goes out a formatted gathering
// at a time, each from its own buffer (a failed drain returns kBadInput); without one it all
// gathers in *out.
int exportCsv(Session& s, std::string* out, const CsvDrain& drain = {},
              const ExportOptions& options = {});

// Writes the records into table `table` of a new SQLite file at sqlitePath (which must not
// exist); date-times as ISO 8601 texts (1990-01-02T08:30:00.25), as CSV and JSON write them.
int exportSqlite(Session& s, const std::string& sqlitePath, std::string* error,
                 const ExportOptions& options = {});

}  // namespace tools
