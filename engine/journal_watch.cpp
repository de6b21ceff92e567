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

constexpr uint64_t kMagic = 0x3148435441575a52ull;  // "RZWATCH1" read as bytes, "ZRWATCH1" here
constexpr size_t kPageSize = 4096;
constexpr int64_t kSlotLocks = 64;  // byte of slot i's lock: kSlotLocks + i
constexpr int kSlots = 63;          // bit 63 is shared by writers that found no slot
constexpr uint64_t kShared = uint64_t(1) << 63;
constexpr const char* kFolder = "/dev/shm";

// Words of the page: magic, device, inode, mask.
struct Words {
    std::atomic<uint64_t> magic, device, inode, mask;
};
static_assert(sizeof(Words) == 32 && std::atomic<uint64_t>::is_always_lock_free);

Words* words(void* map) {
    return static_cast<Words*>(map);
}

}  // namespace

std::string JournalWatch::pagePath(const std::string& dataPath) {
    struct stat st {};
    if (::stat(dataPath.c_str(), &st) != 0) return {};
    char name[96];
    std::snprintf(name, sizeof name, "%s/zr-register-%llx-%llx", kFolder,
                  static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    return name;
}

std::unique_ptr<JournalWatch> JournalWatch::open(const std::string& dataPath, bool writer) {
    struct stat data {};
    if (::stat(dataPath.c_str(), &data) != 0) return nullptr;
    const std::string path = pagePath(dataPath);
    std::unique_ptr<JournalWatch> w(new JournalWatch);
    w->device_ = uint64_t(data.st_dev);
    w->inode_ = uint64_t(data.st_ino);
    bool made = false;
    if (writer) {
        w->fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (w->fd_ >= 0) {
            made = true;
            // Whoever may write the register may use its page; the group as the data file's,
            // where this user may give it.
            (void)!::fchown(w->fd_, uid_t(-1), data.st_gid);
            (void)::fchmod(w->fd_, data.st_mode & 0666);
            if (::ftruncate(w->fd_, off_t(kPageSize)) != 0) {
                ::unlink(path.c_str());
                return nullptr;
            }
        }
    }
    if (w->fd_ < 0) w->fd_ = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    w->writable_ = w->fd_ >= 0;
    if (w->fd_ < 0) w->fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (w->fd_ < 0) return nullptr;
    // Only a regular file of the full size is mapped: a page cut shorter under the map would end
    // the process at the next look.
    struct stat st {};
    if (::fstat(w->fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < off_t(kPageSize))
        return nullptr;
    w->map_ = ::mmap(nullptr, kPageSize, w->writable_ ? PROT_READ | PROT_WRITE : PROT_READ,
                     MAP_SHARED, w->fd_, 0);
    if (w->map_ == MAP_FAILED) {
        w->map_ = nullptr;
        return nullptr;
    }
    Words* p = words(w->map_);
    w->mask_ = &p->mask;
    if (made) {
        p->device.store(w->device_);
        p->inode.store(w->inode_);
        p->mask.store(0);
        p->magic.store(kMagic, std::memory_order_release);
    }
    w->broken_ = p->magic.load(std::memory_order_acquire) != kMagic ||
                 p->device.load() != w->device_ || p->inode.load() != w->inode_;
    if (!writer || !w->writable_) return w;
    for (int i = 0; i < kSlots && !w->own_; ++i)
        if (w->lockByte(kSlotLocks + i, F_WRLCK) == 0) w->own_ = w->bit_ = uint64_t(1) << i;
    if (!w->own_ && w->lockByte(kSlotLocks + kSlots, F_RDLCK) == 0) {
        w->bit_ = kShared;
        w->sharedSlot_ = true;
    }
    return w;
}

JournalWatch::~JournalWatch() {
    if (map_) ::munmap(map_, kPageSize);
    if (fd_ >= 0) ::close(fd_);
}

int JournalWatch::lockByte(int64_t at, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    return ::fcntl(fd_, F_OFD_SETLK, &fl) == 0 ? 0 : -1;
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
        if (writable_ && lockByte(kSlotLocks + kSlots, F_WRLCK) == 0)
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
}

}  // namespace engine
