// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The grid component: its stored property block, its run-time properties, and the list window's
// grid over the employee file.
#include <gtest/gtest.h>

#include <QWidget>

#include <memory>

#include "application/templates.h"
#include "grid/grid_component.h"
#include "grid_fixture.h"

namespace {

// Checks the grid component from its stored bytes up to the live widget. The first tests build
// property blocks by hand and pass them through the reader and writer, covering round trip, flag
// values and refusal. The fixture tests parse such a block, build a component from the result
// under a plain parent widget, and compare the widget with what readProperty reports. The last one
// changes properties on the running component, where the rules for zoom and flags differ from
// those for stored blocks.
const std::string kDataSource1 =
    "\xca\xfd\xbe\xdd\xd4\xb4"
    "1";  // 数据源1

// Emits the low byte first whatever the host's byte order: 100 becomes 64 00 00 00.
std::string u32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i)
        s.push_back(char(v >> (8 * i)));
    return s;
}

// The name follows its byte count with no terminator. Ten values and a 7-byte name give 40 + 4 + 7
// = 51 bytes.
std::string block(std::initializer_list<uint32_t> values, const std::string& name) {
    std::string s;
    for (uint32_t v : values)
        s += u32(v);
    return s + u32(uint32_t(name.size())) + name;
}

TEST(GridProperties, TheProgramsBlockIs51BytesAndRoundTrips) {
    grid::GridProperties p;
    p.dataSourceName = kDataSource1;
    const std::string written = grid::WriteGridProperties(p);
    EXPECT_EQ(written, block({1, 0, 0xFFFFFF, 100, 1, 1, 1, 0, 0, 1}, kDataSource1));
    EXPECT_EQ(written.size(), 51u);
    EXPECT_EQ(written, app::gridBlock());  // what the windows store
    grid::GridProperties back;
    ASSERT_TRUE(grid::ReadGridProperties(written, &back));
    // The flags 1, 1, 1, 0, 0, 1 would give 0x27 if packed in block order; 0x17 shows that the
    // option bits are arranged differently.
    EXPECT_EQ(back.options, 0x17u);
    EXPECT_EQ(back.zoomPercent, 100);
    EXPECT_EQ(back.backColor, 0xFFFFFFu);
    EXPECT_EQ(back.dataSourceName, kDataSource1);
    // An empty block is all defaults.
    ASSERT_TRUE(grid::ReadGridProperties("", &back));
    EXPECT_EQ(back.options, 0x17u);
    // back still held the name from the first read, so this also shows that reading an empty block
    // resets earlier contents.
    EXPECT_TRUE(back.dataSourceName.empty());
}

TEST(GridProperties, LogicalValuesCountOnlyWhenExactlyOne) {
    grid::GridProperties p;
    // MultiSelect 2, ShowHeaders 1, ShowGridLines -1, NoRowResize 1, NoColumnResize 0, PasteGrows 1
    ASSERT_TRUE(grid::ReadGridProperties(
        block({0, 0x123456, 0x654321, 150, 2, 1, 0xFFFFFFFF, 1, 0, 1}, "x"), &p));
    // Of the six flags, only the second, fourth and sixth are exactly 1; 2 and 0xFFFFFFFF both
    // count as off.
    EXPECT_EQ(p.options, uint32_t(grid::kShowHeaders | grid::kNoRowResize | grid::kPasteGrows));
    EXPECT_EQ(p.borderColor, 0x123456u);
    EXPECT_EQ(p.backColor, 0x654321u);
    EXPECT_EQ(p.zoomPercent, 150);
}

TEST(GridProperties, UnreadableBlocksAreRefused) {
    const std::string good = block({1, 0, 0xFFFFFF, 100, 1, 1, 1, 0, 0, 1}, kDataSource1);
    grid::GridProperties p;
    // Starts at 1 because a block of zero bytes is valid; every other proper prefix, up to 50
    // bytes, must fail.
    for (size_t n = 1; n < good.size(); ++n)
        EXPECT_FALSE(grid::ReadGridProperties(good.substr(0, n), &p)) << n << " bytes";
    // The leading value is what gets refused: blocks starting with 1 load with the same zero
    // colours and empty name.
    EXPECT_FALSE(grid::ReadGridProperties(block({2, 0, 0, 100, 1, 1, 1, 0, 0, 1}, ""), &p));
    std::string longName = good;
    // Offset 40 is the low byte of the name length, just after the ten values, so the length goes
    // from 7 to 255.
    longName[40] = char(0xFF);  // a name length far past the end
    EXPECT_FALSE(grid::ReadGridProperties(longName, &p));
}

class GridComponentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Qt needs its application object before any QWidget is constructed, so this has to come
        // first.
        gridtest::qtApp();
        parent = std::make_unique<QWidget>();
        tmpl.kind = app::kinds::kGrid;
        tmpl.name = "grid";
        tmpl.geometry = {16, 16, 624, 296};
    }
    // Returns null when the block cannot be read. Each call overwrites the properties in the
    // shared tmpl.
    std::unique_ptr<grid::GridComponent> make(const std::string& properties) {
        tmpl.properties = properties;
        grid::GridProperties p;
        if (!grid::ReadGridProperties(tmpl.properties, &p)) return nullptr;
        app::CreateContext c{tmpl, nullptr, parent.get(), 0};
        return std::make_unique<grid::GridComponent>(c, p);
    }
    // A failed read is recorded without stopping the test, and the default Value is returned.
    app::Value get(grid::GridComponent& g, int index) {
        app::Value v;
        EXPECT_TRUE(g.readProperty(index, &v));
        return v;
    }
    app::ComponentTemplate tmpl;
    std::unique_ptr<QWidget> parent;
};

TEST_F(GridComponentTest, CreationAppliesTheStoredProperties) {
    // The colours differ and the flags alternate, so a mix-up between neighbouring fields would
    // show.
    auto g = make(block({1, 0x0000FF, 0x00FF00, 150, 1, 0, 1, 0, 1, 0}, kDataSource1));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->grid()->geometry(), QRect(16, 16, 624, 296));
    // The widget counts zoom in tenths of a percent, so 150 becomes 1500.
    EXPECT_EQ(g->grid()->zoomX(), 1500);
    EXPECT_EQ(g->grid()->borderColor(), 0x0000FFu);
    EXPECT_EQ(g->grid()->backColor(), 0x00FF00u);
    EXPECT_EQ(g->grid()->options(),
              uint32_t(grid::kMultiSelect | grid::kShowGridLines | grid::kNoColumnResize));
    EXPECT_EQ(get(*g, grid::kPropDataSourceName), app::Value(kDataSource1));
    EXPECT_EQ(get(*g, grid::kPropZoomPercent), app::Value(int32_t(150)));
    EXPECT_EQ(get(*g, grid::kPropShowHeaders), app::Value(false));
    // A stored zoom is used as stored, outside the run-time range too; 0 gives no scale at all,
    // so such a block shows at 100 %.
    EXPECT_EQ(make(block({1, 0, 0, 5, 1, 1, 1, 0, 0, 1}, ""))->grid()->zoomX(), 50);
    EXPECT_EQ(make(block({1, 0, 0, 0, 1, 1, 1, 0, 0, 1}, ""))->grid()->zoomX(), 1000);
    // As a signed 32-bit number this is -16, and it falls back to 100 % just as 0 does.
    EXPECT_EQ(make(block({1, 0, 0, 0xFFFFFFF0, 1, 1, 1, 0, 0, 1}, ""))->grid()->zoomX(), 1000);
    // Unbound: no data source of that name.
    EXPECT_EQ(g->grid()->source(), nullptr);
}

TEST_F(GridComponentTest, RunTimePropertiesClampAndSetBitsOnAnyNonZeroValue) {
    auto g = make("");
    // Written zooms are held to 20..1000. Text is converted first, and 2.5e12, far beyond 32 bits,
    // still ends at the upper limit.
    struct Zoom {
        app::Value set;
        int32_t stored;
    } zooms[] = {{int32_t(10), 20}, {int32_t(5000), 1000},     {int32_t(150), 150},
                 {int32_t(-3), 20}, {std::string("300"), 300}, {2.5e12, 1000}};
    for (const Zoom& z : zooms) {
        ASSERT_TRUE(g->writeProperty(grid::kPropZoomPercent, z.set));
        EXPECT_EQ(get(*g, grid::kPropZoomPercent), app::Value(z.stored));
        EXPECT_EQ(g->grid()->zoomY(), z.stored * 10);
    }
    // Any non-zero value turns the option on here, whereas a 7 in a stored block would count as
    // off.
    ASSERT_TRUE(g->writeProperty(grid::kPropNoRowResize, int32_t(7)));
    EXPECT_TRUE(g->grid()->hasOption(grid::kNoRowResize));
    ASSERT_TRUE(g->writeProperty(grid::kPropMultiSelect, false));
    EXPECT_FALSE(g->grid()->hasOption(grid::kMultiSelect));
    ASSERT_TRUE(g->writeProperty(grid::kPropBackColor, int32_t(0x112233)));
    EXPECT_EQ(g->grid()->backColor(), 0x112233u);
    // Index 10 names no property, so writing and reading both report failure.
    EXPECT_FALSE(g->writeProperty(10, int32_t(1)));
    app::Value v;
    EXPECT_FALSE(g->readProperty(10, &v));
    std::vector<std::string> refs;
    g->nameReferences([&](const std::string& n) { refs.push_back(n); });
    // The callback runs exactly once, even for a component made from an empty block.
    EXPECT_EQ(refs, std::vector<std::string>{""});
}

}  // namespace
