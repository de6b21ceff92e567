// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include <gtest/gtest.h>

#include <filesystem>

#include "core_fixture.h"
#include "engine/database.h"

using namespace coretest;
using engine::FieldSpec;
using engine::FieldType;

// Checks engine::createDatabase: the field lists it refuses, the layout it writes, when an
// auxiliary file appears, and what happens to files already there. The tests work in temporary
// directories and mostly look at raw bytes through readAll and get32, so a mistake shared by the
// engine's writer and reader would still show. The password test also opens its file through
// engine::Database, because the protected layout cannot be compared field by field on disk.
TEST(Create, RefusesBadFieldLists) {
    const std::string sixteen(16, 'a'), fifteen(15, 'a');
    std::string eightChinese, nineChinese;
    // Each pass adds one two-byte character. eightChinese therefore takes 16 bytes, as many as
    // sixteen does, yet only sixteen is refused; nineChinese takes 18.
    for (int i = 0; i < 8; ++i)
        eightChinese += "\xD0\xD5";
    nineChinese = eightChinese + "\xD0\xD5";
    struct Case {
        const char* what;
        std::vector<FieldSpec> fields;
        int expected;
    };
    const Case cases[] = {
        {"no fields", {}, -16},
        {"type 0", {{"a", static_cast<FieldType>(0), 0}}, -17},
        {"type 13", {{"a", FieldType::Int, 0}, {"b", static_cast<FieldType>(13), 0}}, -17},
        {"empty name", {{"", FieldType::Int, 0}}, -18},
        {"digit first", {{"1a", FieldType::Int, 0}}, -18},
        {"blank inside", {{"a b", FieldType::Int, 0}}, -18},
        {"sixteen characters", {{sixteen, FieldType::Int, 0}}, -18},
        {"nine Chinese characters (18 bytes)", {{nineChinese, FieldType::Int, 0}}, -18},
        {"Text size 0", {{"a", FieldType::Text, 0}}, -19},
        {"Text size negative", {{"a", FieldType::Text, -5}}, -19},
        {"record beyond the 32-bit range", {{"a", FieldType::Text, 0x7FFFFFF0}}, -19},
        {"duplicate names", {{"Name", FieldType::Int, 0}, {"NAME", FieldType::Text, 3}}, -20},
        {"duplicate Chinese names",
         {{"\xD0\xD5", FieldType::Int, 0}, {"\xD0\xD5", FieldType::Int, 0}},
         -20},
        {"fifteen characters", {{fifteen, FieldType::Int, 0}}, 0},
        {"eight Chinese characters", {{eightChinese, FieldType::Int, 0}}, 0},
        {"size ignored for non-Text", {{"a", FieldType::Long, -1}}, 0},
    };
    for (const Case& c : cases) {
        // A new directory for each case, since a file left by an accepted case would turn the next
        // result into -2.
        TempDir dir;
        std::string path = dir.file("c.ZDB");
        EXPECT_EQ(engine::createDatabase(path, c.fields), c.expected) << c.what;
        // A refused list must leave no data file behind.
        EXPECT_EQ(std::filesystem::exists(path), c.expected == 0) << c.what;
    }
}

TEST(Create, WritesTheLayoutByteForByte) {
    TempDir dir;
    ASSERT_EQ(engine::createDatabase(dir.file("staff"), staffFields()), 0);
    std::string b = readAll(dir.file("staff.ZDB"));
    // 116 bytes up to the first descriptor and four descriptors of 72 bytes make 404; there are no
    // records yet.
    ASSERT_EQ(b.size(), 116u + 72 * 4);
    EXPECT_EQ(b.substr(0, 4), "QZDB");
    EXPECT_EQ(get32(b, 4), 65536);
    EXPECT_EQ(get32(b, 16), 0);  // recordCount
    EXPECT_EQ(get32(b, 20), 1);  // nextRecordId
    // The record size: 4 bytes ahead of the first field, then 32 + 8 + 4 + 8, which gives 56.
    EXPECT_EQ(get32(b, 24), 56);
    EXPECT_EQ(get32(b, 112), 4);
    EXPECT_EQ(b.substr(8, 8), std::string(8, '\0'));
    EXPECT_EQ(b.substr(28, 84), std::string(84, '\0'));
    // Fields lie without gaps, so each offset is the one before plus its size: 4 + 32 = 36, 36 + 8
    // = 44, 44 + 4 = 48.
    const struct {
        std::string name;
        int32_t type, offset, size;
    } expected[] = {{"\xD0\xD5\xC3\xFB", 10, 4, 32},
                    {"\xD0\xD4\xB1\xF0", 10, 36, 8},
                    {"\xC4\xEA\xC1\xE4", 3, 44, 4},
                    {"\xB3\xF6\xC9\xFA\xC8\xD5\xC6\xDA", 8, 48, 8}};
    for (size_t i = 0; i < 4; ++i) {
        size_t d = 116 + 72 * i;
        std::string name = expected[i].name;
        name.resize(20, '\0');  // the terminator and the reserved bytes are zero
        EXPECT_EQ(b.substr(d, 20), name) << i;
        EXPECT_EQ(get32(b, d + 20), expected[i].type) << i;
        EXPECT_EQ(get32(b, d + 24), expected[i].offset) << i;
        EXPECT_EQ(get32(b, d + 28), expected[i].size) << i;
        // The 20 name bytes, three 32-bit numbers and these 40 bytes add up to the 72 of a
        // descriptor.
        EXPECT_EQ(b.substr(d + 32, 40), std::string(40, '\0')) << i;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("staff.ZDT")));
}

TEST(Create, AuxiliaryFileForMemoAndByteSetFields) {
    for (FieldType t : {FieldType::Memo, FieldType::ByteSet}) {
        TempDir dir;
        ASSERT_EQ(engine::createDatabase(dir.file("m.db"), {{"a", FieldType::Int, 0}, {"v", t, 0}}),
                  0);
        std::string data = readAll(dir.file("m.db"));
        // 4 bytes ahead of the fields, 4 for the Int and 4 for the Memo or ByteSet field, whose
        // contents live in the auxiliary file.
        EXPECT_EQ(get32(data, 24), 12);
        std::string aux = readAll(dir.file("m.zdt"));  // in the case of the data file's
        ASSERT_EQ(aux.size(), 512u);
        EXPECT_EQ(aux.substr(0, 4), "QZDT");
        EXPECT_EQ(get32(aux, 4), 65536);
        EXPECT_EQ(get32(aux, 16), 1);  // blockCount: the header block alone
        EXPECT_EQ(get32(aux, 20), 0);
        EXPECT_EQ(get32(aux, 24), 0);
        EXPECT_EQ(aux.substr(28), std::string(512 - 28, '\0'));
    }
}

TEST(Create, NeverOverwrites) {
    TempDir dir;
    std::string path = dir.file("x.ZDB"), aux = dir.file("x.ZDT");
    writeAll(path, "precious");
    EXPECT_EQ(engine::createDatabase(path, staffFields()), -2);
    EXPECT_EQ(readAll(path), "precious");
    // With the data file gone, the next -2 can come only from the auxiliary file.
    std::filesystem::remove(path);
    // An auxiliary file already there is not replaced either, and no half set is left behind.
    writeAll(aux, "also precious");
    EXPECT_EQ(engine::createDatabase(path, {{"m", FieldType::Memo, 0}}), -2);
    EXPECT_EQ(readAll(aux), "also precious");
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(engine::createDatabase(dir.file("no/such/dir/x"), staffFields()), -3);
}

TEST(Create, ProtectedFileKeepsOnlyItsSignaturePlain) {
    TempDir dir;
    std::string path = dir.file("p.ZDB");
    ASSERT_EQ(engine::createDatabase(path, staffFields(), "pw"), 0);
    std::string b = readAll(path);
    EXPECT_EQ(b.substr(0, 4), "QXDB");
    EXPECT_NE(get32(b, 4), 65536);
    // In an unprotected file the first field's name starts at 116.
    EXPECT_NE(b.substr(116, 4), "\xD0\xD5\xC3\xFB");
    engine::Database db;
    // Opening with the same password must give back the layout that the plain file shows: four
    // fields and 56-byte records.
    ASSERT_EQ(db.open(openOptions(path, false, "pw")), 0);
    EXPECT_EQ(db.fieldCount(), 4);
    EXPECT_EQ(db.fieldDescriptor(3)->name, "\xB3\xF6\xC9\xFA\xC8\xD5\xC6\xDA");
    EXPECT_EQ(db.recordSize(), 56);
}
