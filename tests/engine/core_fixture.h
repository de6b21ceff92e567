// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// A fresh temporary directory per test, and small helpers to make and patch database files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/database.h"

namespace coretest {

// Owns one directory: whatever is created under it disappears with the object, so the object must
// outlive every use of the paths it hands out.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/zr_core_XXXXXX";
        // mkdtemp writes the generated name over the X characters, which is why tmpl is a writable
        // array and not a pointer to a literal.
        char* d = mkdtemp(tmpl);
        if (d) path_ = d;
    }
    ~TempDir() {
        // With an error_code remove_all reports failure through it instead of throwing
        // filesystem_error, which would end the program if it left a destructor.
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// A file that cannot be opened reads as an empty string.
inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Least significant byte first on any host: bytes 01 02 00 00 give 513. The caller must make sure
// that at + 3 lies within s.
inline int32_t get32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return static_cast<int32_t>(v);
}

// Overwrites four bytes that already exist; it never lengthens s.
inline void put32(std::string& s, size_t at, int32_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        s[at + i] = static_cast<char>(v >> (8 * i));
}

// The register's own field list: name Text 32, gender Text 8, age Int, birth date DateTime.
inline std::vector<engine::FieldSpec> staffFields() {
    return {{"\xD0\xD5\xC3\xFB", engine::FieldType::Text, 32},
            {"\xD0\xD4\xB1\xF0", engine::FieldType::Text, 8},
            {"\xC4\xEA\xC1\xE4", engine::FieldType::Int, 0},
            {"\xB3\xF6\xC9\xFA\xC8\xD5\xC6\xDA", engine::FieldType::DateTime, 0}};
}

inline engine::OpenOptions openOptions(const std::string& path, bool readOnly = false,
                                       const std::string& password = {}) {
    engine::OpenOptions o;
    o.path = path;
    o.readOnly = readOnly;
    o.password = password;
    return o;
}

// Makes a plain database with `records` zeroed records (identifiers 1..records) appended by
// hand, so these tests need nothing of the record operations.
inline std::string makeDatabase(const TempDir& dir, const std::string& name,
                                const std::vector<engine::FieldSpec>& fields, int records = 0) {
    std::string path = dir.file(name + ".ZDB");
    // An empty path tells the caller that creation failed.
    if (engine::createDatabase(path, fields) != 0) return {};
    if (records > 0) {
        std::string bytes = readAll(path);
        // Offset 24 of the header holds the record size, so the records fit whatever fields were
        // passed.
        int32_t recordSize = get32(bytes, 24);
        for (int r = 0; r < records; ++r) {
            std::string rec(static_cast<size_t>(recordSize), '\0');
            // The identifier is the first four bytes of a record.
            put32(rec, 0, r + 1);
            bytes += rec;
        }
        // Header fields must agree with the appended bytes: offset 16 is the record count, offset
        // 20 one past the highest identifier. Three records use 1 to 3, so these become 3 and 4.
        put32(bytes, 16, records);
        put32(bytes, 20, records + 1);
        writeAll(path, bytes);
    }
    return path;
}

}  // namespace coretest
