// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The logic of the data source component (kind "数据源", stored English name "DataSrc"): its four
// properties and their stored block, binding by name to a provider of the same window, the 1-based
// handler-level commands of the program's event routines, and the six navigator commands.
//
// Toolkit-free. The window side (application/) plugs in through three small interfaces:
//
//   ComponentDirectory  the window's components in template order, as BindingTarget objects, so
//                       that components find each other by name. The application's window
//                       implements it; FindComponentByName does the case-insensitive lookup.
//   BindingTarget       what each component of a window is for binding: its name, its reaction
//                       to the BINDING message, and (for the two binding kinds) access to the
//                       data source component or the provider. The application's wrapper of every
//                       kind returns one; for labels, edit boxes and buttons a plain target whose
//                       OnBinding does nothing will do. The grid's target re-attaches its view when
//                       a BINDING carrying its DataSourceName arrives.
//   DataSourceHost      the window's services for this component: the plain message box of the
//                       navigator's failures, the component's events, and the strip's button
//                       states (the Qt navigator strip lives in application/).
//
// How the application drives it:
//   - creation: DataSourceComponent::Create(name, property block, directory, host); nullptr when
//     the block is refused (creation of the component fails);
//   - BINDING (0x806F) without a name: OnBinding(nullptr) on every component, in the order the
//     window chooses; a data source then sends OnBinding(&itsName) to every component in template
//     order;
//   - handler commands: the *Command functions, 1-based, result 1 / 0 (RowCountCommand: the count);
//   - navigator button n (1..6): Navigate(n);
//   - window closing: OnWindowClosing() on each data source before components are destroyed;
//   - properties: the typed setters (index 0 ProviderName, 1 ReadOnly, 2 AllowAppend,
//     3 AllowDelete), or SetProperty / GetProperty by index.
//
// The directory and the host must outlive the component (or be nullptr: then binding finds
// nothing and messages go nowhere).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "binding/data_source.h"
#include "binding/provider.h"

namespace binding {

class DataSourceComponent;

// The private window message by which the components of one window find each other by name.
inline constexpr uint32_t kBindingMessage = 0x806F;

// Kind names (GBK) and stored English names.
inline constexpr char kDataSourceKindName[] = "\xCA\xFD\xBE\xDD\xD4\xB4";  // 数据源
inline constexpr char kDataSourceEnglishName[] = "DataSrc";

// Navigator failure texts (GBK).
inline constexpr char kAppendFailedText[] =
    "\xB2\xE5\xC8\xEB\xD0\xC2\xBC\xC7\xC2\xBC\xCA\xA7\xB0\xDC!";  // 插入新记录失败!
inline constexpr char kDeleteFailedText[] =
    "\xC9\xBE\xB3\xFD\xBC\xC7\xC2\xBC\xCA\xA7\xB0\xDC!";  // 删除记录失败!

class BindingTarget {
  public:
    virtual ~BindingTarget() = default;
    // The component's name within its window (GBK).
    virtual const std::string& ComponentName() const = 0;
    // BINDING: name is nullptr for the message without a name, else the name it carries.
    virtual void OnBinding(const std::string* name) = 0;
    // The data source component behind this target, or nullptr.
    virtual DataSourceComponent* AsDataSourceComponent() { return nullptr; }
    // The provider behind this target (a provider component), or nullptr.
    virtual Provider* AsProvider() { return nullptr; }
};

class ComponentDirectory {
  public:
    virtual ~ComponentDirectory() = default;
    // The window's live components in template order. Entries may be nullptr (skipped).
    virtual std::vector<BindingTarget*> Components() const = 0;
};

// The first component whose name equals name ignoring ASCII letter case (double-byte characters
// compare exactly); nullptr for an empty name, no directory or no match.
BindingTarget* FindComponentByName(const ComponentDirectory* directory, std::string_view name);

class DataSourceHost {
  public:
    virtual ~DataSourceHost() = default;
    // A plain message box with an OK button (GBK text); returns when it is closed.
    virtual void ShowMessage(const std::string& text) = 0;
    // Events by index: 0 RowNavigated, 1 RecordAppended, 2 RecordDeleted. No arguments.
    virtual void RaiseEvent(int index) { (void)index; }
    // The append and delete buttons' enabled states changed (also called once at creation).
    virtual void NavigatorStateChanged(bool appendEnabled, bool deleteEnabled) {
        (void)appendEnabled;
        (void)deleteEnabled;
    }
};

struct DataSourceProperties {
    std::string providerName;  // GBK
    bool readOnly = false;
    bool allowAppend = true;
    bool allowDelete = true;
    bool operator==(const DataSourceProperties&) const = default;
};

// Property block, little-endian:
//
//   OFFSET  SIZE  DESCRIPTION
//        0     4  version (u32): 0 or 1, written as 1
//        4     4  ReadOnly (i32, 1 = true)
//        8     4  AllowDelete (i32)   -- AllowDelete comes before AllowAppend
//       12     4  AllowAppend (i32)
//       16 4 + n  ProviderName: u32 byte length n, then n GBK bytes without terminator
//
// An empty block leaves the defaults. False for a version above 1 or a block that ends early.
// A stored boolean is true only when it is exactly 1.
[[nodiscard]] bool ReadDataSourceBlock(const void* bytes, size_t length,
                                       DataSourceProperties* properties);
std::string WriteDataSourceBlock(const DataSourceProperties& properties);

enum DataSourceProperty : int {
    kPropProviderName = 0,
    kPropReadOnly = 1,
    kPropAllowAppend = 2,
    kPropAllowDelete = 3,
};

enum DataSourceEvent : int { kRowNavigated = 0, kRecordAppended = 1, kRecordDeleted = 2 };

enum NavigatorCommand : int {
    kNavFirst = 1,
    kNavPrevious = 2,
    kNavNext = 3,
    kNavLast = 4,
    kNavAppend = 5,
    kNavDelete = 6,
};

class DataSourceComponent {
  public:
    // nullptr when the property block is refused.
    static std::unique_ptr<DataSourceComponent> Create(std::string name, const void* block,
                                                       size_t length,
                                                       const ComponentDirectory* directory,
                                                       DataSourceHost* host);
    DataSourceComponent(std::string name, DataSourceProperties properties,
                        const ComponentDirectory* directory, DataSourceHost* host);
    ~DataSourceComponent();
    DataSourceComponent(const DataSourceComponent&) = delete;
    DataSourceComponent& operator=(const DataSourceComponent&) = delete;

    DataSource& source() { return source_; }
    const std::string& name() const { return name_; }
    const DataSourceProperties& properties() const { return properties_; }
    std::string PropertyBlock() const { return WriteDataSourceBlock(properties_); }

    // Run-time property changes. SetProviderName stores the name and binds again (without
    // re-announcing the data source to views).
    void SetProviderName(std::string name);
    void SetReadOnly(bool on);
    void SetAllowAppend(bool on);
    void SetAllowDelete(bool on);
    // By index (DataSourceProperty); texts for 0, booleans (non-zero = true) for 1..3. False for
    // an unknown index.
    [[nodiscard]] bool SetProperty(int index, const std::string& text, int64_t number);
    bool GetProperty(int index, std::string* text, int64_t* number) const;

    bool AppendEnabled() const { return !properties_.readOnly && properties_.allowAppend; }
    bool DeleteEnabled() const { return !properties_.readOnly && properties_.allowDelete; }

    // BINDING; nullptr = the message without a name. A message carrying a name is ignored.
    void OnBinding(const std::string* name);
    // Before the window's components are destroyed: views commit edits in progress.
    void OnWindowClosing() { source_.NotifyBeforeChange(); }

    // Handler-level commands, 1-based; results 1 done / 0 refused.
    [[nodiscard]] int AppendRowsCommand(int count = 1);
    // One row holding texts (column 1 first), added as one change: the start window's addition.
    [[nodiscard]] int AppendRowTextsCommand(const std::vector<std::string>& texts);
    int RowCountCommand() const;
    [[nodiscard]] int SetCellTextCommand(int row, int column, std::string_view text);
    [[nodiscard]] int DeleteRowsCommand(int row, int count = 1);
    [[nodiscard]] int InsertRowsCommand(int row, int count = 1);
    [[nodiscard]] int InsertColumnsCommand(int column, int count = 1);
    [[nodiscard]] int DeleteColumnsCommand(int column, int count = 1);

    // Navigator buttons 1..6 (NavigatorCommand). Append and delete do nothing while disabled.
    void Navigate(int command);

  private:
    void Bind();
    void ApplyFlagsAndButtons();

    std::string name_;
    DataSourceProperties properties_;
    const ComponentDirectory* directory_;
    DataSourceHost* host_;
    DataSource source_;
};

}  // namespace binding
