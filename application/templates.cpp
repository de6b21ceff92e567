// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "application/templates.h"

#include "application/controls.h"
#include "application/texts.h"
#include "engine/byte_order.h"

namespace app {

namespace {

// Components with this flag alone are drawn but never reached by Tab, because
// Window::focusCandidates skips an entry that lacks kFlagTabStop.
constexpr uint32_t kVisible = kFlagVisible;
constexpr uint32_t kVisibleTab = kFlagVisible | kFlagTabStop;

// Builds one template entry from positional arguments. A ComponentTemplate field not assigned here
// keeps its default, and leaving out properties or events gives an entry with an empty block or no
// routine bound.
ComponentTemplate entryOf(uint32_t id, const std::string& kind, const std::string& name,
                          Geometry geometry, uint32_t flags, std::string properties = {},
                          std::vector<EventBinding> events = {}) {
    ComponentTemplate t;
    t.id = id;
    t.kind = kind;
    t.name = name;
    t.geometry = geometry;
    t.flags = flags;
    t.properties = std::move(properties);
    t.events = std::move(events);
    return t;
}

}  // namespace

// The grid names its data source, the data source names its provider, and the provider holds the
// file path. This block is 51 bytes: ten 4-byte numbers, a 4-byte length and the 7-byte name.
std::string gridBlock() {
    // version 1, BorderColor 0, BackColor white, ZoomPercent 100, MultiSelect, ShowHeaders,
    // ShowGridLines on, NoRowResize and NoColumnResize off, PasteGrows on, then the name.
    std::string block;
    // The numbers carry no tags, so a value is known only by its place; inserting or swapping one
    // shifts the meaning of those behind it.
    for (uint32_t v : {1u, 0u, 0xFFFFFFu, 100u, 1u, 1u, 1u, 0u, 0u, 1u})
        engine::le::appendU32(&block, v);
    // The same constant names the data source entry in both windows, which keeps reference and
    // name equal byte for byte.
    const std::string name = texts::kNameDataSource1;
    engine::le::appendU32(&block, static_cast<uint32_t>(name.size()));
    return block + name;
}

// Has the layout of gridBlock with four numbers: 16 bytes, a 4-byte length and the 13-byte
// provider name make 33.
std::string dataSourceBlock() {
    // version 1, ReadOnly 0, AllowDelete 1, AllowAppend 1 (delete before append), provider name.
    std::string block;
    for (uint32_t v : {1u, 0u, 1u, 1u})
        engine::le::appendU32(&block, v);
    const std::string name = texts::kNameProvider1;
    engine::le::appendU32(&block, static_cast<uint32_t>(name.size()));
    return block + name;
}

// Both windows store this block, so their separate providers point at the same file. The path's
// length is counted in GBK bytes, 52 here, not in characters.
std::string providerBlock() {
    // version 2, ByteSetDisplay 0, FileName, an empty Password.
    std::string block;
    engine::le::appendU32(&block, 2);
    engine::le::appendU32(&block, 0);
    const std::string path = texts::kEmployeeFilePath;
    engine::le::appendU32(&block, static_cast<uint32_t>(path.size()));
    block += path;
    engine::le::appendU32(&block, 0);
    return block;
}

// Window keeps a pointer to its WindowTemplate, so the returned vector must outlive the windows
// built from it and must not be resized meanwhile.
std::vector<WindowTemplate> builtinTemplates() {
    using namespace kinds;
    std::vector<WindowTemplate> out;

    WindowTemplate e;
    e.windowId = kEntryWindowId;
    // The window's own entry must stay first, since Window's constructor takes components.front()
    // as itself. Order matters for the rest too: among equal tab orders the later entry is visited
    // first, and destruction runs from top to bottom. The client area is 471 - 16 = 455 pixels
    // wide, so the grid, data source and provider, starting at 560 or beyond, lie outside it.
    // Routine names must match those given to setRoutine exactly.
    e.components = {
        entryOf(kEntryWindowSelf, kWindow, "", {50, 50, 471, 322}, kVisible),
        entryOf(entry::kLabel4, kLabel, texts::kNameLabel4, {8, 160, 56, 32}, kVisible,
                WriteCaptionBlock(texts::kLabelBirth)),
        entryOf(entry::kEdit4, kEditBox, texts::kNameEdit4, {72, 160, 152, 32}, kVisibleTab),
        entryOf(entry::kEdit3, kEditBox, texts::kNameEdit3, {72, 112, 152, 32}, kVisibleTab),
        entryOf(entry::kLabel3, kLabel, texts::kNameLabel3, {32, 112, 32, 32}, kVisible,
                WriteCaptionBlock(texts::kLabelAge)),
        entryOf(entry::kEdit2, kEditBox, texts::kNameEdit2, {72, 64, 152, 32}, kVisibleTab),
        entryOf(entry::kLabel2, kLabel, texts::kNameLabel2, {32, 64, 32, 32}, kVisible,
                WriteCaptionBlock(texts::kLabelGender)),
        entryOf(entry::kLabel1, kLabel, texts::kNameLabel1, {32, 16, 32, 32}, kVisible,
                WriteCaptionBlock(texts::kLabelName)),
        entryOf(entry::kButton2, kButton, texts::kNameButton2, {264, 16, 152, 240}, kVisibleTab,
                WriteCaptionBlock(texts::kButtonView), {{kEventClicked, "OnViewData"}}),
        entryOf(entry::kGrid1, kGrid, texts::kNameGrid1, {616, 136, 64, 80}, kVisibleTab,
                gridBlock()),
        entryOf(entry::kDataSource1, kDataSource, texts::kNameDataSource1, {560, 80, 132, 22},
                kVisibleTab, dataSourceBlock()),
        entryOf(entry::kProvider1, kDatabaseProvider, texts::kNameProvider1, {592, 8, 88, 64}, 0,
                providerBlock()),
        entryOf(entry::kEdit1, kEditBox, texts::kNameEdit1, {72, 16, 152, 32}, kVisibleTab),
        entryOf(entry::kButton1, kButton, texts::kNameButton1, {80, 216, 136, 32}, kVisibleTab,
                WriteCaptionBlock(texts::kButtonAdd), {{kEventClicked, "OnAddData"}}),
    };
    out.push_back(std::move(e));

    WindowTemplate l;
    l.windowId = kListWindowId;
    // Here the client area is 659 - 16 = 643 pixels wide: the grid ends at 16 + 624 = 640 and
    // fits, while provider and data source start at 728, out of view. Created and Clicked are both
    // event 0, so the kind of component decides which is meant.
    l.components = {
        entryOf(kListWindowSelf, kWindow, "", {50, 50, 659, 406}, kVisible, {},
                {{kEventCreated, "OnListWindowCreated"}}),
        entryOf(list::kLabel1, kLabel, texts::kNameLabel1, {16, 320, 88, 32}, kVisible,
                WriteCaptionBlock(texts::kLabelRow)),
        entryOf(list::kButton1, kButton, texts::kNameButton1, {256, 320, 120, 32}, kVisibleTab,
                WriteCaptionBlock(texts::kButtonDelete), {{kEventClicked, "OnDeleteData"}}),
        entryOf(list::kEdit1, kEditBox, texts::kNameEdit1, {104, 320, 136, 32}, kVisibleTab),
        entryOf(list::kProvider1, kDatabaseProvider, texts::kNameProvider1, {728, 112, 104, 88}, 0,
                providerBlock()),
        entryOf(list::kDataSource1, kDataSource, texts::kNameDataSource1, {728, 40, 132, 22},
                kVisibleTab, dataSourceBlock()),
        entryOf(list::kGrid1, kGrid, texts::kNameGrid1, {16, 16, 624, 296}, kVisibleTab,
                gridBlock()),
    };
    out.push_back(std::move(l));
    return out;
}

}  // namespace app
