// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Full disks and file-size limits in the middle of a write: the file layer's fault injection
// refuses every write that would make a file longer from the Nth one on (ENOSPC, EFBIG), and,
// when the test runs as root, a small tmpfs really fills up under zdb processes. Whatever write
// meets the end of space, the operation fails with its code, and the file set stays one that
// every reader opens: no header counts blocks or nodes that were never written.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "engine/errors.h"
#include "engine/file.h"
#include "engine/index_file.h"
#include "engine/index_tree.h"
#include "records_fixture.h"
#include "zdb_process.h"

using namespace rectest;
using engine::Database;
using engine::FaultInjection::clear;
using engine::FaultInjection::failGrowingWritesFrom;
using zdbtest::runZdb;

namespace {

const std::vector<engine::FieldSpec> kFields = {
    {"Name", FieldType::Text, 8}, {"Age", FieldType::Int, 0}, {"Note", FieldType::Memo, 0}};

engine::OpenOptions readOnly(const std::string& path, std::vector<std::string> indexes = {}) {
    engine::OpenOptions o = options(path);
    o.readOnly = true;
    o.indexFiles = std::move(indexes);
    return o;
}

// A memo of four blocks written over a shorter one while the disk fills at every possible
// write: the write fails with the disk-full code and the old memo stays, or it is whole; a
// read-only open never meets a header that counts more blocks than the file holds.
TEST(FullDisk, MemoWritesLeaveTheHeaderMatchingTheBlocks) {
    for (int e : {ENOSPC, EFBIG}) {
        int failed = 0;
        for (long n = 1; n < 40; ++n) {
            SCOPED_TRACE(std::string(e == ENOSPC ? "ENOSPC" : "EFBIG") + " at write " +
                         std::to_string(n));
            TestDb t(kFields);
            ASSERT_EQ(t.db.appendRecord(), 0);
            ASSERT_EQ(t.db.appendRecord(), 0);
            ASSERT_EQ(writeValue(t.db, 0, 2, "old"), 0);
            ASSERT_EQ(writeValue(t.db, 1, 2, "other"), 0);
            failGrowingWritesFrom(n, e);
            const int rc = writeValue(t.db, 0, 2, std::string(1800, 'n'));
            clear();
            if (rc == 0) {
                EXPECT_EQ(readValue(t.db, 0, 2), std::string(1800, 'n') + '\0');
            } else {
                ++failed;
                EXPECT_EQ(rc, engine::kDiskFull);
                // Old or new, never a mix: what the write did not finish is the journal's to undo.
                const std::string now = readValue(t.db, 0, 2);
                EXPECT_TRUE(now == std::string("old") + '\0' ||
                            now == std::string(1800, 'n') + '\0')
                    << now.size();
            }
            EXPECT_EQ(readValue(t.db, 1, 2), std::string("other") + '\0');
            Database reader;
            EXPECT_EQ(reader.open(readOnly(t.path)), 0);
            engine::AuxFile::Report r = auxReport(reader);
            EXPECT_TRUE(r.clean()) << (r.problems.empty() ? "" : r.problems.front());
            EXPECT_EQ(r.fileBlocks, r.blockCount);
            if (rc == 0) break;
        }
        EXPECT_GT(failed, 0);
    }
}

// Appends beside an index that must grow: at every write from the first on, the disk is full.
// The index keeps opening, its tree stays sound, and it holds every record whose append
// reported success.
TEST(FullDisk, IndexGrowthNeverLeavesAnIndexThatNoLongerOpens) {
    TempDir dir;
    const std::string path = dir.file("g.ZDB"), index = dir.file("g.ZNX");
    ASSERT_EQ(engine::createDatabase(path, kFields), 0);
    {
        Database db;
        ASSERT_EQ(db.open(options(path)), 0);
        engine::IndexDefinition def;
        def.fields = {"Age"};
        def.nodeSize = 512;  // 63 entries a node: the tree grows every few dozen appends
        ASSERT_EQ(engine::createIndexFile(db, index, def), 0);
    }
    engine::OpenOptions o = options(path);
    o.indexFiles = {index};
    int refused = 0;
    for (int i = 0; i < 400; ++i) {
        Database db;
        ASSERT_EQ(db.open(o), 0);
        failGrowingWritesFrom(1 + i % 5, ENOSPC);
        int rc = db.appendRecord();
        clear();
        if (rc != 0) {
            ++refused;
            EXPECT_TRUE(rc == engine::kDiskFull) << rc;
        }
        db.close();
        Database reader;
        ASSERT_EQ(reader.open(readOnly(path, {index})), 0) << "after append " << i;
        engine::IndexAccess access(reader.indexes().file(0), reader.indexes().info(0));
        engine::IndexCheck check;
        ASSERT_EQ(access.verify(&check), 0);
        ASSERT_TRUE(check.problems.empty()) << check.problems.front();
        // A failed index insert leaves its record without an entry, never a lost one.
        int count = 0;
        ASSERT_EQ(reader.recordCount(&count), 0);
        EXPECT_GE(check.entries, count - refused);
        EXPECT_LE(check.entries, count);
    }
    EXPECT_GT(refused, 0);
}

TEST(FullDisk, AFailedIndexCreationLeavesNoFile) {
    TempDir dir;
    const std::string path = dir.file("c.ZDB"), index = dir.file("c.ZNX");
    ASSERT_EQ(engine::createDatabase(path, kFields), 0);
    Database db;
    ASSERT_EQ(db.open(options(path)), 0);
    engine::IndexDefinition def;
    def.fields = {"Name"};
    for (int e : {ENOSPC, EFBIG}) {
        failGrowingWritesFrom(1, e);
        EXPECT_EQ(engine::createIndexFile(db, index, def), engine::kDiskFull);
        clear();
        EXPECT_FALSE(std::filesystem::exists(index));
    }
    EXPECT_EQ(engine::createIndexFile(db, index, def), 0);
}

// What zdb printed; its exit status to *code.
std::string zdbOut(const std::vector<std::string>& args, int* code = nullptr) {
    std::string out;
    int c = runZdb(args, &out);
    if (code) *code = c;
    return out;
}

// A small tmpfs of its own, mounted when the test runs as root and unmounted at the end; why it
// could not be mounted otherwise.
class SmallTmpfs {
  public:
    explicit SmallTmpfs(const std::string& size) {
        if (geteuid() != 0) {
            why_ = "mounting a small tmpfs needs root";
            return;
        }
        path_ = dir_.file("small");
        std::filesystem::create_directory(path_);
        if (mount("zr_full", path_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
            why_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
            path_.clear();
        }
    }
    ~SmallTmpfs() {
        if (!path_.empty()) umount2(path_.c_str(), MNT_DETACH);
    }
    const std::string& whyNot() const { return why_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Takes every free block with a file of its own.
    void fill() const {
        FILE* f = std::fopen(file("filler").c_str(), "wb");
        if (!f) return;
        const std::string block(4096, 'x');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size() &&
               std::fflush(f) == 0) {
        }
        std::fclose(f);
    }

  private:
    TempDir dir_;  // destroyed after the unmount
    std::string path_, why_;
};

// Under `ulimit -f` the default SIGXFSZ used to kill zdb without a word; now the write fails
// with the disk-full code, zdb says so, and every reading command still opens the file.
TEST(FileSizeLimit, ZdbReportsTheFailedWriteAndTheFileStaysReadable) {
    TempDir dir;
    const std::string path = dir.file("l.ZDB");
    ASSERT_EQ(engine::createDatabase(path, kFields), 0);
    int code = 0;
    zdbOut({"append", path, "ann", "30", "short"}, &code);
    ASSERT_EQ(code, 0);
    std::string out;
    code = runZdb({"append", path, "bob", "40", std::string(20000, 'm')}, &out, 4096);
    EXPECT_EQ(code, 1) << out;
    EXPECT_NE(out.find("(-14)"), std::string::npos) << out;
    for (const char* command : {"dump", "info", "check"}) {
        zdbOut({command, path}, &code);
        EXPECT_EQ(code, 0) << command;
    }
}

// A damaged index: check says how to mend it, and `zdb index rebuild` mends it in place, as
// `zdb index create --replace` makes an existing one anew.
TEST(IndexRebuild, CheckNamesTheCommandAndRebuildMendsInPlace) {
    TempDir dir;
    const std::string path = dir.file("r.ZDB"), index = dir.file("r.ZNX");
    ASSERT_EQ(engine::createDatabase(path, kFields), 0);
    int code = 0;
    for (int i = 0; i < 30; ++i) {
        zdbOut({"append", path, "n" + std::to_string(i), std::to_string(i), "--fill"}, &code);
        ASSERT_EQ(code, 0);
    }
    zdbOut({"index", "create", path, index, "--key", "Age", "--node-size", "512"}, &code);
    ASSERT_EQ(code, 0);
    // What the old growth failure left: a header counting a node the file lacks (-49).
    std::filesystem::resize_file(index, 512);
    std::string said = zdbOut({"check", path, "--index", index}, &code);
    EXPECT_EQ(code, 1);
    EXPECT_NE(said.find("(-49)"), std::string::npos) << said;
    EXPECT_NE(said.find("to mend it: zdb index rebuild " + path + " " + index), std::string::npos)
        << said;
    said = zdbOut({"index", "rebuild", path, index}, &code);
    EXPECT_EQ(code, 0) << said;
    EXPECT_NE(said.find("30 entries"), std::string::npos) << said;
    zdbOut({"check", path, "--index", index}, &code);
    EXPECT_EQ(code, 0);

    zdbOut({"index", "create", path, index, "--key", "Name"}, &code);
    EXPECT_EQ(code, 1);  // exists, and no --replace
    said = zdbOut({"index", "create", path, index, "--key", "Name", "--replace"}, &code);
    EXPECT_EQ(code, 0) << said;
    said = zdbOut({"index", "dump", path, index}, &code);
    EXPECT_EQ(code, 0);
    EXPECT_NE(said.find("Name"), std::string::npos) << said;
}

// A real full disk: a 192 KiB tmpfs, filled by zdb appends with memos until a write fails.
// The failing append says so; afterwards reading commands and check still accept the file, a
// failed index creation leaves no file, and an index the appends kept up stays sound.
TEST(FullDisk, RealTmpfsFillsUpUnderZdb) {
    SmallTmpfs disk("192k");
    if (!disk.whyNot().empty()) GTEST_SKIP() << disk.whyNot();
    const std::string path = disk.file("f.ZDB"), index = disk.file("f.ZNX");
    ASSERT_EQ(engine::createDatabase(path, kFields), 0);
    int code = 0;
    zdbOut({"index", "create", path, index, "--key", "Age", "--node-size", "512"}, &code);
    ASSERT_EQ(code, 0);
    std::string said;
    int appended = 0;
    for (int i = 0; i < 2000; ++i) {
        said = zdbOut(
            {"append", path, "n", std::to_string(i), std::string(1400, 'm'), "--index", index},
            &code);
        if (code != 0) break;
        ++appended;
    }
    ASSERT_EQ(code, 1) << "the disk never filled";
    EXPECT_NE(said.find("(-14)"), std::string::npos) << said;
    for (const char* command : {"dump", "info"}) {
        zdbOut({command, path}, &code);
        EXPECT_EQ(code, 0) << command;
    }
    said = zdbOut({"check", path}, &code);
    EXPECT_EQ(code, 0) << said;
    said = zdbOut({"check", path, "--index", index}, &code);
    // The append that failed may have counted its record before its memo or entry failed;
    // then check names the record without an entry and says how to mend the index.
    if (code != 0) {
        EXPECT_NE(said.find("to mend it: zdb index rebuild"), std::string::npos) << said;
    }
    EXPECT_EQ(said.find("cannot be"), std::string::npos) << said;
    // Fill what is left, then a new index cannot be made and leaves nothing behind.
    disk.fill();
    const std::string second = disk.file("g.ZNX");
    said = zdbOut({"index", "create", path, second, "--key", "Name"}, &code);
    EXPECT_EQ(code, 1) << said;
    EXPECT_FALSE(std::filesystem::exists(second)) << said;
    RecordProperty("appended", appended);
}

// Records without memos on a full disk: the slot that spans the last page boundary gets only the
// bytes before it, and the bulk append of an import gets a part of its records. Those bytes go
// again, so each failure leaves the file set as it was: nothing for check or the next open to
// repair, and the import imports nothing.
TEST(FullDisk, RealTmpfsRecordWritesThatMeetTheEndLeaveNoPartOfThem) {
    SmallTmpfs disk("64k");
    if (!disk.whyNot().empty()) GTEST_SKIP() << disk.whyNot();
    // 16-byte records after 260 bytes of header: some slot spans the boundary of the last page.
    const std::string path = disk.file("p.ZDB");
    ASSERT_EQ(
        engine::createDatabase(path, {{"Name", FieldType::Text, 8}, {"Age", FieldType::Int, 0}}),
        0);
    disk.fill();
    int code = 0, appended = 0;
    std::string said;
    while (appended < 400 && (said = zdbOut({"append", path, "n", "1"}, &code), code == 0))
        ++appended;
    ASSERT_EQ(code, 1) << "the disk never filled";
    EXPECT_NE(said.find("(-14)"), std::string::npos) << said;
    EXPECT_GT(appended, 0);
    const std::string before = readAll(path);
    EXPECT_EQ(before.size(), 260u + 16u * unsigned(appended));
    said = zdbOut({"check", path}, &code);
    EXPECT_EQ(code, 0) << said;

    // Room for the import's copy of its rows beside the file and a page more, less than its
    // records need: the first piece of them is cut off by the end of space.
    TempDir outside;
    const std::string csv = outside.file("rows.csv");
    std::string rows;
    for (int i = 0; i < 2000; ++i)
        rows += "m" + std::to_string(i) + "," + std::to_string(i) + "\n";
    writeAll(csv, rows);
    const uintmax_t room = (rows.size() + 4095) / 4096 * 4096 + 4096;
    ASSERT_LT(room, 16u * 2000u);
    std::filesystem::resize_file(disk.file("filler"),
                                 std::filesystem::file_size(disk.file("filler")) - room);
    said = zdbOut({"import", path, csv, "--no-header"}, &code);
    EXPECT_EQ(code, 1) << said;
    EXPECT_NE(said.find("nothing imported"), std::string::npos) << said;
    EXPECT_EQ(readAll(path), before);
    said = zdbOut({"check", path}, &code);
    EXPECT_EQ(code, 0) << said;
}

}  // namespace
