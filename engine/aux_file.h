// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// AuxFile: the values of ByteSet and Memo fields, kept as chains of 512-byte blocks in the
// auxiliary file (ZDT) of a database. A record holds only a BlobRef per such field: the number of
// the first block of the value's chain, 0 for the empty value (which uses no block).
//
// The header block (block 0) is laid out in data_format.h (AUXILIARY FILE HEADER). Every other
// block is either part of exactly one value's chain or on the free list:
//
//   OFFSET  SIZE  IN A VALUE'S CHAIN                     ON THE FREE LIST
//   0       4     prev: previous block, 0 in the first   previous free block (stale in the head)
//   4       4     next: next block, 0 in the last        next free block, 0 in the last
//   8       4     length: value bytes here, 1..500       0
//   12      500   data, zero after length bytes          zero
//
//   A value of n bytes takes ceil(n / 500) blocks; every block but the last holds 500 bytes.
//   The file is blockCount blocks long (block b at offset b * 512); freed blocks at its end are
//   cut off instead of going to the free list. Integers are little-endian (data_format.h).
//
// Locks are single bytes of the auxiliary file: block b through its byte b * 512, the header
// through byte 0. A reader holds one block at a time, hand over hand; a writer holds the block it
// writes and, from the moment it needs the header (to take or give back blocks), the header,
// until it finishes. Under the sharing modes that need no byte-range locking none is taken.
//
// Crash order. A SIGKILL between any two writes leaves every referenced chain whole and the free
// list walkable; what it can leave behind is blocks nobody references (counted by check()). To get
// this, blocks taken from the free list are removed from the header before they are
// overwritten, blocks added at the end of the file are written before the header counts them (so
// a full disk or a file-size limit is undone by cutting the file back; a kill leaves them after
// the count, and the next read-write open counts them), the blocks of a chain are written from
// its last block to its first (so no block links to one that does not hold its data yet), and
// blocks are given back only once no record refers to them. Since given-back blocks a kill left
// outside the list can look linked, the list is only ever learnt by walking it from the header,
// never through prev.
//
// A damaged chain (a block outside the file, a block of the free list, a block whose prev does
// not name the block that led to it, which also catches every cycle) ends the call with
// kAuxAccessFailed before anything is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace engine {

class Database;

using BlobRef = int32_t;

class AuxFile {
  public:
    static constexpr int64_t kBlockSize = 512;
    static constexpr int32_t kBlockData = 500;  // 512 less prev, next and length
    static constexpr int32_t kBlockHeader = 12;

    explicit AuxFile(Database& db) : db_(db) {}

    // The value of the chain starting at ref; empty for ref 0, without touching the file.
    [[nodiscard]] int readBlob(BlobRef ref, std::string* value);
    // Stores length bytes of value (zeros when value is null) reusing the chain of oldRef: the
    // value keeps oldRef's first block when there is one. newRef receives the first block, 0 for
    // an empty value (the whole old chain is then given back).
    [[nodiscard]] int writeBlob(const void* value, size_t length, BlobRef oldRef, BlobRef* newRef);
    // Gives the chain of ref back; nothing for ref 0.
    [[nodiscard]] int freeBlob(BlobRef ref);
    // Back to the header block alone: blockCount 1, no free block, file length 512.
    [[nodiscard]] int empty();

    // Block accounting of the whole file set, for checks and tests. Walks every BlobRef of every
    // record (the data file is read under the database lock) and the free list.
    struct Report {
        int32_t blockCount = 0, freeCount = 0, freeHead = 0;
        int64_t fileBlocks = 0;             // whole blocks in the file
        int64_t valueBlocks = 0;            // blocks in some value's chain
        int64_t freeListBlocks = 0;         // blocks reached through the free list
        int64_t unreferenced = 0;           // blocks below blockCount in neither (left by a kill)
        int64_t values = 0;                 // non-empty references met in records
        int64_t brokenChains = 0;           // references whose chain is damaged
        int64_t sharedBlocks = 0;           // blocks met twice (two chains, or chain and free list)
        bool freeListBroken = false;        // the free list leaves the file, loops or meets a value
        std::vector<std::string> problems;  // one line per fault found, plain ASCII
        bool clean() const { return brokenChains == 0 && sharedBlocks == 0 && !freeListBroken; }
    };
    [[nodiscard]] int check(Report* report);

  private:
    struct Header;
    struct BlockHead {
        int32_t prev = 0, next = 0, length = 0;
    };
    bool locking() const;
    [[nodiscard]] int lockByte(int64_t offset);
    [[nodiscard]] int unlockByte(int64_t offset);
    [[nodiscard]] int readHeader(Header* h);
    [[nodiscard]] int writeHeader(const Header& h);
    [[nodiscard]] int readBlockHead(int32_t block, BlockHead* head);
    [[nodiscard]] int writeBlock(int32_t block, const BlockHead& head, const unsigned char* data);
    [[nodiscard]] int writeBlockHead(int32_t block, const BlockHead& head);
    [[nodiscard]] int walkChain(BlobRef ref, std::vector<int32_t>* blocks);
    [[nodiscard]] int giveBack(Header* h, const std::vector<int32_t>& blocks);
    [[nodiscard]] int shrink(Header* h);

    Database& db_;
};

}  // namespace engine
