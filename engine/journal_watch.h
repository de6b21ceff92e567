// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// JournalWatch: how an open register learns, at the cost of one memory load, that a writer of this
// machine may have died inside an operation since it last looked.
//
// Every register set has a small page in shared memory, /dev/shm/zr-register-<device>-<inode> of
// its data file, made with the data file's permissions (so whoever may write the register may use
// it) by the first writer that opens the register. Layout (native order: it never leaves this
// machine): u64 magic ("RZWATCH1"), u64 device and u64 inode of the data file, u64 the mask of
// operations in flight, one bit a writer. Each open for writing holds a slot: bit i of the mask and
// an open file description lock on byte 64 + i of the page, held for as long as the open lives (63
// slots; an open that finds none free shares bit 63 and holds a shared lock on byte 127 instead).
// The writer sets its bit before the first journalled write of an operation and clears it once the
// journal is cleared, so a bit that stays set while its slot's lock is gone is a writer that died
// inside an operation. Every open of the page holds a shared lock on byte 128, and the last one to
// close it (its lock over bytes 64 to 128 meets nobody's) removes it; a page a killed process left
// stays until the register is next opened and closed.
//
// After taking a lock of a single-record operation (a record, the count, an auxiliary block, an
// index file) an open looks at the mask: nothing set but its own bit is the fast path. Otherwise
// probe() tells which bits are dead writers' (a shared lock on the slot's byte succeeds), and only
// then does the opener recover the journals under the database lock (a live writer's journal is
// told apart by its own lock, as at every recovery), after which the dead bits are cleared.
//
// The page is never trusted beyond "look now": one that is damaged or names another file sends
// every look to the journals themselves (probe() is unsure) until a writer's open lays it out
// anew. One that somebody who may not write the register could change (its owner may not, or it
// lets more users write it than the data file does) is not used at all. Where there is no page to
// use (no /dev/shm, such a page, or one this user may not write) an open looks at the journals at
// its database lock only, as it did before; so does every open for a writer on another machine,
// whom the page does not reach.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct stat;

namespace engine {

class JournalWatch {
  public:
    // The page of the register whose data file (its real path) is `dataPath`. A writer makes it
    // when it is missing and claims a slot; a reader only opens one that is there. nullptr when
    // there is no page to use.
    static std::unique_ptr<JournalWatch> open(const std::string& dataPath, bool writer);
    // Where the page of `dataPath` lies; empty when the data file cannot be found.
    static std::string pagePath(const std::string& dataPath);
    ~JournalWatch();  // the slot goes with the page's file description
    JournalWatch(const JournalWatch&) = delete;
    JournalWatch& operator=(const JournalWatch&) = delete;

    // The fast path: no other open's operation may be in flight with its journal hot.
    bool quiet() const { return !broken_ && (mask_->load(std::memory_order_acquire) & ~own_) == 0; }

    // Before the first journalled write of an operation of this open, and once its journal is
    // cleared. Nothing when this open holds no slot (a page it may not write).
    void raise() {
        if (bit_ && !raised_) mask_->fetch_or(bit_, std::memory_order_seq_cst);
        raised_ = true;
    }
    // A shared bit stays set: only a probe that finds no writer without a slot clears it.
    void lower() {
        if (own_ && raised_) mask_->fetch_and(~own_, std::memory_order_seq_cst);
        raised_ = false;
    }

    // The slow path's first step. dead: bits whose writer is gone (each probed slot stays locked
    // shared until settled(), so nobody takes it meanwhile); unsure: the page cannot tell (it is
    // damaged, or a writer without a slot of its own is open), so the journals must be looked at.
    struct Probe {
        uint64_t dead = 0;
        bool unsure = false;
    };
    Probe probe();
    // After the slow path: when the journals were recovered, the dead bits are cleared; the probes'
    // locks go either way.
    void settled(const Probe& p, bool recovered);

    // At a writer's open, under the whole-file lock once recovery has run: nobody is inside an
    // operation, so the bits dead writers left are cleared, and a damaged page is laid out anew.
    void openedWhole();

    // Whether this open holds a slot of its own (tests).
    bool hasSlot() const { return own_ != 0; }
    bool broken() const { return broken_; }

  private:
    JournalWatch() = default;
    int openPage(const struct stat& data, bool writer);
    int lockRange(int64_t at, int64_t length, short type);  // one attempt
    int lockByte(int64_t at, short type);
    void unlockByte(int64_t at);

    int fd_ = -1;
    void* map_ = nullptr;
    std::atomic<uint64_t>* mask_ = nullptr;
    uint64_t bit_ = 0;  // what raise() sets: this open's bit, or the shared one
    uint64_t own_ = 0;  // this open's own bit, which quiet() passes over; 0 when it has none
    bool raised_ = false;
    bool writable_ = false;
    bool broken_ = false;
    bool sharedSlot_ = false;  // holds bit 63 with the other writers that found no slot
    uint64_t device_ = 0, inode_ = 0;
    std::string path_;
};

}  // namespace engine
