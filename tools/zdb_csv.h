// RFC 4180 CSV, UTF-8: a reader over a text held in memory and a field writer. Lines may end in
// CRLF or LF; a UTF-8 byte order mark at the start is skipped; completely empty lines carry no
// record (the writer quotes a lone empty field, so nothing it writes is lost that way).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

class CsvReader {
  public:
    explicit CsvReader(std::string_view text);
    // The next record's fields. Returns false at the end or on malformed input; error() then
    // says which (empty at the end).
    bool next(std::vector<std::string>* fields);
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
};

// Appends one field, quoted when it holds a comma, quote, CR or LF (or when `alone` and empty).
void appendCsvField(std::string_view value, bool alone, std::string* out);
// Appends the fields as one CRLF-terminated record.
void appendCsvRecord(const std::vector<std::string>& fields, std::string* out);

}  // namespace tools
