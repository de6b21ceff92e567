// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// IndexAccess::verify: the whole-tree check of order, separators, reachability, free list and
// file length.
#include "engine/index_tree.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/index_tree_internal.h"

namespace engine {

namespace {

// Walks an index tree depth first from its root and then the list of free nodes, collecting damage
// as text in the caller's report. Both walks mark nodes in one shared table, so a node used twice,
// or by neither, shows up. Damage is added to the report and the check goes on; a nonzero return
// code means an operation on the file failed. The tree must be walked before the free list,
// because the free list is judged against the marks the tree left.
std::string nodeText(int32_t n) {
    return "node " + std::to_string(n);
}

}  // namespace

// Children are visited left to right, with the previous entry and the leaf depth carried across
// the whole walk, so order is also checked from one leaf to the next. The subtree's first and last
// keys go back through lo and hi, which hold something only when *any is true.
int IndexAccess::verifyNode(int32_t n, int depth, IndexCheck* out, std::vector<char>* seen,
                            std::vector<unsigned char>* lo, std::vector<unsigned char>* hi,
                            bool* any, int* leafDepth, std::vector<unsigned char>* prevKey,
                            int32_t* prevRecord, bool* havePrev) {
    *any = false;
    // This must come before the table is indexed by n. Link 0 is refused too.
    if (n < 1 || n >= nodeCount_) {
        out->problems.push_back("child link to " + nodeText(n) + " outside the index");
        return 0;
    }
    // The mark is set before descending, so a link back to an ancestor ends here instead of
    // recursing without end.
    if ((*seen)[n]) {
        out->problems.push_back(nodeText(n) + " is reachable more than once");
        return 0;
    }
    (*seen)[n] = 1;
    // Depths 0 to kMaxDepth - 1 pass, the same limit the searches keep.
    if (depth >= kMaxDepth) {
        out->problems.push_back("tree deeper than " + std::to_string(kMaxDepth));
        return 0;
    }
    Node d;
    int rc = fetch(n, &d);
    if (rc != 0) return rc;
    const unsigned char* p = d->data();
    const int kind = get16(p), c = get16(p + 2);
    const int K = info_.keySize;
    zeros_.resize(d->size());
    auto bytesZeroFrom = [&](size_t from) {
        // A node filled to its last byte has no tail to compare.
        return from >= d->size() || std::memcmp(p + from, zeros_.data(), d->size() - from) == 0;
    };
    // A leaf whose count is out of range falls through to the report further down, before any
    // entry is read by that count.
    if (kind == znx::kLeaf && c >= 0 && c <= info_.m) {
        if (*leafDepth < 0) *leafDepth = depth;
        if (*leafDepth != depth)
            out->problems.push_back(nodeText(n) + ": leaves at different depths");
        if (c == 0 && n != root_)
            out->problems.push_back(nodeText(n) + ": empty leaf that is not the root");
        if (!bytesZeroFrom(znx::kNodeHead + static_cast<size_t>(c) * entry_))
            out->problems.push_back(nodeText(n) + ": bytes after the last entry are not zero");
        for (int i = 0; i < c; ++i) {
            const unsigned char* e = p + znx::kNodeHead + i * entry_;
            int32_t r = get32(e);
            if (*havePrev) {
                int cmp = compareKeys(info_, prevKey->data(), e + 4);
                // Equal keys must have rising record numbers: 7 then 9 passes, 7 then 7 does not.
                if (cmp > 0 || (cmp == 0 && *prevRecord >= r))
                    out->problems.push_back(nodeText(n) + ": entry " + std::to_string(i) +
                                            " (record " + std::to_string(r) + ") out of order");
            }
            // Kept even when out of order: in keys 5, 9, 3, 6 only the 3 is reported, since 6 is
            // then compared with 3.
            prevKey->assign(e + 4, e + 4 + K);
            *prevRecord = r;
            *havePrev = true;
            ++out->entries;
        }
        if (c > 0) {
            lo->assign(p + znx::kNodeHead + 4, p + znx::kNodeHead + 4 + K);
            const unsigned char* last = p + znx::kNodeHead + (c - 1) * entry_ + 4;
            hi->assign(last, last + K);
            *any = true;
        }
        return 0;
    }
    if (kind != znx::kInner || c < 1 || c > info_.m) {
        out->problems.push_back(nodeText(n) + ": not a tree node (kind " + std::to_string(kind) +
                                ", count " + std::to_string(c) + ")");
        return 0;
    }
    if (!bytesZeroFrom(znx::kNodeHead + static_cast<size_t>(c) * entry_ + 4))
        out->problems.push_back(nodeText(n) + ": bytes after the last child are not zero");
    // With c = 2 this holds link, key, link, key, link: one child more than keys.
    std::vector<unsigned char> keys(p + znx::kNodeHead, p + znx::kNodeHead + c * entry_ + 4);
    for (int i = 0; i <= c; ++i) {
        int32_t child = get32(&keys[i * entry_]);
        std::vector<unsigned char> clo, chi;
        bool cany = false;
        rc = verifyNode(child, depth + 1, out, seen, &clo, &chi, &cany, leafDepth, prevKey,
                        prevRecord, havePrev);
        if (rc != 0) return rc;
        // A child that gave no entries has no bounds to compare.
        if (!cany) continue;
        // Equality is allowed on both sides of a separator, since a run of equal keys may span
        // children.
        if (i < c && compareKeys(info_, chi.data(), &keys[i * entry_ + 4]) > 0)
            out->problems.push_back(nodeText(n) + ": key " + std::to_string(i) +
                                    " is smaller than a key below child " + std::to_string(i));
        if (i > 0 && compareKeys(info_, clo.data(), &keys[(i - 1) * entry_ + 4]) < 0)
            out->problems.push_back(nodeText(n) + ": key " + std::to_string(i - 1) +
                                    " is greater than a key below child " + std::to_string(i));
        // The low bound comes from the first child with entries, the high bound from the last.
        if (!*any) *lo = clo;
        *hi = chi;
        *any = true;
    }
    return 0;
}

int IndexAccess::verify(IndexCheck* out) {
    rightmost_ = false;
    *out = IndexCheck{};
    int rc = begin();
    if (rc != 0) return rc;
    budget_ = INT64_MAX;  // every node is read once; `seen` bounds the walk
    out->nodeCount = nodeCount_;
    out->freeCount = freeCount_;
    int64_t length = 0;
    rc = file_.length(&length);
    if (rc == 0 && length != static_cast<int64_t>(nodeCount_) * info_.nodeSize)
        out->problems.push_back("file is " + std::to_string(length) + " bytes, node count says " +
                                std::to_string(static_cast<int64_t>(nodeCount_) * info_.nodeSize));
    std::vector<char> seen(nodeCount_, 0);
    std::vector<unsigned char> lo, hi, prevKey;
    bool any = false, havePrev = false;
    int leafDepth = -1;
    int32_t prevRecord = 0;
    if (rc == 0)
        rc = verifyNode(root_, 0, out, &seen, &lo, &hi, &any, &leafDepth, &prevKey, &prevRecord,
                        &havePrev);
    // A lone root leaf gives 1; no leaf reached gives 0.
    out->depth = leafDepth + 1;
    // The free list: each node free, once, linked back to its predecessor, as many as counted.
    int32_t f = freeHead_, prev = 0, listed = 0;
    // One node beyond the count is let through so that a longer list is noticed: with a count of
    // 2, the walk stops at 3 listed, however many follow.
    while (rc == 0 && f != 0 && listed <= freeCount_) {
        if (f < 1 || f >= nodeCount_) {
            out->problems.push_back("free list link to " + nodeText(f) + " outside the index");
            break;
        }
        if (seen[f]) {
            out->problems.push_back(nodeText(f) +
                                    " is on the free list and in use, or listed twice");
            break;
        }
        seen[f] = 1;
        Node d;
        rc = fetch(f, &d);
        if (rc != 0) break;
        if (get32(d->data()) != znx::kFree) {
            out->problems.push_back(nodeText(f) + " is on the free list but not marked free");
            break;
        }
        // The first node's back link is not compared, as it has no predecessor.
        if (prev != 0 && get32(d->data() + znx::kOffFreePrev) != prev)
            out->problems.push_back(nodeText(f) + ": previous free link is not " + nodeText(prev));
        ++listed;
        prev = f;
        f = get32(d->data() + znx::kOffFreeNext);
    }
    if (rc == 0 && listed != freeCount_)
        out->problems.push_back("free list holds " + std::to_string(listed) +
                                " nodes, free count says " + std::to_string(freeCount_));
    // Nodes below a damaged one that was not descended into are reported here as well.
    for (int32_t n = 1; rc == 0 && n < nodeCount_; ++n)
        if (!seen[n]) out->problems.push_back(nodeText(n) + " is neither in the tree nor free");
    // Runs after a failed read too, to match begin(); the earlier error takes precedence.
    int e = end();
    return rc != 0 ? rc : e;
}

}  // namespace engine
