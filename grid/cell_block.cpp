/*
 * Writes the header of a cell block and reads blocks back, ReadCounts moving position_ past the
 * header so that ReadCell can then take the cells in order.
 */
#include "grid/cell_block.h"

namespace grid {

CellBlockWriter::CellBlockWriter(int32_t rows, int32_t columns) {
    PutU32(&bytes_, kCellBlockMagic);
    PutU32(&bytes_, static_cast<uint32_t>(rows));
    PutU32(&bytes_, static_cast<uint32_t>(columns));
}

bool CellBlockReader::HasMagic() const {
    return length_ >= 4 && GetU32(bytes_) == kCellBlockMagic;
}

bool CellBlockReader::ReadCounts(int32_t* rows, int32_t* columns) {
    // The magic is not compared here, and counts come out unchecked: stored 0xFFFFFFFF reads as
    // -1.
    if (length_ < kCellBlockHeaderSize) return false;
    *rows = static_cast<int32_t>(GetU32(bytes_ + 4));
    *columns = static_cast<int32_t>(GetU32(bytes_ + 8));
    position_ = kCellBlockHeaderSize;
    return true;
}

bool CellBlockReader::ReadCell(Cell* cell) {
    // Keeps the unsigned subtraction below from wrapping; at the exact end, Deserialise gets zero
    // bytes.
    if (position_ > length_) return false;
    size_t used = 0;
    if (!cell->Deserialise(bytes_ + position_, length_ - position_, &used)) return false;
    position_ += used;
    return true;
}

}  // namespace grid
