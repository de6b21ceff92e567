// RFC 4180 CSV, UTF-8: a reader over a text held in memory and a field writer. Lines may end in
// CRLF or LF; a UTF-8 byte order mark at the start is skipped; completely empty lines carry no
// record (the writer quotes a lone empty field, so nothing it writes is lost that way).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/database.h"
#include "engine/record_cursor.h"
#include "text/text.h"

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

// How the first record of a CSV file is taken: Auto, as a header when it names every field in
// order (optionally after the row, id and deleted columns that dump --csv writes); Named
// (--header), always as a header naming the fields of its columns in any order; Data (--no-header),
// never.
enum class HeaderMode { Auto, Named, Data };

// What each column of a CSV file holds.
struct CsvColumns {
    bool headerRow = false;   // the first record is the header, not data
    std::vector<int> fields;  // column -> field, -1 for a column read and ignored; empty: column k
                              // is field k (no header)
};

// Decides from the first record (UTF-8) whether it is a header and which field each column fills.
// false with *error for a header naming a field the database lacks or one field twice.
bool csvColumns(const engine::Database& db, const std::vector<std::string>& first, HeaderMode mode,
                CsvColumns* columns, std::string* error);

// The iconv name of a CSV encoding given as --encoding (utf-8, gbk, gb18030; letter case and the
// dash ignored), or nullptr when zdb does not take it.
const char* csvEncoding(std::string_view name);

// The bytes of a CSV file in encoding (an iconv name from csvEncoding) as UTF-8. false with *error
// naming the line and column of the first byte sequence that is not valid in that encoding.
bool decodeCsv(std::string_view bytes, const char* encoding, std::string* utf8, std::string* error);
// A UTF-8 CSV text in encoding; false with *error naming the line and column of a character the
// encoding has no code for.
bool encodeCsv(std::string_view utf8, const char* encoding, std::string* bytes, std::string* error);

// Formats the records a cursor hands out as dump and export print them, in bulk: numbers go
// straight from the record's bytes into the output with std::to_chars, the texts of many records
// are gathered as their GBK bytes and converted to UTF-8 with one conversion, and the texts that
// cost a conversion of their own (the cells of dates, the exact text of a date) are kept for the
// values that come again. What it writes is byte for byte what the field-by-field writers
// (appendExactText, appendJsonValue, fieldText, appendCsvRecord) give.
class RecordFormatter {
  public:
    enum class Form {
        Csv,       // the exact values, as export --csv writes them
        DumpCsv,   // row, id, deleted, then the exact values
        DumpJson,  // the records of dump --json: "," between them, none before the first
    };
    RecordFormatter(engine::Database& db, Form form);
    ~RecordFormatter();
    RecordFormatter(const RecordFormatter&) = delete;
    RecordFormatter& operator=(const RecordFormatter&) = delete;

    // Takes the record the cursor handed out last (row 0-based); its memos and byte sets are read
    // through the cursor here. Returns 0 or the read's code.
    int add(engine::RecordCursor& cursor, const unsigned char* record, int64_t row);
    // True when enough is gathered for one write.
    bool ready() const;
    // Appends the records taken since the last write to *out.
    void write(std::string* out);

  private:
    struct Column;
    struct Cache;
    struct Writer;
    void writeCsv(const unsigned char* record, int64_t row, std::string* out);
    void writeJson(const unsigned char* record, int64_t row, Writer& out);
    std::string_view nextText();

    engine::Database& db_;
    const Form form_;
    const size_t recordSize_;
    std::vector<Column> columns_;
    bool first_ = true;
    // Gathered since the last write: the records, their rows, and the texts in GBK (each ended
    // by a zero byte, which no stored text holds), and the values read aside (byte sets, ...).
    std::vector<unsigned char> records_;
    std::vector<int64_t> rows_;
    std::string gbk_, utf8_;
    size_t textAt_ = 0;
    std::vector<std::string> aside_;
    size_t asideAt_ = 0;
    std::string value_, scratch_;
    std::vector<std::string> values_;
    std::vector<std::string_view> texts_;  // one record's texts, and where their JSON went
    std::vector<std::pair<size_t, size_t>> textSpans_;
    platform::TextConverter toUtf8_{platform::TextConverter::Direction::GbkToUtf8};
};

// Appends the JSON string of a date value that is a whole day, straight from its day number: its
// cell text (cell) or its exact ISO text, as jsonString(fieldText(...)) and appendJsonValue give
// them. false, appending nothing, for any other value (a time of day, the empty date, day 0, a
// value outside the dates a field holds), which takes the general path.
bool appendWholeDayJson(double value, bool cell, std::string* out);

// Appends the JSON string literal of a UTF-8 text that is known to be valid UTF-8 (as jsonString
// writes it, without its look for invalid bytes).
void appendJsonText(std::string_view utf8, std::string* out);

}  // namespace tools
