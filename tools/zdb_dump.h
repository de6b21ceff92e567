// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// What dump and find print: the records in the forms of dump (the list window's texts, or the
// exact values as CSV or JSON), and the output they are written to.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/database.h"
#include "engine/record_cursor.h"
#include "tools/zdb_csv_encoding.h"
#include "tools/zdb_language.h"
#include "tools/zdb_record_format.h"
#include "tools/zdb_session.h"
#include "tools/zdb_text.h"

namespace tools {

// Writes out in large pieces; a failed write (a closed pipe, a full disk) is reported once. The
// text is built in UTF-8 and written as is (JSON, CSV), in the terminal's code set (the lines a
// person reads), or in a CSV encoding, which refuses a character it has no code for.
class Output {
  public:
    enum class Form { Utf8, Terminal, Encoded };
    explicit Output(FILE* f, Form form = Form::Utf8, const char* encoding = nullptr)
        : f_(f), form_(form), encoding_(encoding) {
        if (form_ == Form::Terminal && localeIsUtf8()) form_ = Form::Utf8;
        if (form_ == Form::Encoded && (!encoding_ || encoding_ == std::string_view("UTF-8")))
            form_ = Form::Utf8;
    }
    ~Output() { flush(); }
    std::string& buffer() { return buf_; }
    // Writes what the buffer holds and then `text`, straight from where it is (UTF-8 output) in
    // one write, or through the buffer (the other forms); may empty text.
    void put(std::string& text) {
        if (form_ != Form::Utf8) {
            buf_.append(text);
            maybeFlush();
            return;
        }
        if (!flush()) return;
        std::string_view bytes = text;
        const int fd = fileno(f_);
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                lost(n < 0 ? errno : EIO);
                return;
            }
            bytes.remove_prefix(size_t(n));
        }
    }
    void maybeFlush() {
        if (buf_.size() >= (1 << 16)) flush();
    }
    bool flush() {
        const std::string* bytes = &buf_;
        std::string converted;
        if (form_ == Form::Terminal) {
            converted = terminalText(buf_);
            bytes = &converted;
        } else if (form_ == Form::Encoded && !failed_ && !buf_.empty()) {
            std::string error;
            if (!encodeCsv(buf_, encoding_, &converted, &error)) {
                std::fprintf(stderr, "zdb: %s\n", messageText(error).c_str());
                failed_ = reported_ = true;
            }
            bytes = &converted;
        }
        if (!bytes->empty() && std::fwrite(bytes->data(), 1, bytes->size(), f_) != bytes->size())
            lost(errno);
        buf_.clear();
        if (std::fflush(f_) != 0) lost(errno);
        return !failed_;
    }
    // The exit code of a command whose output this is: a lost write is a failure, with the
    // system's reason.
    int finish() {
        if (flush()) return kExitOk;
        if (!reported_)
            std::fprintf(stderr, "zdb: %s%s%s\n", tr("cannot write the output"), error_ ? ": " : "",
                         error_ ? systemMessage(error_).c_str() : "");
        reported_ = true;
        return kExitFailed;
    }

  private:
    void lost(int error) {
        if (!failed_) error_ = error;
        failed_ = true;
    }

    FILE* f_;
    Form form_;
    const char* encoding_;
    std::string buf_;
    bool failed_ = false;
    bool reported_ = false;  // the failure was explained already
    int error_ = 0;
};

// The forms of dump's records.
enum class DumpForm { Table, Csv, Json, JsonLines };

// How a command prints records as dump does: the form, the CSV encoding and delimiter, and
// whether JSON records carry the list window's texts (cells) beside the exact values.
struct DumpOptions {
    DumpForm form = DumpForm::Table;
    const char* encoding = "UTF-8";
    char delimiter = ',';
    bool cells = true;
    int threads = 1;  // formatting threads (the CSV and JSON forms)
};

// The cores this process may run on (sched_getaffinity), at least 1: the threads of bulk work
// unless --threads says otherwise.
int usableCores();

// --threads N of a bulk command: *threads is N, or usableCores() without the option. -1 when the
// command goes on, else the exit code of the usage problem (on stderr).
int threadsOption(const Args& args, const char* usageLine, int* threads);

// --json, --jsonl, --csv, --encoding, --delimiter, --tsv, --no-cells and --threads of a command
// that prints records as dump does (each only where the command takes it). -1 when the command goes
// on with *options, else the exit code of the usage problem (on stderr).
int dumpFormOptions(const Args& args, const char* usageLine, DumpOptions* options);

// Prints records in a dump form: the header, each record the cursor handed out last, and the
// end. The exact values are formatted many records at a time.
class DumpPrinter {
  public:
    // gather: the output stays in memory until finish() (for a command that holds a lock while it
    // reads and lets it go before it writes, so that a slow reader of the output holds up no one).
    DumpPrinter(engine::Database& db, const DumpOptions& options, bool gather = false);
    ~DumpPrinter();
    DumpPrinter(const DumpPrinter&) = delete;
    DumpPrinter& operator=(const DumpPrinter&) = delete;

    void begin();
    // The record cursor.next() handed out last (row 0-based). Returns 0 or the read's code.
    int add(engine::RecordCursor& cursor, const unsigned char* record, int64_t row);
    // Every record the cursor has left, read a chunk at a time straight into the formatting
    // where the form and the fields allow, else one by one. Returns 0 or the read's code; *row
    // (0-based) comes in as the cursor's first row and goes out as the row after the last record
    // taken (where a read failed).
    int addAll(engine::RecordCursor& cursor, int64_t* row);
    // Writes what is gathered (before a failure is reported, so that what was read is shown).
    void flush();
    // The end of the output; the exit code (a lost write is a failure).
    int finish();

  private:
    engine::Database& db_;
    DumpForm form_;
    char delimiter_;
    bool gather_;
    Output out_;
    RecordFormatter format_;
    RecordFormatter::Sink sink_;
    std::vector<std::string> values_, cells_;
};

}  // namespace tools
