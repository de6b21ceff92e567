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
    if (rc == 0) rc = settle();
    const unsigned char* key = nullptr;
    int32_t record = 0;
    while (rc == 0 && atEntry(&key, &record) && visit(key, record))
        rc = next();
    if (rc == kEndOfIndex) rc = 0;
    const int e = end();
    return rc != 0 ? rc : e;
}

}  // namespace engine
