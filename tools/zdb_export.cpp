// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Moving records out: every record as CSV, or into a new SQLite file with typed columns.
#include "tools/zdb_export.h"
#include "tools/zdb_language.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "conversions/conversions.h"
#include "engine/byte_order.h"
#include "engine/data_format.h"
#include "engine/errors.h"
#include "engine/record_cursor.h"
#include "text/text.h"
#include "tools/zdb_commands.h"
#include "tools/zdb_csv_encoding.h"
#include "tools/zdb_csv_writer.h"
#include "tools/zdb_dump.h"
#include "tools/zdb_record_format.h"
#include "tools/zdb_text.h"
#include "tools/zdb_values.h"

namespace tools {

using engine::FieldDescriptor;
using engine::FieldType;

int exportCsv(Session& s, std::string* out, const CsvDrain& drain, const ExportOptions& options) {
    engine::Database& db = s.db();
    const int fields = db.fieldCount();
    std::vector<std::string> cells(static_cast<size_t>(fields));
    for (int i = 0; i < fields; ++i)
        cells[i] = platform::gbkToUtf8(db.fieldDescriptor(i)->name);
    appendCsvRecord(cells, out, options.delimiter);
    // With a drain, each gathering's text goes out from its own buffer (after the header), one
    // write each, from the formatting threads; a failed drain stops the export. (Made before the
    // formatter, whose threads use them until it is gone.)
    std::atomic<bool> drained = true;
    const RecordFormatter::Sink sink = [&](std::string& text) {
        if (!drain) {
            out->append(text);
        } else if (drained) {
            drained = (out->empty() || drain(*out)) && drain(text);
        }
    };
    engine::RecordCursor cursor(db, engine::RecordCursor::Hold::PerChunk);
    RecordFormatter format(db, RecordFormatter::Form::Csv, options.delimiter, true,
                           options.threads);
    // A record marked deleted (a negative RecordId) is left out as it is formatted.
    if (!options.withDeleted) format.leaveOutDeleted();
    if (int rc = cursor.start()) return rc;
    for (bool more = true; more && drained;) {
        int rc = 0;
        if (format.takesChunks()) {
            rc = format.addChunk(cursor, &more);
        } else {
            const unsigned char* record = nullptr;
            int64_t row = 0;
            rc = cursor.next(&record, &row);
            more = record != nullptr;
            // A record marked deleted is passed over before its memos are read.
            if (rc == 0 && more && !(format.leavesOutDeleted() && engine::le::get32(record) < 0))
                rc = format.add(cursor, record, row);
        }
        if (rc != 0 || !more)
            format.write(sink);
        else if (format.ready())
            format.pass(sink);
        if (rc != 0) return rc;
    }
    if (!drained) return kBadInput;
    if (drain && !out->empty() && !drain(*out)) return kBadInput;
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

// The ISO 8601 text CSV and JSON write (1990-01-02, 1990-01-02T08:30:00.25), which SQLite's
// date functions read too; false for the empty date and for 1899-12-30 00:00, which is what a
// record whose date was never set holds.
bool isoDate(double value, std::string* out) {
    if (!(value > engine::format::kEmptyDate && value <= engine::format::kMaxDate) || value == 0.0)
        return false;
    *out = isoDateTime(value);
    return !out->empty();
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

int exportSqlite(Session& s, const std::string& sqlitePath, std::string* error,
                 const ExportOptions& options) {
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
    if (src != SQLITE_OK) return liteError(tr("cannot open the SQLite file"));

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
        return liteError(tr("cannot create the table"));
    sqlite3_stmt* rawStmt = nullptr;
    if (sqlite3_prepare_v2(lite.get(), insert.c_str(), -1, &rawStmt, nullptr) != SQLITE_OK)
        return liteError(tr("cannot prepare the insert"));
    std::unique_ptr<sqlite3_stmt, StatementCloser> stmt(rawStmt);

    std::vector<std::string> values;
    std::string text;
    engine::RecordId id = 0;
    engine::RecordCursor cursor(db, engine::RecordCursor::Hold::PerChunk);
    if (int rc = cursor.start()) return rc;
    for (bool more = true;;) {
        if (int rc = cursor.nextValues(&more, &id, &values)) return rc;
        if (!more) break;
        if (id < 0 && !options.withDeleted) continue;
        for (int i = 0; i < fields; ++i) {
            if (bindValue(stmt.get(), i + 1, db.fieldDescriptor(i)->type, values[i], &text) !=
                SQLITE_OK)
                return liteError(tr("cannot bind a value"));
        }
        if (sqlite3_step(stmt.get()) != SQLITE_DONE) return liteError(tr("cannot insert a row"));
        sqlite3_reset(stmt.get());
    }
    stmt.reset();
    if (sqlite3_exec(lite.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        return liteError(tr("cannot commit"));
    if (sqlite3_close(lite.release()) != SQLITE_OK) {
        *error = tr("cannot close the SQLite file");
        return kBadInput;
    }
    done = true;
    return 0;
}

namespace {

// Where an export with --force writes until it is complete: a new file beside the target, which
// then takes the target's name in one rename, so that the old file stays whole until the new one
// is and a reader never sees half of one.
class Replacement {
  public:
    explicit Replacement(const std::string& target) : target_(target) {
        const size_t slash = target.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
        temp_ = dir + "." + base + ".zdb-export-XXXXXX";
    }
    ~Replacement() {
        if (!done_ && made_) ::unlink(temp_.c_str());
    }
    // Makes the new file, with the permissions of the file it replaces (an export kept private
    // stays so), else those a plain creation gives; its descriptor, or -1.
    int make() {
        int fd = ::mkstemp(temp_.data());
        if (fd < 0) return -1;
        made_ = true;
        struct stat old {};
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, ::stat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode)
                         ? old.st_mode & 07777
                         : 0644 & ~mask);
        return fd;
    }
    const std::string& path() const { return temp_; }
    // The new file takes the target's name; false with errno.
    bool commit() {
        if (::rename(temp_.c_str(), target_.c_str()) != 0) return false;
        done_ = true;
        return true;
    }
    void forget() { made_ = false; }

  private:
    std::string target_, temp_;
    bool made_ = false, done_ = false;
};

}  // namespace

int exportCommand(const Args& args) {
    const std::string* csvPath = args.value("--csv");
    const std::string* sqlitePath = args.value("--sqlite");
    if (args.positional.size() != 1 || (csvPath == nullptr) == (sqlitePath == nullptr))
        return usage(tr("export takes one path and one of --csv FILE or --sqlite FILE"),
                     kExportUsage);
    ExportOptions options;
    options.withDeleted = args.has("--with-deleted");
    std::string error;
    if (!delimiterOption(args, &options.delimiter, &error)) return usage(error, kExportUsage);
    if (sqlitePath && (args.value("--delimiter") || args.has("--tsv") || args.value("--encoding")))
        return usage(tr("--delimiter, --tsv and --encoding are for --csv"), kExportUsage);
    const char* encoding =
        args.value("--encoding") ? csvEncoding(*args.value("--encoding")) : "UTF-8";
    if (!encoding) return usage(tr("--encoding takes utf-8, gbk or gb18030"), kExportUsage);
    if (int code = threadsOption(args, kExportUsage, &options.threads); code >= 0) return code;
    if (sqlitePath && args.value("--threads"))
        return usage(tr("--threads is for --csv"), kExportUsage);
    const bool force = args.has("--force");
    std::string target = sqlitePath ? *sqlitePath : *csvPath;
    bool toStdout = !sqlitePath && target == "-";
    // --force replaces a file, never what only looks like one: a device, a pipe or a socket is
    // written as it is (a CSV) or refused (a database file), and a symbolic link's file is
    // replaced, not the link.
    bool direct = false;
    if (struct stat st{}; force && !toStdout && ::stat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            if (sqlitePath)
                return failure(formatText(tr("%s: not a regular file"), target.c_str()));
            direct = true;
        } else if (struct stat link{};
                   ::lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            if (char* real = ::realpath(target.c_str(), nullptr)) {
                target = real;
                std::free(real);
            }
        }
    }
    Session s;
    if (int rc = s.open(args.positional[0], true, args)) return engineFailure(rc);
    // Read chunk by chunk, each under the database lock for a moment and none while the output
    // is written, so writers of other processes go on beside the export (as beside a dump): a
    // record that stays in the file meanwhile is written once, in file order.
    Replacement replacement(target);
    auto exists = [&](int e) {
        struct stat st {};
        if (e == EEXIST && ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return failure(target + " is a directory");
        return failure(e == EEXIST ? formatText(tr("%s: %s (--force replaces it)"), target.c_str(),
                                                std::strerror(e))
                                   : target + ": " + std::strerror(e));
    };
    if (sqlitePath) {
        std::string path = *sqlitePath;
        if (force) {
            // Made and let go at once: exportSqlite makes the file itself, with O_EXCL.
            const int fd = replacement.make();
            if (fd < 0) return failure(target + ": " + std::strerror(errno));
            ::close(fd);
            ::unlink(replacement.path().c_str());
            replacement.forget();
            path = replacement.path();
        }
        int rc = exportSqlite(s, path, &error, options);
        if (rc == kBadInput && !force && ::access(target.c_str(), F_OK) == 0 &&
            error.find(std::strerror(EEXIST)) != std::string::npos)
            return exists(EEXIST);
        if (rc == kBadInput) return failure(error);
        if (rc) return engineFailure(rc);
        struct stat old {};
        if (force && ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode))
            ::chmod(path.c_str(), old.st_mode & 07777);
        if (force && !replacement.commit()) {
            const int e = errno;
            ::unlink(path.c_str());
            return failure(target + ": " + std::strerror(e));
        }
        return kExitOk;
    }
    int fd = toStdout ? STDOUT_FILENO
             : direct ? ::open(target.c_str(), O_WRONLY | O_CLOEXEC)
             : force  ? replacement.make()
                      : ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return exists(errno);
    int writeError = 0;
    const bool utf8Out = std::strcmp(encoding, "UTF-8") == 0;
    std::string encoded, encodeError;
    auto drain = [&](std::string& out) {
        // Pieces end between records, so each converts on its own.
        if (!utf8Out && !encodeCsv(out, encoding, &encoded, &encodeError)) return false;
        const std::string& bytes = utf8Out ? out : encoded;
        size_t written = 0;
        while (written < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                writeError = n < 0 ? errno : EIO;
                return false;
            }
            written += static_cast<size_t>(n);
        }
        out.clear();
        return true;
    };
    std::string out;
    int rc = exportCsv(s, &out, drain, options);
    if (!toStdout && ::close(fd) != 0 && rc == 0) {
        writeError = errno;
        rc = kBadInput;
    }
    if (rc == 0 && force && !direct && !replacement.commit()) {
        writeError = errno;
        rc = kBadInput;
    }
    if (rc == 0) return kExitOk;
    // A partial file is no export: it goes, so nobody takes it for a whole one (with --force
    // the replacement goes and the old file stays).
    if (!toStdout && !force && !direct) ::unlink(target.c_str());
    if (rc != kBadInput) return engineFailure(rc);
    if (!encodeError.empty()) return failure(encodeError);
    if (toStdout) return failure(tr("could not write the output"));
    return failure(target + ": " + std::strerror(writeError));
}

}  // namespace tools
