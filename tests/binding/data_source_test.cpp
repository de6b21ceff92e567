// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The data source over an in-memory provider: every operation's result, notification sequence
// and current-row rule; listeners; column lookup; merged-block expansion.
#include "binding/data_source.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "binding/memory_provider.h"
#include "binding/recorder.h"

namespace binding {
namespace {

using testing::Events;
using testing::Recorder;

// Performs operations on a data source and compares the return value, the events a Recorder heard
// and the state left behind. A change to rows or columns runs in a fixed order: BeforeChange to
// the listeners, the call to the provider, the table event, then a row event if the current row is
// affected. The tests therefore set up the provider, row and flags first and attach the recorder
// or call Take afterwards, so that only the operation's own events are compared. Later tests cover
// lifetimes on both sides, calls made from inside a notification, and the lookups views use. This
// first test has no provider, and even a direct NotifyBeforeChange stays silent.
TEST(DataSourceTest, WithoutProviderEverythingIsEmptyOrRefused) {
    DataSource ds;
    Recorder rec;
    rec.Attach(&ds);
    EXPECT_EQ(ds.RowCount(), 0);
    EXPECT_EQ(ds.ColumnCount(), 0);
    EXPECT_EQ(ds.FixedRowCount(), 0);
    EXPECT_EQ(ds.FixedColumnCount(), 0);
    EXPECT_FALSE(ds.AppendRows(1));
    EXPECT_FALSE(ds.InsertRows(0, 1));
    EXPECT_FALSE(ds.DeleteRows(0, 1));
    EXPECT_FALSE(ds.SetCellText(0, 0, "x"));
    EXPECT_FALSE(ds.SetCurrentRow(5, false));
    EXPECT_EQ(ds.FindColumn("1"), -1);
    EXPECT_EQ(ds.ColumnName(0), "");
    EXPECT_EQ(ds.CellText(0, 0), "");
    EXPECT_EQ(ds.Settings(), nullptr);
    grid::Cell c;
    EXPECT_FALSE(ds.GetCell(&c, 0, 0, true));
    ds.NotifyBeforeChange();
    EXPECT_TRUE(rec.events.empty());
}

// One operation on a fresh table of three columns, with the state before it and everything
// expected after it.
struct OpCase {
    const char* name;
    int rows;
    // Zero-based, and set without being recorded.
    int currentRow;
    bool readOnly;
    // A function, so that a case can make any call and still share the checks in the loop.
    std::function<bool(DataSource&)> op;
    // The call's return value, which does not say whether something changed: inserting 0 rows
    // returns true without an event, while selecting the row that is already current returns
    // false.
    bool result;
    // The whole sequence, in order; an extra event fails the case just as a missing one does.
    Events events;
    // This can be one past the last row: appending to an empty table moves it from 0 to 1, with
    // one row present. The data source leaves it there, and the caller chooses the next row.
    int currentAfter;
    int rowsAfter;
};

// Read-only suppresses BeforeChange and nothing else: inserts, deletes, cell writes and row moves
// made by the program still succeed and send their other events. Cell texts, row heights and
// column widths send no BeforeChange in either mode.
TEST(DataSourceTest, OperationsSendExactlyTheirNotifications) {
    using DS = DataSource;
    // An insert at or above the current row moves it along with its record: current row 2 with 3
    // rows inserted at 2 becomes 5. A delete is cut to what exists, so 100 rows from row 2 of 5
    // are reported as 3. Its start must be an existing row even for a count of 0: row 4 of 5 is
    // accepted, row 5 refused. If the current row is among the deleted ones, it becomes the first
    // deleted number and is reported even when that number is unchanged.
    const OpCase cases[] = {
        {"insert 0 rows", 5, 0, false, [](DS& d) { return d.InsertRows(2, 0); }, true, {}, 0, 5},
        {"insert past the end",
         5,
         0,
         false,
         [](DS& d) { return d.InsertRows(6, 1); },
         false,
         {},
         0,
         5},
        {"insert negative count",
         5,
         0,
         false,
         [](DS& d) { return d.InsertRows(0, -1); },
         false,
         {},
         0,
         5},
        {"insert at the current row keeps its record",
         5,
         2,
         false,
         [](DS& d) { return d.InsertRows(2, 3); },
         true,
         {"Before", "Table RowsInserted 2 3", "Row 5"},
         5,
         8},
        {"insert below the current row",
         5,
         2,
         false,
         [](DS& d) { return d.InsertRows(3, 1); },
         true,
         {"Before", "Table RowsInserted 3 1"},
         2,
         6},
        {"append to an empty table",
         0,
         0,
         false,
         [](DS& d) { return d.AppendRows(1); },
         true,
         {"Before", "Table RowsInserted 0 1", "Row 1"},
         1,
         1},
        {"delete 0 rows", 5, 0, false, [](DS& d) { return d.DeleteRows(4, 0); }, true, {}, 0, 5},
        {"delete 0 rows at the end",
         5,
         0,
         false,
         [](DS& d) { return d.DeleteRows(5, 0); },
         false,
         {},
         0,
         5},
        {"delete out of range",
         5,
         0,
         false,
         [](DS& d) { return d.DeleteRows(-1, 1); },
         false,
         {},
         0,
         5},
        {"delete is clamped",
         5,
         0,
         false,
         [](DS& d) { return d.DeleteRows(2, 100); },
         true,
         {"Before", "Table RowsDeleted 2 3"},
         0,
         2},
        {"delete the current row at the end",
         5,
         4,
         false,
         [](DS& d) { return d.DeleteRows(3, 2); },
         true,
         {"Before", "Table RowsDeleted 3 2", "Row 3"},
         3,
         3},
        {"delete above the current row",
         5,
         3,
         false,
         [](DS& d) { return d.DeleteRows(1, 1); },
         true,
         {"Before", "Table RowsDeleted 1 1"},
         3,
         4},
        {"current row below the table",
         10,
         5,
         false,
         [](DS& d) { return d.SetCurrentRow(-7, false); },
         true,
         {"Before", "Row 0"},
         0,
         10},
        {"current row above the table",
         10,
         0,
         false,
         [](DS& d) { return d.SetCurrentRow(99, false); },
         true,
         {"Before", "Row 9"},
         9,
         10},
        {"current row unchanged",
         10,
         4,
         false,
         [](DS& d) { return d.SetCurrentRow(4, false); },
         false,
         {},
         4,
         10},
        {"current row without BeforeChange",
         10,
         0,
         false,
         [](DS& d) { return d.SetCurrentRow(3, true); },
         true,
         {"Row 3"},
         3,
         10},
        {"current row on an empty table",
         0,
         0,
         false,
         [](DS& d) { return d.SetCurrentRow(5, false); },
         false,
         {},
         0,
         0},
        {"insert columns",
         5,
         0,
         false,
         [](DS& d) { return d.InsertColumns(1, 2); },
         true,
         {"Before", "Table ColumnsInserted 1 2"},
         0,
         5},
        {"delete columns clamped",
         5,
         0,
         false,
         [](DS& d) { return d.DeleteColumns(2, 5); },
         true,
         {"Before", "Table ColumnsDeleted 2 1"},
         0,
         5},
        {"insert columns at the current row moves nothing",
         5,
         0,
         false,
         [](DS& d) { return d.InsertColumns(0, 1); },
         true,
         {"Before", "Table ColumnsInserted 0 1"},
         0,
         5},
        {"set cell text",
         5,
         0,
         false,
         [](DS& d) { return d.SetCellText(1, 2, "x"); },
         true,
         {"Table CellsChanged 1 2 1 1"},
         0,
         5},
        {"set cell text outside",
         5,
         0,
         false,
         [](DS& d) { return d.SetCellText(5, 0, "x"); },
         false,
         {},
         0,
         5},
        {"row heights",
         5,
         0,
         false,
         [](DS& d) { return d.SetRowHeights(1, 100, 70); },
         true,
         {"Table RowHeightsChanged"},
         0,
         5},
        {"row heights outside",
         5,
         0,
         false,
         [](DS& d) { return d.SetRowHeights(9, 1, 70); },
         false,
         {},
         0,
         5},
        {"column widths",
         5,
         0,
         false,
         [](DS& d) { return d.SetColumnWidths(0, 1, 5); },
         true,
         {"Table ColumnWidthsChanged"},
         0,
         5},
        {"read-only insert has no BeforeChange",
         5,
         1,
         true,
         [](DS& d) { return d.InsertRows(0, 1); },
         true,
         {"Table RowsInserted 0 1", "Row 2"},
         2,
         6},
        {"read-only delete has no BeforeChange",
         5,
         1,
         true,
         [](DS& d) { return d.DeleteRows(1, 1); },
         true,
         {"Table RowsDeleted 1 1", "Row 1"},
         1,
         4},
        {"read-only does not stop SetCellText",
         5,
         0,
         true,
         [](DS& d) { return d.SetCellText(0, 0, "x"); },
         true,
         {"Table CellsChanged 0 0 1 1"},
         0,
         5},
        {"read-only move",
         5,
         0,
         true,
         [](DS& d) { return d.SetCurrentRow(2, false); },
         true,
         {"Row 2"},
         2,
         5},
        {"same provider again",
         5,
         3,
         false,
         [](DS& d) {
             // Setting the provider already in use is still a full switch: it sends both events
             // and moves the current row from 3 back to 0.
             d.SetProvider(d.provider());
             return true;
         },
         true,
         {"Before", "Provider"},
         0,
         5},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        MemoryProvider p(tc.rows, 3);
        DataSource ds;
        ds.SetProvider(&p);
        // Must follow SetProvider: without a provider the call is refused, and a switch would
        // reset the row to 0.
        ds.SetCurrentRow(tc.currentRow, true);
        ds.SetFlags(tc.readOnly ? kReadOnlyFlag : 0);
        Recorder rec;
        // Attached last, because setting the row and the flags sends events too.
        rec.Attach(&ds);
        EXPECT_EQ(tc.op(ds), tc.result);
        EXPECT_EQ(rec.events, tc.events);
        EXPECT_EQ(ds.CurrentRow(), tc.currentAfter);
        EXPECT_EQ(ds.RowCount(), tc.rowsAfter);
    }
}

TEST(DataSourceTest, AFailingProviderGetsBeforeChangeButNoTableChanged) {
    MemoryProvider p(5, 2);
    // The table already holds 5 rows, so the next append is refused.
    p.maxRows = 5;
    p.refuseColumnInserts = true;
    DataSource ds;
    ds.SetProvider(&p);
    Recorder rec;
    rec.Attach(&ds);
    EXPECT_FALSE(ds.AppendRows(1));
    EXPECT_FALSE(ds.InsertColumns(0, 1));
    // BeforeChange goes out before the provider is asked, so a listener may not take it as a
    // promise that a change will follow.
    EXPECT_EQ(rec.events, (Events{"Before", "Before"}));
}

TEST(DataSourceTest, ProviderSwitchesAndFlags) {
    MemoryProvider a(2, 2), b(3, 3);
    DataSource ds;
    Recorder rec;
    rec.Attach(&ds);
    ds.SetProvider(&a);
    EXPECT_EQ(rec.Take(), (Events{"Provider"}));  // nothing to commit before the first
    ds.SetProvider(&b);
    EXPECT_EQ(rec.Take(), (Events{"Before", "Provider"}));
    EXPECT_EQ(ds.RowCount(), 3);
    // Detaching counts as a switch: views can commit to the old provider before it goes.
    ds.SetProvider(nullptr);
    EXPECT_EQ(rec.Take(), (Events{"Before", "Provider"}));

    ds.SetFlags(kReadOnlyFlag);
    // Setting the same flags again sends nothing, so the event below appears once. It arrives
    // although no provider is attached at this point.
    ds.SetFlags(kReadOnlyFlag);
    EXPECT_EQ(rec.Take(), (Events{"Flags 1 0"}));
    EXPECT_TRUE(ds.IsReadOnly());
    ds.SetProvider(&a);
    ds.SetProvider(&b);  // read-only: no BeforeChange
    EXPECT_EQ(rec.Take(), (Events{"Provider", "Provider"}));
}

// The recorders outlive the data sources here, so each data source must clear the recorder's
// pointer to it when it is destroyed.
TEST(DataSourceTest, ListenersAttachOnceAndDestructionDetachesThem) {
    auto p = std::make_unique<MemoryProvider>(3, 3);
    Recorder twice, readOnlyView;
    {
        DataSource ds;
        ds.SetProvider(p.get());
        // Attaching again to the same data source must not add a second entry; otherwise the cell
        // write below would be heard twice.
        twice.Attach(&ds);
        twice.Attach(&ds);
        ds.AddListener(&twice);  // the list never holds an entry twice
        EXPECT_EQ(ds.Listeners().size(), 1u);
        ASSERT_TRUE(ds.SetCellText(0, 0, "a"));
        EXPECT_EQ(twice.Take(), (Events{"Table CellsChanged 0 0 1 1"}));
    }
    // Destruction lets a view commit first and then tells it that the provider is gone.
    EXPECT_EQ(twice.Take(), (Events{"Before", "Provider"}));
    EXPECT_EQ(twice.dataSource(), nullptr);
    {
        DataSource ds;
        ds.SetProvider(p.get());
        ds.SetFlags(kReadOnlyFlag);
        readOnlyView.Attach(&ds);
    }
    // The read-only data source skips "Before" on destruction too, as it does on a provider
    // switch.
    EXPECT_EQ(readOnlyView.Take(), (Events{"Provider"}));
    EXPECT_EQ(readOnlyView.dataSource(), nullptr);
    // Both data sources have removed themselves from the provider, which would otherwise keep
    // pointers to destroyed objects.
    EXPECT_TRUE(p->AttachedDataSources().empty());
}

// The opposite lifetime: the provider goes first. It must detach the data source, which then
// answers as if it never had a provider, with its current row back at 0 from 2.
TEST(DataSourceTest, DestroyingTheProviderDetachesItsDataSources) {
    DataSource ds;
    Recorder rec;
    rec.Attach(&ds);
    {
        MemoryProvider p(4, 2);
        ds.SetProvider(&p);
        ds.SetCurrentRow(2, true);
        // Clears the attach and row events, leaving only those of the provider's destruction.
        rec.Take();
    }
    EXPECT_EQ(rec.Take(), (Events{"Before", "Provider"}));
    EXPECT_EQ(ds.provider(), nullptr);
    EXPECT_EQ(ds.CurrentRow(), 0);
    EXPECT_EQ(ds.RowCount(), 0);
}

TEST(DataSourceTest, CallbacksMayReenterAndListChangesApplyFromTheNextBroadcast) {
    MemoryProvider p(3, 2);
    DataSource ds;
    ds.SetProvider(&p);
    // The order of attaching matters: the editor is called before leaving, so everything the
    // editor does happens before leaving hears the outer BeforeChange.
    Recorder editor, late, leaving;
    // An editor commits its edit during BeforeChange; the write-back's CellsChanged arrives
    // inside the BeforeChange broadcast, before the insert's own notifications.
    editor.onEvent = [&](int32_t kind, int32_t, Payload) {
        // The editor also hears the CellsChanged its own write causes; this test of the kind keeps
        // it from writing again without end.
        if (kind == kBeforeChange) {
            // The insert has not happened yet, so the current row is still 0 and the edit lands in
            // the record it was made for.
            EXPECT_TRUE(ds.SetCellText(ds.CurrentRow(), 1, "edited"));
            late.Attach(&ds);
            // Attaching to null detaches. The running broadcast still reaches this live listener,
            // whereas one that has been destroyed must not be called.
            leaving.Attach(nullptr);
        }
    };
    editor.Attach(&ds);
    leaving.Attach(&ds);
    EXPECT_TRUE(ds.InsertRows(0, 1));
    EXPECT_EQ(editor.events,
              (Events{"Before", "Table CellsChanged 0 1 1 1", "Table RowsInserted 0 1", "Row 1"}));
    // Detached during BeforeChange (after the write-back, whose nested broadcast reached it
    // first): still reached by the BeforeChange broadcast, by none after it.
    EXPECT_EQ(leaving.events, (Events{"Table CellsChanged 0 1 1 1", "Before"}));
    // Attached during BeforeChange: reached from the next broadcast on.
    EXPECT_EQ(late.events, (Events{"Table RowsInserted 0 1", "Row 1"}));
    EXPECT_EQ(ds.CellText(1, 1), "edited");  // the old row 0, now row 1
}

// A table on a file pays a locked read per count. Inside one notification the listeners' count
// questions cost one read; a change made through the data source, even by a listener in the middle
// of a notification, makes the next question read again; outside notifications every question
// reads; an append of one row tells the count it made.
TEST(DataSourceTest, OneNotificationReadsTheCountOnceAndAChangeReadsItAgain) {
    // Counts the reads that reach the provider, which shows whether the data source asked it or
    // answered from a kept count.
    struct Counting : MemoryProvider {
        using MemoryProvider::MemoryProvider;
        bool counting = false;  // only the view's questions count
        int reads = 0;
        int RowCount() override {
            // A bool adds 1 or 0, so reads made while counting is off leave the total alone.
            reads += counting;
            return MemoryProvider::RowCount();
        }
    } p(3, 2);
    DataSource ds;
    ds.SetProvider(&p);
    Recorder view;
    std::vector<int> seen;  // what the view saw: counts and row checks, per notification
    bool grow = false;
    view.onEvent = [&](int32_t kind, int32_t code, Payload) {
        if (kind != kTableChanged) return;
        // The handler can run inside itself, so it restores the value it found: the inner run
        // returns to false, as the outer one had set it for the append.
        const bool outer = p.counting;
        p.counting = true;
        // Three questions that each need the row count. Row 3 exists only from 4 rows on, so the
        // second answer changes with the append.
        seen.push_back(ds.RowCount());
        seen.push_back(ds.IsValidRow(3) ? 1 : 0);
        seen.push_back(int(ds.CellFlags(2, 0) != 0));
        // Limited to the cell write, and grow is cleared first, so the RowsInserted of the nested
        // append cannot start another append.
        if (grow && code == kCellsChanged) {
            grow = false;
            // The append's own reads are not the view's questions and must stay out of the total.
            p.counting = false;
            EXPECT_TRUE(ds.AppendRows(2));  // nested: its own notification, then back in this one
            p.counting = true;
            // Answers 6 from the count the nested notification read. The total is thus 2: one read
            // before the append, one inside it, none here.
            seen.push_back(ds.RowCount());
        }
        p.counting = outer;
    };
    view.Attach(&ds);
    // The cases share one table and must run in this order: it has 3 rows for the first, grows to
    // 4 in the second and to 6 in the third.
    struct Case {
        const char* what;
        std::function<void()> change;
        int reads;
        std::vector<int> seen;
    } cases[] = {
        {"a cell write: one read for three questions",
         [&] { EXPECT_TRUE(ds.SetCellText(0, 0, "x")); },
         1,
         {3, 0, 1}},
        {"an append of one row tells its count",
         [&] { EXPECT_TRUE(ds.AppendRows(1)); },
         0,
         {4, 1, 1}},
        // The nested notification reads the count after the append; the outer one then keeps
        // that reading, not its own from before.
        {"a listener's append in the middle",
         [&] {
             grow = true;
             EXPECT_TRUE(ds.SetCellText(0, 0, "y"));
         },
         2,
         {4, 1, 1, 6, 1, 1, 6}},
    };
    for (const Case& c : cases) {
        seen.clear();
        // The total is never reset, so each case is judged by the difference.
        const int before = p.reads;
        c.change();
        EXPECT_EQ(p.reads - before, c.reads) << c.what;
        EXPECT_EQ(seen, c.seen) << c.what;
    }
    // Now the questions come from outside a notification, where another user of the table could
    // have changed it between two calls.
    p.counting = true;
    const int before = p.reads;
    EXPECT_EQ(ds.RowCount(), 6);
    EXPECT_EQ(ds.RowCount(), 6);
    EXPECT_EQ(p.reads - before, 2);  // outside a notification nothing is kept
}

// The killer is attached before the victim, so the victim is destroyed while its turn in the same
// broadcast is still to come.
TEST(DataSourceTest, AListenerDestroyedDuringABroadcastIsNotCalledAgain) {
    MemoryProvider p(3, 2);
    DataSource ds;
    ds.SetProvider(&p);
    auto victim = std::make_unique<Recorder>();
    Recorder killer, after;
    // Resetting an empty pointer does nothing, so a later event would be harmless here.
    killer.onEvent = [&](int32_t, int32_t, Payload) { victim.reset(); };
    killer.Attach(&ds);
    victim->Attach(&ds);
    after.Attach(&ds);
    EXPECT_TRUE(ds.SetCellText(0, 0, "x"));  // must not call the destroyed listener
    // Removing an entry in the middle of the broadcast must not make it skip the listener behind
    // it.
    EXPECT_EQ(after.events, (Events{"Table CellsChanged 0 0 1 1"}));
    EXPECT_EQ(ds.Listeners().size(), 2u);
}

class NamedProvider : public MemoryProvider {
  public:
    // The count is taken from the parameter before it is moved from, because the base class is
    // initialized before names_.
    NamedProvider(std::vector<std::string> names)
        : MemoryProvider(1, static_cast<int>(names.size())), names_(std::move(names)) {}
    // Indexes without a range check: the column must be from 0 to the number of names less one.
    std::string ColumnName(int column) override { return names_[column]; }

  private:
    std::vector<std::string> names_;
};

TEST(DataSourceTest, FindColumnReadsNumbersFirstThenExactNames) {
    NamedProvider p({"Name", "1st", "Age", "\xD0\xD5\xC3\xFB"});
    DataSource ds;
    ds.SetProvider(&p);
    // Leading digits decide alone and count from 1, so "3abc" is column 2 and "1st" is column 0,
    // although column 1 bears that name. A number outside the table, or too large for an int,
    // gives -1 without trying the names. Names must match in full and in case.
    const std::pair<std::string, int> cases[] = {
        {"2", 1},
        {"3abc", 2},
        {"0", -1},
        {"5", -1},
        {"99999999999999999999", -1},
        {"Name", 0},
        {"name", -1},
        {"Age", 2},
        {"1st", 0},  // by number: column 1
        {"", -1},
        {"Ag", -1},
        {"\xD0\xD5\xC3\xFB", 3},
    };
    for (const auto& [text, column] : cases)
        EXPECT_EQ(ds.FindColumn(text), column) << text;
}

TEST(DataSourceTest, CellTextsAsViewsShowThem) {
    MemoryProvider p(1, 3);
    DataSource ds;
    ds.SetProvider(&p);
    // Added with |= because the cell already has a flag set, which the check of CellFlags expects
    // to find again.
    p.At(0, 0)->flags |= grid::kMasked;
    p.At(0, 0)->SetText("ab\xD6\xD0");
    p.At(0, 1)->flags |= grid::kBinaryData;
    p.At(0, 1)->SetBytes("xyz", 3);
    p.At(0, 2)->SetText("plain");
    // Four stars for the four bytes of the text; CellText still returns the text itself, so only
    // the display hides it.
    EXPECT_EQ(ds.CellDisplayText(0, 0), "****");
    EXPECT_EQ(ds.CellText(0, 0), "ab\xD6\xD0");
    EXPECT_EQ(ds.CellDisplayText(0, 1), "");
    // Binary data has no text in either form, even though these three bytes would be printable.
    EXPECT_EQ(ds.CellText(0, 1), "");
    EXPECT_EQ(ds.CellDisplayText(0, 2), "plain");
    EXPECT_EQ(ds.CellFlags(0, 0), 1u | grid::kMasked);
    // Column 3 is outside the three columns: a query outside the table gives 0 or an empty text.
    EXPECT_EQ(ds.CellFlags(0, 3), 0u);
    EXPECT_EQ(ds.CellDisplayText(1, 0), "");
}

// Marks the block [top..bottom] x [left..right] as merged.
void Merge(MemoryProvider& p, int top, int left, int bottom, int right) {
    for (int r = top; r <= bottom; ++r)
        for (int c = left; c <= right; ++c) {
            // Each flag names a side on which the block continues. In a 2 x 2 block the top left
            // cell gets right and down, the bottom right cell left and up; a block of one cell
            // gets none.
            uint32_t f = 0;
            if (c > left) f |= grid::kMergedLeft;
            if (r > top) f |= grid::kMergedUp;
            if (c < right) f |= grid::kMergedRight;
            if (r < bottom) f |= grid::kMergedDown;
            p.At(r, c)->flags |= f;
        }
}

TEST(DataSourceTest, ExpandToMergeBlocksCoversEveryBlockItTouches) {
    MemoryProvider p(6, 6);
    Merge(p, 1, 1, 2, 2);                  // a 2 x 2 block
    Merge(p, 2, 3, 4, 3);                  // a vertical block right of it, reaching lower
    Merge(p, 4, 0, 4, 1);                  // a horizontal block at the bottom left
    p.At(0, 5)->flags |= grid::kMergedUp;  // stray flags at the table's edges
    p.At(5, 5)->flags |= grid::kMergedDown;
    DataSource ds;
    ds.SetProvider(&p);
    struct Case {
        // The order is left column, top row, right column, bottom row, while At and Merge take the
        // row first.
        CellRect in, out;
    };
    // The third case starts with columns 2 to 3 of row 2. The square block extends it to column 1
    // and row 1, the vertical one down to row 4. That now takes in column 1 of row 4, part of the
    // horizontal block, which extends it to column 0. One pass over the starting cells would miss
    // this, so the search must go on until nothing grows.
    const Case cases[] = {
        {{2, 2, 2, 2}, {1, 1, 2, 2}},  // inside the block: the whole block
        {{0, 0, 1, 1}, {0, 0, 2, 2}},  // overlapping its top-left corner
        {{2, 2, 3, 2}, {0, 1, 3, 4}},  // touching one block pulls in the next, twice
        {{0, 0, 0, 0}, {0, 0, 0, 0}},  // no block
        {{5, 0, 5, 5}, {5, 0, 5, 5}},  // stray flags never reach outside the table
    };
    for (const auto& tc : cases) {
        CellRect r = tc.in;
        // Grows the rectangle in place, hence the copy of the case's input, which the failure text
        // still prints.
        ds.ExpandToMergeBlocks(&r);
        EXPECT_EQ(r, tc.out) << tc.in.leftColumn << "," << tc.in.topRow << "," << tc.in.rightColumn
                             << "," << tc.in.bottomRow;
    }
}

}  // namespace
}  // namespace binding
