// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// What the fuzz targets do with a database they managed to open: read everything it can reach
// through the engine's ordinary paths, checking on the way what must hold of any open file set.
//
// - the field descriptors (every one inside the record, none past the count);
// - every record through a RecordCursor (all field values, memo and byte-set chains included),
//   and the first records again field by field through Database::readField, which must give the
//   same bytes as the cursor whenever both succeed;
// - the auxiliary file's block accounting (every chain and the free list);
// - every entry of every open index, and the index's own check;
// - the lock calls.
//
// Any break of these is __builtin_trap(): the fuzzer reports it as a crash. The codes the calls
// return are not checked (every code is an answer to a damaged file set); the `(void)`s say so.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/aux_file.h"
#include "engine/database.h"
#include "engine/index_tree.h"
#include "engine/record_cursor.h"

namespace fuzzread {

struct Limits {
    // Records read through the cursor; the block accounting (which walks every record) runs only
    // when the file has no more. A journal can make a file any length, so this bounds the time.
    int64_t records = 20000;
    // Records read again field by field.
    int64_t perField = 64;
    // Index entries visited per index.
    long indexEntries = 100000;
};

inline void checkDescriptors(engine::Database& db) {
    const int n = db.fieldCount();
    for (int i = -1; i <= n; ++i) {
        const engine::FieldDescriptor* f = db.fieldDescriptor(i);
        if ((f != nullptr) != (i >= 0 && i < n)) __builtin_trap();
        if (f && (f->offset < 4 || int64_t(f->offset) + f->size > db.recordSize()))
            __builtin_trap();
        if (f) db.findField(f->name);
    }
}

inline void readRecords(engine::Database& db, const Limits& limits) {
    const int n = db.fieldCount();
    engine::RecordCursor cursor(db);
    if (cursor.start(0, limits.records) != 0) return;
    std::vector<std::string> values;
    std::string single;
    for (int64_t row = 0;; ++row) {
        bool more = false;
        engine::RecordId id = 0;
        if (cursor.nextValues(&more, &id, &values) != 0 || !more) break;
        if (int64_t(values.size()) != n) __builtin_trap();
        if (row >= limits.perField) continue;
        // The cursor holds the database lock: the per-record reads nest inside it.
        db.currentRecord = int(row);
        for (int f = 0; f < n; ++f) {
            engine::RecordId other = 0;
            if (db.readField(f, &single, &other) != 0) continue;
            if (other != id || single != values[size_t(f)]) __builtin_trap();
        }
    }
    if (cursor.count() > limits.records) return;
    (void)cursor.finish();
    if (db.hasAuxFile()) {
        engine::AuxFile::Report report;
        (void)engine::AuxFile(db).check(&report);
    }
}

inline void readIndexes(engine::Database& db, const Limits& limits) {
    engine::IndexSet& set = db.indexes();
    for (int i = 0; i < set.count(); ++i) {
        engine::IndexAccess a(set.file(i), set.info(i), set.locking());
        engine::IndexCheck check;
        (void)a.verify(&check);
        long seen = 0;
        (void)a.forEach(
            [&](const unsigned char*, int32_t) { return ++seen > limits.indexEntries; });
    }
}

inline void readEverything(engine::Database& db, const Limits& limits = {}) {
    checkDescriptors(db);
    int count = 0, next = 0;
    (void)db.recordCount(&count, &next);
    readRecords(db, limits);
    readIndexes(db, limits);
    (void)db.lockRecord(0);
    (void)db.lockDatabase();
    (void)db.unlockDatabase();
    (void)db.unlockRecord(0);
}

}  // namespace fuzzread
