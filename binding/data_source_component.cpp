// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "binding/data_source_component.h"

#include <climits>

#include "engine/byte_order.h"
#include "text/gbk.h"

namespace binding {

namespace le = engine::le;

namespace {
// 1-based handler numbers to 0-based ones; INT_MIN has no predecessor and is no row anyway.
int ZeroBased(int n) {
    return n == INT_MIN ? -1 : n - 1;
}
}  // namespace

BindingTarget* FindComponentByName(const ComponentDirectory* directory, std::string_view name) {
    if (!directory || name.empty()) return nullptr;
    // The first match in directory order wins, so a later component with the same name is never
    // returned.
    for (BindingTarget* target : directory->Components())
        if (target && platform::gbk::equalsNoCase(target->ComponentName(), name)) return target;
    return nullptr;
}

bool ReadDataSourceBlock(const void* bytes, size_t length, DataSourceProperties* properties) {
    DataSourceProperties p;
    // Tested before the pointer, so a null pointer with length 0 is accepted and gives the
    // defaults.
    if (length == 0) {
        *properties = p;
        return true;
    }
    const auto* b = static_cast<const unsigned char*>(bytes);
    if (!b || length < 4) return false;
    if (le::getU32(b) > 1) return false;
    if (length < 20) return false;
    p.readOnly = le::getU32(b + 4) == 1;
    p.allowDelete = le::getU32(b + 8) == 1;
    p.allowAppend = le::getU32(b + 12) == 1;
    const uint32_t n = le::getU32(b + 16);
    // The subtraction cannot wrap because length is at least 20 here. With a 25-byte block 5 bytes
    // remain: n = 5 is accepted, n = 6 is refused, and with n = 3 the last two bytes are ignored.
    // The caller's properties are still untouched on refusal.
    if (n > length - 20) return false;
    p.providerName.assign(reinterpret_cast<const char*>(b + 20), n);
    *properties = std::move(p);
    return true;
}

std::string WriteDataSourceBlock(const DataSourceProperties& properties) {
    std::string out;
    // The field order must mirror ReadDataSourceBlock, delete before append. A three-byte provider
    // name gives a block of 23 bytes.
    le::appendU32(&out, 1);
    le::appendU32(&out, properties.readOnly ? 1 : 0);
    le::appendU32(&out, properties.allowDelete ? 1 : 0);
    le::appendU32(&out, properties.allowAppend ? 1 : 0);
    le::appendU32(&out, static_cast<uint32_t>(properties.providerName.size()));
    out += properties.providerName;
    return out;
}

std::unique_ptr<DataSourceComponent> DataSourceComponent::Create(
    std::string name, const void* block, size_t length, const ComponentDirectory* directory,
    DataSourceHost* host) {
    DataSourceProperties properties;
    if (!ReadDataSourceBlock(block, length, &properties)) return nullptr;
    return std::make_unique<DataSourceComponent>(std::move(name), std::move(properties), directory,
                                                 host);
}

DataSourceComponent::DataSourceComponent(std::string name, DataSourceProperties properties,
                                         const ComponentDirectory* directory, DataSourceHost* host)
    : name_(std::move(name)),
      properties_(std::move(properties)),
      directory_(directory),
      host_(host) {
    // Runs after all members are built, source_ included. The host is therefore called back before
    // the creator holds a pointer to this component.
    ApplyFlagsAndButtons();
}

DataSourceComponent::~DataSourceComponent() = default;

void DataSourceComponent::ApplyFlagsAndButtons() {
    const uint32_t flags = source_.Flags();
    // Changes just the read-only bit and carries the source's other flags over.
    source_.SetFlags(properties_.readOnly ? (flags | kReadOnlyFlag) : (flags & ~kReadOnlyFlag));
    // Read-only turns both buttons off whatever the two allow settings say; those settings are
    // kept and count again once read-only is cleared.
    if (host_) host_->NavigatorStateChanged(AppendEnabled(), DeleteEnabled());
}

void DataSourceComponent::SetProviderName(std::string name) {
    properties_.providerName = std::move(name);
    Bind();
}

void DataSourceComponent::SetReadOnly(bool on) {
    properties_.readOnly = on;
    ApplyFlagsAndButtons();
}

void DataSourceComponent::SetAllowAppend(bool on) {
    properties_.allowAppend = on;
    ApplyFlagsAndButtons();
}

void DataSourceComponent::SetAllowDelete(bool on) {
    properties_.allowDelete = on;
    ApplyFlagsAndButtons();
}

bool DataSourceComponent::SetProperty(int index, const std::string& text, int64_t number) {
    switch (index) {
        case kPropProviderName:
            SetProviderName(text);
            return true;
        case kPropReadOnly:
            SetReadOnly(number != 0);
            return true;
        case kPropAllowAppend:
            SetAllowAppend(number != 0);
            return true;
        case kPropAllowDelete:
            SetAllowDelete(number != 0);
            return true;
        default:
            return false;
    }
}

bool DataSourceComponent::GetProperty(int index, std::string* text, int64_t* number) const {
    switch (index) {
        case kPropProviderName:
            // A null output pointer is skipped and the index still counts as known. The output
            // that does not fit the property's kind is left unwritten.
            if (text) *text = properties_.providerName;
            return true;
        case kPropReadOnly:
            if (number) *number = properties_.readOnly;
            return true;
        case kPropAllowAppend:
            if (number) *number = properties_.allowAppend;
            return true;
        case kPropAllowDelete:
            if (number) *number = properties_.allowDelete;
            return true;
        default:
            return false;
    }
}

void DataSourceComponent::Bind() {
    BindingTarget* target = FindComponentByName(directory_, properties_.providerName);
    // An unknown name, or a first match that is not a provider, sets a null provider, so the
    // previous one does not stay attached.
    source_.SetProvider(target ? target->AsProvider() : nullptr);
}

void DataSourceComponent::OnBinding(const std::string* name) {
    // Named messages are announcements like the one sent below. Ignoring them keeps one data
    // source's announcement from setting off another.
    if (name) return;
    // Must come before the announcement, so that views re-attaching to this source find its
    // provider already set. It also runs for a component without a name, which then announces
    // nothing.
    Bind();
    if (name_.empty() || !directory_) return;
    // Views bound to this data source by name re-attach on this message.
    const std::string self = name_;
    for (BindingTarget* target : directory_->Components())
        if (target) target->OnBinding(&self);
}

int DataSourceComponent::AppendRowsCommand(int count) {
    return source_.AppendRows(count);
}

int DataSourceComponent::AppendRowTextsCommand(const std::vector<std::string>& texts) {
    return source_.AppendRowTexts(texts);
}

int DataSourceComponent::RowCountCommand() const {
    return source_.RowCount();
}

int DataSourceComponent::SetCellTextCommand(int row, int column, std::string_view text) {
    // Cell (1, 1) becomes (0, 0), and a 0 becomes -1. The other commands shift positions the same
    // way but pass counts unchanged.
    return source_.SetCellText(ZeroBased(row), ZeroBased(column), text);
}

int DataSourceComponent::DeleteRowsCommand(int row, int count) {
    return source_.DeleteRows(ZeroBased(row), count);
}

int DataSourceComponent::InsertRowsCommand(int row, int count) {
    return source_.InsertRows(ZeroBased(row), count);
}

int DataSourceComponent::InsertColumnsCommand(int column, int count) {
    return source_.InsertColumns(ZeroBased(column), count);
}

int DataSourceComponent::DeleteColumnsCommand(int column, int count) {
    return source_.DeleteColumns(ZeroBased(column), count);
}

void DataSourceComponent::Navigate(int command) {
    auto moveTo = [&](int row) {
        // RowNavigated is raised only if the source reports success. Rows are not range-checked
        // here: "previous" on row 0 and "last" on an empty source both ask for -1.
        if (source_.SetCurrentRow(row, false) && host_) host_->RaiseEvent(kRowNavigated);
    };
    const int current = source_.CurrentRow();
    switch (command) {
        case kNavFirst:
            moveTo(0);
            break;
        case kNavPrevious:
            moveTo(current - 1);
            break;
        case kNavNext:
            // Adding 1 to INT_MAX would overflow a signed int, which is undefined behaviour.
            moveTo(current == INT_MAX ? current : current + 1);
            break;
        case kNavLast:
            moveTo(source_.RowCount() - 1);
            break;
        case kNavAppend: {
            if (!AppendEnabled()) return;
            // Read before the insert, so n is both the insert position and the new row's index:
            // with 5 rows, the new one is row 5.
            const int n = source_.RowCount();
            if (source_.InsertRows(n, 1)) {
                source_.SetCurrentRow(n, true);
                if (host_) host_->RaiseEvent(kRecordAppended);
            } else if (host_) {
                host_->ShowMessage(kAppendFailedText);
            }
            break;
        }
        case kNavDelete: {
            if (!DeleteEnabled()) return;
            if (source_.DeleteRows(current, 1)) {
                // Selects the same index again, as the following row moves up into it: after
                // deleting row 2, the former row 3 is row 2. Bypassing moveTo means RecordDeleted
                // is raised here without RowNavigated.
                source_.SetCurrentRow(current, true);
                if (host_) host_->RaiseEvent(kRecordDeleted);
            } else if (host_) {
                host_->ShowMessage(kDeleteFailedText);
            }
            break;
        }
        default:
            break;
    }
}

}  // namespace binding
