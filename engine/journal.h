// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The rollback journal: what makes every changing operation all or nothing.
//
// Inside an operation, before a range of the data, auxiliary or an index file is first overwritten
// or the file's length first changes, the bytes it held (and the length) go to a journal file
// beside the data file. Each entry carries a checksum keyed by the operation, so the journal is
// valid exactly as far as its entries were written whole, and an entry is always whole before the
// write it protects starts. At the end of the operation the journal's header is cleared, which is
// the moment the operation happened. A process that dies in between leaves a "hot" journal; the
// next read-write open puts the saved bytes back, newest first, and so finds the file set as it was
// before the operation.
//
// One operation goes forward instead: a range removal without the durable setting logs its plan and
// the pieces of its move rather than the bytes the move overwrites (record_shift.h), and the next
// opener finishes it, so the file set is as it is after the removal.
//
// One journal per open for writing, named `<data file>-journal-<pid>-<n>` and locked (an open file
// description lock on its first byte) for as long as the open lives, so an opener can tell the
// journal of a live writer from that of a dead one. Two live journals never cover the same bytes:
// an operation saves only what it writes, it writes only under the record, count, block or database
// locks it holds, and it clears its journal before it lets them go. An opener recovers under the
// whole-file lock, which no live writer's operation can be inside; so a hot journal it finds is a
// dead writer's, and nothing written since can lie under it unless the dead writer's locks were
// taken by a process already open (see the README: such a process writes on, and the next opener
// puts back only what the dead one had changed).
//
// With syncWrites() on, the journal is made durable before the first byte it protects is
// overwritten, the files before the header is cleared, and the journal again after it: an
// operation that returned survives a power cut, one in flight is undone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/file.h"

namespace engine {

class Database;

// Process-wide: every operation durable before it returns (off by default).
bool syncWrites();
void setSyncWrites(bool on);

// Benchmarks only: opens made while it is off have no journal at all, which is the code path the
// journal's cost is measured against. On by default.
bool journalling();
void setJournalling(bool on);

class Journal {
  public:
    explicit Journal(std::string dataPath);
    ~Journal();  // removes the journal file
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // A file of the set whose writes this journal protects. `path` is where a recovery finds it.
    [[nodiscard]] std::unique_ptr<File> wrap(std::unique_ptr<File> file, const std::string& path);

    // Operations nest; the outermost end clears the journal. `saving` false: the writes of the
    // operation are atomic by their order alone (only made durable when syncWrites() is on); an
    // inner operation that saves turns saving on from there.
    void begin(bool saving);
    [[nodiscard]] int end();
    int depth() const { return depth_; }
    // Inside one operation that has written nothing yet.
    bool fresh() const { return depth_ == 1 && !hot_; }

    // A range removal that the next opener finishes rather than undoes: `plan` (see
    // record_shift.h) goes in first; from then on nothing more is saved in this operation, and each
    // piece of the move is logged by logShift() before it is written.
    [[nodiscard]] int logRemoval(const std::vector<unsigned char>& plan);
    [[nodiscard]] int logShift(const std::vector<unsigned char>& entry);
    // Leaves the journal of the operation in flight hot on the disk for the next opener (a removal
    // that could not finish here) and goes on with a fresh journal file.
    void abandon();

  private:
    friend class JournaledFile;
    struct Tracked;
    [[nodiscard]] int beforeChange(Tracked& t, int64_t from, int64_t to);
    [[nodiscard]] int saveLength(Tracked& t);
    [[nodiscard]] int append(uint32_t kind, uint32_t file, int64_t offset, const void* bytes,
                             size_t size);
    [[nodiscard]] int flush();
    [[nodiscard]] int openFile();
    void forget(Tracked* t);

    std::string dataPath_, path_;
    std::unique_ptr<File> file_;
    std::vector<Tracked*> files_;
    int depth_ = 0;
    bool saving_ = false;
    bool hot_ = false;      // this operation has begun its journal (written or pending)
    bool forward_ = false;  // a removal's move is under way: nothing more is saved
    uint64_t nonce_ = 0;
    int64_t cursor_ = 0;                  // where the next entry goes
    std::vector<unsigned char> pending_;  // entries not yet written, from pendingAt_ to cursor_
    int64_t pendingAt_ = 0;
    uint32_t nextId_ = 0;
    bool unsynced_ = false;
};

// Puts back what the hot journals of dead writers of `dataPath` saved, then removes them. Runs
// under the data file's whole-file lock. A read-only opener cannot put anything back: it gets
// kBadDataFileSize, as for any file that needs a read-write open to be whole.
[[nodiscard]] int recoverJournals(const std::string& dataPath, bool readOnly);

// One operation of a Database, for the span of a block. finish() ends it early and returns rc or,
// when rc is 0, the failure of making the operation durable.
class OperationScope {
  public:
    OperationScope(Database& db, bool saving = true);
    // Reached without finish() only when an exception left the block: the code it carries out
    // is the error that is reported.
    ~OperationScope() { (void)finish(0); }
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;
    [[nodiscard]] int finish(int rc);

  private:
    Journal* journal_;
};

// The checksum the journal keeps of its header and of every entry, keyed by `key`. Recovery
// trusts nothing that fails it; tests and fuzzers use it to write journals recovery accepts.
uint64_t journalChecksum(uint64_t key, const unsigned char* p, size_t n);

}  // namespace engine
