// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The digest the journal keeps of what a write leaves, so that recovery can tell whether a range
// still holds it: 64 bits of little-endian words, the same on every machine. It keeps eight lanes
// of 32 x 32-bit products that the processor computes side by side (AVX2 where the processor has
// it, the same arithmetic word by word elsewhere), so a removal that digests every page it moves
// pays a fraction of what a chain of 64-bit multiplications costs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace engine {

uint64_t wideDigest(const void* p, size_t n);

namespace detail {
// The word-by-word form, which the vector form must equal (tests).
uint64_t wideDigestPortable(const void* p, size_t n);
}  // namespace detail

}  // namespace engine
