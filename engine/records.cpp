// The record operations of Database: count, append, read and write one field, remove, empty, and
// the bulk append of imports. Each takes the locks it needs, releases them before it returns and
// writes straight through the file layer: nothing is cached here.
//
// Write order is chosen so that a process killed between any two writes leaves a file that opens
// and has every value it had, or the new one, for each finished operation: a record slot is
// written before the count that makes it visible; blocks of the auxiliary file are given back only
// after the records that referred to them are gone.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "engine/aux_file.h"
#include "engine/data_format.h"
#include "engine/database.h"
#include "engine/errors.h"
#include "engine/file.h"
#include "engine/scrambled_file.h"

namespace engine {

namespace {

// Record moves go in pieces of at most this many bytes, each read once and written once.
constexpr int64_t kChunkBytes = 163840;
// Bulk appends write this much per count update.
constexpr int64_t kBulkBytes = 1 << 20;
// recordCount waits this long for the count lock, whatever LockWaitTime says.
constexpr int kCountLockWait = 2000;

bool isFixed(FieldType t) {
    return !format::isAuxType(t) && t != FieldType::Text;
}

// What a caller passes for a fixed-size field: its storage size, except Bool, passed as 2 bytes.
size_t passedSize(const FieldDescriptor& f) {
    return f.type == FieldType::Bool ? 2 : size_t(f.size);
}

int readExact(ScrambledFile& file, int64_t offset, void* dst, size_t size, int shortCode) {
    size_t got = 0;
    if (int rc = file.read(offset, dst, size, &got)) return rc;
    return got == size ? 0 : shortCode;
}

// Stored count and next identifier, read as the header's rules say: a negative count is 0, a
// next identifier below 1 is 1.
int readCounts(ScrambledFile& file, int32_t* count, int32_t* next) {
    unsigned char raw[8];
    if (int rc = readExact(file, format::kOffRecordCount, raw, sizeof raw, kRecordCountFailed))
        return rc;
    *count = std::max(0, le::get32(raw));
    if (next) *next = std::max(1, le::get32(raw + 4));
    return 0;
}

int writeCounts(ScrambledFile& file, int32_t count, int32_t next) {
    unsigned char raw[8];
    le::put32(raw, count);
    le::put32(raw + 4, next);
    return file.write(format::kOffRecordCount, raw, sizeof raw);
}

int writeCount(ScrambledFile& file, int32_t count) {
    unsigned char raw[4];
    le::put32(raw, count);
    return file.write(format::kOffRecordCount, raw, sizeof raw);
}

}  // namespace

int Database::recordCount(int* count, int* nextRecordId) {
    if (count) *count = 0;
    if (nextRecordId) *nextRecordId = 1;
    if (!data_) return kNotOpen;
    int rc;
    {
        // Bounded: a count never waits without end, whatever LockWaitTime says.
        const ScopedLockWait wait(kCountLockWait, true);
        rc = lockPosition(format::kOffRecordCount);
    }
    if (rc) return rc;
    int32_t n = 0, next = 1;
    try {
        rc = readCounts(*data_, &n, &next);
    } catch (...) {
        rc = kRecordCountFailed;
    }
    int urc = unlockPosition(format::kOffRecordCount);
    if (rc) return rc;
    if (count) *count = n;
    if (nextRecordId) *nextRecordId = next;
    return urc;
}

int Database::appendRecord() {
    if (!data_) return kNotOpen;
    if (int rc = lockPosition(format::kOffRecordCount)) return rc;
    int32_t n = 0, id = 1;
    int rc = readCounts(*data_, &n, &id);
    if (rc) {
        unlockPosition(format::kOffRecordCount);
        return rc;
    }
    if ((rc = lockRecord(n))) {
        unlockPosition(format::kOffRecordCount);
        return rc;
    }
    try {
        const int64_t slot = dataStart_ + int64_t(n) * recordSize_;
        int64_t length = 0;
        if (n == INT32_MAX || id == INT32_MAX) {
            rc = kRecordWriteFailed;  // the header cannot count one more
        } else if ((rc = data_->length(&length)) == 0 && length < slot) {
            rc = kSeekFailed;
        } else if (rc == 0) {
            std::vector<unsigned char> record(size_t(recordSize_), 0);
            le::put32(record.data(), id);
            // The slot before the count: a reader never sees a record that is not written.
            if ((rc = data_->write(slot, record.data(), record.size())) == 0 &&
                (rc = writeCounts(*data_, n + 1, id + 1)) == 0) {
                currentRecord = n;
                rc = indexes_.afterAppend(*this, n);
            }
        }
    } catch (const std::bad_alloc&) {
        rc = kNoMemory;
    } catch (...) {
        rc = kRecordWriteFailed;
    }
    const int64_t slot = dataStart_ + int64_t(n) * recordSize_;
    int urc = releaseCountAndRecord(slot);
    return rc ? rc : urc;
}

// Releases the count lock and the lock of the record at `slot`. Locks are syscalls and an append
// is made of little else, so when this object holds nothing else between the two bytes and took
// both locks afresh, one unlock of the range from the count to the record releases both (an
// unlock never touches the locks of other opens). Otherwise each goes on its own.
int Database::releaseCountAndRecord(int64_t slot) {
    const int64_t count = format::kOffRecordCount;
    if (dbLockNesting_ == 0 && slot > count) {
        int countAt = -1, slotAt = -1;
        bool between = false;
        for (size_t i = 0; i < positionLocks_.size(); ++i) {
            const PositionLock& p = positionLocks_[i];
            if (p.position == count && p.extra == 0)
                countAt = int(i);
            else if (p.position == slot && p.extra == 0)
                slotAt = int(i);
            else if (p.position >= count && p.position <= slot)
                between = true;
        }
        if (countAt >= 0 && slotAt >= 0 && !between) {
            positionLocks_.erase(positionLocks_.begin() + std::max(countAt, slotAt));
            positionLocks_.erase(positionLocks_.begin() + std::min(countAt, slotAt));
            return data_->unlock(count, slot - count + 1);
        }
    }
    int u1 = unlockPosition(slot);
    int u2 = unlockPosition(count);
    return u1 ? u1 : u2;
}

int Database::readField(int field, std::string* value) {
    if (field < 0 || size_t(field) >= fields_.size()) return kNoSuchField;
    if (!data_) return kNotOpen;
    const FieldDescriptor& f = fields_[size_t(field)];
    try {
        value->assign(size_t(f.size), '\0');
    } catch (...) {
        return kNoMemory;
    }
    if (currentRecord < 0) return kNoCurrentRecord;
    const int record = currentRecord;
    if (int rc = lockRecord(record)) return rc;
    int rc = 0;
    try {
        const int64_t position = dataStart_ + int64_t(record) * recordSize_ + f.offset;
        // A read that gets nothing starts at or past the end of the file, which is what a
        // length check before it would find, without the extra call.
        size_t got = 0;
        rc = data_->read(position, value->data(), value->size(), &got);
        if (rc == 0 && got == 0) rc = kSeekFailed;
        if (rc == 0 && got != value->size()) rc = kFieldReadFailed;
        if (rc == 0 && format::isAuxType(f.type)) {
            if (!aux_) {
                rc = kFieldReadFailed;
            } else {
                BlobRef ref = le::get32(value->data());
                rc = AuxFile(*this).readBlob(ref, value);
            }
        }
        if (rc == 0) {
            switch (f.type) {
                case FieldType::Bool: {
                    char b = (*value)[0] ? char(0xFF) : char(0);
                    value->assign(2, b);
                    break;
                }
                case FieldType::DateTime: {
                    le::putDouble(value->data(),
                                  format::readableDate(le::getDouble(value->data())));
                    break;
                }
                case FieldType::Text:
                case FieldType::Memo: {
                    size_t zero = value->find('\0');
                    if (zero == std::string::npos)
                        value->push_back('\0');
                    else
                        value->resize(zero + 1);
                    break;
                }
                default:
                    break;
            }
        }
    } catch (const std::bad_alloc&) {
        rc = kNoMemory;
    } catch (...) {
        rc = kFieldReadFailed;
    }
    if (rc) value->clear();
    int urc = unlockRecord(record);
    return rc ? rc : urc;
}

int Database::writeField(int field, const void* value, size_t length) {
    if (!data_) return kNotOpen;
    if (field < 0 || size_t(field) >= fields_.size()) return kNoSuchField;
    if (currentRecord < 0) return kNoCurrentRecord;
    const FieldDescriptor& f = fields_[size_t(field)];
    const unsigned char* bytes = static_cast<const unsigned char*>(value);
    // A fixed-size value of another length would either leave part of the field as it was or
    // spill into the next one; neither is a value the caller asked for.
    if (isFixed(f.type) && length != passedSize(f)) return kFieldWriteFailed;
    if (!bytes && length > 0 && !format::isAuxType(f.type)) return kFieldWriteFailed;
    const bool keyField = indexes_.isKeyField(field);
    const int record = currentRecord;
    if (int rc = lockRecord(record)) return rc;
    int rc = 0;
    try {
        const int64_t recordStart = dataStart_ + int64_t(record) * recordSize_;
        const int64_t position = recordStart + f.offset;
        int64_t fileLength = 0;
        if ((rc = data_->length(&fileLength)) == 0 && position >= fileLength) rc = kNoCurrentRecord;
        std::vector<unsigned char> store(size_t(f.size), 0);
        bool done = false;
        if (rc == 0) {
            switch (f.type) {
                case FieldType::Bool:
                    store[0] = (bytes[0] | bytes[1]) ? 1 : 0;
                    break;
                case FieldType::Text:
                    if (length) std::memcpy(store.data(), bytes, std::min(length, store.size()));
                    break;
                case FieldType::ByteSet:
                case FieldType::Memo: {
                    unsigned char raw[4];
                    if ((rc = readExact(*data_, position, raw, 4, kFieldReadFailed))) break;
                    const BlobRef oldRef = le::get32(raw);
                    size_t size = length;
                    // A memo ends at its first zero byte; the search stays inside the caller's
                    // bytes, so a text without terminator ends at `length`.
                    if (f.type == FieldType::Memo && bytes) {
                        const void* zero = std::memchr(bytes, 0, length);
                        if (zero) size = size_t(static_cast<const unsigned char*>(zero) - bytes);
                    }
                    if (f.type == FieldType::Memo && !bytes) size = 0;
                    AuxFile aux(*this);
                    if (size == 0) {
                        // The record lets go of the chain before the chain is given back, so
                        // no record ever refers to a free block.
                        if (oldRef != 0) {
                            std::memset(raw, 0, 4);
                            if ((rc = data_->write(position, raw, 4)) == 0)
                                rc = aux.freeBlob(oldRef);
                        }
                        done = true;
                        break;
                    }
                    BlobRef newRef = 0;
                    if ((rc = aux.writeBlob(bytes, size, oldRef, &newRef))) break;
                    le::put32(store.data(), newRef);
                    break;
                }
                default:
                    std::memcpy(store.data(), bytes, store.size());
                    break;
            }
        }
        if (rc == 0 && !done && keyField) {
            std::string oldRecord(size_t(recordSize_), '\0');
            rc = readExact(*data_, recordStart, oldRecord.data(), oldRecord.size(),
                           kFieldReadFailed);
            if (rc == 0 &&
                std::memcmp(oldRecord.data() + f.offset, store.data(), store.size()) != 0) {
                if ((rc = data_->write(position, store.data(), store.size())) == 0) {
                    std::string newRecord = oldRecord;
                    std::memcpy(newRecord.data() + f.offset, store.data(), store.size());
                    rc = indexes_.afterWrite(*this, record, field, oldRecord, newRecord);
                }
            }
        } else if (rc == 0 && !done) {
            rc = data_->write(position, store.data(), store.size());
        }
    } catch (const std::bad_alloc&) {
        rc = kNoMemory;
    } catch (...) {
        rc = kFieldWriteFailed;
    }
    int urc = unlockRecord(record);
    return rc ? rc : urc;
}

// Removes records in one pass over the records from the first one that may go: each chunk is
// read once, its kept records are moved down over the removed ones in memory, and the chunk is
// written once at the write position, which trails the read position by the records removed so
// far.
//
// When the pass cannot finish (a read or a write fails half-way), the records already moved sit
// below the write position, the slots between the write and read positions hold records that
// were moved or removed, and the records from the read position on were never read. Cutting the
// file at the write position would lose those; keeping the count would leave the moved records
// twice, sharing their auxiliary values. So when unread records remain, the slots in between
// are overwritten with blank records marked deleted (a purge takes them away) and the count stays;
// when none remain (the file simply ended early), the count becomes the write position.
int Database::deleteRecords(int first, int count) {
    if (!data_) return kNotOpen;
    if (first < -1) return kNoSuchRecord;  // only -1 has a meaning below 0
    if (int rc = lockDatabase()) return rc;
    int result = 0;
    bool scanned = false;
    try {
        int32_t total = 0;
        result = readCounts(*data_, &total, nullptr);
        const bool purge = first == -1;
        if (result == 0 && (purge || count > 0)) {
            scanned = true;
            const int64_t size = recordSize_;
            const int64_t removeFrom = purge ? 0 : first;
            const int64_t removeTo = purge ? 0 : int64_t(first) + count;
            const int64_t perChunk = std::max<int64_t>(1, kChunkBytes / size);
            std::vector<unsigned char> chunk;
            std::vector<BlobRef> released;  // given back once no record refers to them
            std::vector<int32_t> blobOffsets;
            for (const FieldDescriptor& f : fields_)
                if (format::isAuxType(f.type)) blobOffsets.push_back(f.offset);

            int64_t r = removeFrom, w = removeFrom, removed = 0;
            int failure = 0;
            bool writeFailed = false;
            int64_t pendingKept = 0, pendingRead = 0;
            if (r < total) chunk.resize(size_t(std::min<int64_t>(perChunk, total - r) * size));
            while (r < total) {
                const int64_t n = std::min<int64_t>(perChunk, total - r);
                size_t got = 0;
                if ((failure =
                         data_->read(dataStart_ + r * size, chunk.data(), size_t(n * size), &got)))
                    break;
                const int64_t read = int64_t(got) / size;
                // Compact the chunk in memory: runs of kept records move down in one piece each.
                int64_t kept = 0;
                auto release = [&](int64_t from, int64_t to) {
                    for (int64_t k = from; k < to; ++k)
                        for (int32_t off : blobOffsets)
                            if (BlobRef ref = le::get32(chunk.data() + k * size + off))
                                released.push_back(ref);
                    removed += to - from;
                };
                auto keep = [&](int64_t from, int64_t to) {
                    if (kept != from)
                        std::memmove(chunk.data() + kept * size, chunk.data() + from * size,
                                     size_t((to - from) * size));
                    kept += to - from;
                };
                if (purge) {
                    for (int64_t i = 0; i < read;) {
                        int64_t j = i;
                        const bool marked = le::get32(chunk.data() + i * size) < 0;
                        while (j < read && (le::get32(chunk.data() + j * size) < 0) == marked)
                            ++j;
                        marked ? release(i, j) : keep(i, j);
                        i = j;
                    }
                } else {
                    const int64_t lo = std::clamp<int64_t>(removeFrom - r, 0, read);
                    const int64_t hi = std::clamp<int64_t>(removeTo - r, 0, read);
                    keep(0, lo);
                    release(lo, hi);
                    keep(hi, read);
                }
                if (removed > 0 && kept > 0) {
                    if ((failure = data_->write(dataStart_ + w * size, chunk.data(),
                                                size_t(kept * size)))) {
                        writeFailed = true;
                        pendingKept = kept;
                        pendingRead = read;
                        break;
                    }
                }
                w += kept;
                r += read;
                if (read < n) {
                    failure = kRecordReadFailed;
                    break;
                }
            }

            if (removed > 0) {
                bool stale = false;  // duplicates or removed records remain in [w, r)
                if (writeFailed) {
                    // Once more: a failure of the file layer is often not repeated.
                    if (data_->write(dataStart_ + w * size, chunk.data(),
                                     size_t(pendingKept * size)) != 0) {
                        currentRecord = 0;
                        unlockDatabase();
                        return failure;
                    }
                    w += pendingKept;
                    r += pendingRead;
                    // That was the last chunk: the pass is whole after all.
                    if (r >= total) failure = 0;
                }
                int64_t fileLength = 0;
                int64_t unreadInFile = 0;
                if (failure) {
                    if (data_->length(&fileLength) == 0)
                        unreadInFile =
                            std::min<int64_t>(total, (fileLength - dataStart_) / size) - r;
                    else
                        unreadInFile = 1;  // unknown: assume records are there
                }
                int rc = 0;
                if (unreadInFile <= 0) {
                    rc = writeCount(*data_, int32_t(w));
                    if (rc == 0) {
                        int cut = data_->setLength(dataStart_ + w * size);
                        if (result == 0) result = cut;
                    } else {
                        stale = true;
                    }
                } else {
                    stale = true;
                }
                if (stale) {
                    // Blank records marked deleted over [w, r): nothing lost, nothing twice.
                    std::vector<unsigned char> blank(
                        size_t(std::min<int64_t>(perChunk, r - w) * size), 0);
                    for (int64_t k = 0; k * size < int64_t(blank.size()); ++k)
                        le::put32(blank.data() + k * size, int32_t(-1));
                    for (int64_t at = w; at < r;) {
                        const int64_t n = std::min<int64_t>(perChunk, r - at);
                        if (int brc = data_->write(dataStart_ + at * size, blank.data(),
                                                   size_t(n * size))) {
                            currentRecord = 0;
                            unlockDatabase();
                            return failure ? failure : (rc ? rc : brc);
                        }
                        at += n;
                    }
                }
                if (failure == 0 && rc != 0) failure = rc;
                if (aux_) {
                    AuxFile aux(*this);
                    for (BlobRef ref : released) {
                        int frc = aux.freeBlob(ref);
                        if (result == 0) result = frc;
                    }
                }
                int irc = indexes_.rebuild(*this);
                if (result == 0) result = irc;
            }
            if (failure) result = failure;
        }
    } catch (const std::bad_alloc&) {
        result = kUnknownError;
    } catch (...) {
        result = kUnknownError;
    }
    if (scanned) currentRecord = 0;
    int urc = unlockDatabase();
    return result ? result : urc;
}

int Database::emptyDatabase() {
    if (!data_) return kNotOpen;
    if (int rc = lockDatabase()) return rc;
    int rc = 0;
    try {
        // The count first: a kill before the auxiliary file is emptied leaves unreferenced
        // blocks, never a record referring to a cut-off block.
        if ((rc = writeCount(*data_, 0)) == 0 && (rc = data_->setLength(dataStart_)) == 0 && aux_)
            rc = AuxFile(*this).empty();
        if (rc == 0) rc = indexes_.reset(*this);
    } catch (...) {
        rc = kUnknownError;
    }
    currentRecord = 0;
    int urc = unlockDatabase();
    return rc ? rc : urc;
}

int Database::appendRecords(const char* records, int count) {
    if (!data_) return kNotOpen;
    if (count < 0 || (count > 0 && !records)) return kRecordWriteFailed;
    if (count == 0) return 0;
    const int64_t size = recordSize_;
    // References into the auxiliary file would have to be owned by exactly one record; imported
    // records cannot bring any.
    for (const FieldDescriptor& f : fields_) {
        if (!format::isAuxType(f.type)) continue;
        for (int64_t i = 0; i < count; ++i)
            if (le::get32(records + i * size + f.offset) != 0) return kRecordWriteFailed;
    }
    if (int rc = lockDatabase()) return rc;
    int rc = 0;
    try {
        int32_t n = 0, id = 1;
        int64_t length = 0;
        if ((rc = readCounts(*data_, &n, &id)) == 0 && (rc = data_->length(&length)) == 0) {
            const int64_t slot = dataStart_ + int64_t(n) * size;
            if (int64_t(n) + count > INT32_MAX || int64_t(id) + count > INT32_MAX)
                rc = kRecordWriteFailed;
            else if (length < slot)
                rc = kSeekFailed;
        }
        if (rc == 0) {
            const int64_t perWrite = std::max<int64_t>(1, kBulkBytes / size);
            std::vector<char> buffer(size_t(std::min<int64_t>(perWrite, count) * size));
            for (int64_t done = 0; done < count && rc == 0;) {
                const int64_t k = std::min<int64_t>(perWrite, count - done);
                std::memcpy(buffer.data(), records + done * size, size_t(k * size));
                for (int64_t i = 0; i < k; ++i)
                    le::put32(buffer.data() + i * size, int32_t(id + done + i));
                // Records first, then the count that makes them visible.
                if ((rc = data_->write(dataStart_ + (n + done) * size, buffer.data(),
                                       size_t(k * size))) == 0) {
                    done += k;
                    rc = writeCounts(*data_, int32_t(n + done), int32_t(id + done));
                }
            }
            if (rc == 0) {
                currentRecord = int(n + count - 1);
                if (!indexes_.empty()) rc = indexes_.rebuild(*this);
            }
        }
    } catch (const std::bad_alloc&) {
        rc = kNoMemory;
    } catch (...) {
        rc = kRecordWriteFailed;
    }
    int urc = unlockDatabase();
    return rc ? rc : urc;
}

}  // namespace engine
