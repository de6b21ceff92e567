// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "engine/record_cursor.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/aux_file.h"
#include "engine/byte_order.h"
#include "engine/data_format.h"
#include "engine/errors.h"
#include "engine/scrambled_file.h"

namespace engine {

RecordCursor::RecordCursor(Database& db, Hold hold, size_t chunkBytes)
    : db_(db), hold_(hold), chunkBytes_(std::max<size_t>(chunkBytes, 1)) {}

RecordCursor::~RecordCursor() {
    (void)finish();  // a destructor has no one to tell
}

int RecordCursor::start(int64_t first, int64_t last) {
    if (int rc = finish()) return rc;  // a run left unfinished lets go of its lock first
    if (!db_.isOpen()) return kNotOpen;
    first_ = std::max<int64_t>(first, 0);
    last_ = last;
    at_ = first_;
    chunkStart_ = first_;
    inChunk_ = 0;
    current_ = nullptr;
    count_ = 0;
    left_ = last > first_ ? last - first_ : 0;
    anchorId_ = 0;
    anchorRow_ = -1;
    auxFields_.clear();
    auxValues_.clear();
    for (int f = 0; f < db_.fieldCount(); ++f)
        if (format::isAuxType(db_.fieldDescriptor(f)->type)) auxFields_.push_back(f);
    if (hold_ == Hold::Whole) {
        if (int rc = db_.lockDatabase()) return rc;
        locked_ = true;
        int count = 0;
        if (int rc = db_.recordCount(&count)) {
            (void)finish();  // the count's failure is what is reported
            return rc;
        }
        count_ = count;
    } else {
        // Records only move towards the start, so every record of this moment lies below this
        // count from now on; reading no further lets the cursor end beside a steady appender.
        int count = 0;
        if (int rc = db_.recordCount(&count)) return rc;
        left_ = std::min<int64_t>(left_, std::max<int64_t>(count - first_, 0));
    }
    started_ = true;
    return 0;
}

int RecordCursor::jump(int64_t row) {
    if (!started_) return kNotOpen;
    current_ = nullptr;
    if (row < chunkStart_ || row >= chunkStart_ + inChunk_) {
        chunkStart_ = row;
        inChunk_ = 0;
    }
    at_ = std::max<int64_t>(row, 0);
    return 0;
}

int RecordCursor::finish() {
    started_ = false;
    current_ = nullptr;
    if (!locked_) return 0;
    // Cleared before the unlock, so a second finish() or the destructor does not unlock again.
    locked_ = false;
    return db_.unlockDatabase();
}

int64_t RecordCursor::chunkRecords() const {
    return std::max<int64_t>(1, int64_t(chunkBytes_) / std::max(db_.recordSize(), 1));
}

// Reads the chunk starting at at_ into the cursor's own memory.
int RecordCursor::readChunk() {
    const int64_t size = db_.recordSize();
    const int64_t perChunk = chunkRecords();
    try {
        if (chunk_.size() < size_t(perChunk * size)) chunk_.resize(size_t(perChunk * size));
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    return readRecords(chunk_.data(), perChunk, true);
}

// Under Hold::PerChunk the lock and the count are taken afresh, so the records are one moment of
// the file and never reach past the count of that moment.
int RecordCursor::readRecords(unsigned char* into, int64_t most, bool values) {
    const int64_t size = db_.recordSize();
    const bool perChunkHold = hold_ == Hold::PerChunk;
    if (perChunkHold) {
        if (int rc = db_.lockDatabase()) return rc;
    }
    int rc = 0;
    if (perChunkHold) {
        int count = 0;
        rc = db_.recordCount(&count);
        count_ = count;
        if (rc == 0) rc = resumeRow(&at_);
    }
    chunkStart_ = at_;
    inChunk_ = 0;
    auxValues_.clear();
    const int64_t end = perChunkHold ? std::min(count_, at_ + left_) : std::min(count_, last_);
    const int64_t want = std::min(std::min(most, chunkRecords()), end - at_);
    if (rc == 0 && want > 0) {
        size_t got = 0;
        rc = db_.data_->read(db_.dataStart() + at_ * size, into, size_t(want * size), &got);
        inChunk_ = int64_t(got) / size;
        // A file shorter than its count: what is there is handed out, then the read of the
        // first missing record fails the way a single read of it would.
        if (rc == 0 && inChunk_ == 0) rc = got == 0 ? kSeekFailed : kRecordReadFailed;
    }
    if (perChunkHold && values && rc == 0) rc = readChunkValues();
    if (perChunkHold) {
        int urc = db_.unlockDatabase();
        if (rc == 0) rc = urc;
    }
    return rc;
}

namespace {

int32_t magnitude(RecordId id) {
    return id < 0 ? -id : id;
}

}  // namespace

// The last record handed out is looked for where it was, then below: records only ever move
// towards the start. Identifiers grow in file order (a mark of deletion keeps the magnitude), so
// the first record below with a smaller one shows that the record itself is gone and where the
// records after it begin. Blank records marked deleted (-1) say nothing and are passed over; with
// no record left below, everything in the file now came after it.
int RecordCursor::resumeRow(int64_t* row) {
    if (anchorRow_ < 0) return 0;
    const int64_t size = db_.recordSize();
    const int32_t wanted = magnitude(anchorId_);
    std::vector<unsigned char> ids;
    const int64_t perChunk = std::max<int64_t>(1, int64_t(chunkBytes_) / size);
    for (int64_t top = std::min(anchorRow_, count_ - 1); top >= 0;) {
        // The first look reads the anchor alone: nothing has moved, as a rule.
        const int64_t first = top == anchorRow_ ? top : std::max<int64_t>(0, top - perChunk + 1);
        const int64_t n = top - first + 1;
        try {
            ids.resize(size_t(n * size));
        } catch (const std::bad_alloc&) {
            return kNoMemory;
        }
        size_t got = 0;
        if (int rc = db_.data_->read(db_.dataStart() + first * size, ids.data(), ids.size(), &got))
            return rc;
        for (int64_t k = std::min<int64_t>(n, int64_t(got) / size) - 1; k >= 0; --k) {
            const int32_t m = magnitude(le::get32(ids.data() + k * size));
            if (m == wanted || (m > 1 && m < wanted)) {
                *row = first + k + 1;
                anchorRow_ = first + k;
                return 0;
            }
        }
        top = first - 1;
    }
    *row = 0;
    anchorRow_ = -1;
    return 0;
}

int RecordCursor::readChunkValues() {
    if (auxFields_.empty()) return 0;
    const int64_t size = db_.recordSize();
    size_t bytes = 0;
    for (int64_t i = 0; i < inChunk_; ++i) {
        for (int f : auxFields_) {
            const BlobRef ref =
                le::get32(chunk_.data() + i * size + db_.fieldDescriptor(f)->offset);
            std::string value;
            int rc = 0;
            try {
                rc = AuxFile(db_).readBlob(ref, &value);
                bytes += value.size();
                auxValues_.push_back(std::move(value));
            } catch (const std::bad_alloc&) {
                rc = kNoMemory;
            }
            if (rc) {
                // The records before this one are handed out; this one's read is the failure.
                inChunk_ = i;
                return inChunk_ == 0 ? rc : 0;
            }
        }
        if (bytes >= chunkBytes_ && i + 1 < inChunk_) {
            inChunk_ = i + 1;
            break;
        }
    }
    return 0;
}

int RecordCursor::next(const unsigned char** record, int64_t* row) {
    *record = nullptr;
    current_ = nullptr;
    if (!started_) return kNotOpen;
    if (hold_ == Hold::PerChunk && left_ <= 0) return 0;
    if (at_ >= chunkStart_ + inChunk_) {
        if (hold_ == Hold::Whole && at_ >= std::min(count_, last_)) return 0;
        if (int rc = readChunk()) return rc;
        if (inChunk_ == 0) return 0;
    }
    current_ = chunk_.data() + size_t((at_ - chunkStart_) * db_.recordSize());
    *record = current_;
    *row = at_;
    handedOut(current_, 1);
    return 0;
}

int RecordCursor::nextRecords(unsigned char* into, int64_t most, int64_t* row, int64_t* n) {
    *n = 0;
    current_ = nullptr;
    if (!started_) return kNotOpen;
    if (hold_ == Hold::PerChunk && left_ <= 0) return 0;
    const int64_t size = db_.recordSize();
    most = std::max<int64_t>(most, 1);
    *row = at_;
    if (at_ < chunkStart_ + inChunk_) {
        // What a chunk of next() still holds (never more than left_: it was read within it).
        const int64_t k = std::min(most, chunkStart_ + inChunk_ - at_);
        std::memcpy(into, chunk_.data() + size_t((at_ - chunkStart_) * size), size_t(k * size));
        handedOut(into, k);
        *n = k;
        return 0;
    }
    if (hold_ == Hold::Whole && at_ >= std::min(count_, last_)) return 0;
    if (int rc = readRecords(into, most, false)) {
        inChunk_ = 0;
        return rc;
    }
    // Nothing is left in the cursor's memory: the records went straight to the caller.
    *row = at_;
    *n = inChunk_;
    chunkStart_ = at_ + inChunk_;
    inChunk_ = 0;
    handedOut(into, *n);
    return 0;
}

void RecordCursor::handedOut(const unsigned char* records, int64_t n) {
    const int64_t size = db_.recordSize();
    at_ += n;
    if (hold_ != Hold::PerChunk) return;
    left_ -= n;
    // The last one whose RecordId can find it again is where the next chunk resumes.
    for (int64_t k = n - 1; k >= 0; --k) {
        const RecordId id = le::get32(records + k * size);
        if (magnitude(id) > 1) {
            anchorId_ = id;
            anchorRow_ = at_ - n + k;
            return;
        }
    }
}

int RecordCursor::fieldValue(int field, std::string* value) {
    const FieldDescriptor* f = db_.fieldDescriptor(field);
    if (!f) return kNoSuchField;
    if (!current_) return kNoCurrentRecord;
    const char* bytes = reinterpret_cast<const char*>(current_) + f->offset;
    try {
        switch (f->type) {
            case FieldType::Memo:
            case FieldType::ByteSet: {
                if (!db_.hasAuxFile()) return kFieldReadFailed;
                if (hold_ == Hold::PerChunk) {
                    // Read with the chunk, under its lock.
                    const size_t k = size_t(std::find(auxFields_.begin(), auxFields_.end(), field) -
                                            auxFields_.begin());
                    const size_t at = size_t(at_ - 1 - chunkStart_) * auxFields_.size() + k;
                    if (at >= auxValues_.size()) return kFieldReadFailed;
                    *value = auxValues_[at];
                } else if (int rc = AuxFile(db_).readBlob(le::get32(bytes), value)) {
                    // Under the database lock every lock below is already held.
                    return rc;
                }
                if (f->type == FieldType::Memo) {
                    size_t zero = value->find('\0');
                    if (zero != std::string::npos) value->resize(zero);
                    value->push_back('\0');
                }
                return 0;
            }
            case FieldType::Bool:
                value->assign(2, bytes[0] ? '\xFF' : '\0');
                return 0;
            case FieldType::DateTime:
                value->assign(8, '\0');
                le::putDouble(value->data(), format::readableDate(le::getDouble(bytes)));
                return 0;
            case FieldType::Text: {
                const void* zero = std::memchr(bytes, 0, size_t(f->size));
                const size_t n =
                    zero ? size_t(static_cast<const char*>(zero) - bytes) : size_t(f->size);
                value->assign(bytes, n);
                value->push_back('\0');
                return 0;
            }
            default:
                value->assign(bytes, size_t(f->size));
                return 0;
        }
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
}

int RecordCursor::recordValues(RecordId* id, std::vector<std::string>* values) {
    if (!current_) return kNoCurrentRecord;
    *id = le::get32(current_);
    const int fields = db_.fieldCount();
    values->resize(size_t(fields));
    for (int i = 0; i < fields; ++i)
        if (int rc = fieldValue(i, &(*values)[size_t(i)])) return rc;
    return 0;
}

int RecordCursor::nextValues(bool* more, RecordId* id, std::vector<std::string>* values) {
    const unsigned char* record = nullptr;
    int64_t row = 0;
    *more = false;
    if (int rc = next(&record, &row)) return rc;
    if (!record) return 0;
    *more = true;
    // *more is already true here, so a failed value is distinguishable from the end; at_ has moved
    // on, and the next call takes the following record.
    return recordValues(id, values);
}

}  // namespace engine
