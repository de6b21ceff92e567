// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Data files laid out by hand, as another writer may lay them out: a field lies anywhere after
// the RecordId and inside the record, in any order, with bytes no field covers. Such files open
// in the engine, in zdb and through the database provider the program uses, and take appends,
// edits and deletions; a field past the record, overlapping fields or a bad descriptor make the
// file no database file (-22), and it stays byte for byte as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "binding/data_source.h"
#include "binding/database_provider.h"
#include "binding/temp_dir.h"
#include "engine/byte_order.h"
#include "engine/data_format.h"
#include "engine/database.h"
#include "engine/errors.h"
#include "engine/zdb_process.h"

namespace {

namespace fmt = engine::format;
using binding::testing::TempDir;
using engine::FieldType;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
void put32(std::string& s, size_t at, int32_t v) {
    engine::le::put32(reinterpret_cast<unsigned char*>(&s[at]), v);
}

// Name Text(8), Age Int, Note Memo at the offsets of a layout; three records ann 30, bob 40,
// cy 50 with RecordIds 1 to 3 and empty notes. Bytes no field covers hold 0xEE, which nothing
// may read as a value or write over.
struct Layout {
    const char* what;
    int32_t recordSize;
    int32_t name, age, note;  // offsets
    int32_t ageType = int32_t(FieldType::Int);
};

void makeFiles(const std::string& path, const Layout& l) {
    std::string f(size_t(fmt::dataStart(3)), '\0');
    std::memcpy(&f[0], fmt::kSignaturePlain, 4);
    put32(f, fmt::kOffVersion, fmt::kVersion);
    put32(f, fmt::kOffRecordCount, 3);
    put32(f, fmt::kOffNextRecordId, 4);
    put32(f, fmt::kOffRecordSize, l.recordSize);
    put32(f, fmt::kOffFieldCount, 3);
    const struct {
        const char* name;
        int32_t type, offset, size;
    } fields[] = {{"Name", int32_t(FieldType::Text), l.name, 8},
                  {"Age", l.ageType, l.age, 4},
                  {"Note", int32_t(FieldType::Memo), l.note, 4}};
    for (size_t i = 0; i < 3; ++i) {
        const size_t d = size_t(fmt::kDescriptorsStart) + i * size_t(fmt::kDescriptorSize);
        std::memcpy(&f[d], fields[i].name, std::strlen(fields[i].name));
        put32(f, d + fmt::kDescOffType, fields[i].type);
        put32(f, d + fmt::kDescOffOffset, fields[i].offset);
        put32(f, d + fmt::kDescOffSize, fields[i].size);
    }
    const char* names[] = {"ann", "bob", "cy"};
    for (int r = 0; r < 3; ++r) {
        std::string rec(size_t(l.recordSize), '\xEE');
        put32(rec, 0, r + 1);
        // Only where a field lies inside the record: the illegal layouts still get records.
        auto field = [&](int32_t at, const std::string& bytes) {
            if (at >= 4 && at + bytes.size() <= rec.size())
                rec.replace(size_t(at), bytes.size(), bytes);
        };
        std::string age(4, '\0');
        engine::le::put32(reinterpret_cast<unsigned char*>(age.data()), 30 + 10 * r);
        field(l.note, std::string(4, '\0'));
        field(l.age, age);
        field(l.name, std::string(names[r]) + std::string(8 - std::strlen(names[r]), '\0'));
        f += rec;
    }
    writeAll(path, f);
    std::string aux(size_t(fmt::kAuxBlockSize), '\0');
    std::memcpy(&aux[0], fmt::kAuxSignature, 4);
    put32(aux, fmt::kAuxOffVersion, fmt::kVersion);
    put32(aux, fmt::kAuxOffBlockCount, 1);
    writeAll(path.substr(0, path.size() - 3) + "zdt", aux);
}

const Layout kLegal[] = {
    {"packed", 20, 4, 12, 16},
    {"padded at the end", 24, 4, 12, 16},
    {"a gap before the first field", 24, 8, 16, 20},
    {"fields in reverse order", 20, 12, 8, 4},
    {"reversed, odd offsets, gaps and padding", 31, 21, 10, 5},
};
const Layout kIllegal[] = {
    {"a field past the record", 20, 4, 12, 17},
    {"overlapping fields", 20, 4, 10, 16},
    {"a field over the RecordId", 20, 2, 12, 16},
    {"a bad descriptor (type 13)", 20, 4, 12, 16, 13},
};

engine::OpenOptions options(const std::string& path, bool readOnly = false) {
    engine::OpenOptions o;
    o.path = path;
    o.readOnly = readOnly;
    return o;
}

std::string value(engine::Database& db, int record, int field) {
    db.currentRecord = record;
    std::string v;
    return db.readField(field, &v) == 0 ? v : "#error";
}
int32_t age(engine::Database& db, int record) {
    const std::string v = value(db, record, 1);
    return v.size() == 4 ? engine::le::get32(reinterpret_cast<const unsigned char*>(v.data()))
                         : INT32_MIN;
}

// Every byte of every record that no field covers is still what the writer put there (0xEE), or
// zero in records appended here.
void expectUncoveredBytes(const std::string& path, const Layout& l, int records, int handMade) {
    const std::string f = readAll(path);
    ASSERT_EQ(f.size(), size_t(fmt::dataStart(3) + int64_t(records) * l.recordSize));
    std::vector<bool> covered(size_t(l.recordSize), false);
    for (auto [at, n] : {std::pair{0, 4}, {l.name, 8}, {l.age, 4}, {l.note, 4}})
        for (int i = 0; i < n; ++i)
            covered[size_t(at + i)] = true;
    for (int r = 0; r < records; ++r) {
        for (int i = 0; i < l.recordSize; ++i) {
            if (covered[size_t(i)]) continue;
            EXPECT_EQ(f[size_t(fmt::dataStart(3) + int64_t(r) * l.recordSize + i)],
                      r < handMade ? '\xEE' : '\0')
                << "record " << r << " byte " << i;
        }
    }
}

TEST(HandLaidFiles, LegalLayoutsOpenAndTakeAppendsEditsAndDeletesInTheEngine) {
    for (const Layout& l : kLegal) {
        SCOPED_TRACE(l.what);
        TempDir dir;
        const std::string path = dir.File("h.zdb");
        makeFiles(path, l);
        engine::Database db;
        ASSERT_EQ(db.open(options(path, true)), 0);
        EXPECT_EQ(db.pastCount(), "");
        EXPECT_EQ(value(db, 1, 0), std::string("bob\0", 4));
        EXPECT_EQ(age(db, 2), 50);
        ASSERT_EQ(db.open(options(path)), 0);
        int row = -1;
        ASSERT_EQ(db.appendRecordWith({"dan", std::string("\x3C\0\0\0", 4), "a long note"}, &row),
                  0);
        EXPECT_EQ(row, 3);
        db.currentRecord = 0;
        const std::string memo = std::string(700, 'm');  // two blocks of the auxiliary file
        ASSERT_EQ(db.writeField(2, memo.data(), memo.size()), 0);
        const std::string newAge("\x1F\0\0\0", 4);
        db.currentRecord = 1;
        ASSERT_EQ(db.writeField(1, newAge.data(), 4), 0);
        db.currentRecord = 2;
        ASSERT_EQ(db.writeField(2, memo.data(), memo.size()), 0);  // its blocks go with it
        ASSERT_EQ(db.deleteRecords(2, 1), 0);                      // cy goes
        db.close();
        expectUncoveredBytes(path, l, 3, 2);
        ASSERT_EQ(db.open(options(path, true)), 0);
        int count = 0;
        ASSERT_EQ(db.recordCount(&count), 0);
        EXPECT_EQ(count, 3);
        EXPECT_EQ(value(db, 0, 2), memo + '\0');
        EXPECT_EQ(age(db, 1), 31);
        EXPECT_EQ(value(db, 2, 0), std::string("dan\0", 4));
        EXPECT_EQ(value(db, 2, 2), std::string("a long note\0", 12));
        db.close();
        std::string out;
        EXPECT_EQ(zdbtest::runZdb({"check", path, "--json"}, &out), 0) << out;
        EXPECT_EQ(out, "{\"consistent\":true,\"problems\":[],\"warnings\":[]}\n");
    }
}

// The same through real zdb processes: dump, append, set, delete, purge, an index kept up by
// the appends, and check.
TEST(HandLaidFiles, LegalLayoutsOpenAndChangeInZdb) {
    for (const Layout& l : kLegal) {
        SCOPED_TRACE(l.what);
        TempDir dir;
        const std::string path = dir.File("z.zdb"), index = dir.File("byage.znx");
        makeFiles(path, l);
        auto zdb = [&](std::vector<std::string> args, std::string* out = nullptr) {
            std::string o;
            const int code = zdbtest::runZdb(args, &o);
            if (out) *out = o;
            EXPECT_EQ(code, 0) << args[0] << ": " << o;
            return code;
        };
        std::string out;
        zdb({"dump", path, "--csv"}, &out);
        EXPECT_NE(out.find("bob,40"), std::string::npos) << out;
        zdb({"index", "create", path, index, "--key", "Age"});
        zdb({"append", path, "--index", index, "dan", "20", "note"});
        zdb({"set", path, "1", "Age", "45", "--index", index});
        zdb({"delete", path, "2", "--index", index});
        const std::string rows = dir.File("rows.csv");
        writeAll(rows, "eve,70,imported\nfay,10,\n");
        zdb({"import", path, rows, "--no-header", "--index", index});
        zdb({"dump", path, "--csv"}, &out);
        EXPECT_NE(out.find("ann,45"), std::string::npos) << out;
        EXPECT_NE(out.find("dan,20,note"), std::string::npos) << out;
        EXPECT_NE(out.find("eve,70,imported"), std::string::npos) << out;
        EXPECT_EQ(out.find("bob"), std::string::npos) << out;
        std::string exported;
        zdb({"export", path, "--csv", "-"}, &exported);
        EXPECT_NE(exported.find("fay,10,"), std::string::npos) << exported;
        zdb({"index", "dump", path, index}, &out);
        EXPECT_LT(out.find("\t10"), out.find("\t20")) << out;
        EXPECT_LT(out.find("\t45"), out.find("\t70")) << out;
        zdb({"check", path, "--index", index}, &out);
        expectUncoveredBytes(path, l, 5, 2);
    }
}

// Through the database provider, as the program opens the employee file.
TEST(HandLaidFiles, LegalLayoutsOpenAndChangeThroughTheProvider) {
    for (const Layout& l : kLegal) {
        SCOPED_TRACE(l.what);
        TempDir dir;
        const std::string path = dir.File("p.zdb");
        makeFiles(path, l);
        {
            binding::DatabaseProviderProperties props;
            props.fileName = path;
            binding::DatabaseProvider p("p", props, nullptr);
            binding::DataSource ds;
            ds.SetProvider(&p);
            ASSERT_TRUE(p.HasDatabase()) << p.lastError();
            ASSERT_EQ(ds.RowCount(), 3);
            EXPECT_EQ(ds.CellText(2, 0), "cy");
            EXPECT_EQ(ds.CellText(2, 1), "50");
            ASSERT_TRUE(ds.AppendRows(1));
            ASSERT_TRUE(ds.SetCellText(3, 0, "eve"));
            ASSERT_TRUE(ds.SetCellText(3, 2, "memo"));
            ASSERT_TRUE(ds.SetCellText(0, 1, "33"));
            ASSERT_TRUE(ds.DeleteRows(1, 1));
            ASSERT_EQ(ds.RowCount(), 3);
            EXPECT_EQ(ds.CellText(0, 1), "33");
            EXPECT_EQ(ds.CellText(2, 0), "eve");
            EXPECT_EQ(ds.CellText(2, 2), "memo");
        }
        expectUncoveredBytes(path, l, 3, 2);
        std::string out;
        EXPECT_EQ(zdbtest::runZdb({"check", path}, &out), 0) << out;
    }
}

// Where the fields leave bytes uncovered they no longer pin the record size, and the RecordIds
// must: after a flip of any bit of the record size or the count, a read-write open either
// refuses the file and leaves it as it was, or finds every record where it was.
TEST(HandLaidFiles, ADamagedRecordSizeOrCountOfAnUntiledLayoutLosesNothing) {
    TempDir dir;
    const std::string path = dir.File("d.zdb");
    int refused = 0, opened = 0;
    for (const Layout& l : kLegal) {
        if (l.recordSize == 20) continue;  // tiled: the descriptors pin the size
        makeFiles(path, l);
        const std::string good = readAll(path);
        const size_t records = size_t(3 * l.recordSize);
        for (size_t at : {size_t(fmt::kOffRecordCount), size_t(fmt::kOffRecordSize)}) {
            for (int bit = 0; bit < 32; ++bit) {
                SCOPED_TRACE(std::string(l.what) + ", byte " + std::to_string(at + bit / 8) +
                             " bit " + std::to_string(bit % 8));
                std::string damaged = good;
                damaged[at + size_t(bit / 8)] ^= char(1 << (bit % 8));
                writeAll(path, damaged);
                engine::Database db;
                const int rc = db.open(options(path));
                db.close();
                const std::string after = readAll(path);
                if (rc != 0) {
                    ++refused;
                    EXPECT_TRUE(after == damaged) << rc;
                } else {
                    ++opened;
                    ASSERT_GE(after.size(), good.size());
                    EXPECT_TRUE(after.compare(size_t(fmt::dataStart(3)), records, good,
                                              size_t(fmt::dataStart(3)), records) == 0);
                }
            }
        }
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(opened, 0);
}

TEST(HandLaidFiles, IllegalLayoutsAreRefusedEverywhereAndStayAsTheyWere) {
    for (const Layout& l : kIllegal) {
        SCOPED_TRACE(l.what);
        TempDir dir;
        const std::string path = dir.File("x.zdb"), aux = dir.File("x.zdt");
        makeFiles(path, l);
        const std::string before = readAll(path), auxBefore = readAll(aux);
        for (bool readOnly : {true, false}) {
            engine::Database db;
            EXPECT_EQ(db.open(options(path, readOnly)), engine::kNotDatabase) << readOnly;
        }
        for (std::vector<std::string> args : {std::vector<std::string>{"dump", path},
                                              {"append", path, "x", "1", "y"},
                                              {"delete", path, "1"},
                                              {"purge", path}}) {
            std::string out;
            EXPECT_EQ(zdbtest::runZdb(args, &out), 1) << args[0];
            EXPECT_NE(out.find("(-22)"), std::string::npos) << args[0] << ": " << out;
        }
        std::string out;
        EXPECT_EQ(zdbtest::runZdb({"check", path}, &out), 1);
        EXPECT_NE(out.find("field "), std::string::npos) << out;
        {
            binding::DatabaseProviderProperties props;
            props.fileName = path;
            binding::DatabaseProvider p("p", props, nullptr);
            EXPECT_FALSE(p.HasDatabase());
            EXPECT_EQ(p.lastError(), engine::kNotDatabase);
        }
        EXPECT_TRUE(readAll(path) == before);
        EXPECT_TRUE(readAll(aux) == auxBefore);
    }
}

}  // namespace
