// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The index files of a database as zdb checks them: the index part of
// `zdb check PATH --index INDEX...`. The index commands themselves are in zdb_commands.h.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace tools {

// Verifies each index of the database at dbPath, opened with password (GBK; empty for none, never
// "?", since the caller has already asked): entry order with ties by record number,
// separator keys, every node reachable once or on the free list, node count and file length, and
// one entry per record. Writes one line per problem (or a JSON array) to out; 0 when every index
// is sound.
int checkIndexes(const std::string& dbPath, const std::string& password,
                 const std::vector<std::string>& indexes, std::ostream& out, bool json);

}  // namespace tools
