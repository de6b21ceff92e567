// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// IndexAccess: emptying the index and building it bottom up from entries in sorted order.
#include "engine/index_tree.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "engine/database.h"
#include "engine/errors.h"
#include "engine/index_tree_internal.h"

namespace engine {

int IndexAccess::reset() {
    rightmost_ = false;
    int rc = begin(false);
    if (rc != 0) return rc;
    nodeCount_ = 2;
    freeCount_ = 0;
    freeHead_ = 0;
    root_ = 1;
    cache_.clear();
    std::vector<unsigned char> node0(info_.nodeSize, 0);
    std::memcpy(node0.data(), header_, sizeof header_);
    put32(node0.data() + znx::kOffNodeCount, 2);
    put32(node0.data() + znx::kOffFreeCount, 0);
    put32(node0.data() + znx::kOffFreeHead, 0);
    put32(node0.data() + znx::kOffRoot, 1);
    rc = file_.write(0, node0.data(), node0.size());
    if (rc == 0) {
        std::memcpy(header_, node0.data(), sizeof header_);
        std::memcpy(headerRead_, header_, sizeof header_);
        std::vector<unsigned char> leaf(info_.nodeSize, 0);
        rc = file_.write(info_.nodeSize, leaf.data(), leaf.size());
    }
    if (rc == 0) rc = file_.setLength(2 * static_cast<int64_t>(info_.nodeSize));
    int e = end();
    return rc != 0 ? rc : e;
}

int IndexAccess::buildSorted(int64_t count, const EntrySource& next) {
    rightmost_ = false;
    path_.clear();
    int rc = begin(false);
    if (rc != 0) return rc;
    // A failure anywhere fails the operation this is part of, which puts back the index as it
    // was (or, for a new index, leaves it unnamed).
    rc = reset();
    if (rc == 0 && count > 0) {
        try {
            rc = buildLevels(count, next);
        } catch (const std::bad_alloc&) {
            rc = kNoMemory;
        }
        // The header that makes the new tree the index, last.
        if (rc == 0) {
            put32(header_ + znx::kOffNodeCount, nodeCount_);
            put32(header_ + znx::kOffFreeCount, freeCount_);
            put32(header_ + znx::kOffFreeHead, freeHead_);
            put32(header_ + znx::kOffRoot, root_);
            rc = file_.write(0, header_, sizeof header_);
            if (rc == 0) std::memcpy(headerRead_, header_, sizeof header_);
        }
    }
    int e = end();
    return rc != 0 ? rc : e;
}

// Nodes are numbered in the order they are made: the leaves from node 1, then each level of
// inner nodes after the one below it, the root last. Each level spreads its entries (children)
// evenly over as few nodes as hold them, so every node is full but for one entry at most.
int IndexAccess::buildLevels(int64_t count, const EntrySource& next) {
    const int K = info_.keySize, E = entry_, S = info_.nodeSize, m = info_.m;
    const int64_t maxNodes = Database::kWholeFile / S;
    const int64_t perWrite = std::max<int64_t>(1, (int64_t(1) << 20) / S);
    std::vector<unsigned char> buffer(static_cast<size_t>(perWrite * S));
    int64_t bufferFirst = 1, buffered = 0, made = 1;
    auto flushBuffer = [&]() -> int {
        if (buffered == 0) return 0;
        int w = file_.write(bufferFirst * S, buffer.data(), static_cast<size_t>(buffered * S));
        bufferFirst += buffered;
        buffered = 0;
        return w;
    };
    // The next node's bytes, zeroed; nullptr when the file cannot hold another node.
    auto newNode = [&](int* rcOut) -> unsigned char* {
        if (made >= maxNodes) {
            *rcOut = kIndexEntryAccessFailed;
            return nullptr;
        }
        if (buffered == perWrite && (*rcOut = flushBuffer()) != 0) return nullptr;
        unsigned char* p = buffer.data() + buffered * S;
        std::memset(p, 0, static_cast<size_t>(S));
        ++buffered;
        ++made;
        return p;
    };

    int rc = 0;
    const int64_t leaves = (count + m - 1) / m;
    std::vector<unsigned char> seps(static_cast<size_t>(leaves) * K), upper;
    std::vector<unsigned char> last(static_cast<size_t>(K));
    int32_t lastRecord = -1;
    for (int64_t i = 0; i < leaves; ++i) {
        const int c = static_cast<int>(count / leaves + (i < count % leaves ? 1 : 0));
        unsigned char* p = newNode(&rc);
        if (!p) return rc;
        put16(p, znx::kLeaf);
        put16(p + 2, static_cast<int16_t>(c));
        for (int j = 0; j < c; ++j) {
            const unsigned char* key = nullptr;
            int32_t record = 0;
            if ((rc = next(&key, &record)) != 0) return rc;
            // One entry out of order would leave a tree that finds nothing after it.
            if (lastRecord >= 0 || i > 0 || j > 0) {
                const int cmp = compareKeys(info_, last.data(), key);
                if (cmp > 0 || (cmp == 0 && record <= lastRecord)) return kIndexCreateFailed;
            }
            put32(p + znx::kNodeHead + j * E, record);
            std::memcpy(p + znx::kNodeHead + j * E + znx::kPairLink, key, K);
            std::memcpy(last.data(), key, K);
            lastRecord = record;
        }
        std::memcpy(seps.data() + i * K, last.data(), K);
    }
    int64_t first = 1, below = leaves;
    while (below > 1) {
        const int64_t nodes = (below + m) / (m + 1);  // m keys and m + 1 children at most
        upper.assign(static_cast<size_t>(nodes) * K, 0);
        int64_t child = first;
        for (int64_t i = 0; i < nodes; ++i) {
            const int c = static_cast<int>(below / nodes + (i < below % nodes ? 1 : 0));
            unsigned char* p = newNode(&rc);
            if (!p) return rc;
            put16(p, znx::kInner);
            put16(p + 2, static_cast<int16_t>(c - 1));
            for (int j = 0; j < c; ++j) {
                put32(p + znx::kNodeHead + j * E, static_cast<int32_t>(child + j));
                if (j < c - 1)
                    std::memcpy(p + znx::kNodeHead + j * E + znx::kPairLink,
                                seps.data() + (child + j - first) * K, K);
            }
            std::memcpy(upper.data() + i * K, seps.data() + (child + c - 1 - first) * K, K);
            child += c;
        }
        first += below;
        below = nodes;
        seps.swap(upper);
    }
    if ((rc = flushBuffer()) != 0) return rc;
    if ((rc = file_.setLength(made * S)) != 0) return rc;
    nodeCount_ = static_cast<int32_t>(made);
    root_ = static_cast<int32_t>(first);
    freeCount_ = 0;
    freeHead_ = 0;
    return 0;
}

}  // namespace engine
