// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The one codec of stored numbers: fixed bytes for known values, whatever the host and the
// alignment, and the same bytes through every form (pointer, generic, append).
#include "engine/byte_order.h"
#include "engine/digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace engine {
namespace {

// Writes v one byte past an aligned address through put and put<T>, reads it back through get
// and get<T>, and appends it: all must give `bytes`.
template <typename T, typename Put, typename Get>
void expectBytes(T v, const std::string& bytes, Put put, Get get) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    ASSERT_EQ(bytes.size(), sizeof(T));
    alignas(8) unsigned char buffer[1 + sizeof(T)] = {};
    put(buffer + 1, v);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 1), sizeof(T)), bytes);
    EXPECT_EQ(buffer[0], 0) << "wrote before the value";
    le::put<T>(buffer + 1, v);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 1), sizeof(T)), bytes);

    std::string appended = "x";
    le::append(&appended, v);
    EXPECT_EQ(appended, "x" + bytes);

    const T got = get(bytes.data());
    const T generic = le::get<T>(bytes.data());
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(v)) {
            EXPECT_TRUE(std::isnan(got) && std::isnan(generic));
            return;
        }
    }
    EXPECT_EQ(got, v);
    EXPECT_EQ(generic, v);
}

TEST(ByteOrder, IntegersAreLeastSignificantByteFirst) {
    expectBytes<uint16_t>(0x1234, std::string("\x34\x12", 2), le::putU16, le::getU16);
    expectBytes<int16_t>(-2, std::string("\xFE\xFF", 2), le::put16, le::get16);
    expectBytes<uint32_t>(0x42435A51, "QZCB", le::putU32, le::getU32);
    expectBytes<int32_t>(-1, std::string("\xFF\xFF\xFF\xFF", 4), le::put32, le::get32);
    expectBytes<int32_t>(std::numeric_limits<int32_t>::min(), std::string("\0\0\0\x80", 4),
                         le::put32, le::get32);
    expectBytes<uint64_t>(0x0102030405060708u, std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8),
                          le::putU64, le::getU64);
    expectBytes<int64_t>(-65536, std::string("\0\0\xFF\xFF\xFF\xFF\xFF\xFF", 8), le::put64,
                         le::get64);
}

TEST(ByteOrder, RealsAreTheirIeeeBitPatterns) {
    expectBytes<float>(1.0f, std::string("\0\0\x80\x3F", 4), le::putFloat, le::getFloat);
    expectBytes<float>(-0.0f, std::string("\0\0\0\x80", 4), le::putFloat, le::getFloat);
    expectBytes<double>(1.5, std::string("\0\0\0\0\0\0\xF8\x3F", 8), le::putDouble, le::getDouble);
    // The empty date (0100-01-01) as the engine stores it.
    expectBytes<double>(-657434.0, std::string("\0\0\0\0\x34\x10\x24\xC1", 8), le::putDouble,
                        le::getDouble);
    expectBytes<double>(std::numeric_limits<double>::quiet_NaN(),
                        std::string("\0\0\0\0\0\0\xF8\x7F", 8), le::putDouble, le::getDouble);
}

// The journal's digest of written bytes: the vector form equals the word-by-word one at every
// length and alignment (a journal written on one machine is read on another), its value is fixed
// (journals outlive builds), and a flipped bit or a moved stripe changes it.
TEST(Digest, VectorFormEqualsWordByWordAndSeesEveryChange) {
    std::string buf(5000, '\0');
    uint64_t x = 1;
    for (char& c : buf) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        c = char(x >> 56);
    }
    for (size_t at = 0; at < 9; ++at)
        for (size_t n = 0; n + at <= buf.size(); n += n < 200 ? 1 : 97)
            ASSERT_EQ(wideDigest(buf.data() + at, n),
                      detail::wideDigestPortable(buf.data() + at, n))
                << at << " " << n;
    EXPECT_EQ(wideDigest(buf.data(), 4096), 0x5e1b853256bfd502ull);
    const uint64_t base = wideDigest(buf.data(), 2048);
    for (size_t bit = 0; bit < 2048 * 8; bit += 7) {
        std::string b = buf.substr(0, 2048);
        b[bit / 8] = char(b[bit / 8] ^ (1 << (bit % 8)));
        ASSERT_NE(wideDigest(b.data(), b.size()), base) << bit;
    }
    for (auto [a, b] : {std::pair<size_t, size_t>{0, 1}, {3, 12}, {15, 16}, {2, 20}}) {
        std::string m = buf.substr(0, 2048);
        std::swap_ranges(m.begin() + long(a * 64), m.begin() + long(a * 64 + 64),
                         m.begin() + long(b * 64));
        EXPECT_NE(wideDigest(m.data(), m.size()), base) << a << " " << b;
    }
}

}  // namespace
}  // namespace engine
