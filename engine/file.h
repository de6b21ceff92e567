// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The file layer: the one narrow interface between the engine and the operating system. Every
// system call the engine makes on a database file goes through here, so tests can count the
// operations and make the Nth one fail (see FaultInjection below).
//
// Results are engine codes (errors.h): 0, or the code the file-error mapping gives the cause.
// A short read is not an error here: `*got` says how many bytes arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/share_mode.h"

namespace engine {

class File;

// Hears of every lock that lockWithRetry takes on a file that names it, before the caller goes
// on: an open database's look for a writer that died inside an operation (database.cpp). A
// nonzero result is the lock's failure, and the lock is then not held.
class LockWatcher {
  public:
    virtual ~LockWatcher() = default;
    [[nodiscard]] virtual int afterLock(File& file, int64_t offset, int64_t length) = 0;
};

class File {
  public:
    // Opens an existing regular file (never creates one) for reading, or reading and writing,
    // with the given sharing mode; a refused mode is kSharingViolation. Directories, devices and
    // pipes are refused with kAccessDenied without waiting on them. One attempt; see
    // openWithRetry for the LockWaitTime rule.
    [[nodiscard]] static int open(const std::string& path, bool readOnly, ShareMode mode,
                                  std::unique_ptr<File>* out);
    // Makes a new, empty file for reading and writing, sharing mode DenyNone. Returns
    // kCreateFailed when the path exists already (nothing is ever overwritten), else 0 or the
    // file-error code.
    [[nodiscard]] static int create(const std::string& path, std::unique_ptr<File>* out);
    // Removes a file this process has just made (a creation that failed half-way).
    static void discard(const std::string& path);
    // open() of a file that must be the regular file `path` names itself: a symbolic link in its
    // last component is refused (kAccessDenied), never followed. Sharing mode DenyNone. *id, when
    // given, receives what fstat says of the open file.
    struct Identity {
        uint64_t device = 0, inode = 0;
        uint32_t mode = 0, uid = 0, gid = 0;
    };
    [[nodiscard]] static int openOwn(const std::string& path, bool readOnly,
                                     std::unique_ptr<File>* out, Identity* id);
    // Gives the file at `from` the name `to` in one step, so that `to` names the old file or the
    // new one and never neither. An existing `to` is replaced only when `replace`; otherwise
    // kCreateFailed (the file failure says EEXIST).
    [[nodiscard]] static int rename(const std::string& from, const std::string& to, bool replace);
    // Makes the names in the folder of `path` durable: a file made, renamed or removed there.
    [[nodiscard]] static int syncFolderOf(const std::string& path);
    // A name beside `target` for a file that is made whole before it takes target's name:
    // `<target>-new-<host>-<process>-<n>`. Such files that a process of this host left when it
    // died (killed before the rename) are removed on the way; another host's are left alone.
    static std::string stagingName(const std::string& target);

    virtual ~File() = default;  // closes; errors are ignored

    [[nodiscard]] virtual int read(int64_t offset, void* dst, size_t size, size_t* got) = 0;
    [[nodiscard]] virtual int write(int64_t offset, const void* src, size_t size) = 0;
    [[nodiscard]] virtual int length(int64_t* out) = 0;
    [[nodiscard]] virtual int setLength(int64_t length) = 0;
    // Byte-range lock, one attempt: kLockViolation when another open (of this or any process)
    // holds an overlapping range. Exclusive for an open that writes; an open for reading only can
    // hold only shared locks, which conflict with every writer's lock but not with other readers'.
    // Where the file system has no locking, lock and unlock succeed without effect. Other
    // failures are kLockFailed and kUnlockFailed.
    [[nodiscard]] virtual int lock(int64_t offset, int64_t length) = 0;
    [[nodiscard]] virtual int unlock(int64_t offset, int64_t length) = 0;
    // Makes every byte written and the length durable (fdatasync). Files that live only in memory
    // have nothing to do.
    [[nodiscard]] virtual int sync() { return 0; }

    // The watcher lockWithRetry tells of this file's locks; null (the default): none.
    void watchLocks(LockWatcher* watcher) { watcher_ = watcher; }
    LockWatcher* lockWatcher() const { return watcher_; }

  private:
    LockWatcher* watcher_ = nullptr;
};

// The last open or creation of this thread that failed, for messages that name the file: its
// path, whether it was a creation, and the system's error number (0 when the refusal was the
// engine's own, a sharing conflict say). A successful open or creation clears it.
struct FileFailure {
    std::string path;
    bool creating = false;
    int systemError = 0;
    std::string fileSystem;  // set when the file system itself is the reason (no locking)
};
const FileFailure* lastFileFailure();  // nullptr when there is none
void clearFileFailure();
// Records a failure of the engine's own work on a file (a rebuild's sort spilling beside an
// index) with the system's error number, for the message that reports its code.
void noteFileFailure(const std::string& path, int systemError);
// The last failure, if any, told under `path`: a file made under a name of its own to take path's.
void attributeFileFailure(const std::string& path);

// The last file operation of this thread (an open, read, write, length, lock or sync) that failed
// because the file system lost touch with the file's server: ENOTCONN, EBADFD or ESTALE anywhere,
// EIO or ENOLCK (a lock the server gave up) on a network or FUSE file system. It stays until
// clearLostConnection, so a caller can tell, after an operation failed, whether that was why.
struct LostConnection {
    std::string path;
    int systemError = 0;
    std::string fileSystem;
    long serial = 0;  // counts the losses noted by this thread, so a watcher sees each new one
};
const LostConnection* lastLostConnection();  // nullptr when none since the last clear
void clearLostConnection();
// True for a network file system or FUSE (whose server may be anywhere).
bool isNetworkFileSystem(const std::string& type);

// The type of the file system a path lives on, as the kernel's mount table names it ("ext4",
// "fuse.glusterfs"); "unknown" when it cannot be told.
std::string fileSystemType(const std::string& path);

// Process-wide lock wait in milliseconds: 0 no retry (the default), -1 retry without limit.
int lockWaitTime();
void setLockWaitTime(int milliseconds);

// For its lifetime the process-wide lock wait is at least `milliseconds`; the wait in force before
// comes back when it ends. An unlimited wait (-1) stays unlimited, unless `bounded` asks for a
// wait that also ends.
class ScopedLockWait {
  public:
    explicit ScopedLockWait(int milliseconds, bool bounded = false);
    ~ScopedLockWait();
    ScopedLockWait(const ScopedLockWait&) = delete;
    ScopedLockWait& operator=(const ScopedLockWait&) = delete;

  private:
    int saved_;
    bool raised_;
};

// The retry rule: repeats open and lock while they fail with kSharingViolation or kLockViolation
// and LockWaitTime allows, sleeping 20 + (tick mod 20) ms between attempts. A lock taken is told
// to the file's LockWatcher, if it has one.
[[nodiscard]] int openWithRetry(const std::string& path, bool readOnly, ShareMode mode,
                                std::unique_ptr<File>* out);
[[nodiscard]] int lockWithRetry(File& file, int64_t offset, int64_t length);

// Test hook: counts file-layer operations (open, read, write, length, setLength, lock, unlock)
// and makes the Nth one from now fail with `code`. Process-wide; tests only.
namespace FaultInjection {
void failNth(long n, int code);
void clear();
long operations();
// Of those, the syncs asked for (each also counted by operations()).
long syncs();
// Makes every byte-range lock request fail with the system error `e` (0: as the file system
// answers), as on a file system without locking (EOPNOTSUPP) or after a lost lock (ENOLCK).
void failLocksWith(int e);
// Makes the Nth operation from now fail as its system call would with the system error `e`
// (ENOTCONN, EIO, ...), and, while `fileSystem` is not empty, has the file layer take every file
// to live on a file system of that type when it judges such a failure. clear() ends both.
void failNthWithError(long n, int e, const std::string& fileSystem = std::string());
// A full disk (e = ENOSPC) or a file-size limit (EFBIG) from the Nth write from now on (writes
// only are counted): a write that would make its file longer writes the bytes that fit inside
// the file's length and fails with the code of `e`, as the kernel's does; writes inside a file
// still succeed. n 0, or clear(), ends it.
void failGrowingWritesFrom(long n, int e);

// Power-cut simulator. While tracking, every write and length change since a file's last sync is
// remembered with the page images (4 KiB) it replaced. cutPowerAt(n, seed) makes the Nth operation
// from now the moment the power goes: each page not covered by a completed sync keeps its new
// bytes or gets its old ones back, and each unsynced length change stays or is undone, chosen at
// random from `seed` (so writes are dropped, torn at page boundaries and reordered), and the
// process ends at once with exit code kPowerCutExit. Syncs are recorded, not performed.
constexpr int kPowerCutExit = 86;
void trackUnsyncedWrites(bool on);
// After a simulated power cut the machine counts as started again (a journal written before is
// read as one a power cut may have torn); the count of such starts in this process.
void simulateBoot();
uint64_t bootsSimulated();
void cutPowerAt(long n, uint32_t seed);
}  // namespace FaultInjection

}  // namespace engine
