// The records of a file formatted in bulk as dump and export print them: CSV and JSON.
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

// Formats the records a cursor hands out as dump and export print them, in bulk: numbers go
// straight from the record's bytes into the output with std::to_chars, the texts of many records
// are gathered as their GBK bytes and converted to UTF-8 with one conversion, and the texts that
// cost a conversion of their own (the cells of dates, the exact text of a date) are kept for the
// values that come again. What it writes is byte for byte what the field-by-field writers
// (appendExactText, appendJsonValue, fieldText, appendCsvRecord) give.
class RecordFormatter {
  public:
    enum class Form {
        Csv,            // the exact values, as export --csv writes them
        DumpCsv,        // row, id, deleted, then the exact values
        DumpJson,       // the records of dump --json: "," between them, none before the first
        DumpJsonLines,  // the same objects, one a line (dump --jsonl)
    };
    // CSV fields are separated by delimiter (',', or '\t' for TSV). DumpJson without cells writes
    // only the values of each record (by field name).
    RecordFormatter(engine::Database& db, Form form, char delimiter = ',', bool cells = true);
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
    bool json() const { return form_ == Form::DumpJson || form_ == Form::DumpJsonLines; }

    engine::Database& db_;
    const Form form_;
    const size_t recordSize_;
    const char delimiter_;
    const bool cells_;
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
