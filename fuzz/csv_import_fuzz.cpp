// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Imports the input as a CSV or JSON file with zdb, as `zdb import f.zdb in.csv` does, into a
// database with a field of every type and an index: the CSV and JSON readers, the encodings and
// every value conversion see arbitrary bytes. Never a crash or a hang; nothing is written beside
// the files of the database; an import that fails leaves them as they were, and one that succeeds
// adds the records it reports.
//
// The first byte chooses the options: bit 0 --lenient, bits 1-2 --header / --no-header, bit 3
// --encoding gbk, bit 4 --encoding gb18030, bit 5 --index byx, bit 6 --fill, bit 7 --json (with
// bit 4: --jsonl, and no encoding). The rest is the file.
// ZR_FUZZ_SHOW_OUTPUT=1 keeps zdb's messages on the terminal.
#include <dirent.h>
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/database.h"
#include "tools/zdb_commands.h"
#include "work_files.h"

namespace {

std::string gDir, gDb, gAux, gIndex, gCsv;
std::string gDbBytes, gAuxBytes, gIndexBytes;
int gRecords = 0;
bool gQuiet = true;

using fuzzfiles::readAll;
using fuzzfiles::writeAll;

// The names in the work directory.
std::set<std::string> listing() {
    std::set<std::string> names;
    if (DIR* d = opendir(gDir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// Runs zdb with its standard output in *out; its messages go nowhere unless asked for.
int zdb(std::vector<std::string> words, std::string* out = nullptr) {
    words.insert(words.begin(), "zdb");
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    const int savedOut = dup(1), savedErr = dup(2);
    const int capture = memfd_create("zdb_stdout", 0);
    if (savedOut < 0 || savedErr < 0 || capture < 0) abort();
    dup2(capture, 1);
    if (gQuiet) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
    }
    const int code = tools::runZdb(static_cast<int>(words.size()), argv.data());
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    if (out) {
        out->clear();
        char buf[256];
        for (off_t at = 0;;) {
            const ssize_t n = pread(capture, buf, sizeof buf, at);
            if (n <= 0) break;
            out->append(buf, static_cast<size_t>(n));
            at += n;
        }
    }
    close(capture);
    return code;
}

int recordCount() {
    engine::Database db;
    engine::OpenOptions o;
    o.path = gDb;
    o.readOnly = true;
    int count = -1;
    if (db.open(o) != 0 || db.recordCount(&count) != 0) abort();
    return count;
}

// The database every input goes into: a field of every type, two records, an index on the text.
void setUp() {
    gQuiet = !getenv("ZR_FUZZ_SHOW_OUTPUT");
    // Sanitizer reports go to the terminal even while zdb's messages are silenced.
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(dup(2))));
    gDir = fuzzfiles::makeWorkDir("csv_import_fuzz");
    gDb = gDir + "/f.ZDB";
    gAux = gDir + "/f.ZDT";
    gIndex = gDir + "/byx.ZNX";
    gCsv = gDir + "/in.csv";
    if (zdb({"create", gDb, "b:byte", "s:short", "i:int", "l:long", "f:float", "d:double", "o:bool",
             "t:datetime", "u:u32", "x:text:12", "m:memo", "y:byteset"}) != 0 ||
        zdb({"append", gDb, "1", "-2", "300000", "-5000000000", "1.5", "2.25", "true",
             "2020-01-02 10:20:30", "4000000000", "\xE5\x90\x8D", "memo", "0a0b"}) != 0 ||
        zdb({"append", gDb, "255", "--fill"}) != 0 ||
        zdb({"index", "create", gDb, "byx", "--key", "x,i"}) != 0)
        abort();
    gDbBytes = readAll(gDb);
    gAuxBytes = readAll(gAux);
    gIndexBytes = readAll(gIndex);
    gRecords = recordCount();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (gDir.empty()) setUp();
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    writeAll(gCsv, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    std::vector<std::string> words = {"import", gDb, gCsv, "--wait", "0"};
    if (flags & 1) words.push_back("--lenient");
    if ((flags >> 1 & 3) == 1) words.push_back("--header");
    if ((flags >> 1 & 3) == 2) words.push_back("--no-header");
    if ((flags >> 1 & 3) == 3) words.insert(words.end(), {"--header", "--no-header"});
    // 128: the input is JSON (16 with it: JSON Lines), which takes no encoding.
    const bool json = flags & 128;
    if (json) words.push_back(flags & 16 ? "--jsonl" : "--json");
    if (flags & 8 && !json) words.insert(words.end(), {"--encoding", "gbk"});
    if (flags & 16 && !json) words.insert(words.end(), {"--encoding", "gb18030"});
    if (flags & 32) words.insert(words.end(), {"--index", "byx"});
    if (flags & 64) words.push_back("--fill");
    const std::set<std::string> before = listing();
    std::string out;
    const int code = zdb(words, &out);

    // Nothing made or left beside the database's files.
    if (listing() != before) abort();
    if (code != 0) {
        // Refused or failed: the files are as they were, byte for byte.
        if (readAll(gDb) != gDbBytes || readAll(gAux) != gAuxBytes ||
            readAll(gIndex) != gIndexBytes)
            abort();
        return 0;
    }
    // Imported: the records it reports are there, and the file and its index are sound.
    const long long rows = std::strtoll(out.c_str(), nullptr, 10);
    if (out.empty() || out.back() != '\n' || rows < 0 || recordCount() != gRecords + rows) abort();
    // Without --index the index is left behind by the new records, as it would be by any writer
    // that does not keep it.
    std::vector<std::string> check = {"check", gDb};
    if (flags & 32) check.insert(check.end(), {"--index", "byx"});
    if (zdb(check) != 0) abort();
    writeAll(gDb, gDbBytes);
    writeAll(gAux, gAuxBytes);
    writeAll(gIndex, gIndexBytes);
    return 0;
}
