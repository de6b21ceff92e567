// Opening, checking, locking and closing a database file set, and making a new one.
#include "engine/database.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/data_format.h"
#include "engine/errors.h"
#include "engine/file.h"
#include "engine/password_check.h"
#include "engine/paths.h"
#include "engine/scrambled_file.h"
#include "platform/gbk.h"
#include "platform/text.h"

namespace engine {

namespace {

constexpr int kPasswordAttempts = 3;
constexpr size_t kMaxIndexFiles = 10;

// Share modes 1, 3 and every value outside 0..3 keep all other openers out, so byte-range locks
// would protect against nobody.
bool usesLocks(ShareMode mode) {
    int m = static_cast<int>(mode);
    return m == 0 || m == 2;
}

// Keeps a password copy from outliving the call in readable memory.
struct Wiper {
    std::string& secret;
    ~Wiper() { wipe(secret); }
};

// Releases the whole-file lock of an opening on every way out, before the files close.
struct WholeFileLock {
    ScrambledFile* file = nullptr;
    int release() {
        if (!file) return 0;
        int rc = file->unlock(0, Database::kWholeFile);
        file = nullptr;
        return rc;
    }
    ~WholeFileLock() { release(); }
};

}  // namespace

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
int Database::fieldCount() const {
    return static_cast<int>(fields_.size());
}

const FieldDescriptor* Database::fieldDescriptor(int i) const {
    if (!data_ || i < 0 || i >= fieldCount()) return nullptr;
    return &fields_[static_cast<size_t>(i)];
}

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
        name_ = std::move(fresh.name_);
        alias_ = std::move(fresh.alias_);
        recordSize_ = fresh.recordSize_;
        version_ = fresh.version_;
        dataStart_ = fresh.dataStart_;
        readOnly_ = fresh.readOnly_;
        shareMode_ = fresh.shareMode_;
        fields_ = std::move(fresh.fields_);
        data_ = std::move(fresh.data_);
        aux_ = std::move(fresh.aux_);
        indexes_ = std::move(fresh.indexes_);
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
    data_ = std::make_unique<ScrambledFile>(std::move(raw), password);
    path_ = path;
    name_ = platform::utf8ToGbk(paths::baseName(path));
    alias_ = options.alias;
    readOnly_ = options.readOnly;
    shareMode_ = options.shareMode;
    const bool locking = usesLocks(shareMode_);
    dbLockNesting_ = locking ? 0 : 1;

    WholeFileLock whole;
    if (locking) {
        if (int rc = lockWithRetry(data_->file(), 0, kWholeFile)) return rc;
        whole.file = data_.get();
    }
    if (int rc = checkDataFile(options, prompt, password)) return rc;

    if (std::any_of(fields_.begin(), fields_.end(),
                    [](const FieldDescriptor& f) { return format::isAuxType(f.type); }))
        if (int rc = openAuxFile(password)) return rc;

    size_t named = std::count_if(options.indexFiles.begin(), options.indexFiles.end(),
                                 [](const std::string& n) { return !n.empty(); });
    if (named > kMaxIndexFiles) return kTooManyIndexes;
    if (int rc = indexes_.open(*this, options.indexFiles)) return rc;

    if (int rc = whole.release()) return rc;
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

    int32_t version = le::get32(header + format::kOffVersion);
    int32_t recordCount = le::get32(header + format::kOffRecordCount);
    int32_t nextId = le::get32(header + format::kOffNextRecordId);
    int32_t recordSize = le::get32(header + format::kOffRecordSize);
    if (recordSize <= 0 || recordCount < 0 || nextId < 1) return kNotDatabase;
    if (version > format::kVersion) return kVersionTooNew;

    int64_t length = 0;
    if (data_->length(&length)) return kOpenFailed;
    unsigned char countBytes[4];
    size_t got = 0;
    if (data_->read(format::kOffFieldCount, countBytes, 4, &got)) return kOpenFailed;
    if (got != 4) return kNotDatabase;
    int32_t fieldCount = le::get32(countBytes);
    if (fieldCount <= 0) return kNotDatabase;
    const int64_t dataStart = format::dataStart(fieldCount);
    // Descriptors that cannot all be in the file, or that would push the records out of the
    // range the database lock covers (createDatabase never makes such a file), are damage.
    if (dataStart > length || dataStart > kWholeFile) return kNotDatabase;

    std::vector<unsigned char> desc(static_cast<size_t>(dataStart - format::kDescriptorsStart));
    if (data_->read(format::kDescriptorsStart, desc.data(), desc.size(), &got)) return kOpenFailed;
    if (got != desc.size()) return kNotDatabase;

    // The descriptors are judged before anything is repaired: a file that is about to be refused
    // must not be cut.
    std::vector<FieldDescriptor> fields;
    fields.reserve(static_cast<size_t>(fieldCount));
    bool valid = true;
    for (int32_t i = 0; i < fieldCount && valid; ++i) {
        const unsigned char* d = desc.data() + static_cast<size_t>(i) * format::kDescriptorSize;
        const void* zero = std::memchr(d, 0, format::kNameBytes);
        int32_t type = le::get32(d + format::kDescOffType);
        int32_t offset = le::get32(d + format::kDescOffOffset);
        int32_t size = le::get32(d + format::kDescOffSize);
        int32_t storage = format::storageSize(type, size);
        valid = zero != nullptr && offset >= 0 && storage > 0 && offset >= format::kRecordIdSize &&
                int64_t(offset) + storage <= recordSize;
        if (!valid) break;
        FieldDescriptor f;
        f.name.assign(reinterpret_cast<const char*>(d),
                      static_cast<const unsigned char*>(zero) - d);
        f.type = static_cast<FieldType>(type);
        f.offset = offset;
        f.size = storage;
        fields.push_back(std::move(f));
    }
    if (valid) {
        std::vector<std::pair<int32_t, int32_t>> spans;
        for (const FieldDescriptor& f : fields)
            spans.emplace_back(f.offset, f.offset + f.size);
        std::sort(spans.begin(), spans.end());
        for (size_t i = 1; i < spans.size() && valid; ++i)
            valid = spans[i].first >= spans[i - 1].second;
    }

    int64_t wholeSlots = (length - dataStart) / recordSize;
    if (wholeSlots < recordCount) {
        if (options.readOnly) return kBadDataFileSize;
        if (!valid) return kNotDatabase;
        recordCount = static_cast<int32_t>(wholeSlots);
        unsigned char b[4];
        le::put32(b, recordCount);
        if (data_->write(format::kOffRecordCount, b, 4)) return kOpenFailed;
    }
    if (!valid) return kNotDatabase;
    const int64_t consistent = dataStart + int64_t(recordCount) * recordSize;
    if (!options.readOnly && length != consistent && data_->setLength(consistent))
        return kOpenFailed;

    version_ = version;
    recordSize_ = recordSize;
    dataStart_ = dataStart;
    fields_ = std::move(fields);
    return 0;
}

int Database::openAuxFile(const std::string& password) {
    std::unique_ptr<File> raw;
    if (openWithRetry(paths::auxFilePath(path_), readOnly_, shareMode_, &raw))
        return kAuxReadFailed;
    aux_ = std::make_unique<ScrambledFile>(std::move(raw), password);
    WholeFileLock whole;
    if (usesLocks(shareMode_)) {
        if (int rc = lockWithRetry(aux_->file(), 0, kWholeFile)) return rc;
        whole.file = aux_.get();
    }
    unsigned char h[format::kAuxHeaderUsed];
    size_t got = 0;
    if (aux_->read(0, h, sizeof h, &got) || got != sizeof h) return kAuxReadFailed;
    int32_t blockCount = le::get32(h + format::kAuxOffBlockCount);
    int32_t freeCount = le::get32(h + format::kAuxOffFreeCount);
    int32_t freeHead = le::get32(h + format::kAuxOffFreeHead);
    if (!format::hasSignature(h, format::kAuxSignature) || blockCount < 1 || freeCount < 0 ||
        freeCount >= blockCount || freeHead < 0 || freeHead >= blockCount)
        return kAuxReadFailed;
    if (le::get32(h + format::kAuxOffVersion) != version_) return kAuxVersionMismatch;
    int64_t length = 0;
    if (aux_->length(&length)) return kAuxReadFailed;
    int64_t wholeBlocks = length / format::kAuxBlockSize;
    if (wholeBlocks < blockCount) {
        if (readOnly_) return kBadAuxFile;
        // Without its header block whole the file is no auxiliary file; lowering the count to 0
        // would only write an invalid header.
        if (wholeBlocks < 1) return kAuxReadFailed;
        unsigned char b[4];
        le::put32(b, static_cast<int32_t>(wholeBlocks));
        if (aux_->write(format::kAuxOffBlockCount, b, 4)) return kOpenFailed;
    }
    return whole.release();
}

void Database::close() {
    if (data_) {
        if (dbLockNesting_ == 0) {
            for (const PositionLock& p : positionLocks_)
                data_->unlock(p.position, 1);
        } else {
            for (const auto& r : dbLockRanges_)
                data_->unlock(r.first, r.second);
        }
    }
    indexes_.close();
    aux_.reset();
    data_.reset();
    path_.clear();
    name_.clear();
    alias_.clear();
    recordSize_ = 0;
    version_ = 0;
    dataStart_ = 0;
    readOnly_ = false;
    shareMode_ = ShareMode::DenyNone;
    fields_.clear();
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
            ++p.extra;
            return 0;
        }
    }
    if (position < 0) return kLockFailed;
    if (int rc = lockWithRetry(data_->file(), position, 1)) return rc;
    positionLocks_.push_back({position, 0});
    return 0;
}

int Database::unlockPosition(int64_t position) {
    if (!data_) return kNotOpen;
    if (dbLockNesting_ > 0) return 0;
    for (size_t i = 0; i < positionLocks_.size(); ++i) {
        if (positionLocks_[i].position != position) continue;
        if (positionLocks_[i].extra > 0) {
            --positionLocks_[i].extra;
            return 0;
        }
        positionLocks_.erase(positionLocks_.begin() + static_cast<std::ptrdiff_t>(i));
        return data_->unlock(position, 1);
    }
    return kUnlockFailed;
}

int Database::lockRecord(int record) {
    if (!data_) return kNotOpen;
    if (record < 0) return kLockFailed;
    return lockPosition(dataStart_ + int64_t(record) * recordSize_);
}

int Database::unlockRecord(int record) {
    if (!data_) return kNotOpen;
    if (record < 0) return kUnlockFailed;
    return unlockPosition(dataStart_ + int64_t(record) * recordSize_);
}

int Database::lockDatabase() {
    if (!data_) return kNotOpen;
    if (dbLockNesting_++ > 0) return 0;
    // Every byte of the whole-file range except the positions this object holds already: OFD
    // locks of one open never conflict with each other, but taking the range over a held byte
    // and releasing it later would also release that position lock.
    std::vector<int64_t> held;
    for (const PositionLock& p : positionLocks_)
        if (p.position >= 0 && p.position < kWholeFile) held.push_back(p.position);
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    std::vector<std::pair<int64_t, int64_t>> ranges;
    int64_t start = 0;
    for (int64_t h : held) {
        if (h > start) ranges.emplace_back(start, h - start);
        start = h + 1;
    }
    if (start < kWholeFile) ranges.emplace_back(start, kWholeFile - start);
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (int rc = lockWithRetry(data_->file(), ranges[i].first, ranges[i].second)) {
            for (size_t k = 0; k < i; ++k)
                data_->unlock(ranges[k].first, ranges[k].second);
            dbLockNesting_ = 0;
            return rc;
        }
    }
    dbLockRanges_ = std::move(ranges);
    return 0;
}

int Database::unlockDatabase() {
    if (!data_) return kNotOpen;
    const int floor = usesLocks(shareMode_) ? 0 : 1;  // modes without locks start at 1
    if (dbLockNesting_ <= floor) return kUnlockFailed;
    if (--dbLockNesting_ > 0) return 0;
    for (const auto& r : dbLockRanges_)
        data_->unlock(r.first, r.second);
    dbLockRanges_.clear();
    return 0;
}

// --- making a database ---

namespace {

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
    std::unique_ptr<File> raw;
    if (int rc = File::create(dataPath, &raw)) return rc;
    ScrambledFile data(std::move(raw), password);
    if (int rc = data.write(0, image.data(), image.size())) {
        File::discard(dataPath);
        return rc;
    }
    if (!needsAux) return 0;

    if (int rc = File::create(auxPath, &raw)) {
        File::discard(dataPath);
        return rc;
    }
    ScrambledFile aux(std::move(raw), password);
    std::vector<unsigned char> block(static_cast<size_t>(format::kAuxBlockSize), 0);
    std::memcpy(block.data(), format::kAuxSignature, 4);
    le::put32(&block[format::kAuxOffVersion], format::kVersion);
    le::put32(&block[format::kAuxOffBlockCount], 1);
    le::put32(&block[format::kAuxOffFreeCount], 0);
    le::put32(&block[format::kAuxOffFreeHead], 0);
    if (int rc = aux.write(0, block.data(), block.size())) {
        File::discard(auxPath);
        File::discard(dataPath);
        return rc;
    }
    return 0;
}

}  // namespace

int createDatabase(const std::string& path, const std::vector<FieldSpec>& fields,
                   const std::string& password) {
    try {
        return makeDatabase(path, fields, password);
    } catch (const std::bad_alloc&) {
        return kCreateFailed;
    }
}

}  // namespace engine
