// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "engine/scrambled_file.h"

#include <algorithm>
#include <cstring>

#include "engine/data_format.h"
#include "engine/password_check.h"

namespace engine {

// Turns file bytes into scrambled ones and back by XORing them with a per-page keystream, so the
// same routine serves reads and writes. The password sets up one base stream, which yields a seed
// per page; seed, password check and page number then key that page's own stream. Seeds and page
// streams are cached and belong to the current password, so a password change has to drop them
// all.
ScrambledFile::ScrambledFile(std::unique_ptr<File> file, std::string_view password, int64_t start)
    : file_(std::move(file)), start_(start) {
    rekey(password);
}

ScrambledFile::~ScrambledFile() {
    forget();
}

void ScrambledFile::forget() {
    std::memset(&base_, 0, sizeof base_);
    std::fill(seeds_.begin(), seeds_.end(), 0u);
    seeds_.clear();
    for (Page& p : cache_) {
        std::fill(p.stream.begin(), p.stream.end(), 0);
        p.number = -1;
    }
    std::fill(check_.begin(), check_.end(), '\0');
    check_.clear();
    keyed_ = false;
}

void ScrambledFile::rekey(std::string_view password) {
    // Clears first, so an empty password returns with keyed_ false and no old seeds or pages left.
    forget();
    if (password.empty()) return;
    keyed_ = true;
    check_ = passwordCheck(password);
    size_t keyLength = std::min(password.size(), format::kMaxArc4Key);
    arcfour_set_key(&base_, keyLength, reinterpret_cast<const uint8_t*>(password.data()));
}

// The base stream only runs forward, so every seed it passes is kept. With none stored, asking for
// page 1500 loops twice and leaves 2048 seeds.
uint32_t ScrambledFile::seed(int64_t page) {
    while (static_cast<int64_t>(seeds_.size()) <= page) {
        // Extend in steps of 1024 seeds (4 KiB of base stream) to keep the calls few.
        uint8_t words[4096] = {};
        // Encrypting zeros yields the bare keystream.
        arcfour_crypt(&base_, sizeof words, words, words);
        for (size_t i = 0; i < sizeof words; i += 4)
            seeds_.push_back(le::getU32(words + i));
    }
    return seeds_[static_cast<size_t>(page)];
}

// Pages 64 apart share a slot: 5 and 69 evict each other. The returned reference therefore holds
// its content only until another page claims the slot or the password changes.
const ScrambledFile::Page& ScrambledFile::page(int64_t number) {
    Page& slot = cache_[static_cast<size_t>(number) % cache_.size()];
    if (slot.number == number) return slot;
    uint32_t s = seed(number);
    uint8_t key[format::kPageKeySize];
    le::putU32(key, s);
    std::memcpy(key + 4, check_.data(), format::kPasswordCheckLength);
    le::putU32(key + 4 + format::kPasswordCheckLength, static_cast<uint32_t>(number) ^ s);
    arcfour_ctx ctx;
    arcfour_set_key(&ctx, sizeof key, key);
    uint8_t discard[format::kScrambleDiscard] = {};
    arcfour_crypt(&ctx, sizeof discard, discard, discard);
    slot.stream.assign(static_cast<size_t>(format::kScramblePageSize), 0);
    arcfour_crypt(&ctx, slot.stream.size(), slot.stream.data(), slot.stream.data());
    // Set only once the stream is filled, since a matching number counts as a hit.
    slot.number = number;
    std::memset(&ctx, 0, sizeof ctx);
    std::memset(key, 0, sizeof key);
    return slot;
}

void ScrambledFile::apply(int64_t offset, unsigned char* buf, size_t size) {
    if (!keyed_) return;
    size_t i = 0;
    // Bytes before start_ are skipped: with start_ 4, offset 0 and size 10, XOR begins at buf[4].
    // Pages still count from file offset 0.
    if (offset < start_) {
        int64_t skip = std::min<int64_t>(start_ - offset, static_cast<int64_t>(size));
        i = static_cast<size_t>(skip);
    }
    while (i < size) {
        int64_t pos = offset + static_cast<int64_t>(i);
        int64_t number = pos / format::kScramblePageSize;
        size_t in = static_cast<size_t>(pos % format::kScramblePageSize);
        size_t n = std::min(size - i, static_cast<size_t>(format::kScramblePageSize) - in);
        const unsigned char* ks = page(number).stream.data() + in;
        for (size_t k = 0; k < n; ++k)
            buf[i + k] ^= ks[k];
        i += n;
    }
}

int ScrambledFile::read(int64_t offset, void* dst, size_t size, size_t* got) {
    int rc = file_->read(offset, dst, size, got);
    // Only the bytes that arrived are unscrambled; after an error dst is left as the file returned
    // it.
    if (rc == 0) apply(offset, static_cast<unsigned char*>(dst), *got);
    return rc;
}

int ScrambledFile::write(int64_t offset, const void* src, size_t size) {
    if (!keyed_ || offset + static_cast<int64_t>(size) <= start_)
        return file_->write(offset, src, size);
    // Scramble in pieces so a large write does not need a second copy of all of it.
    constexpr size_t kPiece = 64 * 1024;
    std::vector<unsigned char> copy(std::min(size, kPiece));
    const unsigned char* p = static_cast<const unsigned char*>(src);
    size_t done = 0;
    while (done < size) {
        size_t n = std::min(size - done, kPiece);
        std::memcpy(copy.data(), p + done, n);
        apply(offset + static_cast<int64_t>(done), copy.data(), n);
        // A failure stops here, with earlier pieces already written.
        if (int rc = file_->write(offset + static_cast<int64_t>(done), copy.data(), n)) return rc;
        done += n;
    }
    return 0;
}

}  // namespace engine
