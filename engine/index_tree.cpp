#include "engine/index_tree.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/byte_order.h"
#include "engine/database.h"
#include "engine/errors.h"

namespace engine {

using le::get16;
using le::get32;
using le::put16;
using le::put32;

// The tree answers kIndexEntryAccessFailed when a node or the header cannot be read or written, or
// lies outside the file, kBadIndexFile when the tree contradicts itself, and kEndOfIndex for a
// walk past the last entry.

// An inner node as arrays: children ch[0..c], keys k[0..c-1] (keySize bytes each).
struct IndexAccess::Inner {
    std::vector<int32_t> ch;
    std::vector<unsigned char> keys;
    int count() const { return static_cast<int>(ch.size()) - 1; }
};

IndexAccess::IndexAccess(File& file, const IndexInfo& info, bool locking)
    : file_(file), info_(info), locking_(locking), entry_(info.keySize + znx::kPairLink) {
    cache_.reserve(kCacheNodes);
    path_.reserve(kMaxDepth);
}

IndexAccess::~IndexAccess() {
    if (nesting_ > 0) {
        nesting_ = 1;
        end();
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
        if (locking_) file_.unlock(0, Database::kWholeFile);
        return rc;
    }
    nesting_ = 1;
    cache_.clear();
    rightmost_ = false;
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
    if (std::memcmp(header_, headerRead_, sizeof header_) != 0) {
        int w = file_.write(0, header_, sizeof header_);
        if (rc == 0) rc = w;
    }
    cache_.clear();  // other processes may change the file once the lock is gone
    if (locking_) file_.unlock(0, Database::kWholeFile);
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

int IndexAccess::flush() {
    std::sort(cache_.begin(), cache_.end(),
              [](const Slot& a, const Slot& b) { return a.node < b.node; });
    int rc = 0;
    for (Slot& s : cache_) {
        if (!s.changed) continue;
        int w = file_.write(static_cast<int64_t>(s.node) * info_.nodeSize, s.data->data(),
                            s.data->size());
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
        if (freeHead_ >= nodeCount_) return kBadIndexFile;
        return file_.setLength(static_cast<int64_t>(nodeCount_) * info_.nodeSize);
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

// ---- search and walk -----------------------------------------------------------------------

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

// ---- insertion -----------------------------------------------------------------------------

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

// ---- removal -------------------------------------------------------------------------------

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

// ---- update, reset, walk -------------------------------------------------------------------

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
    removeKey(a.data(), record, false);  // an entry that was missing does not stop the move
    rc = insertKey(b.data(), record, false);
    int e = end();
    return rc != 0 ? rc : e;
}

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
    // Once more on failure: a failure of the file layer is often not repeated, and a reset that
    // stopped half-way leaves a header that no longer fits the nodes.
    rc = reset();
    if (rc != 0 && reset() == 0) count = 0;
    if (rc == 0 && count > 0) {
        try {
            rc = buildLevels(count, next);
        } catch (const std::bad_alloc&) {
            rc = kNoMemory;
        }
        // The header that makes the new tree the index, here rather than in end(), so that a
        // failure of this last write can still give back an empty index.
        if (rc == 0) {
            put32(header_ + znx::kOffNodeCount, nodeCount_);
            put32(header_ + znx::kOffFreeCount, freeCount_);
            put32(header_ + znx::kOffFreeHead, freeHead_);
            put32(header_ + znx::kOffRoot, root_);
            rc = file_.write(0, header_, sizeof header_);
            if (rc != 0) rc = file_.write(0, header_, sizeof header_) == 0 ? 0 : rc;
            if (rc == 0) std::memcpy(headerRead_, header_, sizeof header_);
        }
        // A tree with part of its entries is worse than none: the index is left empty, which
        // every reader sees as sound and a later rebuild fills.
        if (rc != 0 && reset() != 0) reset();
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
                if (cmp > 0 || (cmp == 0 && record <= lastRecord)) return kIndexUpdateFailed;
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

// ---- verification --------------------------------------------------------------------------

namespace {

std::string nodeText(int32_t n) {
    return "node " + std::to_string(n);
}

}  // namespace

int IndexAccess::verifyNode(int32_t n, int depth, IndexCheck* out, std::vector<char>* seen,
                            std::vector<unsigned char>* lo, std::vector<unsigned char>* hi,
                            bool* any, int* leafDepth, std::vector<unsigned char>* prevKey,
                            int32_t* prevRecord, bool* havePrev) {
    *any = false;
    if (n < 1 || n >= nodeCount_) {
        out->problems.push_back("child link to " + nodeText(n) + " outside the index");
        return 0;
    }
    if ((*seen)[n]) {
        out->problems.push_back(nodeText(n) + " is reachable more than once");
        return 0;
    }
    (*seen)[n] = 1;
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
        return from >= d->size() || std::memcmp(p + from, zeros_.data(), d->size() - from) == 0;
    };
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
                if (cmp > 0 || (cmp == 0 && *prevRecord >= r))
                    out->problems.push_back(nodeText(n) + ": entry " + std::to_string(i) +
                                            " (record " + std::to_string(r) + ") out of order");
            }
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
    std::vector<unsigned char> keys(p + znx::kNodeHead, p + znx::kNodeHead + c * entry_ + 4);
    for (int i = 0; i <= c; ++i) {
        int32_t child = get32(&keys[i * entry_]);
        std::vector<unsigned char> clo, chi;
        bool cany = false;
        rc = verifyNode(child, depth + 1, out, seen, &clo, &chi, &cany, leafDepth, prevKey,
                        prevRecord, havePrev);
        if (rc != 0) return rc;
        if (!cany) continue;
        if (i < c && compareKeys(info_, chi.data(), &keys[i * entry_ + 4]) > 0)
            out->problems.push_back(nodeText(n) + ": key " + std::to_string(i) +
                                    " is smaller than a key below child " + std::to_string(i));
        if (i > 0 && compareKeys(info_, clo.data(), &keys[(i - 1) * entry_ + 4]) < 0)
            out->problems.push_back(nodeText(n) + ": key " + std::to_string(i - 1) +
                                    " is greater than a key below child " + std::to_string(i));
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
    out->depth = leafDepth + 1;
    // The free list: each node free, once, linked back to its predecessor, as many as counted.
    int32_t f = freeHead_, prev = 0, listed = 0;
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
        if (prev != 0 && get32(d->data() + znx::kOffFreePrev) != prev)
            out->problems.push_back(nodeText(f) + ": previous free link is not " + nodeText(prev));
        ++listed;
        prev = f;
        f = get32(d->data() + znx::kOffFreeNext);
    }
    if (rc == 0 && listed != freeCount_)
        out->problems.push_back("free list holds " + std::to_string(listed) +
                                " nodes, free count says " + std::to_string(freeCount_));
    for (int32_t n = 1; rc == 0 && n < nodeCount_; ++n)
        if (!seen[n]) out->problems.push_back(nodeText(n) + " is neither in the tree nor free");
    int e = end();
    return rc != 0 ? rc : e;
}

}  // namespace engine
