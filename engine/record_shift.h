// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The tail move of a range removal that a kill leaves finishable rather than undoable.
//
// Records [first, first + count) go; every record after them moves down by `count`, in pieces,
// each read once and written once. Before each piece is written, a log entry (in the journal)
// says where it goes and how its end can be found again:
//
// - exact piece: at most `count` records. Its write cannot reach the sources of the records after
//   it, so a redo from the piece's start is always right.
// - checked piece: as long as a whole chunk. Used only while the identifiers of every record read
//   so far (the removed ones and the sources) strictly increase in magnitude. A kill leaves [first,
//   X) moved and the rest as it was, where X is a record boundary or a 4 KiB page boundary (a write
//   cut short by a kill stops at a page); so inside the piece's window a moved slot i shows id(i +
//   count) and an unmoved one id(i), and the first slot whose id is not above its predecessor's is
//   unmoved. A page boundary inside a slot's identifier can mix the two; the entry carries the
//   original identifiers of those slots and of the slot after each, which settle them.
//
// The next opener finds the last entry, computes where the redo starts, and moves the rest the same
// way (logging its own pieces, so a kill in the middle of that is finished the same way again).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "engine/file.h"

namespace engine {

struct ShiftPlan {
    int64_t dataStart = 0, recordSize = 0, countOffset = 0;
    int64_t first = 0, count = 0, total = 0;  // count: records removed, all inside [0, total)
    int32_t lastRemovedId = 0;                // identifier of record first + count - 1
};

// What must strictly increase: an identifier's magnitude (a record marked deleted by another
// program carries its identifier negated).
inline int64_t idRank(int32_t id) {
    return id < 0 ? -int64_t(id) : int64_t(id);
}

std::vector<unsigned char> encodePlan(const ShiftPlan& p);
[[nodiscard]] bool decodePlan(const unsigned char* bytes, size_t size, ShiftPlan* p);

// Called with each piece's entry before the piece is written.
using ShiftLog = std::function<int(const std::vector<unsigned char>& entry)>;

// Whether a file's records suit the checked pieces at all (a slot holds at most one page boundary,
// and two slots in a row never both do).
bool shiftableRecordSize(int64_t recordSize);

// Moves the destination slots [from, total - count). Slots below `exactUntil` go in exact pieces.
// `ids` holds identifiers of slots the caller has read already (any it lacks are read); the
// chunk reads add to it. *lastEntry: the last entry logged.
[[nodiscard]] int shiftTail(File& data, const ShiftPlan& p, int64_t from, int64_t exactUntil,
                            std::map<int64_t, int32_t>& ids, const ShiftLog& log,
                            std::vector<unsigned char>* lastEntry);

// Finishes a removal a kill interrupted: `lastEntry` is the last piece's entry (null when none
// was logged). Ends with the count and the length of the file after the removal.
[[nodiscard]] int finishRemoval(File& data, const ShiftPlan& p,
                                const std::vector<unsigned char>* lastEntry, const ShiftLog& log);

// Identifiers of the slots of `buffer` (slots [at, at + n)) that lie on a page boundary's
// identifier, or follow one, go into `ids`.
void noteSplitIds(const ShiftPlan& p, int64_t at, int64_t n, const unsigned char* buffer,
                  std::map<int64_t, int32_t>& ids);

}  // namespace engine
