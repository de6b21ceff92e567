// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// RFC 4180 CSV written as zdb writes it: fields quoted only where they must be, records ended by
// CRLF, and a lone empty field quoted so that its record is not read as an empty line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tools {

// Appends one field, quoted when it holds the delimiter, a quote, CR or LF (or when `alone` and
// empty). The delimiter is ',' for CSV and '\t' for TSV, which is quoted the same way.
void appendCsvField(std::string_view value, bool alone, std::string* out, char delimiter = ',');
// Appends the fields as one CRLF-terminated record.
void appendCsvRecord(const std::vector<std::string>& fields, std::string* out,
                     char delimiter = ',');

}  // namespace tools
