// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// A failed command changes nothing. Every changing zdb command runs in a forked child whose file
// layer refuses the part of every write that would make a file longer from its Nth write on (a
// full disk, ENOSPC, or a file-size limit, EFBIG), for N = 1, 2, ... until the command gets
// through; with and without the durable setting. After each failure the file set (data,
// auxiliary and index files, nothing added, nothing left behind) must be byte for byte what it
// was, `zdb check` with every index must pass, and the same command run again without the fault
// must succeed and leave exactly what a run that never failed leaves.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "child_output.h"
#include "engine/byte_order.h"
#include "engine/database.h"
#include "engine/file.h"
#include "engine/index_file.h"
#include "engine/index_set.h"
#include "tools/zdb_commands.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

struct Case {
    const char* name;
    std::vector<std::string> args;  // after "zdb"; "f.zdb" and "rows.csv" lie in the work folder
};

std::string memo(size_t n, char c) {
    return std::string(n, c);
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"AppendPlain", {"append", "f.zdb", "x1", "5", "--fill"}},
        {"AppendMemo", {"append", "f.zdb", "x2", "6", memo(1500, 'm'), "0a0b0c"}},
        {"AppendIndexed",
         {"append", "f.zdb", "x3", "7", "--fill", "--index", "byname", "--index", "byage"}},
        {"AppendMemoIndexed",
         {"append", "f.zdb", "x4", "8", memo(2500, 'n'), "", "--index", "byname"}},
        {"SetFixed", {"set", "f.zdb", "3", "A", "99"}},
        {"SetFixedIndexed", {"set", "f.zdb", "3", "A", "99", "--index", "byage"}},
        {"SetText", {"set", "f.zdb", "4", "N", "renamed"}},
        {"SetTextIndexed", {"set", "f.zdb", "4", "N", "renamed", "--index", "byname"}},
        {"SetMemoLonger", {"set", "f.zdb", "5", "M", memo(3000, 'q')}},
        {"SetMemoShorter", {"set", "f.zdb", "6", "M", "short"}},
        // Rewritten in the blocks it has: three (1,200 bytes), and one (20).
        {"SetMemoInItsBlocks", {"set", "f.zdb", "4", "M", memo(1100, 'r')}},
        {"SetMemoOneBlock", {"set", "f.zdb", "2", "M", memo(300, 's')}},
        {"SetByteSet", {"set", "f.zdb", "7", "B", std::string(1600, 'e')}},
        {"DeleteRange", {"delete", "f.zdb", "3", "10"}},
        {"DeleteRangeIndexed",
         {"delete", "f.zdb", "3", "10", "--index", "byname", "--index", "byage"}},
        {"Purge", {"purge", "f.zdb"}},
        {"PurgeIndexed", {"purge", "f.zdb", "--index", "byname"}},
        {"Empty", {"empty", "f.zdb"}},
        {"EmptyIndexed", {"empty", "f.zdb", "--index", "byname", "--index", "byage"}},
        {"Import", {"import", "f.zdb", "rows.csv", "--no-header"}},
        {"ImportIndexed", {"import", "f.zdb", "rows.csv", "--no-header", "--index", "byname"}},
        // On four threads, in parts of a row or two (ZDB_IMPORT_PART_BYTES, set for it below).
        {"ImportThreaded", {"import", "f.zdb", "rows.csv", "--no-header", "--threads", "4"}},
        {"IndexCreate", {"index", "create", "f.zdb", "both", "--key", "N,A"}},
        {"IndexCreateReplace", {"index", "create", "f.zdb", "byage", "--key", "N", "--replace"}},
        {"IndexRebuild", {"index", "rebuild", "f.zdb", "byname"}},
    };
    return all;
}

Files snapshot(const std::string& dir) {
    Files files;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        files[e.path().filename().string()] = s.str();
    }
    return files;
}

// An index's side file with the inodes and times of the files it names left out: what two runs
// of the same command on copies of the same files agree about.
std::string sideFileLengths(const std::string& text) {
    std::istringstream in(text);
    std::string out, line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string what, inode, length;
        words >> what >> inode >> length;
        out += what == "data" || what == "aux" || what == "index"
                   ? what + " " + (inode == "none" ? inode : length) + "\n"
                   : line + "\n";
    }
    return out;
}

// What differs, for the message: the files added, gone or changed, with their lengths. `runs`:
// the files of two runs (or of one put back), whose index side files hold their own inodes and
// times.
std::string difference(const Files& want, const Files& got, bool runs = false) {
    std::string d;
    for (const auto& [name, bytes] : want) {
        auto it = got.find(name);
        const bool side = runs && name.size() > 4 && name.compare(name.size() - 4, 4, ".zns") == 0;
        if (it == got.end())
            d += " gone:" + name;
        else if (side ? sideFileLengths(it->second) != sideFileLengths(bytes) : it->second != bytes)
            d += " changed:" + name + "(" + std::to_string(bytes.size()) + "->" +
                 std::to_string(it->second.size()) + ")";
    }
    for (const auto& [name, bytes] : got)
        if (!want.count(name)) d += " added:" + name;
    return d;
}

// The shared starting file set: 40 records with texts, ages, memos of every size class and byte
// sets, six of them marked deleted, two indexes and a CSV text of 30 rows.
struct BaseDir {
    std::string path;
    ~BaseDir() { fs::remove_all(path); }
};

const std::string& baseDir() {
    static const BaseDir dir{[] {
        char tmpl[] = "/tmp/zr_failure_matrix_XXXXXX";
        std::string d = mkdtemp(tmpl);
        const std::string path = d + "/f.zdb";
        EXPECT_EQ(engine::createDatabase(path, {{"N", engine::FieldType::Text, 12},
                                                {"A", engine::FieldType::Int, 0},
                                                {"M", engine::FieldType::Memo, 0},
                                                {"B", engine::FieldType::ByteSet, 0}}),
                  0);
        engine::Database db;
        engine::OpenOptions o;
        o.path = path;
        EXPECT_EQ(db.open(o), 0);
        // The indexes first and kept up entry by entry: their trees are not the ones a rebuild
        // makes, so a rebuild changes them.
        for (const auto& [name, key] :
             {std::pair<std::string, std::string>{"byname", "N"}, {"byage", "A"}}) {
            engine::IndexDefinition def;
            def.fields = {key};
            EXPECT_EQ(engine::makeIndexFile(db, d + "/" + name + ".znx", def, false), 0);
        }
        o.indexFiles = {"byname", "byage"};
        EXPECT_EQ(db.open(o), 0);
        for (int i = 0; i < 40; ++i) {
            std::string age(4, '\0');
            engine::le::put32(reinterpret_cast<unsigned char*>(age.data()), (i * 7) % 23);
            const size_t sizes[] = {0, 20, 500, 1200, 2600};
            std::vector<std::string> values = {"n" + std::to_string((i * 13) % 40), age,
                                               memo(sizes[i % 5], char('a' + i % 26)),
                                               std::string(sizes[(i + 2) % 5] / 2, char(i))};
            EXPECT_EQ(db.appendRecordWith(values), 0);
        }
        // Marked deleted, as another program leaves them: for purge.
        for (int r : {2, 9, 10, 21, 30, 39}) {
            // The identifier negated marks the record deleted.
            std::unique_ptr<engine::File> raw;
            EXPECT_EQ(engine::File::open(path, false, engine::ShareMode::DenyNone, &raw), 0);
            const int64_t at = db.dataStart() + int64_t(r) * db.recordSize();
            unsigned char id[4];
            size_t got = 0;
            EXPECT_EQ(raw->read(at, id, 4, &got), 0);
            engine::le::put32(id, -engine::le::get32(id));
            EXPECT_EQ(raw->write(at, id, 4), 0);
        }
        db.close();
        std::ofstream csv(d + "/rows.csv", std::ios::binary);
        for (int i = 0; i < 30; ++i)
            csv << "c" << i << "," << i << "," << memo(size_t(i % 4) * 400, 'z') << ",\n";
        return d;
    }()};
    return dir.path;
}

// The command in a child: the fault from its nth write on (0: none), the durable setting on or
// off. Its exit code, and what it said.
zdbtest::Result run(const std::string& dir, const std::vector<std::string>& args, long nth, int e,
                    bool sync) {
    int out[2];
    if (pipe(out) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        alarm(60);
        if (chdir(dir.c_str()) != 0) _exit(120);
        if (sync) setenv("ZDB_SYNC", "1", 1);
        if (std::find(args.begin(), args.end(), "--threads") != args.end())
            setenv("ZDB_IMPORT_PART_BYTES", "40", 1);
        std::vector<std::string> words = {"zdb"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        if (nth > 0) engine::FaultInjection::failGrowingWritesFrom(nth, e);
        const int code = tools::runZdb(int(words.size()), argv.data());
        fflush(stdout);
        fflush(stderr);
        _exit(code);
    }
    close(out[1]);
    return zdbtest::collect(pid, out[0], -1);
}

void copyDir(const std::string& from, const std::string& to) {
    fs::remove_all(to);
    fs::copy(from, to);
}

class FailureMatrix : public ::testing::TestWithParam<Case> {};

TEST_P(FailureMatrix, EveryFailedWriteLeavesTheFilesAsTheyWereAndARetrySucceeds) {
    const Case& c = GetParam();
    const std::string base = baseDir();
    const std::string work = base + "-" + c.name;
    const std::vector<std::string> check = {"check",  "f.zdb",   "--index",
                                            "byname", "--index", "byage"};
    int failures = 0;
    for (bool sync : {false, true}) {
        // What a run that never fails leaves.
        copyDir(base, work);
        const zdbtest::Result clean = run(work, c.args, 0, 0, sync);
        ASSERT_EQ(clean.code, 0) << clean.out;
        const Files after = snapshot(work);
        const Files before = snapshot(base);
        ASSERT_NE(after, before);
        for (int e : {ENOSPC, EFBIG}) {
            for (long n = 1;; ++n) {
                SCOPED_TRACE(std::string(sync ? "sync, " : "") +
                             (e == ENOSPC ? "ENOSPC" : "EFBIG") + " from write " +
                             std::to_string(n));
                ASSERT_LT(n, 2000);
                copyDir(base, work);
                const zdbtest::Result r = run(work, c.args, n, e, sync);
                if (r.code == 0) {
                    // No write that grows a file at or after the nth: the command is whole.
                    EXPECT_EQ(difference(after, snapshot(work), true), "");
                    break;
                }
                ++failures;
                ASSERT_EQ(r.code, 1) << r.out;
                // An index side file names the times of the files, which putting back changes:
                // it is written again, with the lengths and counts of before.
                EXPECT_EQ(difference(before, snapshot(work), true), "") << r.out;
                const zdbtest::Result checked = run(work, check, 0, 0, false);
                EXPECT_EQ(checked.code, 0) << checked.out;
                const zdbtest::Result again = run(work, c.args, 0, 0, sync);
                EXPECT_EQ(again.code, 0) << again.out;
                EXPECT_EQ(difference(after, snapshot(work), true), "");
                if (HasFailure()) return;
            }
        }
    }
    // Without the durable setting a write inside one page grows nothing and cannot fail here.
    EXPECT_GT(failures, 0);
    std::printf("%s: %d failed runs\n", c.name, failures);
    fs::remove_all(work);
}

INSTANTIATE_TEST_SUITE_P(Commands, FailureMatrix, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
