// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// CellBlock: a rectangle of cells serialised as bytes, the content of the "MGridCells" clipboard
// format and what DataSource::CopyBlock produces and DataSource::PasteBlock consumes.
//
// All integers are little-endian (engine/byte_order.h). Any program on the desktop can put bytes
// under that format, so a block is outside input: readers check every count and length against the
// bytes actually present before they use or allocate anything.
//
// Block:
//
//   OFFSET  SIZE  DESCRIPTION
//        0     4  magic 0x42435A51 (the bytes "QZCB")
//        4     4  R, number of rows (i32)
//        8     4  C, number of columns (i32)
//       12   ...  R x C cell records, row by row, each row from left to right
//
// Cell record (the serialised form of a grid::Cell):
//
//   OFFSET  SIZE  DESCRIPTION
//        0     4  flags (u32)
//        4     4  textColor (u32, 0x00BBGGRR)
//        8     4  backColor (u32)
//       12     2  fontHeight (i16, 0.1 mm)
//       14     2  margin (i16, 0.1 mm)
//       16     4  n, byte length of fontName (i32), 0..31
//       20     n  fontName bytes, no terminator
//   20 + n     4  m, dataLength (i32)
//   24 + n     m  data: a text with its terminating zero, or the picture / raw bytes
//
// A record is therefore 24 + n + m bytes; a block of one text cell with the default font is
// 12 + 24 + 0 + (text length + 1). The picture cache is never written.
//
// Reading a record first clears the target's content. A record is unreadable, and the paste
// stops at it, when it is cut short, when n is negative or above 31 (our own writer never
// produces such a name, so the record is not ours; cutting the name would silently change the
// font), or when m exceeds the bytes left. A record with m <= 0 carries no data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cell/cell.h"

namespace grid {

inline constexpr uint32_t kCellBlockMagic = 0x42435A51;  // "QZCB" read as a little-endian u32
inline constexpr size_t kCellBlockHeaderSize = 12;       // magic + R + C
inline constexpr size_t kCellRecordFixedSize = 24;       // record without name and data bytes
inline constexpr int32_t kMaxFontNameLength = 31;        // the fontName field and its terminator

// Builds a block: header first, then exactly rows x columns records.
class CellBlockWriter {
  public:
    CellBlockWriter(int32_t rows, int32_t columns);
    void Append(const Cell& cell) { cell.Serialise(&bytes_); }
    const std::string& bytes() const { return bytes_; }
    std::string Take() { return std::move(bytes_); }

  private:
    std::string bytes_;
};

// Walks a block without ever reading past its end.
class CellBlockReader {
  public:
    CellBlockReader(const void* bytes, size_t length)
        : bytes_(static_cast<const unsigned char*>(bytes)), length_(bytes ? length : 0) {}

    // True when the block is at least 4 bytes long and starts with the magic.
    bool HasMagic() const;
    // Reads R and C (after the magic). False when the block is shorter than its header.
    bool ReadCounts(int32_t* rows, int32_t* columns);
    // Reads the next cell record into cell. False when the record is unreadable (see above).
    bool ReadCell(Cell* cell);

    size_t position() const { return position_; }
    size_t remaining() const { return length_ - position_; }

  private:
    const unsigned char* bytes_;
    size_t length_;
    size_t position_ = 4;  // past the magic
};

}  // namespace grid
