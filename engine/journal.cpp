// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Layout of a journal file (little-endian, byte_order.h; encoded and decoded only here):
//
//   0   header, 48 bytes: "ZRJ2", u32 2 (with the top bit set once the writer has begun to put
//       the operation back itself, after a failure), u64 nonce of the operation, u64 inode of the
//       data file, u64 digest of the machine's id, u64 digest of its boot's id, u64 checksum of
//       those 40 bytes keyed by the journal's own inode; its first 8 bytes zero when no operation
//       is in flight
//   48  entries, back to back: u32 kind, u32 file, i64 offset, u32 size, u32 flags, u64 extra,
//       `size` bytes, u64 checksum of head and bytes keyed by the operation's key and the entry's
//       own position
//
// Kinds: a file's name (bytes: its bare name; extra: its inode); a file's length before the
// operation (offset); bytes a range held before the operation (offset: where); a write about to be
// made (offset: where; bytes: u64 its size, i64 the file's length after it, then, for a write of
// more than one piece (its parts in one page, split also at the file's length when the operation
// began), a u64 digest of each piece, then, for a write of at most 64 bytes, its bytes; extra:
// the digest of its bytes, or of its pieces' digests; flags: 1 when it makes the operation
// visible, 2 when its bytes follow, 4 when its digests are wideDigest()'s, as this version writes
// them; without it they are the checksum's, as the version before wrote them); a cut of the file
// (offset: the new length); the end of a batch (offset: the number of entries before it); a
// removal's move (offset: where the records move to; extra: how far down; bytes: u64 the end of
// what moves, u64 the size of a slot, u64 0), followed directly by two notes of 32 bytes for its
// put-back (u64 the step, u64 the digest of what the step's slot holds for it, u64 1 when the step
// writes its whole range, u64 checksum keyed by the operation's key and the note's position;
// zeros when none) and its two slots (raw bytes), which the entries skip; one piece of the move
// about to be written (as a write, its digests followed by u64 the digest of what its slot holds
// below the bytes the piece moves there and u64 the digest of the part of the last digested piece
// that goes to the slot: the slot holds what the piece's destination held before it, and is
// verified by these); a write announced ahead (as a write: several of them, with what each
// replaces, in one batch before the first is made, and made in the order of their entries, so
// after a kill none after the first not found as written has begun; the version before refuses a
// journal with one, as damaged). Entries of older operations fail the checksum
// of the current key, so the file is never cut between operations; only the header is cleared.
// A journal is valid as far as its last end marker: a batch cut short by a kill has no marker
// and protects a write that had not begun; a valid marker after an entry that fails is damage
// (but for the marker of the one batch a power cut may tear), and the journal is refused.
#include "engine/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <tuple>

#include "engine/byte_order.h"
#include "engine/data_format.h"
#include "engine/database.h"
#include "engine/digest.h"
#include "engine/errors.h"
#include "engine/index_format.h"
#include "engine/journal_watch.h"
#include "engine/paths.h"
#include "text/gbk.h"

namespace engine {

namespace {

std::atomic<bool> gSync{false};
std::atomic<bool> gJournalling{true};
std::atomic<uint32_t> gJournalSequence{0};
std::atomic<size_t> gRemovalPiece{size_t(1) << 18};
std::atomic<long> gCutWrite{0};
std::atomic<int> gCutPermille{0};
thread_local std::string tProblem;

constexpr char kMagic[4] = {'Z', 'R', 'J', '2'};
constexpr uint32_t kVersion = 2;
constexpr uint32_t kUndoing = 0x80000000u;  // in the version word: the writer is putting back
constexpr int64_t kHeaderSize = 48;
constexpr size_t kEntryHead = 32;
constexpr size_t kEntryTail = 8;
constexpr size_t kMaxPiece = 1 << 20;  // bytes saved per entry
constexpr size_t kSmallEntry = 4096;
constexpr int64_t kPage = 4096;
constexpr uint32_t kVisible = 1;
constexpr uint32_t kWithBytes = 2;  // a small write's entry carries its bytes after the digests
// Its digests are wideDigest()'s (every write of this version); without it, digest()'s, as the
// version before wrote them, so that its journals are recovered as they were.
constexpr uint32_t kWide = 4;
constexpr size_t kSmallWrite = 64;
constexpr int64_t kCountAt = format::kOffRecordCount;
constexpr uint64_t kDigestKey = 0x5A52574454ull;
constexpr uint64_t kMaxWrite = uint64_t(1) << 40;

// A write's digests go by pieces: the parts of it in one page, and on either side of the length
// the file had when the operation began (a power cut keeps or loses each of those on its own).
int64_t pieceEnd(int64_t a, int64_t end, int64_t original) {
    int64_t b = std::min(end, (a / kPage + 1) * kPage);
    if (a < original && original < b) b = original;
    return b;
}

uint64_t pieceCount(int64_t offset, uint64_t size, int64_t original) {
    uint64_t n = 0;
    for (int64_t a = offset, end = offset + int64_t(size); a < end; ++n)
        a = pieceEnd(a, end, original);
    return n;
}

enum Kind : uint32_t {
    kName = 1,
    kLength = 2,
    kBytes = 3,
    kWrote = 4,
    kCut = 5,
    kEnd = 6,
    kShift = 7,
    kPiece = 8,
    kAhead = 9,
};
constexpr size_t kPieceTail = 16;   // a piece's two slot digests after its write's digests
constexpr size_t kCell = 32;        // a put-back's note of its progress, two after a move's entry
constexpr uint32_t kSlotBytes = 8;  // (in memory) bytes a slot holds, for judging, not putting back
constexpr uint64_t kMoveDone = ~0ull;
constexpr uint32_t kMovedPiece = 16;     // (in memory) a write that is a piece of a move
constexpr uint32_t kAnnounced = 32;      // (in memory) a write announced ahead (kAhead)
constexpr uint32_t kPassedOver = 0x100;  // (in memory) the kind of an announced write never begun

// A write of a journal or of a file it protects, cut short and the process ended when
// cutWriteShort() says so.
int writeCut(File& f, int64_t offset, const void* src, size_t size) {
    // A write of up to 64 bytes is whole (no file system splits a sector), a longer one keeps
    // at least that much.
    if (size > kSmallWrite && gCutWrite.load() > 0 && gCutWrite.fetch_sub(1) == 1) {
        const size_t keep =
            std::clamp((size * size_t(gCutPermille.load()) / 1000) | 1, kSmallWrite + 1, size - 1);
        (void)!f.write(offset, src, keep);
        _exit(FaultInjection::kPowerCutExit);
    }
    return f.write(offset, src, size);
}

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

uint64_t digest(const void* p, size_t n) {
    return checksum(kDigestKey, static_cast<const unsigned char*>(p), n);
}

// The digest an entry of a write keeps, by its flags.
uint64_t writeDigest(uint32_t flags, const void* p, size_t n) {
    return flags & kWide ? wideDigest(p, n) : digest(p, n);
}

uint64_t headerChecksum(uint64_t journalInode, const unsigned char* h) {
    return checksum(mix(journalInode) ^ 0x5A524A32, h, 40);
}

uint64_t operationKey(uint64_t nonce, uint64_t journalInode, uint64_t dataInode) {
    return mix(nonce ^ mix(journalInode + 0x9E3779B97F4A7C15ull) ^ mix(dataInode));
}

struct Head {
    uint32_t kind = 0, file = 0;
    int64_t offset = 0;
    uint32_t size = 0, flags = 0;
    uint64_t extra = 0;
};

void encodeHead(const Head& h, unsigned char* b) {
    le::putU32(b, h.kind);
    le::putU32(b + 4, h.file);
    le::putU64(b + 8, uint64_t(h.offset));
    le::putU32(b + 16, h.size);
    le::putU32(b + 20, h.flags);
    le::putU64(b + 24, h.extra);
}

Head decodeHead(const unsigned char* b) {
    return {le::getU32(b),      le::getU32(b + 4),  le::get64(b + 8),
            le::getU32(b + 16), le::getU32(b + 20), le::getU64(b + 24)};
}

uint64_t entryChecksum(uint64_t key, int64_t at, const unsigned char* head,
                       const unsigned char* bytes, size_t n) {
    return checksum(checksum(key ^ (uint64_t(at) * 0xC2B2AE3D27D4EB4Full), head, kEntryHead), bytes,
                    n);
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

uint64_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_ino) : 0;
}

// The machine's id, so that journals of two machines sharing a folder never share a name.
const std::string& hostId() {
    static const std::string id = [] {
        std::string s;
        std::ifstream in("/etc/machine-id");
        std::getline(in, s);
        s.erase(
            std::remove_if(s.begin(), s.end(),
                           [](char c) { return !std::isxdigit(static_cast<unsigned char>(c)); }),
            s.end());
        if (s.size() >= 16) return s.substr(0, 16);
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx",
                      static_cast<unsigned long long>(mix(uint64_t(gethostid())) ^
                                                      digest(host, std::strlen(host))));
        return std::string(hex);
    }();
    return id;
}

// This machine since it last started.
uint64_t bootId() {
    static const uint64_t id = [] {
        std::string s;
        std::ifstream in("/proc/sys/kernel/random/boot_id");
        std::getline(in, s);
        return digest(s.data(), s.size());
    }();
    return id ^ FaultInjection::bootsSimulated();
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
                lane[j] = (lane[j] ^ le::getU64(p + 8 * j)) * k;
                lane[j] ^= lane[j] >> 31;
            }
        }
        for (uint64_t l : lane)
            h = mix(h ^ mix(l));
    }
    for (; n >= 8; p += 8, n -= 8) {
        h = (h ^ le::getU64(p)) * k;
        h ^= h >> 31;
    }
    uint64_t w = 0;
    for (size_t i = 0; i < n; ++i)
        w |= uint64_t(p[i]) << (8 * i);
    return mix(h ^ w ^ (uint64_t(total) << 40));
}

bool syncWrites() {
    return gSync.load();
}
void setSyncWrites(bool on) {
    gSync.store(on);
}
void cutWriteShort(long nth, int permille) {
    gCutPermille.store(permille);
    gCutWrite.store(nth);
}

size_t removalPiece() {
    return gRemovalPiece.load();
}
void setRemovalPiece(size_t bytes) {
    gRemovalPiece.store(std::clamp<size_t>(bytes, 1, kMaxPiece));
}
bool journalling() {
    return gJournalling.load();
}
void setJournalling(bool on) {
    gJournalling.store(on);
}
const std::string& journalProblem() {
    return tProblem;
}

struct Journal::Tracked {
    File* inner = nullptr;
    std::string name;  // bare when the file lies beside the data file, else its real path
    uint64_t inode = 0;
    uint32_t id = 0;
    int64_t original = -1;               // length when the operation first changed it; -1: not yet
    int64_t length = -1;                 // length as the operation has left it so far
    std::map<int64_t, int64_t> saved;    // ranges saved in this operation: start -> end
    std::map<int64_t, int64_t> written;  // ranges with a digest in the journal: start -> end
    bool named = false, touched = false;
    bool data = false;  // the data file, whose length counts for others
    // The length the operation found (known also where nothing is saved), and whether the
    // operation wrote past it or set the length: only then does a failure give the length back,
    // since another writer may have made the file longer meanwhile.
    int64_t startLength = -1;
    bool resized = false;
    // A cut the operation asked for, made only when it lands, so that nothing the operation does
    // after it has to grow the file again to put it back: the length the file shows meanwhile
    // (-1: none) and the length it still has.
    int64_t cut = -1, realLength = -1;
    // A range removal's move (shiftDown): -1 when none. `next`: where its next piece starts;
    // `last`: where the piece written last starts (written again after a failure).
    int64_t shiftFrom = -1, shiftDistance = 0, shiftEnd = 0, shiftNext = 0, shiftLast = -1;
    size_t shiftSlot = 0;
    int64_t slotsAt = 0;  // where the two slots lie in the journal; 0: not declared yet
    uint32_t pieces = 0;
    int shiftFailed = 0;
    // What the next piece's destination holds below what it moves there, when the piece before
    // moved it (its last `distance` bytes).
    std::vector<unsigned char> shiftBelow;
    // keepReads(): whether reads are kept now, and what was kept (start -> bytes as read).
    bool keepReads = false;
    std::map<int64_t, std::vector<unsigned char>> reads;
    // announce(): the writes announced and not made yet (from `aheadNext` on), offset and bytes.
    std::vector<std::pair<int64_t, std::vector<unsigned char>>> ahead;
    size_t aheadNext = 0;
};

class JournaledFile final : public File {
  public:
    JournaledFile(std::unique_ptr<File> inner, Journal* journal, Journal::Tracked* tracked)
        : inner_(std::move(inner)), journal_(journal), tracked_(tracked) {}
    ~JournaledFile() override { journal_->forget(tracked_); }

    int read(int64_t offset, void* dst, size_t size, size_t* got) override {
        const int64_t cut = tracked_->cut;
        if (cut >= 0 && offset >= cut) {
            *got = 0;
            return 0;
        }
        if (cut >= 0) size = size_t(std::min<int64_t>(int64_t(size), cut - offset));
        const int rc = inner_->read(offset, dst, size, got);
        if (rc == 0 && tracked_->keepReads) journal_->noteRead(*tracked_, offset, dst, *got);
        return rc;
    }
    int write(int64_t offset, const void* src, size_t size) override {
        if (journal_->stuck_) return journal_->stuck_;
        const int64_t end = offset + int64_t(size);
        if (tracked_->cut >= 0 && end > tracked_->cut) {
            if (int rc = zeroFrom(tracked_->cut, offset)) return rc;
            tracked_->cut = end >= tracked_->realLength ? -1 : end;
        }
        if (int rc = journal_->beforeWrite(*tracked_, offset, src, size)) return rc;
        return writeCut(*inner_, offset, src, size);
    }
    int length(int64_t* out) override {
        if (tracked_->cut >= 0) {
            *out = tracked_->cut;
            return 0;
        }
        const int rc = inner_->length(out);
        if (rc == 0) journal_->noteLength(*tracked_, *out);
        return rc;
    }
    int setLength(int64_t length) override {
        if (journal_->stuck_) return journal_->stuck_;
        Journal::Tracked& t = *tracked_;
        if (!journal_->defersCuts()) {
            t.cut = -1;
            if (int rc = journal_->beforeCut(t, length)) return rc;
            return inner_->setLength(length);
        }
        int64_t real = t.realLength;
        if (t.cut < 0)
            if (int rc = inner_->length(&real)) return rc;
        // Bytes past a pending cut read as zeros again, as after a cut and a longer length.
        if (t.cut >= 0 && length > t.cut)
            if (int rc = zeroFrom(t.cut, std::min(length, real))) return rc;
        if (length >= real) {
            t.cut = -1;
            if (length == real) return 0;
            if (int rc = journal_->beforeCut(t, length)) return rc;
            return inner_->setLength(length);
        }
        // The cut itself goes into the journal, and is made, when the operation lands.
        t.cut = length;
        t.realLength = real;
        return 0;
    }
    int lock(int64_t offset, int64_t length) override {
        if (!journal_->deferred_.empty()) journal_->keepLock(*tracked_, offset, length);
        return inner_->lock(offset, length);
    }
    int unlock(int64_t offset, int64_t length) override {
        if (journal_->depth_ == 0 && !journal_->stuck_) return inner_->unlock(offset, length);
        return journal_->release(*tracked_, offset, length);
    }
    int sync() override { return inner_->sync(); }
    Journal::Tracked& tracked() { return *tracked_; }

  private:
    // Zeros over [from, to), the bytes a pending cut hides, before they show again: writes of
    // the operation like any other, saved and noted in the journal first.
    int zeroFrom(int64_t from, int64_t to) {
        static const std::vector<unsigned char> zeros(size_t(1) << 16, 0);
        for (int64_t at = from; at < to;) {
            const size_t n = size_t(std::min<int64_t>(to - at, int64_t(zeros.size())));
            if (int rc = journal_->beforeWrite(*tracked_, at, zeros.data(), n)) return rc;
            if (int rc = inner_->write(at, zeros.data(), n)) return rc;
            at += int64_t(n);
        }
        return 0;
    }

    std::unique_ptr<File> inner_;
    Journal* journal_;
    Journal::Tracked* tracked_;
};

Journal::Journal(std::string dataPath) : dataPath_(std::move(dataPath)) {
    std::random_device rd;
    nonce_ = (uint64_t(rd()) << 32) ^ rd() ^ (uint64_t(getpid()) << 16);
    dataInode_ = inodeOf(dataPath_);
}

Journal::~Journal() {
    // While still locked: no opener can take it for dead. A stuck journal stays for the next
    // opener, as a killed writer's does.
    if (file_ && !stuck_) ::unlink(path_.c_str());
    file_.reset();
}

std::unique_ptr<File> Journal::wrap(std::unique_ptr<File> file, const std::string& path) {
    auto t = std::make_unique<Tracked>();
    t->inner = file.get();
    t->id = nextId_++;
    std::string real = path;
    if (char* r = realpath(path.c_str(), nullptr)) {
        real = r;
        free(r);
    }
    t->name = directoryOf(real) == directoryOf(dataPath_) ? fileNameOf(real) : real;
    t->data = real == dataPath_;
    t->inode = inodeOf(real);
    files_.push_back(t.get());
    LockWatcher* watcher = file->lockWatcher();
    auto wrapped = std::make_unique<JournaledFile>(std::move(file), this, t.release());
    wrapped->watchLocks(watcher);
    return wrapped;
}

void Journal::forget(Tracked* t) {
    files_.erase(std::remove(files_.begin(), files_.end(), t), files_.end());
    for (auto u = deferred_.begin(); u != deferred_.end();)
        u = std::get<0>(*u) == t ? deferred_.erase(u) : std::next(u);
    delete t;
}

void Journal::noteLength(Tracked& t, int64_t length) {
    if (depth_ > 0 && !t.touched && t.startLength < 0) t.startLength = length;
}

int Journal::release(Tracked& t, int64_t offset, int64_t length) {
    if (stuck_) return stuck_;  // held over the hot journal until it is put back
    // A file the operation has not changed (yet) has nothing under the lock to put back.
    if (depth_ == 0 || !t.touched || exclusive_) return t.inner->unlock(offset, length);
    deferred_.emplace(&t, offset, length);
    return 0;
}

void Journal::keepLock(Tracked& t, int64_t offset, int64_t length) {
    // Taken again inside the operation: the unlock it waited for is no longer asked.
    deferred_.erase({&t, offset, length});
}

void Journal::fail(int rc) {
    if (depth_ > 0 && rc != 0 && failed_ == 0) failed_ = rc;
}

void Journal::begin(bool saving) {
    saving_ = saving_ || saving;
    ++depth_;
}

int Journal::openFile() {
    struct stat data {};
    const bool haveMode = ::stat(dataPath_.c_str(), &data) == 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string path = dataPath_ + "-journal-" + hostId() + "-" + std::to_string(getpid()) +
                           "-" + std::to_string(gJournalSequence.fetch_add(1));
        std::unique_ptr<File> f;
        int rc = File::create(path, &f);
        if (rc == kCreateFailed) continue;  // a leftover nobody could recover; take another name
        if (rc) return rc;
        // Whoever may write the register may recover it: the data file's permissions.
        if (haveMode) (void)::chmod(path.c_str(), data.st_mode & 0666);
        if (f->lock(0, 1) != 0) {
            f.reset();
            File::discard(path);
            continue;
        }
        if (syncWrites()) syncDirectory(directoryOf(path));
        journalInode_ = inodeOf(path);
        file_ = std::move(f);
        path_ = std::move(path);
        return 0;
    }
    return kCreateFailed;
}

int Journal::append(uint32_t kind, uint32_t file, int64_t offset, uint32_t flags, uint64_t extra,
                    const void* bytes, size_t size) {
    // Other opens of this machine look before their next read: from here until the journal is
    // cleared, a kill leaves them a bit whose writer is gone.
    if (!hot_ && watch_) watch_->raise();
    if (!file_)
        if (int rc = openFile()) return rc;
    if (!hot_) {
        ++nonce_;
        pending_.assign(size_t(kHeaderSize), 0);
        encodeHeader(pending_.data(), false);
        key_ = operationKey(nonce_, journalInode_, dataInode_);
        pendingAt_ = 0;
        cursor_ = kHeaderSize;
        entries_ = 0;
        hot_ = true;
    }
    const size_t before = pending_.size();  // a failure leaves the journal as it found it
    unsigned char e[kEntryHead];
    encodeHead({kind, file, offset, uint32_t(size), flags, extra}, e);
    const unsigned char* p = size ? static_cast<const unsigned char*>(bytes) : e;
    unsigned char sum[kEntryTail];
    le::putU64(sum, entryChecksum(key_, cursor_, e, p, size));
    if (size <= kSmallEntry) {
        // Small entries (names, lengths, digests, blocks, counts) wait in memory for the one
        // write that flush() makes before the change they protect: the system calls are their
        // cost.
        pending_.insert(pending_.end(), e, e + kEntryHead);
        pending_.insert(pending_.end(), p, p + size);
        pending_.insert(pending_.end(), sum, sum + kEntryTail);
    } else {
        // What waits and the head, the bytes, then the checksum without a copy of the bytes. The
        // batch's end marker goes after the checksum, so an entry cut short anywhere is past the
        // last marker, and the write it protects has not begun.
        pending_.insert(pending_.end(), e, e + kEntryHead);
        int rc = writeCut(*file_, pendingAt_, pending_.data(), pending_.size());
        if (rc == 0) rc = writeCut(*file_, cursor_ + int64_t(kEntryHead), bytes, size);
        if (rc) {
            pending_.resize(before);  // written again from pendingAt_ by the next batch
            return rc;
        }
        pending_.assign(sum, sum + kEntryTail);
        pendingAt_ = cursor_ + int64_t(kEntryHead + size);
        unsynced_ = true;
    }
    cursor_ += int64_t(kEntryHead + size + kEntryTail);
    ++entries_;
    return 0;
}

void Journal::encodeHeader(unsigned char* h, bool undoing) const {
    std::memcpy(h, kMagic, 4);
    le::putU32(h + 4, kVersion | (undoing ? kUndoing : 0));
    le::putU64(h + 8, nonce_);
    le::putU64(h + 16, dataInode_);
    le::putU64(h + 24, digest(hostId().data(), hostId().size()));
    le::putU64(h + 32, bootId());
    le::putU64(h + 40, headerChecksum(journalInode_, h));
}

int Journal::flush() {
    if (pending_.empty()) return 0;
    unsigned char e[kEntryHead + kEntryTail];
    encodeHead({kEnd, 0, int64_t(entries_), 0, 0, 0}, e);
    le::putU64(e + kEntryHead, entryChecksum(key_, cursor_, e, e, 0));
    pending_.insert(pending_.end(), e, e + sizeof e);
    if (int rc = writeCut(*file_, pendingAt_, pending_.data(), pending_.size())) {
        pending_.resize(pending_.size() - sizeof e);  // the entries wait for the next batch
        return rc;
    }
    cursor_ += int64_t(sizeof e);
    pendingAt_ = cursor_;
    pending_.clear();
    unsynced_ = true;
    return 0;
}

int Journal::saveLength(Tracked& t) {
    int64_t length = 0;
    if (int rc = t.inner->length(&length)) return rc;
    if (!t.named) {
        if (int rc = append(kName, t.id, 0, 0, t.inode, t.name.data(), t.name.size())) return rc;
        t.named = true;
    }
    if (int rc = append(kLength, t.id, length, 0, 0, nullptr, 0)) return rc;
    if (t.startLength < 0) t.startLength = length;
    t.original = t.length = length;
    return 0;
}

// [from, to) is about to be written (or, to INT64_MAX, cut away): digests of earlier writes that
// it covers only in part are given again for the parts it leaves, read from the file as this
// operation left them, so that recovery can let every later digest replace every earlier one it
// meets.
int Journal::noteWritten(Tracked& t, int64_t from, int64_t to) {
    std::vector<std::pair<int64_t, int64_t>> rest;
    auto it = t.written.upper_bound(from);
    if (it != t.written.begin() && std::prev(it)->second > from) --it;
    while (it != t.written.end() && it->first < to) {
        if (it->first < from) rest.emplace_back(it->first, from);
        if (it->second > to) rest.emplace_back(to, it->second);
        it = t.written.erase(it);
    }
    std::vector<unsigned char> bytes;
    for (const auto& [a, b] : rest) {
        bytes.resize(size_t(b - a));
        if (int rc = readExact(*t.inner, a, bytes.data(), bytes.size())) return rc;
        if (int rc = appendWrote(t, a, bytes.data(), bytes.size(), 0, kWrote)) return rc;
        t.written[a] = b;
    }
    return 0;
}

namespace {

// What a write's entry carries: its size, the file's length after it, the digest of each of its
// pieces in one page when it meets more than one (a power cut keeps or loses every page on its
// own), its bytes when it is small; and the digest that stands for it (of its bytes, or of its
// pieces' digests).
uint64_t writeInfo(int64_t offset, const void* src, size_t size, int64_t lengthAfter,
                   int64_t original, uint32_t* flags, std::vector<unsigned char>* info) {
    const auto* p = static_cast<const unsigned char*>(src);
    *flags |= kWide;
    info->assign(16, 0);
    le::putU64(info->data(), uint64_t(size));
    le::putU64(info->data() + 8, uint64_t(lengthAfter));
    const int64_t end = offset + int64_t(size);
    if (pieceCount(offset, size, original) > 1) {
        for (int64_t a = offset; a < end;) {
            const int64_t b = pieceEnd(a, end, original);
            unsigned char d[8];
            le::putU64(d, wideDigest(p + (a - offset), size_t(b - a)));
            info->insert(info->end(), d, d + 8);
            a = b;
        }
    }
    if (size <= kSmallWrite) {
        info->insert(info->end(), p, p + size);
        *flags |= kWithBytes;
    }
    // A write of several pieces is known by its pieces' digests alone.
    return info->size() > 16 ? wideDigest(info->data() + 16, info->size() - 16)
                             : wideDigest(src, size);
}

// The digested pieces of a write at `offset` of `size` bytes: its parts in one page when it has
// more than one, else the whole. Calls f(start, end, k) for each, k counting from 0.
template <typename F>
void forPieces(int64_t offset, uint64_t size, int64_t original, F f) {
    const int64_t end = offset + int64_t(size);
    if (pieceCount(offset, size, original) <= 1) {
        f(offset, end, -1);
        return;
    }
    int64_t k = 0;
    for (int64_t a = offset; a < end; ++k) {
        const int64_t b = pieceEnd(a, end, original);
        f(a, b, k);
        a = b;
    }
}

}  // namespace

int Journal::appendWrote(Tracked& t, int64_t offset, const void* src, size_t size, uint32_t flags,
                         uint32_t kind) {
    std::vector<unsigned char> info;
    const uint64_t whole = writeInfo(offset, src, size, t.length, t.original, &flags, &info);
    return append(kind, t.id, offset, flags, whole, info.data(), info.size());
}

void Journal::shiftDown(int64_t from, int64_t distance, int64_t end, size_t piece) {
    if (depth_ == 0 || !saving_ || distance <= 0 || piece == 0 || piece > kMaxPiece ||
        end <= from + distance)
        return;
    for (Tracked* t : files_) {
        if (!t->data) continue;
        t->shiftFrom = t->shiftNext = from;
        t->shiftDistance = distance;
        t->shiftEnd = end;
        t->shiftSlot = piece;
        t->shiftLast = -1;
        t->slotsAt = 0;
        t->pieces = 0;
        t->shiftFailed = 0;
    }
}

void Journal::keepReads(File& file, bool on) {
    auto* f = dynamic_cast<JournaledFile*>(&file);
    if (!f) return;
    f->tracked().keepReads = on && depth_ > 0 && saving_ && !stuck_;
}

void Journal::noteRead(Tracked& t, int64_t offset, const void* bytes, size_t size) {
    if (depth_ == 0 || !saving_ || size == 0) return;
    dropReads(t, offset, offset + int64_t(size));
    const auto* p = static_cast<const unsigned char*>(bytes);
    t.reads[offset].assign(p, p + size);
}

// What the operation is about to change in [from, to) is no longer as it read it.
void Journal::dropReads(Tracked& t, int64_t from, int64_t to) {
    if (t.reads.empty()) return;
    auto it = t.reads.upper_bound(from);
    if (it != t.reads.begin() &&
        std::prev(it)->first + int64_t(std::prev(it)->second.size()) > from)
        --it;
    while (it != t.reads.end() && it->first < to)
        it = t.reads.erase(it);
}

// One piece of a removal's move: [offset, offset + size) is about to get what lies `distance`
// further up. Its slot gets what the destination holds now (the part below the bytes the piece
// moves, read from the file, then the bytes the piece moves, which `src` begins with), then the
// journal notes the piece with its digests; the pieces before it are whole by then (durable, when
// syncing: a put-back after a power cut moves back what they wrote).
int Journal::shiftPiece(Tracked& t, int64_t offset, const void* src, size_t size) {
    const int64_t d = t.shiftDistance;
    if (t.shiftFailed) return t.shiftFailed;  // the move stops at its first failure
    if (offset == t.shiftLast) return 0;      // the same piece once more: saved already
    if (offset != t.shiftNext || size > t.shiftSlot || offset + int64_t(size) > t.shiftEnd - d)
        return kUnknownError;  // no move's piece: the pass writes nothing else there
    if (t.original < 0)
        if (int rc = saveLength(t)) return rc;
    if (t.slotsAt == 0) {
        // The removed records the move writes over, then the move itself with room for its
        // slots, in one batch before the first piece.
        if (int rc = save(t, t.shiftFrom, std::min(t.shiftFrom + d, t.shiftEnd - d)))
            return t.shiftFailed = rc;
        unsigned char info[24];
        le::putU64(info, uint64_t(t.shiftEnd));
        le::putU64(info + 8, uint64_t(t.shiftSlot));
        le::putU64(info + 16, 0);
        if (int rc = append(kShift, t.id, t.shiftFrom, 0, uint64_t(d), info, sizeof info))
            return t.shiftFailed = rc;
        // The batch so far with the put-back's empty notes (room a put-back needs, taken now),
        // then its end marker past the slots (a hole until they are written).
        pending_.resize(pending_.size() + 2 * kCell, 0);
        if (int rc = writeCut(*file_, pendingAt_, pending_.data(), pending_.size()))
            return t.shiftFailed = rc;
        t.slotsAt = cursor_ + int64_t(2 * kCell);
        cursor_ += int64_t(2 * kCell + 2 * t.shiftSlot);
        pendingAt_ = cursor_;
        pending_.clear();
    } else if (syncWrites()) {
        // The pieces before are whole on the disk before the journal says so (the put-back
        // after a power cut moves back what they wrote) and before a slot is used again.
        if (int rc = t.inner->sync()) return t.shiftFailed = rc;
    }
    const auto* p = static_cast<const unsigned char*>(src);
    const size_t below = size_t(std::min<int64_t>(d, int64_t(size)));
    std::vector<unsigned char> kept(below);
    if (t.pieces > 0 && t.shiftBelow.size() >= below)
        std::memcpy(kept.data(), t.shiftBelow.data(), below);
    else if (int rc = readExact(*t.inner, offset, kept.data(), below))
        return t.shiftFailed = rc;
    const int64_t slot = t.slotsAt + int64_t(t.pieces % 2) * int64_t(t.shiftSlot);
    if (int rc = writeCut(*file_, slot, kept.data(), below)) return t.shiftFailed = rc;
    if (below < size)
        if (int rc = writeCut(*file_, slot + int64_t(below), p, size - below))
            return t.shiftFailed = rc;
    uint32_t flags = 0;
    std::vector<unsigned char> info;
    const uint64_t whole = writeInfo(offset, src, size, t.length, t.original, &flags, &info);
    // What goes to the slot from `src` ends at `moved`; the piece that meets it is digested
    // up to there too.
    const int64_t moved = offset + int64_t(size - below);
    uint64_t part = 0;
    forPieces(offset, size, t.original, [&](int64_t a, int64_t b, int64_t) {
        if (a < moved && moved < b) part = wideDigest(p + (a - offset), size_t(moved - a));
    });
    unsigned char tail[kPieceTail];
    le::putU64(tail, wideDigest(kept.data(), below));
    le::putU64(tail + 8, part);
    info.insert(info.end(), tail, tail + kPieceTail);
    if (int rc = append(kPiece, t.id, offset, flags, whole, info.data(), info.size()))
        return t.shiftFailed = rc;
    if (int rc = flush()) return t.shiftFailed = rc;
    if (syncWrites())
        if (int rc = file_->sync()) return t.shiftFailed = rc;
    unsynced_ = false;
    ++t.pieces;
    t.shiftLast = offset;
    t.shiftNext = offset + int64_t(size);
    if (int64_t(size) >= d)
        t.shiftBelow.assign(p + (size - size_t(d)), p + size);
    else
        t.shiftBelow.clear();
    return 0;
}

// Saves what [from, to) holds and no earlier entry of the operation saved, in a batch written
// (and made durable, when syncing) before it returns.
int Journal::save(Tracked& t, int64_t from, int64_t to) {
    if (int rc = saveRanges(t, from, to)) return rc;
    if (int rc = flush()) return rc;
    if (unsynced_ && syncWrites()) {
        if (int rc = file_->sync()) return rc;
        unsynced_ = false;
    }
    return 0;
}

// The entries of save(), added to the batch in the making.
int Journal::saveRanges(Tracked& t, int64_t from, int64_t to) {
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
        // Bytes the operation read already (keepReads()) are not read again.
        auto kept = t.reads.upper_bound(from);
        if (kept != t.reads.begin() &&
            std::prev(kept)->first + int64_t(std::prev(kept)->second.size()) >= end) {
            --kept;
            std::memcpy(piece.data(), kept->second.data() + (from - kept->first), piece.size());
        } else {
            size_t got = 0;
            if (int rc = t.inner->read(from, piece.data(), piece.size(), &got)) return rc;
            if (got != piece.size()) return kOpenFailed;  // shorter than the length it had
        }
        if (int rc = append(kBytes, t.id, from, 0, 0, piece.data(), piece.size())) return rc;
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
    return 0;
}

int Journal::beforeWrite(Tracked& t, int64_t offset, const void* src, size_t size) {
    if (stuck_) return stuck_;
    const int64_t to = offset + int64_t(size);
    if (depth_ == 0 || !saving_) {
        // Nothing saved: the writes are whole by their order, and a failure only gives back the
        // length. Such an operation writes past the end of a file only where it asked for the
        // length first (an append); its other writes lie inside the records it holds.
        if (depth_ > 0) t.resized = t.resized || (t.startLength >= 0 && to > t.startLength);
        t.touched = true;
        dropReads(t, offset, to);
        return 0;
    }
    t.touched = true;
    if (t.aheadNext < t.ahead.size()) {
        const auto& [at, bytes] = t.ahead[t.aheadNext];
        if (at == offset && bytes.size() == size && std::memcmp(bytes.data(), src, size) == 0) {
            // Noted and saved in the batch that announced it.
            if (++t.aheadNext == t.ahead.size()) {
                t.ahead.clear();
                t.aheadNext = 0;
            }
            return 0;
        }
        t.ahead.clear();  // not as announced: this one and the rest go as they come
        t.aheadNext = 0;
    }
    if (t.shiftFrom >= 0 && offset < t.shiftEnd && to > t.shiftFrom) {
        dropReads(t, offset, to);
        return shiftPiece(t, offset, src, size);
    }
    if (int rc = noteWrite(t, offset, src, size, kWrote)) return rc;
    return save(t, offset, to);
}

// The entry of a write about to be made (kWrote) or announced (kAhead) and the entries of what it
// replaces, added to the batch in the making.
int Journal::noteWrite(Tracked& t, int64_t offset, const void* src, size_t size, uint32_t kind) {
    const int64_t to = offset + int64_t(size);
    if (t.original < 0)
        if (int rc = saveLength(t)) return rc;
    t.resized = t.resized || to > t.original;
    if (int rc = noteWritten(t, offset, to)) return rc;
    t.length = std::max(t.length, to);
    const uint32_t flags = visibleNext_ ? kVisible : 0;
    visibleNext_ = false;
    if (int rc = appendWrote(t, offset, src, size, flags, kind)) return rc;
    t.written[offset] = to;
    const int rc = saveRanges(t, offset, to);
    dropReads(t, offset, to);
    return rc;
}

int Journal::announce(File& file, const std::vector<Write>& writes) {
    auto* f = dynamic_cast<JournaledFile*>(&file);
    if (!f || writes.empty()) return 0;
    Tracked& t = f->tracked();
    if (depth_ == 0 || !saving_ || stuck_ || visibleNext_ || t.cut >= 0 || t.shiftFrom >= 0)
        return 0;
    // Writes that meet each other go as they come: what an earlier one leaves where a later one
    // covers it in part is digested from the file, as the operation left it.
    std::map<int64_t, int64_t> spans;
    for (const Write& w : writes)
        spans[w.offset] = std::max(spans[w.offset], w.offset + int64_t(w.size));
    int64_t reach = INT64_MIN;
    for (const auto& [from, to] : spans) {
        if (from < reach || spans.size() != writes.size()) return 0;
        reach = to;
    }
    t.touched = true;
    t.ahead.clear();
    t.aheadNext = 0;
    int rc = 0;
    for (const Write& w : writes)
        if ((rc = noteWrite(t, w.offset, w.bytes, w.size, kAhead))) break;
    if (rc == 0) rc = flush();
    if (rc == 0 && unsynced_ && syncWrites()) {
        rc = file_->sync();
        if (rc == 0) unsynced_ = false;
    }
    if (rc) return rc;  // the operation fails before any of them is made
    for (const Write& w : writes)
        t.ahead.emplace_back(w.offset, std::vector<unsigned char>(w.bytes, w.bytes + w.size));
    return 0;
}

int Journal::beforeCut(Tracked& t, int64_t length) {
    if (stuck_) return stuck_;
    t.touched = true;
    dropReads(t, length, INT64_MAX);
    if (depth_ == 0) return 0;
    if (!saving_) {
        t.resized = true;
        return 0;
    }
    if (t.original < 0)
        if (int rc = saveLength(t)) return rc;
    t.resized = true;
    if (!t.data && length >= t.original &&
        (t.written.empty() || std::prev(t.written.end())->second <= length)) {
        t.length = length;
        return save(t, length, length);  // only space the operation added goes
    }
    if (int rc = noteWritten(t, length, INT64_MAX)) return rc;
    t.length = length;
    if (int rc = append(kCut, t.id, length, 0, 0, nullptr, 0)) return rc;
    return save(t, length, INT64_MAX);
}

namespace {

struct Entry {
    Head h;
    int64_t at = 0;           // where its bytes are in the journal
    uint64_t written = 0;     // kWrote: the write's size
    int64_t lengthAfter = 0;  // kWrote: the file's length after it
};

struct Decoded {
    uint64_t dataInode = 0;
    // Written by this machine before it last started: a power cut (or a crash of the system)
    // may have taken back any write the writer had not made durable, and no process of this
    // machine can have gone on with the register in between.
    bool rebooted = false;
    // The writer had begun to put the operation back itself (it failed, and held its locks):
    // nobody was told it was done, and what is found as it was before is the writer's doing too.
    bool undoing = false;
    uint64_t nonce = 0;
    // Up to the last end marker; names and markers left out. A removal's pieces are in it as
    // writes, each followed by the bytes its move replaced once the put-back has computed them.
    std::vector<Entry> entries;
    std::map<uint32_t, std::pair<std::string, uint64_t>> names;  // id -> bare name, inode
    // The removal's move, when the operation made one.
    struct Move {
        uint32_t file = 0;
        int64_t from = 0, distance = 0, end = 0, slotsAt = 0, original = -1;
        uint64_t slot = 0;
        int64_t cellsAt = 0;
        std::vector<Entry> pieces;  // as written: their entries' bytes end in the slot digests
        // Where a put-back stands: done, or the step it is to begin with (moving back piece
        // `start`, then the ones below; -1: none), from a slot it had filled (`resume`; `whole`:
        // over the whole of that step's range).
        bool done = false, resume = false, whole = false;
        int64_t start = -1;
        size_t lastEntry = SIZE_MAX;  // the last piece's entry in `entries`
    };
    bool moved = false;
    Move move;
    uint64_t key = 0;
};

enum class State { Clear, Hot, Bad };

// The valid end markers in (from, length), up to two. The entry at `from` failed: a kill leaves
// no marker after it (the batch was cut short before its write began), and a power cut with
// syncing on at most the marker of the one batch after the last sync, whose write had not begun
// either; more are damage of a batch written whole.
int markersAfter(File& j, uint64_t key, int64_t from, int64_t length) {
    int found = 0;
    constexpr size_t kMarker = kEntryHead + kEntryTail;
    std::vector<unsigned char> buf;
    for (int64_t at = from + 1; at + int64_t(kMarker) <= length;) {
        const size_t n = size_t(std::min<int64_t>(length - at, 1 << 20));
        buf.resize(n);
        size_t got = 0;
        if (j.read(at, buf.data(), n, &got) || got < kMarker) return found;
        for (size_t i = 0; i + kMarker <= got; ++i) {
            const unsigned char* p = buf.data() + i;
            if (le::getU32(p) != kEnd || le::getU32(p + 16) != 0) continue;
            if (le::getU64(p + kEntryHead) == entryChecksum(key, at + int64_t(i), p, p, 0))
                if (++found == 2) return found;
        }
        at += int64_t(got - kMarker + 1);
    }
    return found;
}

bool bareName(const std::string& n) {
    return !n.empty() && n.size() <= 255 && n != "." && n != ".." &&
           n.find('/') == std::string::npos && n.find('\0') == std::string::npos;
}

// Whether `slot` holds what the destination of the removal's piece `p` held before it: the part
// below what the piece moves there by its digest, the rest (the first bytes the piece writes) by
// the piece's own digests.
bool slotHolds(File& j, const Decoded::Move& m, const Entry& p,
               const std::vector<unsigned char>& slot) {
    std::vector<unsigned char> info(p.h.size);  // the piece's entry as written, tail and all
    if (readExact(j, p.at, info.data(), info.size())) return false;
    const size_t small = p.h.flags & kWithBytes ? size_t(p.written) : 0;
    const size_t digests = (p.h.size - 16 - small - kPieceTail) / 8;
    const size_t tail = p.h.size - kPieceTail;
    const int64_t a = p.h.offset, size = int64_t(p.written);
    const size_t below = size_t(std::min(m.distance, size));
    if (digests !=
        (pieceCount(a, p.written, m.original) > 1 ? pieceCount(a, p.written, m.original) : 0))
        return false;
    if (wideDigest(slot.data(), below) != le::getU64(info.data() + tail)) return false;
    const int64_t moved = a + size - int64_t(below);
    const uint64_t part = le::getU64(info.data() + tail + 8);
    bool same = true;
    forPieces(a, p.written, m.original, [&](int64_t x, int64_t y, int64_t k) {
        const unsigned char* at = slot.data() + below + (x - a);
        if (y <= moved)
            same = same && wideDigest(at, size_t(y - x)) ==
                               (k < 0 ? p.h.extra : le::getU64(info.data() + 16 + 8 * k));
        else if (x < moved)
            same = same && wideDigest(at, size_t(moved - x)) == part;
    });
    return same;
}

// A put-back's note of its progress: the step it is at and the digest of what the step's slot
// holds for it (kMoveDone: all moved back), whether it writes the step's whole range, and a
// checksum keyed by the operation and the note's place.
void encodeCell(uint64_t key, int64_t at, uint64_t step, uint64_t slotDigest, bool whole,
                unsigned char* c) {
    le::putU64(c, step);
    le::putU64(c + 8, slotDigest);
    le::putU64(c + 16, whole ? 1 : 0);
    le::putU64(c + 24, journalChecksum(key ^ mix(uint64_t(at)), c, 24));
}

// The range the move-back of piece `k` writes: its destination but the removed records' place
// (the saved bytes put those back), and where in its slot the bytes for it lie.
std::pair<int64_t, int64_t> stepRange(const Decoded::Move& m, size_t k) {
    const Entry& p = m.pieces[k];
    return {std::max(p.h.offset, m.from + m.distance), p.h.offset + int64_t(p.written)};
}

int64_t stepSlot(const Decoded::Move& m, size_t k, int64_t from) {
    return m.slotsAt + int64_t(k % 2 * m.slot) + (from - m.pieces[k].h.offset);
}

// Where a put-back of the move stands, from its notes: none yet (it begins with the piece in
// flight, from that piece's slot, which must hold what its destination held), at a step (the
// lowest one noted whose slot holds what the note says), or done.
int planMove(File& j, Decoded* d, std::string* why) {
    Decoded::Move& m = d->move;
    m.start = int64_t(m.pieces.size()) - 1;
    if (m.pieces.empty()) return 0;
    std::vector<unsigned char> bytes;
    for (int c = 0; c < 2; ++c) {
        unsigned char cell[kCell];
        const int64_t at = m.cellsAt + c * int64_t(kCell);
        if (readExact(j, at, cell, kCell) != 0) continue;
        unsigned char want[kCell];
        const uint64_t step = le::getU64(cell), sum = le::getU64(cell + 8);
        encodeCell(d->key, at, step, sum, le::getU64(cell + 16) != 0, want);
        if (std::memcmp(cell, want, kCell) != 0) continue;
        if (step == kMoveDone) {
            m.done = true;
            return 0;
        }
        if (step >= m.pieces.size() || step % 2 != uint64_t(c)) continue;
        const auto [from, to] = stepRange(m, size_t(step));
        bytes.resize(size_t(std::max<int64_t>(0, to - from)));
        if (readExact(j, stepSlot(m, size_t(step), from), bytes.data(), bytes.size()) != 0 ||
            wideDigest(bytes.data(), bytes.size()) != sum)
            continue;  // its slot was used again by the step below, which is noted too
        if (!m.resume || int64_t(step) < m.start) {
            m.start = int64_t(step);
            m.whole = le::getU64(cell + 16) != 0;
        }
        m.resume = true;
    }
    if (m.resume) return 0;
    const Entry& last = m.pieces.back();
    std::vector<unsigned char> slot(size_t(last.written));
    const int64_t at = m.slotsAt + int64_t((m.pieces.size() - 1) % 2 * m.slot);
    if (readExact(j, at, slot.data(), slot.size()) != 0 || !slotHolds(j, m, last, slot)) {
        // Made durable before its piece is written: after a power cut its piece had not
        // begun; after a kill it is damage.
        if (!d->rebooted) *why = "the slot of the removal's piece in flight is damaged";
        --m.start;
    }
    return 0;
}

// Reads a journal whole and checks every entry before anything is put back.
int decodeJournal(File& j, uint64_t journalInode, Decoded* d, State* state, std::string* why) {
    *state = State::Bad;
    unsigned char h[kHeaderSize];
    size_t got = 0;
    if (int rc = j.read(0, h, sizeof h, &got)) return rc;
    static const unsigned char zero[8] = {};
    if (got < 8 || std::memcmp(h, zero, 8) == 0) {
        *state = State::Clear;
        return 0;
    }
    if (got < sizeof h || std::memcmp(h, kMagic, 4) != 0 ||
        (le::getU32(h + 4) & ~kUndoing) != kVersion) {
        *why = "it is not a journal this version writes, or its header is damaged";
        return 0;
    }
    if (le::getU64(h + 40) != headerChecksum(journalInode, h)) {
        *why = "its header fails its checksum (damaged, or copied from elsewhere)";
        return 0;
    }
    d->dataInode = le::getU64(h + 16);
    d->nonce = le::getU64(h + 8);
    d->undoing = (le::getU32(h + 4) & kUndoing) != 0;
    d->rebooted = le::getU64(h + 24) == digest(hostId().data(), hostId().size()) &&
                  le::getU64(h + 32) != bootId();
    const uint64_t key = operationKey(le::getU64(h + 8), journalInode, d->dataInode);
    int64_t length = 0;
    if (int rc = j.length(&length)) return rc;
    std::vector<Entry> all;
    size_t whole = 0;  // entries before the last marker
    int64_t at = kHeaderSize;
    std::vector<unsigned char> buf;
    for (;;) {
        unsigned char e[kEntryHead];
        if (j.read(at, e, sizeof e, &got) || got != sizeof e) break;
        Entry x;
        x.h = decodeHead(e);
        if (x.h.kind < kName || x.h.kind > kAhead || x.h.size > kMaxPiece ||
            (x.h.kind == kEnd && x.h.size != 0))
            break;
        buf.resize(x.h.size + kEntryTail);
        if (j.read(at + int64_t(kEntryHead), buf.data(), buf.size(), &got) || got != buf.size())
            break;
        if (le::getU64(buf.data() + x.h.size) != entryChecksum(key, at, e, buf.data(), x.h.size))
            break;
        x.at = at + int64_t(kEntryHead);
        at += int64_t(kEntryHead + x.h.size + kEntryTail);
        if (x.h.kind == kShift) {
            // Its slots follow it.
            const uint64_t slot = x.h.size == 24 ? le::getU64(buf.data() + 8) : 0;
            const int64_t end = x.h.size == 24 ? le::get64(buf.data()) : -1;
            if (slot == 0 || slot > kMaxPiece || x.h.extra == 0 || x.h.offset < 0 ||
                x.h.extra > uint64_t(INT64_MAX) / 4 || end < 0 ||
                end - int64_t(x.h.extra) <= x.h.offset || d->moved || !d->names.count(x.h.file)) {
                *why = "a removal's entry is out of range";
                return 0;
            }
            d->moved = true;
            d->move.file = x.h.file;
            d->move.from = x.h.offset;
            d->move.distance = int64_t(x.h.extra);
            d->move.end = end;
            d->move.slot = slot;
            d->move.cellsAt = at;
            d->move.slotsAt = at + int64_t(2 * kCell);
            at += int64_t(2 * kCell + 2 * slot);
        }
        if (x.h.kind == kPiece) {
            const Decoded::Move& m = d->move;
            const int64_t next = m.pieces.empty()
                                     ? m.from
                                     : m.pieces.back().h.offset + int64_t(m.pieces.back().written);
            const uint64_t size = x.h.size >= 16 + kPieceTail ? le::getU64(buf.data()) : 0;
            if (!d->moved || x.h.file != m.file || x.h.offset != next || size == 0 ||
                size > m.slot || x.h.offset + int64_t(size) > m.end - m.distance) {
                *why = "a piece of a removal is out of place";
                return 0;
            }
        }
        if (x.h.kind == kEnd) {
            if (x.h.offset != int64_t(all.size())) {
                *why = "an end marker at byte " + std::to_string(x.at - int64_t(kEntryHead)) +
                       " does not count the entries before it";
                return 0;
            }
            whole = all.size();
            continue;
        }
        if (x.h.kind == kName) {
            const std::string name(reinterpret_cast<const char*>(buf.data()), x.h.size);
            if (!bareName(name)) {
                *why = "it names a file outside the register's folder";
                return 0;
            }
            if (!d->names.emplace(x.h.file, std::make_pair(name, x.h.extra)).second) {
                *why = "it names a file twice";
                return 0;
            }
        } else if (!d->names.count(x.h.file)) {
            *why = "an entry refers to a file it never named";
            return 0;
        }
        if (x.h.kind == kWrote || x.h.kind == kPiece || x.h.kind == kAhead) {
            const size_t extraBytes = x.h.kind == kPiece ? kPieceTail : 0;
            if (x.h.size < 16 + extraBytes) break;
            x.written = le::getU64(buf.data());
            x.lengthAfter = le::get64(buf.data() + 8);
            const uint64_t tail = x.h.flags & kWithBytes ? x.written : 0;
            if (x.written > kMaxWrite || uint64_t(x.h.offset) > uint64_t(INT64_MAX) - kMaxWrite ||
                tail > kSmallWrite || tail + 16 + extraBytes > x.h.size ||
                (x.h.size - 16 - tail - extraBytes) % 8) {
                *why = "a write's entry is out of range";
                return 0;
            }
        }
        if (x.h.offset < 0 || x.lengthAfter < 0 ||
            uint64_t(x.h.offset) > uint64_t(INT64_MAX) - std::max<uint64_t>(x.h.size, x.written)) {
            *why = "an entry's offset or size is out of range";
            return 0;
        }
        if (x.h.kind == kPiece) d->move.pieces.push_back(x);
        all.push_back(x);
    }
    // A kill cuts a batch short before any marker after the cut; a power cut may leave the last
    // batch's own marker too.
    if (markersAfter(j, key, at, length) >= (d->rebooted ? 2 : 1)) {
        *why = "the entry at byte " + std::to_string(at) + " is damaged";
        return 0;
    }
    all.resize(whole);
    d->key = key;
    size_t pieceAt = 0;  // where the last piece's entry ends in d->entries
    // Only what the last marker covers: the move and its pieces in a batch cut short are not.
    d->move.pieces.clear();
    d->moved = false;
    for (const Entry& x : all) {
        if (x.h.kind == kShift) d->moved = true;
        if (x.h.kind == kPiece) d->move.pieces.push_back(x);
    }
    // Names of files from the batch cut short stay known; entries from it are dropped.
    d->entries.clear();
    size_t piece = 0;
    for (const Entry& e : all) {
        Entry x = e;
        if (x.h.kind == kLength && d->moved && x.h.file == d->move.file && d->move.original < 0)
            d->move.original = x.h.offset;
        if (x.h.kind == kName) continue;
        if (x.h.kind == kWrote) x.h.flags &= ~kAnnounced;
        if (x.h.kind == kAhead) {
            // A write like any other, but for when it may have been made (passOverUnmade()).
            x.h.kind = kWrote;
            x.h.flags |= kAnnounced;
        }
        if (x.h.kind == kPiece) {
            // A write like any other for what recovery judges.
            x.h.kind = kWrote;
            x.h.size -= uint32_t(kPieceTail);
            x.h.flags |= kMovedPiece;
            d->entries.push_back(x);
            ++piece;
            if (piece == d->move.pieces.size()) {
                pieceAt = d->entries.size();
                d->move.lastEntry = pieceAt - 1;
            }
            continue;
        }
        d->entries.push_back(x);
    }
    if (d->moved)
        if (int rc = planMove(j, d, why)) return rc;
    if (!why->empty()) return 0;
    // What the destination of the piece in flight held, as found before any put-back began:
    // what a recovery compares that piece with, never put back from here.
    if (d->moved && !d->move.done && !d->move.resume && d->move.start >= 0 &&
        size_t(d->move.start + 1) == d->move.pieces.size()) {
        const Entry& p = d->move.pieces.back();
        Entry slot;
        slot.h = {kBytes, d->move.file, p.h.offset, uint32_t(p.written), kSlotBytes, 0};
        slot.at = d->move.slotsAt + int64_t((d->move.pieces.size() - 1) % 2 * d->move.slot);
        d->entries.insert(d->entries.begin() + long(pieceAt), slot);
    }
    *state = State::Hot;
    return 0;
}

// Whether everybody who may write `journal` (by its owner, group and mode) may write `target`:
// a journal can be planted by anyone who may write its folder, and what it puts back it writes
// with the rights of whoever recovers it.
bool writableBySameUsers(const File::Identity& journal, const File::Identity& target) {
    if (journal.mode & S_IWOTH && !(target.mode & S_IWOTH)) return false;
    if (journal.mode & S_IWGRP && !(target.mode & S_IWOTH) &&
        !(target.mode & S_IWGRP && target.gid == journal.gid))
        return false;
    if (journal.uid == 0) return true;
    return (target.mode & S_IWOTH) || (target.mode & S_IWUSR && target.uid == journal.uid) ||
           (target.mode & S_IWGRP && target.gid == journal.gid);
}

struct Target {
    std::unique_ptr<File> file;
    int64_t original = -1, expected = -1, before = -1;  // lengths
    size_t lastChange = SIZE_MAX;                       // entry of the last write or cut
    // Ranges the writer's last digests cover: start -> (end, entry).
    std::map<int64_t, std::pair<int64_t, size_t>> finals;
    std::map<int64_t, std::pair<int64_t, size_t>> matched;  // those still as it left them
    std::vector<size_t> changes;                            // its writes and cuts, in order
    bool index = false, data = false, allMatched = true;
};

int digestOf(File& f, uint32_t flags, int64_t from, int64_t to, int64_t length, uint64_t* out,
             bool* whole) {
    *whole = to <= length;
    if (!*whole) return 0;
    std::vector<unsigned char> b(size_t(to - from));
    if (int rc = readExact(f, from, b.data(), b.size())) return rc;
    *out = writeDigest(flags, b.data(), b.size());
    return 0;
}

// The bytes the entries saved for [from, to) of `file`, when they saved all of it.
bool savedBytes(File& j, const std::vector<Entry>& entries, uint32_t file, int64_t from, int64_t to,
                std::vector<unsigned char>* out) {
    out->assign(size_t(to - from), 0);
    std::vector<bool> have(out->size(), false);
    for (const Entry& e : entries) {
        if (e.h.kind != kBytes || e.h.file != file) continue;
        const int64_t a = std::max(from, e.h.offset), b = std::min(to, e.h.offset + e.h.size);
        if (a >= b) continue;
        if (readExact(j, e.at + (a - e.h.offset), out->data() + (a - from), size_t(b - a)))
            return false;
        std::fill(have.begin() + (a - from), have.begin() + (b - from), true);
    }
    return std::all_of(have.begin(), have.end(), [](bool h) { return h; });
}

// For a count write that another wrote over: whether the record count another left is nearer the
// count written than the one before it (one that appended after the count written leaves it
// plus one; one that saw the count before leaves that plus one). Told for the data file's count
// of an unscrambled file only; otherwise it says yes.
int countCloserToWritten(File& j, const std::vector<Entry>& entries, const Entry& e, uint32_t id,
                         File& f, bool* closer) {
    *closer = true;
    unsigned char sig[4], now[4];
    std::vector<unsigned char> old, info(e.h.size);
    if (e.h.offset != kCountAt || e.written < 4 || !(e.h.flags & kWithBytes)) return 0;
    if (readExact(f, 0, sig, 4) || std::memcmp(sig, "QZDB", 4) != 0) return 0;
    if (int rc = readExact(f, kCountAt, now, 4)) return rc;
    if (int rc = readExact(j, e.at, info.data(), info.size())) return rc;
    if (!savedBytes(j, entries, id, kCountAt, kCountAt + 4, &old)) return 0;
    const int64_t written = le::get32(info.data() + info.size() - e.written);
    const int64_t before = le::get32(old.data()), found = le::get32(now);
    *closer = std::abs(found - written) < std::abs(found - before);
    return 0;
}

// A count write of the data file: the counts it wrote and found, and the records' layout, as the
// header of an unscrambled file tells them (`plain` false: not such a write or file).
struct Lowered {
    bool plain = false;
    int64_t written = 0, before = 0, now = 0, next = 0, size = 0, start = 0;
};

int lowered(File& j, const std::vector<Entry>& entries, const Entry& e, uint32_t id, File& f,
            int64_t length, Lowered* l) {
    *l = Lowered{};
    if (e.h.kind != kWrote || e.h.offset != kCountAt || e.written != 4 || !(e.h.flags & kWithBytes))
        return 0;
    unsigned char head[format::kHeaderSize + 4];
    if (length < int64_t(sizeof head)) return 0;
    if (int rc = readExact(f, 0, head, sizeof head)) return rc;
    if (std::memcmp(head, format::kSignaturePlain, 4) != 0) return 0;
    std::vector<unsigned char> info(e.h.size), old;
    if (int rc = readExact(j, e.at, info.data(), info.size())) return rc;
    if (!savedBytes(j, entries, id, kCountAt, kCountAt + 4, &old)) return 0;
    const int32_t fields = le::get32(head + format::kOffFieldCount);
    l->written = le::get32(info.data() + info.size() - 4);
    l->before = le::get32(old.data());
    l->now = le::get32(head + kCountAt);
    l->next = le::get32(head + format::kOffNextRecordId);
    l->size = le::get32(head + format::kOffRecordSize);
    if (l->written < 0 || l->now < 0 || l->size < format::kRecordIdSize || fields <= 0 ||
        fields > 4096)
        return 0;
    l->start = format::dataStart(fields);
    l->plain = true;
    return 0;
}

// For a lowered record count in flight that is not found as written: whether somebody appended
// on it, so that the lowering was made and counted as done for them. After a removal of d
// records followed by up to d appends (or more) the count may read as before or nearer it than
// the count written, whatever was done. What tells is the first slot past the lowered count. The
// operation left there a record it had moved below it (a move's source, once the whole tail went
// down a distance no greater than the tail; a compaction's record past the last one it wrote) or
// one it dropped as marked; or, identifiers growing with the slots, a record whose identifier is
// below that of the last record the operation found. A live record there whose identifier, below
// the next one, no counted record holds, and, where the slot is below the last record the
// operation found, above that last record's, was put there by another, who took the slot the
// lowered count gave out. Told for the data file of an unscrambled file only; otherwise no.
int appendedOnLowered(File& j, const Decoded& d, const std::vector<size_t>& changes, size_t newest,
                      uint32_t id, File& f, int64_t length, int64_t original, bool* appended) {
    *appended = false;
    Lowered l;
    if (int rc = lowered(j, d.entries, d.entries[newest], id, f, length, &l)) return rc;
    if (!l.plain || l.written >= l.before) return 0;
    const int64_t size = l.size, start = l.start, slot = start + l.written * size;
    const int64_t lastSlot = start + (l.before - 1) * size;
    if (slot + size > length) return 0;
    auto idAt = [&](int64_t at, int64_t* out) -> int {
        unsigned char raw[4];
        if (int rc = readExact(f, at, raw, 4)) return rc;
        *out = le::get32(raw);
        return 0;
    };
    int64_t found = 0;
    if (int rc = idAt(slot, &found)) return rc;
    if (found <= 0 || found >= l.next) return 0;
    // The operation's last write of the records before the count ends at the slot: it moved
    // what the slot holds below it, or dropped it as marked.
    bool moved = false;
    if (changes.size() >= 2) {
        const Entry& last = d.entries[changes[changes.size() - 2]];
        moved = last.h.kind == kWrote && last.h.offset + int64_t(last.written) == slot;
        if (moved && (last.h.flags & kMovedPiece))
            moved = d.moved && !d.move.resume && !d.move.done && last.h.file == d.move.file &&
                    slot >= d.move.from + d.move.distance && slot == d.move.end - d.move.distance;
    }
    if (!moved) {
        if (slot >= lastSlot || lastSlot + size > std::min(length, original)) return 0;
        int64_t last = 0;
        if (int rc = idAt(lastSlot, &last)) return rc;
        if (found <= std::abs(last)) return 0;
    }
    // The counted records' identifiers, read a chunk of records at a time (or one by one, for
    // records of more than 1 MiB).
    std::vector<unsigned char> chunk;
    const int64_t perChunk = (int64_t(1) << 20) / size;
    for (int64_t r = 0; r < l.written;) {
        const int64_t n = std::min(std::max<int64_t>(1, perChunk), l.written - r);
        chunk.resize(size_t(perChunk > 0 ? n * size : 4));
        if (int rc = readExact(f, start + r * size, chunk.data(), chunk.size())) return rc;
        for (int64_t k = 0; k < n; ++k)
            if (std::abs(int64_t(le::get32(chunk.data() + k * size))) == found) return 0;
        r += n;
    }
    *appended = true;
    return 0;
}

// Whether the bytes of file `id` that the entries saved and no digest covers are as saved.
int unwrittenAsSaved(File& j, const std::vector<Entry>& entries, uint32_t id, File& f,
                     const std::map<int64_t, std::pair<int64_t, size_t>>& written, int64_t length,
                     bool* same) {
    *same = true;
    std::vector<unsigned char> saved, now;
    for (const Entry& e : entries) {
        if (e.h.kind != kBytes || e.h.file != id) continue;
        int64_t at = e.h.offset;
        const int64_t end = std::min(length, e.h.offset + int64_t(e.h.size));
        auto w = written.upper_bound(at);
        if (w != written.begin()) --w;
        while (at < end && *same) {
            while (w != written.end() && w->second.first <= at)
                ++w;
            const int64_t stop = w == written.end() ? end : std::min(end, w->first);
            if (stop > at) {
                saved.resize(size_t(stop - at));
                now.resize(saved.size());
                if (int rc = readExact(j, e.at + (at - e.h.offset), saved.data(), saved.size()))
                    return rc;
                if (int rc = readExact(f, at, now.data(), now.size())) return rc;
                *same = saved == now;
            }
            at = w == written.end() ? end : std::max(stop, w->second.first);
        }
    }
    return 0;
}

// Whether every byte in [from, length) outside `written` is zero.
int gapsEmpty(File& f, const std::map<int64_t, std::pair<int64_t, size_t>>& written, int64_t from,
              int64_t length, bool* clean) {
    *clean = true;
    std::vector<unsigned char> b;
    auto gap = [&](int64_t a, int64_t e) -> int {
        for (; a < e && *clean;) {
            const int64_t n = std::min<int64_t>(e - a, 1 << 20);
            b.resize(size_t(n));
            if (int rc = readExact(f, a, b.data(), b.size())) return rc;
            *clean = std::all_of(b.begin(), b.end(), [](unsigned char c) { return c == 0; });
            a += n;
        }
        return 0;
    };
    int64_t at = from;
    for (const auto& [start, span] : written) {
        if (span.first <= at) continue;
        if (start > at)
            if (int rc = gap(at, std::min(start, length))) return rc;
        at = std::max(at, span.first);
        if (at >= length || !*clean) return 0;
    }
    return at < length ? gap(at, length) : 0;
}

// What [from, to) of file `id` held just before entry `newest`: what the operation found there
// with the bytes of its earlier small writes over it. False when some byte cannot be told.
bool beforeImage(File& j, const std::vector<Entry>& entries, const std::vector<size_t>& changes,
                 size_t newest, uint32_t id, int64_t from, int64_t to, int64_t original,
                 std::vector<unsigned char>* image) {
    if (to > original || !savedBytes(j, entries, id, from, to, image)) return false;
    for (size_t c : changes) {
        if (c == newest) break;
        const Entry& x = entries[c];
        const int64_t a = x.h.offset;
        const int64_t b = x.h.kind == kWrote ? a + int64_t(x.written) : INT64_MAX;
        if (b <= from || a >= to) continue;
        if (x.h.kind != kWrote || !(x.h.flags & kWithBytes)) return false;
        std::vector<unsigned char> bytes(size_t(x.written));
        if (readExact(j, x.at + int64_t(x.h.size - x.written), bytes.data(), bytes.size()))
            return false;
        for (int64_t i = std::max(a, from); i < std::min(b, to); ++i)
            (*image)[size_t(i - from)] = bytes[size_t(i - a)];
    }
    return true;
}

// How the pieces of a write (one per page it meets) are found now: as it wrote them, as the
// operation found them (never written, or lost to a power cut), or otherwise (written over).
struct Pieces {
    int fresh = 0, old = 0, other = 0;
};

int classify(File& j, const std::vector<Entry>& entries, uint32_t id, File& f, const Entry& e,
             int64_t length, int64_t original, Pieces* out) {
    const int64_t from = e.h.offset, to = from + int64_t(e.written);
    std::vector<unsigned char> now(size_t(std::max<int64_t>(0, std::min(to, length) - from)));
    if (!now.empty())
        if (int rc = readExact(f, from, now.data(), now.size())) return rc;
    std::vector<unsigned char> info(e.h.size), old;
    if (int rc = readExact(j, e.at, info.data(), info.size())) return rc;
    const size_t digests = info.size() - 16 - (e.h.flags & kWithBytes ? size_t(e.written) : 0);
    const bool paged = digests > 0;
    if (paged && digests != 8 * pieceCount(from, e.written, original)) {
        out->other = 1;  // not pieces of this file's length: no writer's
        return 0;
    }
    for (int64_t a = from, k = 0; a < to; ++k) {
        const int64_t b = paged ? pieceEnd(a, to, original) : to;
        const uint64_t want = paged ? le::getU64(info.data() + 16 + 8 * k) : e.h.extra;
        const unsigned char* p = now.data() + (a - from);
        const int64_t have = std::clamp<int64_t>(length - a, 0, b - a);
        if (have == b - a && writeDigest(e.h.flags, p, size_t(have)) == want) {
            ++out->fresh;
        } else if (have < b - a) {
            // Cut short by the file's end: a write not made yet, or its length lost to a power
            // cut (a file cut by another writer shows in the file's length).
            ++out->old;
        } else {
            // As found: the saved bytes below the original length, nothing (or zeros) past it.
            const int64_t inside = std::clamp<int64_t>(original - a, 0, b - a);
            bool same = have >= inside;
            if (same && inside > 0)
                same = savedBytes(j, entries, id, a, a + inside, &old) &&
                       std::memcmp(old.data(), p, size_t(inside)) == 0;
            for (int64_t i = inside; same && i < have; ++i)
                same = p[i] == 0;
            ++(same ? out->old : out->other);
        }
        a = b;
    }
    return 0;
}

using Ranges = std::map<int64_t, std::pair<int64_t, size_t>>;

// Writes bytes (of [from, from + n)) into `file` where `ranges` allow (null: everywhere).
int writeAllowed(File& file, int64_t from, const unsigned char* bytes, size_t n,
                 const Ranges* ranges) {
    const int64_t to = from + int64_t(n);
    if (!ranges) return file.write(from, bytes, n);
    auto r = ranges->upper_bound(from);
    if (r != ranges->begin()) --r;
    for (; r != ranges->end() && r->first < to; ++r) {
        const int64_t a = std::max(from, r->first), b = std::min(to, r->second.first);
        if (a >= b) continue;
        if (int rc = file.write(a, bytes + (a - from), size_t(b - a))) return rc;
    }
    return 0;
}

bool allowsAll(const Ranges* ranges, int64_t from, int64_t to) {
    if (!ranges) return true;
    for (auto r = ranges->upper_bound(from); from < to;) {
        if (r == ranges->begin()) return false;
        --r;
        if (r->second.first <= from) return false;
        from = r->second.first;
        r = ranges->upper_bound(from);
    }
    return true;
}

// Moves a removal's pieces back, the piece in flight first, then down to the lowest: each step
// first puts what it writes into its slot (the piece in flight's own slot already holds it) and
// notes itself, then writes, so a put-back killed anywhere is taken up at the step noted. A step
// writes where `allowed` says; one that was to write its whole range does so when taken up.
int moveBack(File& j, uint64_t key, const Decoded::Move& m, File& file, const Ranges* allowed) {
    if (m.done || m.start < 0) return 0;
    std::vector<unsigned char> bytes;
    for (int64_t k = m.start; k >= 0; --k) {
        const auto [from, to] = stepRange(m, size_t(k));
        if (from >= to) continue;
        bytes.resize(size_t(to - from));
        const int64_t slot = stepSlot(m, size_t(k), from);
        const bool takenUp = k == m.start && m.resume;
        const bool inFlight = k == m.start && size_t(k + 1) == m.pieces.size();
        if (takenUp || inFlight) {
            if (int rc = readExact(j, slot, bytes.data(), bytes.size())) return rc;
        } else {
            // What it moved is `distance` further down, below every piece not yet moved back.
            if (int rc = readExact(file, from - m.distance, bytes.data(), bytes.size())) return rc;
            if (int rc = j.write(slot, bytes.data(), bytes.size())) return rc;
        }
        const bool whole = takenUp ? m.whole : allowsAll(allowed, from, to);
        if (!takenUp) {
            unsigned char cell[kCell];
            const int64_t at = m.cellsAt + int64_t(k % 2) * int64_t(kCell);
            encodeCell(key, at, uint64_t(k), wideDigest(bytes.data(), bytes.size()), whole, cell);
            if (int rc = j.write(at, cell, kCell)) return rc;
            if (syncWrites())
                if (int rc = j.sync()) return rc;
        }
        if (int rc =
                writeAllowed(file, from, bytes.data(), bytes.size(), whole ? nullptr : allowed))
            return rc;
        if (syncWrites())
            if (int rc = file.sync()) return rc;
    }
    unsigned char cell[kCell];
    encodeCell(key, m.cellsAt, kMoveDone, 0, false, cell);
    if (int rc = j.write(m.cellsAt, cell, kCell)) return rc;
    return syncWrites() ? j.sync() : 0;
}

// Puts back, newest first, what `entries` saved into `files` (by file id), only where `allowed`
// says (null: everywhere; lengths then too), a removal's move by moving it back. The shape an
// operation that failed in its own process uses as well.
int rollBack(File& j, const Decoded& d, const std::map<uint32_t, File*>& files,
             const std::map<uint32_t, Ranges>* allowed,
             const std::map<uint32_t, bool>* lengthsAllowed) {
    const std::vector<Entry>& entries = d.entries;
    std::vector<unsigned char> bytes;
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
        auto f = files.find(e->h.file);
        if (f == files.end() || !f->second) continue;
        File& file = *f->second;
        if (e->h.kind == kShift && d.moved && e->h.file == d.move.file) {
            const Ranges* ranges = nullptr;
            static const Ranges none;
            if (allowed) {
                auto r = allowed->find(e->h.file);
                ranges = r == allowed->end() ? &none : &r->second;
            }
            if (int rc = moveBack(j, d.key, d.move, file, ranges)) return rc;
            continue;
        }
        if (e->h.kind == kLength) {
            if (lengthsAllowed) {
                auto l = lengthsAllowed->find(e->h.file);
                if (l == lengthsAllowed->end() || !l->second) continue;
            }
            if (int rc = file.setLength(e->h.offset)) return rc;
            continue;
        }
        if (e->h.kind != kBytes || (e->h.flags & kSlotBytes)) continue;
        bytes.resize(e->h.size);
        if (int rc = readExact(j, e->at, bytes.data(), bytes.size())) return rc;
        const Ranges* ranges = nullptr;
        if (allowed) {
            auto r = allowed->find(e->h.file);
            if (r == allowed->end()) continue;
            ranges = &r->second;
        }
        if (int rc = writeAllowed(file, e->h.offset, bytes.data(), bytes.size(), ranges)) return rc;
    }
    return 0;
}

// Whether every byte of the move's piece in flight holds what its destination held (its slot) or
// what the piece writes there (what lies `distance` further up: the rest of the slot, then the
// bytes past the piece), as a write cut short anywhere leaves it.
int pieceAsLeft(File& j, const Decoded::Move& m, File& f, int64_t length, bool* same) {
    const Entry& p = m.pieces.back();
    const int64_t a = p.h.offset, n = int64_t(p.written), b = a + n;
    const int64_t past = std::max(b, a + m.distance), end = b + m.distance;
    *same = end <= length;
    if (!*same) return 0;
    std::vector<unsigned char> now(static_cast<size_t>(n)), slot(now.size());
    std::vector<unsigned char> beyond(static_cast<size_t>(end - past));
    if (int rc = readExact(f, a, now.data(), now.size())) return rc;
    if (int rc = readExact(j, m.slotsAt + int64_t((m.pieces.size() - 1) % 2 * m.slot), slot.data(),
                           slot.size()))
        return rc;
    if (int rc = readExact(f, past, beyond.data(), beyond.size())) return rc;
    for (int64_t i = 0; i < n && *same; ++i) {
        const int64_t src = i + m.distance;
        const unsigned char moved = src < n ? slot[size_t(src)] : beyond[size_t(a + src - past)];
        *same = now[size_t(i)] == slot[size_t(i)] || now[size_t(i)] == moved;
    }
    return 0;
}

// A removal (or an emptying) that stays done, killed before its cut: the records past the count
// others left, which it was to cut and nobody counts (what another appends is written before the
// count it raises), go now, where nobody has made the data file longer than the writer found it.
// Left for the next open, a record of them that no counted one repeats would be counted again.
int cutPastCount(File& j, const Decoded& d, std::map<uint32_t, Target>& targets) {
    for (auto e = d.entries.rbegin(); e != d.entries.rend(); ++e) {
        if (!(e->h.flags & kVisible) || e->h.kind != kWrote) continue;
        Target& t = targets[e->h.file];
        if (!t.data || !t.file) return 0;
        int64_t length = 0;
        if (int rc = t.file->length(&length)) return rc;
        Lowered l;
        if (int rc = lowered(j, d.entries, *e, e->h.file, *t.file, length, &l)) return rc;
        const int64_t end = l.start + l.now * l.size;
        if (!l.plain || l.written >= l.before || length > t.original || end >= length) return 0;
        if (int rc = t.file->setLength(end)) return rc;
        return t.file->sync();
    }
    return 0;
}

// Writes announced ahead are made in the order of their entries, so after a kill none after the
// first that is not found as written has begun. Those after it are passed over, as if never
// announced (as a write's entry is made before it, one at a time), when each is found as the
// operation found it or as its last earlier write there left it; if any is not, somebody went on
// after the writer died, and all of them are judged as any write. Not after a power cut (any of
// them may be lost then, and all is put back) nor for a writer that was putting itself back (what
// is as before is its doing).
int passOverUnmade(File& j, Decoded& d, std::map<uint32_t, Target>& targets) {
    if (d.rebooted || d.undoing) return 0;
    std::map<uint32_t, int64_t> original, length;
    for (const Entry& e : d.entries)
        if (e.h.kind == kLength && !original.count(e.h.file)) original[e.h.file] = e.h.offset;
    for (size_t i = 0; i < d.entries.size();) {
        std::vector<size_t> run;  // announced writes in a row, saved bytes and lengths between
        for (; i < d.entries.size(); ++i) {
            const Entry& e = d.entries[i];
            if (e.h.kind == kWrote && (e.h.flags & kAnnounced))
                run.push_back(i);
            else if (e.h.kind != kBytes && e.h.kind != kLength)
                break;
        }
        if (run.empty()) {
            ++i;
            continue;
        }
        size_t first = run.size();  // the first not found as written
        bool before = true;         // every one after it found as before
        for (size_t k = 0; k < run.size() && before; ++k) {
            const Entry& e = d.entries[run[k]];
            auto t = targets.find(e.h.file);
            auto o = original.find(e.h.file);
            if (t == targets.end() || !t->second.file || o == original.end()) {
                before = false;
                break;
            }
            if (!length.count(e.h.file))
                if (int rc = t->second.file->length(&length[e.h.file])) return rc;
            Pieces p;
            File& f = *t->second.file;
            const int64_t now = length[e.h.file];
            if (int rc = classify(j, d.entries, e.h.file, f, e, now, o->second, &p)) return rc;
            if (first == run.size()) {
                if (p.old > 0 || p.other > 0) first = k;
                continue;
            }
            if (p.fresh == 0 && p.other == 0) continue;  // as the operation found it
            // Or as an earlier write of the operation (made: before the first not made) left it,
            // the last one that met its range, over just that range.
            const int64_t from = e.h.offset, to = from + int64_t(e.written);
            size_t last = SIZE_MAX;
            for (size_t c = 0; c < run[first]; ++c) {
                const Entry& x = d.entries[c];
                if (x.h.file != e.h.file || (x.h.kind != kWrote && x.h.kind != kCut)) continue;
                const int64_t a = x.h.offset;
                const int64_t b = x.h.kind == kWrote ? a + int64_t(x.written) : INT64_MAX;
                if (a < to && b > from) last = c;
            }
            uint64_t digest = 0;
            bool whole = false;
            if (last != SIZE_MAX && d.entries[last].h.kind == kWrote &&
                d.entries[last].h.offset == from && d.entries[last].written == e.written)
                if (int rc = digestOf(f, d.entries[last].h.flags, from, to, now, &digest, &whole))
                    return rc;
            before = whole && digest == d.entries[last].h.extra;
        }
        if (before)
            for (size_t k = first + 1; k < run.size(); ++k)
                d.entries[run[k]].h.kind = kPassedOver;
    }
    return 0;
}

enum class Outcome { Recovered, Cleared, Refused, Pending };

// Recovers one hot journal, whose lock is held. *message: what the opener is told when it is not
// recovered.
int recoverOne(File& j, const std::string& journalName, const File::Identity& jid,
               const std::string& dataPath, Outcome* outcome, std::string* message) {
    Decoded d;
    State state;
    std::string why;
    if (int rc = decodeJournal(j, jid.inode, &d, &state, &why)) return rc;
    if (state == State::Clear || (state == State::Hot && d.entries.empty())) {
        *outcome = Outcome::Cleared;
        return 0;
    }
    *outcome = Outcome::Refused;
    if (state == State::Hot && d.dataInode != inodeOf(dataPath))
        why =
            "it belongs to another data file (a copy of a register's folder keeps the journal "
            "of the original)";
    const std::string dir = directoryOf(dataPath);
    const std::string dataName = fileNameOf(dataPath);
    const std::string auxName = fileNameOf(paths::auxFilePath(dataPath));
    std::map<uint32_t, Target> targets;
    for (const auto& [id, named] : d.names) {
        if (!why.empty()) break;
        const std::string& name = named.first;
        const size_t dot = paths::extensionDot(name);
        const bool index = name != dataName && name != auxName && dot != std::string::npos &&
                           platform::gbk::equalsNoCase(name.substr(dot + 1), "ZNX");
        if (name != dataName && name != auxName && !index) {
            why = "it names " + name + ", which is no file of this register";
            break;
        }
        Target t;
        t.index = index;
        t.data = name == dataName;
        File::Identity tid;
        int rc = File::openOwn(dir + "/" + name, false, &t.file, &tid);
        // A file the user removed since has nothing left to put back.
        if (rc == fileErrorCode(FileCause::NotFound)) {
            targets.emplace(id, std::move(t));
            continue;
        }
        if (rc == fileErrorCode(FileCause::AccessDenied)) {
            *outcome = Outcome::Pending;
            *message = "a crashed writer's journal " + journalName +
                       " is waiting to be recovered; only a user who may write " + name +
                       " can do it, by opening the register for writing";
            return 0;
        }
        if (rc) return rc;
        if (tid.inode != named.second) {
            if (index) {
                t.file.reset();  // made anew since: what was saved is not its
                targets.emplace(id, std::move(t));
                continue;
            }
            why = name + " is not the file it was written for (replaced since)";
            break;
        }
        if (!writableBySameUsers(jid, tid)) {
            why = "its owner could not have written " + name;
            break;
        }
        unsigned char sig[sizeof znx::kSignature];
        if (index && (readExact(*t.file, 0, sig, sizeof sig) ||
                      std::memcmp(sig, znx::kSignature, sizeof sig) != 0)) {
            why = name + " is not an index file";
            break;
        }
        targets.emplace(id, std::move(t));
    }
    if (!why.empty()) {
        *message = "the journal " + journalName + " was refused: " + why +
                   ". Nothing was written; it is kept as " + journalName +
                   " renamed -refused-, for inspection: `zdb check` the register, and remove "
                   "the kept journal once the register is as it should be";
        return 0;
    }

    if (int rc = passOverUnmade(j, d, targets)) return rc;
    // What the writer left: the last digest of every range, the length of every file. A file's
    // last change may be a cut noted as the operation landed and not made yet (the cuts are
    // noted together, then made): a file still longer than such a cut was never cut by the
    // writer, and the entry is passed over (should another have cut it and written past the
    // cut since, what it wrote there is found as no digest of the writer's says).
    std::map<uint32_t, size_t> lastOf;
    for (size_t i = 0; i < d.entries.size(); ++i)
        if (d.entries[i].h.kind == kWrote || d.entries[i].h.kind == kCut)
            lastOf[d.entries[i].h.file] = i;
    size_t newest = SIZE_MAX;
    for (size_t i = 0; i < d.entries.size(); ++i) {
        const Entry& e = d.entries[i];
        Target& t = targets[e.h.file];
        if (e.h.kind == kLength && t.original < 0) t.original = t.expected = e.h.offset;
        if (e.h.kind != kWrote && e.h.kind != kCut) continue;
        if (e.h.kind == kCut && i == lastOf[e.h.file] && t.file) {
            int64_t length = 0;
            if (int rc = t.file->length(&length)) return rc;
            if (length > e.h.offset) continue;
        }
        const int64_t from = e.h.offset;
        const int64_t to = e.h.kind == kWrote ? from + int64_t(e.written) : INT64_MAX;
        auto it = t.finals.upper_bound(from);
        if (it != t.finals.begin() && std::prev(it)->second.first > from) --it;
        while (it != t.finals.end() && it->first < to)
            it = t.finals.erase(it);
        t.changes.push_back(i);
        if (e.h.kind == kWrote && to > from) t.finals[from] = {to, i};
        t.before = t.expected;
        t.expected = e.h.kind == kWrote ? e.lengthAfter : e.h.offset;
        t.lastChange = i;
        newest = i;
    }
    bool movedOn = false, visibleDone = false, otherMoved = false;
    bool newestVisibleOverwritten = false, closer = true;
    // After this machine started again nobody here can have gone on in between, and the writer's
    // last writes may be lost in any part: everything is put back, as a power cut asks.
    for (auto& [id, t] : targets) {
        if (!t.file || d.rebooted) continue;
        int64_t length = 0;
        if (int rc = t.file->length(&length)) return rc;
        // A file longer than the writer left it was added to by another; shorter, a power cut
        // may have taken a change of its length back. The write in flight may have made it
        // longer by any part of what it writes, never by nothing past where it starts.
        const bool inFlight = t.lastChange == newest && newest != SIZE_MAX;
        bool explained = length <= std::max({t.original, t.before, inFlight ? 0 : t.expected});
        if (!explained && inFlight && d.entries[newest].h.kind == kWrote) {
            // A write inside one page is all there or not at all after a kill.
            const Entry& w = d.entries[newest];
            const int64_t end = w.h.offset + int64_t(w.written);
            const bool onePage = w.written > 0 && w.h.offset / kPage == (end - 1) / kPage;
            explained =
                length == t.expected ||
                (!onePage && length > std::max(w.h.offset, t.before) && length <= t.expected);
        }
        if (t.original >= 0 && !explained) movedOn = true;
        // What the writer saved and has not written over (what a cut of it was to take away)
        // is as it was, unless another wrote there.
        if (t.original >= 0 && !movedOn) {
            bool same = true;
            if (int rc = unwrittenAsSaved(j, d.entries, id, *t.file, t.finals, length, &same))
                return rc;
            if (!same) movedOn = true;
        }
        // Space the writer added but never wrote holds nothing, unless another wrote there.
        if (t.original >= 0 && !movedOn) {
            bool clean = true;
            if (int rc = gapsEmpty(*t.file, t.finals, t.original, length, &clean)) return rc;
            if (!clean) movedOn = true;
        }
        for (const auto& [from, span] : t.finals) {
            const Entry& e = d.entries[span.second];
            // A move whose putting back has begun: what that put back no longer shows what the
            // pieces wrote; the put-back goes on as it was judged.
            if ((e.h.flags & kMovedPiece) && (d.move.resume || d.move.done)) {
                t.matched[from] = span;
                continue;
            }
            Pieces p;
            if (int rc = classify(j, d.entries, id, *t.file, e, length, t.original, &p)) return rc;
            // Since this machine started, only a kill can have stopped the writer: every write
            // before the one in flight was made, and one found as it was before was written
            // back by another. After a power cut any of them may have been taken back.
            // A writer that was putting the operation back left pieces as they were before.
            if (span.second != newest && !d.undoing) {
                p.other += p.old;
                p.old = 0;
            }
            if (d.undoing) {
                p.fresh += p.old;
                p.old = 0;
            }
            // The write that made the operation count for others was made, unless it is the
            // one in flight or a power cut took it back; written over since, it was made too.
            if ((e.h.flags & kVisible) && p.old == 0 && (span.second != newest || p.other == 0))
                visibleDone = true;
            // In flight and written over since: made, if another went on from it without
            // touching anything else the operation wrote (as one that saw it not made would
            // have: an append that saw the old count writes the slot the operation wrote).
            if ((e.h.flags & kVisible) && span.second == newest && p.other > 0) {
                newestVisibleOverwritten = true;
                if (int rc = countCloserToWritten(j, d.entries, e, id, *t.file, &closer)) return rc;
            }
            bool ours = p.other == 0;
            if (!ours && span.second == newest && d.moved && span.second == d.move.lastEntry &&
                !d.move.resume && size_t(d.move.start + 1) == d.move.pieces.size()) {
                // A piece of a move in flight, cut short anywhere: each byte as it was or as
                // the piece writes it.
                if (int rc = pieceAsLeft(j, d.move, *t.file, length, &ours)) return rc;
            } else if (!ours && span.second == newest) {
                // The write in flight: cut short by the kill, not begun, or written over since.
                // A write inside one page is never seen in part after a kill; one that meets
                // what earlier writes of the operation left cannot be judged: taken as ours.
                size_t covered = SIZE_MAX;
                bool met = false;
                for (size_t c : t.changes) {
                    if (c == newest) break;
                    const Entry& x = d.entries[c];
                    const int64_t a = x.h.offset;
                    const int64_t b = x.h.kind == kWrote ? a + int64_t(x.written) : INT64_MAX;
                    if (a == from && b == span.first) {
                        covered = c;
                        met = false;
                    } else if (a < span.first && b > from) {
                        met = true;
                    }
                }
                const bool onePage = from / kPage == (span.first - 1) / kPage;
                std::vector<unsigned char> image;
                if (onePage && met &&
                    beforeImage(j, d.entries, t.changes, newest, id, from, span.first, t.original,
                                &image)) {
                    std::vector<unsigned char> now(image.size());
                    ours = span.first <= length &&
                           readExact(*t.file, from, now.data(), now.size()) == 0 && now == image;
                } else if (!onePage || met) {
                    ours = true;
                } else if (covered != SIZE_MAX) {
                    uint64_t now = 0;
                    bool whole = false;
                    if (int rc = digestOf(*t.file, d.entries[covered].h.flags, from, span.first,
                                          length, &now, &whole))
                        return rc;
                    ours = whole && d.entries[covered].h.extra == now;
                }
            }
            if (!ours) {
                if (span.second != newest) otherMoved = true;
                movedOn = true;
                t.allMatched = false;
                continue;
            }
            t.matched[from] = span;
        }
    }
    if (newestVisibleOverwritten && !otherMoved && closer) visibleDone = true;
    // A lowered count in flight, not found as written, that somebody appended on: made, and done
    // for them, whatever else they changed since.
    if (!visibleDone && !d.undoing && !d.rebooted && newest != SIZE_MAX &&
        (d.entries[newest].h.flags & kVisible) && d.entries[newest].h.kind == kWrote) {
        Target& t = targets[d.entries[newest].h.file];
        bool appended = false;
        int64_t length = 0;
        if (t.data && t.file && t.lastChange == newest) {
            if (int rc = t.file->length(&length)) return rc;
            if (int rc = appendedOnLowered(j, d, t.changes, newest, d.entries[newest].h.file,
                                           *t.file, length, t.original, &appended))
                return rc;
        }
        if (appended) visibleDone = movedOn = true;
    }
    // One that failed and was putting itself back was never done for anybody.
    if (d.undoing) visibleDone = false;
    if (movedOn && visibleDone) {
        // Done for everybody: others went on from it, so it stays.
        if (int rc = cutPastCount(j, d, targets)) return rc;
        *outcome = Outcome::Recovered;
        return 0;
    }
    std::map<uint32_t, File*> files;
    for (auto& [id, t] : targets)
        files[id] = t.file.get();
    if (!movedOn) {
        if (int rc = rollBack(j, d, files, nullptr, nullptr)) return rc;
    } else {
        // Only what is still as the writer left it; lengths only of index files left as they
        // were (a data or auxiliary file is cut by the next read-write open as its counts say).
        std::map<uint32_t, std::map<int64_t, std::pair<int64_t, size_t>>> allowed;
        std::map<uint32_t, bool> lengths;
        for (auto& [id, t] : targets) {
            allowed[id] = t.matched;
            lengths[id] = t.index && t.allMatched;
        }
        if (int rc = rollBack(j, d, files, &allowed, &lengths)) return rc;
    }
    for (auto& [id, t] : targets)
        if (t.file)
            if (int rc = t.file->sync()) return rc;
    *outcome = Outcome::Recovered;
    return 0;
}

// Keeps a refused journal for inspection under a name no opener takes for a journal.
void refuse(const std::string& dataPath, const std::string& path, const std::string& message) {
    const std::string name = fileNameOf(path);
    const std::string kept = directoryOf(path) + "/" + fileNameOf(dataPath) + "-refused-journal-" +
                             name.substr(fileNameOf(dataPath).size() + std::strlen("-journal-"));
    (void)::rename(path.c_str(), kept.c_str());
    tProblem = message;
}

struct Found {
    std::string path;
    std::unique_ptr<File> file;
    File::Identity id;
    bool writable = false;
};

// The journals beside dataPath, each opened (for writing when it can be) and locked; live
// writers' journals are left out.
int openJournals(const std::string& dataPath, bool setAside, std::vector<Found>* out) {
    const std::string dir = directoryOf(dataPath);
    const std::string prefix = fileNameOf(dataPath) + "-journal-";
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        Found f;
        f.path = dir + "/" + name;
        struct stat st {};
        if (::lstat(f.path.c_str(), &st) != 0) continue;
        if (!S_ISREG(st.st_mode) && !setAside) continue;
        if (!S_ISREG(st.st_mode)) {
            // Never followed nor read: set aside, as any journal that is not this register's.
            refuse(dataPath, f.path,
                   "the journal " + name +
                       " was refused: it is no regular file (a symbolic link or another kind). "
                       "Nothing was written; it is kept renamed -refused-: remove it once the "
                       "register is as it should be");
            return kJournalRefused;
        }
        int rc = File::openOwn(f.path, false, &f.file, &f.id);
        if (rc == fileErrorCode(FileCause::AccessDenied)) {
            rc = File::openOwn(f.path, true, &f.file, &f.id);
        } else {
            f.writable = rc == 0;
        }
        if (rc == fileErrorCode(FileCause::NotFound)) continue;  // recovered by another meanwhile
        if (rc == fileErrorCode(FileCause::AccessDenied)) {
            // Not a regular file, or one nobody here may read: no journal of ours.
            tProblem = "the journal " + name + " cannot be read";
            return kJournalPending;
        }
        if (rc) return rc;
        if (!S_ISREG(f.id.mode)) continue;
        // A live writer holds its journal's lock (a read-only open can take a shared one, which
        // the writer's lock refuses as well).
        if (f.file->lock(0, 1) != 0) continue;
        out->push_back(std::move(f));
    }
    return 0;
}

}  // namespace

int Journal::end() {
    if (depth_ == 0) return 0;
    if (depth_ > 1) {
        --depth_;
        return 0;
    }
    // The outermost end. The depth stays until the cuts the operation asked for are in the
    // journal: they are its last changes.
    if (stuck_) {
        // Whatever this operation asked was refused; the one before it is tried again.
        const int code = stuck_;
        depth_ = 0;
        return retryStuck() ? stuck_ : code;
    }
    if (failed_ == 0) {
        const int rc = commit();
        if (rc == 0) {
            depth_ = 0;
            return closeOperation(0);
        }
        failed_ = rc;  // not durable or not cleared: the operation failed after all
    }
    depth_ = 0;
    if (const int rc = undo()) {
        stuck_ = rc;
        return failed_;
    }
    return closeOperation(failed_);
}

int Journal::retryStuck() {
    if (!stuck_) return 0;
    stuck_ = 0;
    if (const int rc = undo()) {
        stuck_ = rc;
        return rc;
    }
    return closeOperation(0);
}

// The cuts the operation asked for: all of them noted in the journal (with what they take away)
// before the first is made, so that nothing that may fail for want of room comes after a cut,
// whose putting back would need that room.
int Journal::applyCuts() {
    for (Tracked* t : files_)
        if (t->cut >= 0)
            if (int rc = beforeCut(*t, t->cut)) return rc;
    for (Tracked* t : files_) {
        if (t->cut < 0) continue;
        const int64_t cut = t->cut;
        t->cut = -1;
        if (int rc = t->inner->setLength(cut)) return rc;
    }
    return 0;
}

// The cuts, the files durable (with syncing), then the header cleared: the moment the operation
// happened.
int Journal::commit() {
    int rc = applyCuts();
    if (rc == 0 && syncWrites())
        for (Tracked* t : files_)
            if (t->touched)
                if (int s = t->inner->sync(); s && rc == 0) rc = s;
    if (hot_ && rc == 0) {
        const unsigned char zero[8] = {};
        cleared_ = true;
        rc = writeCut(*file_, 0, zero, sizeof zero);
        if (rc == 0 && syncWrites()) rc = file_->sync();
    }
    return rc;
}

// Puts back what the operation in flight wrote, before its locks go: the entries of its own
// journal, read and verified as a recovery reads them and put back by the routine a recovery
// uses, then the lengths it changed; then clears the journal. No other writer can have come in
// over what it wrote (its unlocks wait for this), so all of it goes back. The header says first
// that the writer is putting the operation back, so that a kill in the middle leaves a journal
// whose recovery takes what it finds as it was before for the writer's own doing and finishes
// the job. Nothing of the operation's state is let go, so that a second try can do it all again.
int Journal::undo() {
    std::map<uint32_t, File*> open;
    for (Tracked* t : files_) {
        open[t->id] = t->inner;
        t->cut = -1;  // never made: nothing to put back
    }
    bool written = false;  // the operation's header reached the journal
    if (hot_ && file_) {
        unsigned char h[kHeaderSize];
        size_t got = 0;
        if (int rc = file_->read(0, h, sizeof h, &got)) return rc;
        written = got == sizeof h && le::getU64(h + 8) == nonce_;
    }
    if (written) {
        // Rewritten in place (also over a clearing that could not be made durable): it needs
        // no room the disk may not have.
        unsigned char h[kHeaderSize];
        encodeHeader(h, true);
        if (int rc = writeCut(*file_, 0, h, sizeof h)) return rc;
        if (syncWrites())
            if (int rc = file_->sync()) return rc;
        cleared_ = false;
        Decoded d;
        State state = State::Bad;
        std::string why;
        if (int rc = decodeJournal(*file_, journalInode_, &d, &state, &why)) return rc;
        if (state != State::Hot) return kOpenFailed;  // its own journal, damaged under it
        // The lengths come from memory, for every file the operation resized (also where
        // nothing was saved); a file it only wrote inside keeps what others made of its length.
        d.entries.erase(
            std::remove_if(d.entries.begin(), d.entries.end(),
                           [](const Entry& e) { return e.h.kind != kBytes && e.h.kind != kShift; }),
            d.entries.end());
        if (int rc = rollBack(*file_, d, open, nullptr, nullptr)) return rc;
    }
    for (Tracked* t : files_) {
        if (!t->resized) continue;
        const int64_t length = t->original >= 0 ? t->original : t->startLength;
        if (length < 0) continue;
        int64_t now = 0;
        if (int rc = t->inner->length(&now)) return rc;
        if (now != length)
            if (int rc = t->inner->setLength(length)) return rc;
    }
    if (syncWrites())
        for (Tracked* t : files_)
            if (t->touched)
                if (int rc = t->inner->sync()) return rc;
    if (written) {
        const unsigned char zero[8] = {};
        cleared_ = true;  // a second try makes it hot again and puts it all back once more
        if (int rc = writeCut(*file_, 0, zero, sizeof zero)) return rc;
        if (syncWrites())
            if (int rc = file_->sync()) return rc;
    }
    return 0;
}

// The operation is over (committed or put back): its state goes, and so do the locks it kept.
int Journal::closeOperation(int rc) {
    for (Tracked* t : files_) {
        t->original = t->length = t->startLength = t->cut = t->realLength = -1;
        t->shiftFrom = t->shiftLast = -1;
        t->slotsAt = 0;
        t->pieces = 0;
        t->shiftFailed = 0;
        t->shiftBelow.clear();
        t->reads.clear();
        t->keepReads = false;
        t->ahead.clear();
        t->aheadNext = 0;
        t->saved.clear();
        t->written.clear();
        t->named = t->touched = t->resized = false;
    }
    hot_ = saving_ = unsynced_ = visibleNext_ = cleared_ = false;
    if (watch_) watch_->lower();  // the journal is clear (or the operation wrote none)
    failed_ = 0;
    pending_.clear();
    cursor_ = kHeaderSize;
    std::set<std::tuple<Tracked*, int64_t, int64_t>> unlocks;
    unlocks.swap(deferred_);
    for (const auto& [file, offset, length] : unlocks)
        if (int e = file->inner->unlock(offset, length); rc == 0) rc = e;
    return rc;
}

int recoverJournals(const std::string& dataPath, bool /*readOnly*/) {
    tProblem.clear();
    std::vector<Found> found;
    if (int rc = openJournals(dataPath, true, &found)) return rc;
    for (Found& f : found) {
        const std::string name = fileNameOf(f.path);
        if (!f.writable) {
            Decoded d;
            State state;
            std::string why;
            if (int rc = decodeJournal(*f.file, f.id.inode, &d, &state, &why)) return rc;
            if (state == State::Clear) continue;
            tProblem = "a crashed writer's journal " + name +
                       " is waiting to be recovered, and this user may not write it; its owner "
                       "(or whoever may write the register and the journal) recovers it by "
                       "opening the register for writing";
            return kJournalPending;
        }
        Outcome outcome = Outcome::Cleared;
        std::string message;
        if (int rc = recoverOne(*f.file, name, f.id, dataPath, &outcome, &message)) return rc;
        if (outcome == Outcome::Pending) {
            tProblem = message;
            return kJournalPending;
        }
        if (outcome == Outcome::Refused) {
            refuse(dataPath, f.path, message);
            return kJournalRefused;
        }
        if (outcome == Outcome::Recovered) {
            const unsigned char zero[8] = {};
            if (int rc = f.file->write(0, zero, sizeof zero)) return rc;
            if (int rc = f.file->sync()) return rc;
        }
        ::unlink(f.path.c_str());
    }
    return 0;
}

std::vector<std::string> pendingJournals(const std::string& dataPath) {
    std::vector<std::string> names;
    std::vector<Found> found;
    if (openJournals(dataPath, false, &found) != 0) return names;
    for (Found& f : found) {
        Decoded d;
        State state;
        std::string why;
        if (decodeJournal(*f.file, f.id.inode, &d, &state, &why) == 0 &&
            (state == State::Bad || !d.entries.empty()))
            names.push_back(fileNameOf(f.path));
    }
    return names;
}

int sealJournal(const std::string& journalPath, const std::string& dataPath,
                const std::string& entries) {
    std::unique_ptr<File> j;
    File::discard(journalPath);
    if (int rc = File::create(journalPath, &j)) return rc;
    const uint64_t journalInode = inodeOf(journalPath), dataInode = inodeOf(dataPath);
    const uint64_t nonce = 0x0123456789ABCDEFull;
    std::string out(size_t(kHeaderSize), '\0');
    auto* h = reinterpret_cast<unsigned char*>(out.data());
    std::memcpy(h, kMagic, 4);
    le::putU32(h + 4, kVersion);
    le::putU64(h + 8, nonce);
    le::putU64(h + 16, dataInode);
    le::putU64(h + 24, digest(hostId().data(), hostId().size()));
    le::putU64(h + 32, bootId());
    le::putU64(h + 40, headerChecksum(journalInode, h));
    const uint64_t key = operationKey(nonce, journalInode, dataInode);
    const auto* in = reinterpret_cast<const unsigned char*>(entries.data());
    size_t n = entries.size(), count = 0;
    unsigned char sum[kEntryTail];
    while (n >= kEntryHead && n - kEntryHead >= le::getU32(in + 16)) {
        const size_t size = le::getU32(in + 16);
        le::putU64(sum, entryChecksum(key, int64_t(out.size()), in, in + kEntryHead, size));
        out.append(reinterpret_cast<const char*>(in), kEntryHead + size);
        out.append(reinterpret_cast<const char*>(sum), kEntryTail);
        const bool shift = le::getU32(in) == kShift && size == 24;
        const size_t slots =
            shift ? size_t(std::min<uint64_t>(2 * kCell + 2 * le::getU64(in + kEntryHead + 8),
                                              n - kEntryHead - size))
                  : 0;
        in += kEntryHead + size;
        n -= kEntryHead + size;
        // A removal's slots follow it as they are.
        out.append(reinterpret_cast<const char*>(in), slots);
        in += slots;
        n -= slots;
        ++count;
    }
    unsigned char e[kEntryHead];
    encodeHead({kEnd, 0, int64_t(count), 0, 0, 0}, e);
    le::putU64(sum, entryChecksum(key, int64_t(out.size()), e, e, 0));
    out.append(reinterpret_cast<const char*>(e), kEntryHead);
    out.append(reinterpret_cast<const char*>(sum), kEntryTail);
    out.append(reinterpret_cast<const char*>(in), n);
    return j->write(0, out.data(), out.size());
}

std::string journalEntries(const std::string& path) {
    std::string out;
    std::unique_ptr<File> j;
    if (File::open(path, true, ShareMode::DenyNone, &j)) return out;
    unsigned char h[kHeaderSize];
    size_t got = 0;
    if (j->read(0, h, sizeof h, &got) || got != sizeof h) return out;
    const uint64_t key = operationKey(le::getU64(h + 8), inodeOf(path), le::getU64(h + 16));
    std::vector<unsigned char> buf;
    for (int64_t at = kHeaderSize;;) {
        unsigned char e[kEntryHead];
        if (j->read(at, e, sizeof e, &got) || got != sizeof e) break;
        const Head x = decodeHead(e);
        if (x.size > kMaxPiece) break;
        buf.resize(x.size + kEntryTail);
        if (j->read(at + int64_t(kEntryHead), buf.data(), buf.size(), &got) || got != buf.size())
            break;
        if (le::getU64(buf.data() + x.size) != entryChecksum(key, at, e, buf.data(), x.size)) break;
        if (x.kind != kEnd) {
            out.append(reinterpret_cast<const char*>(e), kEntryHead);
            out.append(reinterpret_cast<const char*>(buf.data()), x.size);
        }
        at += int64_t(kEntryHead + x.size + kEntryTail);
        if (x.kind == kShift && x.size == 24) {
            // Its slots, as they are.
            const uint64_t slot = le::getU64(buf.data() + 8);
            if (slot == 0 || slot > kMaxPiece) break;
            buf.resize(size_t(2 * kCell + 2 * slot));
            if (j->read(at, buf.data(), buf.size(), &got)) break;
            out.append(reinterpret_cast<const char*>(buf.data()), got);
            at += int64_t(buf.size());
        }
    }
    return out;
}

OperationScope::OperationScope(Database& db, bool saving) : journal_(db.journal_.get()) {
    if (journal_) journal_->begin(saving);
}

OperationScope::~OperationScope() {
    (void)finish(kUnknownError);
}

int OperationScope::finish(int rc) {
    if (!journal_) return rc;
    journal_->fail(rc);
    int end = journal_->end();
    journal_ = nullptr;
    return rc ? rc : end;
}

}  // namespace engine
