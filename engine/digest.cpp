// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "engine/digest.h"

#include <array>

#include "engine/byte_order.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ZR_DIGEST_AVX2 1
#endif

namespace engine {

namespace {

// Stripes of 64 bytes (eight 64-bit lanes), blocks of 16 stripes. Within a block, stripe s is
// keyed by the words s..s+7 of the key table, so a stripe moved inside a block changes the
// digest; after each block the lanes are scrambled, so one moved across blocks does too. Each
// lane adds the product of the low and high halves of its keyed word, and its neighbour's word
// itself (a product of zero loses nothing).
constexpr size_t kStripe = 64, kStripesPerBlock = 16;
constexpr uint64_t kPrime = 0x9E3779B1u;

constexpr uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Key words of the stripes (16 + 7), then of the scramble (8), then the lanes' start (8).
constexpr std::array<uint64_t, 40> kKey = [] {
    std::array<uint64_t, 40> k{};
    for (size_t i = 0; i < k.size(); ++i)
        k[i] = mix(0x5A52444947455354ull + i * 0x9E3779B97F4A7C15ull);
    return k;
}();
constexpr size_t kScrambleKey = 23, kStartKey = 31;

void stripesPortable(uint64_t* acc, const unsigned char* p, size_t stripes) {
    for (size_t s = 0, inBlock = 0; s < stripes; ++s, p += kStripe) {
        for (size_t i = 0; i < 8; ++i) {
            const uint64_t d = le::getU64(p + 8 * i);
            const uint64_t dk = d ^ kKey[inBlock + i];
            acc[i] += (dk & 0xFFFFFFFFu) * (dk >> 32);
            acc[i ^ 1] += d;
        }
        if (++inBlock == kStripesPerBlock) {
            inBlock = 0;
            for (size_t i = 0; i < 8; ++i)
                acc[i] = ((acc[i] ^ (acc[i] >> 47)) ^ kKey[kScrambleKey + i]) * kPrime;
        }
    }
}

#ifdef ZR_DIGEST_AVX2
__attribute__((target("avx2"))) inline __m256i laneAvx2(__m256i a, const unsigned char* p,
                                                        const uint64_t* key) {
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i dk =
        _mm256_xor_si256(d, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(key)));
    const __m256i product = _mm256_mul_epu32(dk, _mm256_srli_epi64(dk, 32));
    return _mm256_add_epi64(a, _mm256_add_epi64(product, _mm256_shuffle_epi32(d, 0x4E)));
}

__attribute__((target("avx2"))) inline __m256i scrambleAvx2(__m256i a, const uint64_t* key) {
    const __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(key));
    const __m256i x = _mm256_xor_si256(_mm256_xor_si256(a, _mm256_srli_epi64(a, 47)), k);
    const __m256i prime = _mm256_set1_epi64x(int64_t(kPrime));
    const __m256i lo = _mm256_mul_epu32(x, prime);
    const __m256i hi = _mm256_mul_epu32(_mm256_srli_epi64(x, 32), prime);
    return _mm256_add_epi64(lo, _mm256_slli_epi64(hi, 32));
}

__attribute__((target("avx2"))) void stripesAvx2(uint64_t* acc, const unsigned char* p,
                                                 size_t stripes) {
    __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc));
    __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc + 4));
    for (size_t s = 0, inBlock = 0; s < stripes; ++s, p += kStripe) {
        a0 = laneAvx2(a0, p, &kKey[inBlock]);
        a1 = laneAvx2(a1, p + 32, &kKey[inBlock + 4]);
        if (++inBlock == kStripesPerBlock) {
            inBlock = 0;
            a0 = scrambleAvx2(a0, &kKey[kScrambleKey]);
            a1 = scrambleAvx2(a1, &kKey[kScrambleKey + 4]);
        }
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc), a0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + 4), a1);
}

bool haveAvx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

uint64_t digestWith(const void* src, size_t n, bool vector) {
    const auto* p = static_cast<const unsigned char*>(src);
    uint64_t acc[8];
    for (size_t i = 0; i < 8; ++i)
        acc[i] = kKey[kStartKey + i];
    const size_t stripes = n / kStripe;
#ifdef ZR_DIGEST_AVX2
    if (vector)
        stripesAvx2(acc, p, stripes);
    else
        stripesPortable(acc, p, stripes);
#else
    (void)vector;
    stripesPortable(acc, p, stripes);
#endif
    p += stripes * kStripe;
    size_t rest = n % kStripe;
    // The lanes are folded side by side (each through mix() with a key of its own), not one
    // after another: a page's digest is mostly this when the stripes are fast.
    uint64_t h = mix(uint64_t(n) ^ 0x5A52574944ull);
    for (size_t i = 0; i < 8; ++i)
        h += mix(acc[i] ^ kKey[kScrambleKey + i]) * (2 * i + 1);
    h = mix(h);
    for (; rest >= 8; p += 8, rest -= 8)
        h = mix(h ^ le::getU64(p));
    uint64_t w = 0;
    for (size_t i = 0; i < rest; ++i)
        w |= uint64_t(p[i]) << (8 * i);
    return mix(h ^ w ^ (uint64_t(rest) << 60));
}

}  // namespace

uint64_t wideDigest(const void* p, size_t n) {
#ifdef ZR_DIGEST_AVX2
    return digestWith(p, n, haveAvx2());
#else
    return digestWith(p, n, false);
#endif
}

namespace detail {
uint64_t wideDigestPortable(const void* p, size_t n) {
    return digestWith(p, n, false);
}
}  // namespace detail

}  // namespace engine
