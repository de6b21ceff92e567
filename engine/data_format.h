// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The data file (ZDB) and the auxiliary file header (ZDT), byte by byte, and the scrambling of
// password-protected files. This is the one place these layouts are written down.
//
// All integers in every database file are little-endian two's complement, read and written with
// engine/byte_order.h and nothing else. Texts are GBK.
//
// DATA FILE
//
//   OFFSET        SIZE                     DESCRIPTION
//   0             112                      FileHeader
//   112           4                        field count n, >= 1
//   116           72 * n                   n FieldDescriptors; the position is the field number
//   116 + 72n     recordSize * recordCount the records (dataStart = 116 + 72n)
//
//   A consistent file is exactly dataStart + recordCount * recordSize bytes long. Before it
//   changes anything, open() judges the whole layout (judgeDataFile below); a file whose header
//   contradicts its descriptors or its length is refused and left as it is. A read-write open
//   then mends only what an interrupted operation leaves: a partial record at the end is cut off,
//   a count above the whole records is lowered to them, and whole records after the count are
//   cut off when an unfinished append or removal left them (RecordIds not yet given, or copies
//   of counted ones); uncounted records that are neither (a removal of the last records or an
//   emptying stopped before the file was cut, or a count damaged downwards) are counted again.
//
// FileHeader (112 bytes)
//
//   OFFSET  SIZE  DESCRIPTION
//   0       4     signature: "QZDB" plain, "QXDB" password-protected; never scrambled
//   4       4     version, 65536; a larger value is a newer format and is refused
//   8       8     reserved (zero in files we make)
//   16      4     recordCount >= 0: slots in the file, deleted-marked ones included
//   20      4     nextRecordId >= 1: RecordId of the next append; only ever grows
//   24      4     recordSize > 0: bytes per record, the 4-byte RecordId included
//   28      33    passwordCheck (QXDB only): 32 ASCII characters and a zero byte
//   61      51    reserved
//
//   Only bytes 16..23 are read after open, always from the file (never from memory), under the
//   lock of byte 16, so processes sharing the file see each other's appends.
//
// FieldDescriptor (72 bytes)
//
//   OFFSET  SIZE  DESCRIPTION
//   0       17    name, GBK, zero-terminated inside these 17 bytes (so at most 16 bytes)
//   17      3     reserved
//   20      4     type, FieldType code 1..12
//   24      4     offset >= 0 of the value inside the record; the RecordId is bytes 0..3
//   28      4     size: for Text the length in bytes (> 0); otherwise not interpreted
//   32      40    reserved
//
//   open() also refuses (as not a database file) a field that overlaps the RecordId, reaches past
//   the end of the record or overlaps another field: the record operations rely on every field
//   lying inside its record on its own. Fields may come in any order and leave bytes no field
//   covers (a gap after the RecordId, padding at the record's end; createDatabase packs them).
//   When the fields tile bytes 4..recordSize-1 they pin recordSize; otherwise, before a repair
//   lowers the count or cuts anything, the RecordIds must confirm it (each slot up to the count
//   starts with an id below nextRecordId, ascending, and the file ends at most one record short
//   of its count), so that a damaged size never has the file cut to slots laid across records.
//
// Record (recordSize bytes)
//
//   OFFSET  SIZE  DESCRIPTION
//   0       4     RecordId: nextRecordId at the time of the append; negative = marked deleted
//   4       ...   the field values at their descriptors' offsets; a new record is all zeros
//
// AUXILIARY FILE HEADER (block 0 of 512-byte blocks; only the first 32 bytes are used)
//
//   OFFSET  SIZE  DESCRIPTION
//   0       4     signature "QZDT", never scrambled
//   4       4     version, equal to the data file's
//   8       8     reserved, written back as read
//   16      4     blockCount >= 1, the header block included
//   20      4     freeCount, 0 <= freeCount < blockCount
//   24      4     freeHead, 0 <= freeHead < blockCount; 0 = empty free list
//   28      4     reserved, written back as read
//
// SCRAMBLING (password-protected data and auxiliary files, from offset 4 on)
//
//   Every byte at offset >= 4 is XORed with a keystream byte that depends only on the password
//   and the byte's file offset, so any range can be read or written on its own.
//
//   - Offsets are cut into pages of kScramblePageSize bytes, page p = offset / kScramblePageSize.
//   - A base ARC4 stream keyed with the password bytes (at most the first 256, the most ARC4's
//     key schedule can use) gives page p its seed: the little-endian 32-bit word at stream bytes
//     4p..4p+3.
//   - The page key (kPageKeySize bytes) is
//         OFFSET  SIZE  DESCRIPTION
//         0       4     seed, little-endian
//         4       32    PasswordCheck of the password, as stored in the header
//         36      4     p XOR seed, little-endian
//   - A fresh ARC4 keyed with the page key is run for kScrambleDiscard bytes, which are thrown
//     away (the first bytes of ARC4 output are its weakest); the byte at in-page position k is
//     XORed with the k-th byte after that.
//
//   PasswordCheck is the MD5 digest of the password bytes as 32 lowercase hex digits, reordered:
//   character i of the check is digit kCheckOrder(i) = (i * 7 + 3) mod 32 of the hex digest (7 is
//   odd, so this visits every position once). Checks are compared ignoring letter case.
//
//   These constants are part of the file format: changing any of them makes every protected file
//   written before unreadable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/byte_order.h"
#include "engine/database.h"

namespace engine::format {

// --- data file ---
constexpr char kSignaturePlain[4] = {'Q', 'Z', 'D', 'B'};
constexpr char kSignatureProtected[4] = {'Q', 'X', 'D', 'B'};
constexpr int32_t kVersion = 65536;

constexpr int64_t kHeaderSize = 112;
constexpr int64_t kOffVersion = 4;
constexpr int64_t kOffRecordCount = 16;  // also the byte locked to serialise appends and counts
constexpr int64_t kOffNextRecordId = 20;
constexpr int64_t kOffRecordSize = 24;
constexpr int64_t kOffPasswordCheck = 28;
constexpr size_t kPasswordCheckLength = 32;  // followed by a zero byte

constexpr int64_t kOffFieldCount = 112;
constexpr int64_t kDescriptorsStart = 116;
constexpr int64_t kDescriptorSize = 72;
constexpr size_t kNameBytes = 17;  // name field, terminator included
constexpr size_t kMaxNameLength = 16;
constexpr int64_t kDescOffType = 20;
constexpr int64_t kDescOffOffset = 24;
constexpr int64_t kDescOffSize = 28;

constexpr int32_t kRecordIdSize = 4;

// Storage size of a field in the record by type code, or 0 for a code that is not a type. Text
// takes its descriptor's size; ByteSet and Memo hold a 4-byte BlobRef.
inline int32_t storageSize(int32_t typeCode, int32_t textSize) {
    switch (static_cast<FieldType>(typeCode)) {
        case FieldType::Byte:
        case FieldType::Bool:
            return 1;
        case FieldType::Short:
            return 2;
        case FieldType::Int:
        case FieldType::Float:
        case FieldType::Unsigned32:
            return 4;
        case FieldType::Long:
        case FieldType::Double:
        case FieldType::DateTime:
            return 8;
        case FieldType::Text:
            return textSize;
        case FieldType::ByteSet:
        case FieldType::Memo:
            return 4;
        default:
            return 0;
    }
}

// ByteSet and Memo values live in the auxiliary file; the record holds their BlobRef.
inline bool isAuxType(FieldType type) {
    return type == FieldType::ByteSet || type == FieldType::Memo;
}

// DateTime values are days since 1899-12-30 (fractions are the time of day). 0100-01-01 stands
// for "no date"; a stored value below it (NaN too) or above 9999-12-31 reads as the nearer end.
constexpr double kEmptyDate = -657434.0;  // 0100-01-01
constexpr double kMaxDate = 2958465.0;    // 9999-12-31
inline double readableDate(double stored) {
    if (!(stored >= kEmptyDate)) return kEmptyDate;
    return stored > kMaxDate ? kMaxDate : stored;
}

inline int64_t dataStart(int32_t fieldCount) {
    return kDescriptorsStart + kDescriptorSize * fieldCount;
}

// --- auxiliary file ---
constexpr char kAuxSignature[4] = {'Q', 'Z', 'D', 'T'};
constexpr int64_t kAuxBlockSize = 512;
constexpr size_t kAuxHeaderUsed = 32;
constexpr int64_t kAuxOffVersion = 4;
constexpr int64_t kAuxOffBlockCount = 16;
constexpr int64_t kAuxOffFreeCount = 20;
constexpr int64_t kAuxOffFreeHead = 24;

// --- scrambling ---
constexpr int64_t kScrambleStart = 4;        // the signature stays readable
constexpr int64_t kScramblePageSize = 4096;  // power of two
constexpr size_t kScrambleDiscard = 256;
constexpr size_t kPageKeySize = 4 + kPasswordCheckLength + 4;
constexpr size_t kMaxArc4Key = 256;
inline constexpr size_t checkOrder(size_t i) {
    return (i * 7 + 3) % kPasswordCheckLength;
}

inline bool hasSignature(const void* p, const char (&sig)[4]) {
    return std::memcmp(p, sig, 4) == 0;
}

}  // namespace engine::format

namespace engine {

class ScrambledFile;

// What opening makes of a data file whose signature and password were accepted: refused (code
// and reason), or usable with the repair a read-write open makes first. zdb check reports the
// same verdict, so the two never disagree.
struct DataFileVerdict {
    int code = 0;        // 0, kNotDatabase, kVersionTooNew, or an I/O code
    std::string reason;  // why it is refused, plain ASCII
    int32_t version = 0, recordCount = 0, nextRecordId = 0, recordSize = 0;
    int64_t dataStart = 0, length = 0;
    std::vector<FieldDescriptor> fields;
    bool shortFile = false;  // fewer whole records than the count
    // The repair of a read-write open (readOnly opens refuse a file that needs a lower count with
    // kBadDataFileSize and use the rest as it is).
    int32_t repairedCount = 0;
    int64_t repairedLength = 0;
    std::string repair;  // what it does, plain ASCII; empty when the file is consistent
    bool needsRepair() const { return repairedCount != recordCount || repairedLength != length; }
};

// header: the 112 header bytes as read (unscrambled). Reads the descriptors, the file length and,
// only when records lie after the count, their RecordIds.
[[nodiscard]] int judgeDataFile(ScrambledFile& data, const unsigned char* header,
                                DataFileVerdict* out);

}  // namespace engine
