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
// their checksums: u32 kind, u32 file, i64 offset, u32 size, u32 (written as given), `size`
// bytes. The target writes a journal header with a valid checksum and every whole entry followed
// by its valid checksum (keyed by the header's nonce and the entry's position); what follows the
// last whole entry is written as it is, an entry cut short.
//   0x01 the database is opened with the index i   0x02 read-only
//   0x04 share mode "deny both" (no byte-range locks)
//   0x08 two dead writers: the same journal is written under a second name too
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
// Replayed, each undoes (or, for a range removal that goes forward, finishes) the operation.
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

// The engine's own journal checksum; setUp() checks this target's journal layout against a
// journal the engine wrote, so a change there stops the target instead of leaving it at the
// checksums.
uint64_t checksum(uint64_t h, const unsigned char* p, size_t n) {
    return engine::journalChecksum(h, p, n);
}

constexpr size_t kHeaderSize = 64, kEntryHead = 24, kEntryTail = 8;
constexpr uint64_t kNonce = 0x0123456789ABCDEFull;

uint64_t entryChecksum(uint64_t nonce, size_t at, const unsigned char* entry, size_t size) {
    const uint64_t key =
        checksum(nonce ^ (uint64_t(at) * 0xC2B2AE3D27D4EB4Full), entry, kEntryHead);
    return checksum(key, entry + kEntryHead, size);
}

uint32_t sizeOf(const unsigned char* head) {
    uint32_t size;
    std::memcpy(&size, head + 16, 4);
    return size;
}

// A hot journal of the entries in `in` (the input format above), under kNonce.
std::string makeJournal(const unsigned char* in, size_t n) {
    std::string j(kHeaderSize, '\0');
    std::memcpy(&j[0], "ZRJ1", 4);
    const uint32_t version = 1;
    std::memcpy(&j[4], &version, 4);
    std::memcpy(&j[8], &kNonce, 8);
    const uint64_t sum = checksum(0x5A524A31, reinterpret_cast<const unsigned char*>(j.data()), 16);
    std::memcpy(&j[16], &sum, 8);
    while (n >= kEntryHead && n - kEntryHead >= sizeOf(in)) {
        const size_t whole = kEntryHead + sizeOf(in);
        const uint64_t s = entryChecksum(kNonce, j.size(), in, sizeOf(in));
        j.append(reinterpret_cast<const char*>(in), whole);
        j.append(reinterpret_cast<const char*>(&s), sizeof s);
        in += whole;
        n -= whole;
    }
    j.append(reinterpret_cast<const char*>(in), n);
    return j;
}

// The entries of the last operation in an engine-written journal (header cleared or not), without
// their checksums: the input format. Stops at the first entry whose checksum fails.
std::string entriesOf(const std::string& journal) {
    std::string out;
    if (journal.size() < kHeaderSize) return out;
    uint64_t nonce;
    std::memcpy(&nonce, journal.data() + 8, 8);
    const auto* p = reinterpret_cast<const unsigned char*>(journal.data());
    for (size_t at = kHeaderSize; journal.size() - at >= kEntryHead + kEntryTail;) {
        const size_t size = sizeOf(p + at);
        if (journal.size() - at - kEntryHead - kEntryTail < size) break;
        uint64_t stored;
        std::memcpy(&stored, p + at + kEntryHead + size, 8);
        if (stored != entryChecksum(nonce, at, p + at, size)) break;
        out.append(journal, at, kEntryHead + size);
        at += kEntryHead + size + kEntryTail;
    }
    return out;
}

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

// The journal the open database in gSet is writing (its entries outlive the commit).
std::string liveJournal() {
    std::string found;
    if (DIR* d = opendir(gSet.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strncmp(e->d_name, "f.ZDB-journal-", 14) == 0) found = gSet + "/" + e->d_name;
        closedir(d);
    }
    return found.empty() ? std::string() : readAll(found);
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
        {"remove_forward", false, [](engine::Database& db) { return db.deleteRecords(1, 2); }},
        {"empty", true, [](engine::Database& db) { return db.emptyDatabase(); }},
    };
    return ops;
}

std::string capture(const Operation& op) {
    restoreSet();
    engine::Database db;
    if (db.open(options(op.index)) != 0 || op.run(db) != 0) abort();
    return entriesOf(liveJournal());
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
    if (capture(operations().front()).empty()) abort();  // the checksum is not the engine's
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
    const std::string journal = makeJournal(data + 1, size - 1);
    writeAll(gSet + "/f.ZDB-journal-1-0", journal);
    if (flags & 0x08) writeAll(gSet + "/f.ZDB-journal-1-1", journal);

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
