#include "tools/zdb_csv_writer.h"

namespace tools {

void appendCsvField(std::string_view value, bool alone, std::string* out) {
    bool quote = alone && value.empty();
    for (char c : value)
        if (c == ',' || c == '"' || c == '\r' || c == '\n') {
            quote = true;
            break;
        }
    if (!quote) {
        out->append(value);
        return;
    }
    out->push_back('"');
    for (char c : value) {
        if (c == '"') out->push_back('"');
        out->push_back(c);
    }
    out->push_back('"');
}

void appendCsvRecord(const std::vector<std::string>& fields, std::string* out) {
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out->push_back(',');
        appendCsvField(fields[i], fields.size() == 1, out);
    }
    out->append("\r\n");
}

}  // namespace tools
