// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// IndexAccess, the shared core: the operation frame, the node cache, node allocation and the
// inner node images.
#include "engine/index_tree.h"

#include <algorithm>
#include <cstring>

#include "engine/database.h"
#include "engine/errors.h"
#include "engine/index_tree_internal.h"

namespace engine {

IndexAccess::IndexAccess(File& file, const IndexInfo& info, bool locking)
    : file_(file), info_(info), locking_(locking), entry_(info.keySize + znx::kPairLink) {
    cache_.reserve(kCacheNodes);
    path_.reserve(kMaxDepth);
}

IndexAccess::~IndexAccess() {
    if (nesting_ > 0) {
        nesting_ = 1;
        (void)end();  // an operation left by an exception: nobody is there to hear of a failure
    }
}

// ---- operation frame -----------------------------------------------------------------------

void IndexAccess::startOp() {
    // Bounds the node reads of one operation, so that a damaged tree whose links run in circles
    // ends with an error instead of walking forever. A sound operation reads each node at most a
    // few times.
    visits_ = 0;
    // A walk along equal keys may pass every entry (a few node reads each) and cross every
    // leaf, reading the path up and down again.
    budget_ = (static_cast<int64_t>(nodeCount_) + 64) * (4 * int64_t(info_.m) + 2 * kMaxDepth + 16);
}

int IndexAccess::begin(bool judgeHeader) {
    if (nesting_ > 0) {
        ++nesting_;
        startOp();
        return 0;
    }
    if (locking_) {
        int rc = lockWithRetry(file_, 0, Database::kWholeFile);
        if (rc != 0) return rc;
    }
    size_t got = 0;
    int rc = file_.read(0, header_, sizeof header_, &got);
    if (rc == 0 && got != sizeof header_) rc = kIndexEntryAccessFailed;
    if (rc == 0) {
        std::memcpy(headerRead_, header_, sizeof header_);
        nodeCount_ = get32(header_ + znx::kOffNodeCount);
        freeCount_ = get32(header_ + znx::kOffFreeCount);
        freeHead_ = get32(header_ + znx::kOffFreeHead);
        root_ = get32(header_ + znx::kOffRoot);
        // Another process may have changed the file since it was opened; a header that no longer
        // fits the tree this object knows is damage, never an invitation to read outside it.
        if (judgeHeader &&
            (std::memcmp(header_, znx::kSignature, 4) != 0 || nodeCount_ < 2 || freeCount_ < 0 ||
             freeCount_ >= nodeCount_ || freeHead_ < 0 || freeHead_ >= nodeCount_ || root_ < 1 ||
             root_ >= nodeCount_ || get32(header_ + znx::kOffNodeSize) != info_.nodeSize ||
             get32(header_ + znx::kOffKeySize) != info_.keySize))
            rc = kBadIndexFile;
    }
    if (rc != 0) {
        if (locking_) (void)file_.unlock(0, Database::kWholeFile);  // rc is the failure to report
        return rc;
    }
    nesting_ = 1;
    cache_.clear();
    rightmost_ = false;
    startCount_ = nodeCount_;
    growthFailed_ = false;
    startOp();
    return 0;
}

int IndexAccess::end() {
    if (nesting_ <= 0) return 0;
    if (--nesting_ > 0) return 0;
    int rc = flush();
    put32(header_ + znx::kOffNodeCount, nodeCount_);
    put32(header_ + znx::kOffFreeCount, freeCount_);
    put32(header_ + znx::kOffFreeHead, freeHead_);
    put32(header_ + znx::kOffRoot, root_);
    if (!growthFailed_ && std::memcmp(header_, headerRead_, sizeof header_) != 0) {
        int w = file_.write(0, header_, sizeof header_);
        if (rc == 0) rc = w;
    }
    // Nodes dropped from the end go once the header no longer counts them.
    if (rc == 0 && nodeCount_ < startCount_)
        rc = file_.setLength(static_cast<int64_t>(nodeCount_) * info_.nodeSize);
    cache_.clear();  // other processes may change the file once the lock is gone
    if (locking_) {
        const int u = file_.unlock(0, Database::kWholeFile);
        if (rc == 0) rc = u;
    }
    return rc;
}

// ---- node cache ----------------------------------------------------------------------------

int IndexAccess::fetch(int32_t n, Node* out) {
    if (n < 1 || n >= nodeCount_) return kIndexEntryAccessFailed;
    if (++visits_ > budget_) return kBadIndexFile;
    for (Slot& s : cache_)
        if (s.node == n) {
            s.used = ++clock_;
            *out = s.data;
            return 0;
        }
    int rc = makeRoom();
    if (rc != 0) return rc;
    Node data = blank();
    size_t got = 0;
    rc = file_.read(static_cast<int64_t>(n) * info_.nodeSize, data->data(), data->size(), &got);
    if (rc != 0) return rc;
    if (got != data->size()) return kIndexEntryAccessFailed;
    cache_.push_back({n, false, ++clock_, data});
    *out = std::move(data);
    return 0;
}

int IndexAccess::fetchTree(int32_t n, Node* out) {
    int rc = fetch(n, out);
    if (rc != 0) return rc;
    const unsigned char* p = (*out)->data();
    int16_t kind = get16(p), count = get16(p + 2);
    if (kind == znx::kLeaf && count >= 0 && count <= info_.m) return 0;
    if (kind == znx::kInner && count >= 1 && count <= info_.m) return 0;
    return kBadIndexFile;
}

int IndexAccess::makeRoom() {
    if (static_cast<int>(cache_.size()) < kCacheNodes) return 0;
    // The least recently used nodes go; the nodes an operation is working on are always among
    // the most recent, and a Node handle keeps its bytes alive even after its slot is gone.
    for (int i = 0; i < kEvictNodes; ++i) {
        size_t oldest = 0;
        for (size_t k = 1; k < cache_.size(); ++k)
            if (cache_[k].used < cache_[oldest].used) oldest = k;
        Slot& s = cache_[oldest];
        if (s.changed) {
            int rc = file_.write(static_cast<int64_t>(s.node) * info_.nodeSize, s.data->data(),
                                 s.data->size());
            if (rc != 0) return rc;
        }
        if (s.data.use_count() == 1) spare_.push_back(std::move(s.data));
        cache_[oldest] = std::move(cache_.back());
        cache_.pop_back();
    }
    return 0;
}

IndexAccess::Node IndexAccess::blank() {
    if (spare_.empty()) return std::make_shared<std::vector<unsigned char>>(info_.nodeSize);
    Node n = std::move(spare_.back());
    spare_.pop_back();
    std::fill(n->begin(), n->end(), 0);
    return n;
}

void IndexAccess::changed(int32_t n, const Node& data) {
    for (Slot& s : cache_)
        if (s.node == n) {
            s.data = data;
            s.changed = true;
            s.used = ++clock_;
            return;
        }
    // The slot went while the operation held the node; makeRoom cannot fail here in a way that
    // loses the node, since a failed write leaves it in the cache and it is added again below.
    if (makeRoom() != 0 && static_cast<int>(cache_.size()) >= kCacheNodes) {
        cache_.push_back({n, true, ++clock_, data});  // one over the limit until the next flush
        return;
    }
    cache_.push_back({n, true, ++clock_, data});
}

IndexAccess::Node IndexAccess::fresh(int32_t n) {
    Node data = blank();
    changed(n, data);
    return data;
}

// Nodes the file did not have go first: nothing names them before the nodes below them are
// written, so when the disk has no room for them the file is cut back, nothing else is written
// and the tree stays as it was.
int IndexAccess::flush() {
    std::sort(cache_.begin(), cache_.end(), [this](const Slot& a, const Slot& b) {
        const bool na = a.node >= startCount_, nb = b.node >= startCount_;
        return na != nb ? na : a.node < b.node;
    });
    int rc = 0;
    for (Slot& s : cache_) {
        if (!s.changed) continue;
        int w = file_.write(static_cast<int64_t>(s.node) * info_.nodeSize, s.data->data(),
                            s.data->size());
        if (w != 0 && s.node >= startCount_) {
            growthFailed_ = true;
            (void)file_.setLength(static_cast<int64_t>(startCount_) * info_.nodeSize);  // w counts
            return w;
        }
        if (w != 0 && rc == 0) rc = w;
        if (w == 0) s.changed = false;
    }
    return rc;
}

void IndexAccess::dropFrom(int32_t n) {
    cache_.erase(
        std::remove_if(cache_.begin(), cache_.end(), [n](const Slot& s) { return s.node >= n; }),
        cache_.end());
}

// ---- node allocation -----------------------------------------------------------------------

int IndexAccess::allocate(int32_t* n, Node* out) {
    if (freeCount_ > 0) {
        int32_t f = freeHead_;
        Node p;
        int rc = fetch(f, &p);
        if (rc != 0)
            return rc == kIndexEntryAccessFailed && (f < 1 || f >= nodeCount_) ? kBadIndexFile : rc;
        int32_t next = get32(p->data() + znx::kOffFreeNext);
        if (get32(p->data()) != znx::kFree || next < 0 || next >= nodeCount_ || next == f)
            return kBadIndexFile;
        freeHead_ = next;
        --freeCount_;
        *n = f;
        *out = fresh(f);
        return 0;
    }
    if (nodeCount_ >= (Database::kWholeFile / info_.nodeSize)) return kIndexEntryAccessFailed;
    *n = nodeCount_++;
    *out = fresh(*n);
    return 0;
}

int IndexAccess::freeNode(int32_t n) {
    if (n == nodeCount_ - 1) {
        dropFrom(n);
        --nodeCount_;
        // Free nodes that now end the file go too, each unlinked from the free list.
        while (nodeCount_ - 1 >= 2) {
            int32_t x = nodeCount_ - 1;
            Node p;
            int rc = fetch(x, &p);
            if (rc != 0) return rc;
            if (get32(p->data()) != znx::kFree) break;
            int32_t prev = get32(p->data() + znx::kOffFreePrev);
            int32_t next = get32(p->data() + znx::kOffFreeNext);
            if (next < 0 || next >= nodeCount_ || next == x) return kBadIndexFile;
            if (freeHead_ == x) {
                freeHead_ = next;
            } else {
                Node q;
                if (prev < 1 || prev >= x) return kBadIndexFile;
                rc = fetch(prev, &q);
                if (rc != 0) return rc;
                if (get32(q->data()) != znx::kFree || get32(q->data() + znx::kOffFreeNext) != x)
                    return kBadIndexFile;
                put32(q->data() + znx::kOffFreeNext, next);
                changed(prev, q);
            }
            if (next != 0) {
                Node q;
                rc = fetch(next, &q);
                if (rc != 0) return rc;
                if (get32(q->data()) != znx::kFree) return kBadIndexFile;
                put32(q->data() + znx::kOffFreePrev, freeHead_ == next ? 0 : prev);
                changed(next, q);
            }
            if (--freeCount_ < 0) return kBadIndexFile;
            dropFrom(x);
            --nodeCount_;
        }
        return freeHead_ >= nodeCount_ ? kBadIndexFile : 0;  // end() cuts the file
    }
    if (freeCount_ > 0 && freeHead_ != 0) {
        Node q;
        int rc = fetch(freeHead_, &q);
        if (rc != 0) return rc;
        if (get32(q->data()) != znx::kFree) return kBadIndexFile;
        put32(q->data() + znx::kOffFreePrev, n);
        changed(freeHead_, q);
    }
    Node p = fresh(n);
    put32(p->data(), znx::kFree);
    put32(p->data() + znx::kOffFreeNext, freeCount_ > 0 ? freeHead_ : 0);
    freeHead_ = n;
    ++freeCount_;
    return 0;
}

// ---- inner node images ---------------------------------------------------------------------

int IndexAccess::load(int32_t n, Inner* out, Node* data) {
    int rc = fetchTree(n, data);
    if (rc != 0) return rc;
    const unsigned char* p = (*data)->data();
    if (get16(p) != znx::kInner) return kBadIndexFile;
    int c = get16(p + 2);
    const int K = info_.keySize;
    out->ch.resize(c + 1);
    out->keys.resize(static_cast<size_t>(c) * K);
    for (int i = 0; i < c; ++i) {
        out->ch[i] = get32(p + znx::kNodeHead + i * entry_);
        std::memcpy(&out->keys[static_cast<size_t>(i) * K], p + znx::kNodeHead + i * entry_ + 4, K);
    }
    out->ch[c] = get32(p + znx::kNodeHead + c * entry_);
    return 0;
}

int IndexAccess::store(int32_t n, const Inner& in, const Node& data) {
    unsigned char* p = data->data();
    const int K = info_.keySize;
    const int c = in.count();
    if (c < 1 || c > info_.m) return kBadIndexFile;
    std::memset(p, 0, data->size());
    put16(p, znx::kInner);
    put16(p + 2, static_cast<int16_t>(c));
    for (int i = 0; i < c; ++i) {
        put32(p + znx::kNodeHead + i * entry_, in.ch[i]);
        std::memcpy(p + znx::kNodeHead + i * entry_ + 4, &in.keys[static_cast<size_t>(i) * K], K);
    }
    put32(p + znx::kNodeHead + c * entry_, in.ch[c]);
    changed(n, data);
    return 0;
}

}  // namespace engine
