// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Opening arbitrary bytes as a database file set must give a code, never a crash, a hang or a
// read outside the file; a file set that opens must then read whole (read_all.h): every record,
// every memo and byte-set chain, every index entry.
//
// Input: one flag byte, then (when flag 0x10 is set) a 2-byte little-endian length and that many
// bytes of auxiliary file, then (when flag 0x20 is set) a 2-byte little-endian length and that
// many bytes of index file, then the data file.
//   0x01 read-only   0x02 share mode "deny both" (no byte-range locks)
//   0x04 password "pw"   0x08 password "?" answered "pw", then "x", then cancelled
//   0x10 auxiliary file (f.ZDT)   0x20 index file (f.ZNX, opened with the database)
// Bits 0x40 and 0x80 mean nothing (yet).
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>

#include "engine/database.h"
#include "read_all.h"
#include "work_files.h"

namespace {

using fuzzfiles::writeAll;

const std::string& workDir() {
    static const std::string dir = fuzzfiles::makeWorkDir("open_fuzz");
    return dir;
}

class Answers : public engine::PasswordPrompt {
  public:
    bool askPassword(int attempt, int, std::string* password) override {
        if (attempt >= 2) return false;
        *password = attempt == 0 ? "pw" : "x";
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    ++data;
    --size;
    const std::string base = workDir() + "/f";
    const std::string dataPath = base + ".ZDB", auxPath = base + ".ZDT";
    const std::string indexPath = base + ".ZNX";
    unlink(auxPath.c_str());
    unlink(indexPath.c_str());
    for (const auto& [flag, path] : {std::pair{0x10, &auxPath}, std::pair{0x20, &indexPath}}) {
        if (!(flags & flag)) continue;
        if (size < 2) return 0;
        size_t partSize = data[0] | size_t(data[1]) << 8;
        data += 2;
        size -= 2;
        if (partSize > size) partSize = size;
        writeAll(*path, data, partSize);
        data += partSize;
        size -= partSize;
    }
    writeAll(dataPath, data, size);

    engine::OpenOptions o;
    o.path = base;
    o.readOnly = flags & 0x01;
    o.shareMode = (flags & 0x02) ? engine::ShareMode::DenyReadWrite : engine::ShareMode::DenyNone;
    if (flags & 0x04) o.password = "pw";
    if (flags & 0x08) o.password = "?";
    if (flags & 0x20) o.indexFiles = {"f"};
    Answers answers;
    engine::Database db;
    int rc = db.open(o, &answers);
    if (rc == 0) fuzzread::readEverything(db);
    db.close();
    return 0;
}
