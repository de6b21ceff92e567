// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "engine/index_set.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "engine/byte_order.h"
#include "engine/database.h"
#include "engine/errors.h"
#include "engine/file.h"
#include "engine/index_file.h"
#include "engine/index_tree.h"
#include "engine/journal.h"
#include "engine/paths.h"
#include "engine/record_cursor.h"
#include "engine/scrambled_file.h"

namespace engine {

namespace {

// The memory a rebuild's sort may use; more entries than fit are sorted in runs that go to a
// temporary file and are merged from there.
size_t gSortBudgetBytes = size_t(64) << 20;
// Fewer entries than this per run would make the merge read in tiny pieces.
constexpr size_t kMinRunEntries = 64;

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

// Sorts the (key, record) entries of a rebuild within a fixed memory budget. An entry is the
// key's sortable form and the record number big-endian (so one memcmp orders entries), followed
// by the normalized key the tree stores. Entries gather in a run; a full run is sorted (by an
// 8-byte prefix, then memcmp) and written to a temporary file; at the end the runs are merged.
// Cost grows as n log n at every size, and memory stays at the budget.
class EntrySorter {
  public:
    EntrySorter(int keySize, size_t budget, const std::string& directory)
        : K_(size_t(keySize)), width_(2 * K_ + 4), order_(K_ + 4), directory_(directory) {
        capacity_ = std::max(kMinRunEntries, budget / (width_ + sizeof(Item)));
    }
    ~EntrySorter() {
        if (fd_ >= 0) ::close(fd_);
    }
    EntrySorter(const EntrySorter&) = delete;
    EntrySorter& operator=(const EntrySorter&) = delete;

    int add(const unsigned char* sortable, int32_t record, const unsigned char* normal) {
        if (run_.empty()) run_.resize(std::min<size_t>(capacity_, 4096) * width_);
        if (inRun_ == capacity_) {
            if (int rc = spill()) return rc;
        }
        if ((inRun_ + 1) * width_ > run_.size())
            run_.resize(std::min(capacity_, 2 * inRun_ + 1) * width_);
        unsigned char* e = run_.data() + inRun_ * width_;
        std::memcpy(e, sortable, K_);
        be32(e + K_, uint32_t(record));
        std::memcpy(e + K_ + 4, normal, K_);
        ++inRun_;
        ++count_;
        return 0;
    }

    // Sorts what is left; with spilled runs, spills it too and sets the merge up.
    int finish() {
        if (runs_.empty()) {
            sortRun();
            return 0;
        }
        if (inRun_ > 0) {
            if (int rc = spill()) return rc;
        }
        run_.clear();
        run_.shrink_to_fit();
        items_.clear();
        items_.shrink_to_fit();
        const size_t perRun = std::max(width_ * kMinRunEntries, capacity_ * width_ / runs_.size());
        for (Run& r : runs_) {
            r.buffer.resize(perRun - perRun % width_);
            if (int rc = refill(r)) return rc;
        }
        for (size_t i = 0; i < runs_.size(); ++i)
            if (runs_[i].have > 0) heap_.push_back(i);
        std::make_heap(heap_.begin(), heap_.end(), later());
        return 0;
    }

    int64_t count() const { return count_; }
    // The system's reason for the last failure of the spill file, 0 when there was none.
    int systemError() const { return systemError_; }
    // Room for the entries expected, up to one run, made once instead of grown by copies.
    void expect(int64_t entries) {
        run_.resize(std::min<size_t>(capacity_, size_t(std::max<int64_t>(entries, 1))) * width_);
    }

    // The next entry in key order: its normalized key and record.
    int next(const unsigned char** normal, int32_t* record) {
        const unsigned char* e = nullptr;
        if (runs_.empty()) {
            if (at_ >= items_.size()) return kIndexCreateFailed;
            e = run_.data() + size_t(items_[at_++].place & ~kLongKey) * width_;
        } else {
            if (pending_ != SIZE_MAX) {  // the run handed out last moves on
                Run& r = runs_[pending_];
                r.pos += width_;
                if (r.pos == r.have) {
                    if (int rc = refill(r)) return rc;
                }
                if (r.have > 0) {
                    heap_.push_back(pending_);
                    std::push_heap(heap_.begin(), heap_.end(), later());
                }
                pending_ = SIZE_MAX;
            }
            if (heap_.empty()) return kIndexCreateFailed;
            std::pop_heap(heap_.begin(), heap_.end(), later());
            pending_ = heap_.back();
            heap_.pop_back();
            const Run& r = runs_[pending_];
            e = r.buffer.data() + r.pos;
        }
        *record = int32_t(uint32_t(e[K_]) << 24 | uint32_t(e[K_ + 1]) << 16 |
                          uint32_t(e[K_ + 2]) << 8 | uint32_t(e[K_ + 3]));
        *normal = e + K_ + 4;
        return 0;
    }

  private:
    // A run's entry in the sort: the first 16 bytes of its key as two numbers, and its place in
    // the run (which is record order) with the top bit set when the key goes on after 16 bytes.
    // Most comparisons end at the numbers, ties of equal keys at the place, so the key bytes
    // themselves are compared only for long keys that share 16 bytes.
    struct Item {
        uint64_t high, low;
        uint32_t place;
    };
    static constexpr uint32_t kLongKey = 0x80000000u;
    struct Run;
    // Heap order: the run whose head entry is greatest sinks, so the front is the smallest.
    struct Later {
        const EntrySorter* sorter;
        bool operator()(size_t a, size_t b) const {
            const Run& x = sorter->runs_[a];
            const Run& y = sorter->runs_[b];
            return std::memcmp(x.buffer.data() + x.pos, y.buffer.data() + y.pos, sorter->order_) >
                   0;
        }
    };
    Later later() const { return Later{this}; }
    struct Run {
        int64_t offset = 0, left = 0;  // where its unread bytes start in the file, how many
        std::vector<unsigned char> buffer;
        size_t pos = 0, have = 0;
    };

    static void be32(unsigned char* p, uint32_t v) {
        p[0] = static_cast<unsigned char>(v >> 24);
        p[1] = static_cast<unsigned char>(v >> 16);
        p[2] = static_cast<unsigned char>(v >> 8);
        p[3] = static_cast<unsigned char>(v);
    }

    void sortRun() {
        items_.resize(inRun_);
        for (size_t i = 0; i < inRun_; ++i) {
            const unsigned char* e = run_.data() + i * width_;
            uint64_t part[2] = {0, 0};
            for (size_t b = 0; b < 16 && b < K_; ++b)
                part[b / 8] |= uint64_t(e[b]) << (56 - 8 * (b % 8));
            bool tail = false;
            for (size_t b = 16; b < K_ && !tail; ++b)
                tail = e[b] != 0;
            items_[i] = {part[0], part[1], uint32_t(i) | (tail ? kLongKey : 0)};
        }
        const unsigned char* base = run_.data();
        const size_t width = width_, K = K_;
        std::sort(items_.begin(), items_.end(), [=](const Item& a, const Item& b) {
            if (a.high != b.high) return a.high < b.high;
            if (a.low != b.low) return a.low < b.low;
            if ((a.place | b.place) & kLongKey) {
                const int c = std::memcmp(base + size_t(a.place & ~kLongKey) * width + 16,
                                          base + size_t(b.place & ~kLongKey) * width + 16, K - 16);
                if (c != 0) return c < 0;
            }
            return (a.place & ~kLongKey) < (b.place & ~kLongKey);
        });
        at_ = 0;
    }

    int ioError(int e) {
        systemError_ = e;
        return e == ENOSPC || e == EFBIG ? kDiskFull : kIndexCreateFailed;
    }

    int openSpill() {
        // Unnamed, beside the index (the same disk the index itself needs), else in /tmp.
        fd_ = ::open(directory_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ < 0) fd_ = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        return fd_ < 0 ? ioError(errno) : 0;
    }

    int spill() {
        if (fd_ < 0) {
            if (int rc = openSpill()) return rc;
        }
        sortRun();
        Run r;
        r.offset = spilled_;
        r.left = int64_t(inRun_ * width_);
        std::vector<unsigned char> out(std::min<size_t>(inRun_, (size_t(1) << 20) / width_ + 1) *
                                       width_);
        for (size_t i = 0; i < inRun_;) {
            size_t n = 0;
            for (; i < inRun_ && (n + 1) * width_ <= out.size(); ++i, ++n)
                std::memcpy(out.data() + n * width_,
                            run_.data() + size_t(items_[i].place & ~kLongKey) * width_, width_);
            for (size_t done = 0; done < n * width_;) {
                ssize_t w = ::pwrite(fd_, out.data() + done, n * width_ - done, spilled_);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return ioError(w < 0 ? errno : ENOSPC);
                done += size_t(w);
                spilled_ += w;
            }
        }
        runs_.push_back(std::move(r));
        inRun_ = 0;
        return 0;
    }

    int refill(Run& r) {
        r.pos = 0;
        r.have = 0;
        const size_t want = size_t(std::min<int64_t>(r.left, int64_t(r.buffer.size())));
        while (r.have < want) {
            ssize_t n = ::pread(fd_, r.buffer.data() + r.have, want - r.have, r.offset);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return ioError(n < 0 ? errno : EIO);
            r.have += size_t(n);
            r.offset += n;
            r.left -= n;
        }
        return 0;
    }

    const size_t K_, width_, order_;
    const std::string directory_;
    size_t capacity_ = 0, inRun_ = 0, at_ = 0;
    int64_t count_ = 0, spilled_ = 0;
    std::vector<unsigned char> run_;
    std::vector<Item> items_;
    int fd_ = -1;
    std::vector<Run> runs_;
    std::vector<size_t> heap_;
    size_t pending_ = SIZE_MAX;
    int systemError_ = 0;
};

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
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
        if (db.journal_) o.file = db.journal_->wrap(std::move(o.file), o.path);
        staged->list.push_back(std::move(o));
    }
    if (!staged->list.empty()) impl_ = std::move(staged);
    return 0;
}

void IndexSet::setSortLimit(size_t bytes) {
    gSortBudgetBytes = bytes;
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
    // The end of the operation: the reset becomes durable, or is put back.
    return db.unlockDatabaseAfter(rc);
}

int IndexSet::recordKeys(Database& db, int i, std::vector<std::string>* keys) {
    const IndexInfo& info = impl_->list.at(i).info;
    keys->clear();
    int rc = 0;
    try {
        RecordCursor cursor(db);
        rc = cursor.start();
        std::vector<unsigned char> key(info.keySize);
        while (rc == 0) {
            const unsigned char* record = nullptr;
            int64_t row = 0;
            if ((rc = cursor.next(&record, &row)) != 0 || !record) break;
            std::string normal(info.keySize, '\0');
            buildKey(info, record, key.data());
            normalizeKey(info, key.data(), reinterpret_cast<unsigned char*>(normal.data()));
            keys->push_back(std::move(normal));
        }
    } catch (const std::bad_alloc&) {
        rc = kNoMemory;
    }
    return rc == kLockViolation || rc == kSharingViolation ? kLockFailed : rc;
}

namespace {

// Empties the index in `file` and fills it with every record's key (marked-deleted records
// included), read under the database lock the caller holds.
int buildIndex(Database& db, File& file, const IndexInfo& info, bool locking,
               const std::string& path) {
    int rc = 0;
    try {
        IndexAccess access(file, info, locking);
        // Held from the first read to the last write, so nobody sees the index half built.
        rc = access.begin(false);
        if (rc == kLockViolation || rc == kSharingViolation) rc = kLockFailed;
        EntrySorter sorter(info.keySize, gSortBudgetBytes, directoryOf(path));
        RecordCursor cursor(db);  // inside the database lock taken by the caller
        if (rc == 0) rc = cursor.start();
        sorter.expect(cursor.count());
        const size_t K = static_cast<size_t>(info.keySize);
        std::vector<unsigned char> key(K), normal(K), sortable(K);
        while (rc == 0) {
            const unsigned char* record = nullptr;
            int64_t row = 0;
            if ((rc = cursor.next(&record, &row)) != 0 || !record) break;
            buildKey(info, record, key.data());
            normalizeKey(info, key.data(), normal.data());
            sortableKey(info, normal.data(), sortable.data());
            rc = sorter.add(sortable.data(), static_cast<int32_t>(row), normal.data());
        }
        if (int f = cursor.finish(); rc == 0) rc = f;
        if (rc == 0) rc = sorter.finish();
        if (rc == 0)
            rc = access.buildSorted(sorter.count(), [&](const unsigned char** k, int32_t* r) {
                return sorter.next(k, r);
            });
        if (rc != 0 && sorter.systemError() != 0) noteFileFailure(path, sorter.systemError());
        int e = access.end();
        if (rc == 0) rc = e;
    } catch (const std::bad_alloc&) {
        rc = kNoMemory;
    } catch (...) {
        rc = kIndexCreateFailed;
    }
    return rc;
}

}  // namespace

int IndexSet::rebuildIndex(Database& db, int i) {
    Impl::Open& o = impl_->list.at(i);
    if (db.lockDatabase() != 0) return kLockFailed;
    const int rc = buildIndex(db, *o.file, o.info, impl_->locking, o.path);
    // The end of the operation: the rebuild becomes durable, or the old index is put back.
    return db.unlockDatabaseAfter(rc);
}

int makeIndexFile(Database& db, const std::string& path, const IndexDefinition& def, bool replace) {
    if (db.readOnly()) return kIndexCreateFailed;
    const std::string temp = File::stagingName(path);
    if (int rc = db.lockDatabase()) return rc;
    int rc = createIndexFile(db, temp, def);
    if (rc == 0) {
        std::unique_ptr<File> file;
        IndexInfo info;
        // Nobody else knows the name: no lock is needed, and none is taken.
        rc = openIndexFile(db, temp, &file, &info);
        if (rc == 0) rc = buildIndex(db, *file, info, false, temp);
        if (rc == 0 && syncWrites()) rc = file->sync();
        file.reset();
        if (rc == 0) rc = File::rename(temp, path, replace);
        if (rc == 0 && syncWrites()) rc = File::syncFolderOf(path);
        if (rc) File::discard(temp);
    }
    const int urc = db.unlockDatabase();  // nothing of the set was written
    return rc ? rc : urc;
}

struct EntrySort::Impl {
    EntrySorter sorter;
    int64_t handed = 0;
};

EntrySort::EntrySort(int keySize, const std::string& directory)
    : impl_(new Impl{EntrySorter(keySize, gSortBudgetBytes, directory)}) {}

EntrySort::~EntrySort() = default;

int EntrySort::add(const unsigned char* sortable, int32_t record, const unsigned char* carried) {
    try {
        return impl_->sorter.add(sortable, record, carried);
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
}

void EntrySort::expect(int64_t entries) {
    try {
        impl_->sorter.expect(entries);
    } catch (const std::bad_alloc&) {
        // grown by the adds instead
    }
}

int EntrySort::finish() {
    try {
        return impl_->sorter.finish();
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
}

int EntrySort::next(bool* more, const unsigned char** carried, int32_t* record) {
    *more = impl_->handed < impl_->sorter.count();
    if (!*more) return 0;
    ++impl_->handed;
    return impl_->sorter.next(carried, record);
}

}  // namespace engine
