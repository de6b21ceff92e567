// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Reads arbitrary bytes as another program's clipboard text would come: as tab-separated text and
// as an HTML document. Each reader refuses them (and gives nothing) or gives a table whose rows
// are all as long, within the limits; and every table read writes as tab-separated text that reads
// back to the same table.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cell/clipboard_text.h"

using namespace grid;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const bool html : {false, true}) {
        TextTable table = {{"left", "over"}};
        TableError error = TableError::None;
        const bool read =
            html ? ReadHtmlTable(text, &table, &error) : ReadTabSeparated(text, &table, &error);
        if (!read) {
            if (!table.empty() || error == TableError::None) __builtin_trap();
            continue;
        }
        if (table.empty() || error != TableError::None) __builtin_trap();
        size_t cells = 0;
        for (const auto& row : table) {
            if (row.size() != table.front().size()) __builtin_trap();
            cells += row.size();
        }
        if (cells > kMaxClipboardCells) __builtin_trap();
        TextTable back;
        if (!ReadTabSeparated(WriteTabSeparated(table), &back, &error) || back != table)
            __builtin_trap();
    }
    return 0;
}
