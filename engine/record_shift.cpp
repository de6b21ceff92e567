// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Layout of an entry (little-endian): u32 mode (1 checked, 2 exact), i64 start slot, i64 slots,
// i64 exactUntil, u32 n, then n times (i64 slot, i32 its original identifier, i32 the next
// slot's). A plan: seven i64 (dataStart, recordSize, countOffset, first, count, total,
// lastRemovedId).
//
// Why a checked piece's end is found again (ids a_i strictly increase over every slot read so
// far, the removed ones included, in magnitude; a moved slot i holds record i + count): let q be
// the first slot that is not wholly moved and q' the first wholly unmoved one (q' is q or q + 1, a
// torn slot). A redo from r is right when r <= q (nothing unmoved is left behind) and r + count >=
// q' (its sources are untouched). A slot whose identifier lies inside one page shows a_(i+count)
// when moved or torn behind its identifier, a_i when unmoved; scanning the piece's window from the
// slot before it (moved, or the last removed record), the first slot i whose id is not above the
// one before is unmoved (a_i <= a_(j+count) for every i <= j + count): q' <= i and q >= i - 1, so
// r = i - 1 does. A slot whose identifier a page boundary cuts is unmoved when it shows its
// original id (or torn with the same bytes, which is the same); otherwise the next slot (never
// torn: two slots in a row never both hold a page boundary) tells: unmoved there means r = the
// cut slot, moved means the cut slot is wholly moved and the scan goes on.
#include "engine/record_shift.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/byte_order.h"
#include "engine/errors.h"

namespace engine {

namespace {

constexpr int64_t kChunkBytes = 163840;  // as the removal's own pass
constexpr int64_t kPage = 4096;
constexpr uint32_t kChecked = 1, kExact = 2;
constexpr size_t kEntryHead = 4 + 8 + 8 + 8 + 4;
constexpr size_t kSplitSize = 8 + 4 + 4;

int64_t slotAt(const ShiftPlan& p, int64_t slot) {
    return p.dataStart + slot * p.recordSize;
}

// The slots of [from, to) whose identifier a page boundary cuts.
template <typename F>
void forSplitSlots(const ShiftPlan& p, int64_t from, int64_t to, F f) {
    if (from >= to) return;
    const int64_t begin = slotAt(p, from), end = slotAt(p, to);
    for (int64_t b = (begin / kPage + 1) * kPage; b < end + 4; b += kPage) {
        const int64_t m = (b - p.dataStart) / p.recordSize;
        const int64_t into = b - slotAt(p, m);
        if (m >= from && m < to && into >= 1 && into <= 3) f(m);
    }
}

int readAll(File& f, int64_t at, void* dst, size_t n) {
    size_t got = 0;
    if (int rc = f.read(at, dst, n, &got)) return rc;
    return got == n ? 0 : kRecordReadFailed;
}

int idOf(File& data, const ShiftPlan& p, const std::map<int64_t, int32_t>& ids, int64_t slot,
         int32_t* out) {
    if (auto it = ids.find(slot); it != ids.end()) {
        *out = it->second;
        return 0;
    }
    unsigned char raw[4];
    if (int rc = readAll(data, slotAt(p, slot), raw, 4)) return rc;
    *out = le::get32(raw);
    return 0;
}

struct Piece {
    uint32_t mode = 0;
    int64_t start = 0, slots = 0, exactUntil = 0;
    struct Split {
        int64_t slot;
        int32_t id, next;
    };
    std::vector<Split> splits;
};

std::vector<unsigned char> encode(const Piece& e) {
    std::vector<unsigned char> b(kEntryHead + e.splits.size() * kSplitSize);
    le::putU32(b.data(), e.mode);
    le::putU64(b.data() + 4, uint64_t(e.start));
    le::putU64(b.data() + 12, uint64_t(e.slots));
    le::putU64(b.data() + 20, uint64_t(e.exactUntil));
    le::putU32(b.data() + 28, uint32_t(e.splits.size()));
    unsigned char* at = b.data() + kEntryHead;
    for (const Piece::Split& s : e.splits) {
        le::putU64(at, uint64_t(s.slot));
        le::putU32(at + 8, uint32_t(s.id));
        le::putU32(at + 12, uint32_t(s.next));
        at += kSplitSize;
    }
    return b;
}

bool decode(const std::vector<unsigned char>& b, Piece* e) {
    if (b.size() < kEntryHead) return false;
    e->mode = le::getU32(b.data());
    e->start = le::get64(b.data() + 4);
    e->slots = le::get64(b.data() + 12);
    e->exactUntil = le::get64(b.data() + 20);
    const uint32_t n = le::getU32(b.data() + 28);
    if (b.size() != kEntryHead + size_t(n) * kSplitSize) return false;
    if (e->mode != kChecked && e->mode != kExact) return false;
    const unsigned char* at = b.data() + kEntryHead;
    for (uint32_t i = 0; i < n; ++i, at += kSplitSize)
        e->splits.push_back({le::get64(at), le::get32(at + 8), le::get32(at + 12)});
    return true;
}

}  // namespace

std::vector<unsigned char> encodePlan(const ShiftPlan& p) {
    std::vector<unsigned char> b(7 * 8);
    const int64_t v[7] = {p.dataStart, p.recordSize, p.countOffset,  p.first,
                          p.count,     p.total,      p.lastRemovedId};
    for (int i = 0; i < 7; ++i)
        le::putU64(b.data() + 8 * i, uint64_t(v[i]));
    return b;
}

bool decodePlan(const unsigned char* bytes, size_t size, ShiftPlan* p) {
    if (size != 7 * 8) return false;
    int64_t v[7];
    for (int i = 0; i < 7; ++i)
        v[i] = le::get64(bytes + 8 * i);
    *p = {v[0], v[1], v[2], v[3], v[4], v[5], int32_t(v[6])};
    // Every slot up to total must have an offset (a journal's plan need not come from a writer).
    return p->dataStart >= 0 && shiftableRecordSize(p->recordSize) && p->countOffset >= 0 &&
           p->countOffset <= INT64_MAX - 4 && p->first >= 0 && p->count > 0 &&
           p->first <= INT64_MAX - p->count && p->total >= p->first + p->count &&
           p->total <= (INT64_MAX - p->dataStart) / p->recordSize;
}

bool shiftableRecordSize(int64_t recordSize) {
    return recordSize >= 5 && recordSize <= kPage / 2;
}

void noteSplitIds(const ShiftPlan& p, int64_t at, int64_t n, const unsigned char* buffer,
                  std::map<int64_t, int32_t>& ids) {
    forSplitSlots(p, at - 1, at + n, [&](int64_t m) {
        for (int64_t s : {m, m + 1})
            if (s >= at && s < at + n) ids[s] = le::get32(buffer + (s - at) * p.recordSize);
    });
}

int shiftTail(File& data, const ShiftPlan& p, int64_t from, int64_t exactUntil,
              std::map<int64_t, int32_t>& ids, const ShiftLog& log,
              std::vector<unsigned char>* lastEntry) {
    const int64_t size = p.recordSize, c = p.count, end = p.total - c;
    const int64_t perChunk = std::max<int64_t>(1, kChunkBytes / size);
    // A removal as long as a chunk goes in exact pieces of a whole chunk: nothing to check.
    if (c >= perChunk) exactUntil = end;
    std::vector<unsigned char> buffer;
    bool prevKnown = false;
    int64_t prev = 0;
    for (int64_t w = from; w < end;) {
        Piece e;
        e.start = w;
        e.mode = w < exactUntil ? kExact : kChecked;
        e.slots = e.mode == kExact ? std::min({perChunk, c, end - w, exactUntil - w})
                                   : std::min(perChunk, end - w);
        const int64_t src = w + c;
        buffer.resize(size_t(e.slots * size));
        if (int rc = readAll(data, slotAt(p, src), buffer.data(), buffer.size())) return rc;
        if (e.mode == kChecked) {
            // The slot before the first source: the last removed record, or a source already
            // checked, untouched either way.
            if (!prevKnown) {
                int32_t before = 0;
                if (int rc = idOf(data, p, ids, src - 1, &before)) return rc;
                prev = idRank(before);
                prevKnown = true;
            }
            int64_t k = 0;
            for (; k < e.slots; ++k) {
                const int64_t id = idRank(le::get32(buffer.data() + k * size));
                if (id <= prev) break;
                prev = id;
            }
            if (k < e.slots) {
                // Identifiers that do not increase: exact pieces from here to the end.
                exactUntil = end;
                e.mode = kExact;
                e.slots = std::min(e.slots, c);
            }
        }
        if (e.mode == kChecked) {
            noteSplitIds(p, src, e.slots, buffer.data(), ids);
            forSplitSlots(p, w, w + e.slots, [&](int64_t m) { e.splits.push_back({m, 0, 0}); });
            for (Piece::Split& s : e.splits) {
                if (int rc = idOf(data, p, ids, s.slot, &s.id)) return rc;
                if (int rc = idOf(data, p, ids, s.slot + 1, &s.next)) return rc;
            }
        }
        e.exactUntil = e.mode == kExact ? exactUntil : 0;
        std::vector<unsigned char> entry = encode(e);
        if (int rc = log(entry)) return rc;
        if (lastEntry) *lastEntry = std::move(entry);
        if (int rc = data.write(slotAt(p, w), buffer.data(), size_t(e.slots * size))) return rc;
        w += e.slots;
        ids.erase(ids.begin(), ids.lower_bound(w));
    }
    return 0;
}

int finishRemoval(File& data, const ShiftPlan& p, const std::vector<unsigned char>* lastEntry,
                  const ShiftLog& log) {
    const int64_t size = p.recordSize, c = p.count, after = p.total - c;
    int64_t length = 0;
    if (int rc = data.length(&length)) return rc;
    // The file is cut only once every record has moved and the count is written.
    if (length >= slotAt(p, p.total)) {
        int64_t r = p.first, exactUntil = p.first;
        Piece e;
        if (lastEntry && !decode(*lastEntry, &e)) return kBadDataFileSize;
        // A piece lies inside the slots the plan moves.
        if (lastEntry &&
            (e.start < p.first || e.start > after || e.slots < 0 || e.slots > after - e.start))
            return kBadDataFileSize;
        if (lastEntry && e.mode == kExact) {
            r = e.start;
            exactUntil = e.exactUntil;
        } else if (lastEntry) {
            // The window: the slot before the piece, the piece, and the slot after it, which
            // is never written by it.
            const int64_t lo = e.start - 1, hi = e.start + e.slots + 1;
            if (lo + 1 < p.first || hi > p.total) return kBadDataFileSize;
            std::vector<unsigned char> window(size_t((hi - lo) * size));
            const int64_t readFrom = std::max(lo, p.first);
            if (int rc = readAll(data, slotAt(p, readFrom), window.data() + (readFrom - lo) * size,
                                 size_t((hi - readFrom) * size)))
                return rc;
            auto id = [&](int64_t slot) { return le::get32(window.data() + (slot - lo) * size); };
            std::map<int64_t, std::pair<int32_t, int32_t>> splits;
            for (const Piece::Split& s : e.splits)
                splits[s.slot] = {s.id, s.next};
            int64_t prev = idRank(e.start == p.first ? p.lastRemovedId : id(e.start - 1));
            int64_t found = -1;
            for (int64_t i = e.start; i < hi && found < 0; ++i) {
                if (auto s = splits.find(i); s != splits.end() && i + 1 < hi) {
                    if (id(i) == s->second.first) {
                        r = found = i;
                    } else if (id(i + 1) == s->second.second) {
                        r = i;
                        found = i + 1;
                    } else {
                        prev = idRank(id(i));
                    }
                    continue;
                }
                if (idRank(id(i)) <= prev) {
                    found = i;
                    r = std::max(p.first, i - 1);
                }
                prev = idRank(id(i));
            }
            if (found < 0) return kBadDataFileSize;
            exactUntil = found;
        }
        std::map<int64_t, int32_t> ids;
        if (int rc = shiftTail(data, p, r, exactUntil, ids, log, nullptr)) return rc;
        unsigned char raw[4];
        le::putU32(raw, uint32_t(after));
        if (int rc = data.write(p.countOffset, raw, sizeof raw)) return rc;
    }
    return data.setLength(slotAt(p, after));
}

}  // namespace engine
