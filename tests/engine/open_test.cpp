// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include <gtest/gtest.h>

#include <filesystem>

#include "core_fixture.h"
#include "engine/data_format.h"
#include "engine/database.h"
#include "engine/errors.h"
#include "engine/file.h"
#include "engine/paths.h"
#include "engine/scrambled_file.h"

using namespace coretest;
using engine::Database;
using engine::FieldType;

namespace {

// Answers the password dialog from a script; "\x01" stands for pressing cancel.
class ScriptedPrompt : public engine::PasswordPrompt {
  public:
    explicit ScriptedPrompt(std::vector<std::string> answers) : answers_(std::move(answers)) {}
    // Logs the question before looking at the script, so cancelled and unanswered dialogs count
    // too. Running out of answers acts like cancel.
    bool askPassword(int attempt, int remaining, std::string* password) override {
        attempts.push_back(attempt);
        remainders.push_back(remaining);
        if (static_cast<size_t>(calls) >= answers_.size()) return false;
        const std::string& a = answers_[static_cast<size_t>(calls++)];
        if (a == "\x01") return false;
        *password = a;
        return true;
    }
    std::vector<int> attempts, remainders;
    // Index of the next answer; a cancel entry uses one up as well.
    int calls = 0;

  private:
    std::vector<std::string> answers_;
};

// The field count at offset 112 ends the fixed part of the header, so descriptors of 72 bytes
// start at 116 and, with four fields, records start at 404.
constexpr size_t kDataStart4 = 116 + 72 * 4;  // the staff fields
// The first 4 bytes hold the record identifier, then come the four fields, 56 bytes in all.
constexpr int kStaffRecordSize = 4 + 32 + 8 + 4 + 8;

}  // namespace

TEST(Open, OpensWhatCreateDatabaseMade) {
    TempDir dir;
    std::string path = makeDatabase(dir, "staff", staffFields(), 3);
    ASSERT_FALSE(path.empty());
    Database db;
    // Opened without an extension, yet path() must report the completed name that makeDatabase
    // returned.
    ASSERT_EQ(db.open(openOptions(dir.file("staff"))), 0);
    EXPECT_TRUE(db.isOpen());
    EXPECT_EQ(db.fieldCount(), 4);
    EXPECT_EQ(db.path(), path);
    EXPECT_EQ(db.name(), "staff");
    EXPECT_FALSE(db.hasAuxFile());
    const engine::FieldDescriptor* f = db.fieldDescriptor(0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name, "\xD0\xD5\xC3\xFB");
    EXPECT_EQ(f->type, FieldType::Text);
    EXPECT_EQ(f->offset, 4);
    EXPECT_EQ(f->size, 32);
    EXPECT_EQ(db.fieldDescriptor(3)->offset, 4 + 32 + 8 + 4);
    EXPECT_EQ(db.fieldDescriptor(3)->size, 8);
    // Field numbers run from 0 to 3; a number outside gives a null pointer instead of an error
    // code.
    EXPECT_EQ(db.fieldDescriptor(4), nullptr);
    EXPECT_EQ(db.fieldDescriptor(-1), nullptr);
    EXPECT_EQ(db.findField("\xC4\xEA\xC1\xE4"), 2);
    EXPECT_EQ(db.findField("nothing"), -1);
    EXPECT_EQ(db.recordSize(), kStaffRecordSize);
    EXPECT_EQ(db.dataStart(), static_cast<int64_t>(kDataStart4));
    EXPECT_EQ(db.version(), 65536);
    // Set to a nonzero value so that the check after close() shows it being reset.
    db.currentRecord = 2;
    db.close();
    EXPECT_FALSE(db.isOpen());
    EXPECT_EQ(db.fieldCount(), 0);
    EXPECT_EQ(db.fieldDescriptor(0), nullptr);
    EXPECT_EQ(db.dataStart(), 0);
    EXPECT_EQ(db.currentRecord, 0);
    // Lock calls on a closed database return their own code, -27, rather than -29 or success.
    EXPECT_EQ(db.lockRecord(0), -27);
    EXPECT_EQ(db.lockDatabase(), -27);
}

TEST(Open, FieldNamesCompareWithoutAsciiCase) {
    TempDir dir;
    makeDatabase(dir, "t", {{"Name", FieldType::Text, 4}, {"\xD0\xD5x", FieldType::Int, 0}});
    Database db;
    ASSERT_EQ(db.open(openOptions(dir.file("t"))), 0);
    // Folding has to step over two-byte characters. The bytes D5 and F5 differ by 20 hex, just
    // like an ASCII letter's two cases, so folding byte by byte would wrongly match the last name
    // below.
    EXPECT_EQ(db.findField("nAME"), 0);
    EXPECT_EQ(db.findField("\xD0\xD5X"), 1);
    EXPECT_EQ(db.findField("\xD0\xF5x"), -1);  // a trail byte is never folded
}

// Damage to any header field or descriptor gives its code, never a crash or a read outside.
TEST(Open, DamagedHeaderAndDescriptors) {
    // One patch to a good file and the code each kind of open must return. Codes are 0 or
    // negative, which leaves 1 free to mean "no separate read-only result".
    struct Case {
        const char* what;
        size_t at;  // byte offset to patch, or npos to cut the file to `value` bytes
        int32_t value;
        int expected;
        int expectedReadOnly = 1;  // 1: same as expected
    };
    const size_t d0 = 116, d1 = 116 + 72;  // descriptors of fields 0 and 1
    // Header offsets used: 0 signature, 4 version, 16 record count, 20 next identifier, 24 record
    // size, 112 field count. In a descriptor the name is at 0, the type at 20, the offset at 24
    // and the size at 28. The overlap row moves field 1 to 30 while field 0 covers 4 to 35; the
    // row past the record puts 8 bytes at 52 of 56. With five descriptors the data would start at
    // 476 of 516 bytes, and the 40 left hold no whole record.
    const Case cases[] = {
        {"other signature", 0, 0x42445A51 ^ 0x100, -22},
        {"recordSize 0", 24, 0, -22},
        {"recordSize negative", 24, -56, -22},
        {"recordCount negative", 16, -1, -22},
        {"nextRecordId 0", 20, 0, -22},
        {"version too new", 4, 65537, -23},
        {"older version", 4, 65535, 0},
        {"field count 0", 112, 0, -22},
        {"field count negative", 112, -3, -22},
        {"field count beyond the file", 112, 0x7FFFFFFF, -22},
        // The fifth descriptor is read from the first record; read-only, the missing records
        // are noticed first.
        {"field count one more than stored", 112, 5, -22, -48},
        {"type 0", d0 + 20, 0, -22},
        {"type 13", d1 + 20, 13, -22},
        {"offset negative", d1 + 24, -1, -22},
        {"Text size 0", d0 + 28, 0, -22},
        {"field over the RecordId", d0 + 24, 2, -22},
        {"field past the record", d1 + 24, kStaffRecordSize - 4, -22},
        {"fields overlap", d1 + 24, 30, -22},
        {"name without terminator", d0, 0x41414141, -22},  // made longer below
        {"reserved bytes set", d0 + 40, -1, 0},
        {"empty file", std::string::npos, 0, -22},
        {"short header", std::string::npos, 111, -22},
        {"header without field count", std::string::npos, 114, -22},
        {"descriptors cut", std::string::npos, 116 + 72 * 3 + 10, -22},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string path = makeDatabase(dir, "d", staffFields(), 2);
        std::string bytes = readAll(path);
        if (c.at == std::string::npos) {
            bytes.resize(static_cast<size_t>(c.value));
        } else {
            put32(bytes, c.at, c.value);
            // The 4 bytes patched above would leave a zero later in the name, so a longer run of
            // letters is needed to remove the terminator.
            if (std::string(c.what) == "name without terminator") bytes.replace(d0, 17, 17, 'A');
        }
        writeAll(path, bytes);
        // Read-only goes first, so it meets the patched bytes before a read-write open has had a
        // chance to repair them.
        for (bool readOnly : {true, false}) {
            Database db;
            int expected = readOnly && c.expectedReadOnly != 1 ? c.expectedReadOnly : c.expected;
            EXPECT_EQ(db.open(openOptions(path, readOnly)), expected)
                << c.what << (readOnly ? " read-only" : " read-write");
            EXPECT_EQ(db.isOpen(), expected == 0) << c.what;
        }
        // Refusal must come before any write, so the file has to match byte for byte, even after
        // the read-write attempt.
        if (c.expected != 0) {
            EXPECT_EQ(readAll(path), bytes) << c.what << ": refused file changed";
        }
    }
}

// A huge sparse file whose field count puts the descriptors beyond the lockable range is refused
// at once, without reading gigabytes of descriptors.
TEST(Open, DescriptorsBeyondTheLockRangeAreDamage) {
    TempDir dir;
    std::string path = makeDatabase(dir, "huge", staffFields());
    std::string bytes = readAll(path);
    // Gives 29826161 fields, the smallest count whose descriptors end past 0x7FFFFFFF: 116 + 72 *
    // 29826161 is 2147483708, 61 more than the limit.
    put32(bytes, 112, (0x7FFFFFFF - 116) / 72 + 1);
    writeAll(path, bytes);
    // Makes the file longer than those descriptors, 2147487744 bytes, so the count cannot be
    // refused merely for reaching beyond the end of the file.
    std::filesystem::resize_file(path, 0x80001000);
    Database db;
    EXPECT_EQ(db.open(openOptions(path, true)), -22);
    EXPECT_EQ(db.open(openOptions(path)), -22);
    // The length must be untouched even after the read-write attempt, which could otherwise have
    // cut the file.
    EXPECT_EQ(std::filesystem::file_size(path), 0x80001000u);
}

// The number of whole records in the file wins over the stored count. Read-write opens correct the
// count and cut a partial record; read-only opens refuse with -48 when records are missing but
// tolerate extra bytes.
TEST(Open, RepairsRecordCountAndLength) {
    const int32_t rs = kStaffRecordSize;
    struct Case {
        const char* what;
        // Applied to a file of three records, 168 bytes after the descriptors.
        int lengthChange;  // bytes added (+) or removed (-) at the end of 3 records
        int32_t storedCount;
        bool readOnly;
        int expected;
        int32_t countAfter;
        int64_t lengthAfter;  // records after the descriptors
    };
    // Ten bytes short leaves 158, which is two whole records of 56, so the count drops to 2 and
    // the length to 112. Seven extra bytes make 175, still three records, and the 7 are cut off.
    const Case cases[] = {
        {"10 bytes short, read-write", -10, 3, false, 0, 2, 2 * rs},
        {"10 bytes short, read-only", -10, 3, true, -48, 3, 3 * rs - 10},
        {"extra bytes, read-write", 7, 3, false, 0, 3, 3 * rs},
        {"extra bytes, read-only", 7, 3, true, 0, 3, 3 * rs + 7},
        {"count above the slots, read-write", 0, 5, false, 0, 3, 3 * rs},
        {"count above the slots, read-only", 0, 5, true, -48, 5, 3 * rs},
        // Records of their own after the count are no leftover: they are counted again.
        {"count below the slots, read-write", 0, 1, false, 0, 3, 3 * rs},
        {"every record gone, read-write", -3 * rs, 3, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string path = makeDatabase(dir, "r", staffFields(), 3);
        std::string bytes = readAll(path);
        if (c.lengthChange < 0)
            bytes.resize(bytes.size() - static_cast<size_t>(-c.lengthChange));
        else
            bytes.append(static_cast<size_t>(c.lengthChange), 'x');
        put32(bytes, 16, c.storedCount);
        writeAll(path, bytes);
        Database db;
        EXPECT_EQ(db.open(openOptions(path, c.readOnly)), c.expected) << c.what;
        // The database is closed before the file is read back, so the comparison sees its final
        // state.
        db.close();
        std::string after = readAll(path);
        EXPECT_EQ(get32(after, 16), c.countAfter) << c.what;
        EXPECT_EQ(static_cast<int64_t>(after.size()),
                  static_cast<int64_t>(kDataStart4) + c.lengthAfter)
            << c.what;
        // Three records used identifiers 1 to 3. Even when records are lost the next one stays 4,
        // so an identifier is not given out twice.
        EXPECT_EQ(get32(after, 20), 4) << c.what << ": nextRecordId must not move";
    }
}

// A file about to be refused as not being a database file is not cut first.
TEST(Open, RefusedFileIsNotRepaired) {
    TempDir dir;
    std::string path = makeDatabase(dir, "r", staffFields(), 3);
    std::string bytes = readAll(path);
    // Two kinds of damage at once: a short last record, which alone would be repaired, and a bad
    // field type, which must be found first.
    bytes.resize(bytes.size() - 10);
    put32(bytes, 116 + 20, 99);  // field 0 gets an unknown type
    writeAll(path, bytes);
    Database db;
    EXPECT_EQ(db.open(openOptions(path)), -22);
    EXPECT_EQ(readAll(path), bytes);
}

// A name with no dot after its last separator gets .ZDB, and a trailing dot is completed the same
// way. Other extensions are kept as given.
TEST(Open, PathsAndExtensions) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("data.old"));
    struct Case {
        const char* create;  // file made
        const char* open;    // path given to open
    };
    const Case cases[] = {
        {"data.old/staff.ZDB", "data.old/staff"},  // the only dot lies before the last separator
        {"a.ZDB", "a."},
        {"b.dat", "b.dat"},
        {"c.ZDB", "c"},
    };
    for (const Case& c : cases) {
        std::string made = dir.file(c.create);
        ASSERT_EQ(engine::createDatabase(made, staffFields()), 0) << c.create;
        Database db;
        EXPECT_EQ(db.open(openOptions(dir.file(c.open))), 0) << c.open;
        EXPECT_EQ(db.path(), made);
    }
    Database db;
    // Failures are told apart: -3 for an empty or missing name, -6 for a directory and -4 for a
    // path that goes through something that is not a directory.
    EXPECT_EQ(db.open(openOptions("")), -3);
    EXPECT_EQ(db.open(openOptions(dir.file("missing"))), -3);
    EXPECT_EQ(db.open(openOptions(dir.file("b"))), -3);         // b.ZDB, not b.dat
    EXPECT_EQ(db.open(openOptions(dir.file("data.old"))), -6);  // has an extension: the directory
    EXPECT_EQ(db.open(openOptions(dir.file("data.old/"))), -3);
    // Here the completed name, not the given one, turns out to be a directory.
    std::filesystem::create_directory(dir.file("dir.ZDB"));
    EXPECT_EQ(db.open(openOptions(dir.file("dir"))), -6);
    EXPECT_EQ(db.open(openOptions(dir.file("c.ZDB/x"))), -4);
}

// A password of "?" means ask, with three tries at most. A wrong, empty, cancelled or unneeded
// password ends in the same code, -78.
TEST(Open, PasswordRules) {
    TempDir dir;
    const std::string secret = "s\xC3\xDC\xC2\xEB";  // mixed ASCII and GBK
    std::string locked = dir.file("locked.ZDB"), plain = dir.file("plain.ZDB");
    ASSERT_EQ(engine::createDatabase(locked, staffFields(), secret), 0);
    ASSERT_EQ(engine::createDatabase(plain, staffFields()), 0);
    struct Case {
        const char* what;
        std::string path, password;
        std::vector<std::string> answers;  // for "?"
        int expected;
        int prompts;
    };
    const std::string cancel = "\x01";
    // The fourth answer in the three-wrong row is correct but must not be reached. For a plain
    // file "?" succeeds without a dialog, whereas a real password is refused.
    const Case cases[] = {
        {"right password", locked, secret, {}, 0, 0},
        {"wrong password", locked, "x", {}, -78, 0},
        {"password differing in case", locked, "S\xC3\xDC\xC2\xEB", {}, -78, 0},
        {"no password", locked, "", {}, -78, 0},
        {"password for a plain file", plain, "x", {}, -78, 0},
        {"asked, right the first time", locked, "?", {secret}, 0, 1},
        {"asked, right the third time", locked, "?", {"a", "b", secret}, 0, 3},
        {"asked, three wrong entries", locked, "?", {"a", "b", "c", secret}, -78, 3},
        {"asked, empty entries", locked, "?", {"", "", ""}, -78, 3},
        {"asked, cancelled at once", locked, "?", {cancel, secret}, -78, 1},
        {"asked, cancelled the second time", locked, "?", {"a", cancel, secret}, -78, 2},
        {"asked for a plain file", plain, "?", {secret}, 0, 0},
    };
    for (const Case& c : cases) {
        ScriptedPrompt prompt(c.answers);
        Database db;
        engine::OpenOptions o = openOptions(c.path, false, c.password);
        EXPECT_EQ(db.open(o, &prompt), c.expected) << c.what;
        EXPECT_EQ(static_cast<int>(prompt.attempts.size()), c.prompts) << c.what;
        // Attempts count up from 0 while the remaining tries count down 2, 1, 0, so the last
        // dialog is told that none are left.
        for (size_t i = 0; i < prompt.attempts.size(); ++i) {
            EXPECT_EQ(prompt.attempts[i], static_cast<int>(i));
            EXPECT_EQ(prompt.remainders[i], 2 - static_cast<int>(i));
        }
    }
    Database db;
    engine::OpenOptions asking = openOptions(locked, false, "?");
    // With nobody to ask, the result is the same as a cancelled dialog, and the null prompt must
    // not be called.
    EXPECT_EQ(db.open(asking, nullptr), -78) << "asking without a prompt";
}

// The header keeps a 32-character check of the password at offset 28, written with letters a to f.
// Changing the case of those letters must not matter, although the case of the password itself
// does.
TEST(Open, StoredCheckComparesWithoutLetterCase) {
    TempDir dir;
    std::string path = dir.file("p.ZDB");
    ASSERT_EQ(engine::createDatabase(path, staffFields(), "pw"), 0);
    // Unscramble the header, turn its check to upper case, scramble it again.
    std::unique_ptr<engine::File> raw;
    // Opened for writing and shared with everyone, because this handle is still open when the
    // database is opened below.
    ASSERT_EQ(engine::File::open(path, false, engine::ShareMode::DenyNone, &raw), 0);
    // Takes over the raw file and translates reads and writes with the password, so the code below
    // works on plain bytes.
    engine::ScrambledFile f(std::move(raw), "pw");
    char check[32];
    size_t got = 0;
    ASSERT_EQ(f.read(28, check, 32, &got), 0);
    bool changed = false;
    for (char& ch : check)
        if (ch >= 'a' && ch <= 'f') ch = static_cast<char>(ch - 'a' + 'A'), changed = true;
    // A check made up of digits alone would come out unchanged and the test would prove nothing.
    ASSERT_TRUE(changed);
    ASSERT_EQ(f.write(28, check, 32), 0);
    Database db;
    EXPECT_EQ(db.open(openOptions(path, true, "pw")), 0);
}

// An alias starts with an ASCII letter, an underscore or a two-byte character that is not a digit,
// space or punctuation; digits may follow later. An empty alias is allowed.
TEST(Open, Aliases) {
    TempDir dir;
    std::string path = makeDatabase(dir, "a", staffFields());
    struct Case {
        const char* alias;
        int expected;
    };
    // Full-width characters follow the same rule as ASCII ones: the full-width 0 is accepted in
    // second place and refused in first. A lead byte without its second byte makes the whole alias
    // invalid.
    const Case cases[] = {
        {"", 0},
        {"abc", 0},
        {"_x1", 0},
        {"\xA3\xC1\xA3\xB0", 0},  // full-width A, then full-width 0
        {"\xD0\xD5\xC3\xFB", 0},
        {"\xA4\xA2x", 0},  // hiragana
        {"\xA5\xF6", 0},   // katakana
        {"\xA9\x60", 0},
        {"\x81\x40", 0},
        {"1abc", -24},
        {"\xA3\xB0x", -24},  // full-width digit first
        {".x", -24},
        {"a.b", -24},
        {"a b", -24},
        {"\xA1\xA1x", -24},  // full-width space
        {"\xA3\xA1", -24},   // full-width "!"
        {"a\xD0", -24},      // lead byte cut off
        {"a-b", -24},
    };
    for (const Case& c : cases) {
        Database db;
        engine::OpenOptions o = openOptions(path);
        o.alias = c.alias;
        EXPECT_EQ(db.open(o), c.expected) << c.alias;
        if (c.expected == 0) {
            // The alias must be kept byte for byte, with no change of case or width.
            EXPECT_EQ(db.alias(), c.alias);
        }
    }
}

// The limit is ten nonempty names. The codes show which check came first: -34 for too many names,
// -30 for an index file that cannot be opened.
TEST(Open, ElevenIndexNamesAreRefusedBeforeAnyIsOpened) {
    TempDir dir;
    std::string path = makeDatabase(dir, "i", staffFields());
    Database db;
    engine::OpenOptions o = openOptions(path);
    o.indexFiles.assign(11, "missing");  // none exists: opening any of them would fail otherwise
    EXPECT_EQ(db.open(o), -34);
    o.indexFiles.assign(10, "missing");
    o.indexFiles.push_back("");  // empty names are skipped, so this is ten
    EXPECT_EQ(db.open(o), -30);
    // Twelve entries, but none with a name, so neither the limit nor a missing file applies.
    o.indexFiles.assign(12, "");
    EXPECT_EQ(db.open(o), 0);
}

// A new file must be opened and checked completely before the old one is given up. Path, fields,
// current record and locks all have to survive each kind of failure.
TEST(Open, FailedOpenKeepsThePreviousFile) {
    TempDir dir;
    std::string first = makeDatabase(dir, "first", staffFields(), 2);
    std::string damaged = makeDatabase(dir, "damaged", {{"x", FieldType::Int, 0}});
    std::string bytes = readAll(damaged);
    // A version above the 65536 in use, which makes the open fail after the file has been found.
    put32(bytes, 4, 70000);
    writeAll(damaged, bytes);
    Database db;
    ASSERT_EQ(db.open(openOptions(first)), 0);
    // The file has no password, so giving one is an error, even though the same file is already
    // open here.
    EXPECT_EQ(db.open(openOptions(first, false, "x")), -78);
    ASSERT_EQ(db.lockRecord(1), 0);
    db.currentRecord = 1;
    EXPECT_EQ(db.open(openOptions(dir.file("missing"))), -3);
    EXPECT_EQ(db.open(openOptions(damaged)), -23);
    // Opening the same file again meets this object's own record lock in the whole-file lock.
    EXPECT_EQ(db.open(openOptions(first)), -13);
    EXPECT_TRUE(db.isOpen());
    EXPECT_EQ(db.path(), first);
    EXPECT_EQ(db.fieldCount(), 4);
    EXPECT_EQ(db.currentRecord, 1);
    EXPECT_EQ(db.unlockRecord(1), 0);  // the lock state survived too
    // The record was locked once, so a second unlock must find nothing; the failed opens neither
    // lost the lock nor counted it again.
    EXPECT_EQ(db.unlockRecord(1), -29);
    // A successful open replaces the file and resets the current record.
    std::string second = makeDatabase(dir, "second", {{"x", FieldType::Int, 0}});
    EXPECT_EQ(db.open(openOptions(second)), 0);
    EXPECT_EQ(db.path(), second);
    EXPECT_EQ(db.fieldCount(), 1);
    EXPECT_EQ(db.currentRecord, 0);
}

// Memo and byte-set fields need a second file with the extension .ZDT, so opening depends on both.
// Damage there has its own codes: -35 for missing or malformed, -36 for the version and -37 for
// missing blocks in a read-only open.
TEST(Open, AuxiliaryFileChecks) {
    const std::vector<engine::FieldSpec> fields = {{"memo", FieldType::Memo, 0},
                                                   {"bytes", FieldType::ByteSet, 0}};
    struct Case {
        const char* what;
        size_t at;  // patch offset, npos: cut to `value` bytes, npos - 1: delete the file
        int32_t value;
        bool readOnly;
        int expected;
        // The stored count expected after the open, where 0 means it is not checked.
        int32_t blockCountAfter;
    };
    const size_t cut = std::string::npos, remove = std::string::npos - 1;
    // A new auxiliary file is a single 512-byte block with blockCount 1 at offset 16. The free
    // count at 20 and free head at 24 must be at least 0 and below blockCount, so 1 is already too
    // much for either. A blockCount of 5 is corrected to 1 read-write, while the read-only open
    // refuses and leaves 5.
    const Case cases[] = {
        {"as made", 0, 0x54445A51, false, 0, 1},
        {"missing", remove, 0, false, -35, 0},
        {"other signature", 0, 0x54445A52, false, -35, 0},
        {"blockCount 0", 16, 0, false, -35, 0},
        {"freeCount = blockCount", 20, 1, false, -35, 0},
        {"freeCount negative", 20, -1, true, -35, 0},
        {"freeHead = blockCount", 24, 1, false, -35, 0},
        {"freeHead negative", 24, -1, false, -35, 0},
        {"other version", 4, 65535, false, -36, 0},
        {"header cut", cut, 20, false, -35, 0},
        {"no whole header block", cut, 100, false, -35, 0},
        {"blockCount above the blocks, read-write", 16, 5, false, 0, 1},
        {"blockCount above the blocks, read-only", 16, 5, true, -37, 5},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string path = dir.file("m.ZDB"), aux = dir.file("m.ZDT");
        ASSERT_EQ(engine::createDatabase(path, fields), 0);
        std::string bytes = readAll(aux);
        ASSERT_EQ(bytes.size(), 512u);
        if (c.at == remove) {
            std::filesystem::remove(aux);
        } else {
            if (c.at == cut)
                bytes.resize(static_cast<size_t>(c.value));
            else
                put32(bytes, c.at, c.value);
            writeAll(aux, bytes);
        }
        Database db;
        EXPECT_EQ(db.open(openOptions(path, c.readOnly)), c.expected) << c.what;
        // A bad auxiliary file fails the whole open; the data file is not opened without it.
        EXPECT_EQ(db.hasAuxFile(), c.expected == 0) << c.what;
        db.close();
        if (c.blockCountAfter) {
            EXPECT_EQ(get32(readAll(aux), 16), c.blockCountAfter) << c.what;
        }
    }
}

// The one password given to open() has to serve both files. The signature stays readable, but the
// header after it does not.
TEST(Open, ProtectedAuxiliaryFileNeedsTheSamePassword) {
    TempDir dir;
    std::string path = dir.file("pm.ZDB");
    ASSERT_EQ(engine::createDatabase(path, {{"memo", FieldType::Memo, 0}}, "pw"), 0);
    std::string aux = readAll(dir.file("pm.ZDT"));
    EXPECT_EQ(aux.substr(0, 4), "QZDT");
    EXPECT_NE(get32(aux, 4), 65536) << "the auxiliary header is scrambled";
    Database db;
    EXPECT_EQ(db.open(openOptions(path, false, "pw")), 0);
    EXPECT_TRUE(db.hasAuxFile());
}

// Works on strings alone, with no files involved, so Windows and Unix paths can be tested side by
// side; both separators count.
TEST(Open, FileSetNameRules) {
    namespace paths = engine::paths;
    struct Case {
        const char* given;
        const char* data;
        const char* aux;
        const char* name;
    };
    // The auxiliary name replaces the last extension: .ZDB becomes .ZDT, other extensions become
    // lower-case .zdt. Only the last dot counts, so a.b.c has the base name a.b.
    const Case cases[] = {
        {"C:\\data\\staff", "C:\\data\\staff.ZDB", "C:\\data\\staff.ZDT", "staff"},
        {"C:\\data.old\\staff", "C:\\data.old\\staff.ZDB", "C:\\data.old\\staff.ZDT", "staff"},
        {"C:\\data\\staff.", "C:\\data\\staff.ZDB", "C:\\data\\staff.ZDT", "staff"},
        {"/d/x.y/staff.db", "/d/x.y/staff.db", "/d/x.y/staff.zdt", "staff"},
        {"/d/a.b.c", "/d/a.b.c", "/d/a.b.zdt", "a.b"},
        {"\xE5\x91\x98\xE5\xB7\xA5\xE8\xA1\xA8", "\xE5\x91\x98\xE5\xB7\xA5\xE8\xA1\xA8.ZDB",
         "\xE5\x91\x98\xE5\xB7\xA5\xE8\xA1\xA8.ZDT", "\xE5\x91\x98\xE5\xB7\xA5\xE8\xA1\xA8"},
    };
    for (const Case& c : cases) {
        std::string data = paths::dataFilePath(c.given);
        EXPECT_EQ(data, c.data) << c.given;
        EXPECT_EQ(paths::auxFilePath(data), c.aux) << c.given;
        EXPECT_EQ(paths::baseName(data), c.name) << c.given;
    }
    // A bare index name is placed in the data file's directory. A name with a directory of its
    // own, even a relative one such as keys/by_name, stays where it points. Without an extension,
    // or with just a dot, it gets .ZNX.
    const std::pair<const char*, const char*> indexes[] = {
        {"by_name", "C:\\data\\by_name.ZNX"},  {"by_name.key", "C:\\data\\by_name.key"},
        {"by_name.", "C:\\data\\by_name.ZNX"}, {"D:\\keys\\by_name", "D:\\keys\\by_name.ZNX"},
        {"keys/by_name", "keys/by_name.ZNX"},
    };
    for (auto [name, expected] : indexes)
        EXPECT_EQ(paths::indexFilePath(name, "C:\\data\\staff.ZDB"), expected) << name;
    // With no directory in the data path, nothing is put in front of the index name.
    EXPECT_EQ(paths::indexFilePath("i", "staff.ZDB"), "i.ZNX");
}
