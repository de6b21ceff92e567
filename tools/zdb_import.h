// Moving records in and out: CSV import through the engine's bulk append, CSV export, and the
// SQLite export (one table with typed columns) for registers that outgrow a shared file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/database.h"
#include "tools/zdb_session.h"

namespace tools {

// Called after each batch with the bytes of the CSV text consumed so far and its size.
using ImportProgress = std::function<void(size_t done, size_t total)>;

constexpr int kBadInput = 1;

// Appends one record per CSV record of csv (UTF-8). With header, the first record names the
// fields of the columns (letter case ignored); without it column k is field k. Fields without a
// column stay as a new record has them. The whole text is checked before the first record is
// written, so malformed input (returned as kBadInput with *error) appends nothing. Engine failures
// return their code; *rows then says how many records were appended before it.
int importCsv(engine::Database& db, std::string_view csv, bool header,
              const ImportProgress& progress, int64_t* rows, std::string* error);

// Every record's field texts as CSV with a header row of field names (UTF-8).
int exportCsv(Session& s, std::string* out);

// Writes the records into table `table` of a new SQLite file at sqlitePath (which must not exist).
int exportSqlite(Session& s, const std::string& sqlitePath, std::string* error);

}  // namespace tools
