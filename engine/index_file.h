// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Opening, checking and making index files (layout in index_format.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/database.h"
#include "engine/file.h"
#include "engine/index_key.h"

namespace engine {

// Checks a 224-byte index header against the open database db and fills info. fileLength is the
// index file's length. Codes in the order the checks run: kBadIndexFile (not an index or damaged
// header, bad key parts), kBadIndexFileSize (file shorter than its node count says),
// kIndexVersionMismatch, then per key part kBadIndexFile, kKeyFieldNotFound,
// kKeyFieldTypeMismatch, kKeyFieldSizeMismatch, kBadIndexFile (part named twice), and
// kBadIndexFile when the part sizes do not add up to the key size.
[[nodiscard]] int checkIndexHeader(const unsigned char* header, int64_t fileLength,
                                   const Database& db, IndexInfo* info);

// Whether index files of a database opened with this share mode take byte-range locks.
bool indexLocking(ShareMode mode);

// Opens and checks one index file at path (already formed) for db, with the data file's access
// and sharing mode. kIndexOpenFailed when it cannot be opened.
[[nodiscard]] int openIndexFile(const Database& db, const std::string& path,
                                std::unique_ptr<File>* file, IndexInfo* info);

// A new index definition.
struct IndexDefinition {
    std::vector<std::string> fields;  // GBK field names, in key order
    bool ignoreCase = false;
    bool ignoreSpaces = false;
    int32_t chineseOrder = 0;
    int32_t nodeSize = 1024;
};

// Makes a new, empty index file at path (never overwriting one) for the fields of db. Refuses: no
// fields or more than 8 (kTooManyKeyFields), a Memo or ByteSet field (kUnindexableKeyField), a
// key over 80 bytes (kKeyTooLarge), a field that does not exist (kKeyFieldNotFound), a field
// named twice or a node size below 512 or a Chinese order outside 0..2 (kBadIndexFile); a file
// that exists already gives kCreateFailed.
[[nodiscard]] int createIndexFile(const Database& db, const std::string& path,
                                  const IndexDefinition& def);

// The definition an existing index file's header gives (key field names, options, Chinese order,
// node size), also when its tree, counts or length are damaged. kIndexOpenFailed when it cannot
// be opened, kBadIndexFile when the header does not say.
[[nodiscard]] int readIndexDefinition(const std::string& path, IndexDefinition* def);

// The bytes of node 0 and node 1 of an empty index (2 * info.nodeSize), for tests and tools.
std::vector<unsigned char> emptyIndexImage(const IndexInfo& info,
                                           const std::vector<std::string>& names, int32_t version);

}  // namespace engine
