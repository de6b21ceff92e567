// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// RecordCursor: reads many records of an open database in large chunks and hands them out one by
// one from memory, for dumps, exports, checks and index builds. Per-record reads cost a lock, a
// read and an unlock each; here a chunk of hundreds of KiB costs one read.
//
// Two ways to hold the file:
//   Hold::Whole     the database lock from start() to finish(): every record comes from one
//                   moment of the file, also while other processes write beside it (they wait
//                   for the lock as they would for any other holder of it).
//   Hold::PerChunk  the database lock around each chunk only, with the count read again under
//                   it: a writer waits at most one chunk's time, and no lock is held between
//                   chunks (while the caller writes its output, however slowly). Each chunk is one
//                   moment of the file, the memo and byte-set values of its records included
//                   (read under the same lock; a chunk ends early when they pass its size).
//                   Between chunks, a removal moves later records down: the next chunk finds
//                   the last record handed out again by its RecordId (identifiers grow in file
//                   order), so a record that stays in the file from start() to the end is handed
//                   out exactly once, in file order, whatever others remove or append meanwhile.
//                   The cursor hands out at most as many records as start() counted, so it
//                   ends beside a steady appender: a record appended meanwhile may come at the
//                   end (where removals made room), one removed meanwhile may have come already,
//                   one changed meanwhile comes as before or after the change, and *row is its
//                   number at the moment its chunk was read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/database.h"

namespace engine {

class RecordCursor {
  public:
    enum class Hold { Whole, PerChunk };
    static constexpr size_t kDefaultChunkBytes = size_t(256) << 10;

    explicit RecordCursor(Database& db, Hold hold = Hold::Whole,
                          size_t chunkBytes = kDefaultChunkBytes);
    ~RecordCursor();  // finishes (errors ignored)
    RecordCursor(const RecordCursor&) = delete;
    RecordCursor& operator=(const RecordCursor&) = delete;

    // Starts at record `first` (0-based) and stops before `last` or the record count, whichever
    // comes first (under Hold::PerChunk after last - first records). Hold::Whole takes the
    // database lock here.
    [[nodiscard]] int start(int64_t first = 0, int64_t last = INT64_MAX);
    // The next record: *record points at its recordSize bytes (valid until the next call), *row
    // is its 0-based number. Returns 0 with *record null when no record is left, or a code.
    [[nodiscard]] int next(const unsigned char** record, int64_t* row);
    // The next records straight into the caller's memory, for a caller that takes records a chunk
    // at a time: at most `most` records (at least one; `into` has room for them), from one read
    // (under Hold::PerChunk one moment of the file, read under the lock as next() reads its
    // chunks), handed out as next() would hand them out one by one; records a chunk of next()
    // still holds come first. *row is the first one's row, *n how many (0 when no record is left).
    // Their memo and byte-set values are not read (fieldValue() refuses afterwards): for records
    // with such fields, next() and fieldValue().
    [[nodiscard]] int nextRecords(unsigned char* into, int64_t most, int64_t* row, int64_t* n);
    // The records one chunk holds at most.
    int64_t chunkRecords() const;
    // Moves a started cursor to record `row` (0-based), for reads in an order of the caller's (the
    // rows an index lists): next() hands that record out from the chunk in memory when the chunk
    // holds it, else reads the chunk that starts there. The count stays as start() or the last
    // chunk read it.
    [[nodiscard]] int jump(int64_t row);
    // Releases the lock; returns the unlock's result. start() may be called again afterwards.
    [[nodiscard]] int finish();

    // The record count seen by start() (Whole) or by the latest chunk (PerChunk; 0 before it).
    int64_t count() const { return count_; }

    // The value of field i of the record next() handed out last, shaped as Database::readField
    // gives it (memo and byte-set values are read from the auxiliary file under the same lock).
    [[nodiscard]] int fieldValue(int field, std::string* value);
    // Every field's value and the record's identifier, as fieldValue gives them.
    [[nodiscard]] int recordValues(RecordId* id, std::vector<std::string>* values);
    // next() and recordValues() together: *more false (and 0) when no record is left.
    [[nodiscard]] int nextValues(bool* more, RecordId* id, std::vector<std::string>* values);

  private:
    [[nodiscard]] int readChunk();
    // Reads up to `most` records from at_ into `into` (chunkStart_ and inChunk_ say which), under
    // Hold::PerChunk with the lock, the count and the resumed row taken afresh, and with `values`
    // their memo and byte-set values under the same lock (`into` is then chunk_).
    [[nodiscard]] int readRecords(unsigned char* into, int64_t most, bool values);
    // next() or nextRecords() handed out n records from at_, which lie at `records`.
    void handedOut(const unsigned char* records, int64_t n);
    // Hold::PerChunk, under the chunk's lock: the row after the last record handed out, found
    // again by its RecordId where others have moved it.
    [[nodiscard]] int resumeRow(int64_t* row);
    // Hold::PerChunk, under the chunk's lock: the memo and byte-set values of the chunk's
    // records, ending the chunk early once they pass chunkBytes_.
    [[nodiscard]] int readChunkValues();

    Database& db_;
    Hold hold_;
    size_t chunkBytes_;
    bool started_ = false, locked_ = false;
    int64_t first_ = 0, last_ = 0, count_ = 0;
    int64_t chunkStart_ = 0;  // row of the chunk's first record
    int64_t inChunk_ = 0;     // records in the chunk
    int64_t at_ = 0;          // next row to hand out
    const unsigned char* current_ = nullptr;
    std::vector<unsigned char> chunk_;
    // Hold::PerChunk: records still to hand out; the last one handed out whose RecordId can find
    // it again (0 for none yet) and its row; the memo and byte-set fields and, record by record
    // of the chunk, their values.
    int64_t left_ = 0;
    RecordId anchorId_ = 0;
    int64_t anchorRow_ = -1;
    std::vector<int> auxFields_;
    std::vector<std::string> auxValues_;
};

}  // namespace engine
