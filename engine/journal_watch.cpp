// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "engine/journal_watch.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace engine {

namespace {

constexpr uint64_t kMagic = 0x3148435441575a52ull;  // "RZWATCH1" in memory
constexpr size_t kPageSize = 4096;
constexpr int64_t kSlotLocks = 64;  // byte of slot i's lock: kSlotLocks + i
constexpr int kSlots = 63;          // bit 63 is shared by writers that found no slot
constexpr uint64_t kShared = uint64_t(1) << 63;
constexpr int64_t kPresence = kSlotLocks + 64;  // shared by every open of the page
constexpr const char* kFolder = "/dev/shm";

// Words of the page: magic, device, inode, mask.
struct Words {
    std::atomic<uint64_t> magic, device, inode, mask;
};
static_assert(sizeof(Words) == 32 && std::atomic<uint64_t>::is_always_lock_free);

Words* words(void* map) {
    return static_cast<Words*>(map);
}

std::string pageName(const struct stat& data) {
    char name[96];
    std::snprintf(name, sizeof name, "%s/zr-register-%llx-%llx", kFolder,
                  static_cast<unsigned long long>(data.st_dev),
                  static_cast<unsigned long long>(data.st_ino));
    return name;
}

}  // namespace

std::string JournalWatch::pagePath(const std::string& dataPath) {
    struct stat st {};
    return ::stat(dataPath.c_str(), &st) == 0 ? pageName(st) : std::string();
}

std::unique_ptr<JournalWatch> JournalWatch::open(const std::string& dataPath, bool writer) {
    struct stat data {};
    if (::stat(dataPath.c_str(), &data) != 0) return nullptr;
    const std::string path = pageName(data);
    // A page its last user removed while this one was opening it is opened anew.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::unique_ptr<JournalWatch> w(new JournalWatch);
        w->path_ = path;
        w->device_ = uint64_t(data.st_dev);
        w->inode_ = uint64_t(data.st_ino);
        int rc = w->openPage(data, writer);
        if (rc > 0) continue;
        if (rc < 0) return nullptr;
        return w;
    }
    return nullptr;
}

// 0: open; 1: the page went meanwhile, try again; -1: no page to use.
int JournalWatch::openPage(const struct stat& data, bool writer) {
    const mode_t mode = data.st_mode & 0666;
    bool made = false;
    if (writer) {
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        made = fd_ >= 0;
    }
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    writable_ = fd_ >= 0;
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) return writer && errno == ENOENT ? 1 : -1;  // removed since EEXIST: anew
    // Held for as long as the page is open: the last user to let go removes the page, and nobody
    // is kept waiting here but by one that is removing it.
    // The wait is bounded: a page whose byte somebody keeps (no user of ours does) is none to use.
    int waited = 0;
    while (lockRange(kPresence, 1, F_RDLCK) != 0) {
        if (errno != EAGAIN && errno != EACCES) return -1;
        if (++waited > 200) return -1;
        ::usleep(1000);
    }
    struct stat st {
    }, named{};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    // Only a page that nobody may change who may not write the register is used: one cut shorter
    // under the map would end the process at its next look. Its owner may write the data file,
    // and it gives nobody else the right to write it that the data file does not.
    const bool ownerMayWrite = st.st_uid == data.st_uid || st.st_uid == ::geteuid() ||
                               (st.st_gid == data.st_gid && (data.st_mode & S_IWGRP)) ||
                               (data.st_mode & S_IWOTH);
    if (!ownerMayWrite || (st.st_mode & (S_IWGRP | S_IWOTH) & ~data.st_mode)) return -1;
    if (::stat(path_.c_str(), &named) != 0 || named.st_ino != st.st_ino ||
        named.st_dev != st.st_dev)
        return 1;
    if (made) {
        // Whoever may write the register may use its page: the data file's permissions (which
        // the creation's umask may have cut) and, where this user may give it, its group.
        if ((st.st_mode & 0777) != mode) (void)::fchmod(fd_, mode);
        if (st.st_gid != data.st_gid) (void)!::fchown(fd_, uid_t(-1), data.st_gid);
        if (::ftruncate(fd_, off_t(kPageSize)) != 0) return -1;
        st.st_size = off_t(kPageSize);
    }
    // Only a page of the full size is mapped: one cut shorter under the map would end the process
    // at the next look. (One still being made is laid out below, or reads as damaged.)
    if (st.st_size < off_t(kPageSize))
        return writable_ && ::ftruncate(fd_, off_t(kPageSize)) == 0 ? 1 : -1;
    map_ = ::mmap(nullptr, kPageSize, writable_ ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                  fd_, 0);
    if (map_ == MAP_FAILED) {
        map_ = nullptr;
        return -1;
    }
    Words* p = words(map_);
    mask_ = &p->mask;
    if (made) {
        p->device.store(device_);
        p->inode.store(inode_);
        p->mask.store(0);
        p->magic.store(kMagic, std::memory_order_release);
    }
    broken_ = p->magic.load(std::memory_order_acquire) != kMagic || p->device.load() != device_ ||
              p->inode.load() != inode_;
    if (!writer || !writable_) return 0;
    for (int i = 0; i < kSlots && !own_; ++i)
        if (lockRange(kSlotLocks + i, 1, F_WRLCK) == 0) own_ = bit_ = uint64_t(1) << i;
    if (!own_ && lockRange(kSlotLocks + kSlots, 1, F_RDLCK) == 0) {
        bit_ = kShared;
        sharedSlot_ = true;
    }
    return 0;
}

JournalWatch::~JournalWatch() {
    // The last user removes the page: nobody holds a slot, probes one or has it open (every one
    // of which holds a lock this one's would meet). A page this one did not take to use stays.
    if (map_ && writable_ && !raised_ &&
        lockRange(kSlotLocks, kPresence + 1 - kSlotLocks, F_WRLCK) == 0) {
        struct stat st {
        }, named{};
        if (::fstat(fd_, &st) == 0 && ::stat(path_.c_str(), &named) == 0 &&
            named.st_ino == st.st_ino && named.st_dev == st.st_dev)
            ::unlink(path_.c_str());
    }
    if (map_) ::munmap(map_, kPageSize);
    if (fd_ >= 0) ::close(fd_);
}

int JournalWatch::lockRange(int64_t at, int64_t length, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = length;
    for (;;) {
        if (::fcntl(fd_, F_OFD_SETLK, &fl) == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

int JournalWatch::lockByte(int64_t at, short type) {
    return lockRange(at, 1, type);
}

void JournalWatch::unlockByte(int64_t at) {
    (void)lockByte(at, F_UNLCK);
}

JournalWatch::Probe JournalWatch::probe() {
    Probe p;
    if (broken_) {
        // A page another opener was still laying out when this one mapped it is whole by now.
        Words* w = words(map_);
        broken_ = w->magic.load(std::memory_order_acquire) != kMagic ||
                  w->device.load() != device_ || w->inode.load() != inode_;
    }
    if (broken_) {
        p.unsure = true;
        return p;
    }
    const uint64_t set = mask_->load(std::memory_order_acquire) & ~own_;
    for (int i = 0; i < kSlots; ++i) {
        const uint64_t bit = uint64_t(1) << i;
        if ((set & bit) && lockByte(kSlotLocks + i, F_RDLCK) == 0) p.dead |= bit;
    }
    if (set & kShared) {
        // Dead for sure only when no writer without a slot is open at all.
        if (writable_ && !sharedSlot_ && lockByte(kSlotLocks + kSlots, F_WRLCK) == 0)
            p.dead |= kShared;
        else
            p.unsure = true;
    }
    return p;
}

void JournalWatch::settled(const Probe& p, bool recovered) {
    if (recovered && writable_ && p.dead) mask_->fetch_and(~p.dead, std::memory_order_seq_cst);
    for (int i = 0; i <= kSlots; ++i)
        if (p.dead & (uint64_t(1) << i)) unlockByte(kSlotLocks + i);
}

void JournalWatch::openedWhole() {
    if (!writable_) return;
    Words* p = words(map_);
    if (broken_) {
        p->magic.store(0);
        p->device.store(device_);
        p->inode.store(inode_);
        p->mask.store(0);
        p->magic.store(kMagic, std::memory_order_release);
        broken_ = false;
        return;
    }
    if (own_) mask_->fetch_and(~own_, std::memory_order_seq_cst);
    // Every dead writer's journal has just been recovered: the bits they left go too.
    const Probe dead = probe();
    settled(dead, true);
}

}  // namespace engine
