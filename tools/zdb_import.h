// Moving records in: CSV import through the engine's bulk append, all or nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/database.h"
#include "tools/zdb_csv_reader.h"
#include "tools/zdb_session.h"

namespace tools {

// Called after each batch with the bytes of the CSV text consumed so far and its size.
using ImportProgress = std::function<void(size_t done, size_t total)>;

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
// failure while writing puts back everything written so far (records, memos, byte sets, index
// entries: the file set as it was) and returns its code with *rows 0 (or, when putting back failed
// too, with *rows the number of records that stay). The text is read once and
// memory holds one batch of records whatever its size. Writing holds the database lock
// throughout; the open indexes are rebuilt once, at the end.
int importCsv(engine::Database& db, std::string_view csv, const ImportOptions& options,
              const ImportProgress& progress, int64_t* rows, std::string* error);
// The same with the header taken as named (header) or recognised (!header), strict.
int importCsv(engine::Database& db, std::string_view csv, bool header,
              const ImportProgress& progress, int64_t* rows, std::string* error);

}  // namespace tools
