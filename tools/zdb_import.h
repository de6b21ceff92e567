// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Moving records in: CSV import through the engine's bulk append, all or nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/database.h"
#include "tools/zdb_csv_reader.h"
#include "tools/zdb_session.h"

namespace tools {

// Called after each batch with the bytes of the CSV text consumed so far and its size.
using ImportProgress = std::function<void(size_t done, size_t total)>;

// Where the rows of an import come from: a CSV text (CsvRows), or JSON records (zdb_json.h).
class RowSource {
  public:
    virtual ~RowSource() = default;
    // The next row's texts (UTF-8). false at the end or on malformed input; error() then says
    // which (empty at the end).
    virtual bool next(std::vector<std::string>* fields) = 0;
    // The same as views, valid until the next call.
    virtual bool nextViews(std::vector<std::string_view>* fields);
    virtual const std::string& error() const = 0;
    // Line (from 1) where the row last returned starts, and the bytes consumed so far.
    virtual int64_t line() const = 0;
    virtual size_t position() const = 0;
    // Back to the first row.
    virtual void rewind() = 0;
    // The rows hold one text per field in field order (JSON records by field name), never a
    // header; a field the record lacks is an empty text when filling.
    virtual bool inFieldOrder() const { return false; }
    // What is wrong with the row last returned as a whole ("no value for field 年龄 ..."), which
    // refuses it; empty when nothing is.
    virtual const std::string& rowProblem() const;
    // The row last returned is a record marked deleted (by the deleted column of dump --csv or
    // the "deleted" of dump --json): it is left out.
    virtual bool deletedRow() const { return false; }
    // The number of bytes the input holds.
    virtual size_t size() const = 0;

  private:
    std::vector<std::string> held_;  // the texts nextViews() gives views of
};

// The rows of a CSV text, fields separated by delimiter. atStart: the text starts a file (see
// CsvReader).
class CsvRows : public RowSource {
  public:
    explicit CsvRows(std::string_view csv, char delimiter = ',', bool atStart = true)
        : csv_(csv), delimiter_(delimiter), atStart_(atStart), reader_(csv, delimiter, atStart) {}
    bool next(std::vector<std::string>* fields) override { return reader_.next(fields); }
    bool nextViews(std::vector<std::string_view>* fields) override { return reader_.next(fields); }
    const std::string& error() const override { return reader_.error(); }
    int64_t line() const override { return reader_.line(); }
    size_t position() const override { return reader_.position(); }
    void rewind() override { reader_ = CsvReader(csv_, delimiter_, atStart_); }
    size_t size() const override { return csv_.size(); }
    std::string_view text() const { return csv_; }
    char delimiter() const { return delimiter_; }

  private:
    std::string_view csv_;
    char delimiter_;
    bool atStart_;
    CsvReader reader_;
};

struct ImportOptions {
    HeaderMode header = HeaderMode::Auto;
    bool lenient = false;        // the windows' conversions for texts without an exact value
    int64_t* changed = nullptr;  // receives how many values lenient reading changed
    // Told of each value lenient reading changed: "row 3 (line 4), field 年龄: "3.7" is stored
    // as 4".
    std::function<void(const std::string& change)> changedValue;
    // A row with fewer values than the header or the fields: its missing fields are left empty
    // (--fill) instead of the row being refused.
    bool fill = false;
    char delimiter = ',';
    // Receives how many rows were left out as records marked deleted.
    int64_t* deleted = nullptr;
    // Told, as each pass moves on, that the text before an offset is not read again in it.
    std::function<void(size_t offset)> consumed;
    // Threads that read, check and convert the rows of a CSV text, in parts cut at row ends;
    // the result is the same with any number.
    int threads = 1;
};

// Problems an import lists before it gives the count of the rest.
constexpr size_t kListedProblems = 20;

// Appends one record per CSV record of csv (UTF-8). With a header (see HeaderMode) the first
// record names the fields of the columns (letter case ignored); without one column k is field k.
// Fields without a column stay as a new record has them. All or nothing: the whole text is
// read and checked before the first record is written (and read again to write them), so
// malformed input or a refused value (returned as kBadInput with *error listing, a
// line each and in the order of the file, the first kListedProblems problems: the row, field,
// text and reason of a refused value, the row and count of a row of the wrong length; then how
// many more there were) appends nothing; an engine
// failure while writing puts back everything written so far (records, memos, byte sets, index
// entries: the file set as it was) and returns its code with *rows 0 (or, when putting back failed
// too, with *rows the number of records that stay). A CSV text is read on options.threads
// threads in parts of about 128 KiB cut at row ends (the first pass noting problems and changes,
// the second building records), taken back in order: the files, the problems and the changes are
// the same with any number of threads. The memo and byte-set values are written in record and
// column order. Memory holds at most 32 parts whatever the size of the text. Writing holds the
// database lock throughout; the open indexes are rebuilt once, at the end.
int importCsv(engine::Database& db, std::string_view csv, const ImportOptions& options,
              const ImportProgress& progress, int64_t* rows, std::string* error);
int importRows(engine::Database& db, RowSource& source, const ImportOptions& options,
               const ImportProgress& progress, int64_t* rows, std::string* error);
// importCsv of a regular file in UTF-8 (an open descriptor), read part by part in each pass as
// it is needed, its bytes checked as UTF-8 as they are read (the message names the line and
// column of the first that are not). Should the file change between the passes, nothing is
// appended (kBadInput, "the file changed while it was imported").
int importCsvFile(engine::Database& db, int fd, const ImportOptions& options,
                  const ImportProgress& progress, int64_t* rows, std::string* error);
// The same with the header taken as named (header) or recognised (!header), strict.
int importCsv(engine::Database& db, std::string_view csv, bool header,
              const ImportProgress& progress, int64_t* rows, std::string* error);

}  // namespace tools
