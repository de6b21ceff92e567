/*
 * Parses and writes CSV text, maps a file's columns to database fields and converts between UTF-8
 * and a file's encoding. CsvReader walks UTF-8 text, the form decodeCsv yields, and csvColumns
 * judges a first record to tell a header from data. In the other direction appendCsvRecord builds
 * records field by field, and encodeCsv turns finished UTF-8 text into bytes. The reader holds a
 * view and not a copy, so the text must outlive it.
 */
#include "tools/zdb_csv.h"

#include <cctype>

#include "platform/text.h"
#include "tools/zdb_text.h"

namespace tools {

CsvReader::CsvReader(std::string_view text) : text_(text) {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
}

// Each turn of the outer loop reads one field and then acts on the byte that stopped it: a comma
// starts another field, a line end or the end of the text finishes the record. After an error
// fields holds what was read so far and pos_ still lies within the bad record, so reading cannot
// usefully go on.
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
                // Two quotes in a row stand for one: in "a""b" the first search stops after a, one
                // quote is added, and the search goes on to give a"b.
                if (pos_ < n && text_[pos_] == '"') {
                    field.push_back('"');
                    ++pos_;
                    continue;
                }
                break;
            }
            // Only a comma, LF, CRLF or a CR that is the last byte may follow a closing quote. A
            // lone CR is data in an unquoted field but an error here.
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
        // Tested only after a field was added, so a text ending in a comma gets its last, empty
        // field: "a," gives two.
        if (pos_ >= n) return true;
        char c = text_[pos_];
        if (c == ',') {
            ++pos_;
            continue;
        }
        // A CR that stops a field is either half of a CRLF or the text's last byte, so the LF test
        // needs its own bounds check.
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
    // Inner quotes are doubled, as the reader expects: a"b is written "a""b".
    for (char c : value) {
        if (c == '"') out->push_back('"');
        out->push_back(c);
    }
    out->push_back('"');
}

// An empty vector gives a bare CRLF, which CsvReader passes over as an empty line.
void appendCsvRecord(const std::vector<std::string>& fields, std::string* out) {
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out->push_back(',');
        appendCsvField(fields[i], fields.size() == 1, out);
    }
    out->append("\r\n");
}

bool csvColumns(const engine::Database& db, const std::vector<std::string>& first, HeaderMode mode,
                CsvColumns* columns, std::string* error) {
    columns->headerRow = false;
    columns->fields.clear();
    if (mode == HeaderMode::Data) return true;
    const int fieldCount = db.fieldCount();
    std::vector<int> named;
    named.reserve(first.size());
    // The names are converted because findField is given GBK. A negative result marks a name that
    // is no field.
    for (const std::string& name : first)
        named.push_back(db.findField(platform::utf8ToGbk(name)));
    // The three columns dump --csv puts first, unless the database has fields of those names.
    static const char* const kDumpColumns[] = {"row", "id", "deleted"};
    // All or nothing: one mismatch sets skip to 0, which also ends the loop.
    size_t skip = first.size() >= 3 ? 3 : 0;
    for (size_t k = 0; k < skip; ++k)
        if (first[k] != kDumpColumns[k] || named[k] >= 0) skip = 0;
    if (mode == HeaderMode::Auto) {
        // With 2 fields, a record of row, id, deleted and two names leaves 5 - 3 = 2, and those
        // names must resolve to fields 0 and 1 in turn. Any mismatch makes the record data,
        // without an error.
        if (first.size() - skip != static_cast<size_t>(fieldCount)) return true;
        for (size_t k = skip; k < first.size(); ++k)
            if (named[k] != static_cast<int>(k - skip)) return true;
    }
    // In Auto the names are already known to be fields 0, 1, 2 and so on, so the errors below
    // arise only for Named, where a header may also leave fields out.
    std::vector<bool> used(static_cast<size_t>(fieldCount));
    for (size_t k = 0; k < first.size(); ++k) {
        if (k < skip) {
            columns->fields.push_back(-1);
            continue;
        }
        const int f = named[k];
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
    columns->headerRow = true;
    return true;
}

const char* csvEncoding(std::string_view name) {
    std::string plain;
    for (char c : name)
        if (c != '-' && c != '_')
            plain.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (plain == "utf8") return "UTF-8";
    // What Chinese spreadsheet programs call GBK is code page 936, which the files' texts use.
    if (plain == "gbk" || plain == "cp936") return "CP936";
    if (plain == "gb18030") return "GB18030";
    return nullptr;
}

bool decodeCsv(std::string_view bytes, const char* encoding, std::string* utf8,
               std::string* error) {
    Recoder recoder(encoding, "UTF-8");
    utf8->clear();
    // Room for two-byte characters that become three bytes in UTF-8: 100 bytes reserve 150.
    utf8->reserve(bytes.size() + bytes.size() / 2);
    size_t bad = 0;
    if (recoder.append(bytes, utf8, &bad)) return true;
    // The position is counted in the decoded text before the bad bytes, so the column is in
    // characters whatever the file's encoding.
    *error = textPosition(*utf8, utf8->size()) + ": the bytes are not valid " +
             std::string(encoding == std::string_view("CP936") ? "GBK" : encoding) +
             (encoding == std::string_view("UTF-8") ? " (--encoding gbk reads a GBK file)" : "");
    return false;
}

bool encodeCsv(std::string_view utf8, const char* encoding, std::string* bytes,
               std::string* error) {
    Recoder recoder("UTF-8", encoding);
    bytes->clear();
    size_t bad = 0;
    // Here bad is an offset into the UTF-8 input, so the position is looked up in that text
    // directly.
    if (recoder.append(utf8, bytes, &bad)) return true;
    *error = textPosition(utf8, bad) + ": a character " +
             std::string(encoding == std::string_view("CP936") ? "GBK" : encoding) +
             " has no code for";
    return false;
}

}  // namespace tools
