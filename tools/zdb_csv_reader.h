// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// RFC 4180 CSV, UTF-8, read from a text held in memory, and what the columns of a CSV file hold.
// Lines may end in CRLF or LF; a UTF-8 byte order mark at the start is skipped; completely empty
// lines carry no record (the writer quotes a lone empty field, so nothing it writes is lost that
// way).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/database.h"

namespace tools {

class CsvReader {
  public:
    // delimiter: the character between fields (',' for CSV, '\t' for TSV).
    // atStart: the text is the start of a file, whose UTF-8 byte order mark is skipped (a part
    // of a file cut at a line end is not).
    explicit CsvReader(std::string_view text, char delimiter = ',', bool atStart = true);
    // The next record's fields. Returns false at the end or on malformed input; error() then
    // says which (empty at the end).
    bool next(std::vector<std::string>* fields);
    // The same as views: into the text, or (a quoted field with doubled quotes) into a buffer of
    // the reader's that the next call reuses.
    bool next(std::vector<std::string_view>* fields);
    const std::string& error() const { return error_; }
    // Line (1-based) where the record last returned by next() starts.
    int64_t line() const { return recordLine_; }
    // Bytes consumed so far, for progress.
    size_t position() const { return pos_; }

  private:
    std::string_view text_;
    size_t pos_ = 0;
    int64_t line_ = 1;
    int64_t recordLine_ = 0;
    std::string error_;
    char delimiter_ = ',';
    std::vector<std::string_view> views_;
    std::string unquoted_;                               // the texts of fields with doubled quotes
    std::vector<std::pair<size_t, size_t>> unquotedAt_;  // field, where its text starts there
};

// How the first record of a CSV file is taken: Auto, as a header when it names every field in
// order (optionally after the row, id and deleted columns that dump --csv writes); Named
// (--header), always as a header naming the fields of its columns in any order; Data (--no-header),
// never.
enum class HeaderMode { Auto, Named, Data };

// What each column of a CSV file holds.
struct CsvColumns {
    bool headerRow = false;    // the first record is the header, not data
    bool dumpColumns = false;  // it starts with the row, id and deleted columns of dump --csv
    std::vector<int> fields;   // column -> field, -1 for a column read and ignored; empty: column k
                               // is field k (no header)
};

// The names of the row, id and deleted columns that dump --csv puts before the fields: "row",
// "id", "deleted", or "#row", "#id", "#deleted" when the file has a field of one of those names
// (letter case ignored), so that a header never names two columns alike.
std::vector<std::string> dumpColumnNames(const engine::Database& db);

// Decides from the first record (UTF-8) whether it is a header and which field each column fills.
// false with *error for a header naming a field the database lacks or one field twice.
bool csvColumns(const engine::Database& db, const std::vector<std::string>& first, HeaderMode mode,
                CsvColumns* columns, std::string* error);
}  // namespace tools
