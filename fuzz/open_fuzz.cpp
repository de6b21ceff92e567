// Opening arbitrary bytes as a database file set must give a code, never a crash, a hang or a
// read outside the file.
//
// Input: one flag byte, then (when flag 0x10 is set) a 2-byte little-endian length and that many
// bytes of auxiliary file, then the data file.
//   0x01 read-only   0x02 share mode "deny both" (no byte-range locks)
//   0x04 password "pw"   0x08 password "?" answered "pw", then "x", then cancelled
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/database.h"

namespace {

std::string gDir;

void removeWorkDir() {
    unlink((gDir + "/f.ZDB").c_str());
    unlink((gDir + "/f.ZDT").c_str());
    rmdir(gDir.c_str());
}

const std::string& workDir() {
    if (gDir.empty()) {
        char tmpl[] = "/tmp/open_fuzz_XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        gDir = tmpl;
        atexit(removeWorkDir);
    }
    return gDir;
}

void put(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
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
    unlink(auxPath.c_str());
    if (flags & 0x10) {
        if (size < 2) return 0;
        size_t auxSize = data[0] | size_t(data[1]) << 8;
        data += 2;
        size -= 2;
        if (auxSize > size) auxSize = size;
        put(auxPath, data, auxSize);
        data += auxSize;
        size -= auxSize;
    }
    put(dataPath, data, size);

    engine::OpenOptions o;
    o.path = base;
    o.readOnly = flags & 0x01;
    o.shareMode = (flags & 0x02) ? engine::ShareMode::DenyReadWrite : engine::ShareMode::DenyNone;
    if (flags & 0x04) o.password = "pw";
    if (flags & 0x08) o.password = "?";
    Answers answers;
    engine::Database db;
    int rc = db.open(o, &answers);
    if (rc == 0) {
        int n = db.fieldCount();
        for (int i = -1; i <= n; ++i) {
            const engine::FieldDescriptor* f = db.fieldDescriptor(i);
            if ((f != nullptr) != (i >= 0 && i < n)) __builtin_trap();
            if (f && (f->offset < 4 || int64_t(f->offset) + f->size > db.recordSize()))
                __builtin_trap();
            if (f) db.findField(f->name);
        }
        db.lockRecord(0);
        db.lockDatabase();
        db.unlockDatabase();
        db.unlockRecord(0);
    }
    db.close();
    return 0;
}
