// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Layout of a journal file (all numbers in the host's byte order: a journal is only ever read on
// the machine whose process wrote it):
//
//   0   header, 64 bytes: "ZRJ1", u32 1, u64 nonce of the operation, u64 checksum of those 16
//       bytes; all zero (or any other bytes) when no operation is in flight
//   64  entries, back to back: u32 kind, u32 file, i64 offset, u32 size, u32 0, `size` bytes,
//       u64 checksum of head and bytes keyed by the nonce and the entry's own position
//
// Kinds: a file's name (bytes: its path, relative to the journal's directory when it lies there);
// a file's length before the operation (offset: the length); bytes a range held before the
// operation (offset: where); a removal of records of the data file to be finished, not undone
// (bytes: its plan, record_shift.h), after which only the pieces of its move follow (bytes: the
// piece's entry). Entries of older operations fail the checksum of the current nonce,
// so the file is never cut between operations; only the header is cleared.
#include "engine/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <random>

#include "engine/database.h"
#include "engine/errors.h"
#include "engine/index_format.h"
#include "engine/paths.h"
#include "engine/record_shift.h"

namespace engine {

namespace {

std::atomic<bool> gSync{false};
std::atomic<bool> gJournalling{true};
std::atomic<uint32_t> gJournalSequence{0};

constexpr char kMagic[4] = {'Z', 'R', 'J', '1'};
constexpr int64_t kHeaderSize = 64;
constexpr size_t kEntryHead = 24;
constexpr size_t kEntryTail = 8;
constexpr size_t kMaxPiece = 1 << 20;  // bytes saved per entry
constexpr size_t kSmallEntry = 4096;

enum Kind : uint32_t { kName = 1, kLength = 2, kBytes = 3, kRemoval = 4, kShift = 5 };

// A bijection of 64-bit words with full avalanche: every bit of the input reaches every bit of
// the output.
uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

uint64_t checksum(uint64_t h, const unsigned char* p, size_t n) {
    return journalChecksum(h, p, n);
}

uint64_t headerChecksum(const unsigned char* h) {
    return checksum(0x5A524A31, h, 16);
}

uint64_t entryChecksum(uint64_t nonce, int64_t at, const unsigned char* p, size_t n) {
    return checksum(nonce ^ (uint64_t(at) * 0xC2B2AE3D27D4EB4Full), p, n);
}

std::string directoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string fileNameOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void syncDirectory(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!fsync(fd);
    ::close(fd);
}

int readExact(File& f, int64_t at, void* dst, size_t n) {
    size_t got = 0;
    if (int rc = f.read(at, dst, n, &got)) return rc;
    return got == n ? 0 : kOpenFailed;
}

}  // namespace

// Keyed by `h`: an entry left by an earlier operation (a key that differs from the current one
// in a bit or two, since the operations' nonces count up) must fail it like any other damage.
// So the key goes through mix() before anything else, and the four lanes (independent, so the
// multiplications overlap: a removal saves the whole file) are folded one after another, each
// fold a bijection of what came before; no difference in the key or the bytes can cancel out
// but by a 2^-64 chance.
uint64_t journalChecksum(uint64_t h, const unsigned char* p, size_t n) {
    constexpr uint64_t k = 0x9E3779B97F4A7C15ull;
    const size_t total = n;
    h = mix(h ^ k);
    if (n >= 32) {
        uint64_t lane[4] = {mix(h + k), mix(h + 2 * k), mix(h + 3 * k), mix(h + 4 * k)};
        for (; n >= 32; p += 32, n -= 32) {
            for (int j = 0; j < 4; ++j) {
                uint64_t w;
                std::memcpy(&w, p + 8 * j, 8);
                lane[j] = (lane[j] ^ w) * k;
                lane[j] ^= lane[j] >> 31;
            }
        }
        for (uint64_t l : lane)
            h = mix(h ^ mix(l));
    }
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * k;
        h ^= h >> 31;
    }
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    return mix(h ^ w ^ (uint64_t(total) << 40));
}

bool syncWrites() {
    return gSync.load();
}
void setSyncWrites(bool on) {
    gSync.store(on);
}
bool journalling() {
    return gJournalling.load();
}
void setJournalling(bool on) {
    gJournalling.store(on);
}

struct Journal::Tracked {
    File* inner = nullptr;
    std::string name;  // as a recovery finds it
    uint32_t id = 0;
    int64_t original = -1;             // length when the operation first changed it; -1: not yet
    std::map<int64_t, int64_t> saved;  // ranges saved in this operation: start -> end
    bool named = false, touched = false;
};

class JournaledFile final : public File {
  public:
    JournaledFile(std::unique_ptr<File> inner, Journal* journal, Journal::Tracked* tracked)
        : inner_(std::move(inner)), journal_(journal), tracked_(tracked) {}
    ~JournaledFile() override { journal_->forget(tracked_); }

    int read(int64_t offset, void* dst, size_t size, size_t* got) override {
        return inner_->read(offset, dst, size, got);
    }
    int write(int64_t offset, const void* src, size_t size) override {
        if (int rc = journal_->beforeChange(*tracked_, offset, offset + int64_t(size))) return rc;
        return inner_->write(offset, src, size);
    }
    int length(int64_t* out) override { return inner_->length(out); }
    int setLength(int64_t length) override {
        if (int rc = journal_->beforeChange(*tracked_, length, INT64_MAX)) return rc;
        return inner_->setLength(length);
    }
    int lock(int64_t offset, int64_t length) override { return inner_->lock(offset, length); }
    int unlock(int64_t offset, int64_t length) override { return inner_->unlock(offset, length); }
    int sync() override { return inner_->sync(); }

  private:
    std::unique_ptr<File> inner_;
    Journal* journal_;
    Journal::Tracked* tracked_;
};

Journal::Journal(std::string dataPath) : dataPath_(std::move(dataPath)) {
    std::random_device rd;
    nonce_ = (uint64_t(rd()) << 32) ^ rd() ^ (uint64_t(getpid()) << 16);
}

Journal::~Journal() {
    if (file_) ::unlink(path_.c_str());  // while still locked: no opener can take it for dead
    file_.reset();
}

std::unique_ptr<File> Journal::wrap(std::unique_ptr<File> file, const std::string& path) {
    auto t = std::make_unique<Tracked>();
    t->inner = file.get();
    t->id = nextId_++;
    if (directoryOf(path) == directoryOf(dataPath_)) {
        t->name = fileNameOf(path);
    } else if (char* real = realpath(path.c_str(), nullptr)) {
        t->name = real;
        free(real);
    } else {
        t->name = path;
    }
    files_.push_back(t.get());
    return std::make_unique<JournaledFile>(std::move(file), this, t.release());
}

void Journal::forget(Tracked* t) {
    files_.erase(std::remove(files_.begin(), files_.end(), t), files_.end());
    delete t;
}

void Journal::begin(bool saving) {
    saving_ = saving_ || saving;
    ++depth_;
}

int Journal::openFile() {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string path = dataPath_ + "-journal-" + std::to_string(getpid()) + "-" +
                           std::to_string(gJournalSequence.fetch_add(1));
        std::unique_ptr<File> f;
        int rc = File::create(path, &f);
        if (rc == kCreateFailed) continue;  // a leftover nobody could recover; take another name
        if (rc) return rc;
        if (f->lock(0, 1) != 0) {
            f.reset();
            File::discard(path);
            continue;
        }
        if (syncWrites()) syncDirectory(directoryOf(path));
        file_ = std::move(f);
        path_ = std::move(path);
        return 0;
    }
    return kCreateFailed;
}

int Journal::append(uint32_t kind, uint32_t file, int64_t offset, const void* bytes, size_t size) {
    if (!file_)
        if (int rc = openFile()) return rc;
    if (!hot_) {
        ++nonce_;
        pending_.assign(size_t(kHeaderSize), 0);
        std::memcpy(pending_.data(), kMagic, 4);
        const uint32_t version = 1;
        std::memcpy(pending_.data() + 4, &version, 4);
        std::memcpy(pending_.data() + 8, &nonce_, 8);
        const uint64_t sum = headerChecksum(pending_.data());
        std::memcpy(pending_.data() + 16, &sum, 8);
        pendingAt_ = 0;
        cursor_ = kHeaderSize;
        hot_ = true;
    }
    unsigned char e[kEntryHead];
    const uint32_t size32 = uint32_t(size), zero = 0;
    std::memcpy(e, &kind, 4);
    std::memcpy(e + 4, &file, 4);
    std::memcpy(e + 8, &offset, 8);
    std::memcpy(e + 16, &size32, 4);
    std::memcpy(e + 20, &zero, 4);
    const unsigned char* p = size ? static_cast<const unsigned char*>(bytes) : e;
    const uint64_t sum = checksum(entryChecksum(nonce_, cursor_, e, kEntryHead), p, size);
    if (size <= kSmallEntry) {
        // Small entries (names, lengths, blocks, counts) wait in memory for the one write that
        // flush() makes before the change they protect: the system calls are their cost.
        pending_.insert(pending_.end(), e, e + kEntryHead);
        pending_.insert(pending_.end(), p, p + size);
        const unsigned char* t = reinterpret_cast<const unsigned char*>(&sum);
        pending_.insert(pending_.end(), t, t + sizeof sum);
    } else {
        // Head, bytes, checksum without a copy of the bytes. The checksum goes last, so an
        // entry cut short anywhere is not valid, and the write it protects has not begun.
        if (int rc = flush()) return rc;
        if (int rc = file_->write(cursor_, e, kEntryHead)) return rc;
        if (int rc = file_->write(cursor_ + int64_t(kEntryHead), bytes, size)) return rc;
        if (int rc = file_->write(cursor_ + int64_t(kEntryHead + size), &sum, sizeof sum))
            return rc;
        pendingAt_ = cursor_ + int64_t(kEntryHead + size + kEntryTail);
        unsynced_ = true;
    }
    cursor_ += int64_t(kEntryHead + size + kEntryTail);
    return 0;
}

int Journal::flush() {
    if (pending_.empty()) return 0;
    if (int rc = file_->write(pendingAt_, pending_.data(), pending_.size())) return rc;
    pendingAt_ += int64_t(pending_.size());
    pending_.clear();
    unsynced_ = true;
    return 0;
}

int Journal::saveLength(Tracked& t) {
    int64_t length = 0;
    if (int rc = t.inner->length(&length)) return rc;
    if (!t.named) {
        if (int rc = append(kName, t.id, 0, t.name.data(), t.name.size())) return rc;
        t.named = true;
    }
    if (int rc = append(kLength, t.id, length, nullptr, 0)) return rc;
    t.original = length;
    return 0;
}

int Journal::beforeChange(Tracked& t, int64_t from, int64_t to) {
    t.touched = true;
    if (depth_ == 0 || !saving_ || forward_) return 0;
    if (t.original < 0)
        if (int rc = saveLength(t)) return rc;
    // Bytes past the length the operation found were not there before it: the length says so.
    to = std::min(to, t.original);
    std::vector<unsigned char> piece;
    while (from < to) {
        // The first saved range that ends after `from`.
        auto next = t.saved.upper_bound(from);
        if (next != t.saved.begin()) {
            auto prev = std::prev(next);
            if (prev->second > from) {
                from = prev->second;
                continue;
            }
        }
        const int64_t gapEnd = next == t.saved.end() ? to : std::min(to, next->first);
        const int64_t end = std::min<int64_t>(gapEnd, from + int64_t(kMaxPiece));
        piece.resize(size_t(end - from));
        size_t got = 0;
        if (int rc = t.inner->read(from, piece.data(), piece.size(), &got)) return rc;
        if (got != piece.size()) return kOpenFailed;  // shorter than the length it had just now
        if (int rc = append(kBytes, t.id, from, piece.data(), piece.size())) return rc;
        // Merge with neighbours so the map stays as small as the ranges are few.
        int64_t start = from, stop = end;
        auto at = t.saved.lower_bound(start);
        if (at != t.saved.begin() && std::prev(at)->second == start) {
            --at;
            start = at->first;
            at = t.saved.erase(at);
        }
        if (at != t.saved.end() && at->first == stop) {
            stop = at->second;
            t.saved.erase(at);
        }
        t.saved[start] = stop;
        from = end;
    }
    if (int rc = flush()) return rc;
    if (unsynced_ && syncWrites()) {
        if (int rc = file_->sync()) return rc;
        unsynced_ = false;
    }
    return 0;
}

int Journal::logRemoval(const std::vector<unsigned char>& plan) {
    if (int rc = append(kRemoval, 0, 0, plan.data(), plan.size())) return rc;
    if (int rc = flush()) return rc;
    forward_ = true;
    return 0;
}

int Journal::logShift(const std::vector<unsigned char>& entry) {
    if (int rc = append(kShift, 0, 0, entry.data(), entry.size())) return rc;
    return flush();
}

void Journal::abandon() {
    file_.reset();  // unlocked and kept: the next opener takes it for a dead writer's
    path_.clear();
    hot_ = false;
    pending_.clear();
}

int Journal::end() {
    if (depth_ == 0 || --depth_ > 0) return 0;
    int rc = 0;
    if (syncWrites())
        for (Tracked* t : files_)
            if (t->touched)
                if (int s = t->inner->sync(); s && rc == 0) rc = s;
    if (hot_) {
        // Cleared only once the files are whole (and, with syncing, durable): the commit.
        if (rc == 0) {
            const unsigned char zero[8] = {};
            rc = file_->write(0, zero, sizeof zero);
            if (rc == 0 && syncWrites()) rc = file_->sync();
        }
    }
    for (Tracked* t : files_) {
        t->original = -1;
        t->saved.clear();
        t->named = t->touched = false;
    }
    hot_ = saving_ = unsynced_ = forward_ = false;
    pending_.clear();
    cursor_ = kHeaderSize;
    return rc;
}

namespace {

struct Entry {
    uint32_t kind, file;
    int64_t offset;
    uint32_t size;
    int64_t at;  // where its bytes are in the journal
};

// Reads the entries of the operation a journal was in; none when its header is not valid.
int readEntries(File& j, std::vector<Entry>* entries, std::map<uint32_t, std::string>* names,
                uint64_t* nonceOut, int64_t* endOut) {
    unsigned char h[kHeaderSize];
    size_t got = 0;
    if (int rc = j.read(0, h, sizeof h, &got)) return rc;
    if (got != sizeof h || std::memcmp(h, kMagic, 4) != 0) return 0;
    uint64_t stored = 0, nonce = 0;
    std::memcpy(&stored, h + 16, 8);
    if (stored != headerChecksum(h)) return 0;
    std::memcpy(&nonce, h + 8, 8);
    *nonceOut = nonce;
    *endOut = kHeaderSize;
    std::vector<unsigned char> buf;
    for (int64_t at = kHeaderSize;;) {
        unsigned char e[kEntryHead];
        if (j.read(at, e, sizeof e, &got) || got != sizeof e) break;
        Entry x{};
        std::memcpy(&x.kind, e, 4);
        std::memcpy(&x.file, e + 4, 4);
        std::memcpy(&x.offset, e + 8, 8);
        std::memcpy(&x.size, e + 16, 4);
        if (x.kind < kName || x.kind > kShift || x.size > kMaxPiece || x.offset < 0) break;
        buf.resize(kEntryHead + x.size + kEntryTail);
        std::memcpy(buf.data(), e, kEntryHead);
        if (j.read(at + int64_t(kEntryHead), buf.data() + kEntryHead, x.size + kEntryTail, &got) ||
            got != x.size + kEntryTail)
            break;
        std::memcpy(&stored, buf.data() + kEntryHead + x.size, 8);
        if (stored != checksum(entryChecksum(nonce, at, buf.data(), kEntryHead),
                               buf.data() + kEntryHead, x.size))
            break;
        x.at = at + int64_t(kEntryHead);
        if (x.kind == kName)
            (*names)[x.file].assign(reinterpret_cast<const char*>(buf.data() + kEntryHead), x.size);
        else
            entries->push_back(x);
        at += int64_t(kEntryHead + x.size + kEntryTail);
        *endOut = at;
    }
    return 0;
}

// Whether the file a journal names, opened as f, is one of the file set of dataPath, which is all
// a recovery may write. A writer names the data and auxiliary files by their bare names (they lie
// beside the journal) and an index file by its bare name or, in another directory, by its real
// path; so a relative name with a directory in it is never a writer's, and any name but the data
// and auxiliary files' must be an index file, which its signature shows (no operation changes it).
// A journal that names anything else was not written by an opener of this set.
bool ofTheSet(const std::string& name, const std::string& dataPath, File& f) {
    const bool bare = name.find('/') == std::string::npos;
    if (bare && (name == fileNameOf(dataPath) || name == fileNameOf(paths::auxFilePath(dataPath))))
        return true;
    unsigned char signature[sizeof znx::kSignature];
    return readExact(f, 0, signature, sizeof signature) == 0 &&
           std::memcmp(signature, znx::kSignature, sizeof signature) == 0;
}

// Puts back, newest first, what the journal saved; then clears its header. Entries for files not
// of the set are passed over.
int rollBack(File& j, const std::string& dataPath, const std::vector<Entry>& entries,
             const std::map<uint32_t, std::string>& names) {
    const std::string dir = directoryOf(dataPath);
    std::map<uint32_t, std::unique_ptr<File>> files;
    for (const auto& [id, name] : names) {
        if (name.empty()) continue;
        const std::string path = name[0] == '/' ? name : dir + "/" + name;
        if (name[0] != '/' && name.find('/') != std::string::npos) continue;
        std::unique_ptr<File> f;
        int rc = File::open(path, false, ShareMode::DenyNone, &f);
        // A file the user removed since has nothing left to put back.
        if (rc == fileErrorCode(FileCause::NotFound)) continue;
        if (rc) return rc;
        if (!ofTheSet(name, dataPath, *f)) continue;
        files[id] = std::move(f);
    }
    std::vector<unsigned char> bytes;
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
        auto f = files.find(e->file);
        if (f == files.end()) continue;
        if (e->kind == kLength) {
            if (int rc = f->second->setLength(e->offset)) return rc;
            continue;
        }
        bytes.resize(e->size);
        if (int rc = readExact(j, e->at, bytes.data(), bytes.size())) return rc;
        if (int rc = f->second->write(e->offset, bytes.data(), bytes.size())) return rc;
    }
    for (auto& [id, f] : files)
        if (int rc = f->sync()) return rc;
    const unsigned char zero[8] = {};
    if (int rc = j.write(0, zero, sizeof zero)) return rc;
    return j.sync();
}

// Finishes the removal whose plan is entries[marker]: what was saved before it (the auxiliary
// chains it gave back) stays, the move goes on from where the last logged piece shows it stopped,
// each further piece logged as the writer would have; then the header is cleared.
int finishForward(File& j, const std::string& dataPath, const std::vector<Entry>& entries,
                  size_t marker, uint64_t nonce, int64_t cursor) {
    std::vector<unsigned char> bytes(entries[marker].size);
    if (int rc = readExact(j, entries[marker].at, bytes.data(), bytes.size())) return rc;
    ShiftPlan plan;
    if (!decodePlan(bytes.data(), bytes.size(), &plan)) return kBadDataFileSize;
    std::vector<unsigned char> last;
    bool haveLast = false;
    for (size_t i = marker + 1; i < entries.size(); ++i) {
        if (entries[i].kind != kShift) continue;
        last.resize(entries[i].size);
        if (int rc = readExact(j, entries[i].at, last.data(), last.size())) return rc;
        haveLast = true;
    }
    std::unique_ptr<File> data;
    if (int rc = File::open(dataPath, false, ShareMode::DenyNone, &data)) return rc;
    const ShiftLog log = [&](const std::vector<unsigned char>& entry) {
        unsigned char e[kEntryHead];
        const uint32_t kind = kShift, file = 0, size32 = uint32_t(entry.size()), zero = 0;
        const int64_t offset = 0;
        std::memcpy(e, &kind, 4);
        std::memcpy(e + 4, &file, 4);
        std::memcpy(e + 8, &offset, 8);
        std::memcpy(e + 16, &size32, 4);
        std::memcpy(e + 20, &zero, 4);
        const uint64_t sum =
            checksum(entryChecksum(nonce, cursor, e, kEntryHead), entry.data(), entry.size());
        std::vector<unsigned char> whole(e, e + kEntryHead);
        whole.insert(whole.end(), entry.begin(), entry.end());
        const unsigned char* t = reinterpret_cast<const unsigned char*>(&sum);
        whole.insert(whole.end(), t, t + sizeof sum);
        if (int rc = j.write(cursor, whole.data(), whole.size())) return rc;
        cursor += int64_t(whole.size());
        return 0;
    };
    if (int rc = finishRemoval(*data, plan, haveLast ? &last : nullptr, log)) return rc;
    if (int rc = data->sync()) return rc;
    const unsigned char zero[8] = {};
    if (int rc = j.write(0, zero, sizeof zero)) return rc;
    return j.sync();
}

}  // namespace

int recoverJournals(const std::string& dataPath, bool readOnly) {
    const std::string dir = directoryOf(dataPath);
    const std::string prefix = fileNameOf(dataPath) + "-journal-";
    std::vector<std::string> found;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
                found.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    for (const std::string& path : found) {
        std::unique_ptr<File> j;
        if (File::open(path, readOnly, ShareMode::DenyNone, &j)) continue;
        // A live writer holds its journal's lock, and between its operations (which is where
        // every writer is while we hold the whole-file lock) its journal is not hot.
        // (A reader's lock is a shared one, which the live writer's still refuses.)
        if (j->lock(0, 1) != 0) continue;
        std::vector<Entry> entries;
        std::map<uint32_t, std::string> names;
        uint64_t nonce = 0;
        int64_t cursor = 0;
        if (int rc = readEntries(*j, &entries, &names, &nonce, &cursor)) return rc;
        if (readOnly) {
            if (!entries.empty()) return kBadDataFileSize;
            continue;
        }
        const auto marker = std::find_if(entries.begin(), entries.end(),
                                         [](const Entry& e) { return e.kind == kRemoval; });
        if (marker != entries.end()) {
            if (int rc = finishForward(*j, dataPath, entries, size_t(marker - entries.begin()),
                                       nonce, cursor))
                return rc;
        } else if (!entries.empty()) {
            if (int rc = rollBack(*j, dataPath, entries, names)) return rc;
        }
        ::unlink(path.c_str());
    }
    return 0;
}

OperationScope::OperationScope(Database& db, bool saving) : journal_(db.journal_.get()) {
    if (journal_) journal_->begin(saving);
}

int OperationScope::finish(int rc) {
    if (!journal_) return rc;
    int end = journal_->end();
    journal_ = nullptr;
    return rc ? rc : end;
}

}  // namespace engine
