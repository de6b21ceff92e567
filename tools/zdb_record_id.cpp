// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "tools/zdb_record_id.h"

#include <algorithm>

#include "engine/byte_order.h"
#include "tools/zdb_language.h"
#include "tools/zdb_message.h"

namespace tools {

// Locates a live record by its RecordId, and supplies the option parsing and the refusal text that
// go with such a lookup. The search reads the stored ids straight from the data area, chunk by
// chunk from the highest row the id could have, backwards. The returned code speaks only of
// reading: a record that is not there gives 0 with row left at -1, and the caller then passes
// marked on to the message.
int findLiveRecord(Session& s, engine::RecordId id, int* row, bool* marked) {
    *row = -1;
    *marked = false;
    engine::Database& db = s.db();
    int count = 0;
    if (int rc = db.recordCount(&count)) return rc;
    const int64_t size = db.recordSize();
    // At least one record a chunk, even when a record is larger than 256 KiB; with records of 100
    // bytes a chunk holds 2621.
    const int64_t perChunk = std::max<int64_t>(1, (int64_t(256) << 10) / size);
    std::vector<unsigned char> chunk;
    // Id 10 in a file of 4 records starts at row min(9, 3) = 3; in an empty file top is -1 and
    // nothing is read.
    for (int64_t top = std::min<int64_t>(int64_t(id) - 1, int64_t(count) - 1); top >= 0;) {
        const int64_t first = std::max<int64_t>(0, top - perChunk + 1);
        chunk.resize(size_t((top - first + 1) * size));
        if (int rc = s.readData(db.dataStart() + first * size, chunk.data(), chunk.size()))
            return rc;
        for (int64_t k = top - first; k >= 0; --k) {
            const engine::RecordId at = engine::le::get32(chunk.data() + k * size);
            if (at == id) {
                *row = static_cast<int>(first + k);
                return 0;
            }
            // A record marked deleted carries its id negated, so it is noted here and, being
            // negative, does not end the search below.
            if (at == -id) *marked = true;
            if (at > 0 && at < id) return 0;
        }
        top = first - 1;
    }
    return 0;
}

bool idOptions(const Args& args, std::vector<engine::RecordId>* ids, std::string* error) {
    ids->clear();
    for (const std::string& text : args.all("--id")) {
        long long id = 0;
        // The upper limit keeps the cast to RecordId below from changing the number.
        if (!parseNumber(text, 1, 0x7FFFFFFF, &id)) {
            *error = tr("--id takes a RecordId, a whole number from 1 (the id column of dump)");
            return false;
        }
        ids->push_back(static_cast<engine::RecordId>(id));
    }
    return true;
}

std::string noLiveRecord(engine::RecordId id, bool marked, bool deleting) {
    const std::string n = std::to_string(id);
    if (marked)
        return sentence(deleting ? "the record with the RecordId %s is marked deleted; nothing "
                                   "was deleted (zdb purge removes such records)"
                                 : "the record with the RecordId %s is marked deleted; nothing "
                                   "was changed",
                        {n});
    return sentence(deleting ? "no record has the RecordId %s; nothing was deleted"
                             : "no record has the RecordId %s; nothing was changed",
                    {n});
}

}  // namespace tools
