// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The records of a file formatted in bulk as dump and export print them: CSV and JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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
    // only the values of each record (by field name). With threads above 1 the gathered records
    // are formatted by that many threads (from the second gathering on), a gathering each, and
    // the text comes out in the order the records were taken, byte for byte as with one thread;
    // at most a fixed number of gatherings are under way (so the memory does not grow with the
    // file or the threads), and none of it touches the file.
    RecordFormatter(engine::Database& db, Form form, char delimiter = ',', bool cells = true,
                    int threads = 1);
    ~RecordFormatter();
    RecordFormatter(const RecordFormatter&) = delete;
    RecordFormatter& operator=(const RecordFormatter&) = delete;

    // Takes the record the cursor handed out last (row 0-based); its memos and byte sets are read
    // through the cursor here. Returns 0 or the read's code.
    int add(engine::RecordCursor& cursor, const unsigned char* record, int64_t row);
    // Whether addChunk() may be used: no field of the records is read through the cursor (no
    // memo, byte set or fixed value wider than eight bytes).
    bool takesChunks() const { return throughCursor_.empty(); }
    // Takes the next records the cursor reads, a chunk of them read straight into the gathering
    // (RecordCursor::nextRecords); *more false when none was left, and *next (where given) the row
    // after the last of them. Returns 0 or the read's code. A gathering holds one chunk or more,
    // whole, and its chunks may be of different moments.
    int addChunk(engine::RecordCursor& cursor, bool* more, int64_t* next = nullptr);
    // Leaves the records marked deleted out of the Csv form (export without --with-deleted), as
    // they are formatted.
    void leaveOutDeleted() { leaveOutDeleted_ = true; }
    bool leavesOutDeleted() const { return leaveOutDeleted_; }
    // True when enough is gathered for one write.
    bool ready() const { return gathered_ >= kGatherRecords || gatheredBytes_ >= kGatherBytes; }
    // Takes the text of one gathering, straight from the buffer it was formatted into, in record
    // order; it may empty it. With threads it is called on the formatting threads (one at a
    // time, each call seeing what the one before did): what it writes to is the caller's to look
    // at again only after write(), and what it refers to must outlive the formatter.
    using Sink = std::function<void(std::string& text)>;
    // Hands the records taken since the last pass or write to the formatting; the sink gets their
    // text once it and the text before it are formatted. With threads it waits only while as many
    // gatherings as it keeps under way are; with one thread it formats and writes them here.
    void pass(const Sink& sink);
    // The same, and returns once the text of every record taken is given to the sink.
    void write(const Sink& sink);
    // The same, appending the text to *out.
    void pass(std::string* out);
    void write(std::string* out);

  private:
    // Records gathered for one conversion of their texts and one write: at most this many, or
    // about this many bytes of records, memos and other values; whole chunks are gathered until
    // they reach either (a chunk of 256 KiB is a gathering of its own).
    static constexpr size_t kGatherRecords = 2048;
    static constexpr size_t kGatherBytes = size_t(128) << 10;
    struct Column;
    struct Cache;
    struct Writer;
    struct Batch;
    struct Shop;
    struct Pool;
    void format(Shop& shop, Batch& batch, std::string* out) const;
    bool leftOut(const unsigned char* record) const;
    void writeCsv(Shop& shop, const Batch& batch, const unsigned char* record, int64_t row,
                  std::string* out) const;
    void writeJson(Shop& shop, const Batch& batch, const unsigned char* record, int64_t row,
                   bool first, Writer& out) const;
    bool json() const { return form_ == Form::DumpJson || form_ == Form::DumpJsonLines; }

    engine::Database& db_;
    const Form form_;
    const size_t recordSize_;
    const char delimiter_;
    const bool cells_;
    const int threads_;
    std::vector<Column> columns_;
    std::vector<int> throughCursor_;  // the columns whose values are read through the cursor
    size_t asideColumns_ = 0;         // of them, those kept aside (all but the memos)
    bool first_ = true, passed_ = false, leaveOutDeleted_ = false;
    size_t gathered_ = 0, gatheredBytes_ = 0;  // since the last pass
    // The records gathered since the last pass, the formatting state of the calling thread, and
    // the threads once more than one gathering came.
    std::unique_ptr<Batch> batch_;
    std::unique_ptr<Shop> shop_;
    std::unique_ptr<Pool> pool_;
    std::string value_;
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
