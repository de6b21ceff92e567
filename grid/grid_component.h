// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The grid component (kind "表格", stored English name "Grid"): the grid window as a component of
// a window, with its ten properties and their stored block, binding by name to a data source of
// the same window, and the grid's six events.
//
// Property block, little-endian (an empty block means all defaults; written with version 1):
//
//   OFFSET  SIZE  FIELD
//        0     4  version (u32): 1; a block with a version above 1 is refused
//        4     4  BorderColor (u32, 0x00BBGGRR)
//        8     4  BackColor (u32)
//       12     4  ZoomPercent (i32)
//       16     4  MultiSelect (i32)     the six logical values set their option bit only when
//       20     4  ShowHeaders (i32)     they are exactly 1
//       24     4  ShowGridLines (i32)
//       28     4  NoRowResize (i32)
//       32     4  NoColumnResize (i32)
//       36     4  PasteGrows (i32)
//       40     4  n, byte length of DataSourceName (u32)
//       44     n  DataSourceName, GBK, no terminator
//
// The program's two grids store 51 bytes: 1, 0, 0xFFFFFF, 100, 1, 1, 1, 0, 0, 1, 7, "数据源1".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "component/component.h"

namespace grid {

class Grid;

// Property indexes (the handler services reach index i as property number i + 8).
enum GridProperty : int {
    kPropDataSourceName = 0,
    kPropBorderColor = 1,
    kPropBackColor = 2,
    kPropZoomPercent = 3,
    kPropMultiSelect = 4,
    kPropShowHeaders = 5,
    kPropShowGridLines = 6,
    kPropNoRowResize = 7,
    kPropNoColumnResize = 8,
    kPropPasteGrows = 9,
};

// Events, by index.
enum GridEvent : int {
    kEventCurrentCellChanged = 0,
    kEventSelectionChanged = 1,
    kEventCellsEdited = 2,    // row, column (1-based), row count, column count
    kEventRowResized = 3,     // row (1-based)
    kEventColumnResized = 4,  // column (1-based)
    kEventTableGrown = 5,
};

struct GridProperties {
    uint32_t borderColor = 0;
    uint32_t backColor = 0xFFFFFF;
    int32_t zoomPercent = 100;
    uint32_t options = 0x17;
    std::string dataSourceName;  // GBK
};

// False for a block that cannot be read (version above 1, cut short, a name longer than the
// block); *out is then unspecified.
bool ReadGridProperties(std::string_view block, GridProperties* out);
std::string WriteGridProperties(const GridProperties& properties);

class GridComponent : public app::Component {
  public:
    GridComponent(const app::CreateContext& context, const GridProperties& properties);
    ~GridComponent() override;

    Grid* grid() const { return grid_; }
    const std::string& dataSourceName() const { return dataSourceName_; }

    bool claimsKey(int key, int modifiers) const override;
    bool readProperty(int index, app::Value* value) const override;
    bool writeProperty(int index, const app::Value& value) override;
    void onBinding(const std::string* name) override;
    void onWindowClosing() override;
    void nameReferences(const std::function<void(const std::string&)>& visit) const override;

  private:
    void rebind();

    Grid* grid_;
    std::string dataSourceName_;
};

// Registers the factory of "表格" (replacing any placeholder) and the Qt picture decoder. Call
// before the first window loads.
void registerGridComponent();

}  // namespace grid
