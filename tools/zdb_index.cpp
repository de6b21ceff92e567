// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "tools/zdb_index.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>

#include "engine/database.h"
#include "engine/errors.h"
#include "engine/file.h"
#include "engine/index_file.h"
#include "engine/index_key.h"
#include "engine/index_set.h"
#include "engine/index_tree.h"
#include "engine/password_check.h"
#include "engine/paths.h"
#include "engine/record_cursor.h"
#include "text/text.h"
#include "tools/zdb_commands.h"
#include "tools/zdb_dump.h"
#include "tools/zdb_index_state.h"
#include "tools/zdb_language.h"
#include "tools/zdb_message.h"
#include "tools/zdb_text.h"

namespace tools {

namespace {

std::string utf8(const std::string& gbk) {
    return platform::gbkToUtf8(gbk);
}

// What an index command names: the database (PATH, or --db PATH) and the arguments after it.
struct IndexArgs {
    std::string db;
    std::vector<std::string> rest;
};

// PATH first as in every command; "INDEX --db PATH", the older order, is still understood. false
// when neither names a database.
bool indexArgs(const Args& args, IndexArgs* out) {
    out->rest = args.positional;
    if (const std::string* db = args.value("--db")) {
        out->db = *db;
        return true;
    }
    if (out->rest.empty()) return false;
    out->db = out->rest.front();
    out->rest.erase(out->rest.begin());
    return true;
}
const char* const kNoDatabase = "PATH and INDEX are needed";

// The index file a command names, for messages.
std::string indexPath(const IndexArgs& a) {
    return engine::paths::indexFilePath(a.rest[0], engine::paths::dataFilePath(a.db));
}

int openWith(engine::Database& db, const std::string& dbPath, const Args& args, bool readOnly,
             const std::vector<std::string>& indexes) {
    engine::OpenOptions o;
    o.path = dbPath;
    o.readOnly = readOnly;
    o.indexFiles = indexes;
    const std::string* pw = args.value("--password");
    o.password = pw ? (*pw == "?" ? std::string("?") : localeToGbk(*pw)) : "";
    TerminalPrompt prompt;
    engine::clearFileFailure();
    int rc = db.open(o, &prompt);
    if (rc == 0) reportRecordsPastCount(db);
    std::fill(o.password.begin(), o.password.end(), ' ');
    return rc;
}

// The text of one key part as stored: the field's value text; a text part under a Chinese order
// holds reading codes, so it is shown as hexadecimal.
std::string partText(const engine::IndexInfo& info, int k, const unsigned char* key) {
    const engine::KeyPart& p = info.parts[k];
    std::string bytes(reinterpret_cast<const char*>(key + p.keyOffset), p.size);
    if (p.type < 0) {
        // find returns npos when the text fills its part without a NUL; min turns that into the
        // full size.
        bytes = bytes.substr(0, std::min(bytes.find('\0'), bytes.size()));
        // A part with bytes below 0x80 alone reads the same as ASCII, so it is shown as text even
        // under order 1 or 2.
        const bool coded = std::any_of(bytes.begin(), bytes.end(), [](char c) {
            return static_cast<unsigned char>(c) >= 0x80;
        });
        if (coded && (info.chineseOrder == 1 || info.chineseOrder == 2)) return toHex(bytes);
        return utf8(bytes);
    }
    // fieldText gets two bytes for this type, FF FF or 00 00, the same form Session::readRecord
    // gives a Bool. The first byte of the key part alone decides which.
    if (p.type == 7) bytes = bytes[0] ? std::string("\xFF\xFF", 2) : std::string(2, '\0');
    return fieldText(static_cast<engine::FieldType>(p.type), bytes);
}

std::string rebuildCommand(const std::string& db, const std::string& index) {
    return "zdb index rebuild " + shellWord(db) + " " + shellWord(index);
}

void applySortMemory(const Args& args) {
    if (const std::string* v = args.value("--sort-memory")) {
        long long mib = 0;
        parseNumber(*v, 1, 4096, &mib);  // checked by the caller
        engine::IndexSet::setSortLimit(static_cast<size_t>(mib) << 20);
    }
}

// The index at path made anew from def and the records, beside it and then in its place: a
// failure or a kill leaves what was there before (or nothing). The new index is up to date with
// the records, recorded so in the same hold of the database lock.
int makeIndex(engine::Database& db, const std::string& path, const engine::IndexDefinition& def,
              bool replace, int threads) {
    engine::clearFileFailure();
    int rc = db.lockDatabase();
    int noted = 0;
    if (rc == 0) {
        rc = engine::makeIndexFile(db, path, def, replace, threads);
        if (rc == 0) noted = recordIndexState(db, path);
        rc = db.unlockDatabaseAfter(rc);
    }
    if (rc) {
        const engine::FileFailure* f = engine::lastFileFailure();
        if (rc == engine::kCreateFailed && f && f->creating && f->systemError == EEXIST)
            return failure(formatText(
                tr("the index %s exists already; --replace makes it anew from the records"),
                path.c_str()));
        return engineFailure(rc, replace ? tr("the index stays as it was") : tr("no index made"),
                             path);
    }
    // The index is whole; only the note that it is up to date is missing.
    if (noted)
        std::fprintf(stderr, "zdb: %s\n",
                     messageText(sentence("the index %s was made, but it counts as out of date "
                                          "until zdb index rebuild %s %s",
                                          {pathText(path), shellWord(pathText(db.path())),
                                           shellWord(pathText(path))}))
                         .c_str());
    return kExitOk;
}

int reportEntries(engine::Database& db, const std::string& path) {
    int count = 0;
    if (int rc = db.recordCount(&count)) return engineFailure(rc, {}, path);
    std::printf(
        "%s\n",
        terminalText(formatText(tr("%s: %d entries"), pathText(path).c_str(), count)).c_str());
    return kExitOk;
}

// --sort-memory, when given, is a number of MiB from 1 to 4096.
bool sortMemoryValid(const Args& args) {
    long long mib = 0;
    const std::string* v = args.value("--sort-memory");
    return !v || parseNumber(*v, 1, 4096, &mib);
}
const char* const kSortMemoryRange = "--sort-memory is a number of MiB from 1 to 4096";

}  // namespace

int indexCreateCommand(const Args& args) {
    IndexArgs a;
    if (!indexArgs(args, &a)) return usage(kNoDatabase, kIndexCreateUsage);
    if (a.rest.size() != 1) return usage(tr("create takes one INDEX"), kIndexCreateUsage);
    if (!sortMemoryValid(args)) return usage(kSortMemoryRange, kIndexCreateUsage);
    int threads = 1;
    if (int code = threadsOption(args, kIndexCreateUsage, &threads); code >= 0) return code;
    if (!args.value("--key"))
        return usage(tr("--key FIELD[,FIELD...] is needed"), kIndexCreateUsage);
    engine::IndexDefinition def;
    long long n = 0;
    if (const std::string* v = args.value("--chinese-order")) {
        if (!parseNumber(*v, 0, 2, &n))
            return usage(tr("--chinese-order is 0, 1 or 2"), kIndexCreateUsage);
        def.chineseOrder = static_cast<int32_t>(n);
    }
    if (const std::string* v = args.value("--node-size")) {
        if (!parseNumber(*v, 512, 1 << 20, &n))
            return usage(tr("--node-size is a number from 512 to 1048576"), kIndexCreateUsage);
        def.nodeSize = static_cast<int32_t>(n);
    }
    def.ignoreCase = args.has("--ignore-case");
    def.ignoreSpaces = args.has("--ignore-spaces");
    const std::string keys = *args.value("--key");
    for (size_t at = 0; at <= keys.size();) {
        size_t comma = std::min(keys.find(',', at), keys.size());
        def.fields.push_back(localeToGbk(keys.substr(at, comma - at)));
        at = comma + 1;
    }
    engine::Database db;
    if (int rc = openWith(db, a.db, args, false, {}))
        return engineFailure(rc, {}, engine::paths::dataFilePath(a.db));
    const std::string path = engine::paths::indexFilePath(a.rest[0], db.path());
    applySortMemory(args);
    if (int code = makeIndex(db, path, def, args.has("--replace"), threads)) return code;
    return reportEntries(db, path);
}

// Rebuilds an index whose header still says what it indexes, whatever its tree, counts or
// length have become. One that opens is rebuilt in place as one operation (every process that has
// it open sees the new tree, and a kill or a failure puts the old one back); a damaged one is
// made anew beside it and takes its place.
int indexRebuildCommand(const Args& args) {
    IndexArgs a;
    if (!indexArgs(args, &a)) return usage(kNoDatabase, kIndexRebuildUsage);
    if (a.rest.size() != 1) return usage(tr("rebuild takes one INDEX"), kIndexRebuildUsage);
    if (!sortMemoryValid(args)) return usage(kSortMemoryRange, kIndexRebuildUsage);
    int threads = 1;
    if (int code = threadsOption(args, kIndexRebuildUsage, &threads); code >= 0) return code;
    applySortMemory(args);
    engine::Database db;
    if (int rc = openWith(db, a.db, args, false, {}))
        return engineFailure(rc, {}, engine::paths::dataFilePath(a.db));
    const std::string path = engine::paths::indexFilePath(a.rest[0], db.path());
    engine::IndexDefinition def;
    int rc = engine::readIndexDefinition(path, &def);
    if (rc == engine::kBadIndexFile)
        return failure(path +
                       ": the header no longer says what the index holds; make it anew "
                       "with zdb index create --replace");
    if (rc) return engineFailure(rc, {}, path);
    engine::Database withIndex;
    rc = openWith(withIndex, a.db, args, false, {path});
    if (rc == 0) {
        db.close();
        IndexUpkeep upkeep(withIndex, true);  // the index is made from the records: up to date
        rc = upkeep.begin();
        if (rc == 0) rc = withIndex.indexes().rebuild(withIndex, threads);
        if (rc == 0) rc = upkeep.commit();
        if (rc) return engineFailure(rc, tr("the index stays as it was"), path);
        return reportEntries(withIndex, path);
    }
    // Only a damaged index is made anew; one that could not be opened for another reason (a
    // lock another process holds, say) stays as it is.
    if (rc != engine::kBadIndexFile && rc != engine::kBadIndexFileSize &&
        rc != engine::kIndexVersionMismatch)
        return engineFailure(rc, {}, path);
    if (int code = makeIndex(db, path, def, true, threads)) return code;
    return reportEntries(db, path);
}

int indexDumpCommand(const Args& args) {
    IndexArgs a;
    if (!indexArgs(args, &a)) return usage(kNoDatabase, kIndexDumpUsage);
    if (a.rest.size() != 1) return usage(tr("dump takes one INDEX"), kIndexDumpUsage);
    engine::Database db;
    if (int rc = openWith(db, a.db, args, true, {a.rest[0]}))
        return engineFailure(rc, {}, indexPath(a));
    const engine::IndexInfo& info = db.indexes().info(0);
    (void)indexesCurrent(db, true);
    engine::IndexAccess access(db.indexes().file(0), info, db.indexes().locking());
    const bool json = args.has("--json");
    std::string names[engine::znx::kMaxKeyParts];
    for (int k = 0; k < info.keyFieldCount; ++k)
        names[k] = utf8(db.fieldDescriptor(info.parts[k].field)->name);
    std::string o = json ? "[" : "row";
    if (!json)
        for (int k = 0; k < info.keyFieldCount; ++k)
            o += "\t" + terminalCell(names[k]);
    if (!json) o += "\n";
    bool first = true;
    // The walk holds the index's lock, so what it writes goes to a spool file and reaches the
    // output only once the lock is let go: a slow reader of the output keeps no writer waiting.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> spool(std::tmpfile(), &std::fclose);
    bool spooled = true;
    int rc = access.forEach([&](const unsigned char* key, int32_t record) {
        if (json) {
            o += std::string(first ? "" : ",") + "{\"row\":" + std::to_string(int64_t(record) + 1) +
                 ",\"key\":[";
            for (int k = 0; k < info.keyFieldCount; ++k)
                o += (k ? "," : "") + jsonString(partText(info, k, key));
            o += "]}";
        } else {
            o += std::to_string(int64_t(record) + 1);
            for (int k = 0; k < info.keyFieldCount; ++k)
                o += "\t" + terminalCell(partText(info, k, key));
            o += "\n";
        }
        first = false;
        if (o.size() > (1 << 16)) {
            // Without a spool file (no room for one), straight to the output as it comes.
            std::FILE* to = spool ? spool.get() : stdout;
            spooled &= std::fwrite(o.data(), 1, o.size(), to) == o.size();
            o.clear();
        }
        return 0;
    });
    if (json) o += "]\n";
    bool written = spooled;
    if (spool && std::fflush(spool.get()) == 0 && std::fseek(spool.get(), 0, SEEK_SET) == 0) {
        char buffer[1 << 16];
        for (size_t n; written && (n = std::fread(buffer, 1, sizeof buffer, spool.get())) > 0;)
            written = std::fwrite(buffer, 1, n, stdout) == n;
    } else if (spool) {
        written = false;
    }
    written = written && std::fwrite(o.data(), 1, o.size(), stdout) == o.size();
    written = std::fflush(stdout) == 0 && written;
    if (rc != 0) return engineFailure(rc, {}, indexPath(a));
    return written ? kExitOk : failure(tr("could not write the output"));
}

namespace {

struct Report {
    std::string index;
    bool current = true;  // known to be up to date (zdb_index_state.h)
    std::vector<std::string> problems;
    int64_t entries = 0;
    int32_t nodes = 0;
};

// The index's entries against the keys of the records: every record exactly once, under its own
// key. The entries are sorted by record with the rebuild's external sort and met with the records
// in file order, so memory stays within the sort's budget whatever the size of the file. One pass
// runs with the database lock taken chunk by chunk; what it finds wrong may be a writer's change
// between the index and the records, so it is looked at again with the lock held throughout (the
// records and the index of one moment), and only that pass is reported.
int compareOnce(engine::Database& db, engine::IndexAccess& access, const std::string& indexPath,
                bool held, Report* r) {
    const engine::IndexInfo& info = access.info();
    const size_t K = static_cast<size_t>(info.keySize);
    const size_t slash = indexPath.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : indexPath.substr(0, slash + 1);
    // Sorted by the record's number, big-endian in the first four bytes (a negative one after
    // every row); the entry's key goes along.
    engine::EntrySort byRecord(int(K) + 4, directory);
    int records = 0;
    int rc = db.recordCount(&records);
    if (rc != 0) return rc;
    byRecord.expect(records);
    std::vector<unsigned char> order(K + 4, 0), carried(K + 4, 0);
    rc = access.forEach([&](const unsigned char* key, int32_t record) {
        const uint32_t n = uint32_t(record);
        order[0] = static_cast<unsigned char>(n >> 24);
        order[1] = static_cast<unsigned char>(n >> 16);
        order[2] = static_cast<unsigned char>(n >> 8);
        order[3] = static_cast<unsigned char>(n);
        std::memcpy(carried.data(), key, K);
        return byRecord.add(order.data(), record, carried.data());
    });
    if (rc == 0) rc = byRecord.finish();
    if (rc != 0) return rc;

    int64_t missing = 0, extra = 0, wrong = 0;
    std::string examples;
    auto note = [&](const std::string& what) {
        if (examples.size() < 200) examples += (examples.empty() ? "" : "; ") + what;
    };
    bool more = true;
    const unsigned char* entryKey = nullptr;
    int32_t entryRecord = 0;
    auto advance = [&] { return byRecord.next(&more, &entryKey, &entryRecord); };
    if ((rc = advance()) != 0) return rc;
    engine::RecordCursor cursor(
        db, held ? engine::RecordCursor::Hold::Whole : engine::RecordCursor::Hold::PerChunk);
    if ((rc = cursor.start()) != 0) return rc;
    std::vector<unsigned char> key(K), normal(K);
    for (;;) {
        const unsigned char* record = nullptr;
        int64_t row = 0;
        if ((rc = cursor.next(&record, &row)) != 0) return rc;
        if (!record) break;
        engine::buildKey(info, record, key.data());
        engine::normalizeKey(info, key.data(), normal.data());
        // Entries of rows before this one are of rows no longer there (the file changed beside
        // this pass, which the held pass then reports).
        for (; more && entryRecord >= 0 && entryRecord < row; ++extra) {
            note("entry for row " + std::to_string(int64_t(entryRecord) + 1) +
                 ", which does not exist");
            if ((rc = advance()) != 0) return rc;
        }
        int listed = 0;
        bool matched = false;
        for (; more && entryRecord == row; ++listed) {
            matched |= std::memcmp(entryKey, normal.data(), K) == 0;
            if ((rc = advance()) != 0) return rc;
        }
        auto rowText = [&] { return "row " + std::to_string(row + 1); };
        if (listed == 0) {
            ++missing;
            note(rowText() + " has no entry");
        } else if (!matched) {
            ++wrong;
            note(rowText() + " listed under another key");
        }
        if (listed > 1) {
            extra += listed - 1;
            note(rowText() + " listed twice");
        }
    }
    if ((rc = cursor.finish()) != 0) return rc;
    for (; more; ++extra) {
        note("entry for row " + std::to_string(int64_t(entryRecord) + 1) +
             ", which does not exist");
        if ((rc = advance()) != 0) return rc;
    }
    r->problems.clear();
    if (missing || extra || wrong)
        r->problems.push_back("entries do not match the records (" + std::to_string(missing) +
                              " missing, " + std::to_string(extra) + " extra, " +
                              std::to_string(wrong) + " under a wrong key): " + examples);
    return 0;
}

// The memory the comparison's sort may use: more entries than fit go through a temporary file.
constexpr size_t kCompareSortBytes = size_t(32) << 20;

void compareWithRecords(engine::Database& db, engine::IndexAccess& access,
                        const std::string& indexPath, Report* r) {
    engine::IndexSet::setSortLimit(kCompareSortBytes);
    int rc = compareOnce(db, access, indexPath, false, r);
    if (rc == 0 && !r->problems.empty()) {
        if ((rc = db.lockDatabase()) == 0) {
            rc = compareOnce(db, access, indexPath, true, r);
            if (int urc = db.unlockDatabase(); rc == 0) rc = urc;
        }
    }
    if (rc == engine::kLockViolation || rc == engine::kSharingViolation) rc = engine::kLockFailed;
    if (rc != 0) {
        r->problems.clear();
        r->problems.push_back(
            "records cannot be read: " + utf8(std::string(engine::errorMessage(rc))) + " (" +
            std::to_string(rc) + ")");
    }
}

}  // namespace

int checkIndexes(const std::string& dbPath, const std::string& password,
                 const std::vector<std::string>& indexes, std::ostream& out, bool json) {
    std::vector<Report> reports;
    for (const std::string& name : indexes) {
        Report r;
        r.index = name;
        engine::Database db;
        engine::OpenOptions o;
        o.path = dbPath;
        o.readOnly = true;
        o.indexFiles = {name};
        o.password = password;
        int openCode = db.open(o);
        engine::wipe(o.password);
        // How to mend it, as the last line of its problems: a definition that no longer fits
        // the database is made anew, anything else rebuilt from its own header.
        auto mend = [&](const std::string& index) {
            if (r.problems.empty() || openCode == engine::kIndexOpenFailed) return;
            if (openCode == engine::kKeyFieldNotFound ||
                openCode == engine::kKeyFieldTypeMismatch ||
                openCode == engine::kKeyFieldSizeMismatch)
                r.problems.push_back("to mend it: zdb index create " + shellWord(dbPath) + " " +
                                     shellWord(index) + " --key FIELD[,FIELD...] --replace");
            else
                r.problems.push_back("to mend it: " + rebuildCommand(dbPath, index));
        };
        if (int rc = openCode) {
            r.problems.push_back(
                "cannot be opened: " + utf8(std::string(engine::errorMessage(rc))) + " (" +
                std::to_string(rc) + ")");
            mend(engine::paths::indexFilePath(name, engine::paths::dataFilePath(dbPath)));
            reports.push_back(std::move(r));
            continue;
        }
        r.index = db.indexes().path(0);
        r.current = indexesCurrent(db, false);
        engine::IndexAccess access(db.indexes().file(0), db.indexes().info(0),
                                   db.indexes().locking());
        engine::IndexCheck check;
        if (int rc = access.verify(&check)) {
            r.problems.push_back("cannot be read: " + utf8(std::string(engine::errorMessage(rc))) +
                                 " (" + std::to_string(rc) + ")");
        } else {
            r.problems = check.problems;
            r.entries = check.entries;
            r.nodes = check.nodeCount;
            if (check.problems.empty()) compareWithRecords(db, access, r.index, &r);
        }
        mend(r.index);
        reports.push_back(std::move(r));
    }
    bool sound = true;
    if (json) out << "[";
    for (size_t i = 0; i < reports.size(); ++i) {
        const Report& r = reports[i];
        sound &= r.problems.empty();
        if (json) {
            out << (i ? "," : "") << "{\"index\":" << jsonString(r.index)
                << ",\"consistent\":" << (r.problems.empty() ? "true" : "false")
                << ",\"current\":" << (r.current ? "true" : "false") << ",\"entries\":" << r.entries
                << ",\"nodes\":" << r.nodes << ",\"problems\":[";
            for (size_t k = 0; k < r.problems.size(); ++k)
                out << (k ? "," : "") << jsonString(r.problems[k]);
            out << "]}";
        } else if (r.problems.empty()) {
            out << "index " << r.index << ": " << r.entries << " entries, " << r.nodes
                << " nodes\n";
            if (!r.current)
                out << "index " << r.index << ": "
                    << sentence(
                           "its entries match the records, but the register may have "
                           "changed without it since it was last brought up to date, so "
                           "find does not use it until %s",
                           {rebuildCommand(dbPath, r.index)})
                    << "\n";
        } else {
            for (const std::string& p : r.problems)
                out << "index " << r.index << ": " << p << "\n";
        }
    }
    if (json) out << "]\n";
    return sound ? 0 : 1;
}

}  // namespace tools
