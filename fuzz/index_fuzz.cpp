// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Opens a database with the input as its index file, then walks, verifies and changes the index:
// a damaged index must give a code, never a crash, a hang or a write outside its file.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/database.h"
#include "engine/index_tree.h"
#include "work_files.h"

namespace {

std::string gDir, gDb, gIndex, gDbBytes;

// One directory per process, gone when the run ends: a long run starts many processes.
using fuzzfiles::readAll;
using fuzzfiles::writeAll;

// The database every input is tried against: NAME Text 8, AGE Int, BORN DateTime, 40 records.
void setUp() {
    gDir = fuzzfiles::makeWorkDir("index_fuzz");
    gDb = gDir + "/f.ZDB";
    gIndex = gDir + "/i.ZNX";
    if (engine::createDatabase(gDb, {{"NAME", engine::FieldType::Text, 8},
                                     {"AGE", engine::FieldType::Int, 0},
                                     {"BORN", engine::FieldType::DateTime, 0}}) != 0)
        abort();
    engine::Database db;
    engine::OpenOptions o;
    o.path = gDb;
    if (db.open(o) != 0) abort();
    for (int i = 0; i < 40; ++i) {
        int32_t age = (i * 7) % 13;
        const char* names[] = {"ann", "Bo", "\xD6\xD0", "cy"};
        if (db.appendRecord() != 0 || db.writeField(1, &age, 4) != 0 ||
            db.writeField(0, names[i % 4], std::strlen(names[i % 4])) != 0)
            abort();
    }
    db.close();
    gDbBytes = readAll(gDb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (gDir.empty()) setUp();
    writeAll(gDb, gDbBytes);
    writeAll(gIndex, data, size);
    engine::Database db;
    engine::OpenOptions o;
    o.path = gDb;
    o.indexFiles = {"i"};
    if (db.open(o) != 0) return 0;
    engine::IndexSet& set = db.indexes();
    const engine::IndexInfo& info = set.info(0);
    {
        engine::IndexAccess a(set.file(0), info, set.locking());
        engine::IndexCheck check;
        (void)a.verify(&check);
        long n = 0;
        (void)a.forEach([&](const unsigned char*, int32_t) { return ++n > 100000 ? 1 : 0; });
        std::vector<unsigned char> key(info.keySize, 0);
        // A lookup's walk from a lower bound (find), from the middle of the key order.
        key[0] = 0x80;
        n = 0;
        (void)a.walkFrom(
            [&](const unsigned char* k) { return engine::compareKeys(info, k, key.data()) < 0; },
            [&](const unsigned char*, int32_t) { return ++n <= 100000; });
        for (int i = 0; i < 8; ++i) {
            key[0] = static_cast<unsigned char>(i * 37);
            (void)a.insertKey(key.data(), i, true);
            (void)a.removeKey(key.data(), 7 - i, true);
        }
    }
    // The record operations' upkeep over whatever the tree holds.
    (void)db.appendRecord();
    int32_t age = 5;
    (void)db.writeField(1, &age, 4);
    db.currentRecord = 3;
    (void)db.writeField(0, "zz", 2);
    if (db.deleteRecords(1, 2) == 0) {  // rebuilds: from here the index must be sound
        engine::IndexAccess a(set.file(0), info, set.locking());
        engine::IndexCheck check;
        if (a.verify(&check) == 0 && !check.problems.empty()) abort();
    }
    return 0;
}
