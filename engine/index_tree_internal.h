// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// What the index_tree*.cpp pieces of IndexAccess share: byte access, the error codes the tree
// answers with and the unpacked inner node.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/byte_order.h"
#include "engine/index_tree.h"

namespace engine {

using le::get16;
using le::get32;
using le::put16;
using le::put32;

// The tree answers kIndexEntryAccessFailed when a node or the header cannot be read or written, or
// lies outside the file, kBadIndexFile when the tree contradicts itself, and kEndOfIndex for a
// walk past the last entry.

// An inner node as arrays: children ch[0..c], keys k[0..c-1] (keySize bytes each).
struct IndexAccess::Inner {
    std::vector<int32_t> ch;
    std::vector<unsigned char> keys;
    int count() const { return static_cast<int>(ch.size()) - 1; }
};

}  // namespace engine
