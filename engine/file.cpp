// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The POSIX file layer.
//
// Locks. Byte-range locks are Open File Description locks (F_OFD_SETLK). Classic POSIX record
// locks belong to the process, so two opens of one file in one process would never conflict and
// closing any descriptor of the file would drop all of them; the two windows of the program share
// one file through two opens, so they need locks owned by the open itself. A description opened
// for writing takes write (exclusive) locks; one opened read-only can only take read locks, which
// still conflict with every lock of a writer, and two read-only openers never change the file.
//
// Sharing modes. Linux has none, so they are emulated with OFD read locks on marker bytes above
// the whole-file range 0..0x7FFFFFFE, where no database lock ever reaches. Every open marks what it
// does (reads; writes) and what it denies (reading; writing), then looks for a conflicting mark of
// another open. Marking before looking means two racing opens may both refuse, but never both
// succeed. A refusal is kSharingViolation, which the LockWaitTime rule retries.
#include "engine/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "engine/errors.h"

namespace engine {

namespace {

constexpr off_t kMarkerBase = off_t(0x80000000);
constexpr off_t kMarkReads = kMarkerBase + 0;
constexpr off_t kMarkWrites = kMarkerBase + 1;
constexpr off_t kMarkDeniesRead = kMarkerBase + 2;
constexpr off_t kMarkDeniesWrite = kMarkerBase + 3;

std::atomic<int> gLockWaitTime{0};

// Fault injection: every operation takes the next number; the one numbered gFailAt fails.
std::atomic<long> gOperations{0};
std::atomic<long> gSyncs{0};
std::atomic<long> gFailAt{0};
std::atomic<int> gFailCode{0};

// Power-cut simulation: per file (by device and inode, so every open of it shares one record),
// the length at the last sync and the bytes each page held then, for the pages changed since.
std::atomic<bool> gTracking{false};
std::atomic<long> gCutAt{0};
uint32_t gCutSeed = 0;
constexpr int64_t kSimPage = 4096;

struct Unsynced {
    int fd = -1;  // a duplicate of the first descriptor seen, kept for the cut
    int64_t syncedLength = 0;
    std::map<int64_t, std::string> pages;
};
std::mutex gSimMutex;
std::map<std::pair<dev_t, ino_t>, Unsynced> gUnsynced;

Unsynced* unsyncedFor(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return nullptr;
    auto [it, fresh] = gUnsynced.try_emplace({st.st_dev, st.st_ino});
    if (fresh) {
        it->second.fd = dup(fd);
        it->second.syncedLength = st.st_size;
    }
    return &it->second;
}

// Remembers what the pages of [from, to) hold before they change.
void rememberPages(int fd, int64_t from, int64_t to) {
    if (!gTracking.load() || to <= from) return;
    std::lock_guard<std::mutex> hold(gSimMutex);
    Unsynced* u = unsyncedFor(fd);
    if (!u) return;
    for (int64_t p = from / kSimPage; p <= (to - 1) / kSimPage; ++p) {
        if (u->pages.count(p)) continue;
        std::string old(size_t(kSimPage), '\0');
        ssize_t n = ::pread(fd, old.data(), old.size(), static_cast<off_t>(p * kSimPage));
        old.resize(n > 0 ? size_t(n) : 0);
        u->pages.emplace(p, std::move(old));
    }
}

void rememberLength(int fd) {
    if (!gTracking.load()) return;
    std::lock_guard<std::mutex> hold(gSimMutex);
    unsyncedFor(fd);
}

void forgetUnsynced(int fd) {
    std::lock_guard<std::mutex> hold(gSimMutex);
    struct stat st {};
    if (fstat(fd, &st) != 0) return;
    auto it = gUnsynced.find({st.st_dev, st.st_ino});
    if (it == gUnsynced.end()) return;
    ::close(it->second.fd);
    gUnsynced.erase(it);
}

// The power goes: every change no sync covered survives or not, page by page, independently.
[[noreturn]] void cutPower() {
    std::lock_guard<std::mutex> hold(gSimMutex);
    std::mt19937 rng(gCutSeed);
    auto coin = [&] { return (rng() & 1) != 0; };
    for (auto& [key, u] : gUnsynced) {
        struct stat st {};
        if (fstat(u.fd, &st) != 0) continue;
        const int64_t length = st.st_size != u.syncedLength && coin() ? u.syncedLength : st.st_size;
        if (length != st.st_size && ftruncate(u.fd, static_cast<off_t>(length)) != 0) continue;
        for (const auto& [page, old] : u.pages) {
            if (!coin()) continue;
            const int64_t at = page * kSimPage;
            const int64_t n = std::min<int64_t>(int64_t(old.size()), length - at);
            if (n > 0) (void)!::pwrite(u.fd, old.data(), size_t(n), static_cast<off_t>(at));
        }
    }
    _exit(FaultInjection::kPowerCutExit);
}

// Simulated full disk or file-size limit: from write number gFullFrom on, the part of a write
// past the end of its file is refused, as a kernel refuses the blocks it has no room for.
std::atomic<long> gWrites{0};
std::atomic<long> gFullFrom{0};
std::atomic<int> gFullErrno{0};

// The bytes of a write at offset that fit before the simulated end of space.
size_t spaceFor(int fd, int64_t offset, size_t size) {
    long n = gWrites.fetch_add(1) + 1;
    long from = gFullFrom.load();
    if (from == 0 || n < from) return size;
    struct stat st {};
    if (fstat(fd, &st) != 0 || offset + static_cast<int64_t>(size) <= st.st_size) return size;
    return offset >= st.st_size ? 0 : static_cast<size_t>(st.st_size - offset);
}

// An injected failure that is the system's: the operation fails as its call would with
// gFailErrno.
constexpr int kSystemFault = INT_MIN;
std::atomic<int> gFailErrno{0};
std::mutex gPretendMutex;
std::string gPretendFileSystem;

int injectedFault() {
    long n = gOperations.fetch_add(1) + 1;
    long cut = gCutAt.load();
    if (cut != 0 && n == cut) cutPower();
    long at = gFailAt.load();
    if (at != 0 && n == at) {
        gFailAt.store(0);
        return gFailErrno.load() ? kSystemFault : gFailCode.load();
    }
    return 0;
}

thread_local LostConnection tLost;
thread_local bool tLostSet = false;

std::string judgedFileSystemType(const std::string& path) {
    {
        std::lock_guard<std::mutex> hold(gPretendMutex);
        if (!gPretendFileSystem.empty()) return gPretendFileSystem;
    }
    return fileSystemType(path);
}

// Notes a failure with the system error e on path when it means a lost connection; returns e.
int noteSystemError(const std::string& path, int e) {
    const bool anywhere = e == ENOTCONN || e == EBADFD || e == ESTALE;
    if (!anywhere && e != EIO && e != ENOLCK) return e;
    std::string type = judgedFileSystemType(path);
    if (!anywhere && !isNetworkFileSystem(type)) return e;
    tLost = LostConnection{path, e, std::move(type), tLost.serial + 1};
    tLostSet = true;
    return e;
}

int codeOfErrno(int e) {
    switch (e) {
        case 0:
            return fileErrorCode(FileCause::None);
        case ENOENT:
            return fileErrorCode(FileCause::NotFound);
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
        case ENXIO:
            return fileErrorCode(FileCause::BadPath);
        case EMFILE:
        case ENFILE:
            return fileErrorCode(FileCause::TooManyOpenFiles);
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
        case ETXTBSY:
            return fileErrorCode(FileCause::AccessDenied);
        case EBADF:
            return fileErrorCode(FileCause::InvalidHandle);
        case EINVAL:
        case ESPIPE:
        case EOVERFLOW:
            return fileErrorCode(FileCause::SeekFailed);
        case EIO:
            return fileErrorCode(FileCause::HardwareIo);
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return fileErrorCode(FileCause::DiskFull);
        default:
            return fileErrorCode(FileCause::Generic);
    }
}

// Locking the file system cannot do. A lock request then has no effect, which is harmless for a
// reader and for the only writer, but two writers would overwrite each other unseen: an open for
// writing that shares the file is refused there (claimShare).
bool lockingUnsupported(int e) {
    return e == ENOSYS || e == EOPNOTSUPP || e == ENOTSUP;
}

std::atomic<int> gLockErrno{0};

int ofdLock(int fd, short type, off_t start, off_t len) {
    if (int e = gLockErrno.load()) return e;
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    fl.l_pid = 0;
    while (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// True when another open description holds any lock on the byte at pos.
bool markedByOther(int fd, off_t pos) {
    struct flock fl {};
    fl.l_type = F_WRLCK;  // conflicts with read and write locks alike
    fl.l_whence = SEEK_SET;
    fl.l_start = pos;
    fl.l_len = 1;
    fl.l_pid = 0;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

// Marks what this open does and denies, then refuses when another open denies what it does or
// does what it denies.
int claimShare(int fd, bool readOnly, ShareMode mode, int* noLockingError = nullptr) {
    int m = static_cast<int>(mode);
    bool deniesRead = m == 1 || m < 0 || m > 2;  // 3 and any other value deny both
    bool deniesWrite = m == 2 || m < 0 || m > 2;
    const off_t marks[] = {kMarkReads, readOnly ? -1 : kMarkWrites,
                           deniesRead ? kMarkDeniesRead : -1, deniesWrite ? kMarkDeniesWrite : -1};
    for (off_t mark : marks) {
        if (mark < 0) continue;
        int e = ofdLock(fd, F_RDLCK, mark, 1);
        if (e == 0) continue;
        if (lockingUnsupported(e) || e == ENOLCK || e == EINVAL) {
            // Nothing to emulate the modes with, and no locks for the records either. Readers
            // and an open that denies every other one are safe without them; a writer that
            // shares the file is not.
            if (readOnly || mode == ShareMode::DenyReadWrite) return 0;
            if (noLockingError) *noLockingError = e;
            return kLockFailed;
        }
        return fileErrorCode(FileCause::SharingViolation);
    }
    bool conflict = markedByOther(fd, kMarkDeniesRead) ||
                    (!readOnly && markedByOther(fd, kMarkDeniesWrite)) ||
                    (deniesRead && markedByOther(fd, kMarkReads)) ||
                    (deniesWrite && markedByOther(fd, kMarkWrites));
    return conflict ? fileErrorCode(FileCause::SharingViolation) : 0;
}

class PosixFile final : public File {
  public:
    PosixFile(int fd, bool readOnly, std::string path)
        : fd_(fd), readOnly_(readOnly), path_(std::move(path)) {}
    ~PosixFile() override { ::close(fd_); }  // drops every OFD lock of this open

    int read(int64_t offset, void* dst, size_t size, size_t* got) override {
        *got = 0;
        if (int f = injectedFault()) return injected(f);
        if (offset < 0) return fileErrorCode(FileCause::SeekFailed);
        char* p = static_cast<char*>(dst);
        while (*got < size) {
            ssize_t n = ::pread(fd_, p + *got, size - *got, static_cast<off_t>(offset + *got));
            if (n < 0) {
                if (errno == EINTR) continue;
                return failed(errno);
            }
            if (n == 0) break;
            *got += static_cast<size_t>(n);
        }
        return 0;
    }

    int write(int64_t offset, const void* src, size_t size) override {
        if (int f = injectedFault()) return injected(f);
        if (offset < 0) return fileErrorCode(FileCause::SeekFailed);
        rememberPages(fd_, offset, offset + static_cast<int64_t>(size));
        const char* p = static_cast<const char*>(src);
        const size_t fits = spaceFor(fd_, offset, size);
        size_t done = 0;
        while (done < fits) {
            ssize_t n = ::pwrite(fd_, p + done, fits - done, static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return failed(errno);
            }
            if (n == 0) return fileErrorCode(FileCause::DiskFull);
            done += static_cast<size_t>(n);
        }
        return fits < size ? codeOfErrno(gFullErrno.load()) : 0;
    }

    int length(int64_t* out) override {
        *out = 0;
        if (int f = injectedFault()) return injected(f);
        struct stat st {};
        if (fstat(fd_, &st) != 0) return failed(errno);
        *out = st.st_size;
        return 0;
    }

    int setLength(int64_t length) override {
        if (int f = injectedFault()) return injected(f);
        if (length < 0) return fileErrorCode(FileCause::SeekFailed);
        if (gTracking.load()) {
            struct stat st {};
            if (fstat(fd_, &st) == 0 && st.st_size > length) rememberPages(fd_, length, st.st_size);
            rememberLength(fd_);
        }
        while (ftruncate(fd_, static_cast<off_t>(length)) != 0) {
            if (errno != EINTR) return failed(errno);
        }
        return 0;
    }

    int lock(int64_t offset, int64_t length) override {
        int f = injectedFault();
        if (f && f != kSystemFault) return f;
        if (offset < 0 || length <= 0) return kLockFailed;
        int e = f ? gFailErrno.load() : ofdLock(fd_, readOnly_ ? F_RDLCK : F_WRLCK, offset, length);
        if (e == 0 || lockingUnsupported(e)) return 0;
        noteSystemError(path_, e);
        if (e == EAGAIN || e == EACCES) return fileErrorCode(FileCause::LockViolation);
        if (e == EBADF) return fileErrorCode(FileCause::InvalidHandle);
        return kLockFailed;  // no file-error cause fits
    }

    int sync() override {
        if (int f = injectedFault()) return injected(f);
        gSyncs.fetch_add(1);
        if (gTracking.load()) {
            forgetUnsynced(fd_);  // simulated: what a completed sync makes safe
            return 0;
        }
        while (fdatasync(fd_) != 0) {
            if (errno != EINTR) return failed(errno);
        }
        return 0;
    }

    int unlock(int64_t offset, int64_t length) override {
        int f = injectedFault();
        if (f && f != kSystemFault) return f;
        if (offset < 0 || length <= 0) return kUnlockFailed;
        int e = f ? gFailErrno.load() : ofdLock(fd_, F_UNLCK, offset, length);
        if (e == 0 || lockingUnsupported(e)) return 0;
        noteSystemError(path_, e);
        if (e == EBADF) return fileErrorCode(FileCause::InvalidHandle);
        return kUnlockFailed;
    }

  private:
    // The engine code of a failed system call, its error noted when it means a lost connection.
    int failed(int e) { return codeOfErrno(noteSystemError(path_, e)); }
    // The injected fault f as this operation returns it.
    int injected(int f) { return f == kSystemFault ? failed(gFailErrno.load()) : f; }

    int fd_;
    bool readOnly_;
    std::string path_;
};

int openFd(const std::string& path, int flags, int* fd) {
    // O_NONBLOCK keeps a FIFO or device named by a bad path from hanging the open; it has no
    // effect on regular files, which are all we accept.
    for (;;) {
        *fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
        if (*fd >= 0) break;
        if (errno != EINTR) return errno;
    }
    struct stat st {};
    if (fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int e = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
        ::close(*fd);
        *fd = -1;
        return e;
    }
    return 0;
}

long tickMs() {
    using namespace std::chrono;
    return static_cast<long>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// One step of the retry rule: true when the failure may be repeated, after sleeping.
bool waitBeforeRetry(int rc, long startTick) {
    if (rc != fileErrorCode(FileCause::SharingViolation) &&
        rc != fileErrorCode(FileCause::LockViolation))
        return false;
    int wait = lockWaitTime();
    if (wait == 0) return false;
    if (wait > 0 && tickMs() - startTick > wait) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + tickMs() % 20));
    return true;
}

}  // namespace

namespace {

thread_local FileFailure tFailure;
thread_local bool tFailed = false;

int failedOn(const std::string& path, bool creating, int systemError, int code) {
    tFailure = FileFailure{};
    tFailure.path = path;
    tFailure.creating = creating;
    tFailure.systemError = systemError;
    tFailed = true;
    return code;
}

}  // namespace

const FileFailure* lastFileFailure() {
    return tFailed ? &tFailure : nullptr;
}

void clearFileFailure() {
    tFailed = false;
}

void noteFileFailure(const std::string& path, int systemError) {
    (void)failedOn(path, false, systemError, 0);
}

void attributeFileFailure(const std::string& path) {
    if (tFailed) tFailure.path = path;
}

int File::open(const std::string& path, bool readOnly, ShareMode mode, std::unique_ptr<File>* out) {
    out->reset();
    if (int f = injectedFault()) {
        if (f != kSystemFault) return failedOn(path, false, 0, f);
        const int e = noteSystemError(path, gFailErrno.load());
        return failedOn(path, false, e, codeOfErrno(e));
    }
    if (path.empty()) return failedOn(path, false, ENOENT, fileErrorCode(FileCause::NotFound));
    int fd = -1;
    if (int e = openFd(path, readOnly ? O_RDONLY : O_RDWR, &fd))
        return failedOn(path, false, noteSystemError(path, e), codeOfErrno(e));
    int noLocking = 0;
    if (int rc = claimShare(fd, readOnly, mode, &noLocking)) {
        ::close(fd);
        failedOn(path, false, noLocking, rc);
        if (noLocking) tFailure.fileSystem = fileSystemType(path);
        return rc;
    }
    *out = std::make_unique<PosixFile>(fd, readOnly, path);
    clearFileFailure();
    return 0;
}

int File::openOwn(const std::string& path, bool readOnly, std::unique_ptr<File>* out,
                  Identity* id) {
    out->reset();
    if (int f = injectedFault()) return failedOn(path, false, 0, f);
    if (path.empty()) return failedOn(path, false, ENOENT, fileErrorCode(FileCause::NotFound));
    int fd = -1;
    if (int e = openFd(path, (readOnly ? O_RDONLY : O_RDWR) | O_NOFOLLOW, &fd))
        return failedOn(path, false, e, codeOfErrno(e == ELOOP ? EACCES : e));
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        return failedOn(path, false, errno, codeOfErrno(errno));
    }
    if (id)
        *id = {uint64_t(st.st_dev), uint64_t(st.st_ino), uint32_t(st.st_mode), uint32_t(st.st_uid),
               uint32_t(st.st_gid)};
    *out = std::make_unique<PosixFile>(fd, readOnly, path);
    clearFileFailure();
    return 0;
}

int File::create(const std::string& path, std::unique_ptr<File>* out) {
    out->reset();
    if (int f = injectedFault()) return failedOn(path, true, 0, f);
    if (path.empty()) return failedOn(path, true, ENOENT, fileErrorCode(FileCause::BadPath));
    int fd = -1;
    int e = openFd(path, O_RDWR | O_CREAT | O_EXCL, &fd);
    if (e == EEXIST) return failedOn(path, true, e, kCreateFailed);
    if (e) return failedOn(path, true, e, codeOfErrno(e));
    // A file being made has no other opener yet: on a file system without locking it is made all
    // the same, and the open that would share it for writing is what gets refused.
    int noLocking = 0;
    int rc = claimShare(fd, false, ShareMode::DenyNone, &noLocking);
    if (rc && !noLocking) {
        ::close(fd);
        return failedOn(path, true, 0, rc);
    }
    *out = std::make_unique<PosixFile>(fd, false, path);
    clearFileFailure();
    return 0;
}

void File::discard(const std::string& path) {
    ::unlink(path.c_str());
}

int File::rename(const std::string& from, const std::string& to, bool replace) {
    if (int f = injectedFault()) return failedOn(to, true, 0, f);
    if (replace) {
        if (::rename(from.c_str(), to.c_str()) != 0)
            return failedOn(to, true, errno, codeOfErrno(errno));
        return 0;
    }
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int e = errno;
    if (e == EINVAL || e == ENOSYS) {
        // A file system that cannot rename without replacing: a second name, then the first goes.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return 0;
        }
        e = errno;
    }
    return failedOn(to, true, e, e == EEXIST ? kCreateFailed : codeOfErrno(e));
}

std::string File::stagingName(const std::string& target) {
    static std::atomic<uint32_t> sequence{0};
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
    for (char* c = host; *c; ++c)
        if (*c == '/' || *c == '-') *c = '_';
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    const std::string prefix =
        target.substr(slash == std::string::npos ? 0 : slash + 1) + "-new-" + host + "-";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
            const long pid = std::strtol(e->d_name + prefix.size(), nullptr, 10);
            if (pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
                ::unlink((slash == std::string::npos ? std::string(e->d_name) : dir + e->d_name)
                             .c_str());
        }
        closedir(d);
    }
    return target + "-new-" + host + "-" + std::to_string(getpid()) + "-" +
           std::to_string(sequence.fetch_add(1));
}

int File::syncFolderOf(const std::string& path) {
    if (int f = injectedFault()) return f;
    gSyncs.fetch_add(1);
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return codeOfErrno(errno);
    int rc = 0;
    while (fsync(fd) != 0) {
        if (errno == EINTR) continue;
        // A folder some file systems cannot sync on its own: their names are durable anyway.
        if (errno != EINVAL && errno != EROFS) rc = codeOfErrno(errno);
        break;
    }
    ::close(fd);
    return rc;
}

// A setting, ordered with nothing else: relaxed, so that the count's bounded wait, set and put
// back around every recordCount, costs no fenced store.
int lockWaitTime() {
    return gLockWaitTime.load(std::memory_order_relaxed);
}
void setLockWaitTime(int milliseconds) {
    gLockWaitTime.store(milliseconds, std::memory_order_relaxed);
}

ScopedLockWait::ScopedLockWait(int milliseconds, bool bounded) : saved_(lockWaitTime()) {
    raised_ = saved_ < 0 ? bounded : saved_ < milliseconds;
    if (raised_) setLockWaitTime(milliseconds);
}

ScopedLockWait::~ScopedLockWait() {
    if (raised_) setLockWaitTime(saved_);
}

int openWithRetry(const std::string& path, bool readOnly, ShareMode mode,
                  std::unique_ptr<File>* out) {
    long start = tickMs();
    for (;;) {
        int rc = File::open(path, readOnly, mode, out);
        if (rc == 0 || !waitBeforeRetry(rc, start)) return rc;
    }
}

int lockWithRetry(File& file, int64_t offset, int64_t length) {
    // The clock is read once the first attempt has failed: a lock taken at once (nearly every
    // one) costs its system call alone. The wait is counted from that first failure.
    long start = 0;
    for (bool first = true;; first = false) {
        int rc = file.lock(offset, length);
        if (rc == 0) {
            LockWatcher* watcher = file.lockWatcher();
            return watcher ? watcher->afterLock(file, offset, length) : 0;
        }
        if (first) start = tickMs();
        if (!waitBeforeRetry(rc, start)) return rc;
    }
}

const LostConnection* lastLostConnection() {
    return tLostSet ? &tLost : nullptr;
}

void clearLostConnection() {
    tLostSet = false;
}

bool isNetworkFileSystem(const std::string& type) {
    static const char* const kTypes[] = {"nfs",   "nfs4",      "cifs",  "smb3",    "smbfs",
                                         "ceph",  "9p",        "afs",   "lustre",  "gfs2",
                                         "ocfs2", "glusterfs", "davfs", "virtiofs"};
    if (type.compare(0, 4, "fuse") == 0) return true;
    for (const char* t : kTypes)
        if (type == t) return true;
    return false;
}

std::string fileSystemType(const std::string& path) {
    char resolved[PATH_MAX];
    std::string real = ::realpath(path.c_str(), resolved) ? resolved : path;
    FILE* mounts = std::fopen("/proc/self/mounts", "re");
    if (!mounts) return "unknown";
    std::string best, type;
    char line[4096];
    while (std::fgets(line, sizeof line, mounts)) {
        char device[1024], point[1024], fsType[256];
        if (std::sscanf(line, "%1023s %1023s %255s", device, point, fsType) != 3) continue;
        std::string mountPoint = point;
        bool under = mountPoint == "/" || real == mountPoint ||
                     (real.compare(0, mountPoint.size(), mountPoint) == 0 &&
                      real.size() > mountPoint.size() && real[mountPoint.size()] == '/');
        if (under && mountPoint.size() >= best.size()) {
            best = mountPoint;
            type = fsType;
        }
    }
    std::fclose(mounts);
    return type.empty() ? "unknown" : type;
}

namespace FaultInjection {
namespace {
std::atomic<uint64_t> gBoots{0};
}
void simulateBoot() {
    gBoots.fetch_add(1);
}
uint64_t bootsSimulated() {
    return gBoots.load();
}
void failLocksWith(int e) {
    gLockErrno.store(e);
}
void failNth(long n, int code) {
    gFailErrno.store(0);
    gFailCode.store(code);
    gFailAt.store(n > 0 ? gOperations.load() + n : 0);
}
void clear() {
    gFailAt.store(0);
    gFailErrno.store(0);
    gLockErrno.store(0);
    gFullFrom.store(0);
    std::lock_guard<std::mutex> hold(gPretendMutex);
    gPretendFileSystem.clear();
}
void failNthWithError(long n, int e, const std::string& fileSystem) {
    {
        std::lock_guard<std::mutex> hold(gPretendMutex);
        gPretendFileSystem = fileSystem;
    }
    gFailErrno.store(e);
    gFailAt.store(n > 0 ? gOperations.load() + n : 0);
}
void failGrowingWritesFrom(long n, int e) {
    gFullErrno.store(e);
    gFullFrom.store(n > 0 ? gWrites.load() + n : 0);
}
long operations() {
    return gOperations.load();
}
long syncs() {
    return gSyncs.load();
}
void trackUnsyncedWrites(bool on) {
    gTracking.store(on);
    if (on) return;
    std::lock_guard<std::mutex> hold(gSimMutex);
    for (auto& entry : gUnsynced)
        ::close(entry.second.fd);
    gUnsynced.clear();
}
void cutPowerAt(long n, uint32_t seed) {
    gCutSeed = seed;
    gCutAt.store(n > 0 ? gOperations.load() + n : 0);
}
}  // namespace FaultInjection

}  // namespace engine
