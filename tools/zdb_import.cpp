// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Moving records in: a CSV file (or standard input) read in its encoding, checked whole and
// appended through the engine's bulk append, all or nothing.
#include "tools/zdb_import.h"
#include "tools/zdb_language.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/byte_order.h"
#include "engine/data_format.h"
#include "engine/errors.h"
#include "text/text.h"
#include "tools/zdb_commands.h"
#include "tools/zdb_csv_encoding.h"
#include "tools/zdb_csv_reader.h"
#include "tools/zdb_index_state.h"
#include "tools/zdb_json.h"
#include "tools/zdb_text.h"
#include "tools/zdb_values.h"

namespace tools {

using engine::FieldDescriptor;
using engine::FieldType;

namespace {

// Records per bulk append: large writes, and a count update (visible to other readers) every
// megabyte; the buffers of a batch are touched once each, which a small import feels.
constexpr int64_t kBatchBytes = 1 << 20;
// Texts converted together by a strict import.
constexpr size_t kWaitingTexts = 8192;

// The records the checking pass built, kept in an unnamed temporary file (beside the database,
// on the disk the records go to, else in /tmp) until the writing pass appends them: the CSV text
// is read, checked and converted once, and memory holds one batch whatever the size of the
// import. A batch is its records (recordSize bytes each, as appendRecords takes them) and then
// its memo and byte-set values, each as the record's place in the batch, the field and the
// length (three little-endian int32) and the value's bytes.
class RecordSpool {
  public:
    RecordSpool(std::string directory, size_t recordSize)
        : directory_(std::move(directory)), recordSize_(recordSize) {}
    ~RecordSpool() {
        if (fd_ >= 0) ::close(fd_);
    }
    RecordSpool(const RecordSpool&) = delete;
    RecordSpool& operator=(const RecordSpool&) = delete;

    int put(const std::vector<char>& records, int count, const std::string& aux) {
        if (fd_ < 0) {
            fd_ = ::open(directory_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
            if (fd_ < 0) fd_ = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
            if (fd_ < 0) return failure(errno);
        }
        const size_t bytes = static_cast<size_t>(count) * recordSize_;
        Batch batch{size_, count, bytes, aux.size()};
        if (int rc = write(records.data(), bytes)) return rc;
        if (int rc = write(aux.data(), aux.size())) return rc;
        batches_.push_back(batch);
        return 0;
    }
    size_t batches() const { return batches_.size(); }
    // Batch i into records (resized to its records) and aux; *count its records.
    int get(size_t i, std::vector<char>* records, int* count, std::string* aux) const {
        const Batch& b = batches_[i];
        records->resize(b.recordBytes);
        aux->resize(b.auxBytes);
        *count = b.count;
        if (int rc = read(b.offset, records->data(), b.recordBytes)) return rc;
        return read(b.offset + static_cast<int64_t>(b.recordBytes), aux->data(), b.auxBytes);
    }

  private:
    struct Batch {
        int64_t offset;
        int count;
        size_t recordBytes, auxBytes;
    };
    static int failure(int e) {
        return e == ENOSPC || e == EFBIG || e == EDQUOT ? engine::kDiskFull : engine::kCreateFailed;
    }
    int write(const char* data, size_t n) {
        for (size_t done = 0; done < n;) {
            ssize_t w = ::pwrite(fd_, data + done, n - done, size_);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return failure(w < 0 ? errno : ENOSPC);
            done += static_cast<size_t>(w);
            size_ += w;
        }
        return 0;
    }
    int read(int64_t offset, char* data, size_t n) const {
        for (size_t done = 0; done < n;) {
            ssize_t r = ::pread(fd_, data + done, n - done, offset + static_cast<int64_t>(done));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return engine::kFieldReadFailed;
            done += static_cast<size_t>(r);
        }
        return 0;
    }

    const std::string directory_;
    const size_t recordSize_;
    int fd_ = -1;
    int64_t size_ = 0;
    std::vector<Batch> batches_;
};

// UTF-8 texts to GBK in one conversion, straight into the output: all or nothing, as the caller
// reads the texts one by one (and says what is wrong) when any of them does not convert.
class TextsToGbk {
  public:
    TextsToGbk() : cd_(iconv_open("CP936", "UTF-8")) {}
    ~TextsToGbk() {
        if (ok()) iconv_close(cd_);
    }
    TextsToGbk(const TextsToGbk&) = delete;
    TextsToGbk& operator=(const TextsToGbk&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    bool convert(std::string_view utf8, std::string* gbk) {
        gbk->clear();
        return platform::utf8ToGbkExactly(utf8, gbk);
    }

  private:
    iconv_t cd_;
};

void putAux32(std::string* aux, int32_t v) {
    char b[4];
    engine::le::put32(b, v);
    aux->append(b, 4);
}

// The writing pass of importCsv, under the database lock: the spooled batches appended in turn,
// each batch's memo and byte-set values written into its records once they exist.
int appendPass(engine::Database& db, const RecordSpool& spool, int start,
               const ImportProgress& progress, size_t total, int64_t* rows) {
    std::vector<char> records;
    std::string aux;
    for (size_t i = 0; i < spool.batches(); ++i) {
        int count = 0;
        if (int rc = spool.get(i, &records, &count, &aux)) return rc;
        // The values go to the records just appended, which nobody else can move: the database
        // lock is held for the whole import.
        const int64_t first = start + *rows;
        if (int rc = db.appendRecords(records.data(), count)) return rc;
        *rows += count;
        for (size_t at = 0; at + 12 <= aux.size();) {
            const int32_t record = engine::le::get32(aux.data() + at);
            const int32_t field = engine::le::get32(aux.data() + at + 4);
            const size_t length = static_cast<uint32_t>(engine::le::get32(aux.data() + at + 8));
            db.currentRecord = static_cast<int>(first + record);
            if (int rc = db.writeField(field, aux.data() + at + 12, length)) return rc;
            at += 12 + length;
        }
        if (progress) progress(total / 2 + total / 2 * (i + 1) / spool.batches(), total);
    }
    if (progress) progress(total, total);
    return 0;
}

}  // namespace

int importCsv(engine::Database& db, std::string_view csv, bool header,
              const ImportProgress& progress, int64_t* rows, std::string* error) {
    ImportOptions options;
    options.header = header ? HeaderMode::Named : HeaderMode::Auto;
    return importCsv(db, csv, options, progress, rows, error);
}

namespace {

// A row of `values` values where there must be `width`: the header's columns or the fields.
std::string shapeProblem(const std::string& where, size_t values, size_t width, bool header) {
    const char* w = where.c_str();
    const bool one = values == 1;
    if (values > width)
        return header ? formatText(tr("%s: %zu values where the header has %zu columns"), w, values,
                                   width)
                      : formatText(tr("%s: %zu values where the file has %zu fields"), w, values,
                                   width);
    if (header)
        return one ? formatText(tr("%s: 1 value where the header has %zu columns (--fill leaves "
                                   "the missing fields empty)"),
                                w, width)
                   : formatText(tr("%s: %zu values where the header has %zu columns (--fill "
                                   "leaves the missing fields empty)"),
                                w, values, width);
    return one ? formatText(tr("%s: 1 value where the file has %zu fields (--fill leaves the "
                               "missing fields empty)"),
                            w, width)
               : formatText(tr("%s: %zu values where the file has %zu fields (--fill leaves the "
                               "missing fields empty)"),
                            w, values, width);
}

}  // namespace

const std::string& RowSource::rowProblem() const {
    static const std::string kNone;
    return kNone;
}

int importCsv(engine::Database& db, std::string_view csv, const ImportOptions& options,
              const ImportProgress& progress, int64_t* rows, std::string* error) {
    CsvRows source(csv, options.delimiter);
    return importRows(db, source, options, progress, rows, error);
}

int importRows(engine::Database& db, RowSource& check, const ImportOptions& options,
               const ImportProgress& progress, int64_t* rows, std::string* error) {
    *rows = 0;
    error->clear();
    const int fieldCount = db.fieldCount();
    if (fieldCount <= 0) return engine::kNotOpen;
    std::vector<std::string> fields;
    std::vector<int> columns;  // column -> field, -1 for a column read and ignored

    // Every problem is listed up to a limit, in the order of the file, and the rest counted; once
    // there is one, the rows are still checked but no longer spooled.
    int64_t problems = 0;
    auto problem = [&](const std::string& text) {
        if (static_cast<size_t>(problems++) < kListedProblems)
            *error += (error->empty() ? "" : "\n") + text;
    };
    // Whether every row so far had one column, which in a file for more fields says that its
    // fields are separated by another character.
    bool oneColumn = true, seen = false;
    std::string firstRow;
    auto finishProblems = [&]() {
        const int64_t more = problems - static_cast<int64_t>(kListedProblems);
        if (more > 0)
            *error += "\n" + (more == 1 ? std::string("and 1 more problem")
                                        : formatText(tr("and %lld more problems"),
                                                     static_cast<long long>(more)));
        if (seen && oneColumn && fieldCount > 1 && !check.inFieldOrder()) {
            const char d = options.delimiter;
            char other = 0;
            for (char c : {';', '|', ',', ':'})
                if (!other && c != d && firstRow.find(c) != std::string::npos) other = c;
            const std::string hint =
                d != '\t' && firstRow.find('\t') != std::string::npos
                    ? formatText(tr("every row has one column: the fields are probably not "
                                    "separated by \"%c\" but by tabs (--tsv)"),
                                 d)
                : other ? formatText(tr("every row has one column: the fields are probably not "
                                        "separated by \"%c\" but by \"%c\" (--delimiter \"%c\")"),
                                     d, other, other)
                        : formatText(tr("every row has one column: the fields are probably not "
                                        "separated by \"%c\""),
                                     d);
            *error += "\n" + hint;
        }
        return kBadInput;
    };

    // First pass: the mapping, the shape of every record and every value, and the records built
    // from them into the spool.
    CsvColumns layout;
    if (check.inFieldOrder()) {
        // JSON records: one text per field, no header.
    } else if (check.next(&fields)) {
        seen = true;
        oneColumn = fields.size() == 1;
        if (oneColumn) firstRow = fields[0];
        if (!csvColumns(db, fields, options.header, &layout, error)) {
            problems = 1;
            return finishProblems();
        }
        columns = layout.fields;
    } else if (options.header == HeaderMode::Named) {
        *error = check.error().empty() ? "the file has no header row" : check.error();
        return kBadInput;
    }
    if (!layout.headerRow) check.rewind();
    const bool header = layout.headerRow;
    ValueReader reader(options.lenient);
    // The width every row must have: the header's, else one column per field.
    const size_t width = header ? columns.size() : static_cast<size_t>(fieldCount);
    if (!header)
        for (int k = 0; k < fieldCount; ++k)
            columns.push_back(k);
    int64_t row = 0, deleted = 0;
    std::string value, reason;
    const int32_t recordSize = db.recordSize();
    const int batchRecords = static_cast<int>(std::max<int64_t>(1, kBatchBytes / recordSize));
    std::vector<char> batch(static_cast<size_t>(batchRecords) * static_cast<size_t>(recordSize));
    std::string aux;
    const std::string& path = db.path();
    const size_t slash = path.rfind('/');
    RecordSpool spool(slash == std::string::npos ? "." : path.substr(0, slash + 1),
                      static_cast<size_t>(recordSize));
    auto where = [](int64_t row, int64_t line) {
        return formatText(tr("row %lld (line %lld)"), static_cast<long long>(row),
                          static_cast<long long>(line));
    };
    auto refuse = [&](int64_t row, int64_t line, const FieldDescriptor& f, std::string_view text) {
        problem(refusedText(where(row, line) + ", ", f, text, reason));
    };
    // Strict reading converts the texts of a batch to GBK together, in one conversion instead of
    // one per text. Until then they wait here, and the refusals are listed in the order of the
    // file: the waiting texts (all before it) are settled before any other message.
    struct Waiting {
        int record, field;
        int64_t row, line;
        size_t end;  // where its text ends in waitingUtf8 (a zero byte follows)
    };
    std::vector<Waiting> waiting;
    std::string waitingUtf8, gbk;
    TextsToGbk toGbk;
    auto putValue = [&](int record, const FieldDescriptor& f, int field, std::string_view value) {
        char* at = batch.data() + static_cast<size_t>(record) * recordSize + f.offset;
        switch (f.type) {
            case FieldType::Bool:
                *at = (value.size() >= 2 && (value[0] || value[1])) ? 1 : 0;
                break;
            case FieldType::Memo:
            case FieldType::ByteSet:
                if (value.size() > (f.type == FieldType::Memo ? 1u : 0u)) {
                    putAux32(&aux, record);
                    putAux32(&aux, field);
                    putAux32(&aux, static_cast<int32_t>(value.size()));
                    aux.append(value);
                }
                break;
            default:  // Text and the numbers: their bytes as the record holds them
                std::memcpy(at, value.data(), std::min<size_t>(value.size(), f.size));
        }
    };
    // Converts the waiting texts into their records, listing each one refused.
    auto settle = [&]() {
        bool whole = toGbk.convert(waitingUtf8, &gbk);
        for (size_t i = 0, at = 0; whole && i < waiting.size(); ++i) {
            const size_t end = gbk.find('\0', at);
            const FieldDescriptor* f = db.fieldDescriptor(waiting[i].field);
            if (end == std::string::npos ||
                (f->type == FieldType::Text && end - at > static_cast<size_t>(f->size)))
                whole = false;
            at = end + 1;
        }
        size_t from = 0, at = 0;
        for (const Waiting& w : waiting) {
            const FieldDescriptor* f = db.fieldDescriptor(w.field);
            const std::string_view text(waitingUtf8.data() + from, w.end - from);
            from = w.end + 1;
            if (whole) {
                // The text's GBK and its closing zero, as strict reading makes it.
                const size_t end = gbk.find('\0', at);
                value.assign(gbk, at, end - at);
                value.push_back('\0');
                at = end + 1;
            } else if (value.clear(), !reader.read(*f, text, &value, &reason)) {
                refuse(w.row, w.line, *f, text);
                continue;
            }
            putValue(w.record, *f, w.field, value);
        }
        waiting.clear();
        waitingUtf8.clear();
    };
    int filled = 0;
    while (check.next(&fields)) {
        ++row;
        if (options.consumed && row % 65536 == 0) options.consumed(check.position());
        seen = true;
        oneColumn = oneColumn && fields.size() == 1;
        if (row == 1 && !header && fields.size() == 1) firstRow = fields[0];
        if (check.deletedRow() || (layout.dumpColumns && fields.size() > 2 && fields[2] == "yes")) {
            ++deleted;
            continue;
        }
        if (!check.rowProblem().empty()) {
            settle();
            problem(where(row, check.line()) + ": " + check.rowProblem());
            continue;
        }
        if (fields.size() > width || (fields.size() < width && !options.fill)) {
            settle();
            problem(shapeProblem(where(row, check.line()), fields.size(), width, header));
            continue;
        }
        fields.resize(width);  // --fill: the missing fields empty
        char* record = batch.data() + static_cast<size_t>(filled) * recordSize;
        std::memset(record, 0, static_cast<size_t>(recordSize));
        for (size_t k = 0; k < width; ++k) {
            if (columns[k] < 0) continue;
            const FieldDescriptor* f = db.fieldDescriptor(columns[k]);
            if (!options.lenient && toGbk.ok() &&
                (f->type == FieldType::Text || f->type == FieldType::Memo) &&
                fields[k].find('\0') == std::string::npos) {
                waitingUtf8 += fields[k];
                waiting.push_back({filled, columns[k], row, check.line(), waitingUtf8.size()});
                waitingUtf8.push_back('\0');
                continue;
            }
            value.clear();
            const int64_t before = reader.changed();
            if (!reader.read(*f, fields[k], &value, &reason)) {
                settle();
                refuse(row, check.line(), *f, fields[k]);
                continue;
            }
            if (reader.changed() != before && options.changedValue)
                options.changedValue(
                    changedText(where(row, check.line()) + ", ", *f, fields[k], value));
            putValue(filled, *f, columns[k], value);
        }
        if (waiting.size() >= kWaitingTexts) settle();
        if (problems > 0) {
            filled = 0;  // nothing is to be written: the records need not be kept
            aux.clear();
            continue;
        }
        if (++filled == batchRecords || aux.size() >= kBatchBytes) {
            settle();
            if (problems == 0)
                if (int rc = spool.put(batch, filled, aux)) return rc;
            filled = 0;
            aux.clear();
            if (progress) progress(check.position() / 2, check.size());
        }
    }
    if (options.changed) *options.changed = reader.changed();
    if (options.deleted) *options.deleted = deleted;
    settle();
    if (!check.error().empty()) problem(check.error());
    if (problems > 0) return finishProblems();
    if (filled > 0) {
        if (int rc = spool.put(batch, filled, aux)) return rc;
    }
    batch = {};
    aux = {};

    // Second pass: the spooled records in batches, all of them or none.
    if (int rc = db.lockDatabase()) return rc;
    int start = 0;
    int rc = db.recordCount(&start);
    // The indexes step aside while the records go in and are rebuilt once at the end, instead of
    // once per batch; nobody sees them meanwhile but through this open, which holds the lock.
    engine::IndexSet indexes = std::move(db.indexes());
    if (rc == 0) rc = appendPass(db, spool, start, progress, check.size(), rows);
    db.indexes() = std::move(indexes);
    if (rc == 0 && !db.indexes().empty()) rc = db.indexes().rebuild(db, usableCores());
    // One operation: a failure puts back every record, memo and index entry written since the
    // lock was taken. Should even that fail, the open refuses to write on, and what stays is
    // counted for the message.
    const int done = db.unlockDatabaseAfter(rc);
    if (done != 0) {
        int now = start;
        *rows = 0;
        // Inside a hold of the caller's, the putting back comes at its end.
        if (rc != 0 && db.writesRefused() && db.recordCount(&now) == 0 && now > start)
            *rows = now - start;
    }
    return done;
}

namespace {

// The CSV text as UTF-8 in an unnamed temporary file of this process, mapped for the two passes
// of the import. The source (a file, or standard input as "-") is read and converted in pieces
// that end at a line break (never inside a character in any of the encodings), so memory stays
// at a few pieces whatever the size of the file; the parts of the mapping already read are given
// back as the passes move on. A source that fits in one piece stays in memory instead. Mapping the
// source itself would save the copy, but a file that another process truncates while it is mapped
// kills the reader with SIGBUS; nobody else can reach the spool.
class SpooledCsv {
  public:
    ~SpooledCsv() {
        if (map_) ::munmap(map_, size_);
        if (fd_ >= 0) ::close(fd_);
    }

    // false with *error (without the path) when the source cannot be read or converted.
    bool open(const std::string& path, const char* encoding, const std::string& spoolDir,
              std::string* error) {
        int in = path == "-" ? ::dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            *error = std::strerror(errno);
            return false;
        }
        bool ok = spool(in, encoding, spoolDir, error);
        ::close(in);
        if (ok && size_ > 0) {
            void* m = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
            if (m == MAP_FAILED) {
                *error = "cannot map the spooled text: " + std::string(std::strerror(errno));
                return false;
            }
            map_ = static_cast<char*>(m);
            ::madvise(map_, size_, MADV_SEQUENTIAL);
        }
        return ok;
    }
    std::string_view text() const {
        return map_ ? std::string_view(map_, size_) : std::string_view(held_);
    }
    // The text before `offset` is not needed again in this pass: its pages leave the process.
    void release(size_t offset) {
        const size_t page = size_t(::sysconf(_SC_PAGESIZE));
        const size_t upTo = std::min(offset, size_) / page * page;
        if (map_ && upTo > 0) ::madvise(map_, upTo, MADV_DONTNEED);
    }

  private:
    static constexpr size_t kPiece = size_t(4) << 20;

    bool spool(int in, const char* encoding, const std::string& dir, std::string* error) {
        fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ < 0) fd_ = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            *error = "cannot make a temporary file: " + std::string(std::strerror(errno));
            return false;
        }
        std::string piece, utf8;
        int64_t linesBefore = 0;
        bool end = false;
        // A smaller file takes a piece of its own size (and a byte to see its end).
        struct stat st {};
        const size_t pieceSize = ::fstat(in, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
                                         size_t(st.st_size) < kPiece
                                     ? size_t(st.st_size) + 1
                                     : kPiece;
        while (!end) {
            // Fill the piece, then cut it after its last line break (all of it at the end).
            size_t have = piece.size();
            piece.resize(pieceSize);
            while (have < pieceSize) {
                ssize_t n = ::read(in, piece.data() + have, pieceSize - have);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    *error = std::strerror(errno);
                    return false;
                }
                if (n == 0) {
                    end = true;
                    break;
                }
                have += size_t(n);
            }
            piece.resize(have);
            size_t cut = end ? have : piece.rfind('\n');
            cut = cut == std::string::npos ? have : (end ? have : cut + 1);
            const std::string_view part(piece.data(), cut);
            if (end && size_ == 0 && encoding && encoding == std::string_view("UTF-8") &&
                validUtf8Prefix(part) == part.size()) {
                held_ = std::move(piece);  // all of it in one piece, and UTF-8 already
                return true;
            }
            if (!decodeCsv(part, encoding, &utf8, error)) {
                *error = laterLine(*error, linesBefore);
                return false;
            }
            if (end && size_ == 0) {
                // All of it came in one piece: it stays in memory, at no more than a piece's size.
                held_ = std::move(utf8);
                return true;
            }
            for (size_t at = part.find('\n'); at != std::string_view::npos;
                 at = part.find('\n', at + 1))
                ++linesBefore;
            for (size_t done = 0; done < utf8.size();) {
                ssize_t n = ::pwrite(fd_, utf8.data() + done, utf8.size() - done, off_t(size_));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    *error = "cannot keep the text in a temporary file: " +
                             std::string(std::strerror(n < 0 ? errno : ENOSPC));
                    return false;
                }
                done += size_t(n);
                size_ += size_t(n);
            }
            piece.erase(0, cut);
        }
        return true;
    }

    // A conversion's message names the line within its piece; this names it in the file.
    static std::string laterLine(const std::string& message, int64_t linesBefore) {
        long long line = 0;
        const char* digits = message.c_str() + 5;
        auto [end, ec] = std::from_chars(digits, message.c_str() + message.size(), line);
        if (message.rfind("line ", 0) != 0 || ec != std::errc()) return message;
        return "line " + std::to_string(line + linesBefore) + std::string(end);
    }

    int fd_ = -1;
    char* map_ = nullptr;
    size_t size_ = 0;
    std::string held_;  // the text of a source that fits in one piece, kept out of the spool
};

// Below this a bar would only flash by.
constexpr size_t kLargeImport = 1 << 20;

// A bar on stderr, only when a person watches it.
class ProgressBar {
  public:
    explicit ProgressBar(size_t bytes)
        : shown_(bytes >= kLargeImport && isatty(STDERR_FILENO) && isatty(STDOUT_FILENO)) {}
    void update(size_t done, size_t total) {
        if (!shown_ || total == 0) return;
        int percent = static_cast<int>(done * 100 / total);
        if (percent == last_) return;
        last_ = percent;
        constexpr int kWidth = 40;
        int filled = percent * kWidth / 100;
        std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled,
                     "########################################", kWidth - filled, "", percent);
        std::fflush(stderr);
    }
    void finish() {
        if (shown_ && last_ >= 0) std::fprintf(stderr, "\n");
    }

  private:
    bool shown_;
    int last_ = -1;
};

}  // namespace

namespace {

// The changes lenient reading made, kept in an unnamed temporary file until the import is done
// (a large import may change millions of values), then listed on stderr.
class ChangeList {
  public:
    ~ChangeList() {
        if (file_) std::fclose(file_);
    }
    void add(const std::string& change) {
        if (!file_) file_ = std::tmpfile();
        if (file_) std::fprintf(file_, "zdb: %s\n", messageText(change).c_str());
    }
    void print() {
        if (!file_) return;
        std::rewind(file_);
        char buffer[1 << 14];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
            std::fwrite(buffer, 1, n, stderr);
    }

  private:
    FILE* file_ = nullptr;
};

// A refused import's problems on stderr, a line each, naming the file.
int refusedImport(const std::string& file, const std::string& problems) {
    if (problems.find('\n') == std::string::npos)
        return failure(file + ": " + problems + tr("; nothing imported"));
    for (size_t at = 0, end; at < problems.size(); at = end + 1) {
        end = std::min(problems.find('\n', at), problems.size());
        failure(file + ": " + problems.substr(at, end - at));
    }
    return failure(file + ": " + tr("nothing imported"));
}

}  // namespace

int importCommand(const Args& args) {
    if (args.positional.size() != 2) return usage(tr("import takes PATH FILE"), kImportUsage);
    if (args.has("--header") && args.has("--no-header"))
        return usage(tr("--header and --no-header exclude each other"), kImportUsage);
    const bool json = args.has("--json"), jsonLines = args.has("--jsonl");
    if (json && jsonLines) return usage(tr("--json and --jsonl exclude each other"), kImportUsage);
    if ((json || jsonLines) &&
        (args.value("--encoding") || args.value("--delimiter") || args.has("--tsv") ||
         args.has("--header") || args.has("--no-header")))
        return usage(
            tr("JSON is UTF-8 and names its fields: --encoding, --delimiter, --tsv and the "
               "header options are for CSV"),
            kImportUsage);
    const char* encoding =
        args.value("--encoding") ? csvEncoding(*args.value("--encoding")) : "UTF-8";
    if (!encoding) return usage(tr("--encoding takes utf-8, gbk or gb18030"), kImportUsage);
    char delimiter = ',';
    std::string error;
    if (!delimiterOption(args, &delimiter, &error)) return usage(error, kImportUsage);
    // The file is checked whole in its encoding before anything is read from it: a GBK file read
    // as UTF-8 would otherwise store its texts as question marks.
    SpooledCsv file;
    const std::string& dbPath = args.positional[0];
    const size_t slash = dbPath.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : dbPath.substr(0, slash + 1);
    if (!file.open(args.positional[1], encoding, dir, &error))
        return failure(args.positional[1] + ": " + error + tr("; nothing imported"));
    const std::string_view text = file.text();
    ImportOptions options;
    options.header = args.has("--header")      ? HeaderMode::Named
                     : args.has("--no-header") ? HeaderMode::Data
                                               : HeaderMode::Auto;
    options.lenient = args.has("--lenient");
    options.fill = args.has("--fill");
    options.delimiter = delimiter;
    int64_t changed = 0, deleted = 0;
    options.changed = &changed;
    options.deleted = &deleted;
    ChangeList changes;
    options.changedValue = [&changes](const std::string& change) { changes.add(change); };
    options.consumed = [&file](size_t offset) { file.release(offset); };
    Session s;
    if (int rc = s.open(args.positional[0], false, args)) return engineFailure(rc);
    IndexUpkeep upkeep(s.db());
    if (int rc = upkeep.begin()) return engineFailure(rc);
    ProgressBar bar(text.size());
    int64_t rows = 0;
    CsvRows csvRows(text, delimiter);
    JsonRows jsonRows(s.db(), text, jsonLines, options.fill);
    RowSource& source = json || jsonLines ? static_cast<RowSource&>(jsonRows) : csvRows;
    int rc = importRows(
        s.db(), source, options, [&](size_t done, size_t total) { bar.update(done, total); }, &rows,
        &error);
    bar.finish();
    if (rc == kBadInput) return refusedImport(args.positional[1], error);
    // The end of the hold the index upkeep took: only then is what the import wrote put back.
    if (rc && rows == 0 && upkeep.release() != 0 && s.db().writesRefused())
        return engineFailure(rc, tr("the imported rows could not be taken back yet"));
    if (rc && rows > 0)
        return engineFailure(rc, std::to_string(rows) + " imported rows could not be taken back");
    if (rc) return engineFailure(rc, tr("nothing imported"));
    if (int rc = upkeep.commit()) return engineFailure(rc, tr("nothing imported"));
    std::printf("%lld\n", static_cast<long long>(rows));
    changes.print();
    if (changed) std::fprintf(stderr, "%s\n", terminalText(changedNote(changed)).c_str());
    if (deleted)
        std::fprintf(
            stderr, "zdb: %s\n",
            terminalText(deleted == 1 ? std::string("1 record marked deleted was left out")
                                      : formatText(tr("%lld records marked deleted were left out"),
                                                   static_cast<long long>(deleted)))
                .c_str());
    return kExitOk;
}

}  // namespace tools
