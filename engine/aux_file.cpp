// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "engine/aux_file.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <tuple>
#include <unordered_set>

#include "engine/data_format.h"
#include "engine/database.h"
#include "engine/errors.h"
#include "engine/file.h"
#include "engine/journal.h"
#include "engine/scrambled_file.h"

namespace engine {

namespace {

int64_t blockOffset(int32_t block) {
    return int64_t(block) * AuxFile::kBlockSize;
}

// A block as it is stored: prev, next, length, then `length` bytes of data and zeros.
void encodeBlock(int32_t prev, int32_t next, int32_t length, const unsigned char* data,
                 unsigned char* raw) {
    std::memset(raw, 0, size_t(AuxFile::kBlockSize));
    le::put32(raw, prev);
    le::put32(raw + 4, next);
    le::put32(raw + 8, length);
    if (data != nullptr && length > 0)
        std::memcpy(raw + AuxFile::kBlockHeader, data, size_t(length));
}

void encodeCounts(unsigned char* raw, int32_t blockCount, int32_t freeCount, int32_t freeHead) {
    le::put32(raw + format::kAuxOffBlockCount, blockCount);
    le::put32(raw + format::kAuxOffFreeCount, freeCount);
    le::put32(raw + format::kAuxOffFreeHead, freeHead);
}

}  // namespace

struct AuxFile::Header {
    unsigned char raw[format::kAuxHeaderUsed];
    int32_t blockCount = 0, freeCount = 0, freeHead = 0;
};

bool AuxFile::locking() const {
    return db_.shareMode_ == ShareMode::DenyNone || db_.shareMode_ == ShareMode::DenyWrite;
}

int AuxFile::lockByte(int64_t offset) {
    if (!locking()) return 0;
    return lockWithRetry(db_.aux_->file(), offset, 1);
}

int AuxFile::unlockByte(int64_t offset) {
    if (!locking()) return 0;
    return db_.aux_->unlock(offset, 1);
}

int AuxFile::readHeader(Header* h) {
    size_t got = 0;
    if (int rc = db_.aux_->read(0, h->raw, sizeof h->raw, &got)) return rc;
    if (got != sizeof h->raw) return kAuxAccessFailed;
    h->blockCount = le::get32(h->raw + format::kAuxOffBlockCount);
    h->freeCount = le::get32(h->raw + format::kAuxOffFreeCount);
    h->freeHead = le::get32(h->raw + format::kAuxOffFreeHead);
    // The header was checked at open; another writer (or a damaged file) may have changed it since.
    if (h->blockCount < 1 || h->freeCount < 0 || h->freeCount >= h->blockCount || h->freeHead < 0 ||
        h->freeHead >= h->blockCount)
        return kAuxAccessFailed;
    return 0;
}

int AuxFile::writeHeader(const Header& h) {
    unsigned char raw[sizeof h.raw];
    std::memcpy(raw, h.raw, sizeof raw);
    encodeCounts(raw, h.blockCount, h.freeCount, h.freeHead);
    return db_.aux_->write(0, raw, sizeof raw);
}

int AuxFile::readBlockHead(int32_t block, BlockHead* head) {
    if (block <= 0) return kAuxAccessFailed;
    unsigned char raw[kBlockHeader];
    if (int rc = lockByte(blockOffset(block))) return rc;
    size_t got = 0;
    int rc = db_.aux_->read(blockOffset(block), raw, sizeof raw, &got);
    int urc = unlockByte(blockOffset(block));
    if (rc) return rc;
    if (got != sizeof raw) return kAuxAccessFailed;  // the block lies outside the file
    if (urc) return urc;
    head->prev = le::get32(raw);
    head->next = le::get32(raw + 4);
    head->length = le::get32(raw + 8);
    return 0;
}

int AuxFile::writeBlock(int32_t block, const BlockHead& head, const unsigned char* data) {
    unsigned char raw[kBlockSize];
    encodeBlock(head.prev, head.next, head.length, data, raw);
    if (int rc = lockByte(blockOffset(block))) return rc;
    int rc = db_.aux_->write(blockOffset(block), raw, sizeof raw);
    int urc = unlockByte(blockOffset(block));
    return rc ? rc : urc;
}

int AuxFile::writeBlockHead(int32_t block, const BlockHead& head) {
    unsigned char raw[kBlockHeader];
    le::put32(raw, head.prev);
    le::put32(raw + 4, head.next);
    le::put32(raw + 8, head.length);
    if (int rc = lockByte(blockOffset(block))) return rc;
    int rc = db_.aux_->write(blockOffset(block), raw, sizeof raw);
    int urc = unlockByte(blockOffset(block));
    return rc ? rc : urc;
}

// Follows a value's chain (outside an operation without reading its data). Every block must
// hold 1..500 bytes and name the block that led to it as prev (0 for the first): a block of the
// free list has length 0, a block reached twice has the wrong prev the second time, so neither a
// cycle nor a chain that runs into the free list or into another value's middle gets past this.
//
// Inside an operation the blocks are read whole, in the same read as their heads: the chain is
// the record's, which the operation holds, so its journal saves what the chain's blocks held
// from these reads when it rewrites or gives them back, instead of reading them again.
int AuxFile::walkChain(BlobRef ref, std::vector<int32_t>* blocks) {
    blocks->clear();
    Journal* journal = db_.journal_ && db_.journal_->depth() > 0 ? db_.journal_.get() : nullptr;
    if (journal) journal->keepReads(db_.aux_->file(), true);
    int rc = 0;
    int32_t prev = 0;
    for (int32_t b = ref; b != 0 && rc == 0;) {
        if (b < 0) {
            rc = kAuxAccessFailed;
            break;
        }
        BlockHead head;
        if (journal) {
            unsigned char raw[kBlockSize];
            if ((rc = lockByte(blockOffset(b)))) break;
            size_t got = 0;
            rc = db_.aux_->read(blockOffset(b), raw, sizeof raw, &got);
            const int urc = unlockByte(blockOffset(b));
            if (rc == 0 && got < size_t(kBlockHeader)) rc = kAuxAccessFailed;  // outside the file
            if (rc == 0) rc = urc;
            if (rc) break;
            head.prev = le::get32(raw);
            head.next = le::get32(raw + 4);
            head.length = le::get32(raw + 8);
        } else if ((rc = readBlockHead(b, &head))) {
            break;
        }
        if (head.prev != prev || head.length < 1 || head.length > kBlockData) {
            rc = kAuxAccessFailed;
            break;
        }
        blocks->push_back(b);
        prev = b;
        b = head.next;
    }
    if (journal) journal->keepReads(db_.aux_->file(), false);
    return rc;
}

int AuxFile::readBlob(BlobRef ref, std::string* value) {
    value->clear();
    if (ref == 0) return 0;
    if (!db_.aux_ || ref < 0) return kAuxAccessFailed;
    try {
        unsigned char raw[kBlockSize];
        int64_t held = -1;  // offset of the block lock held, hand over hand
        int32_t prev = 0;
        int rc = 0;
        for (int32_t b = ref; b != 0;) {
            if (b < 0) {
                rc = kAuxAccessFailed;
                break;
            }
            if ((rc = lockByte(blockOffset(b)))) break;
            int64_t before = held;
            held = blockOffset(b);
            if (before >= 0 && (rc = unlockByte(before))) break;
            size_t got = 0;
            if ((rc = db_.aux_->read(blockOffset(b), raw, sizeof raw, &got))) break;
            int32_t length = le::get32(raw + 8);
            if (got != sizeof raw || le::get32(raw) != prev || length < 1 || length > kBlockData) {
                rc = kAuxAccessFailed;
                break;
            }
            value->append(reinterpret_cast<const char*>(raw + kBlockHeader), length);
            prev = b;
            b = le::get32(raw + 4);
        }
        if (held >= 0) {
            int urc = unlockByte(held);
            if (rc == 0) rc = urc;
        }
        if (rc) value->clear();
        return rc;
    } catch (...) {
        value->clear();
        return kAuxAccessFailed;
    }
}

// Puts the blocks of an unreferenced chain (in chain order) at the head of the free list. The
// blocks are written before the header names them, so a kill in between only leaves them
// unreferenced.
int AuxFile::giveBack(Header* h, const std::vector<int32_t>& blocks) {
    BlockHead oldHead;
    if (h->freeHead != 0) {
        if (int rc = readBlockHead(h->freeHead, &oldHead)) return rc;
        if (oldHead.length != 0) return kAuxAccessFailed;  // the header names a block of a value
    }
    const size_t m = blocks.size();
    for (size_t i = 0; i < m; ++i) {
        BlockHead head;
        head.prev = i ? blocks[i - 1] : 0;
        head.next = i + 1 < m ? blocks[i + 1] : h->freeHead;
        head.length = 0;
        if (int rc = writeBlock(blocks[i], head, nullptr)) return rc;
    }
    if (h->freeHead != 0) {
        oldHead.prev = blocks.back();
        if (int rc = writeBlockHead(h->freeHead, oldHead)) return rc;
    }
    h->freeHead = blocks.front();
    h->freeCount += static_cast<int32_t>(m);
    return 0;
}

// Cuts free blocks off the end of the file: every block from the last one down to the first one
// that holds data. Which blocks are on the free list is learnt by walking it from the header, not
// through prev: a kill can leave given-back blocks that look linked (prev and next agreeing) but
// that the header never took in, and one of them may still name a block that has since become
// part of a value. Only blocks the walk reaches are rewritten, each only when its links change,
// and a kill between these writes leaves the list walkable (a skipped block still exists until the
// header is written and the file cut). The caller writes the header, then sets the file length.
int AuxFile::shrink(Header* h) {
    int32_t j = h->blockCount - 1;
    while (j > 0) {
        BlockHead head;
        if (int rc = readBlockHead(j, &head)) return rc;
        if (head.length != 0) break;
        --j;
    }
    const int32_t cut = j + 1;
    if (cut == h->blockCount) return 0;

    struct Free {
        int32_t block;
        BlockHead head;
    };
    std::vector<Free> list;
    for (int32_t b = h->freeHead; b != 0;) {
        if (b < 0 || b >= h->blockCount || list.size() >= size_t(h->blockCount))
            return kAuxAccessFailed;
        BlockHead head;
        if (int rc = readBlockHead(b, &head)) return rc;
        if (head.length != 0) return kAuxAccessFailed;  // the list runs into a value
        list.push_back({b, head});
        b = head.next;
    }
    std::vector<Free> kept;
    for (const Free& f : list)
        if (f.block < cut) kept.push_back(f);
    for (size_t i = 0; i < kept.size(); ++i) {
        BlockHead want = kept[i].head;
        want.prev = i ? kept[i - 1].block : 0;
        want.next = i + 1 < kept.size() ? kept[i + 1].block : 0;
        if (want.prev == kept[i].head.prev && want.next == kept[i].head.next) continue;
        if (int rc = writeBlockHead(kept[i].block, want)) return rc;
    }
    h->freeHead = kept.empty() ? 0 : kept.front().block;
    h->freeCount = static_cast<int32_t>(kept.size());
    h->blockCount = cut;
    return 0;
}

int AuxFile::writeBlob(const void* value, size_t length, BlobRef oldRef, BlobRef* newRef) {
    if (newRef) *newRef = 0;
    if (!db_.aux_ || oldRef < 0) return kAuxAccessFailed;
    const unsigned char* bytes = static_cast<const unsigned char*>(value);
    try {
        const size_t needed = length / kBlockData + (length % kBlockData ? 1 : 0);
        if (needed >= size_t(INT32_MAX)) return kAuxAccessFailed;

        // The whole old chain is checked before anything is written, so a damaged chain costs
        // nothing but the error.
        std::vector<int32_t> old;
        if (int rc = walkChain(oldRef, &old)) return rc;

        std::vector<int32_t> plan(old.begin(), old.begin() + std::min(needed, old.size()));
        plan.reserve(needed);
        Header h;
        bool haveHeader = false;
        int32_t oldBlockCount = 0;
        int rc = 0;
        auto finish = [&](int code) {
            if (haveHeader) {
                int urc = unlockByte(0);
                if (code == 0) code = urc;
            }
            return code;
        };

        if (needed > plan.size()) {
            if ((rc = lockByte(0))) return rc;
            haveHeader = true;
            if ((rc = readHeader(&h))) return finish(rc);
            // A list that comes round to a block it gave already would put that block into
            // the value twice.
            std::unordered_set<int32_t> taken;
            while (plan.size() < needed && h.freeCount > 0 && h.freeHead > 0) {
                int32_t b = h.freeHead;
                BlockHead head;
                if ((rc = readBlockHead(b, &head))) return finish(rc);
                if (head.length != 0 || head.next < 0 || head.next >= h.blockCount ||
                    !taken.insert(b).second)
                    return finish(kAuxAccessFailed);  // the list runs into a value, out or round
                plan.push_back(b);
                h.freeHead = head.next;
                --h.freeCount;
            }
            // A count above the list's length is what a kill during an earlier shrink leaves.
            if (h.freeHead == 0) h.freeCount = 0;
            oldBlockCount = h.blockCount;
            while (plan.size() < needed) {
                if (h.blockCount == INT32_MAX) return finish(kAuxAccessFailed);
                plan.push_back(h.blockCount++);
            }
        }
        // Blocks past the end of the file end the chain and are written first: nothing counts or
        // names them yet, so the header never counts a block that was not written. The header
        // lock keeps other writers from the end of the file meanwhile. Blocks taken from the free
        // list leave it (the header) before they are overwritten, then the rest of the chain.
        // A failure anywhere is put back by the operation this is part of, the file's length with
        // it. The writes are made up first, so that the journal can be told of all of them in
        // one batch before the first.
        const size_t fresh = haveHeader ? size_t(h.blockCount - oldBlockCount) : 0;
        std::vector<unsigned char> images(needed * size_t(kBlockSize));
        std::vector<size_t> order;  // the chain's blocks in the order written; `needed`: header
        order.reserve(needed + 1);
        for (size_t k = needed; k-- > needed - fresh;)
            order.push_back(k);
        if (haveHeader) order.push_back(needed);
        for (size_t k = needed - fresh; k-- > 0;)
            order.push_back(k);
        unsigned char header[sizeof h.raw] = {};
        if (haveHeader) {
            std::memcpy(header, h.raw, sizeof header);
            encodeCounts(header, h.blockCount, h.freeCount, h.freeHead);
        }
        for (size_t k = 0; k < needed; ++k) {
            const size_t at = k * kBlockData;
            encodeBlock(k ? plan[k - 1] : 0, k + 1 < needed ? plan[k + 1] : 0,
                        static_cast<int32_t>(std::min<size_t>(kBlockData, length - at)),
                        bytes ? bytes + at : nullptr, images.data() + k * size_t(kBlockSize));
        }
        // Where the write lands, its bytes and its size, by its place in `order`.
        auto target = [&](size_t k) {
            return k == needed ? std::make_tuple(int64_t(0), header, sizeof header)
                               : std::make_tuple(blockOffset(plan[k]),
                                                 images.data() + k * size_t(kBlockSize),
                                                 size_t(kBlockSize));
        };
        if (Journal* journal = db_.journal_.get(); journal && journal->depth() > 0) {
            // The journal is told the bytes as the file gets them: scrambled, in a protected file.
            const bool scrambled = db_.aux_->scrambled();
            std::vector<unsigned char> copy(scrambled ? images.size() + sizeof header : 0);
            std::vector<Journal::Write> writes;
            for (size_t k : order) {
                auto [at, p, n] = target(k);
                if (scrambled) {
                    unsigned char* c =
                        copy.data() + (k == needed ? images.size() : k * size_t(kBlockSize));
                    std::memcpy(c, p, n);
                    db_.aux_->apply(at, c, n);
                    p = c;
                }
                writes.push_back({at, p, n});
            }
            if ((rc = journal->announce(db_.aux_->file(), writes))) return finish(rc);
        }
        for (size_t k : order) {
            const auto [at, p, n] = target(k);
            if (k == needed) {
                rc = db_.aux_->write(at, p, n);  // under the header lock held
            } else if ((rc = lockByte(at)) == 0) {
                rc = db_.aux_->write(at, p, n);
                const int urc = unlockByte(at);
                if (rc == 0) rc = urc;
            }
            if (rc) return finish(rc);
        }

        if (old.size() > needed) {
            std::vector<int32_t> left(old.begin() + needed, old.end());
            if (!haveHeader) {
                if ((rc = lockByte(0))) return rc;
                haveHeader = true;
                if ((rc = readHeader(&h))) return finish(rc);
            }
            if ((rc = giveBack(&h, left))) return finish(rc);
            int32_t oldCount = h.blockCount;
            bool atEnd = std::find(left.begin(), left.end(), h.blockCount - 1) != left.end();
            if (atEnd && (rc = shrink(&h))) return finish(rc);
            if ((rc = writeHeader(h))) return finish(rc);
            if (h.blockCount != oldCount &&
                (rc = db_.aux_->setLength(int64_t(h.blockCount) * kBlockSize)))
                return finish(rc);
        }
        if (newRef) *newRef = needed ? plan.front() : 0;
        return finish(0);
    } catch (...) {
        return kAuxAccessFailed;
    }
}

int AuxFile::freeBlob(BlobRef ref) {
    if (ref == 0) return 0;
    BlobRef none = 0;
    return writeBlob(nullptr, 0, ref, &none);
}

int AuxFile::empty() {
    if (!db_.aux_) return kAuxAccessFailed;
    if (int rc = lockByte(0)) return rc;
    unsigned char counts[12];
    le::put32(counts, int32_t(1));  // blockCount: the header block alone
    le::put32(counts + 4, int32_t(0));
    le::put32(counts + 8, int32_t(0));
    int rc = db_.aux_->write(format::kAuxOffBlockCount, counts, sizeof counts);
    if (rc == 0) rc = db_.aux_->setLength(kBlockSize);
    int urc = unlockByte(0);
    return rc ? rc : urc;
}

int AuxFile::check(Report* report) {
    *report = Report{};
    if (!db_.aux_) return kAuxAccessFailed;
    std::vector<int32_t> blobFields;
    for (const FieldDescriptor& f : db_.fields_)
        if (format::isAuxType(f.type)) blobFields.push_back(f.offset);
    if (int rc = db_.lockDatabase()) return rc;
    int rc = lockByte(0);
    if (rc) {
        (void)db_.unlockDatabase();  // the lock's failure is what is reported
        return rc;
    }
    auto problem = [&](const std::string& text) {
        if (report->problems.size() < 100) report->problems.push_back(text);
    };
    try {
        Header h;
        if ((rc = readHeader(&h)) == 0) {
            report->blockCount = h.blockCount;
            report->freeCount = h.freeCount;
            report->freeHead = h.freeHead;
            int64_t len = 0;
            if ((rc = db_.aux_->length(&len)) == 0) report->fileBlocks = len / kBlockSize;
        }
        // 0 unseen, 1 in a value, 2 on the free list
        std::vector<unsigned char> seen(rc == 0 ? size_t(h.blockCount) : 0, 0);
        unsigned char count[4];
        size_t got = 0;
        if (rc == 0 && (rc = db_.data_->read(format::kOffRecordCount, count, 4, &got)) == 0 &&
            got != 4)
            rc = kRecordCountFailed;
        const int64_t records = rc == 0 ? std::max(0, le::get32(count)) : 0;
        const int64_t size = db_.recordSize_;
        const int64_t perChunk = std::max<int64_t>(1, 163840 / size);
        // Never more than the records the file can hold: a damaged header may give a record size
        // far beyond the file, and a chunk of it would be allocated for nothing.
        int64_t dataLength = 0;
        if (rc == 0) rc = db_.data_->length(&dataLength);
        const int64_t held = std::max<int64_t>(0, dataLength - db_.dataStart_);
        std::vector<unsigned char> chunk(
            size_t(std::min({perChunk * size, records * size, held - held % size})));
        std::vector<int32_t> chain;
        // Per first block: 0 not walked yet, the chain's length, or -1 when it is damaged. Many
        // records naming one chain are then one walk, not one walk each.
        std::vector<int32_t> walkedFrom(seen.size(), 0);
        for (int64_t r = 0; rc == 0 && r < records; r += perChunk) {
            int64_t n = std::min(perChunk, records - r);
            if ((rc = db_.data_->read(db_.dataStart_ + r * size, chunk.data(),
                                      std::min(size_t(n * size), chunk.size()), &got)))
                break;
            const bool whole = got == size_t(n * size);
            n = int64_t(got) / size;
            for (int64_t i = 0; i < n; ++i) {
                for (int32_t off : blobFields) {
                    BlobRef ref = le::get32(chunk.data() + i * size + off);
                    if (ref == 0) continue;
                    ++report->values;
                    const bool known = ref > 0 && size_t(ref) < walkedFrom.size();
                    if (known && walkedFrom[size_t(ref)] > 0) {
                        const int32_t length = walkedFrom[size_t(ref)];
                        report->sharedBlocks += length;
                        report->valueBlocks += length;
                        problem("record " + std::to_string(r + i) + ": chain at block " +
                                std::to_string(ref) + " is another record's value too");
                        continue;
                    }
                    int wrc = known && walkedFrom[size_t(ref)] < 0 ? kAuxAccessFailed
                                                                   : walkChain(ref, &chain);
                    if (wrc == 0) {
                        for (int32_t b : chain)
                            if (b >= h.blockCount) wrc = kAuxAccessFailed;
                    }
                    if (wrc) {
                        if (known) walkedFrom[size_t(ref)] = -1;
                        ++report->brokenChains;
                        problem("record " + std::to_string(r + i) + ": chain at block " +
                                std::to_string(ref) + " is damaged");
                        continue;
                    }
                    walkedFrom[size_t(ref)] = static_cast<int32_t>(chain.size());
                    for (int32_t b : chain) {
                        if (seen[b]) {
                            ++report->sharedBlocks;
                            problem("block " + std::to_string(b) + " is in two chains (record " +
                                    std::to_string(r + i) + ")");
                        }
                        seen[b] = 1;
                        ++report->valueBlocks;
                    }
                }
            }
            if (!whole) break;  // the file ends before the count does
        }
        if (rc == 0) {
            int32_t steps = 0;
            for (int32_t b = h.freeHead; b != 0; ++steps) {
                if (b < 0 || b >= h.blockCount || steps >= h.blockCount) {
                    report->freeListBroken = true;
                    problem("free list leaves the file or loops at block " + std::to_string(b));
                    break;
                }
                BlockHead head;
                if (readBlockHead(b, &head) != 0 || head.length != 0) {
                    report->freeListBroken = true;
                    problem("free list meets block " + std::to_string(b) + ", which is not free");
                    break;
                }
                if (seen[b]) {
                    ++report->sharedBlocks;
                    report->freeListBroken = true;
                    problem("free block " + std::to_string(b) + " is also in a value");
                    break;
                }
                seen[b] = 2;
                ++report->freeListBlocks;
                b = head.next;
            }
            for (int32_t b = 1; b < h.blockCount; ++b)
                if (seen[b] == 0) ++report->unreferenced;
        }
    } catch (const std::bad_alloc&) {
        rc = kNoMemory;
    } catch (...) {
        rc = kAuxAccessFailed;
    }
    const int urc = unlockByte(0);
    const int drc = db_.unlockDatabase();
    return rc ? rc : urc ? urc : drc;
}

}  // namespace engine
