// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// IndexAccess: the B+-tree operations on one open index file (layout in index_format.h). Nodes
// are read through a cache of 18 nodes; changed nodes are written back when the cache needs room
// and when the outermost operation ends. The first operation locks the whole index file and reads
// the header; nested operations only count up, so a rebuild inserts many keys under one lock and
// with few node writes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/file.h"
#include "engine/index_key.h"

namespace engine {

// What verify() found: each problem as one line of text (empty when the tree is sound).
struct IndexCheck {
    std::vector<std::string> problems;
    int64_t entries = 0;
    int32_t nodeCount = 0;
    int32_t freeCount = 0;
    int32_t depth = 0;
};

class IndexAccess {
  public:
    static constexpr int kCacheNodes = 18;
    static constexpr int kEvictNodes = 3;  // written and dropped together when the cache is full
    static constexpr int kMaxDepth = 48;   // far deeper than any tree of 2^31 nodes of m >= 6

    // locking false: the database's share mode excludes every other opener, so no byte-range
    // locks are taken.
    IndexAccess(File& file, const IndexInfo& info, bool locking = true);
    ~IndexAccess();  // ends an operation left open (errors ignored)
    IndexAccess(const IndexAccess&) = delete;
    IndexAccess& operator=(const IndexAccess&) = delete;

    // Explicit nesting for callers that group operations (a rebuild). begin() of the outermost
    // level locks the file and reads the header; end() of it writes changed nodes and the header
    // and releases the lock. end() returns the first write error.
    // judgeHeader false: the header is read without judging it (a reset that mends a damaged
    // index).
    [[nodiscard]] int begin(bool judgeHeader = true);
    [[nodiscard]] int end();

    // Keys are keySize bytes. normalize false: the key is already normalized.
    [[nodiscard]] int insertKey(const unsigned char* key, int32_t record, bool normalize = true);
    [[nodiscard]] int removeKey(const unsigned char* key, int32_t record, bool normalize = true);
    [[nodiscard]] int updateKey(const unsigned char* oldKey, const unsigned char* newKey,
                                int32_t record);
    // Empties the index: header counts, node 0 after the header zeroed, node 1 an empty leaf, file
    // cut to two nodes. Reads the header without judging it, so it also mends a damaged tree.
    [[nodiscard]] int reset();
    // Adds an already normalized entry that is not smaller than any entry in the index (a rebuild
    // from sorted entries). Falls back to insertKey when it is smaller.
    [[nodiscard]] int appendLast(const unsigned char* key, int32_t record);

    // Replaces the whole tree with `count` already normalized entries that next() hands out in
    // ascending (key, record) order (it returns 0, or a code that ends the build). Builds bottom
    // up: leaves as full as the count allows, then each level of inner nodes over the one
    // below, all written in large sequential pieces, so the tree is as small as the format
    // lets it be. On failure the index is left empty and valid.
    using EntrySource = std::function<int(const unsigned char** key, int32_t* record)>;
    [[nodiscard]] int buildSorted(int64_t count, const EntrySource& next);

    // Calls visit(key, record) for every entry in key order; stops at a non-zero result of visit
    // and returns it.
    [[nodiscard]] int forEach(const std::function<int(const unsigned char*, int32_t)>& visit);
    // Calls visit(key, record) in key order for the entries from the first one whose key is not
    // below (below(key) false) on, while visit returns true. below must hold for a leading run of
    // the keys in order (a lower bound on leading key parts, say), so the start is found by one
    // descent from the root: a few node reads, then one read per leaf the walk enters.
    using KeyTest = std::function<bool(const unsigned char*)>;
    [[nodiscard]] int walkFrom(const KeyTest& below,
                               const std::function<bool(const unsigned char*, int32_t)>& visit);
    // Checks the whole tree: order, separator keys, every node reachable once or free, counts and
    // file length. Returns 0 when it could look at the file (problems are in out), else a code.
    [[nodiscard]] int verify(IndexCheck* out);

    const IndexInfo& info() const { return info_; }

  private:
    using Node = std::shared_ptr<std::vector<unsigned char>>;
    struct Slot {
        int32_t node;
        bool changed;
        uint64_t used;
        Node data;
    };
    struct Step {
        int32_t node;
        int pos;
    };
    struct Inner;  // an inner node unpacked into children and keys

    [[nodiscard]] int fetch(int32_t n, Node* out);
    [[nodiscard]] int fetchTree(int32_t n, Node* out);
    [[nodiscard]] int makeRoom();
    void changed(int32_t n, const Node& data);
    Node fresh(int32_t n);
    Node blank();  // a zeroed node buffer, reusing those the cache dropped
    [[nodiscard]] int flush();
    void dropFrom(int32_t n);
    [[nodiscard]] int allocate(int32_t* n, Node* out);
    [[nodiscard]] int freeNode(int32_t n);

    // The first position whose key is not smaller than key (pastEqual: greater than key).
    [[nodiscard]] int search(const unsigned char* key, bool settleAtEnd = true,
                             bool pastEqual = false);
    [[nodiscard]] int searchEntry(const unsigned char* key, int32_t record);
    [[nodiscard]] int descendLeftmost(int32_t from);
    [[nodiscard]] int next();
    [[nodiscard]] int settle();
    bool atEntry(const unsigned char** key, int32_t* record);
    [[nodiscard]] int insertHere(const unsigned char* key, int32_t record);
    [[nodiscard]] int insertIntoParents(int level, std::vector<unsigned char> sep, int32_t right);
    [[nodiscard]] int removeChild(int level, int j);
    [[nodiscard]] int updateAbove(int level, const unsigned char* key);
    [[nodiscard]] int greatestKey(int32_t n, std::vector<unsigned char>* key,
                                  int32_t* record = nullptr);
    [[nodiscard]] int load(int32_t n, Inner* out, Node* data);
    [[nodiscard]] int store(int32_t n, const Inner& in, const Node& data);
    [[nodiscard]] int verifyNode(int32_t n, int depth, IndexCheck* out, std::vector<char>* seen,
                                 std::vector<unsigned char>* lo, std::vector<unsigned char>* hi,
                                 bool* any, int* leafDepth, std::vector<unsigned char>* prevKey,
                                 int32_t* prevRecord, bool* havePrev);
    void startOp();
    [[nodiscard]] int buildLevels(int64_t count, const EntrySource& next);

    File& file_;
    IndexInfo info_;
    bool locking_;
    int entry_;  // bytes of one pair: int32 + key
    int nesting_ = 0;
    unsigned char header_[znx::kHeaderSize] = {};
    unsigned char headerRead_[znx::kHeaderSize] = {};
    int32_t nodeCount_ = 0, freeCount_ = 0, freeHead_ = 0, root_ = 0;
    // The node count when the outermost operation began; nodes from it on are new to the file.
    int32_t startCount_ = 0;
    bool growthFailed_ = false;  // a new node could not be written: nothing else was
    std::vector<Slot> cache_;
    std::vector<Node> spare_;
    std::vector<unsigned char> zeros_;
    uint64_t clock_ = 0;
    std::vector<Step> path_;
    bool rightmost_ = false;  // path_ leads to the last leaf, as appendLast left it
    int64_t visits_ = 0, budget_ = 0;
    std::vector<unsigned char> scratch_, scratch2_;
};

}  // namespace engine
