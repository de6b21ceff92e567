// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "tools/zdb_csv_reader.h"

#include <algorithm>

#include "text/text.h"

namespace tools {

// Walks a delimited text once, record by record, and settles what its columns mean for a database.
// Both overloads of next() move the same cursor and line count forward, so a record is read once
// and the overloads can be mixed. The text is viewed, not copied, and must outlive the reader.
// csvColumns() takes a first record already read and turns its names into field numbers.
CsvReader::CsvReader(std::string_view text, char delimiter, bool atStart)
    : text_(text), delimiter_(delimiter) {
    if (atStart && text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
}

// Copies out of views_, so these strings outlive the next call; after a failure nothing is copied
// and fields stays empty.
bool CsvReader::next(std::vector<std::string>* fields) {
    fields->clear();
    if (!next(&views_)) return false;
    for (std::string_view v : views_)
        fields->emplace_back(v);
    return true;
}

bool CsvReader::next(std::vector<std::string_view>* fields) {
    fields->clear();
    error_.clear();
    unquoted_.clear();
    unquotedAt_.clear();
    // Skip empty lines between records.
    while (pos_ < text_.size() && (text_[pos_] == '\n' || text_[pos_] == '\r')) {
        if (text_[pos_] == '\n') ++line_;
        ++pos_;
    }
    if (pos_ >= text_.size()) return false;
    // Taken before the fields are parsed, as line breaks inside quoted fields move line_ on.
    recordLine_ = line_;
    const size_t n = text_.size();
    const char* const t = text_.data();
    const char d = delimiter_;
    // Whether c ends an unquoted field's run of plain bytes.
    auto stops = [d](char c) { return c == d || c == '\n' || c == '\r' || c == '"'; };
    for (;;) {
        if (pos_ < n && t[pos_] == '"') {
            ++pos_;
            size_t quote = text_.find('"', pos_);
            if (quote != std::string_view::npos && (quote + 1 >= n || t[quote + 1] != '"')) {
                // No doubled quote: the field is the text between its quotes.
                line_ += std::count(t + pos_, t + quote, '\n');
                fields->emplace_back(t + pos_, quote - pos_);
                pos_ = quote + 1;
            } else {
                const size_t from = unquoted_.size();
                // Each pass appends the stretch up to a quote; a doubled quote adds one quote and
                // goes on. "a""b" gives a, then a quote, then b: three bytes in all.
                for (;;) {
                    if (quote == std::string_view::npos) {
                        // pos_ stays inside the record after an error, so a further call would not
                        // start at the next record.
                        error_ = "line " + std::to_string(recordLine_) +
                                 ": a quoted field is not closed";
                        return false;
                    }
                    line_ += std::count(t + pos_, t + quote, '\n');
                    unquoted_.append(t + pos_, quote - pos_);
                    pos_ = quote + 1;
                    if (pos_ < n && t[pos_] == '"') {
                        unquoted_.push_back('"');
                        quote = text_.find('"', ++pos_);
                        continue;
                    }
                    break;
                }
                unquotedAt_.emplace_back(fields->size(), from);
                // Only the length is right for now: a later field may make unquoted_ grow and move
                // its bytes, so the pointer is set once the record is complete.
                fields->emplace_back(nullptr, unquoted_.size() - from);
            }
            if (pos_ < n && t[pos_] != d && t[pos_] != '\n' &&
                !(t[pos_] == '\r' && (pos_ + 1 == n || t[pos_ + 1] == '\n'))) {
                error_ = "line " + std::to_string(line_) + ": text after a closing quote";
                return false;
            }
        } else {
            size_t end = pos_;
            while (end < n && !stops(t[end]))
                ++end;
            // A lone CR inside a field is kept as data; only CRLF ends a line.
            while (end < n && t[end] == '\r' && end + 1 < n && t[end + 1] != '\n') {
                // Steps over the CR, which stops() would halt at again.
                ++end;
                while (end < n && !stops(t[end]))
                    ++end;
            }
            if (end < n && t[end] == '"') {
                error_ = "line " + std::to_string(line_) + ": a quote inside an unquoted field";
                return false;
            }
            fields->emplace_back(t + pos_, end - pos_);
            pos_ = end;
        }
        bool more = false;
        if (pos_ < n) {
            const char c = t[pos_];
            if (c == d) {
                ++pos_;
                // Another field is due even at the end of the text, so "a," gives two fields, the
                // second empty.
                more = true;
            } else {
                if (c == '\r') ++pos_;
                if (pos_ < n && t[pos_] == '\n') {
                    ++pos_;
                    ++line_;
                }
            }
        }
        if (more) continue;
        // Nothing more is appended to unquoted_, so offsets can become pointers; they hold until
        // the next call clears the buffer.
        for (const auto& [field, from] : unquotedAt_)
            (*fields)[field] = std::string_view(unquoted_.data() + from, (*fields)[field].size());
        return true;
    }
}

std::vector<std::string> dumpColumnNames(const engine::Database& db) {
    // One clash switches all three names, so the marked and plain forms never mix.
    bool taken = false;
    for (const char* name : {"row", "id", "deleted"})
        taken = taken || db.findField(name) >= 0;
    if (taken) return {"#row", "#id", "#deleted"};
    return {"row", "id", "deleted"};
}

bool csvColumns(const engine::Database& db, const std::vector<std::string>& first, HeaderMode mode,
                CsvColumns* columns, std::string* error) {
    columns->headerRow = false;
    columns->dumpColumns = false;
    columns->fields.clear();
    if (mode == HeaderMode::Data) return true;
    const int fieldCount = db.fieldCount();
    std::vector<int> named;
    named.reserve(first.size());
    for (const std::string& name : first)
        named.push_back(db.findField(platform::utf8ToGbk(name)));
    // The three columns dump --csv puts first: "#row,#id,#deleted", or "row,id,deleted" when the
    // database has no fields of those names.
    static const char* const kDumpColumns[] = {"row", "id", "deleted"};
    size_t skip = first.size() >= 3 ? 3 : 0;
    bool marked = skip == 3;
    for (size_t k = 0; k < skip; ++k) {
        marked = marked && first[k] == std::string("#") + kDumpColumns[k];
        if (first[k] != kDumpColumns[k] || named[k] >= 0) skip = 0;
    }
    if (marked) skip = 3;
    if (mode == HeaderMode::Auto) {
        // A mismatch here is no error: the record is taken as data. With two database fields after
        // the three dump columns, a header needs five columns, and named[3] and named[4] must be 0
        // and 1.
        if (first.size() - skip != static_cast<size_t>(fieldCount)) return true;
        for (size_t k = skip; k < first.size(); ++k)
            if (named[k] != static_cast<int>(k - skip)) return true;
    }
    std::vector<bool> used(static_cast<size_t>(fieldCount));
    for (size_t k = 0; k < first.size(); ++k) {
        if (k < skip) {
            columns->fields.push_back(-1);
            continue;
        }
        const int f = named[k];
        // Auto has already matched each name by now, so this error and the next can arise only
        // with Named.
        if (f < 0) {
            *error = "line 1: the database has no field \"" + first[k] + "\"";
            return false;
        }
        if (used[static_cast<size_t>(f)]) {
            *error = "line 1: field \"" + first[k] + "\" is named twice";
            return false;
        }
        used[static_cast<size_t>(f)] = true;
        columns->fields.push_back(f);
    }
    // Set only here, so a failed call leaves headerRow false even though fields may be partly
    // filled.
    columns->headerRow = true;
    columns->dumpColumns = skip == 3;
    return true;
}

}  // namespace tools
