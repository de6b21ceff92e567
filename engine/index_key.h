// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Index keys: how a record's key is built from its key fields, normalized for the index's text
// options and Chinese order, and compared part by part. The file layout is in index_format.h.
#pragma once

#include <cstdint>
#include <string>

#include "engine/index_format.h"

namespace engine {

// One key part: the database field it comes from and how it is stored in the index header.
struct KeyPart {
    int field = 0;             // number of the database field
    int32_t type = 0;          // FieldType code; a Text part as -(its size)
    int32_t size = 0;          // bytes of the part in the key (the field's storage size)
    int32_t recordOffset = 0;  // where the field's bytes start in a record
    int32_t keyOffset = 0;     // where the part starts in the key
};

// What an open index file is, as opening checked it.
struct IndexInfo {
    int32_t chineseOrder = 0;
    uint32_t options = 0;
    int32_t nodeSize = 0;
    int32_t keySize = 0;
    int32_t m = 0;     // most entries of a node
    int32_t half = 0;  // m / 2
    int32_t keyFieldCount = 0;
    KeyPart parts[znx::kMaxKeyParts];

    bool hasTextPart() const;
    // True when keys must be normalized before they are compared or stored.
    bool normalizes() const;
};

// Fills m, half and the key offsets from nodeSize, keySize and the parts' sizes.
void completeIndexInfo(IndexInfo* info);

// The record's key: its key fields' bytes in key-part order (keySize bytes).
void buildKey(const IndexInfo& info, const unsigned char* record, unsigned char* key);

// Writes the normalized form of key to out (both keySize bytes; they may not overlap). A key
// without a text part, or an index without options and Chinese order, is copied unchanged.
void normalizeKey(const IndexInfo& info, const unsigned char* key, unsigned char* out);
std::string normalizedKey(const IndexInfo& info, const std::string& key);

// Three-way comparison of two normalized keys: <0, 0, >0.
int compareKeys(const IndexInfo& info, const unsigned char* a, const unsigned char* b);

// A byte string (keySize bytes) of the normalized key whose memcmp order is compareKeys' order:
// numbers big-endian with the sign bit turned, reals in their total order (both zeros one value,
// every NaN one value after all numbers), texts up to their first zero byte. Sorting many keys
// then costs one memcmp per comparison instead of a walk over the parts.
void sortableKey(const IndexInfo& info, const unsigned char* normalized, unsigned char* out);

// The order value of a stored date: the fraction of a negative date counts forward from its day.
double dateOrder(double d);

}  // namespace engine
