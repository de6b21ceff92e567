// The commands on the records of one file: create, info, dump, append, set, delete, purge, empty
// and schema.
#include "tools/zdb_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/data_format.h"
#include "engine/errors.h"
#include "engine/file.h"
#include "engine/password_check.h"
#include "engine/paths.h"
#include "engine/record_cursor.h"
#include "engine/scrambled_file.h"
#include "text/text.h"
#include "tools/zdb_csv_encoding.h"
#include "tools/zdb_csv_writer.h"
#include "tools/zdb_record_format.h"
#include "tools/zdb_text.h"
#include "tools/zdb_values.h"

namespace tools {

using engine::FieldDescriptor;
using engine::FieldType;

namespace {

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
            std::fprintf(stderr, "zdb: cannot write the output%s%s\n", error_ ? ": " : "",
                         error_ ? std::strerror(error_) : "");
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

// The CSV encoding of --encoding (UTF-8 without it); nullptr after reporting a name zdb does not
// take.
const char* encodingOption(const Args& args) {
    const std::string* name = args.value("--encoding");
    if (!name) return "UTF-8";
    return csvEncoding(*name);
}

std::string utf8(const std::string& gbk) {
    return platform::gbkToUtf8(gbk);
}

// The database's name, UTF-8. The engine takes it from the file name as UTF-8; in another
// locale the file name is in the locale's code set.
std::string databaseName(const engine::Database& db) {
    return localeIsUtf8() ? utf8(db.name()) : pathText(engine::paths::baseName(db.path()));
}

// The record count, with a failure reported.
bool countRecords(engine::Database& db, int* count, int* exitCode, int* nextId = nullptr) {
    int next = 0;
    int rc = db.recordCount(count, &next);
    if (nextId) *nextId = next;
    if (rc) *exitCode = engineFailure(rc);
    return rc == 0;
}

// A field named by its name (letter case ignored) or by its 1-based number.
int resolveField(engine::Database& db, const std::string& text) {
    int byName = db.findField(platform::utf8ToGbk(text));
    if (byName >= 0) return byName;
    long long n = 0;
    if (parseNumber(text, 1, db.fieldCount(), &n)) return static_cast<int>(n - 1);
    return -1;
}

bool parseFieldDefinition(const std::string& definition, engine::FieldSpec* out,
                          std::string* error) {
    // NAME:TYPE or NAME:TYPE:SIZE, split from the right so that the name may hold a colon.
    size_t last = definition.rfind(':');
    if (last == std::string::npos || last == 0) {
        *error = "field \"" + definition + "\" is not NAME:TYPE[:SIZE]";
        return false;
    }
    std::string tail = definition.substr(last + 1);
    std::string head = definition.substr(0, last);
    long long size = 0;
    FieldType type;
    bool hasSize = false;
    if (!parseTypeName(tail, &type)) {
        size_t prev = head.rfind(':');
        if (prev == std::string::npos || prev == 0 ||
            !parseTypeName(head.substr(prev + 1), &type)) {
            *error = "field \"" + definition +
                     "\": unknown type (byte short int long float double "
                     "bool datetime u32 text memo byteset)";
            return false;
        }
        if (!parseNumber(tail, 1, 0x7FFFFFFF, &size)) {
            *error = "field \"" + definition + "\": the size must be a positive number";
            return false;
        }
        hasSize = true;
        head = head.substr(0, prev);
    }
    if (type == FieldType::Text && !hasSize) {
        *error = "field \"" + definition + "\": a text field needs a size (NAME:text:SIZE)";
        return false;
    }
    if (type != FieldType::Text && hasSize) {
        *error = "field \"" + definition + "\": only text fields take a size";
        return false;
    }
    Recoder toGbk("UTF-8", "CP936");
    size_t bad = 0;
    out->name.clear();
    if (!toGbk.append(head, &out->name, &bad)) {
        *error = "field \"" + definition + "\": the name holds a character GBK has no code for";
        return false;
    }
    out->type = type;
    out->size = static_cast<int32_t>(size);
    return true;
}

}  // namespace

int createCommand(const Args& args) {
    if (args.positional.size() < 2)
        return usage("create needs a path and at least one field", kCreateUsage);
    std::vector<engine::FieldSpec> fields;
    for (size_t i = 1; i < args.positional.size(); ++i) {
        engine::FieldSpec field;
        std::string definition, error;
        if (!argumentText(args.positional[i], &definition, &error) ||
            !parseFieldDefinition(definition, &field, &error))
            return usage(error, kCreateUsage);
        fields.push_back(field);
    }
    // A directory is not a name for a new file: "/tmp" would become /tmp.ZDB, "/tmp/" a hidden
    // /tmp/.ZDB.
    const std::string dataPath = engine::paths::dataFilePath(args.positional[0]);
    for (const std::string& p : {args.positional[0], dataPath}) {
        struct stat st;
        if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return failure(pathText(p) + " is a directory");
    }
    std::string password;
    if (const std::string* pw = args.value("--password")) {
        if (*pw == "?") {
            TerminalPrompt prompt;
            if (!prompt.askPassword(0, 0, &password)) return failure("no password given");
        } else {
            bool exact = true;
            password = localeToGbk(*pw, &exact);
            if (!exact) {
                engine::wipe(password);
                return failure("the password holds a character GBK has no code for");
            }
        }
    }
    engine::clearFileFailure();
    applySyncSetting(args);  // the files and their names durable before zdb returns
    int rc = engine::createDatabase(args.positional[0], fields, password);
    engine::wipe(password);
    return rc ? engineFailure(rc, {}, dataPath) : kExitOk;
}

int infoCommand(const Args& args) {
    if (args.positional.size() != 1) return usage("info takes one path", kInfoUsage);
    Session s;
    if (int rc = s.open(args.positional[0], true, args)) return engineFailure(rc);
    engine::Database& db = s.db();
    int count = 0, nextId = 0, exitCode = 0;
    if (!countRecords(db, &count, &exitCode, &nextId)) return exitCode;
    char signature[4] = {};
    if (int rc = s.readData(0, signature, 4)) return engineFailure(rc);
    bool isProtected = std::memcmp(signature, engine::format::kSignatureProtected, 4) == 0;

    bool hasAux = db.hasAuxFile();
    int32_t blocks = 0, freeBlocks = 0;
    if (hasAux) {
        std::unique_ptr<engine::File> file;
        std::string auxPath = engine::paths::auxFilePath(db.path());
        if (int rc = engine::File::open(auxPath, true, engine::ShareMode::DenyNone, &file))
            return engineFailure(rc, {}, auxPath);
        engine::ScrambledFile aux(std::move(file), s.password());
        unsigned char h[engine::format::kAuxHeaderUsed];
        size_t got = 0;
        if (int rc = aux.read(0, h, sizeof h, &got)) return engineFailure(rc, {}, auxPath);
        if (got != sizeof h) return engineFailure(engine::kAuxReadFailed, {}, auxPath);
        blocks = engine::le::get32(h + engine::format::kAuxOffBlockCount);
        freeBlocks = engine::le::get32(h + engine::format::kAuxOffFreeCount);
    }

    Output out(stdout, args.has("--json") ? Output::Form::Utf8 : Output::Form::Terminal);
    std::string& o = out.buffer();
    if (args.has("--json")) {
        bool escaped = false;
        o += "{\"path\":" + jsonString(pathText(db.path()), &escaped) +
             ",\"name\":" + jsonString(databaseName(db)) +
             ",\"protected\":" + (isProtected ? "true" : "false") +
             ",\"version\":" + std::to_string(db.version()) +
             ",\"recordSize\":" + std::to_string(db.recordSize()) +
             ",\"dataStart\":" + std::to_string(db.dataStart()) +
             ",\"recordCount\":" + std::to_string(count) +
             ",\"nextRecordId\":" + std::to_string(nextId) + ",\"fields\":[";
        for (int i = 0; i < db.fieldCount(); ++i) {
            const FieldDescriptor* f = db.fieldDescriptor(i);
            o += std::string(i ? "," : "") + "{\"name\":" + jsonString(utf8(f->name)) +
                 ",\"type\":" + jsonString(typeName(f->type)) +
                 ",\"offset\":" + std::to_string(f->offset) +
                 ",\"size\":" + std::to_string(f->size) + "}";
        }
        o += "],\"auxFile\":";
        if (hasAux)
            o += "{\"blocks\":" + std::to_string(blocks) +
                 ",\"free\":" + std::to_string(freeBlocks) + "}";
        else
            o += "null";
        o += "}\n";
        if (escaped)
            std::fprintf(stderr,
                         "zdb: the path is not UTF-8; its other bytes are written as \\udc80 to "
                         "\\udcff\n");
    } else {
        o += "file:           " + terminalCell(pathText(db.path())) + "\n";
        o += std::string("password:       ") + (isProtected ? "yes" : "no") + "\n";
        o += "version:        " + std::to_string(db.version()) + "\n";
        o += "record size:    " + std::to_string(db.recordSize()) + "\n";
        o += "data start:     " + std::to_string(db.dataStart()) + "\n";
        o += "records:        " + std::to_string(count) + "\n";
        o += "next record id: " + std::to_string(nextId) + "\n";
        o += "fields:         " + std::to_string(db.fieldCount()) + "\n";
        for (int i = 0; i < db.fieldCount(); ++i) {
            const FieldDescriptor* f = db.fieldDescriptor(i);
            char line[160];
            std::snprintf(line, sizeof line, "  %3d  %-9s offset %-6d size %-6d ", i + 1,
                          typeName(f->type), f->offset, f->size);
            o += line + terminalCell(utf8(f->name)) + "\n";
        }
        if (hasAux)
            o += "auxiliary file: " + std::to_string(blocks) + " blocks, " +
                 std::to_string(freeBlocks) + " free\n";
        else
            o += "auxiliary file: none\n";
    }
    return out.finish();
}

int dumpCommand(const Args& args) {
    if (args.positional.size() != 1) return usage("dump takes one path", kDumpUsage);
    bool json = args.has("--json"), csv = args.has("--csv");
    if (json && csv) return usage("--json and --csv exclude each other", kDumpUsage);
    if (args.value("--encoding") && !csv)
        return usage("--encoding is for --csv (JSON is UTF-8, the plain dump follows the locale)",
                     kDumpUsage);
    long long from = 1, limit = -1;
    if (const std::string* v = args.value("--from"); v && !parseNumber(*v, 1, 0x7FFFFFFF, &from))
        return usage("--from takes a row number from 1", kDumpUsage);
    if (const std::string* v = args.value("--count"); v && !parseNumber(*v, 0, 0x7FFFFFFF, &limit))
        return usage("--count takes a number", kDumpUsage);

    Session s;
    if (int rc = s.open(args.positional[0], true, args)) return engineFailure(rc);
    engine::Database& db = s.db();
    int count = 0, exitCode = 0;
    if (!countRecords(db, &count, &exitCode)) return exitCode;

    const char* encoding = encodingOption(args);
    if (!encoding) return usage("--encoding takes utf-8, gbk or gb18030", kDumpUsage);
    const int fields = db.fieldCount();
    Output out(stdout,
               json  ? Output::Form::Utf8
               : csv ? Output::Form::Encoded
                     : Output::Form::Terminal,
               encoding);
    std::string& o = out.buffer();
    std::vector<std::string> names;
    for (int i = 0; i < fields; ++i)
        names.push_back(utf8(db.fieldDescriptor(i)->name));
    if (json) {
        o += "{\"fields\":[";
        for (int i = 0; i < fields; ++i) {
            const FieldDescriptor* f = db.fieldDescriptor(i);
            o += std::string(i ? "," : "") + "{\"name\":" + jsonString(names[i]) +
                 ",\"type\":" + jsonString(typeName(f->type)) +
                 ",\"size\":" + std::to_string(f->size) + "}";
        }
        o += "],\"records\":[";
    } else if (csv) {
        std::vector<std::string> head = {"row", "id", "deleted"};
        head.insert(head.end(), names.begin(), names.end());
        appendCsvRecord(head, &o);
    } else {
        o += "row\tid\tdeleted";
        for (const std::string& n : names)
            o += "\t" + terminalCell(n);
        o += "\n";
    }
    std::vector<std::string> values;
    std::vector<std::string> cells(static_cast<size_t>(fields) + 3);
    // The records of one moment of the file, read in large chunks under the database lock: a
    // writer beside the dump waits for it instead of moving records under it.
    engine::RecordCursor cursor(db);
    const int64_t bound = limit >= 0 ? from - 1 + limit : INT64_MAX;
    if (int rc = cursor.start(from - 1, std::max<int64_t>(bound, 0))) return engineFailure(rc);
    if (json || csv) {
        // The exact values, formatted many records at a time.
        RecordFormatter format(
            db, json ? RecordFormatter::Form::DumpJson : RecordFormatter::Form::DumpCsv);
        for (long long k = from - 1;; ++k) {
            const unsigned char* record = nullptr;
            int64_t row = 0;
            int rc = cursor.next(&record, &row);
            if (rc == 0 && record) rc = format.add(cursor, record, row);
            if (rc != 0 || !record || format.ready()) {
                format.write(&o);
                out.maybeFlush();
            }
            if (rc != 0) return engineFailure(rc, "row " + std::to_string(k + 1));
            if (!record) break;
        }
        if (json) o += "]}\n";
        return out.finish();
    }
    for (long long k = from - 1;; ++k) {
        engine::RecordId id = 0;
        bool more = false;
        if (int rc = cursor.nextValues(&more, &id, &values))
            return engineFailure(rc, "row " + std::to_string(k + 1));
        if (!more) break;
        cells[0] = std::to_string(k + 1);
        cells[1] = std::to_string(id);
        cells[2] = id < 0 ? "yes" : "no";
        for (int i = 0; i < fields; ++i)
            cells[static_cast<size_t>(i) + 3] = fieldText(db.fieldDescriptor(i)->type, values[i]);
        for (size_t i = 0; i < cells.size(); ++i)
            o += (i ? "\t" : "") + terminalCell(cells[i]);
        o += "\n";
        out.maybeFlush();
    }
    return out.finish();
}

int appendCommand(const Args& args) {
    if (args.positional.empty()) return usage("append needs a path", kAppendUsage);
    Session s;
    if (int rc = s.open(args.positional[0], false, args)) return engineFailure(rc);
    engine::Database& db = s.db();
    const size_t texts = args.positional.size() - 1;
    if (texts > static_cast<size_t>(db.fieldCount()))
        return usage("the file has " + std::to_string(db.fieldCount()) + " fields, " +
                         std::to_string(texts) + " texts were given",
                     kAppendUsage);
    // Every text is converted before the record exists, so a bad one appends nothing.
    ValueReader reader(args.has("--lenient"));
    std::vector<std::string> values;
    std::string error;
    if (!argumentValues(db, {args.positional.begin() + 1, args.positional.end()}, reader, &values,
                        &error))
        return failure(error + "; nothing appended");
    // One engine operation: no reader sees the record blank, and no row number is used after
    // the append, when another process's delete may already have moved the record.
    int row = -1;
    if (int rc = db.appendRecordWith(values, &row)) {
        // The record and its index entries are one operation: a failure leaves neither, unless
        // the record landed and only letting go of a lock failed.
        if (row >= 0)
            return engineFailure(
                rc, "the record was appended as row " + std::to_string(row + 1) + ", but then");
        return engineFailure(rc, "nothing appended");
    }
    if (std::printf("%d\n", row + 1) < 0 || std::fflush(stdout) != 0)
        return failure("the record was appended as row " + std::to_string(row + 1) +
                       ", but its row number could not be written: " + std::strerror(errno));
    if (reader.changed())
        std::fprintf(stderr, "%s\n", terminalText(changedNote(reader.changed())).c_str());
    return kExitOk;
}

int setCommand(const Args& args) {
    if (args.positional.size() != 4) return usage("set takes PATH ROW FIELD TEXT", kSetUsage);
    long long row = 0;
    if (!parseNumber(args.positional[1], 1, 0x7FFFFFFF, &row))
        return usage("ROW is a row number from 1", kSetUsage);
    Session s;
    if (int rc = s.open(args.positional[0], false, args)) return engineFailure(rc);
    engine::Database& db = s.db();
    std::string name, text, value, error;
    if (!argumentText(args.positional[2], &name, &error)) return usage(error, kSetUsage);
    int field = resolveField(db, name);
    if (field < 0) return usage("the file has no field " + name, kSetUsage);
    const FieldDescriptor* f = db.fieldDescriptor(field);
    ValueReader reader(args.has("--lenient"));
    if (!argumentText(args.positional[3], &text, &error))
        return failure("field " + utf8(f->name) + ": " + error + "; nothing changed");
    if (!reader.read(*f, text, &value, &error))
        return failure(refusedText("row " + std::to_string(row) + ", ", *f, text, error) +
                       "; nothing changed");
    int count = 0, exitCode = 0;
    if (!countRecords(db, &count, &exitCode)) return exitCode;
    if (row > count)
        return failure("row " + std::to_string(row) + " does not exist; the file has " +
                       std::to_string(count) + " records");
    db.currentRecord = static_cast<int>(row - 1);
    if (int rc = db.writeField(field, value.data(), value.size())) return engineFailure(rc);
    if (reader.changed())
        std::fprintf(stderr, "%s\n", terminalText(changedNote(reader.changed())).c_str());
    return kExitOk;
}

int deleteCommand(const Args& args) {
    if (args.positional.size() < 2 || args.positional.size() > 3)
        return usage("delete takes PATH ROW [COUNT]", kDeleteUsage);
    long long row = 0, n = 1;
    if (!parseNumber(args.positional[1], 1, 0x7FFFFFFF, &row))
        return usage("ROW is a row number from 1", kDeleteUsage);
    if (args.positional.size() == 3 && !parseNumber(args.positional[2], 1, 0x7FFFFFFF, &n))
        return usage("COUNT is a number from 1", kDeleteUsage);
    Session s;
    if (int rc = s.open(args.positional[0], false, args)) return engineFailure(rc);
    engine::Database& db = s.db();
    int count = 0, exitCode = 0;
    if (!countRecords(db, &count, &exitCode)) return exitCode;
    if (row > count)
        return failure("row " + std::to_string(row) + " does not exist; the file has " +
                       std::to_string(count) + " records");
    // Rows past the end do not exist; asking for them must not push first + count past INT_MAX.
    n = std::min<long long>(n, count - (row - 1));
    if (int rc = db.deleteRecords(static_cast<int>(row - 1), static_cast<int>(n)))
        return engineFailure(rc);
    return kExitOk;
}

int purgeCommand(const Args& args) {
    if (args.positional.size() != 1) return usage("purge takes one path", kPurgeUsage);
    Session s;
    if (int rc = s.open(args.positional[0], false, args)) return engineFailure(rc);
    engine::Database& db = s.db();
    // The count before and after is only a report: another process may append between them, so
    // it is not used for anything else.
    int before = 0, after = 0, exitCode = 0;
    if (!countRecords(db, &before, &exitCode)) return exitCode;
    if (int rc = db.deleteRecords(-1, 0)) return engineFailure(rc);
    if (!countRecords(db, &after, &exitCode)) return exitCode;
    std::printf("%d\n", before > after ? before - after : 0);
    return kExitOk;
}

int emptyCommand(const Args& args) {
    if (args.positional.size() != 1) return usage("empty takes one path", kEmptyUsage);
    Session s;
    if (int rc = s.open(args.positional[0], false, args)) return engineFailure(rc);
    if (int rc = s.db().emptyDatabase()) return engineFailure(rc);
    return kExitOk;
}

int schemaCommand(const Args& args) {
    if (args.positional.size() != 1) return usage("schema takes one path", kSchemaUsage);
    Session s;
    if (int rc = s.open(args.positional[0], true, args)) return engineFailure(rc);
    engine::Database& db = s.db();
    // A command for the shell, so in the locale's code set like the arguments it came from.
    Output out(stdout, Output::Form::Terminal);
    std::string& o = out.buffer();
    o += "zdb create " + shellWord(pathText(args.positional[0]));
    for (int i = 0; i < db.fieldCount(); ++i) {
        const FieldDescriptor* f = db.fieldDescriptor(i);
        // A name the engine would refuse (another program wrote it) still never reaches the
        // terminal raw.
        std::string definition = terminalCell(utf8(f->name)) + ":" + typeName(f->type);
        if (f->type == FieldType::Text) definition += ":" + std::to_string(f->size);
        o += " " + shellWord(definition);
    }
    o += "\n";
    return out.finish();
}
}  // namespace tools
