// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The index file (ZNX): a B+-tree of fixed-size nodes that orders a database's records by a key
// of one to eight of its fields. Index files are never scrambled, also when the database has a
// password. All integers are little-endian two's complement, read and written with
// engine/byte_order.h.
//
// The file is nodeCount nodes of nodeSize bytes; node n starts at n * nodeSize. Node 0 holds the
// header in its first 224 bytes (the rest of node 0 is not interpreted and written as zeros when
// the index is reset):
//
//   OFFSET SIZE DESCRIPTION
//        0    4 signature "QZNX"
//        4    4 version, equal to the data file's
//        8    8 reserved, written back unchanged
//       16    4 Chinese order: 0 text keys by their GBK bytes; 1, 2 by reading codes
//       20    4 option bits: 0x1 ignore ASCII case, 0x2 ignore half- and full-width spaces
//       24    4 nodeCount >= 2, node 0 included
//       28    4 freeCount, 0 <= freeCount < nodeCount: nodes on the free list
//       32    4 freeHead, 0 <= freeHead < nodeCount: first free node, 0 when none
//       36    4 root, 1 <= root < nodeCount
//       40    4 nodeSize >= 512
//       44    4 keySize 1..80, the sum of the key part sizes
//       48    4 keyFieldCount 1..8
//       52  136 8 slots of 17 bytes: field name of key part k (GBK, zero-terminated), matched
//               against the database's field names without regard to ASCII case; unused zero
//      188   32 8 int32 slots: FieldType code of key part k; a Text part as -(its size)
//      220    4 reserved
//
// Let E = keySize + 4 (one entry), m = (nodeSize - 8) / E but at most 32767 (most entries of a
// node: the count is 16 bits), half = m / 2.
// Leaves and inner nodes share one shape: a 4-byte head, then pairs of an int32 and a key.
//
//   leaf    int16 0 | int16 c | { int32 record, key } x c
//   inner   int16 1 | int16 c | { int32 child i, key i } x c | int32 child c
//   free    int32 2 | int32 previous free node | int32 next free node (0 at the end) | zeros
//
// Pair i starts at 4 + i * E in both kinds. Leaf entries are in ascending (key, record) order;
// equal keys are kept in ascending record number, and a (key, record) pair occurs once. Key i of
// an inner node is not smaller than any key below child i and not greater than any key below
// child i + 1 (normally it is the greatest key below child i); child c has no key. Bytes after
// the last pair of a node are zero. Every node but 0 is reachable from the root exactly once or
// is on the free list exactly once. The "previous" link of the first free node is not kept up to
// date.
//
// An empty index is nodeCount 2, freeCount 0, freeHead 0, root 1 and node 1 an empty leaf, a file
// of 2 * nodeSize bytes. The file is always exactly nodeCount * nodeSize bytes long at the end of
// an operation, and its last node is never free: a split takes a node from the free list or adds
// one at the end, and a freed last node is dropped together with the free nodes below it.
#pragma once

#include <cstdint>

#include "engine/byte_order.h"

namespace engine::znx {

constexpr char kSignature[4] = {'Q', 'Z', 'N', 'X'};
constexpr int kHeaderSize = 224;

constexpr int kOffSignature = 0;
constexpr int kOffVersion = 4;
constexpr int kOffChineseOrder = 16;
constexpr int kOffOptions = 20;
constexpr int kOffNodeCount = 24;
constexpr int kOffFreeCount = 28;
constexpr int kOffFreeHead = 32;
constexpr int kOffRoot = 36;
constexpr int kOffNodeSize = 40;
constexpr int kOffKeySize = 44;
constexpr int kOffKeyFieldCount = 48;
constexpr int kOffKeyNames = 52;
constexpr int kKeyNameBytes = 17;  // 16 bytes of name and the terminator, as in the data file
constexpr int kOffKeyTypes = 188;
constexpr int kMaxKeyParts = 8;

constexpr uint32_t kIgnoreCase = 0x1;
constexpr uint32_t kIgnoreSpaces = 0x2;

constexpr int32_t kMinNodeSize = 512;
constexpr int32_t kMaxKeySize = 80;

constexpr int kNodeHead = 4;  // int16 kind, int16 count
constexpr int kPairLink = 4;  // the int32 in front of each key
constexpr int16_t kLeaf = 0;
constexpr int16_t kInner = 1;
constexpr int32_t kFree = 2;  // as an int32 over kind and count
constexpr int kOffFreePrev = 4;
constexpr int kOffFreeNext = 8;

// Most entries of one node: (nodeSize - 8) / (keySize + 4); the 8 leave room for the head and the
// last child of an inner node. Never more than the 16-bit count at offset 2 can hold, so nodes
// above about 160 KiB are only partly used instead of ending with a count that reads negative.
constexpr int32_t kMaxNodeEntries = 32767;
constexpr int32_t maxEntries(int32_t nodeSize, int32_t keySize) {
    const int32_t fit = (nodeSize - 8) / (keySize + kPairLink);
    return fit < kMaxNodeEntries ? fit : kMaxNodeEntries;
}

}  // namespace engine::znx
