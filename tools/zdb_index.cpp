#include "tools/zdb_index.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <set>

#include "engine/database.h"
#include "engine/errors.h"
#include "engine/file.h"
#include "engine/index_file.h"
#include "engine/index_set.h"
#include "engine/index_tree.h"
#include "engine/password_check.h"
#include "engine/paths.h"
#include "text/text.h"
#include "tools/zdb_commands.h"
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
    std::fill(o.password.begin(), o.password.end(), ' ');
    return rc;
}

// The text of one key part as stored: the field's value text; a text part under a Chinese order
// holds reading codes, so it is shown as hexadecimal.
std::string partText(const engine::IndexInfo& info, int k, const unsigned char* key) {
    const engine::KeyPart& p = info.parts[k];
    std::string bytes(reinterpret_cast<const char*>(key + p.keyOffset), p.size);
    if (p.type < 0) {
        bytes = bytes.substr(0, std::min(bytes.find('\0'), bytes.size()));
        const bool coded = std::any_of(bytes.begin(), bytes.end(), [](char c) {
            return static_cast<unsigned char>(c) >= 0x80;
        });
        if (coded && (info.chineseOrder == 1 || info.chineseOrder == 2)) return toHex(bytes);
        return utf8(bytes);
    }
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
// failure or a kill leaves what was there before (or nothing).
int makeIndex(engine::Database& db, const std::string& path, const engine::IndexDefinition& def,
              bool replace) {
    engine::clearFileFailure();
    if (int rc = engine::makeIndexFile(db, path, def, replace)) {
        const engine::FileFailure* f = engine::lastFileFailure();
        if (rc == engine::kCreateFailed && f && f->creating && f->systemError == EEXIST)
            return failure("the index " + path + " exists already");
        return engineFailure(rc, replace ? "the index stays as it was" : "no index made", path);
    }
    return kExitOk;
}

int reportEntries(engine::Database& db, const std::string& path) {
    int count = 0;
    if (int rc = db.recordCount(&count)) return engineFailure(rc, {}, path);
    std::printf("%s: %d entries\n", path.c_str(), count);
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
    if (a.rest.size() != 1) return usage("create takes one INDEX", kIndexCreateUsage);
    if (!sortMemoryValid(args)) return usage(kSortMemoryRange, kIndexCreateUsage);
    if (!args.value("--key")) return usage("--key FIELD[,FIELD...] is needed", kIndexCreateUsage);
    engine::IndexDefinition def;
    long long n = 0;
    if (const std::string* v = args.value("--chinese-order")) {
        if (!parseNumber(*v, 0, 2, &n))
            return usage("--chinese-order is 0, 1 or 2", kIndexCreateUsage);
        def.chineseOrder = static_cast<int32_t>(n);
    }
    if (const std::string* v = args.value("--node-size")) {
        if (!parseNumber(*v, 512, 1 << 20, &n))
            return usage("--node-size is a number from 512 to 1048576", kIndexCreateUsage);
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
    if (int code = makeIndex(db, path, def, args.has("--replace"))) return code;
    return reportEntries(db, path);
}

// Rebuilds an index whose header still says what it indexes, whatever its tree, counts or
// length have become. One that opens is rebuilt in place as one operation (every process that has
// it open sees the new tree, and a kill or a failure puts the old one back); a damaged one is
// made anew beside it and takes its place.
int indexRebuildCommand(const Args& args) {
    IndexArgs a;
    if (!indexArgs(args, &a)) return usage(kNoDatabase, kIndexRebuildUsage);
    if (a.rest.size() != 1) return usage("rebuild takes one INDEX", kIndexRebuildUsage);
    if (!sortMemoryValid(args)) return usage(kSortMemoryRange, kIndexRebuildUsage);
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
        if ((rc = withIndex.indexes().rebuild(withIndex)))
            return engineFailure(rc, "the index stays as it was", path);
        return reportEntries(withIndex, path);
    }
    // Only a damaged index is made anew; one that could not be opened for another reason (a
    // lock another process holds, say) stays as it is.
    if (rc != engine::kBadIndexFile && rc != engine::kBadIndexFileSize &&
        rc != engine::kIndexVersionMismatch)
        return engineFailure(rc, {}, path);
    if (int code = makeIndex(db, path, def, true)) return code;
    return reportEntries(db, path);
}

int indexDumpCommand(const Args& args) {
    IndexArgs a;
    if (!indexArgs(args, &a)) return usage(kNoDatabase, kIndexDumpUsage);
    if (a.rest.size() != 1) return usage("dump takes one INDEX", kIndexDumpUsage);
    engine::Database db;
    if (int rc = openWith(db, a.db, args, true, {a.rest[0]}))
        return engineFailure(rc, {}, indexPath(a));
    const engine::IndexInfo& info = db.indexes().info(0);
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
            std::fwrite(o.data(), 1, o.size(), stdout);
            o.clear();
        }
        return 0;
    });
    if (json) o += "]\n";
    std::fwrite(o.data(), 1, o.size(), stdout);
    std::fflush(stdout);
    return rc == 0 ? kExitOk : engineFailure(rc, {}, indexPath(a));
}

namespace {

struct Report {
    std::string index;
    std::vector<std::string> problems;
    int64_t entries = 0;
    int32_t nodes = 0;
};

// The index's entries against the keys of the records: every record exactly once.
void compareWithRecords(engine::Database& db, engine::IndexAccess& access, Report* r) {
    std::vector<std::string> keys;
    if (int rc = db.indexes().recordKeys(db, 0, &keys)) {
        r->problems.push_back(
            "records cannot be read: " + utf8(std::string(engine::errorMessage(rc))) + " (" +
            std::to_string(rc) + ")");
        return;
    }
    const int K = access.info().keySize;
    std::vector<char> seen(keys.size(), 0);
    int64_t missing = 0, extra = 0, wrong = 0;
    std::string examples;
    auto note = [&](const std::string& what) {
        if (examples.size() < 200) examples += (examples.empty() ? "" : "; ") + what;
    };
    int rc = access.forEach([&](const unsigned char* key, int32_t record) {
        if (record < 0 || static_cast<size_t>(record) >= keys.size()) {
            ++extra;
            note("entry for row " + std::to_string(int64_t(record) + 1) + ", which does not exist");
        } else if (seen[record]) {
            ++extra;
            note("row " + std::to_string(int64_t(record) + 1) + " listed twice");
        } else {
            seen[record] = 1;
            if (std::memcmp(keys[record].data(), key, K) != 0) {
                ++wrong;
                note("row " + std::to_string(int64_t(record) + 1) + " listed under another key");
            }
        }
        return 0;
    });
    if (rc != 0) return;  // verify() has already said what is wrong with the tree
    for (size_t i = 0; i < keys.size(); ++i)
        if (!seen[i]) {
            ++missing;
            note("row " + std::to_string(i + 1) + " has no entry");
        }
    if (missing || extra || wrong)
        r->problems.push_back("entries do not match the records (" + std::to_string(missing) +
                              " missing, " + std::to_string(extra) + " extra, " +
                              std::to_string(wrong) + " under a wrong key): " + examples);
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
            if (check.problems.empty()) compareWithRecords(db, access, &r);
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
                << ",\"entries\":" << r.entries << ",\"nodes\":" << r.nodes << ",\"problems\":[";
            for (size_t k = 0; k < r.problems.size(); ++k)
                out << (k ? "," : "") << jsonString(r.problems[k]);
            out << "]}";
        } else if (r.problems.empty()) {
            out << "index " << r.index << ": " << r.entries << " entries, " << r.nodes
                << " nodes\n";
        } else {
            for (const std::string& p : r.problems)
                out << "index " << r.index << ": " << p << "\n";
        }
    }
    if (json) out << "]\n";
    return sound ? 0 : 1;
}

}  // namespace tools
