// Moving records in and out: CSV import through the engine's bulk append, CSV export, and the
// SQLite export (one table with typed columns) for registers that outgrow a shared file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/database.h"
#include "tools/zdb_csv.h"
#include "tools/zdb_session.h"

namespace tools {

// Called after each batch with the bytes of the CSV text consumed so far and its size.
using ImportProgress = std::function<void(size_t done, size_t total)>;

constexpr int kBadInput = 1;

struct ImportOptions {
    HeaderMode header = HeaderMode::Auto;
    bool lenient = false;        // the windows' conversions for texts without an exact value
    int64_t* changed = nullptr;  // receives how many values lenient reading changed
    // Told, as each pass moves on, that the text before an offset is not read again in it.
    std::function<void(size_t offset)> consumed;
};

// Appends one record per CSV record of csv (UTF-8). With a header (see HeaderMode) the first
// record names the fields of the columns (letter case ignored); without one column k is field k.
// Fields without a column stay as a new record has them. All or nothing: the whole text is
// checked, and its records built into an unnamed temporary file, before the first record is
// written, so malformed input or a refused value (returned as kBadInput with *error naming the
// row, field, text and reason of the first refusal in the file) appends nothing; an engine
// failure while writing removes every record appended so far (their memos and byte sets freed,
// the count back where it was) and returns its code with *rows 0. The text is read once and
// memory holds one batch of records whatever its size. Writing holds the database lock
// throughout; the open indexes are rebuilt once, at the end.
int importCsv(engine::Database& db, std::string_view csv, const ImportOptions& options,
              const ImportProgress& progress, int64_t* rows, std::string* error);
// The same with the header taken as named (header) or recognised (!header), strict.
int importCsv(engine::Database& db, std::string_view csv, bool header,
              const ImportProgress& progress, int64_t* rows, std::string* error);

// Writes out the text gathered so far and empties it; false when it could not.
using CsvDrain = std::function<bool(std::string& out)>;

// Every record's exact values as CSV with a header row of field names (UTF-8), all from one
// moment of the file. With a drain the text goes out in pieces of about a megabyte (a failed
// drain returns kBadInput); without one it all gathers in *out.
int exportCsv(Session& s, std::string* out, const CsvDrain& drain = {});

// Writes the records into table `table` of a new SQLite file at sqlitePath (which must not exist).
int exportSqlite(Session& s, const std::string& sqlitePath, std::string* error);

}  // namespace tools
