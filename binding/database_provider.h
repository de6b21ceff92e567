// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// DatabaseProvider: the provider of kind "数据库提供者" (stored English name "DBProvider") over one
// database file. Each record of the file is one row, in file order (deleted-marked records
// included); each field is one column, except byte-set fields when ByteSetDisplay is 0.
//
// A row is a live record: every cell read and write goes to the file through the engine at once.
// Nothing is cached, so two providers on one file (each window has one) see each other's changes
// at their next read. The file is opened read-write with the sharing mode that denies nothing.
//
// The provider is also a component for binding (BindingTarget): on BINDING without a name it
// attaches itself to every data source of its window whose ProviderName equals its own name
// exactly. Its destructor first detaches every data source that uses it.
//
// How the application drives it:
//   - creation: DatabaseProvider::Create(name, property block, directory); nullptr when the block
//     is refused. The file is opened during creation; a file that cannot be opened (missing,
//     locked, wrong password, damaged) leaves a provider without database: 0 rows, 0 columns,
//     every change refused, nothing shown; lastError() keeps the engine's reason. A missing file
//     is never created here.
//   - FileName is GBK; SetPathResolver maps it to the host path to open (the application maps a
//     drive-letter path to its data directory). Without a resolver the GBK text is converted to
//     UTF-8 as it stands.
//   - Password "?" asks through the PasswordPrompt set with SetPasswordPrompt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "binding/data_source_component.h"
#include "binding/provider.h"
#include "engine/database.h"

namespace binding {

inline constexpr char kDatabaseProviderKindName[] =
    "\xCA\xFD\xBE\xDD\xBF\xE2\xCC\xE1\xB9\xA9\xD5\xDF";  // 数据库提供者
inline constexpr char kDatabaseProviderEnglishName[] = "DBProvider";

struct DatabaseProviderProperties {
    std::string fileName;        // GBK
    int32_t byteSetDisplay = 0;  // 0 byte sets hidden, 1 picture cells, 2 raw-byte cells
    std::string password;        // GBK; "?" asks the user
    bool operator==(const DatabaseProviderProperties&) const = default;
};

// Property block, little-endian:
//
//   OFFSET  SIZE  DESCRIPTION
//        0     4  version (u32): 0, 1 or 2, written as 2
//        4     4  ByteSetDisplay (i32)
//        8 4 + n  FileName: u32 byte length n, then n GBK bytes without terminator
//     then 4 + p  Password: u32 length p and its bytes; present only in version 2
//
// An empty block leaves the defaults. False for a version above 2 or a block that ends early.
[[nodiscard]] bool ReadDatabaseProviderBlock(const void* bytes, size_t length,
                                             DatabaseProviderProperties* properties);
std::string WriteDatabaseProviderBlock(const DatabaseProviderProperties& properties);

enum DatabaseProviderProperty : int {
    kPropFileName = 0,
    kPropByteSetDisplay = 1,
    kPropPassword = 2,
};

// Maps a GBK FileName to the host (UTF-8) path to open. Process-wide; empty restores the plain
// conversion.
using PathResolver = std::function<std::string(const std::string& gbkFileName)>;
void SetPathResolver(PathResolver resolver);
// Process-wide prompt for the "?" password; not owned; nullptr makes "?" fail to open.
void SetPasswordPrompt(engine::PasswordPrompt* prompt);

class DatabaseProvider : public Provider, public BindingTarget {
  public:
    // nullptr when the property block is refused.
    static std::unique_ptr<DatabaseProvider> Create(std::string name, const void* block,
                                                    size_t length,
                                                    const ComponentDirectory* directory);
    // Opens the file at once (see Open). metrics: nullptr for GetTextMetrics().
    DatabaseProvider(std::string name, DatabaseProviderProperties properties,
                     const ComponentDirectory* directory, TextMetrics* metrics = nullptr);
    ~DatabaseProvider() override;

    const DatabaseProviderProperties& properties() const { return properties_; }
    std::string PropertyBlock() const { return WriteDatabaseProviderBlock(properties_); }
    // Run-time changes: store (ByteSetDisplay limited to 0..2), open again, then TableChanged/
    // Reset to the first data source of the window that uses this provider.
    void SetFileName(std::string fileName);
    void SetByteSetDisplay(int32_t value);
    void SetPassword(std::string password);
    [[nodiscard]] bool SetProperty(int index, const std::string& text, int64_t number);
    bool GetProperty(int index, std::string* text, int64_t* number) const;

    bool HasDatabase() const { return database_ != nullptr; }
    engine::Database* database() { return database_.get(); }
    // The field behind each column.
    const std::vector<int32_t>& ColumnFields() const { return columnField_; }

    // Close, then open FileName as configured. False when there is no database afterwards;
    // lastError() then says why.
    [[nodiscard]] bool Open();

    // The engine's code from the provider's last call into it (opening the file, reading or
    // writing a cell, counting, appending, deleting): 0 when that call succeeded. Open without a
    // FileName asks the engine nothing and leaves 0.
    int lastError() const { return lastError_; }

    // How long, in milliseconds, each write (appended rows, cell writes, deletions, a reset) waits
    // for a lock that another opener holds; 0, the default, gives up at once. The engine's lock
    // wait is process-wide, so the write raises it for its own duration and puts it back; a
    // longer wait already in force is left alone.
    void SetWriteLockWait(int milliseconds) { writeLockWait_ = milliseconds; }
    int writeLockWait() const { return writeLockWait_; }

    // Provider
    [[nodiscard]] bool ResetTable(int rows, int columns) override;
    // The file's count; while another opener holds the count's lock, the count read last (see
    // database_provider.cpp), so that a paint never waits for a writer.
    int RowCount() override;
    int RowHeight(int row) override;
    int ColumnCount() override;
    int ColumnWidth(int column) override;
    int FixedRowCount() override { return fixedRows_; }
    int FixedColumnCount() override { return fixedColumns_; }
    bool GetCell(grid::Cell* cell, int row, int column, bool withData) override;
    void SetRowHeights(int, int, int) override {}
    void SetColumnWidths(int first, int count, int width) override;
    [[nodiscard]] bool SetCell(int row, int column, const grid::Cell& cell) override;
    void SetCellFlags(int, int, uint32_t) override {}
    void SetCellTextColor(int, int, uint32_t) override {}
    void SetCellBackColor(int, int, uint32_t) override {}
    void SetCellFontHeight(int, int, int32_t) override {}
    void SetCellMargin(int, int, int32_t) override {}
    void SetCellAlign(int, int, uint32_t) override {}
    void SetCellDataType(int, int, uint32_t) override {}
    [[nodiscard]] bool SetCellText(int row, int column, std::string_view text) override;
    // The RecordId this provider last saw at the row (a cell of it read, or appended here).
    int64_t RowIdentity(int row) override;
    [[nodiscard]] bool SetCellTextOf(int64_t identity, int row, int column,
                                     std::string_view text) override;
    [[nodiscard]] bool SetCellBytes(int row, int column, const void* data, size_t length) override;
    std::string ColumnName(int column) override;
    void Close() override;
    void SetFixedRowCount(int n) override { fixedRows_ = n; }
    void SetFixedColumnCount(int n) override { fixedColumns_ = n; }
    // The engine refuses to read a record beyond the file's end, so a read needs no RowCount
    // (a locked header read) first. A row between the record count and the file's end exists
    // only while another opener's append is under way (its all-zero record, a moment before the
    // count includes it) or after a crash inside an append.
    bool ValidatesRowsOnRead() override { return true; }
    // In chunks of records, each read under one lock, not a locked read per cell.
    [[nodiscard]] bool ReadRowTexts(int first, int count, std::vector<std::string>* texts) override;
    // By the column's field type and size (FieldTakesText).
    [[nodiscard]] bool TakesText(int column, std::string_view text, std::string* stored,
                                 TextRefusal* why) override;
    // Reads the RecordIds below `from` in chunks, each under one lock, until it meets the record
    // or one appended before it (identifiers grow in file order).
    int FindRow(int64_t identity, int from, int* nearest) override;
    // The copy of a selection, read the same way: each record whole as at one moment, and no
    // writer of another process kept waiting for longer than one chunk.
    [[nodiscard]] bool WriteBlock(int row, int column, int rowCount, int columnCount,
                                  std::string* out) override;
    // A write goes to the record the row was last seen holding, or by row number to a record
    // that exists in the file (see WriteField); a row past the file's end is refused there.
    bool ValidatesRowsOnWrite() override { return true; }
    [[nodiscard]] bool InsertRows(int at, int count) override;
    // A pasted block is one engine operation under the database lock: its appended rows and all
    // its cells land together, or none of them does.
    [[nodiscard]] bool BeginBlockWrite() override;
    [[nodiscard]] bool EndBlockWrite(bool whole) override;
    [[nodiscard]] bool InsertRowsCounted(int at, int count, int rows) override;
    [[nodiscard]] bool AppendRows(int count, int* at) override;
    // One append of the whole record (Database::appendRecordWith): a kill or a power cut leaves
    // it whole or absent, and no other opener ever sees it blank or half filled.
    [[nodiscard]] bool AppendRowTexts(const std::vector<std::string>& texts, int* at) override;
    [[nodiscard]] bool InsertColumns(int, int) override { return false; }
    bool GrowsColumns() override { return false; }
    [[nodiscard]] bool DeleteRows(int first, int count) override;
    [[nodiscard]] bool DeleteColumns(int, int) override { return false; }

    // BindingTarget
    const std::string& ComponentName() const override { return name_; }
    void OnBinding(const std::string* name) override;
    Provider* AsProvider() override { return this; }

  private:
    const engine::FieldDescriptor* FieldOf(int column) const;
    // The cell GetCell gives for field: its flags and, withData, the value in value_.
    void FillCell(grid::Cell* cell, const engine::FieldDescriptor& field, bool withData);
    void AfterPropertyChange();
    // Keeps the code of an engine call as lastError() and returns it.
    [[nodiscard]] int Engine(int code) { return lastError_ = code; }
    // Rows are numbers that another opener's delete shifts and another opener's append extends,
    // so each write goes to a record by its RecordId where the provider knows it (see WriteField).
    void Remember(int row, engine::RecordId id);
    void Forget();
    [[nodiscard]] bool WriteField(int row, int column, const void* data, size_t length,
                                  engine::RecordId identity = 0);

    std::string name_;
    DatabaseProviderProperties properties_;
    const ComponentDirectory* directory_;
    TextMetrics* metrics_;
    std::unique_ptr<engine::Database> database_;
    int fixedRows_ = 0;
    int fixedColumns_ = 0;
    std::vector<int32_t> columnWidths_;
    std::vector<int32_t> columnField_;
    std::string value_;  // read buffer, kept to spare an allocation per cell
    int lastError_ = 0;
    int writeLockWait_ = 0;
    // The RecordId of each row as this provider last saw it: appended, or read for a cell.
    std::unordered_map<int, engine::RecordId> seen_;
    // The last record this provider appended, 0 for none (see RowCount).
    engine::RecordId appended_ = 0;
    // The count RowCount read last, -1 for none.
    int knownCount_ = -1;
};

}  // namespace binding
