// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// A listener that writes every notification it hears as one short line, so tests compare whole
// sequences: "Before", "Provider", "Flags 1 0", "Row 3", "Table RowsInserted 0 1",
// "Table CellsChanged 2 1 1 1".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "binding/data_source.h"
#include "binding/listener.h"

namespace binding::testing {

// Gives the word that follows "Table " in a recorded line. A code without a case still gets a
// distinct text, its number after "Code", so an unexpected notification shows up in a failed
// comparison instead of vanishing.
inline std::string TableCodeName(int code) {
    switch (code) {
        case kReset:
            return "Reset";
        case kRowsInserted:
            return "RowsInserted";
        case kColumnsInserted:
            return "ColumnsInserted";
        case kRowsDeleted:
            return "RowsDeleted";
        case kColumnsDeleted:
            return "ColumnsDeleted";
        case kRowHeightsChanged:
            return "RowHeightsChanged";
        case kColumnWidthsChanged:
            return "ColumnWidthsChanged";
        case kCellsChanged:
            return "CellsChanged";
        case kSettingsChanged:
            return "SettingsChanged";
    }
    return "Code" + std::to_string(code);
}

// Each notification becomes one string at the moment it arrives, so nothing is kept of a payload
// that may point to data of the caller.
class Recorder : public DataSourceListener {
  public:
    std::vector<std::string> events;
    // Called after recording, for tests that re-enter the data source.
    std::function<void(int32_t, int32_t, Payload)> onEvent;

    void OnDataSourceChange(int32_t kind, int32_t code, Payload payload) override {
        std::string e;
        switch (kind) {
            case kTableChanged:
                e = "Table " + TableCodeName(code);
                // The range test relies on the four insert and delete codes being consecutive,
                // from kRowsInserted to kColumnsDeleted. These carry an index range; a code placed
                // between them would have its payload read as one too.
                if (code >= kRowsInserted && code <= kColumnsDeleted) {
                    auto* r = AsIndexRange(payload);
                    e += " " + std::to_string(r->first) + " " + std::to_string(r->count);
                } else if (code == kCellsChanged) {
                    // Written as row, column, row count, column count. The remaining table codes
                    // add no numbers, and their payload is not read.
                    auto* r = AsCellRange(payload);
                    e += " " + std::to_string(r->row) + " " + std::to_string(r->column) + " " +
                         std::to_string(r->rowCount) + " " + std::to_string(r->columnCount);
                }
                break;
            case kFlagsChanged:
                // Here the payload is printed as a plain number, not followed as a range.
                e = "Flags " + std::to_string(code) + " " + std::to_string(payload);
                break;
            case kProviderChanged:
                e = "Provider";
                break;
            case kBeforeChange:
                e = "Before";
                break;
            case kCurrentRowChanged:
                e = "Row " + std::to_string(code);
                break;
            default:
                e = "Kind" + std::to_string(kind);
        }
        events.push_back(e);
        // The line is stored before the callback runs, so notifications caused by re-entering the
        // data source come after the one that triggered them.
        if (onEvent) onEvent(kind, code, payload);
    }
    // Hands over the lines so far and leaves the list empty, so the next call returns only what
    // came later and a test can check one step at a time.
    std::vector<std::string> Take() {
        std::vector<std::string> out;
        out.swap(events);
        return out;
    }
};

using Events = std::vector<std::string>;

}  // namespace binding::testing
