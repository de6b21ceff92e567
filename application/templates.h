// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The program's two built-in windows, EntryWindow and ListWindow, as window templates: ids, names,
// geometry, flags, texts, event bindings and the stored property blocks of every component.
#pragma once

#include <cstdint>
#include <vector>

#include "component/component.h"

namespace app {

// Window ids and the windows' own component ids; they appear in runtime error texts.
inline constexpr uint32_t kEntryWindowId = 0x52010001;
inline constexpr uint32_t kEntryWindowSelf = 0x06010000;
inline constexpr uint32_t kListWindowId = 0x5201000A;
inline constexpr uint32_t kListWindowSelf = 0x06010009;

namespace entry {
inline constexpr uint32_t kLabel4 = 0x16010016;
inline constexpr uint32_t kEdit4 = 0x16010015;
inline constexpr uint32_t kEdit3 = 0x16010014;
inline constexpr uint32_t kLabel3 = 0x16010013;
inline constexpr uint32_t kEdit2 = 0x16010012;
inline constexpr uint32_t kLabel2 = 0x16010011;
inline constexpr uint32_t kLabel1 = 0x16010010;
inline constexpr uint32_t kButton2 = 0x1601000E;  // "查看数据"
inline constexpr uint32_t kGrid1 = 0x16010006;
inline constexpr uint32_t kDataSource1 = 0x16010005;
inline constexpr uint32_t kProvider1 = 0x16010004;
inline constexpr uint32_t kEdit1 = 0x16010003;
inline constexpr uint32_t kButton1 = 0x16010002;  // "添加数据"
}  // namespace entry

namespace list {
inline constexpr uint32_t kLabel1 = 0x16010020;
inline constexpr uint32_t kButton1 = 0x16010018;  // "删除数据"
inline constexpr uint32_t kEdit1 = 0x16010017;
inline constexpr uint32_t kProvider1 = 0x1601000D;
inline constexpr uint32_t kDataSource1 = 0x1601000C;
inline constexpr uint32_t kGrid1 = 0x1601000B;
}  // namespace list

// Window events.
inline constexpr int kEventCreated = 0;
inline constexpr int kEventCloseQuery = 1;
inline constexpr int kEventDestroying = 2;
// Fired one after the other right after Created while a window loads; the program's windows bind
// no routine to them.
inline constexpr int kEventAfterCreated = 3;
inline constexpr int kEventAfterCreatedLast = 4;
inline constexpr int kEventCloseRequest = 12;
// A button's event 0.
inline constexpr int kEventClicked = 0;

std::vector<WindowTemplate> builtinTemplates();

// The stored property blocks of the binding kinds and the grid, as both windows hold them.
std::string gridBlock();
std::string dataSourceBlock();
std::string providerBlock();

}  // namespace app
