// Moving records out: CSV export, and the SQLite export (one table with typed columns) for
// registers that outgrow a shared file.
#pragma once

#include <functional>
#include <string>

#include "tools/zdb_session.h"

namespace tools {

// Writes out the text gathered so far and empties it; false when it could not.
using CsvDrain = std::function<bool(std::string& out)>;

// Every record's exact values as CSV with a header row of field names (UTF-8), all from one
// moment of the file. With a drain the text goes out in pieces of about a megabyte (a failed
// drain returns kBadInput); without one it all gathers in *out.
int exportCsv(Session& s, std::string* out, const CsvDrain& drain = {});

// Writes the records into table `table` of a new SQLite file at sqlitePath (which must not exist).
int exportSqlite(Session& s, const std::string& sqlitePath, std::string* error);

}  // namespace tools
