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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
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
std::atomic<long> gFailAt{0};
std::atomic<int> gFailCode{0};

int injectedFault() {
    long n = gOperations.fetch_add(1) + 1;
    long at = gFailAt.load();
    if (at != 0 && n == at) {
        gFailAt.store(0);
        return gFailCode.load();
    }
    return 0;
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

// Locking that the file system cannot do is no locking at all, not a failure.
bool lockingUnsupported(int e) {
    return e == ENOSYS || e == EOPNOTSUPP || e == ENOTSUP;
}

int ofdLock(int fd, short type, off_t start, off_t len) {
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
int claimShare(int fd, bool readOnly, ShareMode mode) {
    int m = static_cast<int>(mode);
    bool deniesRead = m == 1 || m < 0 || m > 2;  // 3 and any other value deny both
    bool deniesWrite = m == 2 || m < 0 || m > 2;
    const off_t marks[] = {kMarkReads, readOnly ? -1 : kMarkWrites,
                           deniesRead ? kMarkDeniesRead : -1, deniesWrite ? kMarkDeniesWrite : -1};
    for (off_t mark : marks) {
        if (mark < 0) continue;
        int e = ofdLock(fd, F_RDLCK, mark, 1);
        if (e == 0) continue;
        if (lockingUnsupported(e) || e == ENOLCK || e == EINVAL)
            return 0;  // nothing to emulate with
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
    PosixFile(int fd, bool readOnly) : fd_(fd), readOnly_(readOnly) {}
    ~PosixFile() override { ::close(fd_); }  // drops every OFD lock of this open

    int read(int64_t offset, void* dst, size_t size, size_t* got) override {
        *got = 0;
        if (int f = injectedFault()) return f;
        if (offset < 0) return fileErrorCode(FileCause::SeekFailed);
        char* p = static_cast<char*>(dst);
        while (*got < size) {
            ssize_t n = ::pread(fd_, p + *got, size - *got, static_cast<off_t>(offset + *got));
            if (n < 0) {
                if (errno == EINTR) continue;
                return codeOfErrno(errno);
            }
            if (n == 0) break;
            *got += static_cast<size_t>(n);
        }
        return 0;
    }

    int write(int64_t offset, const void* src, size_t size) override {
        if (int f = injectedFault()) return f;
        if (offset < 0) return fileErrorCode(FileCause::SeekFailed);
        const char* p = static_cast<const char*>(src);
        size_t done = 0;
        while (done < size) {
            ssize_t n = ::pwrite(fd_, p + done, size - done, static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return codeOfErrno(errno);
            }
            if (n == 0) return fileErrorCode(FileCause::DiskFull);
            done += static_cast<size_t>(n);
        }
        return 0;
    }

    int length(int64_t* out) override {
        *out = 0;
        if (int f = injectedFault()) return f;
        struct stat st {};
        if (fstat(fd_, &st) != 0) return codeOfErrno(errno);
        *out = st.st_size;
        return 0;
    }

    int setLength(int64_t length) override {
        if (int f = injectedFault()) return f;
        if (length < 0) return fileErrorCode(FileCause::SeekFailed);
        while (ftruncate(fd_, static_cast<off_t>(length)) != 0) {
            if (errno != EINTR) return codeOfErrno(errno);
        }
        return 0;
    }

    int lock(int64_t offset, int64_t length) override {
        if (int f = injectedFault()) return f;
        if (offset < 0 || length <= 0) return kLockFailed;
        int e = ofdLock(fd_, readOnly_ ? F_RDLCK : F_WRLCK, offset, length);
        if (e == 0 || lockingUnsupported(e)) return 0;
        if (e == EAGAIN || e == EACCES) return fileErrorCode(FileCause::LockViolation);
        if (e == EBADF) return fileErrorCode(FileCause::InvalidHandle);
        return kLockFailed;  // no file-error cause fits
    }

    int unlock(int64_t offset, int64_t length) override {
        if (int f = injectedFault()) return f;
        if (offset < 0 || length <= 0) return kUnlockFailed;
        int e = ofdLock(fd_, F_UNLCK, offset, length);
        if (e == 0 || lockingUnsupported(e)) return 0;
        if (e == EBADF) return fileErrorCode(FileCause::InvalidHandle);
        return kUnlockFailed;
    }

  private:
    int fd_;
    bool readOnly_;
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

int File::open(const std::string& path, bool readOnly, ShareMode mode, std::unique_ptr<File>* out) {
    out->reset();
    if (int f = injectedFault()) return f;
    if (path.empty()) return fileErrorCode(FileCause::NotFound);
    int fd = -1;
    if (int e = openFd(path, readOnly ? O_RDONLY : O_RDWR, &fd)) return codeOfErrno(e);
    if (int rc = claimShare(fd, readOnly, mode)) {
        ::close(fd);
        return rc;
    }
    *out = std::make_unique<PosixFile>(fd, readOnly);
    return 0;
}

int File::create(const std::string& path, std::unique_ptr<File>* out) {
    out->reset();
    if (int f = injectedFault()) return f;
    if (path.empty()) return fileErrorCode(FileCause::BadPath);
    int fd = -1;
    int e = openFd(path, O_RDWR | O_CREAT | O_EXCL, &fd);
    if (e == EEXIST) return kCreateFailed;
    if (e) return codeOfErrno(e);
    if (int rc = claimShare(fd, false, ShareMode::DenyNone)) {
        ::close(fd);
        return rc;
    }
    *out = std::make_unique<PosixFile>(fd, false);
    return 0;
}

void File::discard(const std::string& path) {
    ::unlink(path.c_str());
}

int lockWaitTime() {
    return gLockWaitTime.load();
}
void setLockWaitTime(int milliseconds) {
    gLockWaitTime.store(milliseconds);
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
    long start = tickMs();
    for (;;) {
        int rc = file.lock(offset, length);
        if (rc == 0 || !waitBeforeRetry(rc, start)) return rc;
    }
}

namespace FaultInjection {
void failNth(long n, int code) {
    gFailCode.store(code);
    gFailAt.store(n > 0 ? gOperations.load() + n : 0);
}
void clear() {
    gFailAt.store(0);
}
long operations() {
    return gOperations.load();
}
}  // namespace FaultInjection

}  // namespace engine
