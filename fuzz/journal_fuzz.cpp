// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Recovery from a dead writer's journal whose entries are hostile but pass their checksums: the
// next open must give a code or a file set that reads whole (read_all.h), never a crash, a hang or
// a write to a file outside the set.
//
// Every input runs against the same file set, made once: f.ZDB (NAME Text 12, AGE Int, NOTE Memo,
// TAGS ByteSet; six records with memos of one and of several blocks, one of them given back so
// the free list is not empty) with f.ZDT, and i.ZNX indexing AGE. Beside the set lie two files
// that are not of it (set/other, and outside in the directory above), which must never change.
//
// Input: one flag byte, then journal entries as engine/journal.cpp lays them out but without
// their checksums: u32 kind, u32 file, i64 offset, u32 size, u32 flags, u64 extra, `size` bytes.
// The engine's sealJournal() writes a valid header, every whole entry with its valid checksum and
// one end marker after them; what follows the last whole entry is written as it is, an entry cut
// short.
//   0x01 the database is opened with the index i   0x02 read-only
//   0x04 share mode "deny both" (no byte-range locks)
//   0x08 two dead writers: the same entries are sealed under a second name too
//   Bits 0x10 to 0x80 mean nothing (yet).
//
// A journal's length entries can make a file of the set any length. The process runs under a
// file-size limit of 16 MiB (a length or write past it fails as on a full disk), because an
// opener's judgement of a data file reads every record after the count: of a sparse terabyte it
// would read for hours and hold its identifiers in memory.
//
// With ZR_JOURNAL_SEEDS set to a directory, the first input also writes one seed there for each
// of a few real operations on the set: its journal's entries, read back from the journal file,
// whose entries the writer leaves in place when it commits (only the header is cleared).
// Replayed, each undoes the operation.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/database.h"
#include "engine/index_file.h"
#include "engine/journal.h"
#include "read_all.h"
#include "work_files.h"

namespace {

std::string gRoot, gSet, gOutside, gOther;
std::string gData, gAux, gIndex;  // the file set's bytes

using fuzzfiles::readAll;
using fuzzfiles::writeAll;

void clearSet() {
    if (DIR* d = opendir(gSet.c_str())) {
        std::vector<std::string> names;
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(gSet + "/" + e->d_name);
        closedir(d);
        for (const std::string& n : names)
            unlink(n.c_str());
    }
}

void restoreSet() {
    clearSet();
    writeAll(gSet + "/f.ZDB", gData);
    writeAll(gSet + "/f.ZDT", gAux);
    writeAll(gSet + "/i.ZNX", gIndex);
    writeAll(gOther, "not of the set");
}

// The entries of the journal the open database in gSet is writing (they outlive the commit).
std::string liveEntries() {
    std::string found;
    if (DIR* d = opendir(gSet.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strncmp(e->d_name, "f.ZDB-journal-", 14) == 0) found = gSet + "/" + e->d_name;
        closedir(d);
    }
    return found.empty() ? std::string() : engine::journalEntries(found);
}

engine::OpenOptions options(bool index) {
    engine::OpenOptions o;
    o.path = gSet + "/f";
    if (index) o.indexFiles = {"i"};
    return o;
}

void makeSet() {
    const std::string path = gSet + "/f.ZDB";
    if (engine::createDatabase(path, {{"NAME", engine::FieldType::Text, 12},
                                      {"AGE", engine::FieldType::Int, 0},
                                      {"NOTE", engine::FieldType::Memo, 0},
                                      {"TAGS", engine::FieldType::ByteSet, 0}}) != 0)
        abort();
    engine::Database db;
    if (db.open(options(false)) != 0) abort();
    engine::IndexDefinition def;
    def.fields = {"AGE"};
    if (engine::createIndexFile(db, gSet + "/i.ZNX", def) != 0) abort();
    if (db.open(options(true)) != 0) abort();
    for (int i = 0; i < 6; ++i) {
        const int32_t age = 20 + (i * 7) % 11;
        const std::string age4(reinterpret_cast<const char*>(&age), 4);
        const std::string note(size_t(i == 2 ? 1300 : 40 * i), char('a' + i));
        if (db.appendRecordWith({"n" + std::to_string(i), age4, note, std::string(i, '\x5A')}))
            abort();
    }
    db.currentRecord = 4;
    if (db.writeField(2, "", 0)) abort();  // gives a block back: the free list has one
    db.close();
}

// Real operations whose journals become seeds (ZR_JOURNAL_SEEDS), and the first of them the
// check of the checksum above.
struct Operation {
    const char* name;
    bool index;
    std::function<int(engine::Database&)> run;
};

const std::vector<Operation>& operations() {
    static const std::vector<Operation> ops = {
        {"memo_rewrite", true,
         [](engine::Database& db) {
             db.currentRecord = 2;
             const std::string note(700, 'q');
             return db.writeField(2, note.data(), note.size());
         }},
        {"key_write", true,
         [](engine::Database& db) {
             db.currentRecord = 1;
             const int32_t age = 99;
             return db.writeField(1, &age, 4);
         }},
        {"append_with_memo", true,
         [](engine::Database& db) {
             return db.appendRecordWith({"new", std::string(4, '\1'), std::string(600, 'm')});
         }},
        {"remove_indexed", true, [](engine::Database& db) { return db.deleteRecords(1, 2); }},
        {"remove", false, [](engine::Database& db) { return db.deleteRecords(1, 2); }},
        {"empty", true, [](engine::Database& db) { return db.emptyDatabase(); }},
    };
    return ops;
}

std::string capture(const Operation& op) {
    restoreSet();
    engine::Database db;
    if (db.open(options(op.index)) != 0 || op.run(db) != 0) abort();
    return liveEntries();
}

void setUp() {
    gRoot = fuzzfiles::makeWorkDir("journal_fuzz");
    gSet = gRoot + "/set";
    gOutside = gRoot + "/outside";
    gOther = gSet + "/other";
    if (mkdir(gSet.c_str(), 0700) != 0) abort();
    signal(SIGXFSZ, SIG_IGN);  // EFBIG instead
    const rlimit limit{rlim_t(16) << 20, rlim_t(16) << 20};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) abort();
    writeAll(gOutside, "not of the set");
    makeSet();
    gData = readAll(gSet + "/f.ZDB");
    gAux = readAll(gSet + "/f.ZDT");
    gIndex = readAll(gSet + "/i.ZNX");
    if (capture(operations().front()).empty()) abort();  // the layout is not the engine's
    if (const char* dir = getenv("ZR_JOURNAL_SEEDS"))
        for (const Operation& op : operations())
            writeAll(std::string(dir) + "/" + op.name,
                     std::string(1, op.index ? '\1' : '\0') + capture(op));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (gRoot.empty()) setUp();
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    restoreSet();
    const std::string entries(reinterpret_cast<const char*>(data + 1), size - 1);
    if (engine::sealJournal(gSet + "/f.ZDB-journal-x-1-0", gSet + "/f.ZDB", entries)) abort();
    if ((flags & 0x08) &&
        engine::sealJournal(gSet + "/f.ZDB-journal-x-1-1", gSet + "/f.ZDB", entries))
        abort();

    engine::OpenOptions o = options(flags & 0x01);
    o.readOnly = flags & 0x02;
    o.shareMode = (flags & 0x04) ? engine::ShareMode::DenyReadWrite : engine::ShareMode::DenyNone;
    {
        engine::Database db;
        if (db.open(o) == 0) fuzzread::readEverything(db);
    }
    if (readAll(gOther) != "not of the set" || readAll(gOutside) != "not of the set")
        __builtin_trap();
    return 0;
}
