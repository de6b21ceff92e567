// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Pastes arbitrary bytes, as any program could put them under the clipboard format, into an
// in-memory table. The paste must fail or succeed cleanly: no crash, no read past the bytes, no
// allocation the bytes cannot justify, and a successful paste must copy back out and paste again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "binding/data_source.h"
#include "binding/memory_provider.h"
#include "cell/cell_block.h"

using namespace binding;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemoryProvider provider(3, 3);
    // Targets with their own merging and an edit lock, as a real table may have.
    provider.At(0, 1)->flags |= grid::kNoEdit;
    provider.At(1, 1)->flags |= grid::kMergedRight;
    provider.At(1, 2)->flags |= grid::kMergedLeft;
    provider.maxRows = provider.maxColumns = 1 << 16;
    DataSource source;
    source.SetProvider(&provider);

    PasteResult result;
    const bool grown = source.PasteBlock(data, size, 1, 1, true, true, &result);
    (void)source.PasteBlock(data, size, 0, 0, false, false, &result);
    if (!grown || result.rows <= 0 || result.columns <= 0) return 0;

    // What was pasted reads back as a block that pastes again.
    std::string copy;
    if (!source.CopyBlock(1, 1, result.rows, result.columns, &copy)) __builtin_trap();
    MemoryProvider again(1, 1);
    DataSource second;
    second.SetProvider(&again);
    if (!second.PasteBlock(copy.data(), copy.size(), 0, 0, true, true, nullptr)) __builtin_trap();
    for (int r = 0; r < second.RowCount(); ++r)
        for (int c = 0; c < second.ColumnCount(); ++c)
            (void)second.CellDisplayText(r, c);
    return 0;
}
