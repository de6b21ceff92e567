// RFC 4180 CSV written as zdb writes it: fields quoted only where they must be, records ended by
// CRLF, and a lone empty field quoted so that its record is not read as an empty line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tools {

// Appends one field, quoted when it holds a comma, quote, CR or LF (or when `alone` and empty).
void appendCsvField(std::string_view value, bool alone, std::string* out);
// Appends the fields as one CRLF-terminated record.
void appendCsvRecord(const std::vector<std::string>& fields, std::string* out);

}  // namespace tools
