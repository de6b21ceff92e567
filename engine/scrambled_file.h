// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// ScrambledFile: the file object through which the data and auxiliary files are read and written.
// With a password, every byte from the start offset (4) on is XORed with a keystream that depends
// only on the password and the byte's offset (data_format.h, SCRAMBLING), so any range can be read
// or written on its own; with an empty password bytes pass unchanged. Locks, lengths and the
// bytes below the start offset are never touched by the scrambling.
//
// The password itself is not kept: only the key schedule derived from it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nettle/arcfour.h>

#include "engine/file.h"

namespace engine {

class ScrambledFile {
  public:
    ScrambledFile(std::unique_ptr<File> file, std::string_view password, int64_t start = 4);
    ~ScrambledFile();
    ScrambledFile(const ScrambledFile&) = delete;
    ScrambledFile& operator=(const ScrambledFile&) = delete;

    // Switches to another password (the password prompt's next entry).
    void rekey(std::string_view password);
    bool scrambled() const { return keyed_; }

    // A short read is not an error: *got says how many bytes arrived. Unscrambles in place.
    [[nodiscard]] int read(int64_t offset, void* dst, size_t size, size_t* got);
    // Scrambles a copy; the caller's bytes are left as they are.
    [[nodiscard]] int write(int64_t offset, const void* src, size_t size);
    [[nodiscard]] int length(int64_t* out) { return file_->length(out); }
    [[nodiscard]] int setLength(int64_t length) { return file_->setLength(length); }
    [[nodiscard]] int lock(int64_t offset, int64_t length) { return file_->lock(offset, length); }
    [[nodiscard]] int unlock(int64_t offset, int64_t length) {
        return file_->unlock(offset, length);
    }
    File& file() { return *file_; }

    // XORs the keystream for [offset, offset + size) into buf. Public for tests and tools.
    void apply(int64_t offset, unsigned char* buf, size_t size);

  private:
    struct Page {
        int64_t number = -1;
        std::vector<unsigned char> stream;
    };
    uint32_t seed(int64_t page);
    const Page& page(int64_t number);
    void forget();

    std::unique_ptr<File> file_;
    int64_t start_;
    bool keyed_ = false;
    std::string check_;            // PasswordCheck of the password, part of every page key
    arcfour_ctx base_{};           // the base stream, advanced as far as seeds_ reaches
    std::vector<uint32_t> seeds_;  // seeds of pages 0 .. seeds_.size() - 1
    // Recently used page keystreams, direct-mapped: 64 pages (256 KiB) cover a small database
    // whole, so reading fields in any order costs one key schedule per page, not per read. Only
    // the slots in use hold memory, and only in protected files.
    std::array<Page, 64> cache_;
};

}  // namespace engine
