// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Database: the engine's handle on one open database file set (data file, auxiliary file, index
// files). Every operation returns 0 for success or a negative code of errors.h. Nothing is cached
// above the file layer: the record count and the next identifier are read from the file on every
// use, and every change is written before the operation returns.
//
// The byte layout of the data file is documented in data_format.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/index_set.h"
#include "engine/share_mode.h"

namespace engine {

class ScrambledFile;
class Journal;
class LockWatcher;

enum class FieldType : int32_t {
    Byte = 1,
    Short = 2,
    Int = 3,
    Long = 4,
    Float = 5,
    Double = 6,
    Bool = 7,
    DateTime = 8,
    Unsigned32 = 9,
    Text = 10,
    ByteSet = 11,
    Memo = 12,
};

using RecordId = int32_t;

// One field as the data file describes it. name is GBK without its terminator; size is the
// storage size in the record (for Text the descriptor's size, for the others the type's size).
struct FieldDescriptor {
    std::string name;
    FieldType type = FieldType::Int;
    int32_t offset = 0;
    int32_t size = 0;
};

struct OpenOptions {
    std::string path;      // host (UTF-8) path; the ZDB extension rule applies
    std::string password;  // GBK; empty: none; "?": ask through the PasswordPrompt
    bool readOnly = false;
    ShareMode shareMode = ShareMode::DenyNone;
    std::string alias;                    // GBK; empty for none
    std::vector<std::string> indexFiles;  // at most 10; empty names are skipped
};

// Supplied by the caller of open() for the "?" password. attempt counts from 0; remaining is how
// many further entries are allowed after this one. Returns false when the user cancels. The
// implementation must not keep, log or print the text.
class PasswordPrompt {
  public:
    virtual ~PasswordPrompt() = default;
    [[nodiscard]] virtual bool askPassword(int attempt, int remaining, std::string* password) = 0;
};

class Database {
  public:
    Database();
    ~Database();  // closes
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens the file set. On success what was open before is closed and replaced; on failure the
    // object keeps its previous state.
    [[nodiscard]] int open(const OpenOptions& options, PasswordPrompt* prompt = nullptr);
    // Releases every lock, closes every file (errors ignored), and resets to empty.
    void close();
    bool isOpen() const;

    int fieldCount() const;
    // nullptr when no file is open or i is out of range.
    const FieldDescriptor* fieldDescriptor(int i) const;
    // Case-insensitive (ASCII) lookup by GBK name; -1 when there is no such field.
    int findField(const std::string& name) const;

    // The record readField and writeField work on. Callers set it directly; nothing checks it
    // until a field operation runs.
    int currentRecord = 0;

    [[nodiscard]] int recordCount(int* count, int* nextRecordId = nullptr);
    // recordCount that waits for nothing: the lock code at once when another opener holds the
    // count's lock (a bulk reader's chunk, a writer), for a caller that looks again later.
    [[nodiscard]] int recordCountNow(int* count);
    [[nodiscard]] int appendRecord();
    // Appends one whole record in a single operation: values[i] is field i's value shaped as
    // writeField takes it (fields past the end of values stay zero). Memo and byte-set values go
    // to the auxiliary file before the record becomes visible, so no reader ever sees the record
    // blank or half filled, and no row number is used between the append and its values. On
    // success the record is current and row and id (when given) receive its number and RecordId.
    // A value the field cannot take appends nothing.
    [[nodiscard]] int appendRecordWith(const std::vector<std::string>& values, int* row = nullptr,
                                       RecordId* id = nullptr);
    // The value as bytes: fixed types their storage size (Bool as 2 bytes), Text and Memo up to
    // and including the first zero byte, ByteSet the whole value.
    [[nodiscard]] int readField(int field, std::string* value);
    // readField that also gives the RecordId of the record read, taken under the same lock.
    [[nodiscard]] int readField(int field, std::string* value, RecordId* id);
    [[nodiscard]] int writeField(int field, const void* value, size_t length);
    // writeField into the record whose RecordId is id, looked for at currentRecord. Records only
    // ever move towards the start (when others before them are removed), so one that is no
    // longer there is found again below it, under the database lock; on success currentRecord is
    // where it was written. kNoSuchRecord when the record is gone: nothing is written.
    [[nodiscard]] int writeFieldOf(RecordId id, int field, const void* value, size_t length);
    [[nodiscard]] int deleteRecords(int first, int count);
    [[nodiscard]] int emptyDatabase();

    // Bulk append for imports: appends `count` whole records laid out as in the file (recordSize
    // bytes each; the identifier bytes are filled in here, unless they already hold the
    // identifiers the records get, which spares a copy). ByteSet and Memo references must be 0.
    // Takes the database lock once and writes in large pieces; the file is valid for other readers
    // at every count update.
    [[nodiscard]] int appendRecords(const char* records, int count);

    [[nodiscard]] int lockRecord(int record);
    [[nodiscard]] int unlockRecord(int record);
    // lockDatabase also recovers the journal of a writer that died since this open began, before
    // the caller reads or moves anything under the lock (database lock operations: removals,
    // empties, imports, searches by identifier). The other operations do the same after each lock
    // they take (a record, the count, an auxiliary block, an index) when the register's page of
    // operations in flight says that a writer of this machine may have died (journal_watch.h).
    // A database-lock hold is one operation: what is written under it lands whole at the last
    // unlock, or, when any part of it failed, is put back then.
    [[nodiscard]] int lockDatabase();
    [[nodiscard]] int unlockDatabase();
    // Inside the outermost database-lock hold: makes what was written under it land now (or,
    // when any part of it failed, puts it back and returns that failure) and goes on holding
    // the lock, for what must follow the change under the same hold without being part of it.
    [[nodiscard]] int landHeldOperation();
    // unlockDatabase() that first fails the operation with rc (when nonzero): what it wrote is put
    // back at the last unlock. Returns rc, or the unlock's failure.
    [[nodiscard]] int unlockDatabaseAfter(int rc);
    [[nodiscard]] int lockPosition(int64_t position);
    [[nodiscard]] int unlockPosition(int64_t position);

    const std::string& path() const { return path_; }  // data file as opened
    // File name without directory and extension, as GBK text.
    const std::string& name() const { return name_; }
    const std::string& alias() const { return alias_; }
    int32_t recordSize() const { return recordSize_; }
    int64_t dataStart() const { return dataStart_; }
    int32_t version() const { return version_; }
    bool readOnly() const { return readOnly_; }
    // Nonzero when a failed operation could not be put back (or its journal not cleared): every
    // further write is refused with this code and the locks held stay held; closing tries once
    // more and else leaves the journal to the next opener, as a killed writer's.
    int writesRefused() const;
    ShareMode shareMode() const { return shareMode_; }
    bool hasAuxFile() const;
    IndexSet& indexes() { return indexes_; }
    // After a read-only open of a file that holds whole records past its count (a damaged count,
    // an operation its writer did not finish): what a read-write open makes of them, plain ASCII,
    // and how many of them it counts again, records this open does not show. Empty and 0 else.
    const std::string& pastCount() const { return pastCount_; }
    int32_t hiddenRecords() const { return hiddenRecords_; }

    // Whole-file lock range of the file layer.
    static constexpr int64_t kWholeFile = 0x7FFFFFFF;

    // What the locks of this open's files tell after they are taken (the look for a writer that
    // died inside an operation, below); null when the register has no page of operations in
    // flight (journal_watch.h).
    LockWatcher* lockWatcher() const;
    // Whether this open has the page and a slot in it: its own operations are seen by the other
    // opens of this machine (tests).
    bool watchesWriters() const;

  private:
    // The steps of open(), run on a fresh object that replaces this one only when all succeed.
    [[nodiscard]] int openStaged(const OpenOptions& options, PasswordPrompt* prompt);
    [[nodiscard]] int readCountsLocked(int* count, int* nextRecordId, bool wait);
    [[nodiscard]] int checkDataFile(const OpenOptions& options, PasswordPrompt* prompt,
                                    std::string& password);
    [[nodiscard]] int openAuxFile(const std::string& password);
    [[nodiscard]] int judgeLastRecordRefs(int32_t blockCount);
    // appendRecord's release of the count lock and the new record's lock (records.cpp).
    [[nodiscard]] int releaseCountAndRecord(int64_t slot);
    // The steps shared by the appends and the field writes (records.cpp).
    [[nodiscard]] int appendWhole(std::vector<unsigned char>& record, bool* visible);
    [[nodiscard]] int writeFieldAt(int record, int field, const void* value, size_t length,
                                   bool inFile);
    [[nodiscard]] int findRecord(RecordId id, int from, int* found);
    // Every byte of the data file's whole-file range except the positions this object holds (and
    // `also`, when not -1): OFD locks of one open never conflict with each other, but taking the
    // range over a held byte and releasing it later would also release that position lock.
    std::vector<std::pair<int64_t, int64_t>> unheldRanges(int64_t also) const;
    // The look after a lock of [offset, offset + length) of `file` is taken, when the page says an
    // operation of another open may be in flight (Look::afterLock).
    [[nodiscard]] int lookSlowly(File& file, int64_t offset, int64_t length);
    // Recovers the journals of dead writers under the database lock taken for the span of it.
    [[nodiscard]] int recoverBeside(int64_t also);

    std::string path_, name_, alias_;
    std::string realPath_;  // the data file behind any symbolic link: where its journals lie
    int32_t recordSize_ = 0;
    int32_t version_ = 0;
    int64_t dataStart_ = 0;
    bool readOnly_ = false;
    ShareMode shareMode_ = ShareMode::DenyNone;
    std::vector<FieldDescriptor> fields_;
    std::string pastCount_;
    int32_t hiddenRecords_ = 0;
    std::unique_ptr<ScrambledFile> data_;
    std::unique_ptr<ScrambledFile> aux_;
    IndexSet indexes_;
    // Lock state: database-lock nesting, ranges locked by it, held position locks.
    int dbLockNesting_ = 0;
    std::vector<std::pair<int64_t, int64_t>> dbLockRanges_;
    struct PositionLock {
        int64_t position;
        int extra;
    };
    std::vector<PositionLock> positionLocks_;
    // Null for a read-only open. Outlives the files it wraps (close() resets it last).
    std::unique_ptr<Journal> journal_;
    // Every single-record operation looks, after its first lock of each file, whether a writer of
    // this machine died inside an operation since this open last looked; if so it recovers the
    // dead writer's journal (or waits while another does) before it reads or writes anything.
    // Outlives the journal (close() resets it after).
    struct Look;
    std::unique_ptr<Look> look_;

    friend class AuxFile;
    friend class IndexSet;
    friend class RecordCursor;
    friend class OperationScope;
};

// A field of a database to be made by createDatabase. size matters only for Text.
struct FieldSpec {
    std::string name;  // GBK
    FieldType type = FieldType::Int;
    int32_t size = 0;
};

// Makes a new, empty database file set (data file, and the auxiliary file when a field is Memo or
// ByteSet), whole or not at all: the files are written under names of their own and take theirs
// once whole, the data file's last (so a kill leaves at most an empty auxiliary file, which the
// next creation takes over); with syncWrites() they and their names are durable when it returns.
// Refuses bad field lists with kBadFieldCount to kDuplicateFieldName and an existing file with
// kCreateFailed; never overwrites.
[[nodiscard]] int createDatabase(const std::string& path, const std::vector<FieldSpec>& fields,
                                 const std::string& password = {});

}  // namespace engine
