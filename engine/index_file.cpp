// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "engine/index_file.h"

#include <cstring>
#include <new>

#include "engine/byte_order.h"
#include "engine/data_format.h"
#include "engine/errors.h"
#include "text/gbk.h"

namespace engine {

namespace {

using le::get32;
using le::put32;

// The scan stops at 17 bytes, so a slot without a zero byte gives a 17-byte name instead of
// running on into the next slot. An all-zero slot gives an empty name, which both callers refuse
// as a damaged header.
std::string slotName(const unsigned char* slot) {
    size_t n = 0;
    while (n < static_cast<size_t>(znx::kKeyNameBytes) && slot[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(slot), n);
}

}  // namespace

// Decided by the mode's numeric value: 0 and 2 take locks, every other value does not.
bool indexLocking(ShareMode mode) {
    int m = static_cast<int>(mode);
    return m == 0 || m == 2;
}

// Reads its fields before it checks anything, so h must hold all 224 bytes. The result is
// collected in a local IndexInfo and *info is written only after the last check, so a refused
// header leaves the caller's info as it was.
int checkIndexHeader(const unsigned char* h, int64_t fileLength, const Database& db,
                     IndexInfo* info) {
    const int32_t nodeCount = get32(h + znx::kOffNodeCount);
    const int32_t freeCount = get32(h + znx::kOffFreeCount);
    const int32_t freeHead = get32(h + znx::kOffFreeHead);
    const int32_t root = get32(h + znx::kOffRoot);
    const int32_t nodeSize = get32(h + znx::kOffNodeSize);
    const int32_t keySize = get32(h + znx::kOffKeySize);
    const int32_t parts = get32(h + znx::kOffKeyFieldCount);
    // Later steps rely on these ranges: parts bounds names and in.parts, and with nodeSize at
    // least 512 and keySize at most 80 a node holds at least (512 - 8) / 84 = 6 entries. Two nodes
    // are the minimum because node 0 is the header and the root must be another one.
    if (std::memcmp(h, znx::kSignature, 4) != 0 || nodeCount < 2 || freeCount < 0 ||
        freeCount >= nodeCount || freeHead < 0 || freeHead >= nodeCount || root < 1 ||
        root >= nodeCount || nodeSize < znx::kMinNodeSize || keySize < 1 ||
        keySize > znx::kMaxKeySize || parts < 1 || parts > znx::kMaxKeyParts)
        return kBadIndexFile;
    // Multiplied in 64 bits: 3,000,000 nodes of 1024 bytes are 3,072,000,000 bytes, more than an
    // int32 holds. A file longer than the product is accepted.
    if (fileLength < static_cast<int64_t>(nodeCount) * nodeSize) return kBadIndexFileSize;
    if (get32(h + znx::kOffVersion) != db.version()) return kIndexVersionMismatch;

    IndexInfo in;
    in.chineseOrder = get32(h + znx::kOffChineseOrder);
    in.options = static_cast<uint32_t>(get32(h + znx::kOffOptions));
    in.nodeSize = nodeSize;
    in.keySize = keySize;
    in.keyFieldCount = parts;
    int32_t total = 0;
    std::string names[znx::kMaxKeyParts];
    for (int k = 0; k < parts; ++k) {
        const unsigned char* slot = h + znx::kOffKeyNames + k * znx::kKeyNameBytes;
        const int32_t type = get32(h + znx::kOffKeyTypes + 4 * k);
        const FieldType stored = static_cast<FieldType>(type);
        names[k] = slotName(slot);
        // A Text part is stored as -(its size), never as its code; blobs are no key parts.
        if (stored == FieldType::Text || stored == FieldType::ByteSet ||
            stored == FieldType::Memo || names[k].empty())
            return kBadIndexFile;
        const int field = db.findField(names[k]);
        if (field < 0) return kKeyFieldNotFound;
        const FieldDescriptor* f = db.fieldDescriptor(field);
        // A negative code stands for text of that size, so -20 demands a Text field here; any
        // other code must equal the field's type.
        if (f->type != (type < 0 ? FieldType::Text : stored)) return kKeyFieldTypeMismatch;
        // Negated only once it is known to be a text size (at most a whole key): INT_MIN has no
        // positive counterpart.
        const int32_t size =
            type < 0 ? (type >= -znx::kMaxKeySize ? -type : 0) : format::storageSize(type, 0);
        // Size 0 marks a text code beyond the key limit: -100 becomes 0 and is refused, while -20
        // becomes 20 and must match the field's size exactly.
        if (size <= 0 || size != f->size) return kKeyFieldSizeMismatch;
        for (int j = 0; j < k; ++j)
            if (platform::gbk::equalsNoCase(names[j], names[k])) return kBadIndexFile;
        // recordOffset comes from the database, not from the index header; buildKey copies the
        // part from there. keyOffset stays open until completeIndexInfo runs.
        in.parts[k].field = field;
        in.parts[k].type = type;
        in.parts[k].size = size;
        in.parts[k].recordOffset = f->offset;
        total += size;
    }
    // Parts lie back to back in a key, so sizes 4 and 20 require a keySize of exactly 24; anything
    // else would shift every entry in the nodes.
    if (total != keySize) return kBadIndexFile;
    completeIndexInfo(&in);
    *info = in;
    return 0;
}

// *file is set only on success. *info may already be filled when the unlock fails afterwards, so
// callers must go by the return code.
int openIndexFile(const Database& db, const std::string& path, std::unique_ptr<File>* file,
                  IndexInfo* info) {
    std::unique_ptr<File> f;
    if (openWithRetry(path, db.readOnly(), db.shareMode(), &f) != 0) return kIndexOpenFailed;
    f->watchLocks(db.lockWatcher());  // its locks look for a dead writer, as the data file's do
    // The lock spans both the header read and the length query, so that the two describe the same
    // state of the file.
    const bool locking = indexLocking(db.shareMode());
    if (locking)
        if (int rc = lockWithRetry(*f, 0, Database::kWholeFile)) return rc;
    unsigned char header[znx::kHeaderSize];
    size_t got = 0;
    int64_t length = 0;
    // Each step runs only while rc is still 0, which keeps the first error. A file shorter than
    // the header reads without error but with too few bytes, and counts as a bad index.
    int rc = f->read(0, header, sizeof header, &got);
    if (rc == 0 && got != sizeof header) rc = kBadIndexFile;
    if (rc == 0) rc = f->length(&length);
    if (rc == 0) rc = checkIndexHeader(header, length, db, info);
    // The unlock also runs after a failed check; its own error is reported only when nothing
    // failed before it.
    if (locking) {
        int u = f->unlock(0, Database::kWholeFile);
        if (rc == 0) rc = u;
    }
    if (rc == 0) *file = std::move(f);
    return rc;
}

// Starts from zeros, which already make node 1 an empty leaf (kind 0, count 0) and set freeCount,
// freeHead and the reserved bytes; only non-zero fields are written. The key offsets and entry
// limits in info are not used.
std::vector<unsigned char> emptyIndexImage(const IndexInfo& info,
                                           const std::vector<std::string>& names, int32_t version) {
    std::vector<unsigned char> image(2 * static_cast<size_t>(info.nodeSize), 0);
    unsigned char* h = image.data();
    std::memcpy(h, znx::kSignature, 4);
    put32(h + znx::kOffVersion, version);
    put32(h + znx::kOffChineseOrder, info.chineseOrder);
    put32(h + znx::kOffOptions, static_cast<int32_t>(info.options));
    put32(h + znx::kOffNodeCount, 2);
    put32(h + znx::kOffRoot, 1);
    put32(h + znx::kOffNodeSize, info.nodeSize);
    put32(h + znx::kOffKeySize, info.keySize);
    put32(h + znx::kOffKeyFieldCount, info.keyFieldCount);
    for (int k = 0; k < info.keyFieldCount && k < znx::kMaxKeyParts; ++k) {
        // At most 16 bytes are copied, so the 17th byte of the slot stays zero as terminator. A
        // part without a name keeps an all-zero slot.
        if (k < static_cast<int>(names.size()))
            std::memcpy(h + znx::kOffKeyNames + k * znx::kKeyNameBytes, names[k].data(),
                        std::min<size_t>(names[k].size(), znx::kKeyNameBytes - 1));
        put32(h + znx::kOffKeyTypes + 4 * k, info.parts[k].type);
    }
    return image;
}

namespace {

// The empty index of def for db: its first two nodes.
int definitionImage(const Database& db, const IndexDefinition& def,
                    std::vector<unsigned char>* image) {
    // Bounds the loop below, which indexes info.parts by field position.
    if (def.fields.empty() || def.fields.size() > static_cast<size_t>(znx::kMaxKeyParts))
        return kTooManyKeyFields;
    if (def.nodeSize < znx::kMinNodeSize || def.chineseOrder < 0 || def.chineseOrder > 2)
        return kBadIndexFile;
    IndexInfo info;
    info.chineseOrder = def.chineseOrder;
    info.options =
        (def.ignoreCase ? znx::kIgnoreCase : 0) | (def.ignoreSpaces ? znx::kIgnoreSpaces : 0);
    info.nodeSize = def.nodeSize;
    info.keyFieldCount = static_cast<int32_t>(def.fields.size());
    std::vector<std::string> names;
    int32_t total = 0;
    for (size_t k = 0; k < def.fields.size(); ++k) {
        const int field = db.findField(def.fields[k]);
        if (field < 0) return kKeyFieldNotFound;
        const FieldDescriptor* f = db.fieldDescriptor(field);
        if (format::isAuxType(f->type)) return kUnindexableKeyField;
        // Compares field numbers, not names, so two spellings that resolve to the same field are
        // caught as well.
        for (size_t j = 0; j < k; ++j)
            if (info.parts[j].field == field) return kBadIndexFile;
        info.parts[k].field = field;
        // One int32 carries both type and size for text: a 20-byte field is stored as -20, which
        // checkIndexHeader turns back into 20.
        info.parts[k].type = f->type == FieldType::Text ? -f->size : static_cast<int32_t>(f->type);
        info.parts[k].size = f->size;
        info.parts[k].recordOffset = f->offset;
        total += f->size;
        // Tested after every part: sizes 4, 60 and 20 pass at 64 and are refused at 84. A key of
        // exactly 80 bytes is allowed.
        if (total > znx::kMaxKeySize) return kKeyTooLarge;
        names.push_back(f->name);  // the name as the database spells it
    }
    info.keySize = total;
    completeIndexInfo(&info);
    *image = emptyIndexImage(info, names, db.version());
    return 0;
}

}  // namespace

// The image is complete before the file is created, so a refused definition leaves nothing on
// disk.
int createIndexFile(const Database& db, const std::string& path, const IndexDefinition& def) {
    std::vector<unsigned char> image;
    if (int rc = definitionImage(db, def, &image)) return rc;
    std::unique_ptr<File> file;
    int rc = File::create(path, &file);
    if (rc != 0) return rc;  // kCreateFailed when the file exists
    // A file that did not get its two nodes would be refused by every later open and by the
    // next create alike.
    if ((rc = file->write(0, image.data(), image.size())) != 0) {
        // Closed before it is discarded by path, since some platforms do not delete a file that is
        // still open. The write's error stays the result.
        file.reset();
        File::discard(path);
    }
    return rc;
}

// Works without a database, so names are not looked up and only the signature, part count and name
// slots are checked. Node size and Chinese order are passed on as stored; createIndexFile checks
// their ranges if the definition is used there.
int readIndexDefinition(const std::string& path, IndexDefinition* def) {
    std::unique_ptr<File> file;
    if (File::open(path, true, ShareMode::DenyNone, &file) != 0) return kIndexOpenFailed;
    unsigned char h[znx::kHeaderSize];
    size_t got = 0;
    // The order matters: the signature is compared only once the whole header has been read into
    // h.
    if (file->read(0, h, sizeof h, &got) != 0 || got != sizeof h ||
        std::memcmp(h, znx::kSignature, 4) != 0)
        return kBadIndexFile;
    const int32_t parts = get32(h + znx::kOffKeyFieldCount);
    const int32_t nodeSize = get32(h + znx::kOffNodeSize);
    const uint32_t options = static_cast<uint32_t>(get32(h + znx::kOffOptions));
    // Keeps the name slots inside the header: eight slots of 17 bytes from offset 52 end at 188,
    // where the type codes begin.
    if (parts < 1 || parts > znx::kMaxKeyParts) return kBadIndexFile;
    // Filled locally, so *def is unchanged when a later slot turns out to be empty.
    IndexDefinition d;
    for (int k = 0; k < parts; ++k) {
        std::string name = slotName(h + znx::kOffKeyNames + k * znx::kKeyNameBytes);
        if (name.empty()) return kBadIndexFile;
        d.fields.push_back(std::move(name));
    }
    d.ignoreCase = options & znx::kIgnoreCase;
    d.ignoreSpaces = options & znx::kIgnoreSpaces;
    d.chineseOrder = get32(h + znx::kOffChineseOrder);
    d.nodeSize = nodeSize;
    *def = std::move(d);
    return 0;
}

}  // namespace engine
