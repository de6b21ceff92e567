// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "tools/zdb_dump.h"

#include <sched.h>

#include "text/text.h"
#include "tools/zdb_csv_reader.h"
#include "tools/zdb_csv_writer.h"
#include "tools/zdb_values.h"

namespace tools {

namespace {

// Csv maps to Encoded even when the encoding is "UTF-8"; Output's constructor then turns that into
// Utf8, so put() can write the formatted text without copying it through the buffer.
Output::Form outputForm(DumpForm form) {
    switch (form) {
        case DumpForm::Json:
        case DumpForm::JsonLines:
            return Output::Form::Utf8;
        case DumpForm::Csv:
            return Output::Form::Encoded;
        default:
            return Output::Form::Terminal;
    }
}

}  // namespace

int usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The call also fails when the kernel's CPU mask is wider than cpu_set_t, which holds 1024
    // CPUs; bulk work then runs on one thread.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(CPU_COUNT(&set), 1);
}

int threadsOption(const Args& args, const char* usageLine, int* threads) {
    *threads = usableCores();
    long long n = 0;
    if (const std::string* v = args.value("--threads")) {
        if (!parseNumber(*v, 1, 1024, &n))
            return usage(tr("--threads takes a number from 1 to 1024"), usageLine);
        *threads = static_cast<int>(n);
    }
    // Callers tell "go on" from an exit code by testing for code >= 0, so no exit code may be
    // negative.
    return -1;
}

int dumpFormOptions(const Args& args, const char* usageLine, DumpOptions* options) {
    if (int code = threadsOption(args, usageLine, &options->threads); code >= 0) return code;
    const bool jsonLines = args.has("--jsonl");
    // --jsonl counts as json here, so the checks below against --csv, --encoding and --no-cells
    // cover both JSON forms.
    const bool json = args.has("--json") || jsonLines, csv = args.has("--csv");
    if (args.has("--json") && jsonLines)
        return usage(tr("--json and --jsonl exclude each other"), usageLine);
    if (json && csv) return usage(tr("--json and --csv exclude each other"), usageLine);
    const std::string* name = args.value("--encoding");
    if (name && !csv)
        return usage(
            tr("--encoding is for --csv (JSON is UTF-8, the plain dump follows the locale)"),
            usageLine);
    options->encoding = name ? csvEncoding(*name) : "UTF-8";
    // csvEncoding gives null for a name it does not take; past this check options->encoding is
    // never null.
    if (!options->encoding) return usage(tr("--encoding takes utf-8, gbk or gb18030"), usageLine);
    std::string error;
    if (!delimiterOption(args, &options->delimiter, &error)) return usage(error, usageLine);
    if ((args.value("--delimiter") || args.has("--tsv")) && !csv)
        return usage(tr("--delimiter and --tsv are for --csv"), usageLine);
    if (args.has("--no-cells") && !json)
        return usage(tr("--no-cells is for --json and --jsonl"), usageLine);
    options->cells = !args.has("--no-cells");
    // jsonLines is tested first because json is true for --jsonl as well: the other order would
    // print --jsonl as one Json document.
    options->form = jsonLines ? DumpForm::JsonLines
                    : json    ? DumpForm::Json
                    : csv     ? DumpForm::Csv
                              : DumpForm::Table;
    return -1;
}

// The Table form gets a formatter set up as DumpCsv too, but add(), addAll() and flush() pass it
// by. The sink captures this, so the object must stay where it was made; copying is deleted for
// that.
DumpPrinter::DumpPrinter(engine::Database& db, const DumpOptions& options, bool gather)
    : db_(db),
      form_(options.form),
      delimiter_(options.delimiter),
      gather_(gather),
      out_(stdout, outputForm(options.form), options.encoding),
      format_(db,
              options.form == DumpForm::JsonLines ? RecordFormatter::Form::DumpJsonLines
              : options.form == DumpForm::Json    ? RecordFormatter::Form::DumpJson
                                                  : RecordFormatter::Form::DumpCsv,
              options.delimiter, options.cells, options.threads) {
    // Each gathering's text goes out from its own buffer, or stays in memory until finish().
    if (gather_)
        sink_ = [this](std::string& text) { out_.buffer() += text; };
    else
        sink_ = [this](std::string& text) { out_.put(text); };
}

DumpPrinter::~DumpPrinter() = default;

// The header stays in the buffer for now. It still comes out ahead of the records, since put()
// writes the buffer before the text it is given, or appends that text behind it.
void DumpPrinter::begin() {
    std::string& o = out_.buffer();
    const int fields = db_.fieldCount();
    std::vector<std::string> names;
    for (int i = 0; i < fields; ++i)
        names.push_back(platform::gbkToUtf8(db_.fieldDescriptor(i)->name));
    if (form_ == DumpForm::JsonLines) {
        // One record a line and nothing else: the fields are in every record's values.
    } else if (form_ == DumpForm::Json) {
        o += "{\"fields\":[";
        for (int i = 0; i < fields; ++i) {
            const engine::FieldDescriptor* f = db_.fieldDescriptor(i);
            o += std::string(i ? "," : "") + "{\"name\":" + jsonString(names[i]) +
                 ",\"type\":" + jsonString(typeName(f->type)) +
                 ",\"size\":" + std::to_string(f->size) + "}";
        }
        o += "],\"records\":[";
    } else if (form_ == DumpForm::Csv) {
        std::vector<std::string> head = dumpColumnNames(db_);
        head.insert(head.end(), names.begin(), names.end());
        appendCsvRecord(head, &o, delimiter_);
    } else {
        // These three columns must match cells_[0] to cells_[2] in add().
        o += "row\tid\tdeleted";
        for (const std::string& n : names)
            o += "\t" + terminalCell(n);
        o += "\n";
    }
}

// In the forms other than Table the record may stay gathered in format_ after this returns, until
// a later pass or flush(). Table reads the values through the cursor and leaves record unused, so
// the cursor must still stand on that record.
int DumpPrinter::add(engine::RecordCursor& cursor, const unsigned char* record, int64_t row) {
    if (form_ != DumpForm::Table) {
        const int rc = format_.add(cursor, record, row);
        if (rc == 0 && format_.ready()) format_.pass(sink_);
        return rc;
    }
    engine::RecordId id = 0;
    if (int rc = cursor.recordValues(&id, &values_)) return rc;
    const int fields = db_.fieldCount();
    cells_.resize(static_cast<size_t>(fields) + 3);
    // Rows are shown from 1: row 0 prints as 1. A deleted record keeps its negative id in the next
    // cell, so id -7 prints as "-7" and "yes".
    cells_[0] = std::to_string(row + 1);
    cells_[1] = std::to_string(id);
    cells_[2] = id < 0 ? "yes" : "no";
    for (int i = 0; i < fields; ++i)
        cells_[static_cast<size_t>(i) + 3] = fieldText(db_.fieldDescriptor(i)->type, values_[i]);
    std::string& o = out_.buffer();
    for (size_t i = 0; i < cells_.size(); ++i)
        o += (i ? "\t" : "") + terminalCell(cells_[i]);
    o += "\n";
    // When gathering, the buffer grows with the whole dump; otherwise it is written out once it
    // reaches 64 KiB.
    if (!gather_) out_.maybeFlush();
    return 0;
}

int DumpPrinter::addAll(engine::RecordCursor& cursor, int64_t* row) {
    if (form_ != DumpForm::Table && format_.takesChunks()) {
        for (bool more = true; more;) {
            // A failed read returns at once and leaves earlier records in format_; the caller's
            // flush() brings them out.
            if (int rc = format_.addChunk(cursor, &more, row)) return rc;
            if (format_.ready()) format_.pass(sink_);
        }
        return 0;
    }
    for (;;) {
        const unsigned char* record = nullptr;
        if (int rc = cursor.next(&record, row)) return rc;
        if (!record) return 0;
        if (int rc = add(cursor, record, *row)) return rc;
        // Counted up after add() succeeds, so when add() fails *row is still the row of the record
        // that failed.
        ++*row;
    }
}

void DumpPrinter::flush() {
    // write() takes what is left even if ready() never became true for it, as with the last,
    // partly filled gathering.
    if (form_ != DumpForm::Table) format_.write(sink_);
    if (!gather_) out_.maybeFlush();
}

int DumpPrinter::finish() {
    flush();
    // Closes the array and object begin() opened, so it must follow the flush of the last records
    // and be added once. With no records the document ends in "records":[]}.
    if (form_ == DumpForm::Json) out_.buffer() += "]}\n";
    return out_.finish();
}

}  // namespace tools
