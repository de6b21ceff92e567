// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core_fixture.h"
#include "core_process.h"
#include "engine/database.h"
#include "engine/file.h"

using namespace coretest;
using engine::File;
using engine::ShareMode;

namespace {

// Exercises engine::File directly (refused opens, reads and writes, sharing modes) and then the
// database calls built on it while single file operations fail. The failures come from
// engine::FaultInjection, whose state is shared by the whole process: failNth arms one failure and
// clear disarms it. Tests that arm it first declare a FaultOff, so that no armed failure leaks
// into a later test.
struct FaultOff {
    // Runs also when a failed ASSERT returns from the test early, which a plain call at the end of
    // the test would miss.
    ~FaultOff() { engine::FaultInjection::clear(); }
};

}  // namespace

TEST(FileLayer, OpenRefusalsMapToFileErrors) {
    TempDir dir;
    writeAll(dir.file("f"), "x");
    std::filesystem::create_directory(dir.file("d"));
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        int expected;
    };
    // A missing file, a missing directory and an empty path share -3. A path below a regular file
    // and a 5000-character name give -4, and things that are not regular files give -6.
    const Case cases[] = {
        {dir.file("missing"), -3},
        {dir.file("no/such/dir"), -3},
        {"", -3},
        {dir.file("f/below-a-file"), -4},
        {dir.file(std::string(5000, 'n')), -4},
        {dir.file("d"), -6},
        {dir.file("fifo"), -6},  // and above all: does not hang waiting for a writer
        {dir.file("f"), 0},
    };
    for (const Case& c : cases) {
        for (bool readOnly : {true, false}) {
            std::unique_ptr<File> f;
            EXPECT_EQ(File::open(c.path, readOnly, ShareMode::DenyNone, &f), c.expected)
                << c.path.substr(0, 80);
            // The out pointer is set exactly when the open succeeds, so callers can rely on it
            // staying null after a refusal.
            EXPECT_EQ(f != nullptr, c.expected == 0);
        }
    }
    std::unique_ptr<File> f;
    EXPECT_EQ(File::create(dir.file("f"), &f), -2) << "never overwrites";
    EXPECT_EQ(readAll(dir.file("f")), "x");
}

TEST(FileLayer, ReadWriteLengthAndShortReads) {
    TempDir dir;
    std::unique_ptr<File> f;
    ASSERT_EQ(File::create(dir.file("n"), &f), 0);
    // Writing at offset 10 of an empty file is allowed and extends it: 10 + 3 gives the length 13
    // below.
    ASSERT_EQ(f->write(10, "abc", 3), 0);
    int64_t length = 0;
    ASSERT_EQ(f->length(&length), 0);
    EXPECT_EQ(length, 13);
    char buf[8] = {};
    // A value no read here can return, so the checks prove that read sets the count itself.
    size_t got = 99;
    // Only offsets 11 and 12 are left of the 8 bytes asked for. A short read is a success, and the
    // caller must look at got.
    ASSERT_EQ(f->read(11, buf, 8, &got), 0);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(std::string(buf, 2), "bc");
    ASSERT_EQ(f->read(100, buf, 8, &got), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(f->read(-1, buf, 1, &got), -10);
    ASSERT_EQ(f->setLength(4), 0);
    ASSERT_EQ(f->length(&length), 0);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(f->setLength(-1), -10);
    std::unique_ptr<File> ro;
    ASSERT_EQ(File::open(dir.file("n"), true, ShareMode::DenyNone, &ro), 0);
    EXPECT_EQ(ro->write(0, "z", 1), -7) << "writing through a read-only open";
}

// Every pair of openers, as the sharing modes decide: the second open succeeds or is refused.
TEST(FileLayer, ShareModesEmulated) {
    TempDir dir;
    writeAll(dir.file("s"), "data");
    struct Case {
        ShareMode firstMode;
        bool firstReadOnly;
        ShareMode secondMode;
        bool secondReadOnly;
        int expected;
    };
    const ShareMode none = ShareMode::DenyNone, read = ShareMode::DenyRead,
                    write = ShareMode::DenyWrite, both = ShareMode::DenyReadWrite;
    // An open is refused when the first opener denies an access the second wants, or when the
    // second denies an access the first already has. For example, none/write then DenyWrite/read
    // fails because the first is a writer, while none/read then DenyWrite/write passes. The
    // undefined mode 9 opens, but then shuts out even a reader.
    const Case cases[] = {
        {none, false, none, false, 0},
        {none, false, none, true, 0},
        {none, true, read, true, -12},
        {read, true, none, true, -12},
        {write, false, none, false, -12},
        {write, false, none, true, 0},
        {write, true, write, true, 0},
        {none, false, write, true, -12},
        {none, true, write, false, 0},
        {write, true, write, false, -12},
        {both, true, none, true, -12},
        {none, true, both, true, -12},
        {static_cast<ShareMode>(9), true, none, true, -12},
    };
    for (const Case& c : cases) {
        std::unique_ptr<File> first, second;
        ASSERT_EQ(File::open(dir.file("s"), c.firstReadOnly, c.firstMode, &first), 0);
        EXPECT_EQ(File::open(dir.file("s"), c.secondReadOnly, c.secondMode, &second), c.expected)
            << static_cast<int>(c.firstMode) << (c.firstReadOnly ? "r" : "w") << " then "
            << static_cast<int>(c.secondMode) << (c.secondReadOnly ? "r" : "w");
        first.reset();
        second.reset();
        // Closing the first open withdraws its marks.
        ASSERT_EQ(File::open(dir.file("s"), c.secondReadOnly, c.secondMode, &second), 0);
    }
}

TEST(FileLayer, ShareModeRefusesAnotherProcess) {
    TempDir dir;
    std::string path = makeDatabase(dir, "p", staffFields());
    engine::OpenOptions exclusive = openOptions(path);
    exclusive.shareMode = ShareMode::DenyWrite;
    OtherProcess other(exclusive, nullptr);
    ASSERT_EQ(other.result(), 0);
    engine::Database db;
    // The other process still holds the file with DenyWrite, so a writer is refused here while the
    // read-only open below gets in.
    EXPECT_EQ(db.open(openOptions(path)), -12);
    EXPECT_EQ(db.open(openOptions(path, true)), 0);
    db.close();
    other.finish();
    EXPECT_EQ(db.open(openOptions(path)), 0);
}

TEST(FileLayer, FaultInjectionFailsTheNthOperation) {
    FaultOff off;
    TempDir dir;
    std::unique_ptr<File> f;
    ASSERT_EQ(File::create(dir.file("n"), &f), 0);
    long before = engine::FaultInjection::operations();
    // Counting starts at this call, so the first write passes and the second one fails.
    engine::FaultInjection::failNth(2, -14);
    EXPECT_EQ(f->write(0, "a", 1), 0);
    EXPECT_EQ(f->write(1, "b", 1), -14);
    EXPECT_EQ(f->write(1, "c", 1), 0) << "only the Nth fails";
    int64_t length = 0;
    EXPECT_EQ(f->length(&length), 0);
    EXPECT_EQ(length, 2);
    // Three writes and one length query: the failed write is counted too.
    EXPECT_EQ(engine::FaultInjection::operations() - before, 4);
    EXPECT_EQ(readAll(dir.file("n")), "ac");
}

// Opening a file that needs repair, with each of its file operations failing in turn: every
// failure is reported, nothing is half-done, and once nothing fails the file opens repaired.
TEST(FileLayer, OpenSurvivesAFailureAtEveryStep) {
    FaultOff off;
    TempDir dir;
    // Three records, the last one cut short, and an auxiliary header claiming three blocks: a
    // read-write open writes both files.
    std::string path = makeDatabase(dir, "m", {{"m", engine::FieldType::Memo, 0}}, 3);
    std::string bytes = readAll(path);
    // With 8-byte records the file is 116 + 72 + 24 = 212 bytes long. Cutting 3 leaves two whole
    // records and 5 stray bytes, so the repair must end at 204.
    bytes.resize(bytes.size() - 3);
    std::string aux = readAll(dir.file("m.ZDT"));
    put32(aux, 16, 3);
    const size_t repairedSize = 116 + 72 + 2 * 8;
    int n = 1;
    for (; n < 100; ++n) {
        // Both files are damaged afresh in each pass, because the reopening at the end of the
        // previous pass has repaired them.
        writeAll(path, bytes);
        writeAll(dir.file("m.ZDT"), aux);
        engine::Database db;
        engine::FaultInjection::failNth(n, -11);
        int rc = db.open(openOptions(path));
        engine::FaultInjection::clear();
        // Success means the open used fewer than n operations, so each of them has had its turn to
        // fail.
        if (rc == 0) break;
        EXPECT_FALSE(db.isOpen());
        std::string now = readAll(path);
        // Allowed are the untouched file, the finished repair, and the new count with the old
        // length. A shortened file still counting three records is not, so the count has to be
        // written before the cut.
        EXPECT_TRUE(now == bytes || (now.size() == repairedSize && get32(now, 16) == 2) ||
                    (now.size() == bytes.size() && get32(now, 16) == 2))
            << "step " << n;
        engine::Database again;
        EXPECT_EQ(again.open(openOptions(path)), 0) << "after failing step " << n;
        EXPECT_TRUE(again.hasAuxFile());
    }
    // Guards the loop itself: at least eight steps must have failed, and it must have ended by a
    // successful open and not by running out.
    EXPECT_GT(n, 8);
    EXPECT_LT(n, 100);
    std::string repaired = readAll(path);
    EXPECT_EQ(repaired.size(), repairedSize);
    EXPECT_EQ(get32(repaired, 16), 2);
    EXPECT_EQ(get32(readAll(dir.file("m.ZDT")), 16), 1);
}

TEST(FileLayer, CreateLeavesNothingBehindWhenAStepFails) {
    FaultOff off;
    TempDir dir;
    int n = 1;
    for (; n < 50; ++n) {
        engine::FaultInjection::failNth(n, -14);
        int rc = engine::createDatabase(dir.file("c"), {{"m", engine::FieldType::ByteSet, 0}});
        engine::FaultInjection::clear();
        if (rc == 0) break;
        // This also shows that the pass before left no c.ZDB or c.ZDT, which would give -2 here.
        EXPECT_EQ(rc, -14);
        EXPECT_FALSE(std::filesystem::exists(dir.file("c.ZDB"))) << "step " << n;
        EXPECT_FALSE(std::filesystem::exists(dir.file("c.ZDT"))) << "step " << n;
    }
    // Under names of their own: create, write, create, write, read back; then the two renames.
    EXPECT_EQ(n, 8);
    // The failed passes ran in this same directory, so a working file left by one of them would
    // show up beside the two final names.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_TRUE(e.path().filename() == "c.ZDB" || e.path().filename() == "c.ZDT") << e.path();
    engine::Database db;
    EXPECT_EQ(db.open(openOptions(dir.file("c"))), 0);
}
