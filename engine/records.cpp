// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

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
#include <map>
#include <new>
#include <vector>

#include "engine/aux_file.h"
#include "engine/data_format.h"
#include "engine/database.h"
#include "engine/errors.h"
#include "engine/file.h"
#include "engine/journal.h"
#include "engine/scrambled_file.h"

namespace engine {

namespace {

// Record moves go in pieces of at most this many bytes, each read once and written once.
constexpr int64_t kChunkBytes = 163840;
// Bulk appends write this much per count update.
constexpr int64_t kBulkBytes = 1 << 20;
// The unit in which the system writes a file: a write inside one is all there or not at all
// when the process dies (the page cache takes it whole). Nothing is whole when the power goes:
// a disk may tear any write, so with the durable setting every field write is saved first.
constexpr int64_t kPage = 4096;
// recordCount waits this long for the count lock, whatever LockWaitTime says.
constexpr int kCountLockWait = 2000;

bool isFixed(FieldType t) {
    return !format::isAuxType(t) && t != FieldType::Text;
}

// What a caller passes for a fixed-size field: its storage size, except Bool, passed as 2 bytes.
size_t passedSize(const FieldDescriptor& f) {
    return f.type == FieldType::Bool ? 2 : size_t(f.size);
}

// The stored form of a value of a field that lives in the record (not Memo or ByteSet): `store`
// is the field's f.size bytes, zero on entry. The caller has checked fixed-size lengths.
void shapeValue(const FieldDescriptor& f, const unsigned char* bytes, size_t length,
                unsigned char* store) {
    switch (f.type) {
        case FieldType::Bool:
            store[0] = (bytes[0] | bytes[1]) ? 1 : 0;
            break;
        case FieldType::Text:
            if (length) std::memcpy(store, bytes, std::min(length, size_t(f.size)));
            break;
        default:
            std::memcpy(store, bytes, size_t(f.size));
            break;
    }
}

// A memo ends at its first zero byte, or at the end of the caller's bytes without one.
size_t textLength(const std::string& value) {
    const size_t zero = value.find('\0');
    return zero == std::string::npos ? value.size() : zero;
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

// `journal`, when given, hears that this write makes the operation visible to other openers.
int writeCounts(ScrambledFile& file, int32_t count, int32_t next, Journal* journal = nullptr) {
    if (journal) journal->visibleNext();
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
    return readCountsLocked(count, nextRecordId, true);
}

int Database::recordCountNow(int* count) {
    return readCountsLocked(count, nullptr, false);
}

int Database::readCountsLocked(int* count, int* nextRecordId, bool wait) {
    if (count) *count = 0;
    if (nextRecordId) *nextRecordId = 1;
    if (!data_) return kNotOpen;
    int rc;
    if (wait) {
        // Bounded: a count never waits without end, whatever LockWaitTime says.
        const ScopedLockWait bounded(kCountLockWait, true);
        rc = lockPosition(format::kOffRecordCount);
    } else {
        const int saved = lockWaitTime();
        setLockWaitTime(0);
        rc = lockPosition(format::kOffRecordCount);
        setLockWaitTime(saved);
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
    // Kept from one append to the next: an append is a handful of system calls, and a heap
    // block of its own each time would be a noticeable part of the rest.
    thread_local std::vector<unsigned char> record;
    try {
        record.assign(size_t(recordSize_), 0);
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    bool visible = false;
    return appendWhole(record, &visible);
}

int Database::appendRecordWith(const std::vector<std::string>& values, int* row, RecordId* id) {
    if (row) *row = -1;
    if (id) *id = 0;
    if (!data_) return kNotOpen;
    if (values.size() > fields_.size()) return kNoSuchField;
    std::vector<unsigned char> record;
    try {
        record.assign(size_t(recordSize_), 0);
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    // Every value is checked before anything is written, so a bad one costs nothing.
    for (size_t i = 0; i < values.size(); ++i) {
        const FieldDescriptor& f = fields_[i];
        if (format::isAuxType(f.type)) {
            if (!aux_ && !values[i].empty()) return kFieldWriteFailed;
        } else if (isFixed(f.type) && values[i].size() != passedSize(f)) {
            return kFieldWriteFailed;
        } else {
            shapeValue(f, reinterpret_cast<const unsigned char*>(values[i].data()),
                       values[i].size(), record.data() + f.offset);
        }
    }
    // Without a value for the auxiliary file the record is one slot written before the count
    // that shows it, whole by that order alone: the blank appends of the program's add road take
    // this way, as appendRecord does.
    bool anyBlob = false;
    for (size_t i = 0; i < values.size(); ++i)
        anyBlob |= format::isAuxType(fields_[i].type) &&
                   (fields_[i].type == FieldType::Memo ? textLength(values[i]) : values[i].size());
    if (!anyBlob) {
        bool visible = false;
        const int rc = appendWhole(record, &visible);
        if (visible && row) *row = currentRecord;
        if (visible && id) *id = le::get32(record.data());
        return rc;
    }
    // The auxiliary values before the record: until the record is visible their blocks belong to
    // nobody, which a kill leaves as unreferenced blocks at worst, never as a record referring to
    // blocks that are not written.
    int rc = 0;
    // The values' chains and the record they belong to: one operation, under the count lock so
    // that the journal is never hot while this open holds no lock over what it saved.
    if ((rc = lockPosition(format::kOffRecordCount))) return rc;
    OperationScope op(*this, true);
    try {
        for (size_t i = 0; i < values.size() && rc == 0; ++i) {
            const FieldDescriptor& f = fields_[i];
            if (!format::isAuxType(f.type)) continue;
            const size_t size =
                f.type == FieldType::Memo ? textLength(values[i]) : values[i].size();
            if (size == 0) continue;
            BlobRef ref = 0;
            if ((rc = AuxFile(*this).writeBlob(values[i].data(), size, 0, &ref)) == 0)
                le::put32(record.data() + f.offset, ref);
        }
    } catch (const std::bad_alloc&) {
        rc = kNoMemory;
    } catch (...) {
        rc = kFieldWriteFailed;
    }
    bool visible = false;
    if (rc == 0) rc = appendWhole(record, &visible);
    // A failure puts the chains back with everything else the operation wrote.
    rc = op.finish(rc);
    const bool appended = visible && rc == 0;
    if (int urc = unlockPosition(format::kOffRecordCount); rc == 0) rc = urc;
    if (appended && row) *row = currentRecord;
    if (appended && id) *id = le::get32(record.data());
    return rc;
}

// Appends `record` (recordSize bytes; its identifier is filled in here) under the count lock and
// the new slot's lock, with the entries of every open index: one operation, so a failure of the
// index upkeep takes the record back too. visible says whether the count includes it when this
// returns (inside an operation of the caller's, until the caller's operation ends).
int Database::appendWhole(std::vector<unsigned char>& record, bool* visible) {
    *visible = false;
    if (int rc = lockPosition(format::kOffRecordCount)) return rc;
    int32_t n = 0, id = 1;
    int rc = readCounts(*data_, &n, &id);
    if (rc) {
        (void)unlockPosition(format::kOffRecordCount);  // the failure above is what is reported
        return rc;
    }
    if ((rc = lockRecord(n))) {
        (void)unlockPosition(format::kOffRecordCount);
        return rc;
    }
    try {
        // Slot, then count: atomic by that order alone against a kill, unless index entries come
        // after them. A power cut may tear the count, and a failure to make the append durable
        // comes after the count: with the durable setting the count is saved first.
        OperationScope op(*this, !indexes_.empty() || syncWrites());
        const int64_t slot = dataStart_ + int64_t(n) * recordSize_;
        int64_t length = 0;
        if (n == INT32_MAX || id == INT32_MAX) {
            rc = kRecordWriteFailed;  // the header cannot count one more
        } else if ((rc = data_->length(&length)) == 0 && length < slot) {
            rc = kSeekFailed;
        } else if (rc == 0) {
            le::put32(record.data(), id);
            // The slot before the count: a reader never sees a record that is not written. Through
            // a power cut the journal keeps that order (the count is saved, and the journal
            // durable, before the count changes).
            if ((rc = data_->write(slot, record.data(), record.size())) == 0 &&
                (rc = writeCounts(*data_, n + 1, id + 1, journal_.get())) == 0) {
                *visible = true;
                currentRecord = n;
                rc = indexes_.afterAppend(*this, n);
                // The index holds the key of a blank record; the fields given bring it to the
                // record's own key one field at a time, as writes of those fields would.
                if (rc == 0 && !indexes_.empty()) {
                    std::string before(size_t(recordSize_), '\0');
                    std::memcpy(before.data(), record.data(), 4);
                    for (size_t i = 0; i < fields_.size() && rc == 0; ++i) {
                        const FieldDescriptor& f = fields_[i];
                        if (!indexes_.isKeyField(int(i)) ||
                            std::memcmp(before.data() + f.offset, record.data() + f.offset,
                                        size_t(f.size)) == 0)
                            continue;
                        std::string after = before;
                        std::memcpy(after.data() + f.offset, record.data() + f.offset,
                                    size_t(f.size));
                        rc = indexes_.afterWrite(*this, n, int(i), before, after);
                        before.swap(after);
                    }
                }
            }
        }
        // A failure gives back the length the slot took (a full disk keeps the first bytes of
        // a write that does not fit), the count and the index entries.
        rc = op.finish(rc);
        if (rc) *visible = false;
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
    return readField(field, value, nullptr);
}

int Database::readField(int field, std::string* value, RecordId* id) {
    if (id) *id = 0;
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
        // With the identifier asked for, one read from the record's start brings it along.
        const size_t skip = id ? size_t(f.offset) : 0;
        if (skip) value->insert(0, skip, '\0');
        const int64_t position = dataStart_ + int64_t(record) * recordSize_ + f.offset - skip;
        // A read that gets nothing starts at or past the end of the file, which is what a
        // length check before it would find, without the extra call.
        size_t got = 0;
        rc = data_->read(position, value->data(), value->size(), &got);
        if (rc == 0 && got == 0) rc = kSeekFailed;
        if (rc == 0 && got != value->size()) rc = kFieldReadFailed;
        if (rc == 0 && id) {
            *id = le::get32(value->data());
            value->erase(0, skip);
        }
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

// What writeField refuses before it touches the file.
int refusedWrite(const std::vector<FieldDescriptor>& fields, int field, const void* value,
                 size_t length) {
    if (field < 0 || size_t(field) >= fields.size()) return kNoSuchField;
    const FieldDescriptor& f = fields[size_t(field)];
    // A fixed-size value of another length would either leave part of the field as it was or
    // spill into the next one; neither is a value the caller asked for.
    if (isFixed(f.type) && length != passedSize(f)) return kFieldWriteFailed;
    if (!value && length > 0 && !format::isAuxType(f.type)) return kFieldWriteFailed;
    return 0;
}

int Database::writeField(int field, const void* value, size_t length) {
    if (!data_) return kNotOpen;
    if (int rc = refusedWrite(fields_, field, value, length)) return rc;
    if (currentRecord < 0) return kNoCurrentRecord;
    const int record = currentRecord;
    if (int rc = lockRecord(record)) return rc;
    int rc = writeFieldAt(record, field, value, length, false);
    int urc = unlockRecord(record);
    return rc ? rc : urc;
}

int Database::writeFieldOf(RecordId id, int field, const void* value, size_t length) {
    if (!data_) return kNotOpen;
    if (int rc = refusedWrite(fields_, field, value, length)) return rc;
    if (currentRecord < 0) return kNoCurrentRecord;
    const int record = currentRecord;
    if (int rc = lockRecord(record)) return rc;
    unsigned char raw[4];
    size_t got = 0;
    int rc = data_->read(dataStart_ + int64_t(record) * recordSize_, raw, 4, &got);
    if (rc == 0 && got == 4 && le::get32(raw) == id) {
        rc = writeFieldAt(record, field, value, length, true);
        int urc = unlockRecord(record);
        return rc ? rc : urc;
    }
    const int rrc = unlockRecord(record);
    if (rc) return rc;
    // Moved or gone. The search and the write hold the database lock, so no removal can move the
    // record again in between; the record's own lock is let go first, since a remover waiting
    // for the whole file while this waits for it would wait for ever (so, when it could not be
    // let go, the write ends here).
    if (rrc) return rrc;
    if ((rc = lockDatabase())) return rc;
    int found = -1;
    if ((rc = findRecord(id, record, &found)) == 0) {
        if (found < 0) {
            rc = kNoSuchRecord;
        } else {
            currentRecord = found;
            rc = writeFieldAt(found, field, value, length, true);
        }
    }
    int urc = unlockDatabase();
    return rc ? rc : urc;
}

// The record whose identifier is id, at `from` or below (-1 when there is none), read in chunks
// with the database lock held. Identifiers grow in file order, so the search ends at the first
// live record with a smaller one.
int Database::findRecord(RecordId id, int from, int* found) {
    *found = -1;
    int32_t count = 0;
    if (int rc = readCounts(*data_, &count, nullptr)) return rc;
    const int64_t size = recordSize_;
    const int64_t perChunk = std::max<int64_t>(1, kChunkBytes / size);
    std::vector<unsigned char> chunk;
    for (int64_t top = std::min<int64_t>(from, int64_t(count) - 1); top >= 0;) {
        const int64_t first = std::max<int64_t>(0, top - perChunk + 1);
        const int64_t n = top - first + 1;
        chunk.resize(size_t(n * size));
        size_t got = 0;
        if (int rc = data_->read(dataStart_ + first * size, chunk.data(), chunk.size(), &got))
            return rc;
        for (int64_t k = std::min<int64_t>(n, int64_t(got) / size) - 1; k >= 0; --k) {
            const RecordId at = le::get32(chunk.data() + k * size);
            if (at == id) {
                *found = int(first + k);
                return 0;
            }
            if (at > 0 && at < id) return 0;
        }
        top = first - 1;
    }
    return 0;
}

// writeField's work with the record's lock held. inFile: the caller has just read the record
// under that lock, so the file's length need not be asked.
int Database::writeFieldAt(int record, int field, const void* value, size_t length, bool inFile) {
    const FieldDescriptor& f = fields_[size_t(field)];
    const unsigned char* bytes = static_cast<const unsigned char*>(value);
    const bool keyField = indexes_.isKeyField(field);
    int rc = 0;
    try {
        const int64_t recordStart = dataStart_ + int64_t(record) * recordSize_;
        const int64_t position = recordStart + f.offset;
        // One write inside one page is never seen half done by a kill; a power cut (which only
        // the durable setting promises to survive) may tear any write, and anything more than
        // one page goes through the journal too.
        OperationScope op(*this, keyField || format::isAuxType(f.type) || syncWrites() ||
                                     position / kPage != (position + f.size - 1) / kPage);
        int64_t fileLength = 0;
        if (!inFile && (rc = data_->length(&fileLength)) == 0 && position >= fileLength)
            rc = kNoCurrentRecord;
        // Kept from one write to the next, as appendRecord's record (nothing here writes a field
        // again before this write is done with it).
        thread_local std::vector<unsigned char> store;
        store.assign(size_t(f.size), 0);
        bool done = false;
        BlobRef newChain = 0;  // a chain made for this write, not yet referred to
        if (rc == 0) {
            switch (f.type) {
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
                            if (journal_) journal_->visibleNext();
                            if ((rc = data_->write(position, raw, 4)) == 0)
                                rc = aux.freeBlob(oldRef);
                        }
                        done = true;
                        break;
                    }
                    BlobRef newRef = 0;
                    if ((rc = aux.writeBlob(bytes, size, oldRef, &newRef))) break;
                    if (oldRef == 0) newChain = newRef;
                    le::put32(store.data(), newRef);
                    break;
                }
                default:
                    shapeValue(f, bytes, length, store.data());
                    break;
            }
        }
        if (rc == 0 && !done && keyField) {
            std::string oldRecord(size_t(recordSize_), '\0');
            rc = readExact(*data_, recordStart, oldRecord.data(), oldRecord.size(),
                           kFieldReadFailed);
            if (rc == 0 &&
                std::memcmp(oldRecord.data() + f.offset, store.data(), store.size()) != 0) {
                if (journal_) journal_->visibleNext();
                if ((rc = data_->write(position, store.data(), store.size())) == 0) {
                    std::string newRecord = oldRecord;
                    std::memcpy(newRecord.data() + f.offset, store.data(), store.size());
                    rc = indexes_.afterWrite(*this, record, field, oldRecord, newRecord);
                }
            }
        } else if (rc == 0 && !done) {
            if (journal_) journal_->visibleNext();
            rc = data_->write(position, store.data(), store.size());
            // A new chain its record could not be made to refer to goes back (the failure is
            // what is reported; a chain that cannot go back is unreferenced space).
            if (rc != 0 && newChain != 0) (void)AuxFile(*this).freeBlob(newChain);
        }
        rc = op.finish(rc);
    } catch (const std::bad_alloc&) {
        rc = kNoMemory;
    } catch (...) {
        rc = kFieldWriteFailed;
    }
    return rc;
}

// Removes records in one pass over the records from the first one that may go: each chunk is
// read once, its kept records are moved down over the removed ones in memory, and the chunk is
// written once at the write position, which trails the read position by the records removed so
// far.
//
// When the pass cannot finish (a read or a write fails half-way, or the file ends before its
// count), the operation fails and puts back what it moved: the records stay as they were.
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
            const int64_t perChunk =
                std::max<int64_t>(1, (purge ? kChunkBytes : int64_t(removalPiece())) / size);
            std::vector<unsigned char> chunk;
            std::vector<BlobRef> released;  // given back once no record refers to them
            std::vector<int32_t> blobOffsets;
            for (const FieldDescriptor& f : fields_)
                if (format::isAuxType(f.type)) blobOffsets.push_back(f.offset);

            int64_t r = removeFrom, w = removeFrom, removed = 0;
            int failure = 0;
            // A range with records after it: every write of the pass moves the records after
            // it down by the range, and the journal saves only what each write replaces that
            // the file does not still hold further up.
            if (!purge && journal_ && removeTo < total)
                journal_->shiftDown(dataStart_ + removeFrom * size, (removeTo - removeFrom) * size,
                                    dataStart_ + int64_t(total) * size, size_t(perChunk * size));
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
                    const int64_t at = dataStart_ + w * size;
                    // Once more: a failure of the file layer is often not repeated.
                    if (data_->write(at, chunk.data(), size_t(kept * size)) != 0 &&
                        (failure = data_->write(at, chunk.data(), size_t(kept * size))))
                        break;
                }
                w += kept;
                r += read;
                if (read < n) {
                    failure = kRecordReadFailed;
                    break;
                }
            }

            // The count, the length, the chains given back and the indexes, once the pass is
            // whole; a pass that could not finish is put back with everything else.
            if (removed > 0 && failure == 0) {
                // The moment the removal counts as done for every other opener.
                if (journal_) journal_->visibleNext();
                int rc = writeCount(*data_, int32_t(w));
                if (rc == 0) rc = data_->setLength(dataStart_ + w * size);
                if (rc == 0 && aux_) {
                    AuxFile aux(*this);
                    for (size_t i = 0; i < released.size() && rc == 0; ++i)
                        rc = aux.freeBlob(released[i]);
                }
                if (rc == 0) rc = indexes_.rebuild(*this);
                result = rc;
            }
            if (failure) result = failure;
        }
    } catch (const std::bad_alloc&) {
        result = kUnknownError;
    } catch (...) {
        result = kUnknownError;
    }
    if (scanned) currentRecord = 0;
    return unlockDatabaseAfter(result);
}

int Database::emptyDatabase() {
    if (!data_) return kNotOpen;
    if (int rc = lockDatabase()) return rc;
    int rc = 0;
    try {
        // The count first: a kill before the auxiliary file is emptied leaves unreferenced
        // blocks, never a record referring to a cut-off block.
        if (journal_) journal_->visibleNext();
        if ((rc = writeCount(*data_, 0)) == 0 && (rc = data_->setLength(dataStart_)) == 0 && aux_)
            rc = AuxFile(*this).empty();
        if (rc == 0) rc = indexes_.reset(*this);
    } catch (...) {
        rc = kUnknownError;
    }
    currentRecord = 0;
    return unlockDatabaseAfter(rc);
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
            std::vector<char> buffer;
            for (int64_t done = 0; done < count && rc == 0;) {
                const int64_t k = std::min<int64_t>(perWrite, count - done);
                // Records that already carry the identifiers they get are written as they are;
                // the others go through a copy that is given them.
                const char* from = records + done * size;
                bool numbered = true;
                for (int64_t i = 0; i < k && numbered; ++i)
                    numbered = le::get32(from + i * size) == int32_t(id + done + i);
                if (!numbered) {
                    buffer.resize(size_t(std::min<int64_t>(perWrite, count) * size));
                    std::memcpy(buffer.data(), from, size_t(k * size));
                    for (int64_t i = 0; i < k; ++i)
                        le::put32(buffer.data() + i * size, int32_t(id + done + i));
                    from = buffer.data();
                }
                // Records first, then the count that makes them visible.
                const int64_t at = dataStart_ + (n + done) * size;
                if ((rc = data_->write(at, from, size_t(k * size))) == 0) {
                    done += k;
                    rc = writeCounts(*data_, int32_t(n + done), int32_t(id + done), journal_.get());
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
    // A failure takes back every piece written, the counts and the file's length with them.
    return unlockDatabaseAfter(rc);
}

}  // namespace engine
