// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The rollback journal: what makes every changing operation all or nothing, beside other openers.
//
// Inside an operation, before a range of the data, auxiliary or an index file is first overwritten
// or the file's length first changes, the bytes it held (and the length) go to a journal file
// beside the data file, and before every write the journal also notes what is about to be written
// there (a digest of the bytes and the length the file has after it). Entries are verified by
// checksums and every batch of them ends in a marker, so the journal is valid exactly as far as its
// last marker, and the entries of a write are whole before the write starts. Writes known ahead
// (the blocks of a value's chain) are announced in one batch before the first of them and made in
// that order, so that a recovery passes over those after the first not yet made. At the end of the
// operation the journal's header is cleared, which is the moment the operation happened.
//
// A range removal saves less: what its pass moves down is still in the file, that much further
// up, once a piece is written, so each piece saves only what its own destination held (in one of
// two slots of the journal, used in turn), and a put-back moves the pieces back, the one in flight
// from its slot first, then down to the lowest, each step's bytes in a slot and noted before it
// writes (a put-back killed anywhere is taken up at the step noted, and needs no room on the disk).
//
// A process that dies in between leaves a "hot" journal. Whoever opens the register next (and an
// open that takes the database lock, or, on this machine, any open's next lock after the page of
// operations in flight tells of the death: database.h, journal_watch.h) recovers it under the
// whole-file lock:
//   - when every range the dead writer wrote still holds what it wrote and every length is as it
//     left it, nobody has built on the operation: all of it is put back, newest first;
//   - otherwise somebody (a process that was open, another user, a program that knows only the
//     file formats and the lock protocol) went on with the register after the writer died: a
//     range it wrote holds other bytes, a file is longer than it left it, space it added holds
//     bytes it never wrote, or bytes it saved and had not yet overwritten changed. If the write
//     that makes the operation count for others had been made (an append's count, a removal's
//     lowered count; visibleNext()), the operation stays as it is; if not, only the ranges still
//     as the writer left them are put back, and no data or auxiliary length is cut (the next
//     read-write open cuts what no count covers; auxiliary blocks no value holds stay as lost
//     space, which `zdb check` counts without calling it damage). A removal's lowered count
//     that another appended on can read as before again (one record removed, one appended), or
//     nearer it than the count written: it was made when the first slot past it holds a live
//     record, with an identifier below the next one that no counted record holds, where the
//     removal left a record it had moved below or dropped as marked, or one with a smaller
//     identifier than its last record's. A removal that stays so is cut past the count others
//     left, where nobody made the data file longer than the removal found it (the records
//     there are nobody's: an append writes its record before the count).
//   - a journal this machine wrote before it last started (a power cut, a crash of the system)
//     is put back whole, as before: nobody here can have gone on in between, and any write the
//     writer had not made durable may be lost in part.
// Nothing that another opener wrote is ever put back over, and no count, next identifier, free
// list or length that moved on is moved back.
//
// A journal is recovered only into the files of its own register: they are found beside the data
// file by their bare names (an index elsewhere is refused), never through a symbolic link, regular
// files only, each the very file the writer wrote (its inode) and writable by whoever could have
// written the journal. A journal whose header or any entry fails its checksum, that belongs to
// another data file (a copy of the folder: the inodes differ), or that names anything else is
// refused whole: nothing is written, it is renamed `<data file>-refused-journal-...` and kept,
// and the open fails with journalProblem() naming it. The checksums are keyed by the nonce of the
// operation and the inodes of the journal and the data file: they catch damage and copies, not a
// forger, who can stat the folder like anyone. What a forger can do with a journal is bounded by
// the rule above: it writes only files of the set that its owner could have written anyway.
//
// One journal per open for writing, named `<data file>-journal-<host>-<pid>-<n>` (host: the
// machine id, so two machines sharing a folder never pick the same name), created with the data
// file's permissions (so whoever may write the register may recover it), and locked (an open file
// description lock on its first byte) for as long as the open lives, so an opener can tell the
// journal of a live writer from that of a dead one; on a shared folder that works wherever the
// file system forwards byte-range locks between machines, as the register's own locking needs.
//
// An operation that fails (a write, a lock, making it durable or clearing its journal) puts back
// what it wrote before it lets its locks go, with the routine a recovery uses over the entries of
// its own journal, and a file it made longer or shorter gets its old length again. An unlock asked
// for inside an operation waits for its end, so no other writer comes in over bytes the operation
// may still have to put back. When even that fails, the journal stays hot, the open keeps every
// lock it holds and refuses every further write with the code of the failure; closing it tries
// once more, and else leaves the journal to the next opener, as a killed writer would. Before it
// puts anything back the writer marks the journal's header as being put back by itself: a
// recovery of such a journal (the writer killed in the middle) takes what it finds as it was
// before for the writer's doing too, and never for an operation that counted as done, since
// nobody was told that one was. A cut inside an operation that saves is made only as the
// operation lands: the cuts are noted in the journal together, then made, and until then the
// file only reads as cut; a recovery passes over a noted cut of a file still longer than it.
//
// With syncWrites() on, the journal is made durable before the first byte it protects is
// overwritten, the files before the header is cleared, and the journal again after it: an
// operation that returned survives a power cut, one in flight is undone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/file.h"

namespace engine {

class Database;
class JournalWatch;

// Process-wide: every operation durable before it returns (off by default).
bool syncWrites();
void setSyncWrites(bool on);

// Benchmarks only: opens made while it is off have no journal at all, which is the code path the
// journal's cost is measured against. On by default.
bool journalling();
void setJournalling(bool on);

// The largest piece a range removal moves in one write (256 KiB: its two slots stay in the
// processor's cache, and 1 MiB measured slower); tests make it small to meet
// moves of several pieces on small files.
size_t removalPiece();
void setRemovalPiece(size_t bytes);

// Tests: the nth write of more than 64 bytes from now, of a journal or of a file it protects,
// writes only about permille/1000 of its bytes (an odd count, so never up to a page boundary, and
// at least 65: no file system splits a write inside a sector) and the process ends
// at once with FaultInjection::kPowerCutExit, as a kill in the middle of the write, or a write
// that a FUSE mount split into requests, leaves it. nth 0 ends it.
void cutWriteShort(long nth, int permille);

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
    // The outermost end clears the journal, or, when the operation or any part of it failed, puts
    // back what it wrote and returns the first failure.
    [[nodiscard]] int end();
    // Marks the operation in flight as failed with rc (nothing when rc is 0 or no operation is in
    // flight); the first failure is the one its end reports.
    void fail(int rc);
    // Nonzero when a failed operation could not be put back or a journal not cleared: the code
    // every further write gets, while the locks stay held over the hot journal.
    int stuck() const { return stuck_; }
    // A stuck open's last try before it closes: 0 when what it wrote is put back now.
    [[nodiscard]] int retryStuck();
    // Whether the open holds the whole data file (its database lock, or a mode that shares it
    // with no writer): no other writer can come in then, so unlocks inside an operation need not
    // wait for its end.
    void setExclusive(bool on) { exclusive_ = on; }
    int depth() const { return depth_; }
    // Inside an operation that saves what it changes: a file it makes shorter is cut only when
    // the operation lands.
    bool defersCuts() const { return depth_ > 0 && saving_ && !stuck_; }

    // The next write is the one that makes the operation count as done for other openers (an
    // append's count, a removal's lowered count): once it is made, recovery never undoes the
    // operation if anybody went on with the register after the writer died.
    void visibleNext() { visibleNext_ = true; }
    // The journal file of this open; empty before the first operation that saved anything.
    const std::string& path() const { return path_; }
    // The register's page of operations in flight (journal_watch.h): raised before the first
    // entry of an operation is written, lowered once its journal is cleared. Null: none.
    void setWatch(JournalWatch* watch) { watch_ = watch; }
    // A range removal: the next writes of the data file inside [from, end) move [from + distance,
    // end) down to `from`, one after another from the lowest, each of at most `piece` bytes.
    // Each saves only what its own destination held, in one of two slots of the journal that
    // are used in turn (the records a completed write moved are still in the file, `distance`
    // further up), and a put-back moves them back. Only for the operation in flight.
    void shiftDown(int64_t from, int64_t distance, int64_t end, size_t piece);
    // Inside an operation that saves: while on, what the operation reads of `file` (a file this
    // journal wrapped) is kept, and what it saves of those bytes later is taken from there, not
    // read again. Only for bytes nobody else writes before the operation does (ranges it holds
    // locked, as a record holds its value's chain); its own writes and cuts drop what they meet.
    void keepReads(File& file, bool on);
    // The next writes of `file` (a file this journal wrapped) are these, in this order, each its
    // bytes as the file gets them (a chain's blocks and the auxiliary header): their entries and
    // what they replace go to the journal in one batch before the first of them is made, in place
    // of a batch before each. Where the operation cannot announce (it saves nothing, or a cut or a
    // move is pending, or the next write makes it visible), nothing is announced and each write
    // goes to the journal as it comes; a write that is not the next announced one drops the rest.
    struct Write {
        int64_t offset = 0;
        const unsigned char* bytes = nullptr;
        size_t size = 0;
    };
    [[nodiscard]] int announce(File& file, const std::vector<Write>& writes);

  private:
    friend class JournaledFile;
    struct Tracked;
    [[nodiscard]] int beforeWrite(Tracked& t, int64_t offset, const void* src, size_t size);
    [[nodiscard]] int beforeCut(Tracked& t, int64_t length);
    [[nodiscard]] int save(Tracked& t, int64_t from, int64_t to);
    [[nodiscard]] int saveRanges(Tracked& t, int64_t from, int64_t to);
    [[nodiscard]] int noteWrite(Tracked& t, int64_t offset, const void* src, size_t size,
                                uint32_t kind);
    void noteRead(Tracked& t, int64_t offset, const void* bytes, size_t size);
    void dropReads(Tracked& t, int64_t from, int64_t to);
    void noteLength(Tracked& t, int64_t length);
    [[nodiscard]] int release(Tracked& t, int64_t offset, int64_t length);
    void keepLock(Tracked& t, int64_t offset, int64_t length);
    [[nodiscard]] int applyCuts();
    [[nodiscard]] int commit();
    [[nodiscard]] int undo();
    [[nodiscard]] int closeOperation(int rc);
    [[nodiscard]] int saveLength(Tracked& t);
    [[nodiscard]] int noteWritten(Tracked& t, int64_t from, int64_t to);
    [[nodiscard]] int appendWrote(Tracked& t, int64_t offset, const void* src, size_t size,
                                  uint32_t flags, uint32_t kind);
    [[nodiscard]] int shiftPiece(Tracked& t, int64_t offset, const void* src, size_t size);
    [[nodiscard]] int append(uint32_t kind, uint32_t file, int64_t offset, uint32_t flags,
                             uint64_t extra, const void* bytes, size_t size);
    [[nodiscard]] int flush();
    void encodeHeader(unsigned char* h, bool undoing) const;
    [[nodiscard]] int openFile();
    void forget(Tracked* t);

    std::string dataPath_, path_;
    std::unique_ptr<File> file_;
    JournalWatch* watch_ = nullptr;
    std::vector<Tracked*> files_;
    int depth_ = 0;
    bool saving_ = false;
    bool hot_ = false;  // this operation has begun its journal (written or pending)
    bool visibleNext_ = false;
    uint64_t nonce_ = 0, key_ = 0, dataInode_ = 0, journalInode_ = 0;
    uint32_t entries_ = 0;                // entries of the operation so far
    int64_t cursor_ = 0;                  // where the next entry goes
    std::vector<unsigned char> pending_;  // entries not yet written, from pendingAt_ to cursor_
    int64_t pendingAt_ = 0;
    uint32_t nextId_ = 0;
    bool unsynced_ = false;
    int failed_ = 0;        // the first failure of the operation in flight
    bool cleared_ = false;  // its header was (or may have been) cleared on the disk
    bool exclusive_ = false;
    int stuck_ = 0;
    // Unlocks asked for inside the operation in flight, of files it has changed: file, offset,
    // length.
    std::set<std::tuple<Tracked*, int64_t, int64_t>> deferred_;
};

// Recovers the hot journals of dead writers of `dataPath` (the data file's real path) as above,
// then removes them. Runs under the data file's whole-file lock (a shared one will do: no writer
// is inside an operation then, and each journal is recovered under its own lock). A read-only
// opener recovers too when it may write the files; when it may not, or the journal is refused,
// the result is kJournalPending or kJournalRefused and journalProblem() says which journal and
// what to do.
constexpr int kJournalPending = -21;  // kOpenFailed, with journalProblem() set
constexpr int kJournalRefused = -21;
[[nodiscard]] int recoverJournals(const std::string& dataPath, bool readOnly);
// The message of the last recovery of this thread that stopped an open; empty when none did.
const std::string& journalProblem();
// Names of the hot journals of dead writers beside `dataPath` (read only, nothing recovered).
std::vector<std::string> pendingJournals(const std::string& dataPath);

// One operation of a Database, for the span of a block. finish() ends it early and returns rc or,
// when rc is 0, the failure of making the operation durable; a nonzero rc fails the operation (and
// any it is part of), which then puts back what it wrote.
class OperationScope {
  public:
    OperationScope(Database& db, bool saving = true);
    // Reached without finish() only when an exception left the block: the operation fails (the
    // code the exception carries out is the error that is reported).
    ~OperationScope();
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;
    [[nodiscard]] int finish(int rc);

  private:
    Journal* journal_;
};

// The checksum the journal keeps of its header and of every entry, keyed by `key`. Recovery
// trusts nothing that fails it.
uint64_t journalChecksum(uint64_t key, const unsigned char* p, size_t n);

// Tests and fuzzers: writes at `journalPath` (named as a journal beside `dataPath`) what a writer
// that died in an operation leaves: a valid header and, for each whole entry of `entries` (heads
// of 32 bytes and their bytes, as journal.cpp lays them out, without checksums), the entry with
// its checksum, one end marker after them, then whatever of `entries` is left, as it is.
[[nodiscard]] int sealJournal(const std::string& journalPath, const std::string& dataPath,
                              const std::string& entries);
// Tests and fuzzers: the entries (heads and bytes, without checksums and markers) of the last
// operation of the journal at `path`, cleared or not, as far as they pass their checksums.
std::string journalEntries(const std::string& path);

}  // namespace engine
