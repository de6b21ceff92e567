// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// IndexAccess: finding a position in the tree and walking the entries from it.
#include "engine/index_tree.h"

#include <vector>

#include "engine/errors.h"
#include "engine/index_tree_internal.h"

namespace engine {

int IndexAccess::search(const unsigned char* key, bool settleAtEnd, bool pastEqual) {
    path_.clear();
    int32_t n = root_;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        Node d;
        int rc = fetchTree(n, &d);
        if (rc != 0) return rc;
        const unsigned char* p = d->data();
        const int c = get16(p + 2);
        // First position whose key is not smaller than the sought one.
        int lo = 0, hi = c;
        while (lo < hi) {
            int mid = (lo + hi) / 2;
            const int cmp = compareKeys(info_, p + znx::kNodeHead + mid * entry_ + 4, key);
            if (cmp < 0 || (pastEqual && cmp == 0))
                lo = mid + 1;
            else
                hi = mid;
        }
        path_.push_back({n, lo});
        if (get16(p) == znx::kLeaf) return settleAtEnd ? settle() : 0;
        n = get32(p + znx::kNodeHead + lo * entry_);
    }
    return kBadIndexFile;
}

// The position of the entry (key, record), or where it belongs. Among the children whose
// separator equals the key, the first whose greatest entry is not smaller is found by a binary
// search, so a long run of equal keys is not walked entry by entry.
int IndexAccess::searchEntry(const unsigned char* key, int32_t record) {
    path_.clear();
    int32_t n = root_;
    std::vector<unsigned char> gk;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        Node d;
        int rc = fetchTree(n, &d);
        if (rc != 0) return rc;
        const unsigned char* p = d->data();
        const int c = get16(p + 2);
        auto keyAt = [&](int i) { return p + znx::kNodeHead + i * entry_ + 4; };
        if (get16(p) == znx::kLeaf) {
            int lo = 0, hi = c;
            while (lo < hi) {
                const int mid = (lo + hi) / 2;
                const int cmp = compareKeys(info_, keyAt(mid), key);
                if (cmp < 0 || (cmp == 0 && get32(keyAt(mid) - 4) < record))
                    lo = mid + 1;
                else
                    hi = mid;
            }
            path_.push_back({n, lo});
            return 0;
        }
        int lo = 0, hi = c;  // first separator not smaller than the key
        while (lo < hi) {
            const int mid = (lo + hi) / 2;
            if (compareKeys(info_, keyAt(mid), key) < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        int top = lo, end = c;  // first separator greater than the key
        while (top < end) {
            const int mid = (top + end) / 2;
            if (compareKeys(info_, keyAt(mid), key) <= 0)
                top = mid + 1;
            else
                end = mid;
        }
        while (lo < top) {  // children lo .. top - 1 end on the key itself
            const int mid = (lo + top) / 2;
            int32_t gr = 0;
            rc = greatestKey(get32(p + znx::kNodeHead + mid * entry_), &gk, &gr);
            if (rc != 0) return rc;
            const int cmp = compareKeys(info_, gk.data(), key);
            if (cmp > 0 || (cmp == 0 && gr >= record))
                top = mid;
            else
                lo = mid + 1;
        }
        path_.push_back({n, lo});
        n = get32(p + znx::kNodeHead + lo * entry_);
    }
    return kBadIndexFile;
}

int IndexAccess::descendLeftmost(int32_t n) {
    while (static_cast<int>(path_.size()) < kMaxDepth) {
        Node d;
        int rc = fetchTree(n, &d);
        if (rc != 0) return rc;
        path_.push_back({n, 0});
        if (get16(d->data()) == znx::kLeaf) return 0;
        n = get32(d->data() + znx::kNodeHead);
    }
    return kBadIndexFile;
}

// Moves a position that lies past the end of its leaf to the first entry of the following leaf,
// when there is one; at the end of the index it stays one past the last entry.
int IndexAccess::settle() {
    for (;;) {
        Node d;
        int rc = fetchTree(path_.back().node, &d);
        if (rc != 0) return rc;
        if (path_.back().pos < get16(d->data() + 2)) return 0;
        // Find the nearest level with a child after the one the path went through.
        int level = static_cast<int>(path_.size()) - 2;
        for (; level >= 0; --level) {
            Node q;
            rc = fetchTree(path_[level].node, &q);
            if (rc != 0) return rc;
            if (path_[level].pos < get16(q->data() + 2)) break;
        }
        if (level < 0) return 0;  // the end of the index
        ++path_[level].pos;
        Node q;
        rc = fetchTree(path_[level].node, &q);
        if (rc != 0) return rc;
        int32_t child = get32(q->data() + znx::kNodeHead + path_[level].pos * entry_);
        path_.resize(level + 1);
        rc = descendLeftmost(child);
        if (rc != 0) return rc;
    }
}

int IndexAccess::next() {
    ++path_.back().pos;
    int rc = settle();
    if (rc != 0) return rc;
    Node d;
    rc = fetchTree(path_.back().node, &d);
    if (rc != 0) return rc;
    return path_.back().pos < get16(d->data() + 2) ? 0 : kEndOfIndex;
}

bool IndexAccess::atEntry(const unsigned char** key, int32_t* record) {
    Node d;
    if (fetchTree(path_.back().node, &d) != 0) return false;
    int pos = path_.back().pos;
    if (pos >= get16(d->data() + 2)) return false;
    const unsigned char* e = d->data() + znx::kNodeHead + pos * entry_;
    *record = get32(e);
    *key = e + 4;
    return true;
}

int IndexAccess::greatestKey(int32_t n, std::vector<unsigned char>* key, int32_t* record) {
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        Node d;
        int rc = fetchTree(n, &d);
        if (rc != 0) return rc;
        const unsigned char* p = d->data();
        const int c = get16(p + 2);
        if (get16(p) == znx::kLeaf) {
            if (c == 0) return kBadIndexFile;  // only the root leaf may be empty
            const unsigned char* k = p + znx::kNodeHead + (c - 1) * entry_ + 4;
            key->assign(k, k + info_.keySize);
            if (record) *record = get32(k - 4);
            return 0;
        }
        n = get32(p + znx::kNodeHead + c * entry_);
    }
    return kBadIndexFile;
}

int IndexAccess::forEach(const std::function<int(const unsigned char*, int32_t)>& visit) {
    rightmost_ = false;
    int rc = begin();
    if (rc != 0) return rc;
    // The operation's node-read budget covers a whole walk of a sound tree (a few reads per
    // entry, the path up and down per leaf); inner nodes that share children would otherwise
    // lead the walk through the same empty leaves without end.
    std::vector<char> seenLeaf(nodeCount_, 0);
    path_.clear();
    rc = descendLeftmost(root_);
    if (rc == 0) rc = settle();
    const unsigned char* key;
    int32_t record;
    while (rc == 0 && atEntry(&key, &record)) {
        // A leaf met twice means the links go round in circles.
        int32_t leaf = path_.back().node;
        if (path_.back().pos == 0) {
            if (seenLeaf[leaf]) {
                rc = kBadIndexFile;
                break;
            }
            seenLeaf[leaf] = 1;
        }
        rc = visit(key, record);
        if (rc != 0) break;
        rc = next();
    }
    if (rc == kEndOfIndex) rc = 0;
    int e = end();
    return rc != 0 ? rc : e;
}

}  // namespace engine
