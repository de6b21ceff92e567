// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// IndexAccess: inserting entries, the splits of full nodes and the append of a rebuild.
#include "engine/index_tree.h"

#include <cstring>
#include <utility>
#include <vector>

#include "engine/errors.h"
#include "engine/index_tree_internal.h"

namespace engine {

int IndexAccess::insertKey(const unsigned char* key, int32_t record, bool normalize) {
    rightmost_ = false;
    int rc = begin();
    if (rc != 0) return rc;
    scratch_.resize(info_.keySize);
    if (normalize)
        normalizeKey(info_, key, scratch_.data());
    else
        std::memcpy(scratch_.data(), key, info_.keySize);
    std::vector<unsigned char> k(scratch_);
    // Most new entries carry the greatest record number among their equal keys (every append
    // does): then the place just past the last equal key is right, and a search for it saves
    // the walk along all the equal keys. Otherwise the ordinary search and walk below decide.
    rc = search(k.data(), false, true);
    if (rc == 0) {
        Node d;
        rc = fetchTree(path_.back().node, &d);
        const int pos = path_.back().pos;
        if (rc == 0 && pos > 0) {
            const unsigned char* before = d->data() + znx::kNodeHead + (pos - 1) * entry_;
            const int cmp = compareKeys(info_, before + 4, k.data());
            const int32_t r = get32(before);
            if (cmp < 0 || (cmp == 0 && r <= record)) {
                if (cmp != 0 || r != record) rc = insertHere(k.data(), record);
                int e = end();
                return rc != 0 ? rc : e;
            }
        }
    }
    if (rc == 0) rc = searchEntry(k.data(), record);
    const unsigned char* at;
    int32_t r;
    if (rc == 0 && atEntry(&at, &r) && r == record && compareKeys(info_, at, k.data()) == 0)
        rc = 1;  // already there
    if (rc == 0) rc = insertHere(k.data(), record);
    if (rc == 1) rc = 0;
    int e = end();
    return rc != 0 ? rc : e;
}

int IndexAccess::insertHere(const unsigned char* key, int32_t record) {
    const int leafLevel = static_cast<int>(path_.size()) - 1;
    const int32_t n = path_[leafLevel].node;
    const int pos = path_[leafLevel].pos;
    Node d;
    int rc = fetchTree(n, &d);
    if (rc != 0) return rc;
    unsigned char* p = d->data();
    const int c = get16(p + 2);
    if (c < info_.m) {
        unsigned char* at = p + znx::kNodeHead + pos * entry_;
        std::memmove(at + entry_, at, static_cast<size_t>(c - pos) * entry_);
        put32(at, record);
        std::memcpy(at + 4, key, info_.keySize);
        put16(p + 2, static_cast<int16_t>(c + 1));
        changed(n, d);
        return 0;
    }
    // Split: the full leaf and the new entry make m + 1 entries; the old leaf keeps the first
    // half, a new right leaf the rest, and the old leaf's last key separates them above.
    int32_t right;
    Node rd;
    rc = allocate(&right, &rd);
    if (rc != 0) return rc;
    const size_t E = entry_;
    std::vector<unsigned char>& all = scratch2_;
    all.resize((c + 1) * E);
    const unsigned char* pairs = p + znx::kNodeHead;
    std::memcpy(all.data(), pairs, pos * E);
    put32(&all[pos * E], record);
    std::memcpy(&all[pos * E + 4], key, info_.keySize);
    std::memcpy(&all[(pos + 1) * E], pairs + pos * E, (c - pos) * E);
    const int keep = info_.half;
    const int moved = c + 1 - keep;
    std::memset(p, 0, d->size());
    put16(p, znx::kLeaf);
    put16(p + 2, static_cast<int16_t>(keep));
    std::memcpy(p + znx::kNodeHead, all.data(), keep * E);
    unsigned char* q = rd->data();
    put16(q, znx::kLeaf);
    put16(q + 2, static_cast<int16_t>(moved));
    std::memcpy(q + znx::kNodeHead, &all[keep * E], moved * E);
    changed(n, d);
    std::vector<unsigned char> sep(&all[(keep - 1) * E + 4],
                                   &all[(keep - 1) * E + 4] + info_.keySize);
    return insertIntoParents(leafLevel - 1, std::move(sep), right);
}

int IndexAccess::insertIntoParents(int level, std::vector<unsigned char> sep, int32_t right) {
    const int K = info_.keySize;
    for (; level >= 0; --level) {
        const Step s = path_[level];
        Inner in;
        Node d;
        int rc = load(s.node, &in, &d);
        if (rc != 0) return rc;
        if (s.pos > in.count()) return kBadIndexFile;
        in.keys.insert(in.keys.begin() + static_cast<size_t>(s.pos) * K, sep.begin(), sep.end());
        in.ch.insert(in.ch.begin() + s.pos + 1, right);
        if (in.count() <= info_.m) return store(s.node, in, d);
        // A full parent splits the same way: it keeps half keys and half + 1 children, the key
        // at position half moves up, and a new node takes the rest.
        const int h = info_.half;
        Inner rightIn;
        rightIn.ch.assign(in.ch.begin() + h + 1, in.ch.end());
        rightIn.keys.assign(in.keys.begin() + static_cast<size_t>(h + 1) * K, in.keys.end());
        sep.assign(in.keys.begin() + static_cast<size_t>(h) * K,
                   in.keys.begin() + static_cast<size_t>(h + 1) * K);
        in.ch.resize(h + 1);
        in.keys.resize(static_cast<size_t>(h) * K);
        int32_t newNode;
        Node nd;
        rc = allocate(&newNode, &nd);
        if (rc != 0) return rc;
        rc = store(s.node, in, d);
        if (rc == 0) rc = store(newNode, rightIn, nd);
        if (rc != 0) return rc;
        right = newNode;
    }
    // The root split: a new root with one key over the old root and the new node.
    Inner top;
    top.ch = {root_, right};
    top.keys = sep;
    int32_t n;
    Node nd;
    int rc = allocate(&n, &nd);
    if (rc != 0) return rc;
    rc = store(n, top, nd);
    if (rc == 0) root_ = n;
    return rc;
}

int IndexAccess::appendLast(const unsigned char* key, int32_t record) {
    int rc = begin();
    if (rc != 0) return rc;
    if (rightmost_ && !path_.empty()) {
        // The path to the last leaf is still the one the previous call took: append in place
        // while the leaf has room, the common case of a rebuild.
        Node d;
        rc = fetchTree(path_.back().node, &d);
        unsigned char* p = rc == 0 ? d->data() : nullptr;
        const int c = p ? get16(p + 2) : 0;
        if (p && get16(p) == znx::kLeaf && c > 0 && c < info_.m) {
            unsigned char* last = p + znx::kNodeHead + (c - 1) * entry_;
            int cmp = compareKeys(info_, last + 4, key);
            if (cmp < 0 || (cmp == 0 && get32(last) < record)) {
                put32(last + entry_, record);
                std::memcpy(last + entry_ + 4, key, info_.keySize);
                put16(p + 2, static_cast<int16_t>(c + 1));
                changed(path_.back().node, d);
                path_.back().pos = c + 1;
                return end();
            }
        }
    }
    rightmost_ = false;
    path_.clear();
    int32_t n = root_;
    bool fallBack = false;
    for (int depth = 0;; ++depth) {
        Node d;
        if (depth >= kMaxDepth) {
            rc = kBadIndexFile;
            break;
        }
        rc = fetchTree(n, &d);
        if (rc != 0) break;
        const int c = get16(d->data() + 2);
        path_.push_back({n, c});
        if (get16(d->data()) == znx::kLeaf) {
            if (c > 0) {
                const unsigned char* last = d->data() + znx::kNodeHead + (c - 1) * entry_;
                int cmp = compareKeys(info_, last + 4, key);
                fallBack = cmp > 0 || (cmp == 0 && get32(last) >= record);
            }
            // Unless the leaf splits, the path stays the way to the last leaf.
            rightmost_ = !fallBack && c < info_.m;
            break;
        }
        n = get32(d->data() + znx::kNodeHead + c * entry_);
    }
    if (rc == 0) rc = fallBack ? insertKey(key, record, false) : insertHere(key, record);
    if (rc == 0 && rightmost_) ++path_.back().pos;
    if (rc != 0) rightmost_ = false;
    int e = end();
    return rc != 0 ? rc : e;
}

}  // namespace engine
