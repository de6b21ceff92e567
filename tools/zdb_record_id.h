// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Records named by their RecordId, which never changes while the record lives (rows do: a
// removal moves every later record up).
#pragma once

#include <string>
#include <vector>

#include "engine/database.h"
#include "tools/zdb_session.h"

namespace tools {

// Where the live record with RecordId id is: *row its 0-based row, or -1 when no live record
// has it (*marked then tells whether a record marked deleted carries it). Call it with the
// database lock held, so that nothing moves the record before the row is used. RecordIds grow in
// file order and a record only ever moves towards the start, so the record is at row id - 1 or
// below it, and the search ends at the first live record with a smaller RecordId.
int findLiveRecord(Session& s, engine::RecordId id, int* row, bool* marked);

// The RecordIds of --id, each a whole number from 1; false with *error otherwise.
bool idOptions(const Args& args, std::vector<engine::RecordId>* ids, std::string* error);

// Why an id names no live record, for set (deleting false) and delete.
std::string noLiveRecord(engine::RecordId id, bool marked, bool deleting);

}  // namespace tools
