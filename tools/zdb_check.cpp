// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// zdb check: everything the file format promises, read beside the engine. The data file is read
// through its own read-only file object, chunk by chunk under the engine's database lock, so that
// writers of other processes wait at most one chunk; the auxiliary file's chains and free list are
// walked by the engine's own accounting. A writer's change between two chunks can look like
// damage, so a pass that finds anything wrong is made again with the lock held throughout (one
// moment of the file), and that pass is what is reported. The findings are printed once every
// lock is let go.
#include <algorithm>
#include <cstring>
#include <sstream>

#include "engine/aux_file.h"
#include "engine/data_format.h"
#include "engine/errors.h"
#include "engine/file.h"
#include "engine/journal.h"
#include "engine/password_check.h"
#include "engine/paths.h"
#include "engine/scrambled_file.h"
#include "text/gbk.h"
#include "text/text.h"
#include "tools/zdb_commands.h"
#include "tools/zdb_index.h"
#include "tools/zdb_language.h"
#include "tools/zdb_message.h"
#include "tools/zdb_text.h"

namespace tools {

namespace fmt = engine::format;
namespace le = engine::le;

namespace {

// The engine codes for which there is nothing to check: the file cannot be reached at all.
bool unreachable(int code) {
    // A code listed here ends the command through engineFailure. Any other nonzero code becomes a
    // finding, and the data file is then still read directly for more detail.
    return code == engine::kFileNotFound || code == engine::kBadPath ||
           code == engine::kTooManyOpenFiles || code == engine::kAccessDenied ||
           code == engine::kSharingViolation || code == engine::kLockViolation ||
           code == engine::kBadPassword;
}

// Problems decide the exit code, while warnings are only printed. Add problems through problem(),
// which drops everything past the 200th so that a badly damaged file cannot flood the output;
// warnings are pushed directly.
struct Findings {
    std::vector<std::string> problems, warnings;
    void problem(std::string text) {
        if (problems.size() < 200) problems.push_back(std::move(text));
    }
};

// Engine messages are GBK and the report is UTF-8, so the text is converted before the code is
// appended.
std::string engineText(int code) {
    return platform::gbkToUtf8(engine::errorMessage(code)) + " (" + std::to_string(code) + ")";
}

// Header, descriptors, length and RecordIds of the data file.
// A memo or byte-set value met in a record.
struct ValueRef {
    // The row is absolute within the file, so a problem in a block can name the record it belongs
    // to. A ref is the number of the chain's first block and is never 0 here, because 0 stands for
    // no value.
    int64_t row;  // 1-based
    int32_t ref;
};

// The database lock of `db` for one piece of a pass, when a pass takes it piece by piece (db not
// null); a lock that cannot be had is a finding, which the pass under the whole lock looks at.
class PieceLock {
  public:
    explicit PieceLock(engine::Database* db) : db_(db), held_(db && db->lockDatabase() == 0) {}
    ~PieceLock() { release(); }
    PieceLock(const PieceLock&) = delete;
    PieceLock& operator=(const PieceLock&) = delete;
    bool failed() const { return db_ && !held_; }
    void release() {
        if (held_) (void)db_->unlockDatabase();  // a read-only hold: nothing to lose
        held_ = false;
    }

  private:
    engine::Database* db_;
    bool held_;
};

// Header, descriptors, length and RecordIds of the data file; the values' references go to refs.
// piecewise: the database to lock around the header and around each chunk of records, null when
// the caller holds its lock throughout.
void checkDataFile(engine::ScrambledFile& data, const std::string& password, Findings* f,
                   std::vector<ValueRef>* refs, engine::Database* piecewise) {
    PieceLock head(piecewise);
    if (head.failed()) {
        f->problem(tr("file: the database lock could not be taken"));
        return;
    }
    unsigned char header[fmt::kHeaderSize];
    size_t got = 0;
    if (int rc = data.read(0, header, sizeof header, &got)) {
        f->problem("header: cannot be read: " + engineText(rc));
        return;
    }
    if (got != sizeof header) {
        f->problem("header: the file is " + std::to_string(got) +
                   " bytes long, shorter than "
                   "the 112-byte header");
        return;
    }
    if (fmt::hasSignature(header, fmt::kSignatureProtected)) {
        std::string_view stored(reinterpret_cast<const char*>(header) + fmt::kOffPasswordCheck,
                                fmt::kPasswordCheckLength);
        if (password.empty() ||
            !engine::passwordCheckMatches(stored, engine::passwordCheck(password))) {
            f->problem(tr("header: protected file, and the password does not match it"));
            return;
        }
        if (header[fmt::kOffPasswordCheck + fmt::kPasswordCheckLength] != 0)
            f->problem(tr("header: the password check has no terminating zero"));
    } else if (!fmt::hasSignature(header, fmt::kSignaturePlain)) {
        f->problem(tr("header: signature is not QZDB or QXDB"));
        return;
    }
    const int32_t version = le::get32(header + fmt::kOffVersion);
    const int32_t count = le::get32(header + fmt::kOffRecordCount);
    const int32_t nextId = le::get32(header + fmt::kOffNextRecordId);
    const int32_t recordSize = le::get32(header + fmt::kOffRecordSize);
    bool usable = true;
    if (version != fmt::kVersion)
        f->problem("header: version " + std::to_string(version) + ", not 65536");
    if (count < 0) {
        f->problem("header: record count " + std::to_string(count) + " is negative");
        usable = false;
    }
    if (nextId < 1) f->problem("header: next record id " + std::to_string(nextId) + " is below 1");
    if (recordSize <= fmt::kRecordIdSize) {
        f->problem("header: record size " + std::to_string(recordSize) +
                   " leaves no room for a field");
        usable = false;
    }

    unsigned char countBytes[4];
    if (data.read(fmt::kOffFieldCount, countBytes, 4, &got) || got != 4) {
        f->problem(tr("descriptors: the field count cannot be read"));
        return;
    }
    const int32_t fields = le::get32(countBytes);
    int64_t length = 0;
    if (int rc = data.length(&length)) {
        f->problem("file: length cannot be read: " + engineText(rc));
        return;
    }
    if (fields <= 0 || fmt::dataStart(fields) > length) {
        f->problem("descriptors: field count " + std::to_string(fields) +
                   (fields <= 0 ? " is not positive" : " does not fit in the file"));
        return;
    }
    const int64_t dataStart = fmt::dataStart(fields);
    std::vector<unsigned char> desc(static_cast<size_t>(dataStart - fmt::kDescriptorsStart));
    if (data.read(fmt::kDescriptorsStart, desc.data(), desc.size(), &got) || got != desc.size()) {
        f->problem(tr("descriptors: cannot be read whole"));
        return;
    }
    struct Span {
        int64_t begin, end;
        int field;
    };
    std::vector<Span> spans;
    std::vector<std::string> names;
    for (int32_t i = 0; i < fields; ++i) {
        const unsigned char* d = desc.data() + static_cast<size_t>(i) * fmt::kDescriptorSize;
        const std::string where = "field " + std::to_string(i + 1);
        const void* zero = std::memchr(d, 0, fmt::kNameBytes);
        const int32_t type = le::get32(d + fmt::kDescOffType);
        const int32_t offset = le::get32(d + fmt::kDescOffOffset);
        const int32_t size = le::get32(d + fmt::kDescOffSize);
        std::string name;
        if (!zero) {
            f->problem(where + ": name has no terminating zero within 17 bytes");
        } else {
            name.assign(reinterpret_cast<const char*>(d),
                        static_cast<const unsigned char*>(zero) - d);
            if (name.empty()) f->problem(where + ": empty name");
            for (const std::string& other : names)
                if (!name.empty() && platform::gbk::equalsNoCase(name, other))
                    f->problem(where + ": name " + platform::gbkToUtf8(name) + " is used twice");
            names.push_back(name);
        }
        if (type < 1 || type > 12) {
            f->problem(where + ": type code " + std::to_string(type) + " is not a field type");
            usable = false;
            continue;
        }
        if (type == static_cast<int32_t>(engine::FieldType::Text) && size <= 0) {
            f->problem(where + ": text size " + std::to_string(size) + " is not positive");
            usable = false;
            continue;
        }
        const int32_t storage = fmt::storageSize(type, size);
        if (offset < fmt::kRecordIdSize || int64_t(offset) + storage > recordSize) {
            f->problem(where + ": bytes " + std::to_string(offset) + ".." +
                       std::to_string(int64_t(offset) + storage - 1) +
                       " do not lie inside the record after its RecordId");
            usable = false;
            continue;
        }
        spans.push_back({offset, int64_t(offset) + storage, i});
    }
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.begin < b.begin; });
    for (size_t i = 1; i < spans.size(); ++i)
        if (spans[i].begin < spans[i - 1].end) {
            f->problem("field " + std::to_string(spans[i].field + 1) + " overlaps field " +
                       std::to_string(spans[i - 1].field + 1));
            usable = false;
        }
    if (!usable) return;
    std::vector<int32_t> auxOffsets;
    for (const Span& sp : spans) {
        int32_t type = le::get32(
            desc.data() + static_cast<size_t>(sp.field) * fmt::kDescriptorSize + fmt::kDescOffType);
        if (type == static_cast<int32_t>(engine::FieldType::ByteSet) ||
            type == static_cast<int32_t>(engine::FieldType::Memo))
            auxOffsets.push_back(static_cast<int32_t>(sp.begin));
    }

    // What opening makes of the header against the descriptors and the length, in the engine's
    // own words: a refusal, or the repair the next read-write open makes before anything else.
    engine::DataFileVerdict verdict;
    (void)engine::judgeDataFile(data, header, &verdict);  // verdict.code holds the same code
    if (verdict.code == engine::kNotDatabase)
        f->problem("file: opening refuses it (" + std::to_string(verdict.code) +
                   "): " + verdict.reason);
    else if (verdict.code == 0 && verdict.needsRepair())
        f->problem("file: " + verdict.repair + " when it is next opened for writing");
    const int64_t whole = (length - dataStart) / recordSize;

    // RecordIds: never 0, below the next identifier, and each given once.
    const int64_t records = std::min<int64_t>(count, whole);
    const int64_t perChunk = std::max<int64_t>(1, (1 << 20) / recordSize);
    std::vector<unsigned char> chunk(static_cast<size_t>(std::min(perChunk, records) * recordSize));
    // Each identifier below the next one is marked in a bitmap (a bit per identifier, not eight
    // bytes per record), unless a damaged header makes that larger than a list of them; those
    // outside it are listed, sorted and compared. Identifiers met more than once are reported
    // in ascending order, once per extra time.
    const bool bitmap = nextId > 0 && nextId / 64 <= records + 1024;
    std::vector<uint64_t> seen(bitmap ? static_cast<size_t>(nextId / 64 + 1) : 0);
    std::vector<int64_t> ids, twice;
    head.release();
    for (int64_t r = 0; r < records; r += perChunk) {
        int64_t n = std::min(perChunk, records - r);
        PieceLock piece(piecewise);
        if (piece.failed()) {
            f->problem(tr("records: the database lock could not be taken"));
            return;
        }
        if (data.read(dataStart + r * recordSize, chunk.data(), static_cast<size_t>(n * recordSize),
                      &got) ||
            got != static_cast<size_t>(n * recordSize)) {
            f->problem("records: rows from " + std::to_string(r + 1) + " cannot be read");
            return;
        }
        for (int64_t i = 0; i < n; ++i) {
            int64_t id = le::get32(chunk.data() + i * recordSize);
            int64_t magnitude = id < 0 ? -id : id;
            if (id == 0)
                f->problem("row " + std::to_string(r + i + 1) + ": RecordId 0");
            else if (magnitude >= nextId)
                f->problem("row " + std::to_string(r + i + 1) + ": RecordId " + std::to_string(id) +
                           " is not below the next record id " + std::to_string(nextId));
            if (bitmap && magnitude > 0 && magnitude < nextId) {
                uint64_t& word = seen[static_cast<size_t>(magnitude / 64)];
                const uint64_t bit = uint64_t(1) << (magnitude % 64);
                if (word & bit) twice.push_back(magnitude);
                word |= bit;
            } else if (magnitude > 0) {
                ids.push_back(magnitude);
            }
            for (int32_t off : auxOffsets) {
                int32_t ref = le::get32(chunk.data() + i * recordSize + off);
                if (ref != 0) refs->push_back({r + i + 1, ref});
            }
        }
    }
    std::sort(ids.begin(), ids.end());
    for (size_t i = 1; i < ids.size(); ++i)
        if (ids[i] == ids[i - 1]) twice.push_back(ids[i]);
    std::sort(twice.begin(), twice.end());
    for (int64_t id : twice)
        f->problem("records: RecordId " + std::to_string(id) + " is given twice");
}

// What the engine's accounting does not look at: inside each chain every block but the last
// holds a full 500 bytes, and the bytes after a block's value are zero; a free block holds
// nothing. Damaged links are the accounting's to report, so a walk just stops at them.
void checkBlockContents(engine::ScrambledFile& aux, const std::vector<ValueRef>& refs,
                        const engine::AuxFile::Report& report, Findings* f) {
    // Needs the report of a finished accounting run, whose block count bounds every walk here. As
    // read below, a block starts with its previous link, its next link at byte 4 and its length at
    // byte 8.
    constexpr int32_t kData = engine::AuxFile::kBlockData;
    const int32_t blocks = report.blockCount;
    // One buffer shared by both helpers: tailIsZero looks at whatever readBlock loaded last, so
    // readBlock must succeed first.
    unsigned char b[engine::AuxFile::kBlockSize];
    auto readBlock = [&](int32_t n) {
        size_t got = 0;
        // Block 0 is refused because 0 marks the end of a chain. The position is computed in 64
        // bits so that a high block number does not overflow.
        return n > 0 && n < blocks &&
               aux.read(int64_t(n) * engine::AuxFile::kBlockSize, b, sizeof b, &got) == 0 &&
               got == sizeof b;
    };
    auto tailIsZero = [&](int32_t length) {
        // The length must already be known to lie within 0 to 500. With 0, everything after the
        // block header has to be zero, which is what a free block needs.
        for (size_t i = engine::AuxFile::kBlockHeader + static_cast<size_t>(length); i < sizeof b;
             ++i)
            if (b[i] != 0) return false;
        return true;
    };
    // A chain several records name (damage the accounting reports) is looked at once.
    std::vector<char> walked(static_cast<size_t>(std::max(blocks, 0)), 0);
    for (const ValueRef& v : refs) {
        // Only a reference inside the file can index walked. One outside it goes on to the loop,
        // where readBlock refuses it and the walk ends.
        if (v.ref > 0 && v.ref < blocks) {
            if (walked[static_cast<size_t>(v.ref)]) continue;
            walked[static_cast<size_t>(v.ref)] = 1;
        }
        int32_t prev = 0;
        // The step limit ends a chain that loops back on itself. For a chain 5, 9 the back link
        // must be 0 at block 5 and 5 at block 9, whose next link of 0 then ends the walk.
        for (int32_t n = v.ref, steps = 0; n != 0 && steps < blocks; ++steps) {
            if (!readBlock(n) || le::get32(b) != prev) break;
            const int32_t next = le::get32(b + 4), length = le::get32(b + 8);
            // Must stand before tailIsZero, which uses the length as a starting position in the
            // buffer.
            if (length < 1 || length > kData) break;
            const std::string where =
                "auxiliary file: block " + std::to_string(n) + " of row " + std::to_string(v.row);
            // A value of 1200 bytes should thus lie as 500, 500 and 200.
            if (next != 0 && length != kData)
                f->problem(where + " holds " + std::to_string(length) +
                           " bytes, but only the last block of a value may hold fewer than 500");
            if (!tailIsZero(length)) f->problem(where + ": the bytes after its value are not zero");
            prev = n;
            n = next;
        }
    }
    int32_t prev = 0;
    // Free blocks use the same links but have length 0; a block with any other length ends the
    // walk. The head's back link is not compared, since no block comes before it.
    for (int32_t n = report.freeHead, steps = 0; n != 0 && steps < blocks; ++steps) {
        if (!readBlock(n) || le::get32(b + 8) != 0) break;
        if (steps > 0 && le::get32(b) != prev)
            f->problem("auxiliary file: free block " + std::to_string(n) +
                       " does not link back to " + std::to_string(prev));
        if (!tailIsZero(0))
            f->problem("auxiliary file: free block " + std::to_string(n) + " is not cleared");
        prev = n;
        n = le::get32(b + 4);
    }
}

// One pass over the data file and, when the engine opened it, the auxiliary file; piecewise as
// checkDataFile takes it.
void checkFiles(Session& s, int openCode, engine::ScrambledFile& data, const std::string& password,
                engine::Database* piecewise, Findings* out) {
    Findings& found = *out;
    std::vector<ValueRef> refs;
    checkDataFile(data, password, &found, &refs, openCode == 0 ? piecewise : nullptr);
    if (openCode == 0 && s.db().hasAuxFile()) {
        engine::AuxFile::Report report;
        int rc = engine::AuxFile(s.db()).check(&report);
        if (rc) {
            found.problem("auxiliary file: cannot be walked: " + engineText(rc));
        } else {
            for (const std::string& p : report.problems)
                found.problem("auxiliary file: " + p);
            std::unique_ptr<engine::File> auxFile;
            const std::string auxPath = engine::paths::auxFilePath(s.db().path());
            if (int orc =
                    engine::File::open(auxPath, true, engine::ShareMode::DenyNone, &auxFile)) {
                found.problem("auxiliary file: cannot be read: " + engineText(orc));
            } else {
                engine::ScrambledFile aux(std::move(auxFile), password);
                checkBlockContents(aux, refs, report, &found);
            }
            if (report.fileBlocks < report.blockCount)
                found.problem("auxiliary file: holds " + std::to_string(report.fileBlocks) +
                              " whole blocks, its header counts " +
                              std::to_string(report.blockCount));
            else if (report.fileBlocks > report.blockCount)
                found.warnings.push_back(
                    "auxiliary file: " + std::to_string(report.fileBlocks - report.blockCount) +
                    " blocks after the counted ones (opening it for writing counts them, so "
                    "that no new value can take one of them)");
            if (report.freeListBlocks != report.freeCount && !report.freeListBroken)
                found.problem("auxiliary file: the free list holds " +
                              std::to_string(report.freeListBlocks) +
                              " blocks, its header counts " + std::to_string(report.freeCount));
            if (report.unreferenced > 0)
                found.warnings.push_back(
                    "auxiliary file: " + std::to_string(report.unreferenced) +
                    " blocks are held by no value and no free list (left by an interrupted "
                    "write; their space is lost until the file is emptied)");
        }
    } else if (openCode != 0) {
        found.warnings.push_back(tr("auxiliary file: not checked, the data file cannot be opened"));
    }
}

}  // namespace

int checkCommand(const Args& args) {
    if (args.positional.size() != 1) return usage(tr("check takes one path"), kCheckUsage);
    const std::vector<std::string> indexes = args.all("--index");
    const bool json = args.has("--json");
    Findings found;
    Session s;
    int openCode = s.open(args.positional[0], true, args);
    if (unreachable(openCode)) return engineFailure(openCode);
    // What a crashed writer left half done is not damage: recovering its journal puts it right,
    // and this open could not (or would not: a journal refused as not this register's).
    if (openCode != 0 && !engine::journalProblem().empty()) {
        const std::string o =
            sentence("journal pending: %s", {engine::journalProblem()}) + "\n" +
            sentence(
                "to recover it: `zdb check %s` run by a user who may write the register and "
                "its folder (any open of it does the same)",
                {args.positional[0]}) +
            "\n";
        std::fwrite(o.data(), 1, o.size(), stdout);
        return kExitFailed;
    }
    std::string password = s.password();
    if (openCode != 0) {
        found.problem("the engine refuses the file: " + engineText(openCode));
        if (const std::string* pw = args.value("--password"); pw && *pw != "?")
            password = localeToGbk(*pw);
    }
    const std::string dataPath =
        openCode == 0 ? s.db().path() : engine::paths::dataFilePath(args.positional[0]);
    std::unique_ptr<engine::File> file;
    if (int rc = engine::File::open(dataPath, true, engine::ShareMode::DenyNone, &file))
        return engineFailure(rc, dataPath);
    engine::ScrambledFile data(std::move(file), password);
    const Findings opened = found;
    // The pass piece by piece and, when it finds anything, the pass under the whole lock.
    for (const bool held : {false, true}) {
        if (held && (openCode != 0 || found.problems.empty())) break;
        found = opened;
        if (held) {
            if (int rc = s.db().lockDatabase()) return engineFailure(rc);
        }
        checkFiles(s, openCode, data, password, held ? nullptr : &s.db(), &found);
        // A lock still held would stand in the way of the index check's own open.
        if (held) {
            if (int rc = s.db().unlockDatabase()) return engineFailure(rc);
        }
    }

    std::string indexOutput;
    bool indexesBad = false;
    if (!indexes.empty()) {
        std::ostringstream out;
        indexesBad = checkIndexes(dataPath, password, indexes, out, json) != 0;
        indexOutput = out.str();
    }

    const bool consistent = found.problems.empty() && !indexesBad;
    std::string o;
    if (json) {
        o += std::string("{\"consistent\":") + (consistent ? "true" : "false") + ",\"problems\":[";
        for (size_t i = 0; i < found.problems.size(); ++i)
            o += (i ? "," : "") + jsonString(found.problems[i]);
        o += "],\"warnings\":[";
        for (size_t i = 0; i < found.warnings.size(); ++i)
            o += (i ? "," : "") + jsonString(found.warnings[i]);
        o += "]";
        if (!indexes.empty()) {
            while (!indexOutput.empty() &&
                   std::isspace(static_cast<unsigned char>(indexOutput.back())))
                indexOutput.pop_back();
            o += ",\"indexes\":" + (indexOutput.empty() ? std::string("null") : indexOutput);
        }
        o += "}\n";
    } else {
        for (const std::string& p : found.problems)
            o += p + "\n";
        for (const std::string& w : found.warnings)
            o += "warning: " + w + "\n";
        o += indexOutput;
        if (consistent) o += std::string(tr("ok")) + "\n";
    }
    std::fwrite(o.data(), 1, o.size(), stdout);
    std::fflush(stdout);
    return consistent ? kExitOk : kExitFailed;
}

}  // namespace tools
