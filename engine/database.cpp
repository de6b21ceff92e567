// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Opening, checking, locking and closing a database file set, and making a new one.
#include "engine/database.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/data_format.h"
#include "engine/errors.h"
#include "engine/file.h"
#include "engine/journal.h"
#include "engine/journal_watch.h"
#include "engine/password_check.h"
#include "engine/paths.h"
#include "engine/scrambled_file.h"
#include "text/gbk.h"
#include "text/text.h"

namespace engine {

namespace {

// This limit applies only when the caller passes "?" as the password. A password given outright
// gets a single try.
constexpr int kPasswordAttempts = 3;
// Blank names in the list are not counted, so ten real names with some empty entries between them
// still pass, and an eleventh real name is refused.
constexpr size_t kMaxIndexFiles = 10;

// Share modes 1, 3 and every value outside 0..3 keep all other openers out, so byte-range locks
// would protect against nobody.
bool usesLocks(ShareMode mode) {
    int m = static_cast<int>(mode);
    return m == 0 || m == 2;
}

// Keeps a password copy from outliving the call in readable memory.
struct Wiper {
    // This is a reference, not a copy, so whatever the string holds when the scope ends is wiped,
    // including a password the prompt put there later. Declare the Wiper after its string: it is
    // then destroyed first, while the string still exists.
    std::string& secret;
    ~Wiper() { wipe(secret); }
};

// Releases the whole-file lock of an opening on every way out, before the files close.
struct WholeFileLock {
    // Null means there is nothing to release. The callers set it only after the lock call has
    // succeeded, so a lock that was never obtained is not unlocked.
    ScrambledFile* file = nullptr;
    // The pointer is cleared after the unlock, so the destructor does nothing after an explicit
    // release. Success paths call this themselves to pass an unlock error on; the destructor drops
    // it because another error is already being returned.
    int release() {
        if (!file) return 0;
        int rc = file->unlock(0, Database::kWholeFile);
        file = nullptr;
        return rc;
    }
    ~WholeFileLock() { release(); }
};

// These are declared ahead because openStaged calls them, while their definitions follow
// judgeDataFile further down.
int repairDataFile(ScrambledFile& data);
int repairAuxFile(ScrambledFile& aux, int32_t version);

}  // namespace

struct Database::Look final : LockWatcher {
    Database* db = nullptr;
    std::unique_ptr<JournalWatch> watch;
    bool armed = false;     // the open is done: its own locks before then need no look
    bool settling = false;  // the slow path's own locks look at nothing
    int afterLock(File& file, int64_t offset, int64_t length) override {
        // The fast path: one load. Under the database lock nobody else is inside an operation.
        if (!armed || settling || db->dbLockNesting_ > 0 || watch->quiet()) return 0;
        return db->lookSlowly(file, offset, length);
    }
};

LockWatcher* Database::lockWatcher() const {
    return look_.get();
}

bool Database::watchesWriters() const {
    return look_ && look_->watch->hasSlot() && !look_->watch->broken();
}

Database::Database() = default;
Database::~Database() {
    close();
}

bool Database::isOpen() const {
    return data_ != nullptr;
}
bool Database::hasAuxFile() const {
    return aux_ != nullptr;
}
int Database::writesRefused() const {
    return journal_ ? journal_->stuck() : 0;
}
int Database::fieldCount() const {
    return static_cast<int>(fields_.size());
}

// The pointer leads into fields_, so it is good only until the database is closed or another one
// is opened into this object. An index out of range, or a closed database, gives null.
const FieldDescriptor* Database::fieldDescriptor(int i) const {
    if (!data_ || i < 0 || i >= fieldCount()) return nullptr;
    return &fields_[static_cast<size_t>(i)];
}

// Names are compared without regard to case under GBK rules, and the first match wins. A closed
// database has no fields, so the result is then -1.
int Database::findField(const std::string& name) const {
    for (size_t i = 0; i < fields_.size(); ++i)
        if (platform::gbk::equalsNoCase(fields_[i].name, name)) return static_cast<int>(i);
    return -1;
}

int Database::open(const OpenOptions& options, PasswordPrompt* prompt) {
    try {
        Database fresh;
        if (int rc = fresh.openStaged(options, prompt)) return rc;
        close();
        path_ = std::move(fresh.path_);
        realPath_ = std::move(fresh.realPath_);
        name_ = std::move(fresh.name_);
        alias_ = std::move(fresh.alias_);
        recordSize_ = fresh.recordSize_;
        version_ = fresh.version_;
        dataStart_ = fresh.dataStart_;
        readOnly_ = fresh.readOnly_;
        shareMode_ = fresh.shareMode_;
        fields_ = std::move(fresh.fields_);
        pastCount_ = std::move(fresh.pastCount_);
        hiddenRecords_ = fresh.hiddenRecords_;
        data_ = std::move(fresh.data_);
        aux_ = std::move(fresh.aux_);
        indexes_ = std::move(fresh.indexes_);
        journal_ = std::move(fresh.journal_);
        look_ = std::move(fresh.look_);
        if (look_) look_->db = this;
        dbLockNesting_ = fresh.dbLockNesting_;
        dbLockRanges_.clear();
        positionLocks_.clear();
        currentRecord = 0;
        fresh.close();  // now empty; resets its leftovers
        return 0;
    } catch (const std::bad_alloc&) {
        return kOpenFailed;
    }
}

int Database::openStaged(const OpenOptions& options, PasswordPrompt* prompt) {
    if (options.path.empty()) return kFileNotFound;
    if (!options.alias.empty() && !platform::gbk::isValidName(options.alias)) return kBadAlias;

    std::string path = paths::dataFilePath(options.path);
    const bool asking = options.password == "?";
    std::string password = asking ? std::string() : options.password;
    Wiper wiper{password};

    std::unique_ptr<File> raw;
    if (int rc = openWithRetry(path, options.readOnly, options.shareMode, &raw)) return rc;
    // Journals lie beside the data file itself, whatever symbolic link led to it.
    std::string real = path;
    if (char* r = realpath(path.c_str(), nullptr)) {
        real = r;
        free(r);
    }
    if (!options.readOnly && journalling()) {
        journal_ = std::make_unique<Journal>(real);
        raw = journal_->wrap(std::move(raw), path);
    }
    data_ = std::make_unique<ScrambledFile>(std::move(raw), password);
    path_ = path;
    realPath_ = real;
    name_ = platform::utf8ToGbk(paths::baseName(path));
    alias_ = options.alias;
    readOnly_ = options.readOnly;
    shareMode_ = options.shareMode;
    const bool locking = usesLocks(shareMode_);
    dbLockNesting_ = locking ? 0 : 1;
    if (journal_) journal_->setExclusive(!locking);

    WholeFileLock whole;
    if (locking) {
        if (int rc = lockWithRetry(data_->file(), 0, kWholeFile)) return rc;
        whole.file = data_.get();
    }
    // What a writer killed inside an operation left is put back before anything is judged.
    if (int rc = recoverJournals(real, readOnly_)) return rc;
    // The page of operations in flight, from now on: nobody is inside one (the whole-file lock,
    // or a mode that shares the file with no writer), and every dead writer's journal is
    // recovered, so a bit a dead writer left is cleared.
    if (auto watch = JournalWatch::open(real, journal_ != nullptr)) {
        if (journal_) watch->openedWhole();
        look_ = std::make_unique<Look>();
        look_->db = this;
        look_->watch = std::move(watch);
        if (journal_) journal_->setWatch(look_->watch.get());
        data_->file().watchLocks(look_.get());
    }
    if (int rc = checkDataFile(options, prompt, password)) return rc;

    if (std::any_of(fields_.begin(), fields_.end(),
                    [](const FieldDescriptor& f) { return format::isAuxType(f.type); }))
        if (int rc = openAuxFile(password)) return rc;

    size_t named = std::count_if(options.indexFiles.begin(), options.indexFiles.end(),
                                 [](const std::string& n) { return !n.empty(); });
    if (named > kMaxIndexFiles) return kTooManyIndexes;
    if (int rc = indexes_.open(*this, options.indexFiles)) return rc;

    // Every check has passed: only now is anything written. The auxiliary file is locked again
    // for its repair; the data file's whole-file lock is still held.
    if (!readOnly_) {
        if (int rc = repairDataFile(*data_)) return rc;
        if (aux_) {
            WholeFileLock auxWhole;
            if (locking) {
                if (int rc = lockWithRetry(aux_->file(), 0, kWholeFile)) return rc;
                auxWhole.file = aux_.get();
            }
            if (int rc = repairAuxFile(*aux_, version_)) return rc;
            if (syncWrites())
                if (int rc = aux_->file().sync()) return rc;
            if (int rc = auxWhole.release()) return rc;
        }
        // A repair a power cut could take back would bring back what it cut.
        if (syncWrites())
            if (int rc = data_->file().sync()) return rc;
    }

    if (int rc = whole.release()) return rc;
    if (look_) look_->armed = true;
    currentRecord = 0;
    return 0;
}

// Header, password, descriptors and the record count against the file length.
int Database::checkDataFile(const OpenOptions& options, PasswordPrompt* prompt,
                            std::string& password) {
    unsigned char header[format::kHeaderSize];
    auto readHeader = [&]() -> int {
        size_t got = 0;
        if (data_->read(0, header, sizeof header, &got)) return kOpenFailed;
        return got == sizeof header ? 0 : kNotDatabase;
    };
    if (int rc = readHeader()) return rc;

    if (format::hasSignature(header, format::kSignaturePlain)) {
        if (!password.empty()) return kBadPassword;
    } else if (format::hasSignature(header, format::kSignatureProtected)) {
        const bool asking = options.password == "?";
        const int attempts = asking ? kPasswordAttempts : 1;
        bool accepted = false;
        for (int attempt = 0; attempt < attempts && !accepted; ++attempt) {
            if (asking) {
                std::string entered;
                Wiper enteredWiper{entered};
                if (!prompt || !prompt->askPassword(attempt, attempts - 1 - attempt, &entered))
                    break;
                wipe(password);
                password = entered;
                data_->rekey(password);
                if (int rc = readHeader()) return rc;
            }
            std::string_view stored(
                reinterpret_cast<const char*>(header) + format::kOffPasswordCheck,
                format::kPasswordCheckLength);
            accepted = !password.empty() && passwordCheckMatches(stored, passwordCheck(password));
        }
        if (!accepted) return kBadPassword;
    } else {
        return kNotDatabase;
    }

    DataFileVerdict verdict;
    if (int rc = judgeDataFile(*data_, header, &verdict)) {
        // Read-only, a file too short for its count is noticed before its descriptors.
        return options.readOnly && rc == kNotDatabase && verdict.shortFile ? kBadDataFileSize : rc;
    }
    // Repairs wait until every other check of the opening has passed (repairFiles): a file set
    // that is about to be refused must not be changed.
    if (options.readOnly && verdict.repairedCount < verdict.recordCount) return kBadDataFileSize;
    // Read-only, whole records past the count stay where they are and unseen: the caller is told.
    if (options.readOnly &&
        (verdict.length - verdict.dataStart) / verdict.recordSize > verdict.recordCount) {
        pastCount_ = verdict.repair;
        hiddenRecords_ = verdict.repairedCount - verdict.recordCount;
    }
    version_ = verdict.version;
    recordSize_ = verdict.recordSize;
    dataStart_ = verdict.dataStart;
    fields_ = std::move(verdict.fields);
    return 0;
}

namespace {

std::string num(int64_t n) {
    return std::to_string(n);
}

// The RecordIds of records [first, first + count), by magnitude (the deleted mark is a sign).
int readIds(ScrambledFile& data, int64_t dataStart, int32_t recordSize, int64_t first,
            int64_t count, std::vector<int64_t>* ids) {
    constexpr int64_t kChunkBytes = 163840;
    // Only whole records go into a chunk. Records of 100 bytes give 1638 per chunk, or 163800
    // bytes; a record larger than the chunk size is still read, one at a time.
    const int64_t perChunk = std::max<int64_t>(1, kChunkBytes / recordSize);
    std::vector<unsigned char> chunk(size_t(std::min(perChunk, count) * recordSize));
    for (int64_t at = 0; at < count;) {
        const int64_t n = std::min(perChunk, count - at);
        size_t got = 0;
        if (data.read(dataStart + (first + at) * recordSize, chunk.data(), size_t(n * recordSize),
                      &got))
            return kOpenFailed;
        if (got != size_t(n * recordSize)) return kOpenFailed;  // the length was judged before
        for (int64_t i = 0; i < n; ++i) {
            const int64_t id = le::get32(chunk.data() + i * recordSize);
            // The id is widened to 64 bits before its sign is changed, because the smallest 32-bit
            // value has no positive counterpart in 32 bits.
            ids->push_back(id < 0 ? -id : id);
        }
        at += n;
    }
    return 0;
}

// What a record size the descriptors leave open has to show before a repair: the file ends at
// most one record short of its count (a count damaged upwards leaves whole records, a last record
// cut off leaves part of one), and every slot up to there starts with a RecordId that could have
// been given (1 to nextRecordId - 1 by magnitude, ascending, as appends give them). On a refusal
// v holds the reason.
int confirmRecordSize(ScrambledFile& data, DataFileVerdict* v) {
    const int64_t bytes = v->length - v->dataStart;
    const int64_t whole = bytes / v->recordSize, partial = bytes % v->recordSize;
    auto refuse = [&](std::string why) {
        v->code = kNotDatabase;
        v->reason = "record size " + num(v->recordSize) + " " + std::move(why);
        return v->code;
    };
    if (whole + 1 < v->recordCount && partial > 0)
        return refuse("leaves " + num(whole) + " whole records and " + num(partial) +
                      " bytes of another where the header counts " + num(v->recordCount));
    std::vector<int64_t> ids;
    if (readIds(data, v->dataStart, v->recordSize, 0, std::min<int64_t>(whole, v->recordCount),
                &ids))
        return kOpenFailed;
    if (whole < v->recordCount && partial >= format::kRecordIdSize) {
        unsigned char b[format::kRecordIdSize];
        size_t got = 0;
        if (data.read(v->dataStart + whole * v->recordSize, b, sizeof b, &got) || got != sizeof b)
            return kOpenFailed;
        const int64_t id = le::get32(b);
        ids.push_back(id < 0 ? -id : id);
    }
    for (size_t k = 0; k < ids.size(); ++k)
        if (ids[k] < 1 || ids[k] >= v->nextRecordId || (k > 0 && ids[k] <= ids[k - 1]))
            return refuse("puts record " + num(int64_t(k) + 1) +
                          " across the records: it reads RecordId " + num(ids[k]));
    return 0;
}

}  // namespace

int judgeDataFile(ScrambledFile& data, const unsigned char* header, DataFileVerdict* out) {
    DataFileVerdict& v = *out;
    v = DataFileVerdict{};
    auto refuse = [&](std::string why) {
        v.code = kNotDatabase;
        v.reason = std::move(why);
        return v.code;
    };
    auto failed = [&](const char* what) {
        v.code = kOpenFailed;
        v.reason = what;
        return v.code;
    };
    v.version = le::get32(header + format::kOffVersion);
    v.recordCount = le::get32(header + format::kOffRecordCount);
    v.nextRecordId = le::get32(header + format::kOffNextRecordId);
    v.recordSize = le::get32(header + format::kOffRecordSize);
    if (v.recordSize <= 0) return refuse("record size " + num(v.recordSize) + " is not positive");
    if (v.recordCount < 0) return refuse("record count " + num(v.recordCount) + " is negative");
    if (v.nextRecordId < 1) return refuse("next record id " + num(v.nextRecordId) + " is below 1");
    if (v.version > format::kVersion) {
        v.code = kVersionTooNew;
        v.reason = "version " + num(v.version) + " is newer than 65536";
        return v.code;
    }

    if (data.length(&v.length)) return failed("the file length cannot be read");
    unsigned char countBytes[4];
    size_t got = 0;
    if (data.read(format::kOffFieldCount, countBytes, 4, &got)) return failed("read failed");
    if (got != 4) return refuse("the file ends before its field count");
    const int32_t fieldCount = le::get32(countBytes);
    if (fieldCount <= 0) return refuse("field count " + num(fieldCount) + " is not positive");
    v.dataStart = format::dataStart(fieldCount);
    // Descriptors that cannot all be in the file, or that would push the records out of the
    // range the database lock covers (createDatabase never makes such a file), are damage.
    if (v.dataStart > v.length || v.dataStart > Database::kWholeFile)
        return refuse("field count " + num(fieldCount) + " does not fit in the file");
    v.shortFile = (v.length - v.dataStart) / v.recordSize < v.recordCount;

    std::vector<unsigned char> desc(static_cast<size_t>(v.dataStart - format::kDescriptorsStart));
    if (data.read(format::kDescriptorsStart, desc.data(), desc.size(), &got))
        return failed("read failed");
    if (got != desc.size()) return refuse("the descriptors cannot be read whole");

    v.fields.reserve(static_cast<size_t>(fieldCount));
    int64_t covered = format::kRecordIdSize;
    for (int32_t i = 0; i < fieldCount; ++i) {
        const unsigned char* d = desc.data() + static_cast<size_t>(i) * format::kDescriptorSize;
        const std::string where = "field " + num(i + 1);
        const void* zero = std::memchr(d, 0, format::kNameBytes);
        const int32_t type = le::get32(d + format::kDescOffType);
        const int32_t offset = le::get32(d + format::kDescOffOffset);
        const int32_t size = le::get32(d + format::kDescOffSize);
        const int32_t storage = format::storageSize(type, size);
        if (!zero) return refuse(where + ": name has no terminating zero within 17 bytes");
        if (storage <= 0)
            return refuse(where + ": type " + num(type) + " with size " + num(size) +
                          " is no field");
        if (offset < format::kRecordIdSize || int64_t(offset) + storage > v.recordSize)
            return refuse(where + ": bytes " + num(offset) + ".." +
                          num(int64_t(offset) + storage - 1) +
                          " do not lie inside the record after its RecordId");
        FieldDescriptor f;
        f.name.assign(reinterpret_cast<const char*>(d),
                      static_cast<const unsigned char*>(zero) - d);
        f.type = static_cast<FieldType>(type);
        f.offset = offset;
        f.size = storage;
        v.fields.push_back(std::move(f));
        covered += storage;
    }
    std::vector<std::pair<int32_t, int32_t>> spans;
    for (const FieldDescriptor& f : v.fields)
        spans.emplace_back(f.offset, f.offset + f.size);
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i)
        if (spans[i].first < spans[i - 1].second)
            return refuse("two fields share bytes " + num(spans[i].first) + ".." +
                          num(std::min(spans[i].second, spans[i - 1].second) - 1));
    // The fields do not overlap and lie inside the record, so equal sums mean they tile it and
    // pin the record size. Bytes no field covers (a gap, padding at the end) are legal; then only
    // the records themselves can confirm the size, before a repair cuts anything (below).
    const bool tiled = covered == v.recordSize;

    // The count against the length. Whole records after the count are judged by their
    // RecordIds: an append writes its record before the count and the next id, a removal writes
    // the count before it cuts the file.
    const int64_t whole = (v.length - v.dataStart) / v.recordSize;
    v.repairedCount = v.recordCount;
    std::vector<int64_t> counted, tail;
    if (whole < v.recordCount) {
        v.repairedCount = static_cast<int32_t>(whole);
        v.repair = "the file holds " + num(whole) + " whole records, the header counts " +
                   num(v.recordCount) + ": the count is lowered to " + num(whole);
    } else if (whole > v.recordCount) {
        if (readIds(data, v.dataStart, v.recordSize, v.recordCount, whole - v.recordCount, &tail))
            return failed("read failed");
        const bool allNew =
            std::all_of(tail.begin(), tail.end(), [&](int64_t id) { return id >= v.nextRecordId; });
        bool copies = false;
        if (!allNew) {
            if (readIds(data, v.dataStart, v.recordSize, 0, v.recordCount, &counted))
                return failed("read failed");
            std::vector<int64_t> sorted = counted;
            std::sort(sorted.begin(), sorted.end());
            copies = std::any_of(tail.begin(), tail.end(), [&](int64_t id) {
                return std::binary_search(sorted.begin(), sorted.end(), id);
            });
        }
        const std::string uncounted = num(whole - v.recordCount) + " whole records after the " +
                                      num(v.recordCount) + " counted ones";
        if (allNew) {
            v.repair = uncounted + " were never counted (an unfinished append): they are cut off";
        } else if (copies) {
            v.repair = uncounted + " repeat counted ones (an unfinished removal): they are cut off";
        } else {
            int64_t k = 0;
            while (k < int64_t(tail.size()) && tail[k] > 0 && tail[k] < v.nextRecordId)
                ++k;
            v.repairedCount = static_cast<int32_t>(v.recordCount + k);
            v.repair = uncounted +
                       " are records of their own (a removal or emptying stopped "
                       "before the file was cut, or a damaged count): the count is "
                       "raised to " +
                       num(v.repairedCount);
            counted.insert(counted.end(), tail.begin(), tail.begin() + k);
        }
    }
    v.repairedLength = v.dataStart + int64_t(v.repairedCount) * v.recordSize;
    if (v.repairedLength != v.length && v.repair.empty())
        v.repair = num(v.length - v.repairedLength) +
                   " bytes of a partial record after the last one are cut off";

    // A record size the descriptors do not pin must show in the RecordIds before the count is
    // lowered or anything is cut: a damaged size puts the slots across the records, and the
    // repair would cut the file to what it reads as whole records.
    if (!tiled && v.needsRepair())
        if (int rc = confirmRecordSize(data, &v))
            return rc == kOpenFailed ? failed("read failed") : rc;

    // Ids only grow, so the last record holds the greatest; the next id must be above it.
    if (v.repairedCount > 0) {
        int64_t last = 0;
        if (!counted.empty() && int64_t(counted.size()) == v.repairedCount) {
            last = counted.back();
        } else {
            std::vector<int64_t> one;
            if (readIds(data, v.dataStart, v.recordSize, v.repairedCount - 1, 1, &one))
                return failed("read failed");
            last = one[0];
        }
        if (last >= v.nextRecordId)
            return refuse("next record id " + num(v.nextRecordId) +
                          " is not above the last record's id " + num(last));
    }
    return 0;
}

namespace {

// The repair judgeDataFile planned, made once the whole file set has been accepted.
int repairDataFile(ScrambledFile& data) {
    // The file is judged afresh from its own header, so the repair rests on what is there now and
    // no verdict has to be kept from the earlier check.
    unsigned char header[format::kHeaderSize];
    size_t got = 0;
    if (data.read(0, header, sizeof header, &got) || got != sizeof header) return kOpenFailed;
    DataFileVerdict v;
    if (int rc = judgeDataFile(data, header, &v)) return rc;
    // The count is written before the length. If the work stops in between, the surplus bytes are
    // still there for the next read-write opening to find and cut.
    if (v.repairedCount != v.recordCount) {
        unsigned char b[4];
        le::put32(b, v.repairedCount);
        if (data.write(format::kOffRecordCount, b, 4)) return kOpenFailed;
    }
    if (v.repairedLength != v.length && data.setLength(v.repairedLength)) return kOpenFailed;
    return 0;
}

// The auxiliary header against the file. A read-write open counts every whole block the file
// holds (a count that is too low would hand out a live block as a new one) and lowers freeCount
// to the free list's length (what a kill during a shrink leaves); the list itself must hold only
// free blocks inside the file and no more than freeCount of them.
struct AuxVerdict {
    int32_t blockCount = 0, freeCount = 0;  // as the header says
    int32_t newBlockCount = 0, newFreeCount = 0;
};

// This only reads and fills the verdict. Read-only, the header's counts are taken as they stand
// and the free list is not walked; read-write, the new counts may differ from the header's and
// repairAuxFile writes them.
int judgeAuxFile(ScrambledFile& aux, int32_t version, bool readOnly, AuxVerdict* v) {
    unsigned char h[format::kAuxHeaderUsed];
    size_t got = 0;
    if (aux.read(0, h, sizeof h, &got) || got != sizeof h) return kAuxReadFailed;
    if (!format::hasSignature(h, format::kAuxSignature)) return kAuxReadFailed;
    v->blockCount = le::get32(h + format::kAuxOffBlockCount);
    v->freeCount = le::get32(h + format::kAuxOffFreeCount);
    const int32_t freeHead = le::get32(h + format::kAuxOffFreeHead);
    int64_t length = 0;
    if (aux.length(&length)) return kAuxReadFailed;
    // A partial block at the end does not count, and the cap keeps the result within the 32-bit
    // block numbers used in the file.
    const int64_t wholeBlocks = std::min<int64_t>(length / format::kAuxBlockSize, INT32_MAX);
    int32_t count = v->blockCount;
    // With 8 blocks in the header and 10 whole blocks in the file, a read-write opening goes on
    // with 10; with only 6 in the file it goes on with 6. A read-only opening keeps 8 and refuses
    // the file that holds 6.
    if (!readOnly && wholeBlocks >= 1) count = static_cast<int32_t>(wholeBlocks);
    // Block 0 is the header and can never be free, so freeCount has to stay below the count. For
    // the same reason a freeHead of 0 can stand for an empty list.
    if (v->blockCount < 1 || count < 1 || v->freeCount < 0 || v->freeCount >= count ||
        freeHead < 0 || freeHead >= count)
        return kAuxReadFailed;
    if (le::get32(h + format::kAuxOffVersion) != version) return kAuxVersionMismatch;
    if (wholeBlocks < v->blockCount) {
        if (readOnly) return kBadAuxFile;
        // Without its header block whole the file is no auxiliary file.
        if (wholeBlocks < 1) return kAuxReadFailed;
    }
    v->newBlockCount = count;
    v->newFreeCount = v->freeCount;
    if (readOnly) return 0;
    int32_t listed = 0;
    // The walk stops with an error once it has seen freeCount blocks and still has another to
    // visit, so a list that loops back on itself cannot run forever. A list that ends early is
    // accepted: with a freeCount of 3 and two blocks listed, newFreeCount becomes 2.
    for (int32_t b = freeHead; b != 0; ++listed) {
        unsigned char head[12];
        if (listed >= v->freeCount || b < 1 || b >= count) return kAuxReadFailed;
        if (aux.read(int64_t(b) * format::kAuxBlockSize, head, sizeof head, &got) ||
            got != sizeof head)
            return kAuxReadFailed;
        if (le::get32(head + 8) != 0) return kAuxReadFailed;  // the list runs into a value
        b = le::get32(head + 4);
    }
    v->newFreeCount = listed;
    return 0;
}

// The file is judged again because its lock was given up after openAuxFile. Nothing is written if
// both counts already agree.
int repairAuxFile(ScrambledFile& aux, int32_t version) {
    AuxVerdict v;
    if (int rc = judgeAuxFile(aux, version, false, &v)) return rc;
    if (v.newBlockCount == v.blockCount && v.newFreeCount == v.freeCount) return 0;
    unsigned char b[8];
    le::put32(b, v.newBlockCount);
    le::put32(b + 4, v.newFreeCount);
    // One write covers both counts, which relies on the free count following the block count
    // directly in the header. The head of the free list is left as it is.
    return aux.write(format::kAuxOffBlockCount, b, sizeof b) ? kOpenFailed : 0;
}

}  // namespace

int Database::openAuxFile(const std::string& password) {
    std::unique_ptr<File> raw;
    if (openWithRetry(paths::auxFilePath(path_), readOnly_, shareMode_, &raw))
        return kAuxReadFailed;
    if (journal_) raw = journal_->wrap(std::move(raw), paths::auxFilePath(path_));
    raw->watchLocks(lockWatcher());
    aux_ = std::make_unique<ScrambledFile>(std::move(raw), password);
    WholeFileLock whole;
    if (usesLocks(shareMode_)) {
        if (int rc = lockWithRetry(aux_->file(), 0, kWholeFile)) return rc;
        whole.file = aux_.get();
    }
    AuxVerdict verdict;
    if (int rc = judgeAuxFile(*aux_, version_, readOnly_, &verdict)) return rc;
    if (int rc = judgeLastRecordRefs(verdict.newBlockCount)) return rc;
    return whole.release();
}

// A descriptor whose type code was damaged into ByteSet keeps its size (an Int or Unsigned32
// field), so the layout cannot tell; its values then name blocks at random. The last record's
// references are looked at: each must be empty or the first block of a chain inside the file.
int Database::judgeLastRecordRefs(int32_t blockCount) {
    unsigned char countBytes[4];
    size_t got = 0;
    if (data_->read(format::kOffRecordCount, countBytes, 4, &got) || got != 4) return kOpenFailed;
    int64_t length = 0;
    if (data_->length(&length)) return kOpenFailed;
    // The repair has not been made yet, so the header may count more records than the file holds.
    // With 10 counted and 7 whole ones present, the record at index 6 is examined.
    const int64_t count =
        std::min<int64_t>(le::get32(countBytes), (length - dataStart_) / recordSize_);
    if (count <= 0) return 0;
    std::vector<unsigned char> record(static_cast<size_t>(recordSize_));
    if (data_->read(dataStart_ + (count - 1) * recordSize_, record.data(), record.size(), &got) ||
        got != record.size())
        return kOpenFailed;
    for (const FieldDescriptor& f : fields_) {
        if (!format::isAuxType(f.type)) continue;
        const int32_t ref = le::get32(record.data() + f.offset);
        if (ref == 0) continue;
        unsigned char head[12];
        // Besides lying inside the file, the block must have 0 in its first word and 1 to 500 in
        // its third. A block on the free list has 0 in the third word, so a reference to a free
        // block is refused as well.
        if (ref < 0 || ref >= blockCount ||
            aux_->read(int64_t(ref) * format::kAuxBlockSize, head, sizeof head, &got) ||
            got != sizeof head || le::get32(head) != 0 || le::get32(head + 8) < 1 ||
            le::get32(head + 8) > 500)
            return kNotDatabase;
    }
    return 0;
}

void Database::close() {
    // An operation left open (a database lock never released) ends before its locks go.
    // Closing tells of no failure (database.h): what is not released here goes with the files.
    while (journal_ && journal_->depth() > 0)
        (void)journal_->end();
    // One more try at putting back what a failed operation wrote; else its journal stays for the
    // next opener.
    if (journal_) (void)journal_->retryStuck();
    if (data_) {
        if (dbLockNesting_ == 0) {
            for (const PositionLock& p : positionLocks_)
                (void)data_->unlock(p.position, 1);
        } else {
            for (const auto& r : dbLockRanges_)
                (void)data_->unlock(r.first, r.second);
        }
    }
    indexes_.close();
    aux_.reset();
    data_.reset();
    journal_.reset();
    look_.reset();
    path_.clear();
    realPath_.clear();
    name_.clear();
    alias_.clear();
    recordSize_ = 0;
    version_ = 0;
    dataStart_ = 0;
    readOnly_ = false;
    shareMode_ = ShareMode::DenyNone;
    fields_.clear();
    pastCount_.clear();
    hiddenRecords_ = 0;
    dbLockNesting_ = 0;
    dbLockRanges_.clear();
    positionLocks_.clear();
    currentRecord = 0;
}

// --- locks ---

int Database::lockPosition(int64_t position) {
    if (!data_) return kNotOpen;
    if (dbLockNesting_ > 0) return 0;
    for (PositionLock& p : positionLocks_) {
        if (p.position == position) {
            // Locking the same position three times leaves extra at 2, and it then takes three
            // unlocks to free the byte.
            ++p.extra;
            return 0;
        }
    }
    if (position < 0) return kLockFailed;
    if (int rc = lockWithRetry(data_->file(), position, 1)) return rc;
    positionLocks_.push_back({position, 0});
    return 0;
}

// This is the mirror of lockPosition: repeats are counted down first, and the last call releases
// the byte. A position that is not held gives kUnlockFailed, except under a database lock, where
// the call does nothing and succeeds.
int Database::unlockPosition(int64_t position) {
    if (!data_) return kNotOpen;
    if (dbLockNesting_ > 0) return 0;
    for (size_t i = 0; i < positionLocks_.size(); ++i) {
        if (positionLocks_[i].position != position) continue;
        if (positionLocks_[i].extra > 0) {
            --positionLocks_[i].extra;
            return 0;
        }
        // The entry goes before the unlock is tried, so the position counts as not held even if
        // the unlock reports an error.
        positionLocks_.erase(positionLocks_.begin() + static_cast<std::ptrdiff_t>(i));
        return data_->unlock(position, 1);
    }
    return kUnlockFailed;
}

int Database::lockRecord(int record) {
    if (!data_) return kNotOpen;
    if (record < 0) return kLockFailed;
    // A record is locked through its first byte alone, and numbering starts at 0. With data
    // starting at 500 and records of 100 bytes, record 3 is byte 800. The number is not compared
    // with the record count.
    return lockPosition(dataStart_ + int64_t(record) * recordSize_);
}

int Database::unlockRecord(int record) {
    if (!data_) return kNotOpen;
    if (record < 0) return kUnlockFailed;
    return unlockPosition(dataStart_ + int64_t(record) * recordSize_);
}

std::vector<std::pair<int64_t, int64_t>> Database::unheldRanges(int64_t also) const {
    std::vector<int64_t> held;
    for (const PositionLock& p : positionLocks_)
        if (p.position >= 0 && p.position < kWholeFile) held.push_back(p.position);
    if (also >= 0 && also < kWholeFile) held.push_back(also);
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    std::vector<std::pair<int64_t, int64_t>> ranges;
    int64_t start = 0;
    for (int64_t h : held) {
        if (h > start) ranges.emplace_back(start, h - start);
        start = h + 1;
    }
    if (start < kWholeFile) ranges.emplace_back(start, kWholeFile - start);
    return ranges;
}

// The page says that an operation of another open may be in flight. When every such operation is
// a live writer's, the lock just taken is all this one needs (that writer's locks keep it out of
// what the operation changes). When a writer is gone, its journal is recovered first, under the
// database lock: an operation of this open that has not begun lets its new lock go meanwhile (so
// two opens doing this at once wait for nobody), takes it again and looks once more; one inside
// its operation keeps what it holds.
int Database::lookSlowly(File& file, int64_t offset, int64_t length) {
    look_->settling = true;
    int rc = 0;
    for (int round = 0; round < 16; ++round) {
        const JournalWatch::Probe probe = look_->watch->probe();
        if (!probe.dead && !probe.unsure) break;
        const bool letGo = !journal_ || journal_->depth() == 0;
        const bool dataByte = &file == &data_->file() && length == 1;
        if (letGo) (void)file.unlock(offset, length);  // taken again below, whatever happens
        rc = recoverBeside(!letGo && dataByte ? offset : -1);
        look_->watch->settled(probe, rc == 0);
        if (letGo) {
            const int again = lockWithRetry(file, offset, length);
            if (rc == 0) rc = again;
            if (rc && again == 0) (void)file.unlock(offset, length);  // rc is reported
        } else if (rc) {
            (void)file.unlock(offset, length);  // rc is reported
        }
        if (rc || probe.unsure || !letGo || look_->watch->quiet()) break;
    }
    look_->settling = false;
    return rc;
}

int Database::recoverBeside(int64_t also) {
    const std::vector<std::pair<int64_t, int64_t>> ranges = unheldRanges(also);
    size_t taken = 0;
    int rc = 0;
    for (; taken < ranges.size(); ++taken)
        if ((rc = lockWithRetry(data_->file(), ranges[taken].first, ranges[taken].second))) break;
    if (rc == 0) rc = recoverJournals(realPath_, readOnly_);
    for (size_t k = 0; k < taken; ++k)
        (void)data_->unlock(ranges[k].first, ranges[k].second);  // rc is reported
    return rc;
}

int Database::lockDatabase() {
    if (!data_) return kNotOpen;
    // A database-lock hold is one operation: an import's batch with its memos, a removal with
    // the index rebuild after it, all or nothing together.
    if (dbLockNesting_++ > 0) {
        if (journal_) journal_->begin(true);
        return 0;
    }
    std::vector<std::pair<int64_t, int64_t>> ranges = unheldRanges(-1);
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (int rc = lockWithRetry(data_->file(), ranges[i].first, ranges[i].second)) {
            for (size_t k = 0; k < i; ++k)
                (void)data_->unlock(ranges[k].first, ranges[k].second);  // rc is reported
            dbLockNesting_ = 0;
            return rc;
        }
    }
    dbLockRanges_ = std::move(ranges);
    // A writer that died since this open began may have left an operation half done that this
    // one would build on (a removal that moved records and did not lower the count): under the
    // database lock no live writer is inside an operation, so its journal is recovered first.
    if (int rc = recoverJournals(realPath_, readOnly_)) {
        for (const auto& r : dbLockRanges_)
            (void)data_->unlock(r.first, r.second);  // rc is reported
        dbLockRanges_.clear();
        dbLockNesting_ = 0;
        return rc;
    }
    if (journal_) {
        journal_->begin(true);
        journal_->setExclusive(true);
    }
    return 0;
}

int Database::unlockDatabaseAfter(int rc) {
    if (rc && journal_) journal_->fail(rc);
    const int urc = unlockDatabase();
    return rc ? rc : urc;
}

int Database::landHeldOperation() {
    if (!journal_ || journal_->depth() != 1) return 0;
    const int rc = journal_->end();
    journal_->begin(true);
    return rc;
}

int Database::unlockDatabase() {
    if (!data_) return kNotOpen;
    const int floor = usesLocks(shareMode_) ? 0 : 1;  // modes without locks start at 1
    if (dbLockNesting_ <= floor) return kUnlockFailed;
    const int ended = journal_ ? journal_->end() : 0;  // before another writer may come in
    if (--dbLockNesting_ > 0) return ended;
    int rc = ended;
    if (journal_) journal_->setExclusive(false);
    for (const auto& r : dbLockRanges_)
        if (int u = data_->unlock(r.first, r.second); rc == 0) rc = u;
    dbLockRanges_.clear();
    return rc;
}

// --- making a database ---

namespace {

// Whether the file at path holds exactly `bytes`, and nothing more.
bool fileHolds(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::unique_ptr<File> f;
    if (File::open(path, true, ShareMode::DenyNone, &f) != 0) return false;
    int64_t length = 0;
    if (f->length(&length) != 0 || length != int64_t(bytes.size())) return false;
    std::vector<unsigned char> held(bytes.size());
    size_t got = 0;
    return f->read(0, held.data(), held.size(), &got) == 0 && got == held.size() && held == bytes;
}

int makeDatabase(const std::string& path, const std::vector<FieldSpec>& fields,
                 const std::string& password) {
    if (fields.empty()) return kBadFieldCount;
    // Descriptors and records must stay inside the range the 32-bit header can describe.
    const int64_t maxFields =
        (Database::kWholeFile - format::kDescriptorsStart) / (format::kDescriptorSize + 1);
    if (static_cast<int64_t>(fields.size()) > maxFields) return kBadFieldCount;
    const int32_t n = static_cast<int32_t>(fields.size());
    const int64_t dataStart = format::dataStart(n);

    int64_t recordSize = format::kRecordIdSize;
    bool needsAux = false;
    for (const FieldSpec& f : fields) {
        int32_t type = static_cast<int32_t>(f.type);
        if (type < 1 || type > 12) return kBadFieldType;
        size_t chars = 0;
        if (!platform::gbk::isValidName(f.name, &chars) || chars >= 16 ||
            f.name.size() > format::kMaxNameLength)
            return kBadFieldName;
        if (f.type == FieldType::Text && f.size <= 0) return kBadFieldSize;
        recordSize += format::storageSize(type, f.size);
        if (dataStart + recordSize > Database::kWholeFile) return kBadFieldSize;
        needsAux = needsAux || format::isAuxType(static_cast<FieldType>(type));
    }
    for (size_t i = 0; i < fields.size(); ++i)
        for (size_t k = 0; k < i; ++k)
            if (platform::gbk::equalsNoCase(fields[i].name, fields[k].name))
                return kDuplicateFieldName;

    std::vector<unsigned char> image(static_cast<size_t>(dataStart), 0);
    std::memcpy(image.data(),
                password.empty() ? format::kSignaturePlain : format::kSignatureProtected, 4);
    le::put32(&image[format::kOffVersion], format::kVersion);
    le::put32(&image[format::kOffRecordCount], 0);
    le::put32(&image[format::kOffNextRecordId], 1);
    le::put32(&image[format::kOffRecordSize], static_cast<int32_t>(recordSize));
    if (!password.empty()) {
        std::string check = passwordCheck(password);
        std::memcpy(&image[format::kOffPasswordCheck], check.data(), check.size());
    }
    le::put32(&image[format::kOffFieldCount], n);
    int32_t offset = format::kRecordIdSize;
    for (int32_t i = 0; i < n; ++i) {
        const FieldSpec& f = fields[static_cast<size_t>(i)];
        unsigned char* d = &image[static_cast<size_t>(format::kDescriptorsStart) +
                                  static_cast<size_t>(i) * format::kDescriptorSize];
        std::memcpy(d, f.name.data(), f.name.size());
        int32_t type = static_cast<int32_t>(f.type);
        int32_t storage = format::storageSize(type, f.size);
        le::put32(d + format::kDescOffType, type);
        le::put32(d + format::kDescOffOffset, offset);
        le::put32(d + format::kDescOffSize, storage);
        offset += storage;
    }

    const std::string dataPath = paths::dataFilePath(path);
    const std::string auxPath = paths::auxFilePath(dataPath);
    // The files are made whole under names of their own and then take theirs, the data file's
    // last: a kill leaves no file set at all, or a whole one (or, between the two, an empty
    // auxiliary file that the next creation takes over). An existing data file is never touched.
    if (::access(dataPath.c_str(), F_OK) == 0) {
        std::unique_ptr<File> none;
        return File::create(dataPath, &none);  // refused, with the file failure saying why
    }
    std::vector<unsigned char> block;
    if (needsAux) {
        block.assign(static_cast<size_t>(format::kAuxBlockSize), 0);
        std::memcpy(block.data(), format::kAuxSignature, 4);
        le::put32(&block[format::kAuxOffVersion], format::kVersion);
        le::put32(&block[format::kAuxOffBlockCount], 1);
        le::put32(&block[format::kAuxOffFreeCount], 0);
        le::put32(&block[format::kAuxOffFreeHead], 0);
    }
    const std::string dataTemp = File::stagingName(dataPath);
    const std::string auxTemp = needsAux ? File::stagingName(auxPath) : std::string();
    std::vector<std::string> made;
    auto discardMade = [&] {
        for (const std::string& p : made)
            File::discard(p);
    };
    auto makeWhole = [&](const std::string& target, const std::string& temp,
                         const std::vector<unsigned char>& bytes,
                         std::vector<unsigned char>* stored) {
        std::unique_ptr<File> raw;
        if (int rc = File::create(temp, &raw)) {
            attributeFileFailure(target);
            return rc;
        }
        made.push_back(temp);
        ScrambledFile file(std::move(raw), password);
        if (int rc = file.write(0, bytes.data(), bytes.size())) return rc;
        if (stored) {
            stored->resize(bytes.size());
            size_t got = 0;
            if (int rc = file.file().read(0, stored->data(), stored->size(), &got)) return rc;
            stored->resize(got);
        }
        return syncWrites() ? file.file().sync() : 0;
    };
    std::vector<unsigned char> auxBytes;
    int rc = makeWhole(dataPath, dataTemp, image, nullptr);
    if (rc == 0 && needsAux) rc = makeWhole(auxPath, auxTemp, block, &auxBytes);
    if (rc == 0 && needsAux) {
        rc = File::rename(auxTemp, auxPath, false);
        // An auxiliary file left by a creation killed before its data file took its name holds
        // exactly these bytes: nothing is lost by taking its place. Any other stays, and is named.
        if (rc == kCreateFailed)
            rc = fileHolds(auxPath, auxBytes) ? File::rename(auxTemp, auxPath, true)
                                              : File::rename(auxTemp, auxPath, false);
        if (rc == 0) made[1] = auxPath;
    }
    if (rc == 0) rc = File::rename(dataTemp, dataPath, false);
    if (rc) {
        discardMade();
        return rc;
    }
    return syncWrites() ? File::syncFolderOf(dataPath) : 0;
}

}  // namespace

// Success leaves finished files that are closed again, since the file objects end with
// makeDatabase. To use the database, the caller has to open it separately.
int createDatabase(const std::string& path, const std::vector<FieldSpec>& fields,
                   const std::string& password) {
    try {
        return makeDatabase(path, fields, password);
    } catch (const std::bad_alloc&) {
        return kCreateFailed;
    }
}

}  // namespace engine
