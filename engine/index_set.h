// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The index files opened with a database, and the upkeep the record operations call. With no
// index open every call does nothing and returns 0.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace engine {

class Database;
class File;
struct IndexInfo;
struct IndexDefinition;

class IndexSet {
  public:
    IndexSet();
    ~IndexSet();
    IndexSet(IndexSet&&) noexcept;
    IndexSet& operator=(IndexSet&&) noexcept;

    // Opens and checks the named index files for db (the last step of opening before the lock is
    // released). On failure nothing stays open and the code is returned.
    [[nodiscard]] int open(Database& db, const std::vector<std::string>& names);
    void close();
    bool empty() const;
    // True when field is a key field of any open index.
    bool isKeyField(int field) const;

    // Upkeep, called with the record's locks held. oldRecord and newRecord are whole records
    // (recordSize bytes) before and after a field write.
    [[nodiscard]] int afterAppend(Database& db, int record);
    [[nodiscard]] int afterWrite(Database& db, int record, int field, const std::string& oldRecord,
                                 const std::string& newRecord);
    // threads: the threads each index's build makes its keys and sorts on (1: the caller's
    // alone); the index is the same with any number.
    [[nodiscard]] int rebuild(Database& db, int threads = 1);
    [[nodiscard]] int reset(Database& db);

    // The open indexes, in the order they were named.
    int count() const;
    const std::string& path(int i) const;
    const IndexInfo& info(int i) const;
    File& file(int i);
    bool locking() const;
    // Empties index i, then inserts every record's key (marked-deleted records included).
    [[nodiscard]] int rebuildIndex(Database& db, int i, int threads = 1);
    // Empties index i.
    [[nodiscard]] int resetIndex(Database& db, int i);
    // The memory a rebuild's sort of its (key, record) entries may use, 64 MiB unless set: more
    // entries than fit are sorted in runs kept in a temporary file and merged, so a rebuild never
    // needs more and never changes its method with the size of the file.
    static void setSortLimit(size_t bytes);
    // The normalized key of every record for index i, in record order: what a rebuild inserts.
    [[nodiscard]] int recordKeys(Database& db, int i, std::vector<std::string>* keys);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Entries of a key (keySize bytes) and a record, handed out in the order of the key's sortable
// bytes, then the record (entries of equal sortable bytes are to be added in record order, as a
// pass over the records adds them), with the rebuild's sort and within its memory: more
// entries than fit are sorted in runs kept in an unnamed temporary file in `directory` (else in
// /tmp) and merged from there. For a caller that compares an index with its records without
// holding every key in memory.
class EntrySort {
  public:
    EntrySort(int keySize, const std::string& directory);
    ~EntrySort();
    EntrySort(const EntrySort&) = delete;
    EntrySort& operator=(const EntrySort&) = delete;

    // sortable: the keySize bytes the order compares; carried: keySize bytes handed back with
    // the entry.
    [[nodiscard]] int add(const unsigned char* sortable, int32_t record,
                          const unsigned char* carried);
    // Room for the entries expected, up to one run, made at once instead of grown by copies.
    void expect(int64_t entries);
    // After the last add, before the first next.
    [[nodiscard]] int finish();
    // The next entry: its carried bytes and record; *more false after the last one.
    [[nodiscard]] int next(bool* more, const unsigned char** carried, int32_t* record);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Makes the index file at path for def and fills it from db's records, whole or not at all: it is
// built beside path under a name of its own and then takes path's name in one step, so a kill or
// a failure leaves the index that was there (or none) as it was, and no process that has the old
// one open ever sees a half-built one. An index at path is replaced only when `replace`;
// otherwise kCreateFailed with the file failure saying EEXIST. Holds the database lock throughout,
// so the new index matches the records when it appears; with syncWrites() the file and its name
// are durable before it returns. Refuses a definition as createIndexFile does.
// threads as IndexSet::rebuild takes them.
[[nodiscard]] int makeIndexFile(Database& db, const std::string& path, const IndexDefinition& def,
                                bool replace, int threads = 1);

}  // namespace engine
