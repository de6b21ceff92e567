// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// What every fuzz target does with files: a work directory of the process's own, gone with all it
// holds when the process ends (a long run starts many processes), and whole files read and written.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace fuzzfiles {

// A new directory /tmp/zr_TARGET_XXXXXX; one per process.
inline std::string makeWorkDir(const char* target) {
    static std::string dir;
    std::string name = std::string("/tmp/zr_") + target + "_XXXXXX";
    if (!mkdtemp(name.data())) abort();
    dir = name;
    atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    });
    return dir;
}

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeAll(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline void writeAll(const std::string& path, const std::string& bytes) {
    writeAll(path, bytes.data(), bytes.size());
}

}  // namespace fuzzfiles
