// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "binding/database_provider.h"

#include <algorithm>

#include "cell/cell.h"
#include "cell/cell_block.h"
#include "conversions/field_check.h"
#include "conversions/field_text.h"
#include "engine/byte_order.h"
#include "engine/errors.h"
#include "engine/file.h"
#include "engine/record_cursor.h"
#include "text/text.h"

namespace binding {

using engine::FieldType;
using grid::Cell;
namespace le = engine::le;

namespace {
PathResolver& Resolver() {
    static PathResolver resolver;
    return resolver;
}
engine::PasswordPrompt* gPrompt = nullptr;

// Cell flags a column adds for its field type: the value type bits for Byte..DateTime, and for
// byte sets a picture (fit without enlarging) or raw-byte cell.
uint32_t TypeFlags(FieldType type, int byteSetDisplay) {
    // A cell's value types share their codes with the field types Byte to DateTime.
    if (type >= FieldType::Byte && type <= FieldType::DateTime)
        return grid::DataTypeFlags(static_cast<int>(type));
    if (type == FieldType::ByteSet) {
        if (byteSetDisplay == 1) return grid::kPictureData | grid::kAlignFitNoEnlarge;
        if (byteSetDisplay == 2) return grid::kBinaryData;
    }
    return 0;
}

// Width of a column of this field type in characters of the default font.
int WidthInCharacters(const engine::FieldDescriptor& field) {
    switch (field.type) {
        case FieldType::Byte:
            return 4;
        case FieldType::Short:
            return 7;
        case FieldType::Int:
            return 11;
        case FieldType::Long:
            return 16;
        case FieldType::Float:
            return 10;
        case FieldType::Double:
            return 16;
        case FieldType::Bool:
            return 3;
        case FieldType::DateTime:
            return 26;
        case FieldType::Unsigned32:
            return 4;
        case FieldType::Text:
            return field.size;
        case FieldType::ByteSet:
            return 4;
        case FieldType::Memo:
            return 40;
    }
    return 4;
}

int32_t ClampByteSetDisplay(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, 0, 2));
}

bool ReadText(const unsigned char* b, size_t length, size_t* pos, std::string* out) {
    if (length - *pos < 4) return false;
    const uint32_t n = le::getU32(b + *pos);
    *pos += 4;
    if (n > length - *pos) return false;
    out->assign(reinterpret_cast<const char*>(b + *pos), n);
    *pos += n;
    return true;
}

}  // namespace

void SetPathResolver(PathResolver resolver) {
    Resolver() = std::move(resolver);
}
void SetPasswordPrompt(engine::PasswordPrompt* prompt) {
    gPrompt = prompt;
}

bool ReadDatabaseProviderBlock(const void* bytes, size_t length,
                               DatabaseProviderProperties* properties) {
    DatabaseProviderProperties p;
    if (length == 0) {
        *properties = p;
        return true;
    }
    const auto* b = static_cast<const unsigned char*>(bytes);
    if (!b || length < 8) return false;
    const uint32_t version = le::getU32(b);
    if (version > 2) return false;
    p.byteSetDisplay = ClampByteSetDisplay(le::get32(b + 4));
    size_t pos = 8;
    if (!ReadText(b, length, &pos, &p.fileName)) return false;
    if (version == 2 && !ReadText(b, length, &pos, &p.password)) return false;
    *properties = std::move(p);
    return true;
}

std::string WriteDatabaseProviderBlock(const DatabaseProviderProperties& properties) {
    std::string out;
    le::appendU32(&out, 2);
    le::appendU32(&out, static_cast<uint32_t>(properties.byteSetDisplay));
    le::appendU32(&out, static_cast<uint32_t>(properties.fileName.size()));
    out += properties.fileName;
    le::appendU32(&out, static_cast<uint32_t>(properties.password.size()));
    out += properties.password;
    return out;
}

std::unique_ptr<DatabaseProvider> DatabaseProvider::Create(std::string name, const void* block,
                                                           size_t length,
                                                           const ComponentDirectory* directory) {
    DatabaseProviderProperties properties;
    if (!ReadDatabaseProviderBlock(block, length, &properties)) return nullptr;
    return std::make_unique<DatabaseProvider>(std::move(name), std::move(properties), directory);
}

DatabaseProvider::DatabaseProvider(std::string name, DatabaseProviderProperties properties,
                                   const ComponentDirectory* directory, TextMetrics* metrics)
    : Provider(metrics),
      name_(std::move(name)),
      properties_(std::move(properties)),
      directory_(directory),
      metrics_(metrics) {
    properties_.byteSetDisplay = ClampByteSetDisplay(properties_.byteSetDisplay);
    // A file that cannot be opened leaves a provider without database; lastError() says why.
    (void)Open();
}

DatabaseProvider::~DatabaseProvider() {
    DetachDataSources();
    Close();
}

void DatabaseProvider::Close() {
    database_.reset();
    Forget();
    fixedRows_ = fixedColumns_ = 0;
    columnWidths_.clear();
    columnField_.clear();
}

bool DatabaseProvider::Open() {
    Close();
    lastError_ = 0;
    if (properties_.fileName.empty()) return false;
    engine::OpenOptions options;
    options.path =
        Resolver() ? Resolver()(properties_.fileName) : platform::gbkToUtf8(properties_.fileName);
    options.password = properties_.password;
    options.readOnly = false;
    options.shareMode = engine::ShareMode::DenyNone;
    auto database = std::make_unique<engine::Database>();
    int opened = database->open(options, gPrompt);
    // A file the user may read but not write still shows its records: opened for reading, every
    // write to it is refused by the engine.
    if (opened == engine::kAccessDenied) {
        options.readOnly = true;
        opened = database->open(options, gPrompt);
    }
    if (Engine(opened) != 0) return false;
    database_ = std::move(database);

    const int w = MeasureDefaultSizes(metrics_ ? *metrics_ : GetTextMetrics()).charWidth;
    const int fields = database_->fieldCount();
    for (int i = 0; i < fields; ++i) {
        const engine::FieldDescriptor* field = database_->fieldDescriptor(i);
        if (!field) continue;
        if (field->type == FieldType::ByteSet && properties_.byteSetDisplay == 0) continue;
        int chars = std::max(WidthInCharacters(*field), static_cast<int>(field->name.size()) + 1);
        chars = std::min(chars, 100);
        columnField_.push_back(i);
        columnWidths_.push_back(w * chars + 27);
    }
    return true;
}

const engine::FieldDescriptor* DatabaseProvider::FieldOf(int column) const {
    if (!database_ || column < 0 || column >= static_cast<int>(columnField_.size())) return nullptr;
    return database_->fieldDescriptor(columnField_[column]);
}

void DatabaseProvider::AfterPropertyChange() {
    (void)Open();  // without a database afterwards the table is empty; lastError() says why
    // The first data source of the window that uses this provider hears that everything changed.
    DataSource* first = nullptr;
    if (directory_) {
        for (BindingTarget* target : directory_->Components()) {
            DataSourceComponent* d = target ? target->AsDataSourceComponent() : nullptr;
            if (d && d->source().provider() == this) {
                first = &d->source();
                break;
            }
        }
    } else if (!AttachedDataSources().empty()) {
        first = AttachedDataSources().front();
    }
    if (first) first->NotifyReset();
}

void DatabaseProvider::SetFileName(std::string fileName) {
    properties_.fileName = std::move(fileName);
    AfterPropertyChange();
}

void DatabaseProvider::SetByteSetDisplay(int32_t value) {
    properties_.byteSetDisplay = ClampByteSetDisplay(value);
    AfterPropertyChange();
}

void DatabaseProvider::SetPassword(std::string password) {
    properties_.password = std::move(password);
    AfterPropertyChange();
}

bool DatabaseProvider::SetProperty(int index, const std::string& text, int64_t number) {
    switch (index) {
        case kPropFileName:
            SetFileName(text);
            return true;
        case kPropByteSetDisplay:
            SetByteSetDisplay(ClampByteSetDisplay(number));
            return true;
        case kPropPassword:
            SetPassword(text);
            return true;
        default:
            return false;
    }
}

bool DatabaseProvider::GetProperty(int index, std::string* text, int64_t* number) const {
    switch (index) {
        case kPropFileName:
            if (text) *text = properties_.fileName;
            return true;
        case kPropByteSetDisplay:
            if (number) *number = properties_.byteSetDisplay;
            return true;
        case kPropPassword:
            if (text) *text = properties_.password;
            return true;
        default:
            return false;
    }
}

bool DatabaseProvider::ResetTable(int rows, int columns) {
    if (!database_ || columns != ColumnCount() || rows < 0) return false;
    const engine::ScopedLockWait wait(writeLockWait_);
    Forget();
    if (Engine(database_->emptyDatabase()) != 0) return false;
    int at = 0;
    if (rows > 0 && !AppendRows(rows, &at)) return false;
    fixedRows_ = fixedColumns_ = 0;
    std::fill(columnWidths_.begin(), columnWidths_.end(), DefaultColumnWidth());
    return true;
}

int DatabaseProvider::RowCount() {
    int count = 0;
    if (!database_) return 0;
    // Views ask for the count at every paint, in the window's own thread: while another opener
    // holds the count's lock (a writer's long operation), the count read last stands instead of
    // a wait, and the window's look at the file later reads the table again. Without a count
    // read before, it waits as every count does.
    const int now = database_->recordCountNow(&count);
    const bool taken = now == engine::kLockViolation || now == engine::kSharingViolation ||
                       now == engine::kLockFailed;
    if (taken && knownCount_ >= 0) return knownCount_;
    if (Engine(taken ? database_->recordCount(&count) : now) != 0) return 0;
    knownCount_ = count;
    // A routine may add a record by appending a row and then writing "the last row" of a count
    // read after the append. Another opener's append since ours makes that row its record, and a
    // delete before ours moves ours up: so after an append of this provider, the last row of a
    // count stands for the record it appended, until a read of that row shows what it holds.
    if (appended_ != 0 && count > 0) Remember(count - 1, appended_);
    return count;
}

int DatabaseProvider::RowHeight(int) {
    return DefaultRowHeight();
}

int DatabaseProvider::ColumnCount() {
    return static_cast<int>(columnField_.size());
}

int DatabaseProvider::ColumnWidth(int column) {
    if (column < 0 || column >= ColumnCount()) return 0;
    return columnWidths_[column];
}

void DatabaseProvider::SetColumnWidths(int first, int count, int width) {
    const int64_t end = int64_t(first) + count;
    for (int c = std::max(first, 0); c < ColumnCount() && c < end; ++c)
        columnWidths_[c] = width;
}

std::string DatabaseProvider::ColumnName(int column) {
    const engine::FieldDescriptor* field = FieldOf(column);
    return field ? field->name : std::string();
}

bool DatabaseProvider::GetCell(Cell* cell, int row, int column, bool withData) {
    const engine::FieldDescriptor* field = FieldOf(column);
    if (!field || !cell) return false;
    if (withData) {
        if (row < 0) return false;
        database_->currentRecord = row;
        engine::RecordId id = 0;
        // Read before touching the caller's cell: on failure it stays as it was.
        if (Engine(database_->readField(columnField_[column], &value_, &id)) != 0) return false;
        Remember(row, id);
    }
    FillCell(cell, *field, withData);
    return true;
}

void DatabaseProvider::FillCell(Cell* cell, const engine::FieldDescriptor& field, bool withData) {
    cell->Initialise();
    cell->flags = grid::kDefaultFlags | TypeFlags(field.type, properties_.byteSetDisplay);
    if (!withData) return;
    if (field.type == FieldType::ByteSet)
        cell->SetBytes(value_.data(), value_.size());
    else if (FieldHasText(field.type))
        cell->SetNormalisedText(FieldValueText(field.type, value_));  // already in cell form
}

bool DatabaseProvider::WriteBlock(int row, int column, int rowCount, int columnCount,
                                  std::string* out) {
    if (!database_ || row < 0 || column < 0 || rowCount < 0 || columnCount < 0 ||
        int64_t(column) + columnCount > ColumnCount())
        return Provider::WriteBlock(row, column, rowCount, columnCount, out);
    grid::CellBlockWriter writer(rowCount, columnCount);
    engine::RecordCursor cursor(*database_, engine::RecordCursor::Hold::PerChunk);
    if (Engine(cursor.start(row, int64_t(row) + rowCount)) != 0) return false;
    Cell cell;
    for (int i = 0; i < rowCount; ++i) {
        const unsigned char* record = nullptr;
        int64_t at = 0;
        if (Engine(cursor.next(&record, &at)) != 0) return false;
        // The table ended before the rectangle: as GetCell's read past the end.
        if (!record) return Engine(engine::kSeekFailed) == 0;
        Remember(int(at), le::get32(record));
        for (int j = 0; j < columnCount; ++j) {
            const int c = column + j;
            if (Engine(cursor.fieldValue(columnField_[c], &value_)) != 0) return false;
            FillCell(&cell, *FieldOf(c), true);
            writer.Append(cell);
        }
    }
    if (Engine(cursor.finish()) != 0) return false;
    *out = writer.Take();
    return true;
}

bool DatabaseProvider::SetCellText(int row, int column, std::string_view text) {
    const engine::FieldDescriptor* field = FieldOf(column);
    if (!field) return false;
    std::string value;
    if (!FieldValueFromText(field->type, text, &value)) return false;
    return WriteField(row, column, value.data(), value.size());
}

int64_t DatabaseProvider::RowIdentity(int row) {
    const auto known = seen_.find(row);
    return known == seen_.end() ? 0 : known->second;
}

bool DatabaseProvider::SetCellTextOf(int64_t identity, int row, int column, std::string_view text) {
    if (identity <= 0 || identity > INT32_MAX) return SetCellText(row, column, text);
    const engine::FieldDescriptor* field = FieldOf(column);
    if (!field) return false;
    std::string value;
    if (!FieldValueFromText(field->type, text, &value)) return false;
    return WriteField(row, column, value.data(), value.size(), engine::RecordId(identity));
}

bool DatabaseProvider::SetCellBytes(int row, int column, const void* data, size_t length) {
    const engine::FieldDescriptor* field = FieldOf(column);
    if (!field || field->type != FieldType::ByteSet) return false;
    if (!data) length = 0;
    return WriteField(row, column, data, length);
}

// A row this provider has seen is written only in the record it saw there: where another opener
// has moved that record, the engine finds it again by its RecordId; where it is gone the write is
// refused with kNoSuchRecord (lastError), and nothing is written. A row never seen (no cell of it
// read, not appended here) is written by its number. identity, when not 0, names the record
// instead of what was last seen at the row.
bool DatabaseProvider::WriteField(int row, int column, const void* data, size_t length,
                                  engine::RecordId identity) {
    const int field = columnField_[column];
    database_->currentRecord = row;
    const engine::ScopedLockWait wait(writeLockWait_);
    const auto known = seen_.find(row);
    if (identity == 0 && known == seen_.end())
        return Engine(database_->writeField(field, data, length)) == 0;
    const engine::RecordId id = identity ? identity : known->second;
    const int rc = Engine(database_->writeFieldOf(id, field, data, length));
    const bool wasSeenHere = known != seen_.end() && known->second == id;
    if (rc == 0 && database_->currentRecord != row) {
        if (wasSeenHere) seen_.erase(known);
        Remember(database_->currentRecord, id);
    } else if (rc == engine::kNoSuchRecord && wasSeenHere) {
        seen_.erase(known);
    }
    return rc == 0;
}

void DatabaseProvider::Remember(int row, engine::RecordId id) {
    // A record marked deleted has no identifier of its own (blank marked records share -1).
    if (id <= 0) {
        seen_.erase(row);
        return;
    }
    // Bounded: a whole-table read must not grow it without end; a view reads the rows it shows
    // again before they are edited.
    if (seen_.size() >= 65536) seen_.clear();
    seen_[row] = id;
}

bool DatabaseProvider::BeginBlockWrite() {
    // A read-only file refuses each cell on its own.
    if (!database_ || !database_->isOpen() || database_->readOnly()) return true;
    const engine::ScopedLockWait wait(writeLockWait_);
    return Engine(database_->lockDatabase()) == 0;
}

bool DatabaseProvider::EndBlockWrite(bool whole) {
    if (!database_ || !database_->isOpen() || database_->readOnly()) return whole;
    // A block that did not go in whole is taken back, the rows it appended with it.
    const int failure = whole ? 0 : lastError_ ? lastError_ : engine::kFieldWriteFailed;
    const int rc = database_->unlockDatabaseAfter(failure);
    if (rc != 0) {
        Forget();
        if (whole) lastError_ = rc;
    }
    return whole && rc == 0;
}

void DatabaseProvider::Forget() {
    seen_.clear();
    appended_ = 0;
    knownCount_ = -1;
}

bool DatabaseProvider::SetCell(int row, int column, const Cell& cell) {
    if (cell.flags & (grid::kPictureData | grid::kBinaryData)) {
        std::string_view bytes = cell.GetBytes();
        return SetCellBytes(row, column, bytes.data(), bytes.size());
    }
    return SetCellText(row, column, cell.GetText());
}

bool DatabaseProvider::InsertRows(int at, int count) {
    return database_ && InsertRowsCounted(at, count, RowCount());
}

bool DatabaseProvider::InsertRowsCounted(int at, int count, int rows) {
    if (!database_ || count < 0 || at != rows) return false;
    int first = 0;
    return AppendRows(count, &first);
}

bool DatabaseProvider::AppendRows(int count, int* at) {
    *at = 0;
    if (!database_ || count < 0) return false;
    const engine::ScopedLockWait wait(writeLockWait_);
    for (int i = 0; i < count; ++i) {
        int row = 0;
        engine::RecordId id = 0;
        if (Engine(database_->appendRecordWith({}, &row, &id)) != 0) return false;
        if (i == 0) *at = row;
        Remember(row, id);
        appended_ = id;
    }
    return true;
}

bool DatabaseProvider::AppendRowTexts(const std::vector<std::string>& texts, int* at) {
    *at = 0;
    if (!database_) return false;
    // Each field's value as a write of its column would store it; a field without a column or
    // text, or whose type takes no text, keeps the value a blank record has.
    std::vector<std::string> values(size_t(database_->fieldCount()));
    for (size_t i = 0; i < values.size(); ++i) {
        const engine::FieldDescriptor* field = database_->fieldDescriptor(int(i));
        if (field && field->type != FieldType::Text && field->type != FieldType::Memo &&
            field->type != FieldType::ByteSet)
            values[i].assign(field->type == FieldType::Bool ? 2 : size_t(field->size), '\0');
    }
    const size_t columns = std::min(texts.size(), columnField_.size());
    for (size_t c = 0; c < columns; ++c) {
        std::string value;
        if (FieldValueFromText(FieldOf(int(c))->type, texts[c], &value))
            values[size_t(columnField_[c])] = std::move(value);
    }
    const engine::ScopedLockWait wait(writeLockWait_);
    int row = 0;
    engine::RecordId id = 0;
    if (Engine(database_->appendRecordWith(values, &row, &id)) != 0) return false;
    *at = row;
    Remember(row, id);
    appended_ = id;
    return true;
}

bool DatabaseProvider::DeleteRows(int first, int count) {
    if (!database_) return false;
    if (count == 0) return true;
    const engine::ScopedLockWait wait(writeLockWait_);
    // The rows after the removed ones now hold other records.
    Forget();
    return Engine(database_->deleteRecords(first, count)) == 0;
}

bool DatabaseProvider::ReadRowTexts(int first, int count, std::vector<std::string>* texts) {
    texts->clear();
    if (!database_ || first < 0 || count <= 0 || columnField_.empty()) return database_ != nullptr;
    // The lock around each chunk only: a search over the whole file never keeps a writer waiting
    // for longer than one chunk's read.
    engine::RecordCursor cursor(*database_, engine::RecordCursor::Hold::PerChunk);
    if (Engine(cursor.start(first, int64_t(first) + count)) != 0) return false;
    texts->reserve(size_t(count) * columnField_.size());
    grid::Cell cell;
    for (;;) {
        const unsigned char* record = nullptr;
        int64_t row = 0;
        if (Engine(cursor.next(&record, &row)) != 0) return false;
        if (!record) break;
        for (size_t c = 0; c < columnField_.size(); ++c) {
            const engine::FieldDescriptor* field = FieldOf(int(c));
            if (Engine(cursor.fieldValue(columnField_[c], &value_)) != 0) return false;
            // The text GetCell's cell would display.
            cell.Initialise();
            if (field->type != FieldType::ByteSet && FieldHasText(field->type))
                cell.SetNormalisedText(FieldValueText(field->type, value_));
            texts->push_back(cell.DisplayText());
        }
    }
    return Engine(cursor.finish()) == 0;
}

bool DatabaseProvider::TakesText(int column, std::string_view text, std::string* stored,
                                 TextRefusal* why) {
    const engine::FieldDescriptor* field = FieldOf(column);
    if (!field) {
        // Nothing to store it in: the write itself refuses.
        *why = TextRefusal();
        *stored = std::string(text);
        return true;
    }
    return FieldTakesText(field->type, field->size, text, stored, why);
}

int DatabaseProvider::FindRow(int64_t identity, int from, int* nearest) {
    *nearest = from;
    int count = 0;
    if (!database_ || identity <= 0 || identity > INT32_MAX ||
        Engine(database_->recordCount(&count)) != 0)
        return from;
    constexpr int kChunk = 256;
    int top = std::min(from, count - 1);
    // Where the search stopped: the row after the last record appended before the one looked for.
    int after = 0;
    while (top >= 0) {
        const int first = std::max(0, top - kChunk + 1);
        engine::RecordCursor cursor(*database_, engine::RecordCursor::Hold::PerChunk);
        std::vector<engine::RecordId> ids;
        if (Engine(cursor.start(first, int64_t(top) + 1)) != 0) return from;
        for (;;) {
            const unsigned char* record = nullptr;
            int64_t row = 0;
            if (Engine(cursor.next(&record, &row)) != 0) return from;
            if (!record) break;
            ids.push_back(engine::RecordId(le::get32(record)));
        }
        if (Engine(cursor.finish()) != 0) return from;
        for (int k = int(ids.size()) - 1; k >= 0; --k) {
            if (ids[size_t(k)] == identity) {
                Remember(first + k, engine::RecordId(identity));
                *nearest = first + k;
                return first + k;
            }
            if (ids[size_t(k)] > 0 && ids[size_t(k)] < identity) {
                after = first + k + 1;
                top = -1;
                break;
            }
        }
        if (top >= 0) top = first - 1;
    }
    *nearest = count > 0 ? std::min(after, count - 1) : 0;
    return -1;
}

void DatabaseProvider::OnBinding(const std::string* name) {
    if (name || name_.empty() || !directory_) return;
    for (BindingTarget* target : directory_->Components()) {
        DataSourceComponent* d = target ? target->AsDataSourceComponent() : nullptr;
        if (d && d->properties().providerName == name_) d->source().SetProvider(this);
    }
}

}  // namespace binding
