// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The one byte order of every stored integer and real: the data, auxiliary and index files, the
// clipboard cell block and the property blocks of the components.
//
// All values are little-endian, least-significant byte first; signed integers are two's
// complement, float and double are IEEE 754 single and double precision. The functions below are
// the only way the system decodes and encodes them: they shift bytes explicitly, so they give the
// same bytes on any host and read from any address, aligned or not.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace engine::le {

inline uint16_t getU16(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}
inline uint32_t getU32(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
inline uint64_t getU64(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    return uint64_t(getU32(b)) | uint64_t(getU32(b + 4)) << 32;
}

inline void putU16(void* p, uint16_t v) {
    auto* b = static_cast<unsigned char*>(p);
    b[0] = static_cast<unsigned char>(v);
    b[1] = static_cast<unsigned char>(v >> 8);
}
inline void putU32(void* p, uint32_t v) {
    auto* b = static_cast<unsigned char*>(p);
    b[0] = static_cast<unsigned char>(v);
    b[1] = static_cast<unsigned char>(v >> 8);
    b[2] = static_cast<unsigned char>(v >> 16);
    b[3] = static_cast<unsigned char>(v >> 24);
}
inline void putU64(void* p, uint64_t v) {
    auto* b = static_cast<unsigned char*>(p);
    putU32(b, static_cast<uint32_t>(v));
    putU32(b + 4, static_cast<uint32_t>(v >> 32));
}

// Signed values and reals are their unsigned bit patterns.
inline int16_t get16(const void* p) {
    return static_cast<int16_t>(getU16(p));
}
inline int32_t get32(const void* p) {
    return static_cast<int32_t>(getU32(p));
}
inline int64_t get64(const void* p) {
    return static_cast<int64_t>(getU64(p));
}
inline float getFloat(const void* p) {
    return std::bit_cast<float>(getU32(p));
}
inline double getDouble(const void* p) {
    return std::bit_cast<double>(getU64(p));
}

inline void put16(void* p, int16_t v) {
    putU16(p, static_cast<uint16_t>(v));
}
inline void put32(void* p, int32_t v) {
    putU32(p, static_cast<uint32_t>(v));
}
inline void put64(void* p, int64_t v) {
    putU64(p, static_cast<uint64_t>(v));
}
inline void putFloat(void* p, float v) {
    putU32(p, std::bit_cast<uint32_t>(v));
}
inline void putDouble(void* p, double v) {
    putU64(p, std::bit_cast<uint64_t>(v));
}

// The same for code that is generic over the type: T is one of the types above or a one-byte
// integer.
template <typename T>
T get(const void* p) {
    if constexpr (sizeof(T) == 1 && std::is_integral_v<T>) {
        return static_cast<T>(*static_cast<const unsigned char*>(p));
    } else if constexpr (std::is_same_v<T, float>) {
        return getFloat(p);
    } else if constexpr (std::is_same_v<T, double>) {
        return getDouble(p);
    } else if constexpr (std::is_same_v<T, uint16_t> || std::is_same_v<T, int16_t>) {
        return static_cast<T>(getU16(p));
    } else if constexpr (std::is_same_v<T, uint32_t> || std::is_same_v<T, int32_t>) {
        return static_cast<T>(getU32(p));
    } else {
        static_assert(std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t>);
        return static_cast<T>(getU64(p));
    }
}
template <typename T>
void put(void* p, T v) {
    if constexpr (sizeof(T) == 1 && std::is_integral_v<T>) {
        *static_cast<unsigned char*>(p) = static_cast<unsigned char>(v);
    } else if constexpr (std::is_same_v<T, float>) {
        putFloat(p, v);
    } else if constexpr (std::is_same_v<T, double>) {
        putDouble(p, v);
    } else if constexpr (std::is_same_v<T, uint16_t> || std::is_same_v<T, int16_t>) {
        putU16(p, static_cast<uint16_t>(v));
    } else if constexpr (std::is_same_v<T, uint32_t> || std::is_same_v<T, int32_t>) {
        putU32(p, static_cast<uint32_t>(v));
    } else {
        static_assert(std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t>);
        putU64(p, static_cast<uint64_t>(v));
    }
}

// Appends the encoded value to a growing block.
template <typename T>
void append(std::string* out, T v) {
    char b[sizeof(T)];
    put(b, v);
    out->append(b, sizeof b);
}
inline void appendU16(std::string* out, uint16_t v) {
    append(out, v);
}
inline void appendU32(std::string* out, uint32_t v) {
    append(out, v);
}

// Reads the u32 at *at of a block and moves past it; false, with nothing read, when fewer than
// four bytes are left (a block cut short).
[[nodiscard]] inline bool readU32(std::string_view block, size_t* at, uint32_t* v) {
    if (*at > block.size() || block.size() - *at < 4) return false;
    *v = getU32(block.data() + *at);
    *at += 4;
    return true;
}

}  // namespace engine::le
