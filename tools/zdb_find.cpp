// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// zdb find: the records an index lists under a key, a key prefix or a range of keys, found by one
// descent of the index's tree and a walk along its leaves, then read row by row.
#include <algorithm>
#include <cstring>

#include "engine/errors.h"
#include "engine/index_key.h"
#include "engine/index_set.h"
#include "engine/index_tree.h"
#include "engine/paths.h"
#include "engine/record_cursor.h"
#include "text/text.h"
#include "tools/zdb_commands.h"
#include "tools/zdb_dump.h"
#include "tools/zdb_index_state.h"
#include "tools/zdb_language.h"
#include "tools/zdb_message.h"
#include "tools/zdb_values.h"

namespace tools {

namespace {

using engine::IndexInfo;

// The normalized key whose leading parts hold the given texts (the rest zero), each read as
// append reads a text for its field and then made the key the index stores for such a record.
bool queryKey(engine::Database& db, const IndexInfo& info, const std::vector<std::string>& texts,
              std::vector<unsigned char>* key, std::string* error) {
    std::vector<unsigned char> record(static_cast<size_t>(db.recordSize()), 0), raw(info.keySize);
    ValueReader reader(false);
    for (size_t k = 0; k < texts.size(); ++k) {
        const engine::FieldDescriptor& f = *db.fieldDescriptor(info.parts[k].field);
        std::string text, value, reason;
        if (!argumentText(texts[k], &text, error)) return false;
        if (!reader.read(f, text, &value, &reason)) {
            *error = refusedText("the key: ", f, text, reason);
            return false;
        }
        std::memcpy(record.data() + f.offset, value.data(),
                    std::min(value.size(), static_cast<size_t>(f.size)));
    }
    engine::buildKey(info, record.data(), raw.data());
    key->resize(static_cast<size_t>(info.keySize));
    engine::normalizeKey(info, raw.data(), key->data());
    return true;
}

// The index's order over its first `parts` key parts only.
IndexInfo leading(const IndexInfo& info, int parts) {
    IndexInfo l = info;
    l.keyFieldCount = parts;
    return l;
}

// How many bytes the normalized form of the text prefix takes in its key part: the normalized
// keys of the prefix followed by two different bytes part where the prefix's form ends.
int prefixLength(engine::Database& db, const IndexInfo& info, int part, std::string_view gbk) {
    const engine::KeyPart& p = info.parts[part];
    if (gbk.size() >= static_cast<size_t>(p.size)) return p.size;
    std::vector<unsigned char> record(static_cast<size_t>(db.recordSize()), 0);
    std::vector<unsigned char> raw(info.keySize), a(info.keySize), b(info.keySize);
    std::memcpy(record.data() + p.recordOffset, gbk.data(), gbk.size());
    record[static_cast<size_t>(p.recordOffset) + gbk.size()] = 1;
    engine::buildKey(info, record.data(), raw.data());
    engine::normalizeKey(info, raw.data(), a.data());
    record[static_cast<size_t>(p.recordOffset) + gbk.size()] = 2;
    engine::buildKey(info, record.data(), raw.data());
    engine::normalizeKey(info, raw.data(), b.data());
    int n = 0;
    while (n < p.size && a[p.keyOffset + n] == b[p.keyOffset + n])
        ++n;
    return n;
}

// What find looks for, as tests on normalized keys.
struct Query {
    engine::IndexAccess::KeyTest below;                 // the keys before the first match
    std::function<bool(const unsigned char*)> matches;  // a key of the range (from the first on)
};

std::string fieldList(engine::Database& db, const IndexInfo& info) {
    std::string names;
    for (int k = 0; k < info.keyFieldCount; ++k)
        names +=
            (k ? ", " : "") + platform::gbkToUtf8(db.fieldDescriptor(info.parts[k].field)->name);
    return names;
}

// The query of the arguments; -1 to go on, else the exit code of the usage problem.
int buildQuery(engine::Database& db, const IndexInfo& info, const Args& args, Query* q) {
    const std::vector<std::string> keys(args.positional.begin() + 2, args.positional.end());
    const std::vector<std::string> from = args.all("--from"), to = args.all("--to");
    const bool prefix = args.has("--prefix"), range = !from.empty() || !to.empty();
    const size_t parts = static_cast<size_t>(info.keyFieldCount);
    std::string error;
    if (range && (!keys.empty() || prefix))
        return usage(tr("--from and --to take the place of KEY and --prefix"), kFindUsage);
    if (!range && keys.empty()) return usage(tr("find needs KEY (or --from and --to)"), kFindUsage);
    for (const auto* list : {&keys, &from, &to})
        if (list->size() > parts)
            return usage(sentence("the index's key has the parts %s: at most %s texts",
                                  {fieldList(db, info), std::to_string(parts)}),
                         kFindUsage);
    if (range) {
        std::vector<unsigned char> lo, hi;
        if (!queryKey(db, info, from, &lo, &error) || !queryKey(db, info, to, &hi, &error))
            return usage(error, kFindUsage);
        const IndexInfo lower = leading(info, static_cast<int>(from.size()));
        const IndexInfo upper = leading(info, static_cast<int>(to.size()));
        q->below = [lower, lo](const unsigned char* k) {
            return engine::compareKeys(lower, k, lo.data()) < 0;
        };
        q->matches = [upper, hi](const unsigned char* k) {
            return engine::compareKeys(upper, k, hi.data()) <= 0;
        };
        return -1;
    }
    std::vector<unsigned char> key;
    if (!queryKey(db, info, keys, &key, &error)) return usage(error, kFindUsage);
    const IndexInfo all = leading(info, static_cast<int>(keys.size()));
    q->below = [all, key](const unsigned char* k) {
        return engine::compareKeys(all, k, key.data()) < 0;
    };
    if (!prefix) {
        q->matches = [all, key](const unsigned char* k) {
            return engine::compareKeys(all, k, key.data()) == 0;
        };
        return -1;
    }
    const int last = static_cast<int>(keys.size()) - 1;
    const engine::KeyPart& p = info.parts[last];
    if (p.type >= 0)
        return usage(sentence("--prefix is for a text key part, and %s is not one",
                              {platform::gbkToUtf8(db.fieldDescriptor(p.field)->name)}),
                     kFindUsage);
    std::string gbk;
    if (!argumentText(keys.back(), &gbk, &error)) return usage(error, kFindUsage);
    gbk = platform::utf8ToGbk(gbk);
    const int length = prefixLength(db, info, last, gbk);
    const IndexInfo before = leading(info, last);
    q->matches = [before, key, p, length](const unsigned char* k) {
        return engine::compareKeys(before, k, key.data()) == 0 &&
               std::memcmp(k + p.keyOffset, key.data() + p.keyOffset, size_t(length)) == 0;
    };
    return -1;
}

}  // namespace

int findCommand(const Args& args) {
    if (args.positional.size() < 2) return usage(tr("find needs PATH and INDEX"), kFindUsage);
    DumpOptions form;
    if (int code = dumpFormOptions(args, kFindUsage, &form); code >= 0) return code;
    long long limit = -1;
    if (const std::string* v = args.value("--count"); v && !parseNumber(*v, 0, 0x7FFFFFFF, &limit))
        return usage(tr("--count takes a number"), kFindUsage);
    Session s;
    if (int rc = s.open(args.positional[0], true, args)) return engineFailure(rc);
    engine::Database& db = s.db();
    const std::string indexPath = engine::paths::indexFilePath(args.positional[1], db.path());
    engine::clearFileFailure();
    if (int rc = db.indexes().open(db, {args.positional[1]}))
        return engineFailure(rc, {}, indexPath);
    const IndexInfo& info = db.indexes().info(0);
    Query q;
    if (int code = buildQuery(db, info, args, &q); code >= 0) return code;

    // The index and the records of one moment: a writer that keeps the index waits for the
    // database lock until both are read. The output is gathered meanwhile and written once the
    // lock is let go, so that a slow reader of it (a pager) holds up no writer.
    if (int rc = db.lockDatabase()) return engineFailure(rc);
    struct Unlock {
        engine::Database& db;
        bool held = true;
        int release() {
            held = false;
            return db.unlockDatabase();
        }
        ~Unlock() {
            if (held) (void)db.unlockDatabase();
        }
    } unlock{db};
    IndexState state;
    if (int rc = readIndexState(db, 0, &state)) return engineFailure(rc, {}, indexPath);
    if (!state.current) return failure(staleMessage(db, 0, state));
    std::vector<int32_t> rows;
    engine::IndexAccess access(db.indexes().file(0), info, db.indexes().locking());
    int rc = access.walkFrom(q.below, [&](const unsigned char* key, int32_t record) {
        if (!q.matches(key) || (limit >= 0 && static_cast<long long>(rows.size()) >= limit))
            return false;
        rows.push_back(record);
        return true;
    });
    if (rc) return engineFailure(rc, {}, indexPath);

    DumpPrinter print(db, form, true);
    print.begin();
    // One cursor under the lock held: each record a jump away, read with the 4 KiB around it,
    // which often holds the next of the rows of one key (they come in row order).
    engine::RecordCursor cursor(db, engine::RecordCursor::Hold::Whole, size_t(4) << 10);
    if (int rc = cursor.start()) return engineFailure(rc);
    std::vector<unsigned char> raw(info.keySize), normal(info.keySize);
    for (int32_t row : rows) {
        const unsigned char* record = nullptr;
        int64_t at = 0;
        rc = cursor.jump(row);
        if (rc == 0) rc = cursor.next(&record, &at);
        if (rc == 0 && record) {
            // The record must still have the key it is listed under.
            engine::buildKey(info, record, raw.data());
            engine::normalizeKey(info, raw.data(), normal.data());
            if (at != row || q.below(normal.data()) || !q.matches(normal.data())) record = nullptr;
        }
        if (rc == 0 && !record) {
            print.flush();
            return failure(sentence(
                "%s lists row %s under a key that record does not have; the index is out of "
                "date (zdb index rebuild mends it)",
                {pathText(indexPath), std::to_string(int64_t(row) + 1)}));
        }
        if (rc == 0) rc = print.add(cursor, record, row);
        if (rc) {
            print.flush();
            return engineFailure(rc, "row " + std::to_string(int64_t(row) + 1));
        }
    }
    if (int f = cursor.finish(); f || (f = unlock.release())) return engineFailure(f);
    return print.finish();
}

}  // namespace tools
