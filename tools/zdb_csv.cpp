#include "tools/zdb_csv.h"

namespace tools {

CsvReader::CsvReader(std::string_view text) : text_(text) {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
}

bool CsvReader::next(std::vector<std::string>* fields) {
    fields->clear();
    error_.clear();
    // Skip empty lines between records.
    while (pos_ < text_.size() && (text_[pos_] == '\n' || text_[pos_] == '\r')) {
        if (text_[pos_] == '\n') ++line_;
        ++pos_;
    }
    if (pos_ >= text_.size()) return false;
    recordLine_ = line_;
    const size_t n = text_.size();
    for (;;) {
        std::string& field = fields->emplace_back();
        if (pos_ < n && text_[pos_] == '"') {
            ++pos_;
            for (;;) {
                size_t quote = text_.find('"', pos_);
                if (quote == std::string_view::npos) {
                    error_ =
                        "line " + std::to_string(recordLine_) + ": a quoted field is not closed";
                    return false;
                }
                for (size_t i = pos_; i < quote; ++i)
                    if (text_[i] == '\n') ++line_;
                field.append(text_.substr(pos_, quote - pos_));
                pos_ = quote + 1;
                if (pos_ < n && text_[pos_] == '"') {
                    field.push_back('"');
                    ++pos_;
                    continue;
                }
                break;
            }
            if (pos_ < n && text_[pos_] != ',' && text_[pos_] != '\n' &&
                !(text_[pos_] == '\r' && (pos_ + 1 == n || text_[pos_ + 1] == '\n'))) {
                error_ = "line " + std::to_string(line_) + ": text after a closing quote";
                return false;
            }
        } else {
            size_t end = pos_;
            while (end < n && text_[end] != ',' && text_[end] != '\n' && text_[end] != '\r' &&
                   text_[end] != '"')
                ++end;
            // A lone CR inside a field is kept as data; only CRLF ends a line.
            while (end < n && text_[end] == '\r' && end + 1 < n && text_[end + 1] != '\n') {
                ++end;
                while (end < n && text_[end] != ',' && text_[end] != '\n' && text_[end] != '\r' &&
                       text_[end] != '"')
                    ++end;
            }
            if (end < n && text_[end] == '"') {
                error_ = "line " + std::to_string(line_) + ": a quote inside an unquoted field";
                return false;
            }
            field.assign(text_.substr(pos_, end - pos_));
            pos_ = end;
        }
        if (pos_ >= n) return true;
        char c = text_[pos_];
        if (c == ',') {
            ++pos_;
            continue;
        }
        if (c == '\r') ++pos_;
        if (pos_ < n && text_[pos_] == '\n') {
            ++pos_;
            ++line_;
        }
        return true;
    }
}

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
