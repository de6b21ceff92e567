// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// IndexAccess: walking the entries from a lower bound, for lookups by key.
#include "engine/index_tree.h"

#include "engine/errors.h"
#include "engine/index_tree_internal.h"

namespace engine {

int IndexAccess::walkFrom(const KeyTest& below,
                          const std::function<bool(const unsigned char*, int32_t)>& visit) {
    rightmost_ = false;
    int rc = begin();
    if (rc != 0) return rc;
    // One descent: in an inner node the first child whose greatest key (its separator) is not
    // below, or the last child; in the leaf the first entry not below.
    path_.clear();
    int32_t n = root_;
    bool leaf = false;
    for (int depth = 0; depth < kMaxDepth && rc == 0 && !leaf; ++depth) {
        Node d;
        if ((rc = fetchTree(n, &d)) != 0) break;
        const unsigned char* p = d->data();
        const int c = get16(p + 2);
        int lo = 0, hi = c;
        while (lo < hi) {
            const int mid = (lo + hi) / 2;
            if (below(p + znx::kNodeHead + mid * entry_ + 4))
                lo = mid + 1;
            else
                hi = mid;
        }
        path_.push_back({n, lo});
        leaf = get16(p) == znx::kLeaf;
        if (!leaf) n = get32(p + znx::kNodeHead + lo * entry_);
    }
    if (rc == 0 && !leaf) rc = kBadIndexFile;
    // Leaf by leaf: the entries of one leaf straight from its node, then on to the next leaf.
    bool more = true;
    while (rc == 0 && more) {
        if ((rc = settle()) != 0) break;
        Node d;
        if ((rc = fetchTree(path_.back().node, &d)) != 0) break;
        const unsigned char* p = d->data();
        const int c = get16(p + 2);
        int& pos = path_.back().pos;
        if (pos >= c) break;  // the end of the index
        for (; pos < c && more; ++pos) {
            const unsigned char* e = p + znx::kNodeHead + pos * entry_;
            more = visit(e + 4, get32(e));
        }
    }
    const int e = end();
    return rc != 0 ? rc : e;
}

}  // namespace engine
