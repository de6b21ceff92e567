#include "engine/index_set.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/byte_order.h"
#include "engine/database.h"
#include "engine/errors.h"
#include "engine/file.h"
#include "engine/index_file.h"
#include "engine/index_tree.h"
#include "engine/paths.h"
#include "engine/scrambled_file.h"

namespace engine {

namespace {

// Records are read for a rebuild in pieces of at most this many bytes.
constexpr int64_t kChunkBytes = 163840;
// Up to this many bytes of (key, record) entries are sorted in memory so that a rebuild fills
// the tree from left to right; a larger index is built in record order instead.
size_t gSortLimitBytes = size_t(512) << 20;

bool samePath(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x -= 0x20;
        if (y >= 'a' && y <= 'z') y -= 0x20;
        if (x != y) return false;
    }
    return true;
}

// A number whose order agrees with the order of the key's first part: keys with different
// prefixes compare as their prefixes do; equal prefixes say nothing.
uint64_t orderPrefix(const IndexInfo& info, const unsigned char* key) {
    const KeyPart& p = info.parts[0];
    const unsigned char* x = key + p.keyOffset;
    uint64_t v = 0;
    switch (static_cast<FieldType>(p.type)) {
        case FieldType::Byte:
            return uint64_t(x[0]) << 56;
        case FieldType::Bool:
            return uint64_t(x[0] != 0) << 56;
        case FieldType::Short:
            return uint64_t(le::getU16(x) ^ 0x8000u) << 48;
        case FieldType::Int:
            return uint64_t(le::getU32(x) ^ 0x80000000u) << 32;
        case FieldType::Unsigned32:
            return uint64_t(le::getU32(x)) << 32;
        case FieldType::Long:
            return le::getU64(x) ^ (uint64_t(1) << 63);
        default:
            if (p.type >= 0) return 0;
            // Text: its first eight bytes, big-endian, up to the first zero byte.
            for (int i = 0; i < 8 && i < p.size && x[i] != 0; ++i)
                v |= uint64_t(x[i]) << (56 - 8 * i);
            return v;
    }
}

}  // namespace

struct IndexSet::Impl {
    struct Open {
        std::unique_ptr<File> file;
        std::string path;
        IndexInfo info;
    };
    std::vector<Open> list;
    bool locking = true;
};

IndexSet::IndexSet() = default;
IndexSet::~IndexSet() = default;
IndexSet::IndexSet(IndexSet&&) noexcept = default;
IndexSet& IndexSet::operator=(IndexSet&&) noexcept = default;

int IndexSet::open(Database& db, const std::vector<std::string>& names) {
    close();
    auto staged = std::make_unique<Impl>();
    staged->locking = indexLocking(db.shareMode());
    for (const std::string& name : names) {
        if (name.empty()) continue;
        Impl::Open o;
        o.path = paths::indexFilePath(name, db.path());
        for (const Impl::Open& other : staged->list)
            if (samePath(other.path, o.path)) return kIndexAlreadyOpen;
        if (int rc = openIndexFile(db, o.path, &o.file, &o.info)) return rc;
        staged->list.push_back(std::move(o));
    }
    if (!staged->list.empty()) impl_ = std::move(staged);
    return 0;
}

void IndexSet::setSortLimit(size_t bytes) {
    gSortLimitBytes = bytes;
}

void IndexSet::close() {
    impl_.reset();
}
bool IndexSet::empty() const {
    return !impl_ || impl_->list.empty();
}
int IndexSet::count() const {
    return impl_ ? static_cast<int>(impl_->list.size()) : 0;
}
const std::string& IndexSet::path(int i) const {
    return impl_->list.at(i).path;
}
const IndexInfo& IndexSet::info(int i) const {
    return impl_->list.at(i).info;
}
File& IndexSet::file(int i) {
    return *impl_->list.at(i).file;
}
bool IndexSet::locking() const {
    return !impl_ || impl_->locking;
}

bool IndexSet::isKeyField(int field) const {
    if (!impl_) return false;
    for (const Impl::Open& o : impl_->list)
        for (int k = 0; k < o.info.keyFieldCount; ++k)
            if (o.info.parts[k].field == field) return true;
    return false;
}

int IndexSet::afterAppend(Database&, int record) {
    if (empty()) return 0;
    int result = 0;
    for (Impl::Open& o : impl_->list) {
        // A new record is all zeros after its identifier, so its key is too.
        std::vector<unsigned char> key(o.info.keySize, 0);
        IndexAccess access(*o.file, o.info, impl_->locking);
        int rc = access.insertKey(key.data(), record, true);
        if (result == 0) result = rc;
    }
    return result;
}

int IndexSet::afterWrite(Database& db, int record, int field, const std::string& oldRecord,
                         const std::string& newRecord) {
    if (empty()) return 0;
    int result = 0;
    for (Impl::Open& o : impl_->list) {
        bool uses = false;
        for (int k = 0; k < o.info.keyFieldCount; ++k)
            uses |= o.info.parts[k].field == field;
        if (!uses) continue;
        const size_t size = static_cast<size_t>(db.recordSize());
        if (oldRecord.size() != size || newRecord.size() != size) {
            if (result == 0) result = kIndexUpdateFailed;
            continue;
        }
        std::vector<unsigned char> oldKey(o.info.keySize), newKey(o.info.keySize);
        buildKey(o.info, reinterpret_cast<const unsigned char*>(oldRecord.data()), oldKey.data());
        buildKey(o.info, reinterpret_cast<const unsigned char*>(newRecord.data()), newKey.data());
        IndexAccess access(*o.file, o.info, impl_->locking);
        int rc = access.updateKey(oldKey.data(), newKey.data(), record);
        if (result == 0) result = rc;
    }
    return result;
}

int IndexSet::rebuild(Database& db) {
    int result = 0;
    for (int i = 0; i < count(); ++i) {
        int rc = rebuildIndex(db, i);
        if (result == 0) result = rc;
    }
    return result;
}

int IndexSet::reset(Database& db) {
    int result = 0;
    for (int i = 0; i < count(); ++i) {
        int rc = resetIndex(db, i);
        if (result == 0) result = rc;
    }
    return result;
}

int IndexSet::resetIndex(Database& db, int i) {
    Impl::Open& o = impl_->list.at(i);
    if (db.lockDatabase() != 0) return kLockFailed;
    int rc;
    try {
        IndexAccess access(*o.file, o.info, impl_->locking);
        rc = access.reset();
        if (rc == kLockViolation || rc == kSharingViolation) rc = kLockFailed;
    } catch (...) {
        rc = kIndexCreateFailed;
    }
    db.unlockDatabase();
    return rc;
}

int IndexSet::recordKeys(Database& db, int i, std::vector<std::string>* keys) {
    const IndexInfo& info = impl_->list.at(i).info;
    keys->clear();
    if (db.lockDatabase() != 0) return kLockFailed;
    int rc = 0;
    try {
        int count = 0;
        rc = db.recordCount(&count);
        const int64_t size = db.recordSize();
        const int64_t perChunk = std::max<int64_t>(1, kChunkBytes / size);
        std::vector<unsigned char> chunk, key(info.keySize);
        for (int64_t at = 0; rc == 0 && at < count;) {
            const int64_t k = std::min<int64_t>(perChunk, count - at);
            chunk.resize(size_t(k * size));
            size_t got = 0;
            rc = db.data_->read(db.dataStart() + at * size, chunk.data(), chunk.size(), &got);
            if (rc == 0 && got != chunk.size()) rc = kRecordReadFailed;
            for (int64_t j = 0; rc == 0 && j < k; ++j) {
                std::string normal(info.keySize, '\0');
                buildKey(info, chunk.data() + j * size, key.data());
                normalizeKey(info, key.data(), reinterpret_cast<unsigned char*>(normal.data()));
                keys->push_back(std::move(normal));
            }
            at += k;
        }
    } catch (const std::bad_alloc&) {
        rc = kNoMemory;
    }
    db.unlockDatabase();
    return rc;
}

int IndexSet::rebuildIndex(Database& db, int i) {
    Impl::Open& o = impl_->list.at(i);
    const IndexInfo& info = o.info;
    if (db.lockDatabase() != 0) return kLockFailed;
    int rc = 0;
    try {
        IndexAccess access(*o.file, info, impl_->locking);
        // Held across the reset and every insertion, so nobody sees the index half built.
        rc = access.begin(false);
        if (rc == kLockViolation || rc == kSharingViolation) rc = kLockFailed;
        if (rc == 0) rc = access.reset();
        int count = 0;
        if (rc == 0) rc = db.recordCount(&count);
        const int64_t size = db.recordSize();
        const int K = info.keySize;
        const size_t E = static_cast<size_t>(K) + 4;
        std::vector<unsigned char> entries;
        bool sorted = count > 0 && static_cast<size_t>(count) * E <= gSortLimitBytes;
        if (sorted) {
            try {
                entries.resize(static_cast<size_t>(count) * E);
            } catch (const std::bad_alloc&) {
                sorted = false;
            }
        }
        const int64_t perChunk = std::max<int64_t>(1, kChunkBytes / size);
        std::vector<unsigned char> chunk;
        std::vector<unsigned char> key(K), normal(K);
        if (rc == 0 && count > 0)
            chunk.resize(static_cast<size_t>(std::min<int64_t>(perChunk, count) * size));
        for (int64_t at = 0; rc == 0 && at < count;) {
            const int64_t k = std::min<int64_t>(perChunk, count - at);
            size_t got = 0;
            rc = db.data_->read(db.dataStart() + at * size, chunk.data(), size_t(k * size), &got);
            if (rc == 0 && got != size_t(k * size)) rc = kRecordReadFailed;
            for (int64_t j = 0; rc == 0 && j < k; ++j) {
                const int32_t record = static_cast<int32_t>(at + j);
                buildKey(info, chunk.data() + j * size, key.data());
                if (sorted) {
                    unsigned char* e = entries.data() + static_cast<size_t>(record) * E;
                    normalizeKey(info, key.data(), e);
                    le::put32(e + K, record);
                } else {
                    rc = access.insertKey(key.data(), record, true);
                }
            }
            at += k;
        }
        if (rc == 0 && sorted) {
            // Inserting in key order always lands in the last leaf, which stays in the cache:
            // the same entries as inserting in record order, at a fraction of the node traffic.
            // Most comparisons are settled by an order-preserving prefix of the first key part.
            struct Item {
                uint64_t prefix;
                int32_t record;
            };
            std::vector<Item> order(count);
            const unsigned char* base = entries.data();
            for (int32_t r = 0; r < count; ++r)
                order[r] = {orderPrefix(info, base + static_cast<size_t>(r) * E), r};
            std::sort(order.begin(), order.end(), [&](const Item& a, const Item& b) {
                if (a.prefix != b.prefix) return a.prefix < b.prefix;
                int c = compareKeys(info, base + static_cast<size_t>(a.record) * E,
                                    base + static_cast<size_t>(b.record) * E);
                return c != 0 ? c < 0 : a.record < b.record;
            });
            for (const Item& it : order) {
                rc = access.appendLast(base + static_cast<size_t>(it.record) * E, it.record);
                if (rc != 0) break;
            }
        }
        int e = access.end();
        if (rc == 0) rc = e;
    } catch (const std::bad_alloc&) {
        rc = kNoMemory;
    } catch (...) {
        rc = kIndexCreateFailed;
    }
    db.unlockDatabase();
    return rc;
}

}  // namespace engine
