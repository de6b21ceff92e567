// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Damaged files made byte by byte. Opening judges the whole layout before it changes anything:
// a file whose header contradicts its descriptors or its length is refused and left as it was,
// and a repair only takes away what an interrupted operation left. The campaign flips every bit
// of the data file's header and descriptors and of the auxiliary header, then runs each changing
// command: either the command is refused and the file set is byte for byte what it was, or every
// record the command did not address is unchanged and the file set is consistent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>

#include "engine/data_format.h"
#include "engine/errors.h"
#include "engine/index_file.h"
#include "engine/index_format.h"
#include "engine/index_key.h"
#include "engine/scrambled_file.h"
#include "records_fixture.h"
#include "zdb_process.h"

using namespace rectest;
using engine::Database;
using zdbtest::runZdb;

namespace {

// Name Text(8), Age Int, Note Memo: 20-byte records after 332 bytes of header and descriptors.
const std::vector<engine::FieldSpec> kFields = {
    {"Name", FieldType::Text, 8}, {"Age", FieldType::Int, 0}, {"Note", FieldType::Memo, 0}};
constexpr size_t kDataStart = 116 + 72 * 3, kRecordSize = 20, kRecords = 4;

struct FileSet {
    std::string data, aux;
    bool operator==(const FileSet&) const = default;
};

FileSet readSet(const std::string& path, const std::string& aux) {
    return {readAll(path), readAll(aux)};
}
void writeSet(const std::string& path, const std::string& aux, const FileSet& s) {
    writeAll(path, s.data);
    writeAll(aux, s.aux);
}

std::string auxOf(const std::string& path) {
    return path.substr(0, path.size() - 3) + "ZDT";
}

// Four records with ages 30..60; record 1's memo fills blocks 2 and 3, record 2's block 4, and
// block 1 (record 0's memo, cleared) is on the free list.
FileSet makeFixture(const std::string& path) {
    EXPECT_EQ(engine::createDatabase(path, kFields), 0);
    Database db;
    EXPECT_EQ(db.open(options(path)), 0);
    const char* names[] = {"ann", "bob", "cy", "dan"};
    for (int i = 0; i < int(kRecords); ++i) {
        EXPECT_EQ(db.appendRecord(), 0);
        EXPECT_EQ(writeValue(db, i, 0, names[i]), 0);
        EXPECT_EQ(writeValue(db, i, 1, bytesOf<int32_t>(30 + 10 * i)), 0);
    }
    EXPECT_EQ(writeValue(db, 0, 2, "first"), 0);
    EXPECT_EQ(writeValue(db, 1, 2, std::string(600, 'b')), 0);
    EXPECT_EQ(writeValue(db, 2, 2, "third"), 0);
    EXPECT_EQ(writeValue(db, 0, 2, ""), 0);
    db.close();
    return readSet(path, auxOf(path));
}

// The sweep opens and changes the file set some fifteen thousand times; on a memory file system
// the engine's syncs cost nothing, so it takes seconds instead of minutes.
class SweepDir {
  public:
    SweepDir() {
        char tmpl[] = "/dev/shm/zr_damage_XXXXXX";
        if (char* d = mkdtemp(tmpl)) path_ = d;
    }
    ~SweepDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const {
        return (path_.empty() ? fallback_.path() : path_) + "/" + name;
    }

  private:
    std::string path_;
    TempDir fallback_;
};

std::string slot(const std::string& data, size_t row) {
    return data.substr(kDataStart + row * kRecordSize, kRecordSize);
}
std::string block(const std::string& aux, size_t b) {
    return aux.substr(b * 512, 512);
}

enum Command { Append, SetAge, SetNote, Delete, Empty, Purge, Import };
const char* const kCommandNames[] = {"append", "set age",      "set note", "delete",
                                     "empty",  "purge marked", "import"};

int runCommand(Database& db, Command c) {
    switch (c) {
        case Append: {
            if (int rc = db.appendRecord()) return rc;
            const int row = db.currentRecord;
            if (int rc = writeValue(db, row, 0, "eve")) return rc;
            return writeValue(db, row, 2, "added");
        }
        case SetAge:
            return writeValue(db, 2, 1, bytesOf<int32_t>(99));
        case SetNote:
            return writeValue(db, 3, 2, "a new note");
        case Delete:
            return db.deleteRecords(1, 1);
        case Empty:
            return db.emptyDatabase();
        case Purge:
            return db.deleteRecords(-1, 0);
        case Import: {
            // Two records in one bulk append, as an import writes them.
            std::string records(size_t(db.recordSize()) * 2, '\0');
            records.replace(4, 3, "imp");
            return db.appendRecords(records.data(), 2);
        }
    }
    return -1;
}

// The fixture's rows a command leaves alone, as (row before, row after); with the memo blocks
// each of them owns.
std::vector<std::pair<size_t, size_t>> untouched(Command c) {
    switch (c) {
        case Append:
        case Purge:  // no record of the fixture is marked deleted
        case Import:
            return {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
        case SetAge:
            return {{0, 0}, {1, 1}, {3, 3}};
        case SetNote:
            return {{0, 0}, {1, 1}, {2, 2}};
        case Delete:
            return {{0, 0}, {2, 1}, {3, 2}};
        case Empty:
            return {};
    }
    return {};
}
const std::vector<size_t> kBlocksOf[kRecords] = {{}, {2, 3}, {4}, {}};

// What zdb check demands, through the engine: the layout needs no repair, the auxiliary
// accounting is exact but for unreferenced blocks, and RecordIds are unique and below the next.
std::string inconsistency(const std::string& path) {
    Database db;
    engine::OpenOptions o = options(path);
    o.readOnly = true;
    if (int rc = db.open(o)) return "read-only open fails with " + std::to_string(rc);
    FileSet s = readSet(path, auxOf(path));
    if (get32(s.data, 4) != engine::format::kVersion) return "version";
    std::unique_ptr<engine::File> raw;
    if (engine::File::open(path, true, engine::ShareMode::DenyNone, &raw)) return "reopen";
    engine::ScrambledFile data(std::move(raw), "");
    engine::DataFileVerdict v;
    if (engine::judgeDataFile(data, reinterpret_cast<const unsigned char*>(s.data.data()), &v))
        return "refused: " + v.reason;
    if (v.needsRepair()) return "needs repair: " + v.repair;
    std::vector<int64_t> ids;
    for (int32_t r = 0; r < v.recordCount; ++r) {
        int64_t id = get32(s.data, size_t(v.dataStart) + size_t(r) * size_t(v.recordSize));
        id = id < 0 ? -id : id;
        if (id == 0 || id >= v.nextRecordId) return "RecordId " + std::to_string(id);
        ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return "RecordId twice";
    engine::AuxFile::Report r;
    if (int rc = engine::AuxFile(db).check(&r)) return "aux check " + std::to_string(rc);
    if (!r.clean()) return "aux: " + r.problems.front();
    if (r.freeListBlocks != r.freeCount) return "aux free count";
    if (r.fileBlocks != r.blockCount) return "aux block count";
    return {};
}

// One flip, one command, judged. Empty when the outcome is sound.
std::string judgeCase(const std::string& path, const FileSet& good, const FileSet& damaged,
                      Command c) {
    writeSet(path, auxOf(path), damaged);
    int rc = 0;
    {
        Database db;
        rc = db.open(options(path));
        if (rc == 0) rc = runCommand(db, c);
    }
    const FileSet after = readSet(path, auxOf(path));
    if (rc != 0 && after == damaged) return {};
    for (auto [before, now] : untouched(c)) {
        if (after.data.size() < kDataStart + (now + 1) * kRecordSize)
            return "row " + std::to_string(before) + " is gone (code " + std::to_string(rc) + ")";
        std::string expected = slot(good.data, before), got = slot(after.data, now);
        // A restored count or a raised next id is the header's business, not the record's.
        if (got != expected)
            return "row " + std::to_string(before) + " changed (code " + std::to_string(rc) + ")";
        for (size_t b : kBlocksOf[before])
            if (after.aux.size() < (b + 1) * 512 || block(after.aux, b) != block(good.aux, b))
                return "memo block " + std::to_string(b) + " of row " + std::to_string(before) +
                       " changed";
    }
    std::string why = inconsistency(path);
    return why.empty() ? why : why + " (code " + std::to_string(rc) + ")";
}

TEST(DamageCampaign, EveryBitOfEveryHeaderBeforeEveryChangingCommand) {
    SweepDir dir;
    const std::string path = dir.file("d.ZDB");
    const FileSet good = makeFixture(path);
    ASSERT_EQ(good.data.size(), kDataStart + kRecords * kRecordSize);
    ASSERT_EQ(inconsistency(path), "");
    int refused = 0, accepted = 0, failures = 0;
    for (int part = 0; part < 2; ++part) {
        const size_t bytes = part == 0 ? kDataStart : engine::format::kAuxHeaderUsed;
        for (size_t at = 0; at < bytes; ++at) {
            for (int bit = 0; bit < 8; ++bit) {
                FileSet damaged = good;
                std::string& target = part == 0 ? damaged.data : damaged.aux;
                target[at] = char(target[at] ^ (1 << bit));
                for (Command c : {Append, SetAge, SetNote, Delete, Empty, Purge, Import}) {
                    std::string why = judgeCase(path, good, damaged, c);
                    if (!why.empty() && ++failures <= 20)
                        ADD_FAILURE() << (part ? "aux" : "data") << " byte " << at << " bit " << bit
                                      << ", " << kCommandNames[c] << ": " << why;
                    readSet(path, auxOf(path)) == damaged ? ++refused : ++accepted;
                }
            }
        }
    }
    EXPECT_EQ(failures, 0);
    RecordProperty("cases", refused + accepted);
    std::printf("%d cases: %d left the file set as it was, %d changed it soundly\n",
                refused + accepted, refused, accepted);
}

// The same damage through real processes: zdb append after every flip of the counts, the record
// size and the auxiliary counts, then zdb check.
TEST(DamageCampaign, CountsAndSizesThroughZdbProcesses) {
    TempDir dir;
    const std::string path = dir.file("p.ZDB");
    const FileSet good = makeFixture(path);
    int failures = 0;
    for (int part = 0; part < 2; ++part) {
        for (size_t at = 16; at < 28; ++at) {
            for (int bit = 0; bit < 8; ++bit) {
                FileSet damaged = good;
                std::string& target = part == 0 ? damaged.data : damaged.aux;
                target[at] = char(target[at] ^ (1 << bit));
                writeSet(path, auxOf(path), damaged);
                std::string out;
                const int code = runZdb({"append", path, "eve", "70", "added"}, &out);
                const FileSet after = readSet(path, auxOf(path));
                std::string why;
                if (code != 0 && after != damaged) {
                    why = "refused, but the file set changed: " + out;
                } else if (code == 0) {
                    for (size_t r = 0; r < kRecords && why.empty(); ++r)
                        if (after.data.size() < kDataStart + (r + 1) * kRecordSize ||
                            slot(after.data, r) != slot(good.data, r))
                            why = "row " + std::to_string(r) + " changed";
                    std::string checked;
                    if (why.empty() && runZdb({"check", path}, &checked) != 0)
                        why = "zdb check: " + checked;
                }
                if (!why.empty() && ++failures <= 10)
                    ADD_FAILURE() << (part ? "aux" : "data") << " byte " << at << " bit " << bit
                                  << ": " << why;
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

// The two cases: the high byte of the record size (the next open used to cut every
// record off) and the low byte of the count.
TEST(DamagedHeader, RecordSizeAndCountFlipsLoseNothing) {
    TempDir dir;
    const std::string path = dir.file("h.ZDB");
    const FileSet good = makeFixture(path);
    FileSet damaged = good;
    damaged.data[27] = char(damaged.data[27] ^ 0x40);
    writeSet(path, auxOf(path), damaged);
    std::string out;
    EXPECT_EQ(runZdb({"append", path, "eve"}, &out), 1);
    EXPECT_NE(out.find("(-22)"), std::string::npos) << out;
    EXPECT_TRUE(readSet(path, auxOf(path)) == damaged);
    out.clear();
    EXPECT_EQ(runZdb({"check", path}, &out), 1);
    EXPECT_NE(out.find("record size 1073741844 leaves 0 whole records and 80 bytes"),
              std::string::npos)
        << out;

    for (int bit = 0; bit < 8; ++bit) {
        SCOPED_TRACE("count bit " + std::to_string(bit));
        damaged = good;
        damaged.data[16] = char(damaged.data[16] ^ (1 << bit));
        writeSet(path, auxOf(path), damaged);
        Database db;
        ASSERT_EQ(db.open(options(path)), 0);
        int count = 0;
        EXPECT_EQ(db.recordCount(&count), 0);
        EXPECT_EQ(count, int(kRecords));
        db.close();
        EXPECT_TRUE(readSet(path, auxOf(path)) == good);
    }
}

// Whole records after the count: what an unfinished append or removal leaves is cut off, records
// of their own are counted again, and a next id at or below the last record's is damage.
TEST(DamagedHeader, RecordsAfterTheCountAreJudgedByTheirIds) {
    struct Case {
        const char* what;
        std::function<void(std::string&)> damage;
        int expected;
        int32_t countAfter;
        size_t lengthAfter;  // records
    };
    const Case cases[] = {
        {"an append killed before its count",
         [](std::string& d) {
             std::string extra = slot(d, 3);
             put32(extra, 0, get32(d, 20));  // the next id, not yet given
             d += extra;
         },
         0, 4, 4},
        {"a removal killed before its cut",
         [](std::string& d) {
             d.replace(kDataStart + kRecordSize, kRecordSize, slot(d, 2));
             d.replace(kDataStart + 2 * kRecordSize, kRecordSize, slot(d, 3));
             put32(d, 16, 3);  // slot 3 still holds a copy of the record now in slot 2
         },
         0, 3, 3},
        {"a count two too low", [](std::string& d) { put32(d, 16, 2); }, 0, 4, 4},
        {"a partial record", [](std::string& d) { d += "xyz"; }, 0, 4, 4},
        {"a count above the records", [](std::string& d) { put32(d, 16, 9); }, 0, 4, 4},
        {"next id at the last record's", [](std::string& d) { put32(d, 20, 4); }, -22, 4, 4},
        {"record size with a gap", [](std::string& d) { put32(d, 24, 24); }, -22, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.file("t.ZDB");
        FileSet s = makeFixture(path);
        c.damage(s.data);
        writeSet(path, auxOf(path), s);
        Database db;
        EXPECT_EQ(db.open(options(path)), c.expected);
        db.close();
        const std::string after = readAll(path);
        if (c.expected != 0) {
            EXPECT_EQ(after, s.data);
            continue;
        }
        EXPECT_EQ(get32(after, 16), c.countAfter);
        EXPECT_EQ(after.size(), kDataStart + c.lengthAfter * kRecordSize);
        EXPECT_EQ(inconsistency(path), "");
    }
}

// With blockCount one too low the next memo used to take the live last block, and another
// record's memo then read the new text.
TEST(DamagedAuxHeader, ALowBlockCountNeverHandsOutALiveBlock) {
    TempDir dir;
    const std::string path = dir.file("a.ZDB");
    FileSet s = makeFixture(path);
    put32(s.aux, 16, get32(s.aux, 16) - 1);
    writeSet(path, auxOf(path), s);
    Database db;
    ASSERT_EQ(db.open(options(path)), 0);
    ASSERT_EQ(writeValue(db, 3, 2, std::string(900, 'n')), 0);
    ASSERT_EQ(writeValue(db, 0, 2, "x"), 0);
    EXPECT_EQ(readValue(db, 2, 2), std::string("third") + '\0');
    EXPECT_EQ(readValue(db, 1, 2), std::string(600, 'b') + '\0');
    expectExactAccounting(db);
}

// A Text part stored as INT_MIN has no size: refused as a size mismatch, with no negation of
// INT_MIN on the way (the sanitizer build checks).
TEST(DamagedIndexHeader, KeyPartTypeIntMinIsRefused) {
    TempDir dir;
    const std::string path = dir.file("i.ZDB");
    makeFixture(path);
    Database db;
    ASSERT_EQ(db.open(options(path)), 0);
    engine::IndexDefinition def;
    def.fields = {"Name"};
    const std::string index = dir.file("n.ZNX");
    ASSERT_EQ(engine::createIndexFile(db, index, def), 0);
    for (int32_t type : {INT_MIN, INT_MIN + 1, -81, -8}) {
        std::string bytes = readAll(index);
        put32(bytes, engine::znx::kOffKeyTypes, type);
        writeAll(index, bytes);
        engine::OpenOptions o = options(path);
        o.indexFiles = {index};
        Database withIndex;
        EXPECT_EQ(withIndex.open(o), type == -8 ? 0 : engine::kKeyFieldSizeMismatch) << type;
    }
}

// A text ends at its first zero byte, also right after a lead byte: B0 00 61 62 00 00 keys as
// B0 and zeros, with and without the case option.
TEST(IndexKeys, TextStopsAtTheFirstZeroByte) {
    engine::IndexInfo info;
    info.nodeSize = 512;
    info.keySize = 6;
    info.keyFieldCount = 1;
    info.parts[0] = {0, -6, 6, 4, 0};
    engine::completeIndexInfo(&info);
    const std::string record = std::string(4, '\x01') + std::string("\xB0\0ab\0\0", 6);
    const std::string expected("\xB0\0\0\0\0\0", 6);
    for (uint32_t options : {0u, engine::znx::kIgnoreCase, engine::znx::kIgnoreSpaces}) {
        SCOPED_TRACE(options);
        info.options = options;
        std::string key(6, 'x'), normal(6, 'x');
        engine::buildKey(info, reinterpret_cast<const unsigned char*>(record.data()),
                         reinterpret_cast<unsigned char*>(key.data()));
        EXPECT_EQ(key, expected);
        engine::normalizeKey(info, reinterpret_cast<const unsigned char*>(record.data() + 4),
                             reinterpret_cast<unsigned char*>(normal.data()));
        if (options) {
            EXPECT_EQ(normal, expected);
        }
    }
}

}  // namespace
