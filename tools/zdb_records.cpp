// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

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
#include "tools/zdb_csv_reader.h"
#include "tools/zdb_csv_writer.h"
#include "tools/zdb_dump.h"
#include "tools/zdb_index_state.h"
#include "tools/zdb_language.h"
#include "tools/zdb_record_format.h"
#include "tools/zdb_record_id.h"
#include "tools/zdb_text.h"
#include "tools/zdb_values.h"
#include "tools/zdb_where.h"

namespace tools {

using engine::FieldDescriptor;
using engine::FieldType;

namespace {

// Runs the zdb commands that create, show, change and empty one data file. Apart from create, they
// open a Session, work through its Database and turn an engine code into an exit code with
// engineFailure. Those that change an existing file put the change between begin() and commit() of
// an IndexUpkeep, and report altered values or new row numbers only after the commit. Rows are
// counted from 1 for the user and from 0 for the engine, and names and texts are GBK in the file.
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
    // *exitCode is written only on failure, so callers may return it just when this gives false.
    if (rc) *exitCode = engineFailure(rc);
    return rc == 0;
}

bool parseFieldDefinition(const std::string& definition, engine::FieldSpec* out,
                          std::string* error) {
    // NAME:TYPE or NAME:TYPE:SIZE, split from the right so that the name may hold a colon.
    size_t last = definition.rfind(':');
    // A colon at position 0 would leave an empty name, so ":int" is refused like a definition
    // without a colon.
    if (last == std::string::npos || last == 0) {
        *error = "field \"" + definition + "\" is not NAME:TYPE[:SIZE]";
        return false;
    }
    std::string tail = definition.substr(last + 1);
    std::string head = definition.substr(0, last);
    long long size = 0;
    FieldType type;
    bool hasSize = false;
    // The last part is tried as a type first: "A:B:int" gives the name "A:B" and no size. For
    // "A:text:20" the part "20" is no type, so the head "A:text" is split once more and "20" is
    // read as the size.
    if (!parseTypeName(tail, &type)) {
        size_t prev = head.rfind(':');
        if (prev == std::string::npos || prev == 0 ||
            !parseTypeName(head.substr(prev + 1), &type)) {
            *error = formatText(tr("field \"%s\": unknown type (byte short int long float double "
                                   "bool datetime u32 text memo byteset)"),
                                (definition).c_str());
            return false;
        }
        // The upper limit is what lets the size be narrowed to int32_t at the end without loss.
        if (!parseNumber(tail, 1, 0x7FFFFFFF, &size)) {
            *error = formatText(tr("field \"%s\": the size must be a positive number"),
                                (definition).c_str());
            return false;
        }
        hasSize = true;
        head = head.substr(0, prev);
    }
    if (type == FieldType::Text && !hasSize) {
        *error = formatText(tr("field \"%s\": a text field needs a size (NAME:text:SIZE)"),
                            (definition).c_str());
        return false;
    }
    // A size of 0 in the result therefore means that none was given, which only the types other
    // than text can reach.
    if (type != FieldType::Text && hasSize) {
        *error = formatText(tr("field \"%s\": only text fields take a size"), (definition).c_str());
        return false;
    }
    Recoder toGbk("UTF-8", "CP936");
    size_t bad = 0;
    out->name.clear();
    // The field name is stored as GBK. A character without a code there refuses the whole
    // definition, so the file never gets a name other than the one typed.
    if (!toGbk.append(head, &out->name, &bad)) {
        *error = formatText(tr("field \"%s\": the name holds a character GBK has no code for"),
                            (definition).c_str());
        return false;
    }
    out->type = type;
    out->size = static_cast<int32_t>(size);
    return true;
}

}  // namespace

int createCommand(const Args& args) {
    if (args.positional.size() < 2)
        return usage(tr("create needs a path and at least one field"), kCreateUsage);
    std::vector<engine::FieldSpec> fields;
    // All definitions are parsed before the password is asked for or a file is made, so a mistake
    // in the last one leaves nothing behind.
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
    // Both the name as typed and the name derived from it are looked at: "staff" is refused as
    // well when staff.ZDB is a directory.
    for (const std::string& p : {args.positional[0], dataPath}) {
        struct stat st;
        // A path that stat cannot find is no obstacle here; whether the file can be made is left
        // to createDatabase.
        if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return failure(formatText(tr("%s is a directory"), (pathText(p)).c_str()));
    }
    std::string password;
    if (const std::string* pw = args.value("--password")) {
        // A lone question mark asks for the password at the terminal, so it cannot itself be given
        // as a password on the command line.
        if (*pw == "?") {
            TerminalPrompt prompt;
            if (!prompt.askPassword(0, 0, &password)) return failure(tr("no password given"));
        } else {
            bool exact = true;
            password = localeToGbk(*pw, &exact);
            // A password that changed in the conversion would lock the file with something the
            // user did not type, so it is refused, and the converted part is wiped first.
            if (!exact) {
                engine::wipe(password);
                return failure(tr("the password holds a character GBK has no code for"));
            }
        }
    }
    engine::clearFileFailure();
    applySyncSetting(args);  // the files and their names durable before zdb returns
    int rc = engine::createDatabase(args.positional[0], fields, password);
    // Wiped before the result is looked at, so that success and failure both leave no copy in this
    // string.
    engine::wipe(password);
    return rc ? engineFailure(rc, {}, dataPath) : kExitOk;
}

int infoCommand(const Args& args) {
    if (args.positional.size() != 1) return usage(tr("info takes one path"), kInfoUsage);
    Session s;
    if (int rc = s.open(args.positional[0], true, args)) return engineFailure(rc);
    engine::Database& db = s.db();
    int count = 0, nextId = 0, exitCode = 0;
    if (!countRecords(db, &count, &exitCode, &nextId)) return exitCode;
    char signature[4] = {};
    // The first four bytes of the file tell a protected file from an open one; they are compared
    // as bytes, since the array has no terminating zero.
    if (int rc = s.readData(0, signature, 4)) return engineFailure(rc);
    bool isProtected = std::memcmp(signature, engine::format::kSignatureProtected, 4) == 0;

    bool hasAux = db.hasAuxFile();
    // These stay 0 when there is no auxiliary file, but are not printed then: the output says null
    // or none, which keeps a missing file apart from one with 0 blocks.
    int32_t blocks = 0, freeBlocks = 0;
    if (hasAux) {
        std::unique_ptr<engine::File> file;
        std::string auxPath = engine::paths::auxFilePath(db.path());
        if (int rc = engine::File::open(auxPath, true, engine::ShareMode::DenyNone, &file))
            return engineFailure(rc, {}, auxPath);
        // The auxiliary file is opened a second time here, apart from the database's own use of
        // it, and its header is read with the password the session was opened with.
        engine::ScrambledFile aux(std::move(file), s.password());
        unsigned char h[engine::format::kAuxHeaderUsed];
        size_t got = 0;
        if (int rc = aux.read(0, h, sizeof h, &got)) return engineFailure(rc, {}, auxPath);
        // A header that came short counts as a read failure, because h is not initialised and the
        // two counts would be taken from bytes never read.
        if (got != sizeof h) return engineFailure(engine::kAuxReadFailed, {}, auxPath);
        blocks = engine::le::get32(h + engine::format::kAuxOffBlockCount);
        freeBlocks = engine::le::get32(h + engine::format::kAuxOffFreeCount);
    }

    // JSON is written as UTF-8 whatever the locale, while the readable form follows the terminal.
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
        // The comma goes before each field but the first, so a file without fields still gives a
        // valid empty array.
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
        // The note goes to stderr, which keeps the JSON on stdout whole for a program that reads
        // it.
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
            // Only numbers and the type name go through the fixed buffer. The field name is
            // appended to the string afterwards, so its length cannot cut the line.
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
    if (args.positional.size() != 1) return usage(tr("dump takes one path"), kDumpUsage);
    DumpOptions form;
    // A code of 0 or more is an exit code that ends the command; a negative one means the options
    // were taken and the dump goes on.
    if (int code = dumpFormOptions(args, kDumpUsage, &form); code >= 0) return code;
    // The limit -1 stands for no --count. It cannot be typed, as the accepted range starts at 0,
    // and --count 0 is a valid request for no records.
    long long from = 1, limit = -1;
    if (const std::string* v = args.value("--from"); v && !parseNumber(*v, 1, 0x7FFFFFFF, &from))
        return usage(tr("--from takes a row number from 1"), kDumpUsage);
    if (const std::string* v = args.value("--count"); v && !parseNumber(*v, 0, 0x7FFFFFFF, &limit))
        return usage(tr("--count takes a number"), kDumpUsage);

    Session s;
    if (int rc = s.open(args.positional[0], true, args)) return engineFailure(rc);
    engine::Database& db = s.db();
    int count = 0, exitCode = 0;
    if (!countRecords(db, &count, &exitCode)) return exitCode;
    RecordFilter where(db);
    std::string error;
    // The conditions need the open file for its fields, so they are parsed after the open, yet
    // before begin(), so that a bad one prints no part of a dump.
    if (!where.parse(args.all("--where"), &error)) return usage(error, kDumpUsage);

    DumpPrinter print(db, form);
    print.begin();
    // Read in large chunks, each one moment of the file under the database lock, and no lock held
    // while the output waits: a writer beside the dump waits at most one chunk. A record that
    // stays in the file meanwhile comes once, in file order (see RecordCursor::Hold::PerChunk).
    // With --where, --count counts the records shown.
    engine::RecordCursor cursor(db, engine::RecordCursor::Hold::PerChunk);
    // The bound is the 0-based row after the last one wanted: --from 11 --count 5 gives 10 + 5 =
    // 15, rows 10 to 14. With a filter nobody knows beforehand how far the matches reach, so the
    // cursor runs to the end and the loop below does the counting.
    const int64_t bound = limit >= 0 && where.empty() ? from - 1 + limit : INT64_MAX;
    if (int rc = cursor.start(from - 1, std::max<int64_t>(bound, 0))) return engineFailure(rc);
    if (where.empty()) {
        int64_t row = from - 1;
        // addAll moves row along as it prints, so on failure row + 1 is the place to name in the
        // message.
        if (int rc = print.addAll(cursor, &row)) {
            print.flush();
            return engineFailure(rc, "row " + std::to_string(row + 1));
        }
        return print.finish();
    }
    // Two counters run here: k counts the records read and serves only the error message, while
    // shown counts the matches and ends the loop. With --from 3, a failure at the second read
    // finds k at 3 and names row 4.
    for (long long k = from - 1, shown = 0; limit < 0 || shown < limit; ++k) {
        const unsigned char* record = nullptr;
        int64_t row = 0;
        bool match = true;
        int rc = cursor.next(&record, &row);
        // A null record with rc 0 is the end of the file, so the filter and the printer are both
        // skipped for it and the loop ends at the check below.
        if (rc == 0 && record) rc = where.matches(cursor, record, &match);
        if (rc == 0 && record && match) {
            rc = print.add(cursor, record, row);
            ++shown;
        }
        if (rc != 0) {
            // The records already taken are put out before the failure is reported, so the output
            // ends where the reading did.
            print.flush();
            return engineFailure(rc, "row " + std::to_string(k + 1));
        }
        if (!record) break;
    }
    return print.finish();
}

int appendCommand(const Args& args) {
    if (args.positional.empty()) return usage(tr("append needs a path"), kAppendUsage);
    Session s;
    if (int rc = s.open(args.positional[0], false, args)) return engineFailure(rc);
    engine::Database& db = s.db();
    IndexUpkeep upkeep(db);
    if (int rc = upkeep.begin()) return engineFailure(rc);
    // The first positional argument is the path; the rest are texts in field order.
    const size_t texts = args.positional.size() - 1;
    const size_t fields = static_cast<size_t>(db.fieldCount());
    // Too many texts are refused even with --fill, since there is no field for them; too few are
    // refused only without it.
    if (texts > fields || (texts < fields && !args.has("--fill")))
        return usage(
            texts > fields
                ? formatText(tr("the file has %zu fields, %zu texts were given"), fields, texts)
            : texts == 1 ? formatText(tr("the file has %zu fields, 1 text was given (--fill leaves "
                                         "the missing fields empty)"),
                                      fields)
                         : formatText(tr("the file has %zu fields, %zu texts were given (--fill "
                                         "leaves the missing fields empty)"),
                                      fields, texts),
            kAppendUsage);
    // Every text is converted before the record exists, so a bad one appends nothing. With
    // --fill the fields without a text get the empty text's value.
    ValueReader reader(args.has("--lenient"));
    std::vector<std::string> values, given(args.positional.begin() + 1, args.positional.end());
    // Pads with empty strings up to the number of fields. With 5 fields and 2 texts, the last 3
    // are read as empty texts, and by the same reader as the typed ones.
    given.resize(fields);
    std::string error;
    std::vector<std::string> changes;
    // The changes are gathered and not printed at once, so an append that fails later does not
    // report values it never stored.
    reader.onChange = [&changes](const FieldDescriptor& f, std::string_view typed,
                                 std::string_view stored) {
        changes.push_back(changedText("", f, typed, stored));
    };
    if (!argumentValues(db, given, reader, &values, &error))
        return failure(error + "; nothing appended");
    // One engine operation: no reader sees the record blank, and no row number is used after
    // the append, when another process's delete may already have moved the record.
    int row = -1;
    if (int rc = db.appendRecordWith(values, &row)) {
        // The record and its index entries are one operation: a failure leaves neither, unless
        // the record landed and only letting go of a lock failed.
        if (row >= 0)
            return engineFailure(rc, formatText(tr("the record was appended as row %s, but then"),
                                                (std::to_string(row + 1)).c_str()));
        return engineFailure(rc, tr("nothing appended"));
    }
    if (int rc = upkeep.commit()) return engineFailure(rc, tr("nothing appended"));
    // printf may only fill the buffer, so the flush is what brings a full disk or closed pipe to
    // light here. The message still says that the record exists, or the user might append it
    // again.
    if (std::printf("%d\n", row + 1) < 0 || std::fflush(stdout) != 0)
        return failure("the record was appended as row " + std::to_string(row + 1) +
                       ", but its row number could not be written: " + std::strerror(errno));
    printChanges(changes, reader.changed());
    return kExitOk;
}

int setCommand(const Args& args) {
    std::vector<engine::RecordId> ids;
    std::string error;
    if (!idOptions(args, &ids, &error)) return usage(error, kSetUsage);
    if (ids.size() > 1) return usage(tr("set takes one --id"), kSetUsage);
    const bool byId = !ids.empty();
    // With --id the ROW argument falls away, which leaves PATH FIELD TEXT, 3 instead of 4.
    if (args.positional.size() != (byId ? 3u : 4u))
        return usage(
            byId ? tr("set --id ID takes PATH FIELD TEXT") : tr("set takes PATH ROW FIELD TEXT"),
            kSetUsage);
    long long row = 0;
    if (!byId && !parseNumber(args.positional[1], 1, 0x7FFFFFFF, &row))
        return usage(tr("ROW is a row number from 1"), kSetUsage);
    Session s;
    if (int rc = s.open(args.positional[0], false, args)) return engineFailure(rc);
    engine::Database& db = s.db();
    std::string name, text, value;
    // The position of FIELD among the arguments; TEXT is the one after it in both forms.
    const size_t at = byId ? 1 : 2;
    if (!argumentText(args.positional[at], &name, &error)) return usage(error, kSetUsage);
    int field = resolveField(db, name);
    if (field < 0)
        return usage(formatText(tr("the file has no field %s"), (name).c_str()), kSetUsage);
    const FieldDescriptor* f = db.fieldDescriptor(field);
    ValueReader reader(args.has("--lenient"));
    // Messages name the record the way the user did, by id or by row.
    const std::string where = byId ? formatText(tr("RecordId %s, "), std::to_string(ids[0]).c_str())
                                   : formatText(tr("row %s, "), std::to_string(row).c_str());
    std::vector<std::string> changes;
    reader.onChange = [&](const FieldDescriptor& field, std::string_view typed,
                          std::string_view stored) {
        changes.push_back(changedText(where, field, typed, stored));
    };
    if (!argumentText(args.positional[at + 1], &text, &error))
        return failure(
            formatText(tr("field %s: %s; nothing changed"), utf8(f->name).c_str(), error.c_str()));
    // The text is converted before the index upkeep begins and before any lock is taken, so a
    // refused value has nothing to undo and keeps no other process waiting.
    if (!reader.read(*f, text, &value, &error))
        return failure(refusedText(where, *f, text, error) + tr("; nothing changed"));
    IndexUpkeep upkeep(db);
    if (int rc = upkeep.begin()) return engineFailure(rc);
    if (byId) {
        // Found and written under one hold of the database lock: nothing moves it in between.
        if (int rc = db.lockDatabase()) return engineFailure(rc);
        int found = -1;
        bool marked = false;
        int rc = findLiveRecord(s, ids[0], &found, &marked);
        if (rc == 0 && found >= 0) {
            // The row found is valid only while the lock is held, so the record is made current
            // and written before the unlock.
            db.currentRecord = found;
            rc = db.writeFieldOf(ids[0], field, value.data(), value.size());
        }
        // Reached whether the search and the write succeeded or not, so no path leaves the lock
        // held. When both codes are set, the earlier failure is the one reported.
        const int unlocked = db.unlockDatabase();
        if (rc || unlocked) return engineFailure(rc ? rc : unlocked);
        if (found < 0) return failure(noLiveRecord(ids[0], marked, false));
    } else {
        int count = 0, exitCode = 0;
        if (!countRecords(db, &count, &exitCode)) return exitCode;
        // Checked while row is still counted from 1: in a file of 5 records row 5 passes and
        // becomes record 4 for the engine.
        if (row > count)
            return failure(formatText(tr("row %s does not exist; the file has %s records"),
                                      std::to_string(row).c_str(), std::to_string(count).c_str()));
        db.currentRecord = static_cast<int>(row - 1);
        if (int rc = db.writeField(field, value.data(), value.size())) return engineFailure(rc);
    }
    if (int rc = upkeep.commit()) return engineFailure(rc);
    // Values stored differently from what was typed are reported only now that both forms have
    // written and committed.
    printChanges(changes, reader.changed());
    return kExitOk;
}

namespace {

// delete --id: every record named, or none of them.
int deleteByIds(Session& s, std::vector<engine::RecordId> ids) {
    engine::Database& db = s.db();
    // unique only drops neighbours, so the ids are sorted first. Without this, --id 7 --id 7 would
    // list one row twice, and the second removal would take the record that had moved into its
    // place.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    IndexUpkeep upkeep(db);
    if (int rc = upkeep.begin()) return engineFailure(rc);
    // One hold of the database lock from the search to the last removal: the rows found stay
    // the records' rows, and the removals are one operation, all or nothing.
    if (int rc = db.lockDatabase()) return engineFailure(rc);
    std::vector<int> rows;
    int rc = 0;
    // All ids are looked up before the first removal, so one that names no live record ends the
    // command with the file as it was.
    for (engine::RecordId id : ids) {
        int row = -1;
        bool marked = false;
        // Leaves the loop instead of returning: the nonzero rc skips the removals, and the way out
        // still passes the unlock below.
        if ((rc = findLiveRecord(s, id, &row, &marked)) != 0) break;
        if (row < 0) {
            (void)db.unlockDatabase();  // nothing was written
            return failure(noLiveRecord(id, marked, true));
        }
        rows.push_back(row);
    }
    // From the last row back, so each removal leaves the rows before it where they are. The
    // indexes step aside meanwhile and are rebuilt once at the end instead of after each record
    // (nobody sees them but through this open, which holds the lock).
    std::sort(rows.rbegin(), rows.rend());
    engine::IndexSet indexes = std::move(db.indexes());
    // Rows 2, 5 and 9 are removed as 9, 5, 2. Starting with 2 would move the record at 5 to 4, and
    // the next removal would hit its neighbour. The first failure stops the loop.
    for (size_t i = 0; rc == 0 && i < rows.size(); ++i)
        rc = db.deleteRecords(rows[i], 1);
    // Put back after a failure too, so the open database is never left without its indexes; the
    // rebuild follows only when every removal worked.
    db.indexes() = std::move(indexes);
    if (rc == 0) rc = db.indexes().rebuild(db);
    const int unlocked = db.unlockDatabase();
    // A removal or rebuild error goes before an unlock error, and either one returns without the
    // commit.
    if (rc || unlocked) return engineFailure(rc ? rc : unlocked);
    if (int rc = upkeep.commit()) return engineFailure(rc);
    return kExitOk;
}

}  // namespace

int deleteCommand(const Args& args) {
    std::vector<engine::RecordId> ids;
    std::string error;
    if (!idOptions(args, &ids, &error)) return usage(error, kDeleteUsage);
    // The two forms do not mix: with --id neither ROW nor COUNT is accepted, so a number left over
    // from the other form cannot be taken for something else.
    if (!ids.empty()) {
        if (args.positional.size() != 1)
            return usage(tr("delete --id ID takes only PATH; --id repeats for more records"),
                         kDeleteUsage);
        Session s;
        if (int rc = s.open(args.positional[0], false, args)) return engineFailure(rc);
        return deleteByIds(s, std::move(ids));
    }
    if (args.positional.size() < 2 || args.positional.size() > 3)
        return usage(tr("delete takes PATH ROW [COUNT]"), kDeleteUsage);
    // Without COUNT one record is deleted.
    long long row = 0, n = 1;
    if (!parseNumber(args.positional[1], 1, 0x7FFFFFFF, &row))
        return usage(tr("ROW is a row number from 1"), kDeleteUsage);
    if (args.positional.size() == 3 && !parseNumber(args.positional[2], 1, 0x7FFFFFFF, &n))
        return usage(tr("COUNT is a number from 1"), kDeleteUsage);
    Session s;
    if (int rc = s.open(args.positional[0], false, args)) return engineFailure(rc);
    engine::Database& db = s.db();
    IndexUpkeep upkeep(db);
    if (int rc = upkeep.begin()) return engineFailure(rc);
    int count = 0, exitCode = 0;
    if (!countRecords(db, &count, &exitCode)) return exitCode;
    // With this check passed, at least one record remains from row on, so the count cut down above
    // the call is 1 or more.
    if (row > count)
        return failure(formatText(tr("row %s does not exist; the file has %s records"),
                                  (std::to_string(row)).c_str(), (std::to_string(count)).c_str()));
    // Rows past the end do not exist; asking for them must not push first + count past INT_MAX.
    n = std::min<long long>(n, count - (row - 1));
    // In a file of 9 records, ROW 8 with COUNT 10 is cut to 9 - 7 = 2 and removes the 0-based rows
    // 7 and 8. Both casts fit, as row and n are within the int range by now.
    if (int rc = db.deleteRecords(static_cast<int>(row - 1), static_cast<int>(n)))
        return engineFailure(rc);
    if (int rc = upkeep.commit()) return engineFailure(rc);
    return kExitOk;
}

int purgeCommand(const Args& args) {
    if (args.positional.size() != 1) return usage(tr("purge takes one path"), kPurgeUsage);
    Session s;
    if (int rc = s.open(args.positional[0], false, args)) return engineFailure(rc);
    engine::Database& db = s.db();
    // The count before and after is only a report: another process may append between them, so
    // it is not used for anything else.
    IndexUpkeep upkeep(db);
    if (int rc = upkeep.begin()) return engineFailure(rc);
    int before = 0, after = 0, exitCode = 0;
    if (!countRecords(db, &before, &exitCode)) return exitCode;
    // Row -1 with count 0 is no range of rows: it asks the engine to remove the records marked
    // deleted.
    if (int rc = db.deleteRecords(-1, 0)) return engineFailure(rc);
    if (int rc = upkeep.commit()) return engineFailure(rc);
    // A failure here comes after the purge was committed, so the exit code then speaks of the
    // counting and the records are gone all the same.
    if (!countRecords(db, &after, &exitCode)) return exitCode;
    // Held at 0 when others appended more than was purged: 10 before, 2 purged and 3 appended
    // leave 11, and the difference would be -1.
    std::printf("%d\n", before > after ? before - after : 0);
    return kExitOk;
}

int emptyCommand(const Args& args) {
    if (args.positional.size() != 1) return usage(tr("empty takes one path"), kEmptyUsage);
    Session s;
    if (int rc = s.open(args.positional[0], false, args)) return engineFailure(rc);
    IndexUpkeep upkeep(s.db());
    if (int rc = upkeep.begin()) return engineFailure(rc);
    // No question is asked before the records go, and nothing is printed afterwards; the exit code
    // alone tells the outcome.
    if (int rc = s.db().emptyDatabase()) return engineFailure(rc);
    if (int rc = upkeep.commit()) return engineFailure(rc);
    return kExitOk;
}

int schemaCommand(const Args& args) {
    if (args.positional.size() != 1) return usage(tr("schema takes one path"), kSchemaUsage);
    Session s;
    if (int rc = s.open(args.positional[0], true, args)) return engineFailure(rc);
    engine::Database& db = s.db();
    // A command for the shell, so in the locale's code set like the arguments it came from.
    Output out(stdout, Output::Form::Terminal);
    std::string& o = out.buffer();
    // The path is repeated as typed, not as the engine completed it, and quoted so that a name
    // with spaces stays one argument. The command carries no --password, even when the file has
    // one.
    o += "zdb create " + shellWord(pathText(args.positional[0]));
    // The fields come in file order, the order in which createCommand reads its definitions.
    for (int i = 0; i < db.fieldCount(); ++i) {
        const FieldDescriptor* f = db.fieldDescriptor(i);
        // A name the engine would refuse (another program wrote it) still never reaches the
        // terminal raw.
        std::string definition = terminalCell(utf8(f->name)) + ":" + typeName(f->type);
        // Only text gets its size, as parseFieldDefinition refuses one on any other type: a text
        // field of 20 gives NAME:text:20, an int field just NAME:int.
        if (f->type == FieldType::Text) definition += ":" + std::to_string(f->size);
        o += " " + shellWord(definition);
    }
    o += "\n";
    return out.finish();
}
}  // namespace tools
