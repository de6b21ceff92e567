// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Index keys: normalization, comparison by type, and the reading-code tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "engine/index_key.h"
#include "engine/reading_codes.h"

namespace engine {
namespace {

// One Text part of `size` bytes.
IndexInfo textInfo(int size, uint32_t options, int32_t chineseOrder) {
    // A Text part carries its length as a negative type, so 8 bytes are type -8. The sizes and the
    // part are filled in before completeIndexInfo is called on them.
    IndexInfo info;
    info.nodeSize = 512;
    info.keySize = size;
    info.keyFieldCount = 1;
    info.options = options;
    info.chineseOrder = chineseOrder;
    info.parts[0].type = -size;
    info.parts[0].size = size;
    completeIndexInfo(&info);
    return info;
}

// Cuts or zero-fills to exactly size bytes. Expected keys go through it too, so a case also checks
// the tail: " a b " without spaces must become "ab" followed by six zero bytes.
std::string padded(const std::string& s, size_t size) {
    std::string out = s.substr(0, std::min(s.size(), size));
    out.resize(size, '\0');
    return out;
}

TEST(IndexKey, NormalizationTable) {
    const uint32_t C = znx::kIgnoreCase, S = znx::kIgnoreSpaces;
    // The Chinese-order rows replace a character by its reading code less 0x4F50, in 16 bits,
    // stored low byte first. For D6 D0 the code is 0x2801; 0x2801 - 0x4F50 wraps to 0xD8B1, hence
    // the bytes B1 D8. A pair whose code is 0 is kept as it is.
    struct Case {
        const char* what;
        uint32_t options;
        int32_t order;
        std::string in, out;
    } cases[] = {
        {"case folds ASCII", C, 0, "abc", "ABC"},
        {"no options: unchanged", 0, 0, "a b", "a b"},
        {"half-width spaces dropped", S, 0, " a b ", "ab"},
        {"full-width space dropped", S, 0,
         "a\xA1\xA1"
         "b",
         "ab"},
        {"both options", C | S, 0, "a B c", "ABC"},
        // 0x81 0x61 is one character; its trail byte is no letter.
        {"trail bytes never fold", C, 0, "\x81\x61z", "\x81\x61Z"},
        {"an A1 pair that is not a space stays", S, 0, "\xA1\xA2 x", "\xA1\xA2x"},
        {"zhong under the first Chinese order", 0, 1, "\xD6\xD0", "\xB1\xD8"},
        // 0x2801: the final 1 becomes 19 under the second order: 0x2813 - 0x4F50 = 0xD8C3.
        {"zhong under the second Chinese order", 0, 2, "\xD6\xD0", "\xC3\xD8"},
        {"a pair that is no character stays", 0, 1, "\xD7\xFA", "\xD7\xFA"},
        {"pairs outside the table stay", 0, 1,
         "\xA3\xC1"
         "a",
         "\xA3\xC1"
         "a"},
        {"text ends at its zero byte", C, 0, std::string("ab\0cd", 5), "AB"},
        {"a lead byte cut off by the end of the part", C, 1, "abcdefg\xD6", "ABCDEFG\xD6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IndexInfo info = textInfo(8, c.options, c.order);
        // The output starts as all x, so a byte that normalizeKey leaves unwritten shows up as a
        // mismatch.
        std::string in = padded(c.in, 8), out(8, 'x');
        normalizeKey(info, reinterpret_cast<const unsigned char*>(in.data()),
                     reinterpret_cast<unsigned char*>(out.data()));
        EXPECT_EQ(out, padded(c.out, 8));
    }
}

TEST(IndexKey, NonTextPartsAreCopiedUnderEveryOption) {
    IndexInfo info;
    info.nodeSize = 512;
    info.keySize = 8;
    info.keyFieldCount = 2;
    info.options = znx::kIgnoreCase | znx::kIgnoreSpaces;
    info.chineseOrder = 1;
    info.parts[0] = {0, 3, 4, 0, 0};
    info.parts[1] = {1, -4, 4, 0, 0};
    completeIndexInfo(&info);
    // The Int part holds a space, a lower-case letter and a Chinese character's two bytes, each of
    // which would change if treated as text. The Text part "a b" does change, to "AB" and two zero
    // bytes.
    const unsigned char in[8] = {' ', 'a', 0xD6, 0xD0, 'a', ' ', 'b', 0};
    unsigned char out[8];
    normalizeKey(info, in, out);
    const unsigned char want[8] = {' ', 'a', 0xD6, 0xD0, 'A', 'B', 0, 0};
    EXPECT_EQ(std::memcmp(out, want, 8), 0);
}

// The value's bytes in the machine's own order, as the comparison reads numbers from a key.
template <typename T>
std::string bytesOf(T v) {
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

TEST(IndexKey, ComparisonByType) {
    // In a date the whole part is the day and the fraction, whatever the sign, the time within it.
    // So -1.25 is a quarter of the way through day -1: after -1.0, yet before 0.0. The second Long
    // pair has equal high words; comparing the low words as signed would put 0x80000000 first.
    struct Case {
        const char* what;
        int32_t type;
        std::string smaller, larger;
    } cases[] = {
        {"Byte is unsigned", 1, "\x7F", "\x80"},
        {"Short is signed", 2, bytesOf<int16_t>(-1), bytesOf<int16_t>(1)},
        {"Int is signed", 3, bytesOf<int32_t>(-5), bytesOf<int32_t>(3)},
        {"Long by its signed high word", 4, bytesOf<int64_t>(-1), bytesOf<int64_t>(0)},
        {"Long by its unsigned low word", 4, bytesOf<int64_t>(0x7FFFFFFF),
         bytesOf<int64_t>(0x80000000)},
        {"Float", 5, bytesOf<float>(-0.5f), bytesOf<float>(0.25f)},
        {"Double", 6, bytesOf<double>(-1e300), bytesOf<double>(2.5)},
        {"Double NaN after every number", 6, bytesOf<double>(1e308), bytesOf<double>(NAN)},
        {"Bool false first", 7, std::string(1, '\0'), std::string(1, '\2')},
        {"date -1.25 after -1.0", 8, bytesOf<double>(-1.0), bytesOf<double>(-1.25)},
        {"date -1.25 before 0.0", 8, bytesOf<double>(-1.25), bytesOf<double>(0.0)},
        {"date -2.5 before -1.25", 8, bytesOf<double>(-2.5), bytesOf<double>(-1.25)},
        {"Unsigned32 is unsigned", 9, bytesOf<uint32_t>(1), bytesOf<uint32_t>(0xFFFFFFFF)},
        {"Text: prefix first", -4, std::string("ab\0\0", 4), std::string("abc\0", 4)},
        {"Text: double-byte after ASCII", -4, std::string("z\0\0\0", 4),
         std::string("\xB0\xA1\0\0", 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IndexInfo info;
        info.keyFieldCount = 1;
        // Both strings of a case must have the same length, since the key size is taken from the
        // smaller one and applied to both.
        info.keySize = static_cast<int32_t>(c.smaller.size());
        info.parts[0] = {0, c.type, info.keySize, 0, 0};
        auto a = reinterpret_cast<const unsigned char*>(c.smaller.data());
        auto b = reinterpret_cast<const unsigned char*>(c.larger.data());
        // Each pair is compared in both directions and with itself; the sign of the result
        // matters, not its size.
        EXPECT_LT(compareKeys(info, a, b), 0);
        EXPECT_GT(compareKeys(info, b, a), 0);
        EXPECT_EQ(compareKeys(info, a, a), 0);
    }
    // Equal after the first zero byte; Bool values 1 and 2 are the same truth.
    IndexInfo text;
    text.keyFieldCount = 1;
    text.keySize = 4;
    text.parts[0] = {0, -4, 4, 0, 0};
    EXPECT_EQ(compareKeys(text, reinterpret_cast<const unsigned char*>("ab\0x"),
                          reinterpret_cast<const unsigned char*>("ab\0y")),
              0);
    // Copies the one-part layout above; the size and the part are then replaced by a one-byte
    // Bool.
    IndexInfo flag = text;
    flag.keySize = 1;
    flag.parts[0] = {0, 7, 1, 0, 0};
    EXPECT_EQ(compareKeys(flag, reinterpret_cast<const unsigned char*>("\1"),
                          reinterpret_cast<const unsigned char*>("\2")),
              0);
}

TEST(IndexKey, LaterPartsDecideTies) {
    IndexInfo info;
    info.keyFieldCount = 2;
    info.keySize = 8;
    info.parts[0] = {0, 3, 4, 0, 0};
    // The last number, 4, is where this part begins in the key. It is set by hand because
    // completeIndexInfo is not called here.
    info.parts[1] = {1, 3, 4, 0, 4};
    // The first parts are equal, so 9 against -9 decides. Ignoring the second part would give 0,
    // and reading it as unsigned would reverse the order.
    const std::string a = bytesOf<int32_t>(1) + bytesOf<int32_t>(9);
    const std::string b = bytesOf<int32_t>(1) + bytesOf<int32_t>(-9);
    EXPECT_GT(compareKeys(info, reinterpret_cast<const unsigned char*>(a.data()),
                          reinterpret_cast<const unsigned char*>(b.data())),
              0);
}

TEST(ReadingCodes, QuotedCodesAndEmptyPairs) {
    EXPECT_EQ(reading::code(0xB0, 0xA1), 0x0021);  // 啊
    EXPECT_EQ(reading::code(0xB0, 0xA3), 0x001B);  // 埃
    EXPECT_EQ(reading::code(0xD6, 0xD0), 0x2801);  // 中
    EXPECT_EQ(reading::code(0xB9, 0xFA), 0x350C);  // 国
    int zeros = 0;
    for (int i = 0; i < reading::kTableSize; ++i) {
        const uint16_t e = reading::kTable[i];
        if (e == 0) ++zeros;
        // An entry with the top bit set is not a code itself: its low 15 bits pick a row of kRows,
        // which lists the readings. A row with fewer than two would have no reason to exist, so
        // its second element must not be 0.
        if (e & 0x8000) {
            ASSERT_LT(e & 0x7FFF, reading::kRowCount);
            EXPECT_NE(reading::kRows[e & 0x7FFF][1], 0) << "a row holds several readings";
        }
    }
    // GB 2312 leaves the five pairs D7 FA to D7 FE without a character, and the loop below expects
    // code 0 for them. The two pairs after it have a lead or trail byte outside the table's range
    // and give 0 as well.
    EXPECT_EQ(zeros, 5);
    for (int t = 0xFA; t <= 0xFE; ++t)
        EXPECT_EQ(reading::code(0xD7, t), 0);
    EXPECT_EQ(reading::code(0xA1, 0xA1), 0);
    EXPECT_EQ(reading::code(0xB0, 0x40), 0);
}

// In the notes below h is the high byte of a code, l the low byte and l' the low byte after its
// own remapping. The h rules look at l', so the low byte has to be remapped first. For 0x370B, l
// goes from 11 to 10 and h from 55 to 54, giving 0x360A. Different codes may meet: 0x2C16 and
// 0x1A16 both become 0x2A16, while 0x1A17, with l' 23, keeps its h of 26.
TEST(ReadingCodes, SecondOrderRemapping) {
    struct Case {
        uint16_t in, out;
    } cases[] =
        {
            {0x0000, 0x0000}, {0x0501, 0x0513}, {0x0502, 0x0514},
            {0x0503, 0x0515}, {0x050B, 0x050A}, {0x051F, 0x0519},
            {0x052F, 0x0530}, {0x0531, 0x0527}, {0x320F, 0x270F},  // (a) l' 15 with h 50
            {0x3710, 0x3610},                                      // (a) l' 16 with h 55
            {0x2C16, 0x2A16},                                      // (a) l' 22 with h 44
            {0x0105, 0x1305},                                      // (b) h 1 follows the low rule
            {0x3105, 0x2705},                                      // (b) h 49 -> 39
            {0x370B, 0x360A},                                      // (c) l 11 -> l' 10, h 55 -> 54
            {0x1A16, 0x2A16},                                      // (d) l' 22 with h 26
            {0x1A17, 0x1A17},                                      // (e) unchanged
        };
    for (const Case& c : cases)
        EXPECT_EQ(reading::remapSecondOrder(c.in), c.out) << std::hex << c.in;
}

}  // namespace
}  // namespace engine
