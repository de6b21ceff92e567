// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// IndexAccess: removing entries, the merges and borrows that keep inner nodes filled, and the
// move of an entry to a new key.
#include "engine/index_tree.h"

#include <cstring>
#include <vector>

#include "engine/errors.h"
#include "engine/index_tree_internal.h"

namespace engine {

int IndexAccess::removeKey(const unsigned char* key, int32_t record, bool normalize) {
    rightmost_ = false;
    int rc = begin();
    if (rc != 0) return rc;
    std::vector<unsigned char> k(info_.keySize);
    if (normalize)
        normalizeKey(info_, key, k.data());
    else
        std::memcpy(k.data(), key, info_.keySize);
    rc = searchEntry(k.data(), record);
    if (rc == 0) rc = settle();
    const unsigned char* at;
    int32_t r;
    const bool found =
        rc == 0 && atEntry(&at, &r) && r == record && compareKeys(info_, at, k.data()) == 0;
    if (rc == 0 && !found) rc = kIndexEntryNotFound;
    if (rc == 0) {
        const int leafLevel = static_cast<int>(path_.size()) - 1;
        const Step s = path_[leafLevel];
        Node d;
        rc = fetchTree(s.node, &d);
        if (rc == 0) {
            unsigned char* p = d->data();
            const int c = get16(p + 2);
            if (c > 1) {
                unsigned char* e = p + znx::kNodeHead + s.pos * entry_;
                std::memmove(e, e + entry_, static_cast<size_t>(c - 1 - s.pos) * entry_);
                std::memset(p + znx::kNodeHead + (c - 1) * entry_, 0, entry_);
                put16(p + 2, static_cast<int16_t>(c - 1));
                changed(s.node, d);
                if (s.pos == c - 1) {
                    // The leaf's greatest key changed: the separator above it follows.
                    std::vector<unsigned char> last(
                        p + znx::kNodeHead + (c - 2) * entry_ + 4,
                        p + znx::kNodeHead + (c - 2) * entry_ + 4 + info_.keySize);
                    rc = updateAbove(leafLevel - 1, last.data());
                }
            } else if (leafLevel == 0) {
                std::memset(p + znx::kNodeHead, 0, entry_);
                put16(p + 2, 0);
                changed(s.node, d);
            } else {
                rc = freeNode(s.node);
                if (rc == 0) rc = removeChild(leafLevel - 1, path_[leafLevel - 1].pos);
            }
        }
    }
    int e = end();
    return rc != 0 ? rc : e;
}

// Sets the separator of the subtree the path goes through at `level` and below, at the first
// level where the path did not take the last child, to key.
int IndexAccess::updateAbove(int level, const unsigned char* key) {
    for (; level >= 0; --level) {
        Node d;
        int rc = fetchTree(path_[level].node, &d);
        if (rc != 0) return rc;
        const int pos = path_[level].pos;
        if (pos >= get16(d->data() + 2)) continue;
        unsigned char* at = d->data() + znx::kNodeHead + pos * entry_ + 4;
        if (std::memcmp(at, key, info_.keySize) != 0) {
            std::memcpy(at, key, info_.keySize);
            changed(path_[level].node, d);
        }
        return 0;
    }
    return 0;
}

// Removes child j of the inner node at path level `level` (the child itself is already freed).
int IndexAccess::removeChild(int level, int j) {
    const int K = info_.keySize;
    const int m = info_.m, h = info_.half;
    const int32_t pn = path_[level].node;
    Inner P;
    Node pd;
    int rc = load(pn, &P, &pd);
    if (rc != 0) return rc;
    const int c = P.count();
    if (j < 0 || j > c) return kBadIndexFile;
    if (c > 1) {
        int k = j < c ? j : c - 1;  // the last child takes the key before it along
        P.keys.erase(P.keys.begin() + static_cast<size_t>(k) * K,
                     P.keys.begin() + static_cast<size_t>(k + 1) * K);
        P.ch.erase(P.ch.begin() + j);
        rc = store(pn, P, pd);
        if (rc != 0 || j < c) return rc;
        std::vector<unsigned char> g;
        rc = greatestKey(pn, &g);
        return rc != 0 ? rc : updateAbove(level - 1, g.data());
    }
    const int32_t C = P.ch[1 - j];
    if (level == 0) {  // a root with one child left hands the root to it
        root_ = C;
        return freeNode(pn);
    }
    const int32_t gn = path_[level - 1].node;
    const int g = path_[level - 1].pos;
    Inner G;
    Node gd;
    rc = load(gn, &G, &gd);
    if (rc != 0) return rc;
    if (g > G.count()) return kBadIndexFile;
    const int32_t ln = g > 0 ? G.ch[g - 1] : 0;
    const int32_t rn = g < G.count() ? G.ch[g + 1] : 0;
    Inner L, R;
    Node ld, rd;
    if (ln != 0) {
        rc = load(ln, &L, &ld);
        if (rc != 0) return rc;
    }
    if (rn != 0) {
        rc = load(rn, &R, &rd);
        if (rc != 0) return rc;
    }
    std::vector<unsigned char> gkC;
    rc = greatestKey(C, &gkC);
    if (rc != 0) return rc;

    if (ln != 0 && L.count() < m) {
        // Into the left sibling: one more key (its greatest) and C at its end.
        std::vector<unsigned char> gkL;
        rc = greatestKey(ln, &gkL);
        if (rc != 0) return rc;
        L.keys.insert(L.keys.end(), gkL.begin(), gkL.end());
        L.ch.push_back(C);
        rc = store(ln, L, ld);
        if (rc == 0) rc = freeNode(pn);
        if (rc != 0) return rc;
        rc = load(gn, &G, &gd);
        if (rc != 0) return rc;
        std::memcpy(&G.keys[static_cast<size_t>(g - 1) * K], gkC.data(), K);
        rc = store(gn, G, gd);
        return rc != 0 ? rc : removeChild(level - 1, g);
    }
    if (rn != 0 && R.count() < m) {
        // Into the right sibling: C and its greatest key at its front.
        R.keys.insert(R.keys.begin(), gkC.begin(), gkC.end());
        R.ch.insert(R.ch.begin(), C);
        rc = store(rn, R, rd);
        if (rc == 0) rc = freeNode(pn);
        return rc != 0 ? rc : removeChild(level - 1, g);
    }
    if (g == 0) {
        if (rn == 0) return kBadIndexFile;  // a first child without a right sibling
        // Borrow from the full right sibling: its first half children and half - 1 keys; the
        // key between them and the rest of it becomes P's separator.
        Inner np;
        np.ch.push_back(C);
        np.ch.insert(np.ch.end(), R.ch.begin(), R.ch.begin() + h);
        np.keys = gkC;
        np.keys.insert(np.keys.end(), R.keys.begin(),
                       R.keys.begin() + static_cast<size_t>(h - 1) * K);
        R.ch.erase(R.ch.begin(), R.ch.begin() + h);
        R.keys.erase(R.keys.begin(), R.keys.begin() + static_cast<size_t>(h) * K);
        rc = store(pn, np, pd);
        if (rc == 0) rc = store(rn, R, rd);
        if (rc != 0) return rc;
        std::vector<unsigned char> gkP;
        rc = greatestKey(pn, &gkP);
        if (rc != 0) return rc;
        rc = load(gn, &G, &gd);
        if (rc != 0) return rc;
        std::memcpy(&G.keys[0], gkP.data(), K);
        return store(gn, G, gd);
    }
    if (ln == 0) return kBadIndexFile;
    // Borrow from the full left sibling: its last half children and the half - 1 keys between
    // them, then the greatest key below them in front of C.
    const int lc = L.count();
    std::vector<unsigned char> gkMoved;
    rc = greatestKey(L.ch[lc], &gkMoved);
    if (rc != 0) return rc;
    Inner np;
    np.ch.assign(L.ch.begin() + (lc + 1 - h), L.ch.end());
    np.ch.push_back(C);
    np.keys.assign(L.keys.begin() + static_cast<size_t>(lc + 1 - h) * K, L.keys.end());
    np.keys.insert(np.keys.end(), gkMoved.begin(), gkMoved.end());
    L.ch.resize(lc + 1 - h);
    L.keys.resize(static_cast<size_t>(lc - h) * K);
    rc = store(pn, np, pd);
    if (rc == 0) rc = store(ln, L, ld);
    if (rc != 0) return rc;
    std::vector<unsigned char> gkL;
    rc = greatestKey(ln, &gkL);
    if (rc != 0) return rc;
    rc = load(gn, &G, &gd);
    if (rc != 0) return rc;
    std::memcpy(&G.keys[static_cast<size_t>(g - 1) * K], gkL.data(), K);
    return store(gn, G, gd);
}

int IndexAccess::updateKey(const unsigned char* oldKey, const unsigned char* newKey,
                           int32_t record) {
    const int K = info_.keySize;
    if (std::memcmp(oldKey, newKey, K) == 0) return 0;
    std::vector<unsigned char> a(K), b(K);
    normalizeKey(info_, oldKey, a.data());
    normalizeKey(info_, newKey, b.data());
    if (a == b) return 0;
    int rc = begin();
    if (rc != 0) return rc;
    rc = removeKey(a.data(), record, false);
    if (rc == kIndexEntryNotFound) rc = 0;  // an entry that was missing does not stop the move
    if (rc == 0) rc = insertKey(b.data(), record, false);
    int e = end();
    return rc != 0 ? rc : e;
}

}  // namespace engine
