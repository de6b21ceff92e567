// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The data source component without any window: its property block, binding by name through a
// component directory, the 1-based handler commands and the navigator's commands.
#include "binding/data_source_component.h"

#include <gtest/gtest.h>

#include <climits>

#include "binding/memory_provider.h"
#include "binding/recorder.h"

namespace binding {
namespace {

using testing::Events;
using testing::Recorder;

// Runs a data source component against simple window parts and compares what comes out on two
// sides: the events its data source sends to the recorder, and the messages, raised events and
// button states it gives the host. A test of commands builds a Window, calls BindAll so that the
// component finds its provider by name in the directory, and then issues the commands. Until
// BindAll has run the data source has no provider and so no rows. Take returns the recorded events
// and empties the list, which separates the steps of a test.
const std::string kProviderName =
    "\xCA\xFD\xBE\xDD\xBF\xE2\xCC\xE1\xB9\xA9\xD5\xDF"
    "1";
// The digit has a literal of its own because a hex escape takes in every hex digit that follows:
// written together, \xB41 would be one escape too large for a char.
const std::string kSourceName =
    "\xCA\xFD\xBE\xDD\xD4\xB4"
    "1";  // 数据源1

// A window's components as the binding layer sees them.
class Directory : public ComponentDirectory {
  public:
    // Borrowed pointers in template order; the targets must outlive every lookup through this
    // directory.
    std::vector<BindingTarget*> list;
    std::vector<BindingTarget*> Components() const override { return list; }
};

// A component that only records the BINDING messages it gets (a grid, a label).
class Plain : public BindingTarget {
  public:
    explicit Plain(std::string n) : name(std::move(n)) {}
    std::string name;
    std::vector<std::string> heard;
    const std::string& ComponentName() const override { return name; }
    void OnBinding(const std::string* n) override { heard.push_back(n ? *n : "<none>"); }
};

// Overriding AsProvider is what lets a lookup by name end in a provider. A Plain found under the
// requested name gives none, and the data source is then detached.
class ProviderTarget : public Plain {
  public:
    explicit ProviderTarget(std::string n, int rows = 3) : Plain(std::move(n)), provider(rows, 2) {}
    MemoryProvider provider;
    Provider* AsProvider() override { return &provider; }
};

// Passes the target calls on to the component it owns. ComponentName dereferences the component,
// so it must be created before the directory lists this target, and no lookup may run after it is
// reset.
class SourceTarget : public BindingTarget {
  public:
    std::unique_ptr<DataSourceComponent> component;
    const std::string& ComponentName() const override { return component->name(); }
    void OnBinding(const std::string* n) override { component->OnBinding(n); }
    DataSourceComponent* AsDataSourceComponent() override { return component.get(); }
};

// Keeps each kind of call in its own list, so the tests check the order within a kind but not
// between kinds.
class Host : public DataSourceHost {
  public:
    std::vector<std::string> messages;
    std::vector<int> raised;
    // Pairs of (append enabled, delete enabled); the last entry is the current state.
    std::vector<std::pair<bool, bool>> buttons;
    void ShowMessage(const std::string& text) override { messages.push_back(text); }
    void RaiseEvent(int index) override { raised.push_back(index); }
    void NavigatorStateChanged(bool a, bool d) override { buttons.push_back({a, d}); }
};

// Builds the stored form by hand, independently of WriteDataSourceBlock: five 32-bit numbers, then
// the name's bytes without a terminator. Delete comes before append. A name of "abc" gives 20 + 3
// = 23 bytes.
std::string Block(uint32_t version, int32_t readOnly, int32_t allowDelete, int32_t allowAppend,
                  const std::string& name) {
    std::string b;
    // Shifting and keeping the low byte writes each number least significant byte first, whatever
    // the byte order of the machine.
    for (uint32_t v : {version, uint32_t(readOnly), uint32_t(allowDelete), uint32_t(allowAppend),
                       uint32_t(name.size())})
        for (int i = 0; i < 4; ++i)
            b.push_back(char(v >> (8 * i)));
    return b + name;
}

TEST(DataSourceComponentTest, PropertyBlock) {
    const std::string program = Block(1, 0, 1, 1, kProviderName);
    DataSourceProperties p;
    ASSERT_TRUE(ReadDataSourceBlock(program.data(), program.size(), &p));
    EXPECT_EQ(p.providerName, kProviderName);
    EXPECT_FALSE(p.readOnly);
    EXPECT_TRUE(p.allowAppend);
    EXPECT_TRUE(p.allowDelete);
    // Writing must give back the same bytes, not just an equivalent block.
    EXPECT_EQ(WriteDataSourceBlock(p), program);

    struct Case {
        const char* name;
        std::string block;
        bool ok;
        // Its fields run name, read-only, append, delete, so the last two stand in the opposite
        // order to the block's.
        DataSourceProperties expect;
    };
    // An empty block is valid and leaves the defaults, and version 0 is read like version 1, but
    // version 2 is refused. A flag of 2 reads as false. In the last case the name length says 3
    // while 22 - 20 = 2 bytes remain.
    const Case cases[] = {
        {"empty: defaults", "", true, {}},
        {"version 0", Block(0, 1, 1, 1, "x"), true, {"x", true, true, true}},
        {"delete is stored before append", Block(1, 0, 0, 1, ""), true, {"", false, true, false}},
        {"append off", Block(1, 0, 1, 0, ""), true, {"", false, false, true}},
        {"only 1 is true", Block(1, 2, 1, 1, ""), true, {"", false, true, true}},
        {"newer version", Block(2, 0, 1, 1, ""), false, {}},
        {"name past the end", Block(1, 0, 1, 1, "abc").substr(0, 22), false, {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        DataSourceProperties got;
        EXPECT_EQ(ReadDataSourceBlock(tc.block.data(), tc.block.size(), &got), tc.ok);
        if (tc.ok) {
            EXPECT_EQ(got, tc.expect);
        }
    }
    // Starts at 1 because length 0 is the valid empty block. Every other shortened length must
    // fail, whether the cut falls in the numbers or in the name, and Create must then return no
    // component.
    for (size_t n = 1; n < program.size(); ++n) {
        DataSourceProperties got;
        EXPECT_FALSE(ReadDataSourceBlock(program.data(), n, &got)) << n;
        EXPECT_EQ(DataSourceComponent::Create("d", program.data(), n, nullptr, nullptr), nullptr);
    }
}

// One window: a label, the provider, the data source and a grid, in template order.
struct Window {
    Directory dir;
    Plain label{"label1"};
    ProviderTarget provider{"Provider1"};
    SourceTarget source;
    Plain grid{"grid1"};
    Host host;
    Recorder rec;
    // The default block asks for "PROVIDER1" while the component is named "Provider1", so every
    // test that binds this way depends on the comparison ignoring case.
    explicit Window(const std::string& block = Block(1, 0, 1, 1, "PROVIDER1")) {
        // The directory is still empty here: the component keeps its address and searches it only
        // when binding. The list can be filled only afterwards, since the source target has no
        // name before its component exists.
        source.component =
            DataSourceComponent::Create(kSourceName, block.data(), block.size(), &dir, &host);
        dir.list = {&label, &provider, &source, &grid};
        rec.Attach(&ds());
    }
    DataSource& ds() { return source.component->source(); }
    // As a window does it: from the last template entry to the first.
    void BindAll() {
        // The grid, last in the list, gets its nameless message before the data source binds and
        // announces itself, which fixes the order of the two entries in grid.heard.
        for (auto it = dir.list.rbegin(); it != dir.list.rend(); ++it)
            (*it)->OnBinding(nullptr);
    }
};

TEST(DataSourceComponentTest, BindingFindsTheProviderIgnoringCaseAndAnnouncesItself) {
    Window w;
    EXPECT_EQ(w.ds().provider(), nullptr);  // creation does not bind
    w.BindAll();
    EXPECT_EQ(w.ds().provider(), &w.provider.provider);
    // Views hear the data source's own name after the message without a name.
    EXPECT_EQ(w.grid.heard, (std::vector<std::string>{"<none>", kSourceName}));
    // There is no "Before" because no provider was attached earlier.
    EXPECT_EQ(w.rec.Take(), (Events{"Provider"}));
    // A message carrying a name is ignored by the data source.
    w.source.OnBinding(&kSourceName);
    EXPECT_TRUE(w.rec.events.empty());

    // A name that finds a component which is no provider, or finds nothing, detaches.
    w.source.component->SetProviderName("LABEL1");
    EXPECT_EQ(w.ds().provider(), nullptr);
    w.source.component->SetProviderName("provider1");
    EXPECT_EQ(w.ds().provider(), &w.provider.provider);
    w.source.component->SetProviderName("");
    EXPECT_EQ(w.ds().provider(), nullptr);
    // Changing the name at run time rebinds without announcing the data source again.
    EXPECT_EQ(w.grid.heard.size(), 2u);
}

TEST(DataSourceComponentTest, DoubleByteNamesCompareExactly) {
    // A trail byte in the ASCII letter range is not a letter: 0x81 0x41 differs from 0x81 0x61.
    Directory dir;
    // Split so that the final letter, itself a hex digit, stays out of the escape.
    ProviderTarget upper(
        "\x81\x41"
        "A");
    dir.list = {&upper};
    // Only the single-byte letter after the pair differs in case, so the name matches. In the next
    // lookup the pair's second byte differs, and lowering bytes one by one would wrongly match it.
    EXPECT_EQ(FindComponentByName(&dir,
                                  "\x81\x41"
                                  "a"),
              &upper);
    EXPECT_EQ(FindComponentByName(&dir,
                                  "\x81\x61"
                                  "A"),
              nullptr);
    EXPECT_EQ(FindComponentByName(&dir, ""), nullptr);
    EXPECT_EQ(FindComponentByName(nullptr, "x"), nullptr);
}

TEST(DataSourceComponentTest, HandlerCommandsAreOneBased) {
    Window w;
    w.BindAll();
    DataSourceComponent& d = *w.source.component;
    EXPECT_EQ(d.RowCountCommand(), 3);
    // Row 3, column 2 becomes cell (2, 1) of the data source.
    EXPECT_EQ(d.SetCellTextCommand(3, 2, "last"), 1);  // row RowCount() is the last row
    EXPECT_EQ(w.ds().CellText(2, 1), "last");
    EXPECT_EQ(d.SetCellTextCommand(4, 1, "x"), 0);
    EXPECT_EQ(d.SetCellTextCommand(1, 0, "x"), 0);
    // INT_MIN - 1 does not fit an int, so the conversion to zero-based numbers must not be relied
    // on to reject this value.
    EXPECT_EQ(d.SetCellTextCommand(INT_MIN, INT_MIN, "x"), 0);
    // Row 4 is one past the last row. Inserting accepts that position, as the column insert below
    // shows, but deleting needs an existing row.
    for (int bad : {0, -1, 4, INT_MIN, INT_MAX})
        EXPECT_EQ(d.DeleteRowsCommand(bad), 0) << bad;
    EXPECT_EQ(d.RowCountCommand(), 3);
    EXPECT_EQ(d.DeleteRowsCommand(3), 1);
    EXPECT_EQ(d.RowCountCommand(), 2);
    // From here the row count goes 2, 3, 5, 7; without an argument one row is appended.
    EXPECT_EQ(d.AppendRowsCommand(), 1);
    EXPECT_EQ(d.AppendRowsCommand(2), 1);
    EXPECT_EQ(d.InsertRowsCommand(1, 2), 1);
    EXPECT_EQ(d.RowCountCommand(), 7);
    EXPECT_EQ(d.InsertColumnsCommand(3), 1);  // one past the last column
    // Two columns plus the inserted one make three; removing two leaves one.
    EXPECT_EQ(d.DeleteColumnsCommand(1, 2), 1);
    EXPECT_EQ(w.ds().ColumnCount(), 1);
}

TEST(DataSourceComponentTest, NavigatorCommands) {
    struct Case {
        const char* name;
        int rows, current, command;
        Events events;
        std::vector<int> raised;
        std::vector<std::string> messages;
    };
    const std::string appendFailed = kAppendFailedText, deleteFailed = kDeleteFailedText;
    // On an empty table the insert at row 0 pushes the current row to 1, then the navigator
    // selects the new row 0, hence two row events. Deleting the last of 5 rows likewise reports
    // row 4, now past the end, and then row 3. A middle delete keeps number 2 but reports it,
    // since another record stands there. A refused append has already sent "Before"; it shows a
    // message and raises nothing.
    const Case cases[] = {
        {"append to an empty table",
         0,
         0,
         kNavAppend,
         {"Before", "Table RowsInserted 0 1", "Row 1", "Row 0"},
         {kRecordAppended},
         {}},
        {"append",
         3,
         1,
         kNavAppend,
         {"Before", "Table RowsInserted 3 1", "Row 3"},
         {kRecordAppended},
         {}},
        {"append refused", 5, 0, kNavAppend, {"Before"}, {}, {appendFailed}},
        {"delete the last row",
         5,
         4,
         kNavDelete,
         {"Before", "Table RowsDeleted 4 1", "Row 4", "Row 3"},
         {kRecordDeleted},
         {}},
        {"delete in the middle",
         5,
         2,
         kNavDelete,
         {"Before", "Table RowsDeleted 2 1", "Row 2"},
         {kRecordDeleted},
         {}},
        {"delete on an empty table", 0, 0, kNavDelete, {}, {}, {deleteFailed}},
        {"first", 5, 3, kNavFirst, {"Before", "Row 0"}, {kRowNavigated}, {}},
        {"first when there", 5, 0, kNavFirst, {}, {}, {}},
        {"previous", 5, 3, kNavPrevious, {"Before", "Row 2"}, {kRowNavigated}, {}},
        {"previous at the top", 5, 0, kNavPrevious, {}, {}, {}},
        {"next", 5, 3, kNavNext, {"Before", "Row 4"}, {kRowNavigated}, {}},
        {"next at the bottom", 5, 4, kNavNext, {}, {}, {}},
        {"last", 5, 1, kNavLast, {"Before", "Row 4"}, {kRowNavigated}, {}},
        {"unknown command", 5, 1, 7, {}, {}, {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Window w;
        ASSERT_TRUE(w.provider.provider.ResetTable(tc.rows, 2));
        // Makes an append fail in the cases with 5 rows and succeed in those with 0 or 3.
        w.provider.provider.maxRows = 5;
        w.BindAll();
        w.ds().SetCurrentRow(tc.current, true);
        // Drops the events of binding and positioning, so that only the command's own remain.
        w.rec.Take();
        w.source.component->Navigate(tc.command);
        EXPECT_EQ(w.rec.events, tc.events);
        EXPECT_EQ(w.host.raised, tc.raised);
        EXPECT_EQ(w.host.messages, tc.messages);
    }
}

TEST(DataSourceComponentTest, ReadOnlyAndAllowPropertiesGateTheNavigator) {
    Window w(Block(1, 1, 1, 1, "provider1"));
    EXPECT_TRUE(w.ds().IsReadOnly());  // set from the block at creation
    // Read-only overrides both allow properties: the block permits append and delete, yet both
    // buttons are off.
    EXPECT_EQ(w.host.buttons.back(), std::make_pair(false, false));
    w.BindAll();
    w.rec.Take();
    // A command that is gated off is ignored silently, unlike one that is tried and fails, which
    // shows a message.
    w.source.component->Navigate(kNavAppend);
    w.source.component->Navigate(kNavDelete);
    EXPECT_TRUE(w.rec.events.empty());
    EXPECT_TRUE(w.host.messages.empty());
    EXPECT_EQ(w.ds().RowCount(), 3);

    w.source.component->SetReadOnly(false);
    // The new flags come first, then the old ones.
    EXPECT_EQ(w.rec.Take(), (Events{"Flags 0 1"}));
    EXPECT_EQ(w.host.buttons.back(), std::make_pair(true, true));
    w.source.component->SetAllowAppend(false);
    EXPECT_EQ(w.host.buttons.back(), std::make_pair(false, true));
    w.source.component->Navigate(kNavAppend);
    EXPECT_EQ(w.ds().RowCount(), 3);
    w.source.component->SetAllowDelete(false);
    w.source.component->Navigate(kNavDelete);
    EXPECT_EQ(w.ds().RowCount(), 3);

    w.rec.Take();
    ASSERT_TRUE(w.source.component->SetProperty(kPropReadOnly, "", 1));
    // Any change to false would send a second event. Here 5 counts as true, unlike in the stored
    // block, where only 1 does.
    ASSERT_TRUE(w.source.component->SetProperty(kPropReadOnly, "", 5));
    EXPECT_EQ(w.rec.Take(), (Events{"Flags 1 0"}));  // once
    int64_t v = 0;
    ASSERT_TRUE(w.source.component->GetProperty(kPropReadOnly, nullptr, &v));
    EXPECT_EQ(v, 1);
    EXPECT_FALSE(w.source.component->SetProperty(4, "", 0));
    // The program's own commands are not read-only.
    EXPECT_EQ(w.source.component->SetCellTextCommand(1, 1, "x"), 1);
}

TEST(DataSourceComponentTest, ClosingAndDestruction) {
    Window w;
    w.BindAll();
    w.rec.Take();
    // Closing sends BeforeChange while the provider is still attached, so a view can still commit
    // an open edit.
    w.source.component->OnWindowClosing();
    EXPECT_EQ(w.rec.Take(), (Events{"Before"}));
    // Destruction sends its own "Before", then the provider event, and clears the links on both
    // sides: the recorder's pointer and the provider's list.
    w.source.component.reset();
    EXPECT_EQ(w.rec.Take(), (Events{"Before", "Provider"}));
    EXPECT_EQ(w.rec.dataSource(), nullptr);
    EXPECT_TRUE(w.provider.provider.AttachedDataSources().empty());
}

}  // namespace
}  // namespace binding
