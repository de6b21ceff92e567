// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Moving records in: a CSV file (or standard input) read in its encoding, checked whole and
// appended through the engine's bulk append, all or nothing. The rows of a CSV text are read,
// checked and converted on several threads, in parts cut at row ends, and taken back in order.
#include "tools/zdb_import.h"
#include "tools/zdb_language.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/byte_order.h"
#include "engine/data_format.h"
#include "engine/errors.h"
#include "text/text.h"
#include "tools/zdb_commands.h"
#include "tools/zdb_csv_encoding.h"
#include "tools/zdb_csv_reader.h"
#include "tools/zdb_dump.h"
#include "tools/zdb_index_state.h"
#include "tools/zdb_json.h"
#include "tools/zdb_text.h"
#include "tools/zdb_values.h"

namespace tools {

using engine::FieldDescriptor;
using engine::FieldType;

namespace {

// Records per bulk append of a source read on one thread (JSON): large writes, and the buffers of
// a batch touched once each, which a small import feels.
constexpr int64_t kBatchBytes = 1 << 20;
// Texts converted together by a strict import.
constexpr size_t kWaitingTexts = 8192;
// A part of a CSV text that one thread reads: about this many bytes, and no more rows than make
// kPartRecordBytes of records (rows of a few bytes into wide records), cut after a line end
// outside quotes.
constexpr size_t kPartBytes = 128 << 10;
constexpr size_t kPartRecordBytes = 512 << 10;
// Parts read or waiting to be written at once, whatever the number of threads: what bounds the
// memory of an import.
constexpr size_t kMostParts = 32;

// A problem or a lenient change that reading a stretch of rows found, numbered within the
// stretch; the import numbers it in the file once it knows the rows and lines before.
struct Note {
    enum Kind { Refused, Changed, RowProblem, Shape, ReaderError } kind;
    int64_t row, line;
    std::string text;   // Refused, Changed: the message after "row 3 (line 4), "; RowProblem: the
                        // source's words; ReaderError: the reader's message ("line 3: ...")
    size_t values = 0;  // Shape: the row's values
};

// What every stretch of rows of one import is read with.
struct RowPlan {
    std::vector<int> columns;                    // column -> field, -1: ignored
    std::vector<const FieldDescriptor*> fields;  // by column, nullptr: ignored
    size_t width = 0;                            // the values every row must have
    bool header = false, dumpColumns = false, lenient = false, fill = false;
    size_t recordSize = 0;
};

void putAux32(std::string* aux, int32_t v) {
    char b[4];
    engine::le::put32(b, v);
    aux->append(b, 4);
}

// Bytes that are not cleared before they are written over (pages untouched until then).
struct ReadBuffer {
    std::unique_ptr<char[]> bytes;
    size_t size = 0, capacity = 0;
    // Room for n bytes, the first `size` kept.
    void reserve(size_t n) {
        if (n <= capacity) return;
        n = std::max(n, capacity * 2);
        std::unique_ptr<char[]> more(new char[n]);
        if (size) std::memcpy(more.get(), bytes.get(), size);
        bytes = std::move(more);
        capacity = n;
    }
    std::string_view view() const { return {bytes.get(), size}; }
};

// Reads rows of a source into records: every value checked and converted, the problems and the
// changes noted in the order of the rows. keep: the records are built (else only checked).
// A stretch's memo and byte-set values (aux) go as the record's place in the stretch, the field
// and the length (three little-endian int32) and the value's bytes, in record and column order.
class RowBuilder {
  public:
    RowBuilder(const RowPlan& plan, bool keep) : plan_(plan), reader_(plan.lenient) {
        setKeep(keep);
        // Room for a part's records, touched only as they are built: no copies as they grow.
        records.reserve(kPartRecordBytes + plan.recordSize);
    }
    // keep: the records are built, and the changes are not noted (the first pass did).
    void setKeep(bool keep) { keep_ = keep, noteChanges_ = !keep; }
    // No text of the source holds a zero byte (which the texts converted together cannot).
    void setZeroFree(bool free) { zeroFree_ = free; }

    // One row of the source; false at its end.
    bool row(RowSource& source);
    // The end of a stretch: the waiting texts converted, the records' values in order and the
    // source's error noted.
    void finish(RowSource& source);
    // Empties the output (records, values, notes) and keeps the counts.
    void takeOutput() {
        count = 0;
        aux.clear();
        auxAt_.clear();
        notes.clear();
        unnoted = 0;
    }
    void reset() {
        takeOutput();
        rows = deleted = problems = 0;
        oneColumn = true;
        firstRow.clear();
        stopped = false;
        changedBefore_ = reader_.changed();
    }
    // Enough output for one batch of a source read on one thread.
    bool full() const {
        return int64_t(count + 1) * int64_t(plan_.recordSize) > kBatchBytes ||
               int64_t(aux.size()) >= kBatchBytes || notes.size() >= kWaitingTexts;
    }
    int64_t changed() const { return reader_.changed() - changedBefore_; }

    ReadBuffer records;  // count records of plan.recordSize bytes
    int count = 0;
    std::string aux;
    std::vector<Note> notes;
    int64_t rows = 0, deleted = 0, problems = 0;
    int64_t unnoted = 0;    // problems of the output past the kListedProblems noted
    bool oneColumn = true;  // every row had one column
    std::string firstRow;   // the value of the first row when it had one column
    bool stopped = false;   // the source failed (malformed): no rows after it are read

  private:
    struct Waiting {
        int record;
        size_t column;
        int64_t row, line;
        size_t end;  // where its text ends in waitingUtf8_ (a zero byte follows)
    };
    struct AuxValue {
        int record;
        size_t column, from, to;  // in aux
    };
    void note(Note::Kind kind, int64_t row, int64_t line, std::string text, size_t values = 0) {
        if (kind != Note::Changed && problems++ >= int64_t(kListedProblems)) {
            ++unnoted;
            return;
        }
        notes.push_back({kind, row, line, std::move(text), values});
    }
    void refuse(int64_t row, int64_t line, const FieldDescriptor& f, std::string_view text) {
        note(Note::Refused, row, line, refusedText("", f, text, reason_));
    }
    void put(int record, size_t column, std::string_view value);
    void settle();
    char* record(int i) { return records.bytes.get() + size_t(i) * plan_.recordSize; }

    const RowPlan& plan_;
    bool keep_ = false, noteChanges_ = true, zeroFree_ = false;
    ValueReader reader_;
    int64_t changedBefore_ = 0;
    std::vector<std::string_view> fields_;
    std::string value_, reason_, waitingUtf8_, gbk_, sorted_;
    std::vector<Waiting> waiting_;
    std::vector<size_t> gbkEnds_;  // where each waiting text's GBK ends in gbk_
    std::vector<AuxValue> auxAt_;
};

void RowBuilder::put(int rec, size_t column, std::string_view value) {
    const FieldDescriptor& f = *plan_.fields[column];
    char* at = record(rec) + f.offset;
    switch (f.type) {
        case FieldType::Bool:
            *at = (value.size() >= 2 && (value[0] || value[1])) ? 1 : 0;
            break;
        case FieldType::Memo:
        case FieldType::ByteSet:
            if (value.size() > (f.type == FieldType::Memo ? 1u : 0u)) {
                const size_t from = aux.size();
                putAux32(&aux, rec);
                putAux32(&aux, plan_.columns[column]);
                putAux32(&aux, static_cast<int32_t>(value.size()));
                aux.append(value);
                auxAt_.push_back({rec, column, from, aux.size()});
            }
            break;
        default:  // Text and the numbers: their bytes as the record holds them
            std::memcpy(at, value.data(), std::min<size_t>(value.size(), f.size));
    }
}

// Strict reading converts the texts of a stretch to GBK together, in one conversion instead of
// one per text. Until then they wait, and the refusals are noted in the order of the file: the
// waiting texts (all before it) are settled before any other note.
void RowBuilder::settle() {
    gbk_.clear();
    bool whole = platform::utf8ToGbkExactly(waitingUtf8_, &gbk_);
    gbkEnds_.clear();
    for (size_t i = 0, at = 0; whole && i < waiting_.size(); ++i) {
        const size_t end = gbk_.find('\0', at);
        const FieldDescriptor* f = plan_.fields[waiting_[i].column];
        if (end == std::string::npos ||
            (f->type == FieldType::Text && end - at > static_cast<size_t>(f->size)))
            whole = false;
        gbkEnds_.push_back(end);
        at = end + 1;
    }
    size_t from = 0, at = 0;
    for (size_t i = 0; i < waiting_.size(); ++i) {
        const Waiting& w = waiting_[i];
        const FieldDescriptor* f = plan_.fields[w.column];
        const std::string_view text(waitingUtf8_.data() + from, w.end - from);
        from = w.end + 1;
        if (whole) {
            // The text's GBK and its closing zero, as strict reading makes it.
            const size_t end = gbkEnds_[i];
            put(w.record, w.column, std::string_view(gbk_.data() + at, end + 1 - at));
            at = end + 1;
            continue;
        }
        if (value_.clear(), !reader_.read(*f, text, &value_, &reason_)) {
            refuse(w.row, w.line, *f, text);
            continue;
        }
        put(w.record, w.column, value_);
    }
    waiting_.clear();
    waitingUtf8_.clear();
}

bool RowBuilder::row(RowSource& source) {
    if (!source.nextViews(&fields_)) {
        stopped = !source.error().empty();
        return false;
    }
    ++rows;
    const int64_t line = source.line();
    oneColumn = oneColumn && fields_.size() == 1;
    if (rows == 1 && fields_.size() == 1) firstRow = fields_[0];
    if (source.deletedRow() || (plan_.dumpColumns && fields_.size() > 2 && fields_[2] == "yes")) {
        ++deleted;
        return true;
    }
    if (!source.rowProblem().empty()) {
        settle();
        note(Note::RowProblem, rows, line, source.rowProblem());
        return true;
    }
    const size_t width = plan_.width;
    if (fields_.size() > width || (fields_.size() < width && !plan_.fill)) {
        settle();
        note(Note::Shape, rows, line, {}, fields_.size());
        return true;
    }
    fields_.resize(width);  // --fill: the missing fields empty
    const size_t bytes = size_t(count + 1) * plan_.recordSize;
    records.size = size_t(count) * plan_.recordSize;
    records.reserve(bytes);
    std::memset(record(count), 0, plan_.recordSize);
    for (size_t k = 0; k < width; ++k) {
        const FieldDescriptor* f = plan_.fields[k];
        if (!f) continue;
        const std::string_view text = fields_[k];
        if (!plan_.lenient && (f->type == FieldType::Text || f->type == FieldType::Memo) &&
            (zeroFree_ || text.find('\0') == std::string_view::npos)) {
            waitingUtf8_ += text;
            waiting_.push_back({count, k, rows, line, waitingUtf8_.size()});
            waitingUtf8_.push_back('\0');
            continue;
        }
        value_.clear();
        const int64_t before = reader_.changed();
        if (!reader_.read(*f, text, &value_, &reason_)) {
            settle();
            refuse(rows, line, *f, text);
            continue;
        }
        if (noteChanges_ && reader_.changed() != before)
            note(Note::Changed, rows, line, changedText("", *f, text, value_));
        put(count, k, value_);
    }
    if (waiting_.size() >= kWaitingTexts) settle();
    if (problems > 0 || !keep_) {
        // Nothing of it is to be written: the record need not be kept (the texts still waiting
        // go into records that stay allocated and are not written).
        count = 0;
        aux.clear();
        auxAt_.clear();
        return true;
    }
    ++count;
    return true;
}

void RowBuilder::finish(RowSource& source) {
    settle();
    if (problems > 0 || !keep_) count = 0;
    if (stopped) note(Note::ReaderError, rows, 0, source.error());
    // The strict texts of memos came in as they were converted, after the byte sets of their
    // rows: the values go in record and column order, however the texts were gathered.
    if (!std::is_sorted(auxAt_.begin(), auxAt_.end(), [](const AuxValue& a, const AuxValue& b) {
            return a.record != b.record ? a.record < b.record : a.column < b.column;
        })) {
        std::stable_sort(auxAt_.begin(), auxAt_.end(), [](const AuxValue& a, const AuxValue& b) {
            return a.record != b.record ? a.record < b.record : a.column < b.column;
        });
        sorted_.clear();
        for (const AuxValue& v : auxAt_)
            sorted_.append(aux, v.from, v.to - v.from);
        aux.swap(sorted_);
    }
    auxAt_.clear();
}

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

// A message that starts "line N" names a line of its stretch; this names it in the file, whose
// line `first` the stretch starts on.
std::string fileLine(const std::string& message, int64_t first) {
    long long line = 0;
    if (first == 1 || message.rfind("line ", 0) != 0) return message;
    const char* digits = message.c_str() + 5;
    auto [end, ec] = std::from_chars(digits, message.c_str() + message.size(), line);
    if (ec != std::errc()) return message;
    return "line " + std::to_string(line + first - 1) + std::string(end);
}

// How many bytes c [p, p + n) holds, 16 at a time where the processor has SSE2.
size_t countByte(const char* p, size_t n, char c) {
    size_t count = 0, i = 0;
#ifdef __SSE2__
    const __m128i want = _mm_set1_epi8(c), zero = _mm_setzero_si128();
    while (n - i >= 16) {
        // Each lane counts up to 255 before the lanes are added up.
        const size_t end = i + std::min<size_t>((n - i) / 16, 255) * 16;
        __m128i sum = zero;
        for (; i < end; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            sum = _mm_sub_epi8(sum, _mm_cmpeq_epi8(v, want));  // -1 where equal
        }
        const __m128i pairs = _mm_sad_epu8(sum, zero);
        count += size_t(_mm_cvtsi128_si64(pairs)) +
                 size_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(pairs, pairs)));
    }
#endif
    for (; i < n; ++i)
        count += p[i] == c;
    return count;
}

// Whether [from, to) holds an odd number of quotes (most texts have none or few).
bool oddQuotes(const char* from, const char* to) {
    bool odd = false;
    while (from < to) {
        const void* q = std::memchr(from, '"', size_t(to - from));
        if (!q) break;
        odd = !odd;
        from = static_cast<const char*>(q) + 1;
    }
    return odd;
}

// Where the parts of a CSV text come from: a text in memory, or a regular file in UTF-8 read part
// by part (the reading thread checks each part's bytes), so that nothing holds or copies the
// whole file.
class CsvInput {
  public:
    explicit CsvInput(std::string_view text) : text_(text), size_(text.size()) {}
    // The file as it is now (fstat): changed() tells whether it is no longer so.
    CsvInput(int fd, const struct stat& st) : fd_(fd), size_(size_t(st.st_size)), stat_(st) {}
    bool changed() const {
        struct stat now {};
        return fd_ >= 0 && (::fstat(fd_, &now) != 0 || now.st_size != stat_.st_size ||
                            now.st_mtim.tv_sec != stat_.st_mtim.tv_sec ||
                            now.st_mtim.tv_nsec != stat_.st_mtim.tv_nsec ||
                            now.st_ctim.tv_sec != stat_.st_ctim.tv_sec ||
                            now.st_ctim.tv_nsec != stat_.st_ctim.tv_nsec);
    }
    bool fromFile() const { return fd_ >= 0; }
    size_t size() const { return size_; }
    std::string_view text() const { return text_; }
    // Up to n bytes from offset into `to`: how many (fewer at the end), -1 with errno when the
    // file cannot be read.
    ssize_t read(size_t offset, size_t n, char* to) const {
        size_t done = 0;
        while (done < n) {
            ssize_t r = ::pread(fd_, to + done, n - done, off_t(offset + done));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return -1;
            if (r == 0) break;
            done += size_t(r);
        }
        return ssize_t(done);
    }

  private:
    std::string_view text_;
    int fd_ = -1;
    size_t size_ = 0;
    struct stat stat_ {};
};

// A part of a CSV text read by one of the threads.
struct Part {
    size_t begin = 0;       // where it starts in the text
    std::string_view text;  // its bytes: in the text held, or in buffer
    ReadBuffer buffer;      // read from a file
    int64_t lines = 0;      // its line ends
    std::unique_ptr<RowBuilder> rows;
    std::string badBytes;  // the bytes are not UTF-8: where (in the part) and what
    int failure = 0;       // kNoMemory when reading it ran out of memory
    bool done = false;
};

// The end of the last row of text that ends before `limit`: after the last line end there that
// follows an even number of quotes, or npos. Outside a quoted field a well-formed text has its
// quotes in pairs, so such a line end ends a row; in a malformed one the first fault lies in a
// part that starts at a row's end, where reading it meets it as reading the whole text would,
// and nothing after it is read.
size_t lastRowEnd(std::string_view text, size_t limit) {
    const char* t = text.data();
    bool odd = oddQuotes(t, t + limit);
    for (size_t at = limit; at > 0;) {
        const void* nl = ::memrchr(t, '\n', at);
        if (!nl) return std::string_view::npos;
        const size_t end = size_t(static_cast<const char*>(nl) - t);
        odd = odd != oddQuotes(t + end + 1, t + at);
        if (!odd) return end + 1;
        at = end;
    }
    return std::string_view::npos;
}

// Cuts a CSV text into parts of about `bytes` bytes that end at a row's end, with no more line
// ends than mostRows (short rows into wide records) where a row's end allows.
class PartCutter {
  public:
    PartCutter(const CsvInput& in, size_t begin, size_t bytes, size_t mostRows)
        : in_(in),
          at_(begin),
          fileAt_(begin),
          bytes_(std::max<size_t>(bytes, 1)),
          mostRows_(mostRows) {}
    bool done() const { return at_ >= in_.size(); }
    // The next part into p; false with errno when the file cannot be read.
    bool cut(Part* p) {
        std::string_view w;
        size_t end = std::string_view::npos;
        ReadBuffer& b = p->buffer;
        if (in_.fromFile()) {
            b.size = 0;
            b.reserve(std::max(bytes_ * 2, carry_.size()));
            std::memcpy(b.bytes.get(), carry_.data(), carry_.size());
            b.size = carry_.size();
        }
        for (size_t want = bytes_; end == std::string_view::npos; want *= 2) {
            if (in_.fromFile()) {
                if (b.size < want) {
                    b.reserve(want);
                    const ssize_t n = in_.read(fileAt_, want - b.size, b.bytes.get() + b.size);
                    if (n < 0) return false;
                    b.size += size_t(n);
                    fileAt_ += size_t(n);
                }
                w = b.view();
            } else {
                w = in_.text().substr(at_, want);
            }
            const bool last = at_ + w.size() >= in_.size() || (in_.fromFile() && w.size() < want);
            end = last ? w.size() : lastRowEnd(w, w.size());
        }
        if (end / 2 > mostRows_ && countByte(w.data(), end, '\n') > mostRows_) {
            const char* t = w.data();
            const char* nl = t;
            for (size_t k = 0; k < mostRows_; ++k)
                nl = static_cast<const char*>(std::memchr(nl, '\n', size_t(t + end - nl))) + 1;
            const size_t fewer = lastRowEnd(w, size_t(nl - t));
            if (fewer != std::string_view::npos && fewer > 0) end = fewer;
        }
        p->begin = at_;
        at_ += end;
        if (in_.fromFile()) {
            carry_.assign(w.substr(end));
            b.size = end;
            p->text = b.view();
        } else {
            p->text = w.substr(0, end);
        }
        return true;
    }

  private:
    const CsvInput& in_;
    size_t at_, fileAt_;  // where the next part starts, where the next read starts
    const size_t bytes_, mostRows_;
    std::string carry_;  // read from the file after the last part's end
};

// The message of bytes that are not UTF-8 in a text, as decodeCsv words it.
std::string notUtf8(std::string_view text, size_t bad) {
    return textPosition(text, bad) + ": the bytes are not valid UTF-8 (--encoding gbk reads a " +
           "GBK file)";
}

// The threads that read the parts, handed out in the order they were cut and taken back in it.
class PartPool {
  public:
    // parts: the ring of parts under way (each with its row builder).
    PartPool(char delimiter, int threads, std::vector<std::unique_ptr<Part>>& parts)
        : delimiter_(delimiter), parts_(parts) {
        for (int i = 0; threads > 1 && i < threads; ++i)
            workers_.emplace_back([this] { run(); });
    }
    ~PartPool() {
        {
            std::lock_guard<std::mutex> hold(m_);
            stop_ = true;
        }
        work_.notify_all();
        for (std::thread& t : workers_)
            t.join();
    }
    PartPool(const PartPool&) = delete;
    PartPool& operator=(const PartPool&) = delete;

    // A pass over the parts the cutter gives: starts the threads on it. checkUtf8: each part's
    // bytes are checked before its rows are read.
    void start(PartCutter* cutter, bool checkUtf8) {
        std::lock_guard<std::mutex> hold(m_);
        checkUtf8_ = checkUtf8;
        cutter_ = cutter;
        cut_ = taken_ = 0;
        over_ = cutter->done();
        cutFailed_ = false;
        work_.notify_all();
    }
    // The next part in order, read, or nullptr at the end of the pass (*cutFailed when the text
    // could not be read, errno saying why). finished() gives it back.
    Part* next(bool* cutFailed) {
        *cutFailed = false;
        if (workers_.empty()) {
            // One thread: each part is cut and read here.
            if (over_) return nullptr;
            Part* p = parts_[0].get();
            if (!cutter_->cut(p)) {
                *cutFailed = true;
                over_ = true;
                return nullptr;
            }
            over_ = cutter_->done();
            read(*p);
            return p;
        }
        std::unique_lock<std::mutex> hold(m_);
        done_.wait(hold, [this] {
            return (taken_ < cut_ && slot(taken_)->done) || (over_ && !cutting_ && taken_ == cut_);
        });
        if (taken_ == cut_) {
            *cutFailed = cutFailed_;
            return nullptr;
        }
        return slot(taken_);
    }
    void finished() {
        std::lock_guard<std::mutex> hold(m_);
        ++taken_;
        work_.notify_one();
    }
    // Ends the pass early: no more parts are cut, and those under way are waited for.
    void stop() {
        std::unique_lock<std::mutex> hold(m_);
        over_ = true;
        done_.wait(hold, [this] {
            if (cutting_) return false;
            for (size_t i = taken_; i < cut_; ++i)
                if (!slot(i)->done) return false;
            return true;
        });
        taken_ = cut_;
    }

  private:
    Part* slot(size_t i) const { return parts_[i % parts_.size()].get(); }
    void read(Part& part) const {
        try {
            part.failure = 0;
            part.rows->reset();
            part.badBytes.clear();
            part.lines = int64_t(countByte(part.text.data(), part.text.size(), '\n'));
            if (checkUtf8_) {
                const size_t good = validUtf8Prefix(part.text);
                if (good < part.text.size()) {
                    part.badBytes = notUtf8(part.text, good);
                    return;
                }
            }
            CsvRows source(part.text, delimiter_, part.begin == 0);
            part.rows->setZeroFree(!std::memchr(part.text.data(), 0, part.text.size()));
            while (part.rows->row(source)) {
            }
            part.rows->finish(source);
        } catch (const std::bad_alloc&) {
            part.failure = engine::kNoMemory;
        }
    }
    // Each thread cuts the next part while no other does and its place in the ring is free, then
    // reads it: the cutting, one part at a time in order, keeps off the thread that writes.
    void run() {
        std::unique_lock<std::mutex> hold(m_);
        for (;;) {
            work_.wait(hold, [this] {
                return stop_ || (!over_ && !cutting_ && cut_ < taken_ + parts_.size());
            });
            if (stop_) return;
            Part* p = slot(cut_);
            p->done = false;
            cutting_ = true;
            hold.unlock();
            const bool cut = cutter_->cut(p);
            const bool last = cutter_->done();
            hold.lock();
            cutting_ = false;
            if (!cut) {
                cutFailed_ = over_ = true;
                done_.notify_all();
                continue;
            }
            ++cut_;
            over_ = over_ || last;
            work_.notify_one();  // the next part may be cut
            hold.unlock();
            read(*p);
            hold.lock();
            p->done = true;
            done_.notify_all();
        }
    }

    const char delimiter_;
    bool checkUtf8_ = false;
    std::vector<std::unique_ptr<Part>>& parts_;
    std::mutex m_;
    std::condition_variable work_, done_;
    PartCutter* cutter_ = nullptr;
    size_t cut_ = 0, taken_ = 0;  // parts cut and parts taken in this pass
    bool over_ = true, cutting_ = false, cutFailed_ = false, stop_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace

int importCsv(engine::Database& db, std::string_view csv, bool header,
              const ImportProgress& progress, int64_t* rows, std::string* error) {
    ImportOptions options;
    options.header = header ? HeaderMode::Named : HeaderMode::Auto;
    return importCsv(db, csv, options, progress, rows, error);
}

const std::string& RowSource::rowProblem() const {
    static const std::string kNone;
    return kNone;
}

bool RowSource::nextViews(std::vector<std::string_view>* fields) {
    fields->clear();
    if (!next(&held_)) return false;
    for (const std::string& f : held_)
        fields->emplace_back(f);
    return true;
}

int importCsv(engine::Database& db, std::string_view csv, const ImportOptions& options,
              const ImportProgress& progress, int64_t* rows, std::string* error) {
    CsvRows source(csv, options.delimiter);
    return importRows(db, source, options, progress, rows, error);
}

namespace {

// One import's two passes: the first reads and checks every row and lists the problems, the
// second (only when there were none) reads the rows again and appends their records in order.
class Import {
  public:
    Import(engine::Database& db, RowSource* source, const CsvInput* csv,
           const ImportOptions& options, const ImportProgress& progress, std::string* error)
        : db_(db),
          source_(source),
          csv_(csv),
          options_(options),
          progress_(progress),
          error_(*error) {}

    int run(int64_t* rows);

  private:
    void problem(const std::string& text) {
        if (static_cast<size_t>(problems_++) < kListedProblems)
            error_ += (error_.empty() ? "" : "\n") + text;
    }
    int finishProblems();
    static std::string where(int64_t row, int64_t line) {
        return formatText(tr("row %lld (line %lld)"), static_cast<long long>(row),
                          static_cast<long long>(line));
    }
    // What the first pass learns from a stretch of rows that starts after `rowBase` rows, on
    // line `lineBase`: the notes of its output, and the counts of all of it.
    void learnNotes(const RowBuilder& b, int64_t rowBase, int64_t lineBase);
    void learnCounts(const RowBuilder& b);
    // The second pass's work for a stretch: its records appended, then their values.
    int append(RowBuilder& b);
    // The mapping of the columns, from the first row of a CSV text; *begin where the rows
    // start. Nonzero when the import ends here (kBadInput with the problem in error_).
    int csvLayout(CsvColumns* layout, size_t* begin);
    // A pass over the CSV text from `begin` in parts; writing: the second pass.
    int csvPass(size_t begin, bool writing);
    // A pass over a source read on this thread.
    int serialPass(bool writing);
    size_t size() const { return csv_ ? csv_->size() : source_->size(); }
    bool inFieldOrder() const { return !csv_ && source_->inFieldOrder(); }
    size_t partBytes() const {
        const char* given = std::getenv("ZDB_IMPORT_PART_BYTES");  // for tests: tiny parts
        return given && std::atol(given) > 0 ? size_t(std::atol(given)) : kPartBytes;
    }
    size_t mostRows() const { return std::max<size_t>(1, kPartRecordBytes / plan_.recordSize); }

    engine::Database& db_;
    RowSource* source_;
    const CsvInput* csv_;
    const ImportOptions& options_;
    const ImportProgress& progress_;
    std::string& error_;
    RowPlan plan_;
    int64_t problems_ = 0, deleted_ = 0, changed_ = 0, written_ = 0, start_ = 0, records_ = 0;
    int64_t headerLines_ = 0, nextId_ = 0;  // nextId_: the identifier the first record gets
    bool oneColumn_ = true, seen_ = false, badBytes_ = false;
    std::string firstRow_;
    std::unique_ptr<PartPool> pool_;
    std::vector<std::unique_ptr<Part>> parts_;
};

int Import::finishProblems() {
    if (badBytes_) return kBadInput;  // the one problem, as before any row is read
    const int64_t more = problems_ - static_cast<int64_t>(kListedProblems);
    if (more > 0)
        error_ += "\n" + (more == 1 ? std::string("and 1 more problem")
                                    : formatText(tr("and %lld more problems"),
                                                 static_cast<long long>(more)));
    // Every row having one column, in a file for more fields, says that its fields are
    // separated by another character.
    if (seen_ && oneColumn_ && db_.fieldCount() > 1 && !inFieldOrder()) {
        const char d = options_.delimiter;
        char other = 0;
        for (char c : {';', '|', ',', ':'})
            if (!other && c != d && firstRow_.find(c) != std::string::npos) other = c;
        const std::string hint =
            d != '\t' && firstRow_.find('\t') != std::string::npos
                ? formatText(tr("every row has one column: the fields are probably not "
                                "separated by \"%c\" but by tabs (--tsv)"),
                             d)
            : other ? formatText(tr("every row has one column: the fields are probably not "
                                    "separated by \"%c\" but by \"%c\" (--delimiter \"%c\")"),
                                 d, other, other)
                    : formatText(tr("every row has one column: the fields are probably not "
                                    "separated by \"%c\""),
                                 d);
        error_ += "\n" + hint;
    }
    return kBadInput;
}

void Import::learnNotes(const RowBuilder& b, int64_t rowBase, int64_t lineBase) {
    for (const Note& n : b.notes) {
        const int64_t row = rowBase + n.row, line = lineBase - 1 + n.line;
        switch (n.kind) {
            case Note::Changed:
                if (options_.changedValue) options_.changedValue(where(row, line) + ", " + n.text);
                break;
            case Note::Refused:
                problem(where(row, line) + ", " + n.text);
                break;
            case Note::RowProblem:
                problem(where(row, line) + ": " + n.text);
                break;
            case Note::Shape:
                problem(shapeProblem(where(row, line), n.values, plan_.width, plan_.header));
                break;
            case Note::ReaderError:
                problem(fileLine(n.text, lineBase));
                break;
        }
    }
    // The problems past those listed were counted, not noted.
    problems_ += b.unnoted;
}

void Import::learnCounts(const RowBuilder& b) {
    if (b.rows > 0) {
        if (!seen_ && !plan_.header) firstRow_ = b.firstRow;
        seen_ = true;
        oneColumn_ = oneColumn_ && b.oneColumn;
    }
    deleted_ += b.deleted;
    changed_ += b.changed();
    records_ += b.rows - b.deleted;
}

int Import::append(RowBuilder& b) {
    if (b.count == 0) return 0;
    // The values go to the records just appended, which nobody else can move: the database
    // lock is held for the whole import.
    const int64_t first = start_ + written_;
    // Numbered as the append numbers them, the records are written without a copy.
    char* records = b.records.bytes.get();
    for (int i = 0; i < b.count; ++i)
        engine::le::put32(records + size_t(i) * plan_.recordSize, int32_t(nextId_ + written_ + i));
    if (int rc = db_.appendRecords(records, b.count)) return rc;
    written_ += b.count;
    const std::string& aux = b.aux;
    for (size_t at = 0; at + 12 <= aux.size();) {
        const int32_t record = engine::le::get32(aux.data() + at);
        const int32_t field = engine::le::get32(aux.data() + at + 4);
        const size_t length = static_cast<uint32_t>(engine::le::get32(aux.data() + at + 8));
        db_.currentRecord = static_cast<int>(first + record);
        if (int rc = db_.writeField(field, aux.data() + at + 12, length)) return rc;
        at += 12 + length;
    }
    return 0;
}

int Import::csvLayout(CsvColumns* layout, size_t* begin) {
    *begin = 0;
    Part first;
    PartCutter cutter(*csv_, 0, partBytes(), SIZE_MAX);
    if (!cutter.done() && !cutter.cut(&first)) {
        error_ = std::strerror(errno);
        return kBadInput;
    }
    if (csv_->fromFile()) {
        const size_t good = validUtf8Prefix(first.text);
        if (good < first.text.size()) {
            error_ = notUtf8(first.text, good);
            return kBadInput;
        }
    }
    CsvRows rows(first.text, options_.delimiter);
    std::vector<std::string> names;
    if (rows.next(&names)) {
        seen_ = true;
        oneColumn_ = names.size() == 1;
        if (oneColumn_) firstRow_ = names[0];
        if (!csvColumns(db_, names, options_.header, layout, &error_)) {
            problems_ = 1;
            return finishProblems();
        }
        plan_.columns = layout->fields;
        if (layout->headerRow) {
            *begin = rows.position();
            headerLines_ = std::count(first.text.begin(), first.text.begin() + *begin, '\n');
        }
    } else if (options_.header == HeaderMode::Named) {
        error_ = rows.error().empty() ? "the file has no header row" : rows.error();
        return kBadInput;
    }
    return 0;
}

int Import::csvPass(size_t begin, bool writing) {
    // No more threads than parts under way: the others would have nothing to read.
    const int threads = std::clamp(options_.threads, 1, int(kMostParts));
    // The threads and parts of the first pass serve the second.
    if (!pool_) {
        parts_.resize(threads > 1 ? std::min(kMostParts, size_t(threads) * 2) : 1);
        for (auto& p : parts_) {
            p = std::make_unique<Part>();
            p->rows = std::make_unique<RowBuilder>(plan_, writing);
        }
        pool_ = std::make_unique<PartPool>(options_.delimiter, threads, parts_);
    }
    for (auto& p : parts_)
        p->rows->setKeep(writing);
    PartCutter cutter(*csv_, begin, partBytes(), mostRows());
    // The second pass need not check the bytes again: a file changed in between is told by its
    // times, and by what its rows then give.
    pool_->start(&cutter, csv_->fromFile() && !writing);
    int64_t rowBase = 0, lineBase = 1 + headerLines_;
    int rc = 0;
    bool cutFailed = false;
    while (Part* p = pool_->next(&cutFailed)) {
        RowBuilder& b = *p->rows;
        bool stop = false;
        if (p->failure) {
            rc = p->failure;
            stop = true;
        } else if (!p->badBytes.empty()) {
            // As the whole file is checked first: this is the only problem.
            error_ = fileLine(p->badBytes, lineBase);
            badBytes_ = true;
            problems_ = 1;
            rc = writing ? kBadInput : 0;
            stop = true;
        } else if (!writing) {
            learnNotes(b, rowBase, lineBase);
            learnCounts(b);
            stop = b.stopped;
        } else if ((rc = b.problems > 0 ? kBadInput : append(b)) != 0) {
            stop = true;
        }
        rowBase += b.rows;
        lineBase += p->lines;
        const size_t end = p->begin + p->text.size();
        pool_->finished();
        if (options_.consumed) options_.consumed(end);
        if (progress_) progress_(writing ? size() / 2 + end / 2 : end / 2, size());
        if (stop) {
            pool_->stop();
            break;
        }
    }
    if (cutFailed && rc == 0) {
        error_ = std::strerror(errno);
        rc = kBadInput;
    }
    return rc;
}

int Import::serialPass(bool writing) {
    RowBuilder b(plan_, writing);
    const size_t total = size();
    int rc = 0;
    for (bool more = true; more && rc == 0;) {
        more = b.row(*source_);
        if (more && !b.full()) continue;
        b.finish(*source_);
        if (!writing)
            learnNotes(b, 0, 1);
        else
            rc = b.problems > 0 ? kBadInput : append(b);
        if (options_.consumed) options_.consumed(source_->position());
        if (progress_)
            progress_(writing ? total / 2 + source_->position() / 2 : source_->position() / 2,
                      total);
        b.takeOutput();
    }
    if (!writing) learnCounts(b);
    return rc;
}

int Import::run(int64_t* rows) {
    const int fieldCount = db_.fieldCount();
    if (fieldCount <= 0) return engine::kNotOpen;
    // The mapping: from the header row, or column k for field k.
    CsvColumns layout;
    size_t begin = 0;  // where the rows of a CSV text start
    if (csv_) {
        if (int rc = csvLayout(&layout, &begin)) return rc;
    } else if (!source_->inFieldOrder()) {
        return engine::kNotOpen;  // sources of rows with a header are CSV texts
    }
    plan_.header = layout.headerRow;
    plan_.dumpColumns = layout.dumpColumns;
    plan_.lenient = options_.lenient;
    plan_.fill = options_.fill;
    plan_.recordSize = size_t(db_.recordSize());
    plan_.width = plan_.header ? plan_.columns.size() : static_cast<size_t>(fieldCount);
    if (!plan_.header) {
        plan_.columns.clear();
        for (int k = 0; k < fieldCount; ++k)
            plan_.columns.push_back(k);
    }
    for (int field : plan_.columns)
        plan_.fields.push_back(field < 0 ? nullptr : db_.fieldDescriptor(field));

    // First pass: the shape of every row and every value.
    int rc = csv_ ? csvPass(begin, false) : serialPass(false);
    if (options_.changed) *options_.changed = changed_;
    if (options_.deleted) *options_.deleted = deleted_;
    if (rc == 0 && problems_ > 0) return finishProblems();
    if (rc) return rc;

    // Second pass: the records, all of them or none.
    if (int lock = db_.lockDatabase()) return lock;
    int start = 0, nextId = 0;
    rc = db_.recordCount(&start, &nextId);
    start_ = start;
    nextId_ = nextId;
    // The indexes step aside while the records go in and are rebuilt once at the end, instead of
    // once per part; nobody sees them meanwhile but through this open, which holds the lock.
    engine::IndexSet indexes = std::move(db_.indexes());
    if (rc == 0) {
        if (!csv_) source_->rewind();
        rc = csv_ ? csvPass(begin, true) : serialPass(true);
        // A file read again must give what the first pass checked.
        if (rc == kBadInput || (rc == 0 && (written_ != records_ || (csv_ && csv_->changed())))) {
            error_ = tr("the file changed while it was imported");
            rc = kBadInput;
        }
        *rows = written_;
    }
    if (progress_) progress_(size(), size());
    db_.indexes() = std::move(indexes);
    if (rc == 0 && !db_.indexes().empty())
        rc = db_.indexes().rebuild(db_, std::max(options_.threads, 1));
    // One operation: a failure puts back every record, memo and index entry written since the
    // lock was taken. Should even that fail, the open refuses to write on, and what stays is
    // counted for the message.
    const int done = db_.unlockDatabaseAfter(rc);
    if (done != 0) {
        int now = start;
        *rows = 0;
        // Inside a hold of the caller's, the putting back comes at its end.
        if (rc != 0 && db_.writesRefused() && db_.recordCount(&now) == 0 && now > start)
            *rows = now - start;
    }
    return done;
}

int importWith(engine::Database& db, RowSource* source, const CsvInput* csv,
               const ImportOptions& options, const ImportProgress& progress, int64_t* rows,
               std::string* error) {
    *rows = 0;
    error->clear();
    try {
        Import import(db, source, csv, options, progress, error);
        return import.run(rows);
    } catch (const std::bad_alloc&) {
        return engine::kNoMemory;
    }
}

}  // namespace

int importRows(engine::Database& db, RowSource& source, const ImportOptions& options,
               const ImportProgress& progress, int64_t* rows, std::string* error) {
    if (CsvRows* rowsOfCsv = dynamic_cast<CsvRows*>(&source)) {
        ImportOptions csvOptions = options;
        csvOptions.delimiter = rowsOfCsv->delimiter();
        const CsvInput input(rowsOfCsv->text());
        return importWith(db, nullptr, &input, csvOptions, progress, rows, error);
    }
    return importWith(db, &source, nullptr, options, progress, rows, error);
}

int importCsvFile(engine::Database& db, int fd, const ImportOptions& options,
                  const ImportProgress& progress, int64_t* rows, std::string* error) {
    struct stat before {};
    if (::fstat(fd, &before) != 0) {
        *error = std::strerror(errno);
        return kBadInput;
    }
    const CsvInput input(fd, before);
    return importWith(db, nullptr, &input, options, progress, rows, error);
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
    // The text before `offset` is not needed again in this pass: its pages leave the process,
    // a few megabytes at a time.
    void release(size_t offset) {
        const size_t page = size_t(::sysconf(_SC_PAGESIZE));
        const size_t upTo = std::min(offset, size_) / page * page;
        if (upTo < released_) released_ = 0;  // the next pass
        if (map_ && upTo >= released_ + kPiece) {
            ::madvise(map_ + released_, upTo - released_, MADV_DONTNEED);
            released_ = upTo;
        }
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
    size_t size_ = 0, released_ = 0;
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

// A file descriptor closed at the end of its scope.
struct FileCloser {
    int fd = -1;
    FileCloser() = default;
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(FileCloser&& other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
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
    int threads = 1;
    if (int code = threadsOption(args, kImportUsage, &threads); code >= 0) return code;
    // The file is checked whole in its encoding before anything is read from it: a GBK file read
    // as UTF-8 would otherwise store its texts as question marks.
    // A regular file in UTF-8 is read part by part as it is imported, each part's bytes checked
    // before its rows are read (and the first pass ends at the first that are not UTF-8).
    SpooledCsv file;
    const std::string& source = args.positional[1];
    FileCloser direct;
    struct stat st {};
    if (!json && !jsonLines && encoding == std::string_view("UTF-8") && source != "-") {
        direct.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (direct.fd < 0)
            return failure(source + ": " + std::strerror(errno) + tr("; nothing imported"));
        if (::fstat(direct.fd, &st) != 0 || !S_ISREG(st.st_mode)) direct = FileCloser();
    }
    const std::string& dbPath = args.positional[0];
    const size_t slash = dbPath.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : dbPath.substr(0, slash + 1);
    if (direct.fd < 0 && !file.open(source, encoding, dir, &error))
        return failure(source + ": " + error + tr("; nothing imported"));
    const std::string_view text = file.text();
    ImportOptions options;
    options.header = args.has("--header")      ? HeaderMode::Named
                     : args.has("--no-header") ? HeaderMode::Data
                                               : HeaderMode::Auto;
    options.lenient = args.has("--lenient");
    options.fill = args.has("--fill");
    options.delimiter = delimiter;
    options.threads = threads;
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
    ProgressBar bar(direct.fd >= 0 ? size_t(st.st_size) : text.size());
    int64_t rows = 0;
    CsvRows csvRows(text, delimiter);
    JsonRows jsonRows(s.db(), text, jsonLines, options.fill);
    RowSource& rowSource = json || jsonLines ? static_cast<RowSource&>(jsonRows) : csvRows;
    const ImportProgress shown = [&](size_t done, size_t total) { bar.update(done, total); };
    int rc = direct.fd >= 0 ? importCsvFile(s.db(), direct.fd, options, shown, &rows, &error)
                            : importRows(s.db(), rowSource, options, shown, &rows, &error);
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
