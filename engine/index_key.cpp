// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "engine/index_key.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "engine/byte_order.h"
#include "engine/database.h"
#include "engine/reading_codes.h"

namespace engine {

namespace {

// Reading codes are stored shifted so that they sort after the bytes of ASCII text, low byte
// first.
constexpr uint32_t kReadingShift = 0x4F50;

// Needs only operator<, and gives 0 when neither value is smaller. That is also its answer for NaN
// against any number, so real values go through compareReal.
template <typename T>
int threeWay(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Numbers in the usual order; NaN, which has no place among them, after all of them, so that the
// tree always sees one consistent order.
int compareReal(double a, double b) {
    // Two NaNs are equal and a single one is the greater. With threeWay alone NaN would equal both
    // 1 and 2 although 1 < 2, and a search in the tree could go either way.
    bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
    return threeWay(a, b);
}

// Writes the comparison form of one text part: with both options set, "ab c" becomes "ABC" and
// zeros. Each character gives at most as many bytes as it takes, so dst never needs more than size
// bytes. src and dst must not overlap, because dst is cleared first.
void normalizeText(const IndexInfo& info, const unsigned char* src, int size, unsigned char* dst) {
    std::memset(dst, 0, size);
    const bool spaces = info.options & znx::kIgnoreSpaces;
    const bool upper = info.options & znx::kIgnoreCase;
    const bool chinese = info.chineseOrder == 1 || info.chineseOrder == 2;
    int o = 0;
    for (int i = 0; i < size && src[i] != 0;) {
        unsigned char b = src[i];
        if (spaces && b == 0x20) {
            ++i;
            continue;
        }
        // Tested only at the start of a character, as i steps over whole characters; a trail byte
        // 0xA1 followed by a lead byte 0xA1 is not taken for a space.
        if (spaces && b == 0xA1 && i + 1 < size && src[i + 1] == 0xA1) {
            i += 2;
            continue;
        }
        if (b < 0x80) {
            dst[o++] = (upper && b >= 'a' && b <= 'z') ? static_cast<unsigned char>(b - 0x20) : b;
            ++i;
            continue;
        }
        // A lead byte cut off by the end of the part or by the terminator stands alone; the
        // text ends at that zero byte, whatever follows it in the field.
        if (i + 1 >= size || src[i + 1] == 0) {
            dst[o++] = b;
            break;
        }
        unsigned char t = src[i + 1];
        // Code 0 means there is no reading to sort by, either because the order is plain GBK or
        // because the table has none; the two raw bytes are then kept.
        uint16_t d = chinese ? reading::code(b, t) : 0;
        if (d != 0) {
            if (info.chineseOrder == 2) d = reading::remapSecondOrder(d);
            // Code 0xD5E3 becomes 0x8693, written as 93 86. A code below the shift wraps round
            // within 16 bits: 0x4F4F gives 0xFFFF.
            uint16_t v = static_cast<uint16_t>((d - kReadingShift) & 0xFFFF);
            le::putU16(dst + o, v);
            o += 2;
        } else {
            dst[o++] = b;
            dst[o++] = t;
        }
        i += 2;
    }
}

}  // namespace

bool IndexInfo::hasTextPart() const {
    for (int k = 0; k < keyFieldCount; ++k)
        if (parts[k].type < 0) return true;
    return false;
}

// Lets normalizeKey copy a key straight through. The options and the Chinese order touch text
// only, so a key of numbers gives false whatever they are.
bool IndexInfo::normalizes() const {
    if (chineseOrder == 0 && (options & (znx::kIgnoreCase | znx::kIgnoreSpaces)) == 0) return false;
    return hasTextPart();
}

// Needs nodeSize, keySize, the part count and the part sizes to be set already. A node of 1024
// bytes with 24-byte keys gives m = 1016 / 28 = 36 and half = 18; parts of 4 and 20 bytes get
// offsets 0 and 4.
void completeIndexInfo(IndexInfo* info) {
    info->m = znx::maxEntries(info->nodeSize, info->keySize);
    info->half = info->m / 2;
    int32_t at = 0;
    for (int k = 0; k < info->keyFieldCount; ++k) {
        info->parts[k].keyOffset = at;
        at += info->parts[k].size;
    }
}

// key must have room for keySize bytes. The result is the raw key, with case, spaces and Chinese
// characters as in the record; normalizeKey is a separate step.
void buildKey(const IndexInfo& info, const unsigned char* record, unsigned char* key) {
    for (int k = 0; k < info.keyFieldCount; ++k) {
        const KeyPart& p = info.parts[k];
        std::memcpy(key + p.keyOffset, record + p.recordOffset, p.size);
        // A text ends at its first zero byte: what a field holds after it (left by another tool)
        // is no part of the key, so two equal texts always give equal key bytes.
        if (p.type < 0) {
            unsigned char* part = key + p.keyOffset;
            if (void* zero = std::memchr(part, 0, p.size))
                std::memset(zero, 0, p.size - (static_cast<unsigned char*>(zero) - part));
        }
    }
}

// key and out must be different buffers of keySize bytes each. Parts keep their offsets, so the
// result can be read with the same IndexInfo.
void normalizeKey(const IndexInfo& info, const unsigned char* key, unsigned char* out) {
    if (!info.normalizes()) {
        std::memcpy(out, key, info.keySize);
        return;
    }
    for (int k = 0; k < info.keyFieldCount; ++k) {
        const KeyPart& p = info.parts[k];
        if (p.type < 0)
            normalizeText(info, key + p.keyOffset, p.size, out + p.keyOffset);
        else
            std::memcpy(out + p.keyOffset, key + p.keyOffset, p.size);
    }
}

// A key of the wrong length is not read at all, as that could run past its end; the result is then
// zeros of the same length.
std::string normalizedKey(const IndexInfo& info, const std::string& key) {
    std::string out(key.size(), '\0');
    if (key.size() == static_cast<size_t>(info.keySize))
        normalizeKey(info, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

namespace {

// Most significant byte first, so that comparing bytes from the left gives numeric order: 255 is
// 00 FF and 256 is 01 00 in two bytes.
void putBig(unsigned char* out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<unsigned char>(v >> (8 * (bytes - 1 - i)));
}

// The 64 bits whose unsigned order is compareReal's order.
uint64_t realOrder(double v) {
    // All NaNs share the one highest value, above plus infinity, whatever their sign or payload
    // bits.
    if (std::isnan(v)) return ~uint64_t(0);
    if (v == 0) v = 0;  // -0 and +0 compare equal
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    // Negative values are inverted because a larger magnitude means a smaller number; the others
    // get the top bit so they sort above them. -2.0 starts with 3F FF, -1.0 with 40 0F and 1.0
    // with BF F0.
    return (bits >> 63) ? ~bits : bits | (uint64_t(1) << 63);
}

// Same mapping in 32 bits, so that a Float part keeps its four bytes: 1.0 becomes 0xBF800000.
uint32_t realOrder(float v) {
    if (std::isnan(v)) return ~uint32_t(0);
    if (v == 0) v = 0;
    const uint32_t bits = std::bit_cast<uint32_t>(v);
    return (bits >> 31) ? ~bits : bits | (uint32_t(1) << 31);
}

}  // namespace

// Turns a key into bytes whose plain left-to-right comparison over keySize bytes gives the order
// of compareKeys. The two functions must change together, or keys would sort differently depending
// on which one is used.
void sortableKey(const IndexInfo& info, const unsigned char* normalized, unsigned char* out) {
    for (int k = 0; k < info.keyFieldCount; ++k) {
        const KeyPart& p = info.parts[k];
        const unsigned char* x = normalized + p.keyOffset;
        unsigned char* o = out + p.keyOffset;
        // A text part's type is its negated size and so no FieldType code; it ends up in the
        // default branch, where the sign is tested.
        switch (static_cast<FieldType>(p.type)) {
            case FieldType::Byte:
                o[0] = x[0];
                break;
            case FieldType::Bool:
                // Every non-zero byte counts as true and becomes 1, as compareKeys treats them as
                // equal.
                o[0] = x[0] != 0;
                break;
            case FieldType::Short:
                // Flipping the sign bit moves negative numbers below the others: -1 becomes
                // 0x7FFF, 0 becomes 0x8000 and 1 becomes 0x8001. Int and Long do the same in their
                // widths.
                putBig(o, le::getU16(x) ^ 0x8000u, 2);
                break;
            case FieldType::Int:
                putBig(o, le::getU32(x) ^ 0x80000000u, 4);
                break;
            case FieldType::Unsigned32:
                putBig(o, le::getU32(x), 4);
                break;
            case FieldType::Long:
                putBig(o, le::getU64(x) ^ (uint64_t(1) << 63), 8);
                break;
            case FieldType::Float:
                putBig(o, realOrder(le::getFloat(x)), 4);
                break;
            case FieldType::Double:
                putBig(o, realOrder(le::getDouble(x)), 8);
                break;
            case FieldType::DateTime:
                putBig(o, realOrder(dateOrder(le::getDouble(x))), 8);
                break;
            default:
                if (p.type < 0) {
                    const void* zero = std::memchr(x, 0, size_t(p.size));
                    const size_t n =
                        zero ? size_t(static_cast<const unsigned char*>(zero) - x) : size_t(p.size);
                    // Bytes after the first zero are cleared because compareKeys ignores them;
                    // copied along, they would make equal texts differ.
                    std::memcpy(o, x, n);
                    std::memset(o + n, 0, size_t(p.size) - n);
                } else {
                    std::memcpy(o, x, size_t(p.size));
                }
        }
    }
}

// In a negative date the whole part counts backwards but the fraction still runs forwards within
// the day, so -1.75 is later than -1.25. Mirroring the fraction gives -0.25 and -0.75, which sort
// correctly. NaN stays NaN.
double dateOrder(double d) {
    return d >= 0 ? d : 2 * std::ceil(d) - d;
}

// Compares the bytes as they are given, without folding case or spaces, so for an index that
// normalizes both keys must have gone through normalizeKey.
int compareKeys(const IndexInfo& info, const unsigned char* a, const unsigned char* b) {
    for (int k = 0; k < info.keyFieldCount; ++k) {
        const KeyPart& p = info.parts[k];
        const unsigned char* x = a + p.keyOffset;
        const unsigned char* y = b + p.keyOffset;
        int c = 0;
        switch (static_cast<FieldType>(p.type)) {
            case FieldType::Byte:
                c = threeWay(x[0], y[0]);
                break;
            case FieldType::Short:
                c = threeWay(le::get16(x), le::get16(y));
                break;
            case FieldType::Int:
                c = threeWay(le::get32(x), le::get32(y));
                break;
            case FieldType::Long:
                c = threeWay(le::get64(x), le::get64(y));
                break;
            case FieldType::Float:
                c = compareReal(le::getFloat(x), le::getFloat(y));
                break;
            case FieldType::Double:
                c = compareReal(le::getDouble(x), le::getDouble(y));
                break;
            case FieldType::Bool:
                c = threeWay(x[0] != 0, y[0] != 0);
                break;
            case FieldType::DateTime:
                c = compareReal(dateOrder(le::getDouble(x)), dateOrder(le::getDouble(y)));
                break;
            case FieldType::Unsigned32:
                c = threeWay(le::getU32(x), le::getU32(y));
                break;
            default:
                if (p.type < 0) {  // Text: unsigned bytes up to the first zero byte
                    for (int i = 0; i < p.size; ++i) {
                        // The difference is tested before the end of the text, so a prefix sorts
                        // first: "AB" against "ABC" meets 0 against 'C' and gives -1. When both
                        // end together, the rest is ignored.
                        if (x[i] != y[i]) {
                            c = x[i] < y[i] ? -1 : 1;
                            break;
                        }
                        if (x[i] == 0) break;
                    }
                } else {
                    c = std::memcmp(x, y, p.size);
                    // memcmp promises only a sign, so the value is reduced to -1, 0 or 1 like the
                    // other branches.
                    c = c < 0 ? -1 : (c > 0 ? 1 : 0);
                }
        }
        // The first part that differs decides; later parts count only among equal earlier ones.
        if (c != 0) return c;
    }
    // Equal keys are not ordered any further here; the record number that separates them in a leaf
    // is not part of the key.
    return 0;
}

}  // namespace engine
