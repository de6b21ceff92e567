// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "cell/cell_block.h"

#include "engine/byte_order.h"

namespace grid {

namespace le = engine::le;

// Writes the header of a cell block and walks such a block back: ReadCounts moves position_ to the
// first record, and each successful ReadCell moves it on by one record.
CellBlockWriter::CellBlockWriter(int32_t rows, int32_t columns) {
    le::appendU32(&bytes_, kCellBlockMagic);
    le::append(&bytes_, rows);
    le::append(&bytes_, columns);
}

bool CellBlockReader::HasMagic() const {
    return length_ >= 4 && le::getU32(bytes_) == kCellBlockMagic;
}

bool CellBlockReader::ReadCounts(int32_t* rows, int32_t* columns) {
    // The counts are handed back as read, negative or huge ones included, so the caller has to
    // check them.
    if (length_ < kCellBlockHeaderSize) return false;
    *rows = le::get32(bytes_ + 4);
    *columns = le::get32(bytes_ + 8);
    position_ = kCellBlockHeaderSize;
    return true;
}

bool CellBlockReader::ReadCell(Cell* cell) {
    if (position_ > length_) return false;
    size_t used = 0;
    // On failure position_ stays at the start of the bad record, though cell may already be partly
    // overwritten.
    if (!cell->Deserialise(bytes_ + position_, length_ - position_, &used)) return false;
    position_ += used;
    return true;
}

}  // namespace grid
