// create, info, dump, append, set, delete, purge, empty, and the dispatch of all commands.
#include "tools/zdb_commands.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/data_format.h"
#include "engine/errors.h"
#include "engine/file.h"
#include "engine/password_check.h"
#include "engine/paths.h"
#include "engine/scrambled_file.h"
#include "platform/text.h"
#include "tools/zdb_csv.h"
#include "tools/zdb_text.h"

namespace tools {

using engine::FieldDescriptor;
using engine::FieldType;

namespace {

// Writes out in large pieces; a failed write (a closed pipe, a full disk) is reported once.
class Output {
  public:
    explicit Output(FILE* f) : f_(f) {}
    ~Output() { flush(); }
    std::string& buffer() { return buf_; }
    void maybeFlush() {
        if (buf_.size() >= (1 << 16)) flush();
    }
    bool flush() {
        if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size())
            failed_ = true;
        buf_.clear();
        if (std::fflush(f_) != 0) failed_ = true;
        return !failed_;
    }

  private:
    FILE* f_;
    std::string buf_;
    bool failed_ = false;
};

std::string utf8(const std::string& gbk) {
    return platform::gbkToUtf8(gbk);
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
    out->name = platform::utf8ToGbk(head);
    out->type = type;
    out->size = static_cast<int32_t>(size);
    return true;
}

std::string plainCell(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\\')
            out += "\\\\";
        else
            out.push_back(c);
    }
    return out;
}

}  // namespace

int createCommand(const Args& args) {
    if (args.positional.size() < 2)
        return usage("create needs a path and at least one field", kCreateUsage);
    std::vector<engine::FieldSpec> fields;
    for (size_t i = 1; i < args.positional.size(); ++i) {
        engine::FieldSpec field;
        std::string error;
        if (!parseFieldDefinition(args.positional[i], &field, &error))
            return usage(error, kCreateUsage);
        fields.push_back(field);
    }
    std::string password;
    if (const std::string* pw = args.value("--password")) {
        if (*pw == "?") {
            TerminalPrompt prompt;
            if (!prompt.askPassword(0, 0, &password)) return failure("no password given");
        } else {
            password = platform::utf8ToGbk(*pw);
        }
    }
    int rc = engine::createDatabase(args.positional[0], fields, password);
    engine::wipe(password);
    return rc ? engineFailure(rc) : kExitOk;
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
            return engineFailure(rc, auxPath);
        engine::ScrambledFile aux(std::move(file), s.password());
        unsigned char h[engine::format::kAuxHeaderUsed];
        size_t got = 0;
        if (int rc = aux.read(0, h, sizeof h, &got)) return engineFailure(rc, auxPath);
        if (got != sizeof h) return engineFailure(engine::kAuxReadFailed, auxPath);
        blocks = engine::le::get32(h + engine::format::kAuxOffBlockCount);
        freeBlocks = engine::le::get32(h + engine::format::kAuxOffFreeCount);
    }

    Output out(stdout);
    std::string& o = out.buffer();
    if (args.has("--json")) {
        o += "{\"path\":" + jsonString(db.path()) + ",\"name\":" + jsonString(utf8(db.name())) +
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
    } else {
        o += "file:           " + db.path() + "\n";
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
            o += line + utf8(f->name) + "\n";
        }
        if (hasAux)
            o += "auxiliary file: " + std::to_string(blocks) + " blocks, " +
                 std::to_string(freeBlocks) + " free\n";
        else
            o += "auxiliary file: none\n";
    }
    return out.flush() ? kExitOk : failure("could not write the output");
}

int dumpCommand(const Args& args) {
    if (args.positional.size() != 1) return usage("dump takes one path", kDumpUsage);
    bool json = args.has("--json"), csv = args.has("--csv");
    if (json && csv) return usage("--json and --csv exclude each other", kDumpUsage);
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
    long long last = count;  // one past the last row to show, 0-based
    if (limit >= 0 && from - 1 + limit < last) last = from - 1 + limit;

    const int fields = db.fieldCount();
    Output out(stdout);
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
            o += "\t" + plainCell(n);
        o += "\n";
    }
    std::vector<std::string> values;
    std::vector<std::string> cells(static_cast<size_t>(fields) + 3);
    for (long long k = from - 1; k < last; ++k) {
        engine::RecordId id = 0;
        if (int rc = s.readRecord(static_cast<int>(k), &id, &values))
            return engineFailure(rc, "row " + std::to_string(k + 1));
        bool deleted = id < 0;
        if (json) {
            o += std::string(k >= from ? "," : "") + "{\"row\":" + std::to_string(k + 1) +
                 ",\"id\":" + std::to_string(id) + ",\"deleted\":" + (deleted ? "true" : "false") +
                 ",\"cells\":[";
        }
        cells[0] = std::to_string(k + 1);
        cells[1] = std::to_string(id);
        cells[2] = deleted ? "yes" : "no";
        for (int i = 0; i < fields; ++i) {
            std::string text = fieldText(db.fieldDescriptor(i)->type, values[i]);
            if (json)
                o += (i ? "," : "") + jsonString(text);
            else
                cells[static_cast<size_t>(i) + 3] = std::move(text);
        }
        if (json) {
            o += "]}";
        } else if (csv) {
            appendCsvRecord(cells, &o);
        } else {
            for (size_t i = 0; i < cells.size(); ++i)
                o += (i ? "\t" : "") + plainCell(cells[i]);
            o += "\n";
        }
        out.maybeFlush();
    }
    if (json) o += "]}\n";
    return out.flush() ? kExitOk : failure("could not write the output");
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
    GbkEncoder gbk;
    std::vector<std::string> values(texts);
    for (size_t k = 0; k < texts; ++k) {
        std::string error;
        const FieldDescriptor* f = db.fieldDescriptor(static_cast<int>(k));
        if (!fieldValue(f->type, args.positional[k + 1], gbk, &values[k], &error))
            return usage("field " + utf8(f->name) + ": " + error, kAppendUsage);
    }
    if (int rc = db.appendRecord()) return engineFailure(rc);
    const int row = db.currentRecord;
    for (size_t k = 0; k < texts; ++k) {
        db.currentRecord = row;
        if (int rc = db.writeField(static_cast<int>(k), values[k].data(), values[k].size()))
            return engineFailure(
                rc, "row " + std::to_string(row + 1) + " was appended, but field " +
                        utf8(db.fieldDescriptor(static_cast<int>(k))->name) + " could not be set");
    }
    std::printf("%d\n", row + 1);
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
    int field = resolveField(db, args.positional[2]);
    if (field < 0) return usage("the file has no field " + args.positional[2], kSetUsage);
    const FieldDescriptor* f = db.fieldDescriptor(field);
    GbkEncoder gbk;
    std::string value, error;
    if (!fieldValue(f->type, args.positional[3], gbk, &value, &error))
        return usage("field " + utf8(f->name) + ": " + error, kSetUsage);
    int count = 0, exitCode = 0;
    if (!countRecords(db, &count, &exitCode)) return exitCode;
    if (row > count)
        return failure("row " + std::to_string(row) + " does not exist; the file has " +
                       std::to_string(count) + " records");
    db.currentRecord = static_cast<int>(row - 1);
    if (int rc = db.writeField(field, value.data(), value.size())) return engineFailure(rc);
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

namespace {

const char* const kToolUsage =
    "zdb COMMAND PATH ... (create info dump append set delete purge empty check import export "
    "index); common options: --password P|?, --wait MS";

struct CommandRow {
    const char* name;
    const char* usage;
    std::set<std::string> flags;
    std::set<std::string> valued;
};

}  // namespace

int runZdb(int argc, char** argv, const std::function<int(int, char**)>& indexCommand,
           const IndexChecker& indexChecker) {
    if (argc < 2) return usage("", kToolUsage);
    std::string command = argv[1];
    if (command == "--help" || command == "help") {
        std::printf("usage: %s\n", kToolUsage);
        for (const char* line :
             {kCreateUsage, kInfoUsage, kDumpUsage, kAppendUsage, kSetUsage, kDeleteUsage,
              kPurgeUsage, kEmptyUsage, kCheckUsage, kImportUsage, kExportUsage})
            std::printf("  %s\n", line);
        std::printf(
            "  zdb index create|dump ... (zdb index --help)\n"
            "Rows are numbered from 1 as the list window shows them. Texts are UTF-8; "
            "a byte set is written in hexadecimal.\n--wait MS waits that long for locks "
            "held by others (default 5000, 0 none, -1 without limit).\n");
        return kExitOk;
    }
    if (command == "index") {
        if (!indexCommand) {
            std::fprintf(stderr, "zdb: the index commands are not available in this build\n");
            return kExitUsage;
        }
        std::string error;
        Args waitArgs;
        // The lock wait applies to the index commands too; they parse the rest themselves.
        for (int i = 2; i + 1 < argc; ++i)
            if (std::strcmp(argv[i], "--wait") == 0)
                waitArgs.values["--wait"].push_back(argv[i + 1]);
        if (!applyWait(waitArgs, &error)) return usage(error, "zdb index ...");
        return indexCommand(argc - 1, argv + 1);
    }
    const std::set<std::string> common = {"--password", "--wait"};
    const CommandRow rows[] = {
        {"create", kCreateUsage, {}, {}},
        {"info", kInfoUsage, {"--json"}, {}},
        {"dump", kDumpUsage, {"--json", "--csv"}, {"--from", "--count"}},
        {"append", kAppendUsage, {}, {"--index"}},
        {"set", kSetUsage, {}, {"--index"}},
        {"delete", kDeleteUsage, {}, {"--index"}},
        {"purge", kPurgeUsage, {}, {"--index"}},
        {"empty", kEmptyUsage, {}, {"--index"}},
        {"check", kCheckUsage, {"--json"}, {"--index"}},
        {"import", kImportUsage, {"--header"}, {"--index"}},
        {"export", kExportUsage, {}, {"--csv", "--sqlite"}},
    };
    for (const CommandRow& row : rows) {
        if (command != row.name) continue;
        std::set<std::string> valued = row.valued;
        valued.insert(common.begin(), common.end());
        Args args;
        std::string error;
        std::set<std::string> lists;
        if (valued.erase("--index")) lists.insert("--index");
        if (!parseArgs(argc, argv, 2, row.flags, valued, &args, &error, lists) ||
            !applyWait(args, &error)) {
            return usage(error, row.usage);
        }
        if (command == "create") return createCommand(args);
        if (command == "info") return infoCommand(args);
        if (command == "dump") return dumpCommand(args);
        if (command == "append") return appendCommand(args);
        if (command == "set") return setCommand(args);
        if (command == "delete") return deleteCommand(args);
        if (command == "purge") return purgeCommand(args);
        if (command == "empty") return emptyCommand(args);
        if (command == "check") return checkCommand(args, indexChecker);
        if (command == "import") return importCommand(args);
        return exportCommand(args);
    }
    return usage("unknown command " + command, kToolUsage);
}

}  // namespace tools
