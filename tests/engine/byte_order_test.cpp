// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The one codec of stored numbers: fixed bytes for known values, whatever the host and the
// alignment, and the same bytes through every form (pointer, generic, append).
#include "engine/byte_order.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace engine
