#include "tools/zdb_import.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "binding/conversions.h"
#include "engine/byte_order.h"
#include "engine/data_format.h"
#include "engine/errors.h"
#include "platform/text.h"
#include "tools/zdb_commands.h"
#include "tools/zdb_csv.h"
#include "tools/zdb_text.h"

namespace tools {

using engine::FieldDescriptor;
using engine::FieldType;

namespace {

// Records per bulk append: large writes, and a count update (visible to other readers) every
// few megabytes.
constexpr int64_t kBatchBytes = 4 << 20;

// A memo or byte-set value, written through writeField after its record was appended.
struct AuxValue {
    int record;  // within the batch
    int field;
    std::string value;
};

}  // namespace

int importCsv(engine::Database& db, std::string_view csv, bool header,
              const ImportProgress& progress, int64_t* rows, std::string* error) {
    *rows = 0;
    const int fieldCount = db.fieldCount();
    if (fieldCount <= 0) return engine::kNotOpen;
    GbkEncoder gbk;
    std::vector<std::string> fields;
    std::vector<int> columns;  // column -> field

    // First pass: the mapping, the shape of every record and the values that can be refused.
    CsvReader check(csv);
    if (header) {
        if (!check.next(&fields)) {
            *error = check.error().empty() ? "the file has no header row" : check.error();
            return kBadInput;
        }
        std::vector<bool> used(static_cast<size_t>(fieldCount));
        for (const std::string& name : fields) {
            int f = db.findField(gbk(name));
            if (f < 0) {
                *error = "line 1: the database has no field \"" + name + "\"";
                return kBadInput;
            }
            if (used[static_cast<size_t>(f)]) {
                *error = "line 1: field \"" + name + "\" is named twice";
                return kBadInput;
            }
            used[static_cast<size_t>(f)] = true;
            columns.push_back(f);
        }
    }
    size_t width = header ? columns.size() : 0;
    std::string scratch, problem;
    while (check.next(&fields)) {
        if (width == 0) {
            width = fields.size();
            if (width > static_cast<size_t>(fieldCount)) {
                *error = "line " + std::to_string(check.line()) + ": " + std::to_string(width) +
                         " columns, but the database has " + std::to_string(fieldCount) + " fields";
                return kBadInput;
            }
            for (size_t k = 0; k < width; ++k)
                columns.push_back(static_cast<int>(k));
        }
        if (fields.size() != width) {
            *error = "line " + std::to_string(check.line()) + ": " + std::to_string(fields.size()) +
                     " columns where the " + (header ? "header has " : "first record has ") +
                     std::to_string(width);
            return kBadInput;
        }
        for (size_t k = 0; k < width; ++k) {
            FieldType t = db.fieldDescriptor(columns[k])->type;
            if ((t == FieldType::ByteSet || t == FieldType::Unsigned32) &&
                !fieldValue(t, fields[k], gbk, &scratch, &problem)) {
                *error = "line " + std::to_string(check.line()) + ", field \"" +
                         platform::gbkToUtf8(db.fieldDescriptor(columns[k])->name) +
                         "\": " + problem;
                return kBadInput;
            }
        }
    }
    if (!check.error().empty()) {
        *error = check.error();
        return kBadInput;
    }

    // Second pass: whole records in batches.
    const int32_t recordSize = db.recordSize();
    const int64_t batchRecords = std::max<int64_t>(1, kBatchBytes / recordSize);
    std::vector<char> batch(static_cast<size_t>(batchRecords * recordSize));
    std::vector<AuxValue> auxValues;
    std::string value;
    CsvReader reader(csv);
    if (header) reader.next(&fields);

    auto flush = [&](int n) -> int {
        if (n == 0) return 0;
        if (auxValues.empty()) {
            if (int rc = db.appendRecords(batch.data(), n)) return rc;
            *rows += n;
            return 0;
        }
        // The memo and byte-set values go to the records just appended: hold the database lock
        // so that no other process appends in between and moves them.
        if (int rc = db.lockDatabase()) return rc;
        int start = 0;
        int rc = db.recordCount(&start);
        if (rc == 0) rc = db.appendRecords(batch.data(), n);
        if (rc == 0) {
            *rows += n;
            for (const AuxValue& a : auxValues) {
                db.currentRecord = start + a.record;
                rc = db.writeField(a.field, a.value.data(), a.value.size());
                if (rc) break;
            }
        }
        int unlock = db.unlockDatabase();
        auxValues.clear();
        return rc ? rc : unlock;
    };

    int filled = 0;
    while (reader.next(&fields)) {
        char* record = batch.data() + static_cast<size_t>(filled) * recordSize;
        std::memset(record, 0, static_cast<size_t>(recordSize));
        for (size_t k = 0; k < fields.size(); ++k) {
            const FieldDescriptor* f = db.fieldDescriptor(columns[k]);
            value.clear();
            if (!fieldValue(f->type, fields[k], gbk, &value, &problem)) continue;  // checked above
            char* at = record + f->offset;
            switch (f->type) {
                case FieldType::Bool:
                    *at = (value.size() >= 2 && (value[0] || value[1])) ? 1 : 0;
                    break;
                case FieldType::Text:
                    std::memcpy(at, value.data(), std::min<size_t>(value.size(), f->size));
                    break;
                case FieldType::Memo:
                    if (value.size() > 1) auxValues.push_back({filled, columns[k], value});
                    break;
                case FieldType::ByteSet:
                    if (!value.empty()) auxValues.push_back({filled, columns[k], value});
                    break;
                default:
                    std::memcpy(at, value.data(), std::min<size_t>(value.size(), f->size));
            }
        }
        if (++filled == batchRecords) {
            if (int rc = flush(filled)) return rc;
            filled = 0;
            if (progress) progress(reader.position(), csv.size());
        }
    }
    if (int rc = flush(filled)) return rc;
    if (progress) progress(csv.size(), csv.size());
    return 0;
}

int exportCsv(Session& s, std::string* out) {
    engine::Database& db = s.db();
    int count = 0;
    if (int rc = db.recordCount(&count)) return rc;
    const int fields = db.fieldCount();
    std::vector<std::string> cells(static_cast<size_t>(fields));
    for (int i = 0; i < fields; ++i)
        cells[i] = platform::gbkToUtf8(db.fieldDescriptor(i)->name);
    appendCsvRecord(cells, out);
    std::vector<std::string> values;
    engine::RecordId id = 0;
    for (int k = 0; k < count; ++k) {
        if (int rc = s.readRecord(k, &id, &values)) return rc;
        for (int i = 0; i < fields; ++i)
            cells[i] = fieldText(db.fieldDescriptor(i)->type, values[i]);
        appendCsvRecord(cells, out);
    }
    return 0;
}

namespace {

std::string quoteIdentifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    return out + "\"";
}

const char* sqliteType(FieldType t) {
    switch (t) {
        case FieldType::Float:
        case FieldType::Double:
            return "REAL";
        case FieldType::DateTime:
        case FieldType::Text:
        case FieldType::Memo:
            return "TEXT";
        case FieldType::ByteSet:
            return "BLOB";
        default:
            return "INTEGER";
    }
}

// A stored value of type T; the bytes a shorter value lacks read as zeros.
template <typename T>
T stored(const std::string& v) {
    unsigned char bytes[sizeof(T)] = {};
    std::memcpy(bytes, v.data(), std::min(v.size(), sizeof bytes));
    return engine::le::get<T>(bytes);
}

// The double nearest to the float's shortest decimal form, so that 0.1f exports as 0.1 and not
// as 0.100000001490116.
double floatAsShown(float v) {
    if (!std::isfinite(v)) return v;
    char buffer[32];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
    double out = v;
    std::from_chars(buffer, end, out);
    return out;
}

// "YYYY-MM-DD HH:MM:SS", the form SQLite's date functions read; false for the empty date and for
// 1899-12-30 00:00, which is what a record whose date was never set holds.
bool isoDate(double value, std::string* out) {
    if (!(value > engine::format::kEmptyDate && value <= engine::format::kMaxDate) || value == 0.0)
        return false;
    const binding::CivilDateTime t = binding::CivilFromValue(value);
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    *out = buffer;
    return true;
}

struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StatementCloser {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// Binds field value `value` of type t to parameter col.
int bindValue(sqlite3_stmt* st, int col, FieldType t, const std::string& value, std::string* text) {
    switch (t) {
        case FieldType::Byte:
            return sqlite3_bind_int(st, col, stored<uint8_t>(value));
        case FieldType::Short:
            return sqlite3_bind_int(st, col, stored<int16_t>(value));
        case FieldType::Int:
            return sqlite3_bind_int(st, col, stored<int32_t>(value));
        case FieldType::Long:
            return sqlite3_bind_int64(st, col, stored<int64_t>(value));
        case FieldType::Unsigned32:
            return sqlite3_bind_int64(st, col, stored<uint32_t>(value));
        case FieldType::Bool:
            return sqlite3_bind_int(st, col, stored<int16_t>(value) != 0);
        case FieldType::Float:
            return sqlite3_bind_double(st, col, floatAsShown(stored<float>(value)));
        case FieldType::Double:
            return sqlite3_bind_double(st, col, stored<double>(value));
        case FieldType::DateTime:
            if (!isoDate(stored<double>(value), text)) return sqlite3_bind_null(st, col);
            return sqlite3_bind_text(st, col, text->data(), static_cast<int>(text->size()),
                                     SQLITE_TRANSIENT);
        case FieldType::ByteSet:
            return sqlite3_bind_blob(st, col, value.data(), static_cast<int>(value.size()),
                                     SQLITE_TRANSIENT);
        default: {  // Text, Memo
            size_t end = value.find('\0');
            *text = platform::gbkToUtf8(std::string_view(value).substr(0, end));
            return sqlite3_bind_text(st, col, text->data(), static_cast<int>(text->size()),
                                     SQLITE_TRANSIENT);
        }
    }
}

}  // namespace

int exportSqlite(Session& s, const std::string& sqlitePath, std::string* error) {
    engine::Database& db = s.db();
    // Made here with O_EXCL so that an existing file is never overwritten, not even in a race.
    int fd = ::open(sqlitePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = sqlitePath + ": " + std::strerror(errno);
        return kBadInput;
    }
    ::close(fd);
    bool done = false;
    struct Cleanup {
        const std::string& path;
        bool& done;
        ~Cleanup() {
            if (!done) ::unlink(path.c_str());
        }
    } cleanup{sqlitePath, done};

    sqlite3* raw = nullptr;
    int src = sqlite3_open_v2(sqlitePath.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    std::unique_ptr<sqlite3, SqliteCloser> lite(raw);
    auto liteError = [&](const char* what) {
        *error = std::string(what) + ": " + (lite ? sqlite3_errmsg(lite.get()) : "out of memory");
        return kBadInput;
    };
    if (src != SQLITE_OK) return liteError("cannot open the SQLite file");

    std::string table = platform::gbkToUtf8(db.name());
    if (table.empty()) table = "records";
    const int fields = db.fieldCount();
    std::string create = "CREATE TABLE " + quoteIdentifier(table) + " (";
    std::string insert = "INSERT INTO " + quoteIdentifier(table) + " VALUES (";
    for (int i = 0; i < fields; ++i) {
        const FieldDescriptor* f = db.fieldDescriptor(i);
        create += (i ? ", " : "") + quoteIdentifier(platform::gbkToUtf8(f->name)) + " " +
                  sqliteType(f->type);
        insert += i ? ",?" : "?";
    }
    create += ")";
    insert += ")";
    if (sqlite3_exec(lite.get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(lite.get(), create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return liteError("cannot create the table");
    sqlite3_stmt* rawStmt = nullptr;
    if (sqlite3_prepare_v2(lite.get(), insert.c_str(), -1, &rawStmt, nullptr) != SQLITE_OK)
        return liteError("cannot prepare the insert");
    std::unique_ptr<sqlite3_stmt, StatementCloser> stmt(rawStmt);

    int count = 0;
    if (int rc = db.recordCount(&count)) return rc;
    std::vector<std::string> values;
    std::string text;
    engine::RecordId id = 0;
    for (int k = 0; k < count; ++k) {
        if (int rc = s.readRecord(k, &id, &values)) return rc;
        for (int i = 0; i < fields; ++i) {
            if (bindValue(stmt.get(), i + 1, db.fieldDescriptor(i)->type, values[i], &text) !=
                SQLITE_OK)
                return liteError("cannot bind a value");
        }
        if (sqlite3_step(stmt.get()) != SQLITE_DONE) return liteError("cannot insert a row");
        sqlite3_reset(stmt.get());
    }
    stmt.reset();
    if (sqlite3_exec(lite.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        return liteError("cannot commit");
    if (sqlite3_close(lite.release()) != SQLITE_OK) {
        *error = "cannot close the SQLite file";
        return kBadInput;
    }
    done = true;
    return 0;
}

namespace {

// The CSV text, read whole. (Mapping the file would save the copy, but a file that another
// process truncates while it is mapped kills the reader with SIGBUS.)
class CsvText {
  public:
    bool open(const std::string& path, std::string* error) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            *error = path + ": " + std::strerror(errno);
            return false;
        }
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
            copy_.reserve(static_cast<size_t>(st.st_size));
        char buffer[1 << 16];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                *error = path + ": " + std::strerror(errno);
                ::close(fd);
                return false;
            }
            copy_.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
        return true;
    }
    std::string_view text() const { return copy_; }

  private:
    std::string copy_;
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

int importCommand(const Args& args) {
    if (args.positional.size() != 2) return usage("import takes PATH FILE.csv", kImportUsage);
    CsvText file;
    std::string error;
    if (!file.open(args.positional[1], &error)) return failure(error);
    const std::string_view csv = file.text();
    Session s;
    if (int rc = s.open(args.positional[0], false, args)) return engineFailure(rc);
    ProgressBar bar(csv.size());
    int64_t rows = 0;
    int rc = importCsv(
        s.db(), csv, args.has("--header"),
        [&](size_t done, size_t total) { bar.update(done, total); }, &rows, &error);
    bar.finish();
    if (rc == kBadInput) return failure(args.positional[1] + ": " + error + "; nothing imported");
    if (rc) return engineFailure(rc, "after " + std::to_string(rows) + " imported records");
    std::printf("%lld\n", static_cast<long long>(rows));
    return kExitOk;
}

int exportCommand(const Args& args) {
    const std::string* csvPath = args.value("--csv");
    const std::string* sqlitePath = args.value("--sqlite");
    if (args.positional.size() != 1 || (csvPath == nullptr) == (sqlitePath == nullptr))
        return usage("export takes one path and one of --csv FILE or --sqlite FILE", kExportUsage);
    Session s;
    if (int rc = s.open(args.positional[0], true, args)) return engineFailure(rc);
    // A copy to move to is taken whole or not at all: writers of other processes wait (or fail,
    // with no lock wait) until it is done, readers go on.
    if (int rc = s.db().lockDatabase()) return engineFailure(rc);
    struct Unlock {
        engine::Database& db;
        ~Unlock() { db.unlockDatabase(); }
    } unlock{s.db()};
    std::string error;
    if (sqlitePath) {
        int rc = exportSqlite(s, *sqlitePath, &error);
        if (rc == kBadInput) return failure(error);
        return rc ? engineFailure(rc) : kExitOk;
    }
    std::string out;
    if (int rc = exportCsv(s, &out)) return engineFailure(rc);
    if (*csvPath == "-") {
        if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout))
            return failure("could not write the output");
        return kExitOk;
    }
    int fd = ::open(csvPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return failure(*csvPath + ": " + std::strerror(errno));
    size_t written = 0;
    while (written < out.size()) {
        ssize_t n = ::write(fd, out.data() + written, out.size() - written);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            ::unlink(csvPath->c_str());
            return failure(*csvPath + ": " + std::strerror(e));
        }
        written += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
        ::unlink(csvPath->c_str());
        return failure(*csvPath + ": " + std::strerror(errno));
    }
    return kExitOk;
}

}  // namespace tools
