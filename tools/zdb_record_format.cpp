// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "tools/zdb_record_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "conversions/conversions.h"
#include "engine/byte_order.h"
#include "engine/data_format.h"
#include "engine/errors.h"
#include "text/text.h"
#include "tools/zdb_csv_writer.h"
#include "tools/zdb_text.h"
#include "tools/zdb_values.h"

namespace tools {

namespace {

using engine::FieldType;

// Formatting threads at most, and gatherings under way at most (each a few hundred KiB with its
// text), whatever the threads asked for.
constexpr int kMaxThreads = 32;
constexpr size_t kMaxUnderWay = 32;

bool fixedType(FieldType t) {
    switch (t) {
        case FieldType::Byte:
        case FieldType::Short:
        case FieldType::Int:
        case FieldType::Long:
        case FieldType::Float:
        case FieldType::Double:
        case FieldType::Bool:
        case FieldType::DateTime:
        case FieldType::Unsigned32:
            return true;
        default:
            return false;
    }
}

// A stored number of type T from a field of `size` bytes; bytes the field lacks read as zeros, as
// the exact writers read a short value.
template <typename T>
T storedNumber(const unsigned char* bytes, int32_t size) {
    unsigned char v[sizeof(T)] = {};
    std::memcpy(v, bytes, std::min<size_t>(sizeof(T), size_t(std::max(size, 0))));
    return engine::le::get<T>(v);
}

template <typename T>
void appendNumber(T value, std::string* out) {
    char buffer[64];
    const char* end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out->append(buffer, size_t(end - buffer));
}

// Writes the JSON string literal of a valid UTF-8 text at p, which has room for six bytes for
// each of the text's and two more; returns the end.
char* putJsonText(std::string_view utf8, char* p) {
    static const char kHex[] = "0123456789abcdef";
    *p++ = '"';
    for (char ch : utf8) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != '"' && c != '\\') {
            *p++ = ch;
            continue;
        }
        *p++ = '\\';
        switch (c) {
            case '"':
            case '\\':
                *p++ = ch;
                break;
            case '\n':
                *p++ = 'n';
                break;
            case '\r':
                *p++ = 'r';
                break;
            case '\t':
                *p++ = 't';
                break;
            default:
                for (char e : {'u', '0', '0', kHex[c >> 4], kHex[c & 15]})
                    *p++ = e;
        }
    }
    *p++ = '"';
    return p;
}

// The room putWholeDayJson needs.
constexpr size_t kWholeDayRoom = 32;

// Writes what appendWholeDayJson appends at p, which has kWholeDayRoom bytes; returns the end, or
// nullptr for a value that is not such a day.
char* putWholeDayJson(double value, bool cell, char* p) {
    if (!(value > engine::format::kEmptyDate && value <= engine::format::kMaxDate) ||
        static_cast<double>(static_cast<int64_t>(value)) != value || value == 0)
        return nullptr;
    int year = 0, month = 0, day = 0;
    binding::CivilFromDays(static_cast<int64_t>(value), &year, &month, &day);
    // Two digits, or one for a number below 10 in the cell.
    auto two = [&](int v) {
        if (v >= 10 || !cell) *p++ = static_cast<char>('0' + v / 10);
        *p++ = static_cast<char>('0' + v % 10);
    };
    auto put = [&](std::string_view s) {
        std::memcpy(p, s.data(), s.size());
        p += s.size();
    };
    *p++ = '"';
    if (cell) {
        // The windows' date text: the numbers as they are, each followed by its character.
        p = std::to_chars(p, p + 8, year).ptr;
        put("\xE5\xB9\xB4");  // 年
        two(month);
        put("\xE6\x9C\x88");  // 月
        two(day);
        put("\xE6\x97\xA5");  // 日
    } else {
        two(year / 100);
        two(year % 100);
        *p++ = '-';
        two(month);
        *p++ = '-';
        two(day);
    }
    *p++ = '"';
    return p;
}

}  // namespace

// Direct-mapped: each slot keeps the newest value that falls on it. Dates get more slots, as a
// register's birth dates and hiring days take tens of thousands of values.
struct RecordFormatter::Cache {
    struct Slot {
        uint64_t key = 0;
        bool used = false;
        std::string text;
    };
    explicit Cache(int bits) : bits(bits) {}
    const int bits;
    std::vector<Slot> slots;  // made at the first value, as many columns' values never come here

    template <typename Make>
    const std::string& get(uint64_t key, Make make) {
        if (slots.empty()) slots.resize(size_t(1) << bits);
        Slot& s = slots[size_t((key * 0x9E3779B97F4A7C15ull) >> (64 - bits))];
        if (!s.used || s.key != key) {
            s.key = key;
            s.used = true;
            s.text.clear();
            make(&s.text);
        }
        return s.text;
    }
};

struct RecordFormatter::Column {
    int field = 0;
    FieldType type = FieldType::Int;
    int32_t offset = 0, size = 0;
    std::string jsonName;  // "name":
    bool cached = false;   // a fixed type of at most 8 bytes: its texts are kept by value

    // The value as Database::readField gives it, for a fixed type.
    void value(const unsigned char* record, std::string* out) const {
        const unsigned char* b = record + offset;
        if (type == FieldType::Bool) {
            out->assign(2, b[0] ? '\xFF' : '\0');
        } else if (type == FieldType::DateTime) {
            out->assign(8, '\0');
            engine::le::putDouble(out->data(),
                                  engine::format::readableDate(storedNumber<double>(b, size)));
        } else {
            out->assign(reinterpret_cast<const char*>(b), size_t(std::max(size, 0)));
        }
    }
    // The cache key of that value: its first eight bytes.
    static uint64_t key(const std::string& value) {
        unsigned char v[8] = {};
        std::memcpy(v, value.data(), std::min<size_t>(8, value.size()));
        return engine::le::get<uint64_t>(v);
    }
};

// Records gathered for formatting, and once formatted (by a thread of the pool) their text. The
// records lie in the first `used` bytes of `records`, which keeps its size from gathering to
// gathering (a chunk is read straight into it); `runs` says their rows: (first row, records), a
// run for each stretch of consecutive rows.
struct RecordFormatter::Batch {
    std::vector<unsigned char> records;
    size_t used = 0;
    std::vector<std::pair<int64_t, int64_t>> runs;
    std::string memos;               // each memo's text up to its first zero byte, and a zero byte
    std::vector<std::string> aside;  // the other values read through the cursor (byte sets)
    size_t asideBytes = 0;
    bool first = false;  // holds the first record of the output
    std::string out;
    bool done = false;

    size_t bytes() const { return used + memos.size() + asideBytes; }
    bool empty() const { return runs.empty(); }
    // Room for n more bytes of records at records.data() + used.
    unsigned char* room(size_t n) {
        if (records.size() < used + n) records.resize(used + n);
        return records.data() + used;
    }
    void took(int64_t row, int64_t n, size_t recordSize) {
        if (!runs.empty() && runs.back().first + runs.back().second == row)
            runs.back().second += n;
        else
            runs.emplace_back(row, n);
        used += size_t(n) * recordSize;
    }
    // f(record, row) for each record, in order.
    template <typename F>
    void each(size_t recordSize, F f) const {
        const unsigned char* record = records.data();
        for (const auto& [row, n] : runs)
            for (int64_t k = 0; k < n; ++k, record += recordSize)
                f(record, row + k);
    }
    void clear() {
        used = 0;
        runs.clear();
        memos.clear();
        aside.clear();
        asideBytes = 0;
        first = done = false;
        out.clear();
    }
};

// What formatting needs of its own on one thread: the kept texts, the converter, the texts of a
// gathering in GBK and UTF-8 and where the writing is in them, and room for single values.
struct RecordFormatter::Shop {
    Shop(const std::vector<Column>& columns, bool json, bool small) {
        for (const Column& c : columns) {
            // Many threads keep fewer texts each, so that their memory stays that of one.
            const int bits = c.type == FieldType::DateTime ? (small ? 12 : 16) : 10;
            exact.push_back(c.cached ? std::make_unique<Cache>(bits) : nullptr);
            cell.push_back(c.cached && json ? std::make_unique<Cache>(bits) : nullptr);
        }
    }
    std::vector<std::unique_ptr<Cache>> exact, cell;  // by column
    platform::TextConverter toUtf8{platform::TextConverter::Direction::GbkToUtf8};
    std::string gbk, utf8, value, scratch;
    size_t textAt = 0, asideAt = 0;
    std::vector<std::string> values;
    std::vector<std::string_view> texts;  // one record's texts, and where their JSON went
    std::vector<std::pair<size_t, size_t>> textSpans;

    std::string_view nextText() {
        const size_t end = std::min(utf8.find('\0', textAt), utf8.size());
        std::string_view text(utf8.data() + std::min(textAt, end), end - std::min(textAt, end));
        textAt = end + 1;
        return text;
    }
};

// The formatting threads: gatherings in the order they were taken, formatted by whichever thread
// is free, and written in that order by whichever finds the next one done.
struct RecordFormatter::Pool {
    Pool(const RecordFormatter& format, int threads)
        : underWay(std::min(kMaxUnderWay, size_t(threads) * 2)) {
        for (int i = 0; i < threads; ++i)
            shops.push_back(std::make_unique<Shop>(format.columns_, format.json(), true));
        for (int i = 0; i < threads; ++i)
            workers.emplace_back([this, &format, i] { run(format, *shops[size_t(i)]); });
    }
    ~Pool() {
        {
            std::lock_guard<std::mutex> hold(m);
            stop = true;
        }
        work.notify_all();
        for (std::thread& t : workers)
            t.join();
    }
    void run(const RecordFormatter& format, Shop& shop) {
        std::unique_lock<std::mutex> hold(m);
        for (;;) {
            work.wait(hold, [&] { return stop || taken < queue.size(); });
            if (stop) return;
            Batch& b = *queue[taken++];
            hold.unlock();
            format.format(shop, b, &b.out);
            hold.lock();
            b.done = true;
            writeOut(hold);
            done.notify_all();
        }
    }
    // Under the lock: the formatted gatherings at the front go to the sink in order, written by
    // one thread at a time (the one that finds them done; the lock is let go while it writes), so
    // the reading thread never waits for the output's writes, only for room.
    void writeOut(std::unique_lock<std::mutex>& hold) {
        if (writing) return;  // the thread that writes takes this one too
        writing = true;
        while (!queue.empty() && queue.front()->done) {
            std::unique_ptr<Batch> front = std::move(queue.front());
            queue.pop_front();
            --taken;
            const Sink to = sink;
            hold.unlock();
            to(front->out);
            front->clear();
            hold.lock();
            spare.push_back(std::move(front));
            done.notify_all();
        }
        writing = false;
    }
    // Queues b for the threads and returns once fewer than `underWay` are queued (with all, once
    // every gathering is written).
    void pass(std::unique_ptr<Batch> b, const Sink& to, bool all) {
        std::unique_lock<std::mutex> hold(m);
        sink = to;
        if (b) {
            queue.push_back(std::move(b));
            work.notify_one();
        }
        done.wait(hold, [&] { return all ? queue.empty() && !writing : queue.size() < underWay; });
    }
    std::unique_ptr<Batch> fresh() {
        std::lock_guard<std::mutex> hold(m);
        if (spare.empty()) return std::make_unique<Batch>();
        std::unique_ptr<Batch> b = std::move(spare.back());
        spare.pop_back();
        return b;
    }

    const size_t underWay;
    std::mutex m;
    std::condition_variable work, done;
    std::deque<std::unique_ptr<Batch>> queue;
    size_t taken = 0;  // the first queue entries a thread has taken
    bool stop = false, writing = false;
    Sink sink;  // where the formatted gatherings go
    std::vector<std::unique_ptr<Batch>> spare;
    std::vector<std::unique_ptr<Shop>> shops;
    std::vector<std::thread> workers;
};

RecordFormatter::RecordFormatter(engine::Database& db, Form form, char delimiter, bool cells,
                                 int threads)
    : db_(db),
      form_(form),
      recordSize_(size_t(std::max(db.recordSize(), 0))),
      delimiter_(delimiter),
      cells_(cells),
      threads_(std::clamp(threads, 1, kMaxThreads)) {
    for (int i = 0; i < db.fieldCount(); ++i) {
        const engine::FieldDescriptor* f = db.fieldDescriptor(i);
        Column& c = columns_.emplace_back();
        c.field = i;
        c.type = f->type;
        c.offset = f->offset;
        c.size = f->size;
        c.cached = fixedType(f->type) && f->size <= 8;
        if (f->type != FieldType::Text && !c.cached) throughCursor_.push_back(i);
        if (f->type != FieldType::Text && f->type != FieldType::Memo && !c.cached) ++asideColumns_;
        if (json()) c.jsonName = jsonString(platform::gbkToUtf8(f->name)) + ":";
    }
    batch_ = std::make_unique<Batch>();
    shop_ = std::make_unique<Shop>(columns_, json(), false);
}

RecordFormatter::~RecordFormatter() = default;

int RecordFormatter::add(engine::RecordCursor& cursor, const unsigned char* record, int64_t row) {
    Batch& b = *batch_;
    const size_t memos = b.memos.size(), aside = b.aside.size(), bytes = b.bytes();
    for (int field : throughCursor_) {
        int rc = cursor.fieldValue(field, &value_);
        if (rc == 0 && columns_[size_t(field)].type == FieldType::Memo) {
            b.memos.append(value_, 0, value_.find('\0'));
            b.memos.push_back('\0');
        } else if (rc == 0) {
            b.asideBytes += value_.size();
            b.aside.push_back(value_);
        } else {
            b.memos.resize(memos);
            b.aside.resize(aside);
            b.asideBytes = bytes - b.used - memos;
            return rc;
        }
    }
    std::memcpy(b.room(recordSize_), record, recordSize_);
    b.took(row, 1, recordSize_);
    ++gathered_;
    gatheredBytes_ += b.bytes() - bytes;
    return 0;
}

int RecordFormatter::addChunk(engine::RecordCursor& cursor, bool* more, int64_t* next) {
    Batch& b = *batch_;
    // A gathering of JSON is about four times the bytes of its records: its records are read
    // kGatherRecords at a time, so that the gatherings under way stay a few MB.
    const int64_t most = json() ? std::min<int64_t>(cursor.chunkRecords(), int64_t(kGatherRecords))
                                : cursor.chunkRecords();
    int64_t row = 0, n = 0;
    *more = false;
    unsigned char* into = nullptr;
    try {
        into = b.room(size_t(most) * recordSize_);
    } catch (const std::bad_alloc&) {
        return engine::kNoMemory;
    }
    if (int rc = cursor.nextRecords(into, most, &row, &n)) return rc;
    if (n == 0) return 0;
    *more = true;
    if (next) *next = row + n;
    b.took(row, n, recordSize_);
    gathered_ += size_t(n);
    gatheredBytes_ += size_t(n) * recordSize_;
    return 0;
}

bool RecordFormatter::leftOut(const unsigned char* record) const {
    return leaveOutDeleted_ && static_cast<int32_t>(engine::le::get32(record)) < 0;
}

// Writes into a string's bytes past `at`, growing it in large steps; the string is cut to `at`
// when done. Many small pieces go in at the cost of a bounds check and a copy each.
struct RecordFormatter::Writer {
    std::string& s;
    size_t at;
    explicit Writer(std::string* out) : s(*out), at(out->size()) {}
    ~Writer() { s.resize(at); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    char* room(size_t n) {
        if (s.size() - at < n) grow(n);
        return s.data() + at;
    }
    // Out of line, so that the common case above stays small enough to inline.
    [[gnu::noinline]] void grow(size_t n) { s.resize(at + n + (size_t(64) << 10)); }
    void put(std::string_view v) {
        std::memcpy(room(v.size()), v.data(), v.size());
        at += v.size();
    }
    void put(char c) {
        *room(1) = c;
        ++at;
    }
    bool wholeDayJson(double value, bool cell) {
        char* end = putWholeDayJson(value, cell, room(kWholeDayRoom));
        if (end) at = size_t(end - s.data());
        return end != nullptr;
    }
    void jsonText(std::string_view utf8) {
        at = size_t(putJsonText(utf8, room(utf8.size() * 6 + 2)) - s.data());
    }
    // Again the n bytes written at `from`.
    void again(size_t from, size_t n) {
        char* p = room(n);
        std::memcpy(p, s.data() + from, n);
        at += n;
    }
    template <typename T>
    void number(T value) {
        char* p = room(24);
        at = size_t(std::to_chars(p, p + 24, value).ptr - s.data());
    }
};

void RecordFormatter::pass(const Sink& sink) {
    if (batch_->empty()) return;
    batch_->first = first_;
    first_ = false;
    gathered_ = gatheredBytes_ = 0;
    if (!pool_ && threads_ > 1 && passed_) pool_ = std::make_unique<Pool>(*this, threads_);
    passed_ = true;
    if (!pool_) {
        format(*shop_, *batch_, &batch_->out);
        sink(batch_->out);
        batch_->clear();
        return;
    }
    pool_->pass(std::move(batch_), sink, false);
    batch_ = pool_->fresh();
}

void RecordFormatter::write(const Sink& sink) {
    pass(sink);
    if (pool_) pool_->pass(nullptr, sink, true);
}

void RecordFormatter::pass(std::string* out) {
    pass([out](std::string& text) { out->append(text); });
}

void RecordFormatter::write(std::string* out) {
    write([out](std::string& text) { out->append(text); });
}

// The texts of the gathering (the Text fields from the records, the memos as read) in GBK, each
// ended by a zero byte, which no stored text holds, converted to UTF-8 together; then each record.
void RecordFormatter::format(Shop& shop, Batch& b, std::string* out) const {
    shop.gbk.clear();
    size_t memoAt = 0;
    b.each(recordSize_, [&](const unsigned char* record, int64_t) {
        const bool out = !leftOut(record);
        for (const Column& c : columns_) {
            if (c.type == FieldType::Text && out) {
                const char* t = reinterpret_cast<const char*>(record) + c.offset;
                shop.gbk.append(t, strnlen(t, size_t(std::max(c.size, 0))));
                shop.gbk.push_back('\0');
            } else if (c.type == FieldType::Memo) {
                const size_t end = std::min(b.memos.find('\0', memoAt), b.memos.size());
                if (out) {
                    shop.gbk.append(b.memos, memoAt, end - memoAt);
                    shop.gbk.push_back('\0');
                }
                memoAt = end + 1;
            }
        }
    });
    shop.utf8.clear();
    shop.toUtf8.append(shop.gbk, &shop.utf8);
    shop.textAt = 0;
    shop.asideAt = 0;
    bool first = b.first;
    if (json()) {
        Writer w(out);
        b.each(recordSize_, [&](const unsigned char* record, int64_t row) {
            if (leftOut(record)) {
                shop.asideAt += asideColumns_;
                return;
            }
            writeJson(shop, b, record, row, first, w);
            first = false;
        });
    } else {
        b.each(recordSize_, [&](const unsigned char* record, int64_t row) {
            if (leftOut(record))
                shop.asideAt += asideColumns_;
            else
                writeCsv(shop, b, record, row, out);
        });
    }
}

void RecordFormatter::writeCsv(Shop& shop, const Batch& batch, const unsigned char* record,
                               int64_t row, std::string* out) const {
    const bool alone = form_ == Form::Csv && columns_.size() == 1;
    bool firstColumn = true;
    auto separate = [&] {
        if (!firstColumn) out->push_back(delimiter_);
        firstColumn = false;
    };
    if (form_ == Form::DumpCsv) {
        const engine::RecordId id = engine::le::get32(record);
        separate();
        appendNumber(row + 1, out);
        separate();
        appendNumber(id, out);
        separate();
        out->append(id < 0 ? "yes" : "no");
    }
    for (size_t i = 0; i < columns_.size(); ++i) {
        const Column& c = columns_[i];
        separate();
        const unsigned char* b = record + c.offset;
        if (c.type == FieldType::Text || c.type == FieldType::Memo) {
            appendCsvField(shop.nextText(), alone, out, delimiter_);
            continue;
        }
        if (!c.cached) {
            shop.scratch.clear();
            if (shop.asideAt < batch.aside.size())
                appendExactText(c.type, batch.aside[shop.asideAt++], &shop.scratch);
            appendCsvField(shop.scratch, alone, out, delimiter_);
            continue;
        }
        switch (c.type) {
            case FieldType::Byte:
                appendNumber(unsigned(storedNumber<uint8_t>(b, c.size)), out);
                break;
            case FieldType::Short:
                appendNumber(int(storedNumber<int16_t>(b, c.size)), out);
                break;
            case FieldType::Int:
                appendNumber(storedNumber<int32_t>(b, c.size), out);
                break;
            case FieldType::Long:
                appendNumber(storedNumber<int64_t>(b, c.size), out);
                break;
            case FieldType::Unsigned32:
                appendNumber(storedNumber<uint32_t>(b, c.size), out);
                break;
            case FieldType::Float:
                appendNumber(storedNumber<float>(b, c.size), out);
                break;
            case FieldType::Double:
                appendNumber(storedNumber<double>(b, c.size), out);
                break;
            case FieldType::Bool:
                out->append(b[0] ? "true" : "false");
                break;
            default: {  // DateTime
                // A whole day's ISO text is its JSON string without the quotes; it never needs
                // quoting in CSV.
                char day[kWholeDayRoom];
                const double v = engine::format::readableDate(storedNumber<double>(b, c.size));
                if (const char* end = putWholeDayJson(v, false, day)) {
                    out->append(day + 1, size_t(end - day) - 2);
                    break;
                }
                std::string& value = shop.value;
                c.value(record, &value);
                appendCsvField(
                    shop.exact[i]->get(Column::key(value),
                                       [&](std::string* t) { appendExactText(c.type, value, t); }),
                    alone, out, delimiter_);
            }
        }
    }
    out->append("\r\n");
}

void RecordFormatter::writeJson(Shop& shop, const Batch& batch, const unsigned char* record,
                                int64_t row, bool first, Writer& w) const {
    const engine::RecordId id = engine::le::get32(record);
    if (!first && form_ == Form::DumpJson) w.put(',');
    w.put("{\"row\":");
    w.number(row + 1);
    w.put(",\"id\":");
    w.number(id);
    w.put(id < 0 ? std::string_view(",\"deleted\":true") : std::string_view(",\"deleted\":false"));
    // A text is written twice, as its cell and as its value: the second time it is copied from
    // where the first went.
    std::vector<std::string>& values = shop.values;
    std::vector<std::string_view>& texts = shop.texts;
    std::vector<std::pair<size_t, size_t>>& textSpans = shop.textSpans;
    std::string& scratch = shop.scratch;
    values.resize(columns_.size());
    texts.resize(columns_.size());
    textSpans.resize(columns_.size());
    for (size_t i = 0; i < columns_.size(); ++i) {
        const Column& c = columns_[i];
        if (c.type == FieldType::Text || c.type == FieldType::Memo)
            texts[i] = shop.nextText();
        else if (c.cached)
            c.value(record, &values[i]);
        else
            values[i] =
                shop.asideAt < batch.aside.size() ? batch.aside[shop.asideAt++] : std::string();
    }
    if (cells_) w.put(",\"cells\":[");
    for (size_t i = 0; i < columns_.size() && cells_; ++i) {
        const Column& c = columns_[i];
        if (i) w.put(',');
        if (c.type == FieldType::Text || c.type == FieldType::Memo) {
            const size_t begin = w.at;
            w.jsonText(texts[i]);
            textSpans[i] = {begin, w.at - begin};
        } else if (c.type == FieldType::DateTime && c.cached &&
                   w.wholeDayJson(engine::le::getDouble(values[i].data()), true)) {
            continue;
        } else if (c.cached)
            w.put(shop.cell[i]->get(Column::key(values[i]), [&](std::string* t) {
                *t = jsonString(fieldText(c.type, values[i]));
            }));
        else
            w.put(jsonString(fieldText(c.type, values[i])));
    }
    w.put(cells_ ? "],\"values\":{" : ",\"values\":{");
    for (size_t i = 0; i < columns_.size(); ++i) {
        const Column& c = columns_[i];
        if (i) w.put(',');
        w.put(c.jsonName);
        if ((c.type == FieldType::Text || c.type == FieldType::Memo) && !cells_) {
            w.jsonText(texts[i]);
        } else if (c.type == FieldType::Text || c.type == FieldType::Memo) {
            w.again(textSpans[i].first, textSpans[i].second);
        } else if (c.type == FieldType::DateTime && c.cached &&
                   w.wholeDayJson(engine::le::getDouble(values[i].data()), false)) {
            continue;
        } else if (c.cached && c.type != FieldType::Float && c.type != FieldType::Double) {
            w.put(shop.exact[i]->get(Column::key(values[i]), [&](std::string* t) {
                appendJsonValue(c.type, values[i], t);
            }));
        } else if (c.cached) {
            scratch.clear();
            appendJsonValue(c.type, values[i], &scratch);
            w.put(scratch);
        } else {
            scratch.clear();
            appendJsonValue(c.type, values[i], &scratch);
            w.put(scratch);
        }
    }
    w.put(form_ == Form::DumpJsonLines ? "}}\n" : "}}");
}

bool appendWholeDayJson(double value, bool cell, std::string* out) {
    char buffer[kWholeDayRoom];
    const char* end = putWholeDayJson(value, cell, buffer);
    if (end) out->append(buffer, size_t(end - buffer));
    return end != nullptr;
}

void appendJsonText(std::string_view utf8, std::string* out) {
    const size_t at = out->size();
    out->resize(at + utf8.size() * 6 + 2);
    out->resize(size_t(putJsonText(utf8, out->data() + at) - out->data()));
}

}  // namespace tools
