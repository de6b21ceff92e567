// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Helpers for the index tests: an index file held in memory, and the index description of a
// key made of an Int and a padding Text part, so that 80-byte keys make nodes of six entries.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "engine/file.h"
#include "engine/index_file.h"
#include "engine/index_key.h"

namespace engine::testing {

// A File in memory. failWriteAt / failReadAt make the Nth write or read from now fail,
// failGrowingAt the Nth write that would make the file longer (a full disk).
class MemoryFile : public File {
  public:
    std::vector<unsigned char> bytes;
    long failWriteAt = -1, failReadAt = -1, failGrowingAt = -1;
    long writes = 0, reads = 0;
    int failCode = -11;

    int read(int64_t offset, void* dst, size_t size, size_t* got) override {
        ++reads;
        if (failReadAt >= 0 && failReadAt-- == 0) return failCode;
        *got = 0;
        if (offset < 0) return -10;
        if (static_cast<uint64_t>(offset) >= bytes.size()) return 0;
        *got = std::min<size_t>(size, bytes.size() - offset);
        std::memcpy(dst, bytes.data() + offset, *got);
        return 0;
    }
    int write(int64_t offset, const void* src, size_t size) override {
        ++writes;
        if (failWriteAt >= 0 && failWriteAt-- == 0) return failCode;
        if (offset < 0) return -10;
        if (offset + size > bytes.size() && failGrowingAt >= 0 && failGrowingAt-- == 0)
            return failCode;
        if (bytes.size() < offset + size) bytes.resize(offset + size);
        std::memcpy(bytes.data() + offset, src, size);
        return 0;
    }
    int length(int64_t* out) override {
        *out = static_cast<int64_t>(bytes.size());
        return 0;
    }
    int setLength(int64_t length) override {
        bytes.resize(length);
        return 0;
    }
    int lock(int64_t, int64_t) override { return 0; }
    int unlock(int64_t, int64_t) override { return 0; }
};

// An Int part (field 0) followed, when keySize is above 4, by a Text part that fills the key.
inline IndexInfo intKeyInfo(int32_t nodeSize, int32_t keySize = 4) {
    IndexInfo info;
    info.nodeSize = nodeSize;
    info.keySize = keySize;
    info.keyFieldCount = keySize > 4 ? 2 : 1;
    info.parts[0].field = 0;
    info.parts[0].type = 3;
    info.parts[0].size = 4;
    info.parts[0].recordOffset = 4;
    if (keySize > 4) {
        info.parts[1].field = 1;
        info.parts[1].type = -(keySize - 4);
        info.parts[1].size = keySize - 4;
        info.parts[1].recordOffset = 8;
    }
    completeIndexInfo(&info);
    return info;
}

inline std::vector<unsigned char> intKey(const IndexInfo& info, int32_t v) {
    std::vector<unsigned char> k(info.keySize, 0);
    std::memcpy(k.data(), &v, 4);
    return k;
}

inline void makeEmpty(MemoryFile* f, const IndexInfo& info) {
    f->bytes = emptyIndexImage(info, {"K", "PAD"}, 65536);
}

}  // namespace engine::testing
