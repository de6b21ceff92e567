// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Whether an index file is up to date with its register, known without reading either whole.
//
// Beside each index file NAME.znx lies NAME.zns, a short text that zdb writes whenever it has
// brought the index up to date (index create and rebuild, and every change made with --index
// NAME while the index was up to date): the state the data file, the auxiliary file and the
// index file then had (inode, length, time of last change) and the record count and next
// RecordId. Any later change of the register that leaves the index behind (the program, zdb
// without --index, another tool) changes the data or auxiliary file's time, so the recorded
// state no longer matches and whatever reads the index says it may be out of date. No side file,
// or one that cannot be read, counts as out of date.
//
// The state is read and written with the database lock held, in the same hold as the change, so
// no other writer comes between them. A write within the same tick of the file system's clock
// would leave a file's time unchanged, so the writer of the side file lets the file system's
// clock pass the newest recorded time before it lets the lock go (a few milliseconds at most).
// A crash before the side file is replaced leaves the old state, which no longer matches: out of
// date, never the other way round.
#pragma once

#include <string>
#include <vector>

#include "engine/database.h"

namespace tools {

struct IndexState {
    bool current = false;   // the recorded state is the files' state now
    bool recorded = false;  // a side file with a state was found
};

// The side file of the index file at indexPath.
std::string indexStatePath(const std::string& indexPath);

// The state of index i (of db.indexes()) against the files now. Call it with the database lock
// held.
[[nodiscard]] int readIndexState(engine::Database& db, int i, IndexState* state);

// Records that the index file at indexPath is up to date with db's files as they are now. Call it
// with the database lock held. kIndexUpdateFailed when the side file cannot be written (the index
// then counts as out of date).
[[nodiscard]] int recordIndexState(engine::Database& db, const std::string& indexPath);

// Why index i is not known to be up to date, and how to mend it.
std::string staleMessage(engine::Database& db, int i, const IndexState& state);

// Whether each index open with db is up to date, read under the database lock: false when one
// is not known to be (or the state cannot be read). With `warn`, says so on stderr for each.
bool indexesCurrent(engine::Database& db, bool warn);

// Keeps the side files of the indexes open with db for a change made through them: begin() takes
// the database lock and notes which indexes are up to date; commit(), after the change went
// through whole, records the new state of those (all of them when the change rebuilt every
// index), lets the lock go and says which were out of date before and still are. Without
// commit(), the lock goes, a failed change is put back and only the side files of indexes
// that were up to date are written again (the files are as they were). With no index open it does
// nothing.
class IndexUpkeep {
  public:
    explicit IndexUpkeep(engine::Database& db, bool rebuilt = false) : db_(db), rebuilt_(rebuilt) {}
    ~IndexUpkeep();
    IndexUpkeep(const IndexUpkeep&) = delete;
    IndexUpkeep& operator=(const IndexUpkeep&) = delete;

    [[nodiscard]] int begin();
    // The change lands first, as one operation with everything made under the lock (or, when
    // any part of it failed or it cannot be made to land, is put back: that failure is
    // returned, and no state is recorded). A failure to record a state (the change itself
    // stands, the index counts as out of date) is said on stderr.
    [[nodiscard]] int commit();
    // Lets the lock go without commit() (the destructor does the same): a change made under it
    // that failed is put back now, and the side files of the indexes that were up to date say
    // so again. The failure of the change, if any.
    [[nodiscard]] int release();

  private:
    engine::Database& db_;
    bool rebuilt_;
    bool locked_ = false;
    std::vector<IndexState> before_;
};

}  // namespace tools
