// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Index files opened with a database: every opening check, and the upkeep of the record
// operations against indexes rebuilt from the records.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "core_fixture.h"
#include "engine/database.h"
#include "engine/index_file.h"
#include "engine/index_set.h"
#include "engine/index_tree.h"

namespace engine {
namespace {

using coretest::readAll;
using coretest::TempDir;
using coretest::writeAll;

// Tests index files through a Database. The opening tests take the bytes of one good index made in
// SetUp, patch them, write them as a second file and check the code that opening both returns. The
// upkeep tests walk each tree with treeEntries, which also verifies it, and compare it with
// expectedEntries, which builds the same list from the data file alone. Index files are created
// while the database is open without them, and a second open then names them. The sort limit
// belongs to IndexSet as a whole, so tests that change it set it back.
int openDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

// Tests refer to these fields by position, 0 for NAME to 4 for CITY, so a new field belongs at the
// end.
std::vector<FieldSpec> fields() {
    return {{"NAME", FieldType::Text, 16},
            {"AGE", FieldType::Int, 0},
            {"BORN", FieldType::DateTime, 0},
            {"NOTE", FieldType::Memo, 0},
            {"CITY", FieldType::Text, 6}};
}

class IndexOpen : public ::testing::Test {
  protected:
    // The database stays open without indexes, which is the earlier state that failed openings
    // must leave in place.
    void SetUp() override {
        dbPath = dir.file("staff.ZDB");
        ASSERT_EQ(createDatabase(dbPath, fields()), 0);
        OpenOptions o;
        o.path = dbPath;
        ASSERT_EQ(db.open(o), 0);
        IndexDefinition def;
        // Lower case on purpose: the field is called NAME, and the lookup must find it all the
        // same.
        def.fields = {"name"};
        ASSERT_EQ(createIndexFile(db, dir.file("ix.ZNX"), def), 0);
        good = readAll(dir.file("ix.ZNX"));
    }
    int openWith(const std::vector<std::string>& names) {
        OpenOptions o;
        o.path = dbPath;
        o.indexFiles = names;
        return db.open(o);
    }
    TempDir dir;
    std::string dbPath, good;
    Database db;
};

TEST_F(IndexOpen, ValidIndexOpensWithItsInfo) {
    // Empty names are passed over, so these three give one index, and a bare name is found beside
    // the database with its extension added.
    ASSERT_EQ(openWith({"", "ix", ""}), 0);
    ASSERT_EQ(db.indexes().count(), 1);
    const IndexInfo& info = db.indexes().info(0);
    EXPECT_EQ(info.keySize, 16);
    // A node spends 8 bytes outside its entries, and an entry is the 16-byte key plus 4 bytes:
    // 1016 / 20 gives 50, and half is 25.
    EXPECT_EQ(info.m, (1024 - 8) / 20);
    EXPECT_EQ(info.half, info.m / 2);
    EXPECT_EQ(info.parts[0].field, 0);
    // A Text part stores its type as minus its size.
    EXPECT_EQ(info.parts[0].type, -16);
    EXPECT_TRUE(db.indexes().isKeyField(0));
    EXPECT_FALSE(db.indexes().isKeyField(1));
    EXPECT_EQ(db.indexes().path(0), dir.file("ix.ZNX"));
}

TEST_F(IndexOpen, EveryOpeningCode) {
    // The header keeps its part names from offset 52 in slots of 17 bytes and the part types from
    // 188, which is 52 + 8 * 17. A second part therefore has its name at 69 and its type at 192.
    struct Case {
        const char* what;
        std::vector<std::pair<size_t, int32_t>> patch;  // int32 values at offsets
        int expected;
        // Zero leaves the file at its full length.
        size_t cutTo = 0;
        std::string name = "NAME";
    } cases[] = {
        {"signature", {{0, 0x594E5A51}}, -31},
        {"node count below 2", {{24, 1}}, -31},
        {"free count not below node count", {{28, 2}}, -31},
        {"free head outside", {{32, 2}}, -31},
        {"root 0", {{36, 0}}, -31},
        {"root outside", {{36, 2}}, -31},
        {"node size below 512", {{40, 511}}, -31},
        {"key size 0", {{44, 0}}, -31},
        {"key size 81", {{44, 81}}, -31},
        {"no key parts", {{48, 0}}, -31},
        {"nine key parts", {{48, 9}}, -31},
        {"short header", {}, -31, 100},
        {"file shorter than its nodes", {{24, 3}}, -49},
        {"version", {{4, 65537}}, -32},
        {"memo part type", {{188, 12}}, -31},
        {"empty part name", {}, -31, 0, ""},
        {"unknown field", {}, -43, 0, "NOPE"},
        {"type differs (Int for Text)", {{188, 3}}, -54},
        {"type differs (Text for Int)", {{188, -4}}, -54, 0, "AGE"},
        {"size differs", {{188, -15}}, -53},
        {"sizes do not add up", {{44, 17}}, -31},
        {"same field twice", {{44, 32}, {48, 2}, {192, -16}}, -31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the good bytes, so damage from one case does not reach the next.
        std::string bytes = good;
        for (auto [at, v] : c.patch)
            coretest::put32(bytes, at, v);
        // The whole slot is cleared first, since a shorter name would keep the tail of the old
        // one: AGE over NAME would read AGEE.
        for (int i = 0; i < 17; ++i)
            bytes[52 + i] = 0;
        std::copy(c.name.begin(), c.name.end(), bytes.begin() + 52);
        // Only the "same field twice" case has three patches. It needs the name in the second slot
        // too, and its key size of 32 matches two parts of 16, so the repeat is the one thing
        // wrong.
        if (c.patch.size() == 3) std::copy(c.name.begin(), c.name.end(), bytes.begin() + 69);
        if (c.cutTo) bytes.resize(c.cutTo);
        writeAll(dir.file("bad.ZNX"), bytes);
        // Counted while the earlier opening still holds its files, so an equal count afterwards
        // shows that the new files were closed and the old ones kept.
        const int before = openDescriptors();
        // The good index comes first, so a failure on the second must also release one that was
        // already accepted.
        EXPECT_EQ(openWith({"ix", "bad"}), c.expected);
        EXPECT_EQ(openDescriptors(), before) << "a failed opening leaves no file open";
        EXPECT_TRUE(db.isOpen());  // the earlier opening stays
    }
    EXPECT_EQ(openWith({"missing"}), -30);
    EXPECT_EQ(openWith({"ix", "ix"}), -33);
    // The short name and the full path lead to the same file, so the repeat is found on resolved
    // paths, not on the names as given.
    EXPECT_EQ(openWith({"ix", dir.file("ix.ZNX")}), -33);
    // The names are also repeats, yet the code is the one for too many files: the count is judged
    // first.
    EXPECT_EQ(openWith(std::vector<std::string>(11, "ix")), -34);
    // The previous state is kept: the database opened without indexes is still usable.
    EXPECT_TRUE(db.indexes().empty());
    int n = -1;
    EXPECT_EQ(db.recordCount(&n), 0);
}

TEST_F(IndexOpen, CreationRefusesBadDefinitions) {
    struct Case {
        std::vector<std::string> fields;
        int expected;
    } cases[] = {
        {{}, -39},
        {{"NAME", "AGE", "BORN", "CITY", "NAME", "AGE", "BORN", "CITY", "AGE"}, -39},
        {{"NOTE"}, -42},
        {{"NAME", "NAME"}, -31},
        {{"NAME", "AGE", "BORN", "CITY", "BORN"}, -31},
        {{"NOPE"}, -43},
    };
    // The nine-field case repeats names as well and still expects -39, so the number of parts is
    // judged before repeats. The last repeat, BORN, is not next to its twin, so comparing
    // neighbours alone would miss it.
    for (const Case& c : cases) {
        IndexDefinition def;
        def.fields = c.fields;
        EXPECT_EQ(createIndexFile(db, dir.file("new.ZNX"), def), c.expected);
    }
    IndexDefinition def;
    def.fields = {"NAME"};
    EXPECT_EQ(createIndexFile(db, dir.file("ix.ZNX"), def), -2) << "never overwrites";
    // The field is valid and the path differs from the existing index, which leaves the node size
    // as the only cause of the refusal.
    def.nodeSize = 256;
    EXPECT_EQ(createIndexFile(db, dir.file("new.ZNX"), def), -31);
    // Text 16 + 16 ... over 80 bytes.
    Database wide;
    // 60 + 21 makes a key of 81 bytes, one over the limit.
    ASSERT_EQ(createDatabase(dir.file("wide.ZDB"),
                             {{"A", FieldType::Text, 60}, {"B", FieldType::Text, 21}}),
              0);
    OpenOptions o;
    o.path = dir.file("wide.ZDB");
    ASSERT_EQ(wide.open(o), 0);
    // Back to an accepted size, or the 256 from above could be refused before the key length is
    // looked at.
    def.nodeSize = 512;
    def.fields = {"A", "B"};
    EXPECT_EQ(createIndexFile(wide, dir.file("wide.ZNX"), def), -56);
}

// ---- upkeep --------------------------------------------------------------------------------

using Entries = std::vector<std::pair<std::string, int32_t>>;

// Returns the entries in tree order, each as its stored key bytes and record number. Damage found
// on the way fails the running test but does not stop it.
Entries treeEntries(Database& db, int i) {
    IndexAccess a(db.indexes().file(i), db.indexes().info(i), db.indexes().locking());
    Entries out;
    const int K = db.indexes().info(i).keySize;
    EXPECT_EQ(a.forEach([&](const unsigned char* k, int32_t r) {
        // The length is given because key bytes may contain zeros, which would end a plain C
        // string early.
        out.emplace_back(std::string(reinterpret_cast<const char*>(k), K), r);
        return 0;
    }),
              0);
    IndexCheck check;
    // A zero return means only that the check ran; what it found is in the problems list.
    EXPECT_EQ(a.verify(&check), 0);
    for (const std::string& p : check.problems)
        ADD_FAILURE() << p;
    return out;
}

// The entries a fresh index over the file's records holds, straight from the data file.
Entries expectedEntries(Database& db, int i) {
    const IndexInfo& info = db.indexes().info(i);
    const std::string bytes = readAll(db.path());
    const int64_t size = db.recordSize();
    Entries out;
    // The record count comes from the file length, independent of the database object, and a
    // partial record at the end is left out. With data from byte 100 and records of 20, a file of
    // 150 bytes gives two, since the third would end at 160.
    for (int64_t r = 0; db.dataStart() + (r + 1) * size <= static_cast<int64_t>(bytes.size());
         ++r) {
        // Two forms of the key: the one taken straight from the record, and the normalized one
        // that the tree stores and the comparison needs.
        std::string key(info.keySize, '\0'), normal(info.keySize, '\0');
        buildKey(info,
                 reinterpret_cast<const unsigned char*>(bytes.data() + db.dataStart() + r * size),
                 reinterpret_cast<unsigned char*>(key.data()));
        normalizeKey(info, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<unsigned char*>(normal.data()));
        out.emplace_back(normal, static_cast<int32_t>(r));
    }
    // Entries were added by rising record number, and a stable sort keeps that order among equal
    // keys, as the tree does.
    std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
        return compareKeys(info, reinterpret_cast<const unsigned char*>(a.first.data()),
                           reinterpret_cast<const unsigned char*>(b.first.data())) < 0;
    });
    return out;
}

class IndexUpkeep : public ::testing::TestWithParam<ShareMode> {};

TEST_P(IndexUpkeep, RecordOperationsKeepEveryIndexEqualToARebuild) {
    TempDir dir;
    const std::string path = dir.file("staff.ZDB");
    ASSERT_EQ(createDatabase(path, fields()), 0);
    Database db;
    OpenOptions o;
    o.path = path;
    ASSERT_EQ(db.open(o), 0);
    IndexDefinition byName;
    byName.fields = {"NAME"};
    byName.ignoreCase = true;
    byName.chineseOrder = 1;
    byName.nodeSize = 512;
    IndexDefinition byAge;
    byAge.fields = {"AGE"};
    byAge.nodeSize = 512;
    IndexDefinition byCityAge;
    byCityAge.fields = {"CITY", "AGE"};
    byCityAge.nodeSize = 512;
    ASSERT_EQ(createIndexFile(db, dir.file("name.ZNX"), byName), 0);
    ASSERT_EQ(createIndexFile(db, dir.file("age.ZNX"), byAge), 0);
    ASSERT_EQ(createIndexFile(db, dir.file("city.ZNX"), byCityAge), 0);
    db.close();  // a share mode that denies others would meet this object's own opening
    o.shareMode = GetParam();
    o.indexFiles = {"name", "age", "city"};
    ASSERT_EQ(db.open(o), 0);
    ASSERT_EQ(db.indexes().count(), 3);

    // The last name has 17 characters, one more than the field holds, and writing it must still
    // succeed.
    const char* names[] = {"li",    "LI",    "Li Na", "\xD6\xD0",         "\xB9\xFA",
                           "zhang", "Zhang", "",      "abcdefghijklmnopq"};
    const char* cities[] = {"bj", "sh", "\xB1\xB1\xBE\xA9", ""};
    // The fixed seed makes a failing step number repeatable.
    std::mt19937 rng(7);
    for (int step = 0; step < 1500; ++step) {
        int count = 0;
        ASSERT_EQ(db.recordCount(&count), 0);
        const int dice = static_cast<int>(rng() % 100);
        // An empty database must get a record first, because the other branches take a remainder
        // by count. Otherwise the odds are 30 append, 55 write, 11 delete and 4 empty out of 100.
        if (dice < 30 || count == 0) {
            ASSERT_EQ(db.appendRecord(), 0);
        } else if (dice < 85) {
            // writeField changes the record selected here.
            db.currentRecord = static_cast<int>(rng() % count);
            const int field = static_cast<int>(rng() % 5);
            if (field == 0 || field == 4) {
                // The remainders 9 and 4 are the lengths of the two arrays and must change with
                // them.
                const char* text = field == 0 ? names[rng() % 9] : cities[rng() % 4];
                ASSERT_EQ(db.writeField(field, text, std::strlen(text)), 0);
            } else if (field == 1) {
                // Gives -2 to 4: negative keys test signed order, and so few values make many
                // equal keys.
                int32_t age = static_cast<int32_t>(rng() % 7) - 2;
                ASSERT_EQ(db.writeField(1, &age, 4), 0);
            } else if (field == 2) {
                // BORN and NOTE are in no index, so these writes must leave all three trees as
                // they are.
                double d = 1.5 * static_cast<int>(rng() % 5);
                ASSERT_EQ(db.writeField(2, &d, 8), 0);
            } else {
                ASSERT_EQ(db.writeField(3, "memo", 5), 0);
            }
        } else if (dice < 96) {
            // The range may run past the last record, for example three records starting at the
            // last one, and the call must still succeed.
            ASSERT_EQ(
                db.deleteRecords(static_cast<int>(rng() % count), 1 + static_cast<int>(rng() % 3)),
                0);
        } else {
            ASSERT_EQ(db.emptyDatabase(), 0);
        }
        // Comparing after each step ties a mismatch to the operation that caused it.
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(treeEntries(db, i), expectedEntries(db, i))
                << "index " << i << " step " << step;
    }
    ASSERT_EQ(db.indexes().rebuild(db), 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(treeEntries(db, i), expectedEntries(db, i));
}

INSTANTIATE_TEST_SUITE_P(ShareModes, IndexUpkeep,
                         ::testing::Values(ShareMode::DenyNone, ShareMode::DenyReadWrite));

// Another holder of the index file's lock: the upkeep fails at once with the lock violation, and
// the record change goes with it, so the index stays in step without a rebuild.
TEST(IndexUpkeepRebuild, LockedIndexFailsTheUpkeepAndTakesTheRecordBack) {
    TempDir dir;
    const std::string path = dir.file("t.ZDB");
    ASSERT_EQ(createDatabase(path, {{"N", FieldType::Int, 0}}), 0);
    Database db;
    OpenOptions o;
    o.path = path;
    ASSERT_EQ(db.open(o), 0);
    IndexDefinition def;
    def.fields = {"N"};
    ASSERT_EQ(createIndexFile(db, dir.file("n.ZNX"), def), 0);
    o.indexFiles = {"n"};
    ASSERT_EQ(db.open(o), 0);
    ASSERT_EQ(db.appendRecord(), 0);
    std::unique_ptr<File> other;
    // A second handle beside the database's own, so that its lock conflicts with the upkeep.
    ASSERT_EQ(File::open(dir.file("n.ZNX"), false, ShareMode::DenyNone, &other), 0);
    ASSERT_EQ(other->lock(0, Database::kWholeFile), 0);
    EXPECT_EQ(db.appendRecord(), -13);
    int count = 0;
    ASSERT_EQ(db.recordCount(&count), 0);
    EXPECT_EQ(count, 1);
    // Emptying reports a different code from appending, but the record must survive just the same.
    EXPECT_EQ(db.emptyDatabase(), -28);
    ASSERT_EQ(db.recordCount(&count), 0);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(other->unlock(0, Database::kWholeFile), 0);
    EXPECT_EQ(treeEntries(db, 0), expectedEntries(db, 0));
    // Shows that the refused calls left nothing behind that blocks later upkeep.
    ASSERT_EQ(db.appendRecord(), 0);
    EXPECT_EQ(treeEntries(db, 0), expectedEntries(db, 0));
    // One entry from before the lock and one from after it; the refused append added none.
    EXPECT_EQ(treeEntries(db, 0).size(), 2u);
}

// A rebuild sorts the keys first, or inserts them in record order when they would not fit in
// memory: the same entries either way.
TEST(IndexUpkeepRebuild, SortedAndRecordOrderRebuildsAgree) {
    TempDir dir;
    const std::string path = dir.file("t.ZDB");
    ASSERT_EQ(createDatabase(path, {{"A", FieldType::Short, 0}, {"T", FieldType::Text, 5}}), 0);
    Database db;
    OpenOptions o;
    o.path = path;
    ASSERT_EQ(db.open(o), 0);
    IndexDefinition def;
    def.fields = {"A", "T"};
    def.ignoreSpaces = true;
    // Keys of 2 + 5 bytes make 11-byte entries, so a node holds 504 / 11 = 45 and 3000 records
    // need at least 67 leaves.
    def.nodeSize = 512;
    ASSERT_EQ(createIndexFile(db, dir.file("a.ZNX"), def), 0);
    std::mt19937 rng(3);
    // The index file exists but is not open here, so it stays empty and the rebuild below has to
    // supply each entry.
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(db.appendRecord(), 0);
        int16_t a = static_cast<int16_t>(rng() % 40) - 20;
        ASSERT_EQ(db.writeField(0, &a, 2), 0);
        // Some of these differ only in spaces, which this index ignores. With at most 200 value
        // pairs over 3000 records, long runs of equal keys test the order by record.
        const char* t[] = {"a b", "ab", " ab", "b", ""};
        const char* text = t[rng() % 5];
        ASSERT_EQ(db.writeField(1, text, std::strlen(text)), 0);
    }
    o.indexFiles = {"a"};
    ASSERT_EQ(db.open(o), 0);
    ASSERT_EQ(db.indexes().rebuild(db), 0);
    const Entries sorted = treeEntries(db, 0);
    EXPECT_EQ(sorted, expectedEntries(db, 0));
    // With no memory allowed for sorting, the second rebuild must take the other way.
    IndexSet::setSortLimit(0);
    ASSERT_EQ(db.indexes().rebuild(db), 0);
    // Put back to 64 MiB, because the setting outlives this test.
    IndexSet::setSortLimit(size_t(64) << 20);
    EXPECT_EQ(treeEntries(db, 0), sorted);
}

TEST(IndexUpkeepRebuild, RebuildMendsADamagedIndexAndKeysOrderAsStored) {
    TempDir dir;
    const std::string path = dir.file("t.ZDB");
    ASSERT_EQ(createDatabase(path, {{"D", FieldType::DateTime, 0}, {"N", FieldType::Text, 4}}), 0);
    Database db;
    OpenOptions o;
    o.path = path;
    ASSERT_EQ(db.open(o), 0);
    IndexDefinition def;
    def.fields = {"D"};
    def.nodeSize = 512;
    ASSERT_EQ(createIndexFile(db, dir.file("d.ZNX"), def), 0);
    o.indexFiles = {"d"};
    ASSERT_EQ(db.open(o), 0);
    // Records 0 to 4 get these values in this order, which is how to read the expected order
    // below.
    for (double d : {0.0, -1.25, -1.0, 2.0, -2.5}) {
        ASSERT_EQ(db.appendRecord(), 0);
        ASSERT_EQ(db.writeField(0, &d, 8), 0);
    }
    Entries e = treeEntries(db, 0);
    std::vector<int32_t> order;
    for (auto& [k, r] : e)
        order.push_back(r);
    // The whole part selects the day and the fraction counts forward within it even below zero, so
    // -1.25 comes after -1.0.
    EXPECT_EQ(order, (std::vector<int32_t>{4, 2, 1, 0, 3}));  // -2.5, -1.0, -1.25, 0, 2
    // Damage the root, then let a delete's rebuild put it right.
    std::string bytes = readAll(dir.file("d.ZNX"));
    // Byte 512 begins node 1, the root. The low half of the value sets its kind to 1 and the high
    // half its entry count to 32767, far above the 42 that fit.
    coretest::put32(bytes, 512, 0x7FFF0001);
    writeAll(dir.file("d.ZNX"), bytes);
    db.currentRecord = 0;
    double d = 9;
    // The upkeep has to read the damaged root, so the write reports the damage.
    EXPECT_EQ(db.writeField(0, &d, 8), -31);
    // Deleting the very record whose write failed also means the result does not depend on which
    // value it kept.
    EXPECT_EQ(db.deleteRecords(0, 1), 0);
    EXPECT_EQ(treeEntries(db, 0), expectedEntries(db, 0));
}

}  // namespace
// The rebuild's sort as others use it: entries of random keys, added in record order, come back
// ordered by their sortable bytes, then record, with the bytes they carry, whether they fit in
// memory or go through runs in a temporary file (a budget of 4 KiB makes dozens).
TEST(EntrySort, HandsOutEntriesInOrderInMemoryAndThroughRuns) {
    TempDir dir;
    std::mt19937 rng(7);
    std::vector<std::pair<uint32_t, int32_t>> entries;
    // Keys below 700 over 5000 entries repeat often, so the record decides many places. The few
    // negative records count as large unsigned numbers and come last among equal keys.
    for (int i = 0; i < 5000; ++i)
        entries.emplace_back(rng() % 700, int32_t(rng() % 100000) - 10);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return uint32_t(a.second) < uint32_t(b.second); });
    std::vector<std::pair<uint32_t, int32_t>> expected = entries;
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : uint32_t(a.second) < uint32_t(b.second);
    });
    // The entries come to at least 80,000 bytes, well within the first budget and many times the
    // second.
    for (size_t budget : {size_t(64) << 20, size_t(4096)}) {
        SCOPED_TRACE(budget);
        IndexSet::setSortLimit(budget);
        EntrySort sort(6, dir.path());
        for (const auto& [key, record] : entries) {
            // The key is stored high byte first so that byte order equals number order: 255 is 0,
            // 255 and 256 is 1, 0. Low byte first would put 256 ahead of 255. The constant last
            // bytes do not affect the order.
            const unsigned char sortable[6] = {0, 0, (unsigned char)(key >> 8), (unsigned char)key,
                                               1, 2};
            unsigned char carried[6] = {};
            // The carried bytes repeat the record, so reading them back shows whether they stayed
            // with their entry.
            std::memcpy(carried, &record, 4);
            ASSERT_EQ(sort.add(sortable, record, carried), 0);
        }
        ASSERT_EQ(sort.finish(), 0);
        for (const auto& [key, record] : expected) {
            bool more = false;
            const unsigned char* carried = nullptr;
            int32_t got = 0;
            ASSERT_EQ(sort.next(&more, &carried, &got), 0);
            ASSERT_TRUE(more);
            ASSERT_EQ(got, record) << key;
            int32_t back = 0;
            std::memcpy(&back, carried, 4);
            EXPECT_EQ(back, record);
        }
        // Set to true beforehand, so that false can only come from the call that finds the end.
        bool more = true;
        const unsigned char* carried = nullptr;
        int32_t got = 0;
        EXPECT_EQ(sort.next(&more, &carried, &got), 0);
        EXPECT_FALSE(more);
    }
    IndexSet::setSortLimit(size_t(64) << 20);
}

}  // namespace engine
