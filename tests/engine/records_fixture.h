// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Shared by the record, auxiliary-file, model, process, crash and I/O-error tests: a database of
// every field type in a fresh temporary directory, and small readers of raw values.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "engine/aux_file.h"
#include "engine/database.h"

namespace rectest {

using coretest::get32;
using coretest::put32;
using coretest::TempDir;
using coretest::writeAll;
using engine::FieldType;

// The whole file in one read (the tests read files after nearly every step).
inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::string bytes(size_t(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), std::streamsize(bytes.size()));
    return bytes;
}

// One field of every type. Field numbers are the positions in this list.
enum AllField {
    fByte,
    fShort,
    fInt,
    fLong,
    fFloat,
    fDouble,
    fBool,
    fDate,
    fU32,
    fText,
    fBytes,
    fMemo
};

inline std::vector<engine::FieldSpec> allTypes() {
    return {
        {"B", FieldType::Byte, 0},  {"S", FieldType::Short, 0},     {"I", FieldType::Int, 0},
        {"L", FieldType::Long, 0},  {"F", FieldType::Float, 0},     {"D", FieldType::Double, 0},
        {"BO", FieldType::Bool, 0}, {"DT", FieldType::DateTime, 0}, {"U", FieldType::Unsigned32, 0},
        {"T", FieldType::Text, 10}, {"BS", FieldType::ByteSet, 0},  {"M", FieldType::Memo, 0}};
}

inline engine::OpenOptions options(const std::string& path, const std::string& password = {}) {
    engine::OpenOptions o;
    o.path = path;
    o.password = password;
    return o;
}

// A database made by createDatabase in its own directory, opened read-write.
struct TestDb {
    TempDir dir;
    std::string path;
    std::string password;
    engine::Database db;

    explicit TestDb(const std::vector<engine::FieldSpec>& fields = allTypes(),
                    const std::string& pw = {}, const std::string& name = "t")
        : password(pw) {
        path = dir.file(name + ".ZDB");
        EXPECT_EQ(engine::createDatabase(path, fields, pw), 0);
        EXPECT_EQ(db.open(options(path, pw)), 0);
    }
    std::string auxPath() const { return path.substr(0, path.size() - 3) + "ZDT"; }
    int reopen() {
        db.close();
        return db.open(options(path, password));
    }
    int count() {
        int n = -1;
        EXPECT_EQ(db.recordCount(&n), 0);
        return n;
    }
};

// The value as read, or "#<code>" when readField fails.
inline std::string readValue(engine::Database& db, int record, int field) {
    db.currentRecord = record;
    std::string v;
    int rc = db.readField(field, &v);
    return rc ? "#" + std::to_string(rc) : v;
}

inline int writeValue(engine::Database& db, int record, int field, const std::string& bytes) {
    db.currentRecord = record;
    return db.writeField(field, bytes.data(), bytes.size());
}

template <class T>
std::string bytesOf(T v) {
    std::string s(sizeof v, '\0');
    std::memcpy(s.data(), &v, sizeof v);
    return s;
}

inline int32_t readInt(engine::Database& db, int record, int field) {
    std::string v = readValue(db, record, field);
    int32_t x = INT32_MIN;
    if (v.size() == 4) std::memcpy(&x, v.data(), 4);
    return x;
}

// RecordIds of every slot, straight from the file (unscrambled databases only).
inline std::vector<int32_t> recordIds(const std::string& path, int recordSize, int dataStart) {
    std::string bytes = readAll(path);
    std::vector<int32_t> ids;
    for (size_t at = size_t(dataStart); at + size_t(recordSize) <= bytes.size(); at += recordSize)
        ids.push_back(get32(bytes, at));
    return ids;
}

inline engine::AuxFile::Report auxReport(engine::Database& db) {
    engine::AuxFile::Report r;
    EXPECT_EQ(engine::AuxFile(db).check(&r), 0);
    return r;
}

// Every block below blockCount is in exactly one chain or on the free list, and the header's
// counts describe the file.
inline void expectExactAccounting(engine::Database& db) {
    engine::AuxFile::Report r = auxReport(db);
    EXPECT_TRUE(r.clean()) << (r.problems.empty() ? "" : r.problems.front());
    EXPECT_EQ(r.unreferenced, 0);
    EXPECT_EQ(r.freeListBlocks, r.freeCount);
    EXPECT_EQ(r.valueBlocks + r.freeListBlocks + 1, r.blockCount);
    EXPECT_EQ(r.fileBlocks, r.blockCount);
}

}  // namespace rectest
