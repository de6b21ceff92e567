// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "tools/zdb_csv_writer.h"

namespace tools {

// Turns field values into CSV text appended to *out; appendCsvRecord() hands each value to
// appendCsvField() and tells it whether that value is the record's only one.
void appendCsvField(std::string_view value, bool alone, std::string* out, char delimiter) {
    bool quote = alone && value.empty();
    for (char c : value)
        if (c == delimiter || c == '"' || c == '\r' || c == '\n') {
            quote = true;
            break;
        }
    if (!quote) {
        out->append(value);
        return;
    }
    out->push_back('"');
    for (char c : value) {
        // Doubles each inner quote, so a"b is written as "a""b".
        if (c == '"') out->push_back('"');
        out->push_back(c);
    }
    out->push_back('"');
}

void appendCsvRecord(const std::vector<std::string>& fields, std::string* out, char delimiter) {
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out->push_back(delimiter);
        appendCsvField(fields[i], fields.size() == 1, out, delimiter);
    }
    // An empty fields list leaves just this line end, which CsvReader skips.
    out->append("\r\n");
}

}  // namespace tools
