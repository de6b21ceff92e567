// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Cell: the value record of one table cell as it travels between a provider, the data source and
// the grid: its content (a text, picture bytes or other bytes) and everything needed to draw it.
// A Cell is a value the caller owns; it owns its content bytes and its decoded-picture cache.
//
// Qt-free. Pictures are decoded behind PictureDecoder, which the grid installs (with Qt) at
// start-up; without a decoder every picture counts as unreadable and draws empty.
//
// The serialised form (one record of a clipboard block) is documented in cell/cell_block.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace grid {

// Bits of Cell::flags.
enum CellFlag : uint32_t {
    // 0..9: position of text or picture (1 top-left .. 9 bottom-right, 0 acts as 1); 10..14
    // picture sizing: 10 stretch, 11 fit without enlarging, 12 fit, 13 tile, 14 tile scaled.
    kAlignMask = 0xF,
    kBorderLeft = 0x10,
    kBorderTop = 0x20,
    kBorderRight = 0x40,
    kBorderBottom = 0x80,
    kBorderMask = 0xF0,
    kDiagonalDown = 0x100,
    kDiagonalSplit = 0x200,
    kDiagonalCross = 0x400,
    kBold = 0x800,
    kItalic = 0x1000,
    kUnderline = 0x2000,
    kStrikeOut = 0x4000,
    kPictureData = 0x8000,    // data holds an encoded picture
    kBinaryData = 0x10000,    // data holds other bytes; nothing is drawn
    kPictureFile = 0x20000,   // the text names a picture file; stored without normalisation
    kMergedLeft = 0x40000,    // part of the block of the cell on the left
    kMergedUp = 0x80000,      // part of the block of the cell above
    kMergedRight = 0x100000,  // the block continues into the cell on the right
    kMergedDown = 0x200000,   // the block continues into the cell below
    kMergedMask = 0x3C0000,
    kDataTypeMask = 0x3C00000,  // bits 22..25, see CellDataType
    kMasked = 0x4000000,        // displayed as one '*' per byte
    kNoEdit = 0x8000000,        // not edited in place; a paste leaves it unchanged
};

inline constexpr int kDataTypeShift = 22;
// The values of kAlignMask above the nine positions: how a picture is sized to its cell.
inline constexpr int kAlignStretch = 10;       // to the cell's box, proportions lost
inline constexpr int kAlignFitNoEnlarge = 11;  // fitted, proportions kept, never enlarged
inline constexpr int kAlignFit = 12;           // fitted, proportions kept
inline constexpr int kAlignTile = 13;          // tiled at its own size
inline constexpr int kAlignTileFitted = 14;    // tiled, each tile fitted

// Value type of a cell's text; the codes are those of the database field types Byte..DateTime.
// 9..15 behave as Text.
enum CellDataType : int {
    kTypeText = 0,
    kTypeByte = 1,
    kTypeShort = 2,
    kTypeInt = 3,
    kTypeLong = 4,
    kTypeFloat = 5,
    kTypeDouble = 6,
    kTypeLogical = 7,
    kTypeDateTime = 8,
};

inline constexpr uint32_t DataTypeFlags(int type) {
    return (static_cast<uint32_t>(type) << kDataTypeShift) & kDataTypeMask;
}

// What Cell::data holds, derived from the flags in this order of precedence.
enum class ContentKind : int { Text = 0, PictureFile = 1, PictureBytes = 2, RawBytes = 3 };

// 0xFF000000: "draw with the background colour of the view".
inline constexpr uint32_t kInheritBackColor = 0xFF000000u;
inline constexpr int16_t kDefaultFontHeight = 40;  // 0.1 mm: 4.0 mm
inline constexpr int16_t kDefaultMargin = 9;       // 0.1 mm on each side
inline constexpr uint32_t kDefaultFlags = 1;       // top-left, text
// The fontName field holds 31 bytes and a terminator.
inline constexpr size_t kFontNameCapacity = 32;
// "宋体" in GBK, the face an empty fontName stands for.
inline constexpr char kDefaultFontFace[] = "\xCB\xCE\xCC\xE5";

// A decoded picture. The grid's decoder subclasses it (holding a QImage); the cell only keeps it.
class Picture {
  public:
    virtual ~Picture() = default;
    // False for the empty picture cached after a failed decode.
    virtual bool HasImage() const = 0;
};

// Decodes cell pictures. Implemented by the grid (Qt); installed once with SetPictureDecoder.
// Both return nullptr (or a picture without image) when the data cannot be read.
class PictureDecoder {
  public:
    virtual ~PictureDecoder() = default;
    virtual std::unique_ptr<Picture> DecodeBytes(const void* data, size_t length) = 0;
    // path is the cell's GBK text as stored.
    virtual std::unique_ptr<Picture> LoadFile(const std::string& gbkPath) = 0;
};

// Process-wide decoder, not owned. nullptr (the default) makes every picture unreadable.
void SetPictureDecoder(PictureDecoder* decoder);
PictureDecoder* GetPictureDecoder();

class Cell {
  public:
    Cell() = default;
    // Copies every field and the content; the picture cache is not copied.
    Cell(const Cell& other);
    Cell& operator=(const Cell& other);
    Cell(Cell&&) noexcept = default;
    Cell& operator=(Cell&&) noexcept = default;
    ~Cell() = default;

    uint32_t flags = kDefaultFlags;
    uint32_t textColor = 0;                  // 0x00BBGGRR
    uint32_t backColor = kInheritBackColor;  // 0x00BBGGRR or kInheritBackColor
    int16_t fontHeight = kDefaultFontHeight;
    int16_t margin = kDefaultMargin;

    // All fields back to the defaults, content and picture cache dropped.
    void Initialise();
    // Drops data and the picture cache.
    void ClearContent();
    // All fields of other; its content only when withContent. The picture cache is never copied.
    void CopyFrom(const Cell& other, bool withContent);

    ContentKind Kind() const;
    int DataType() const { return static_cast<int>((flags & kDataTypeMask) >> kDataTypeShift); }
    bool HasFlag(uint32_t bits) const { return (flags & bits) != 0; }

    // fontName: at most 31 GBK bytes; a longer name is cut (never inside a double-byte
    // character). Empty means the default face.
    std::string_view FontName() const;
    void SetFontName(std::string_view name);
    // fontName, or "宋体" when it is empty.
    std::string_view GetFontFace() const;

    // Refused (false, nothing changed) on a PictureData or BinaryData cell. Otherwise the text
    // (cut at a zero byte) is normalised by DataType unless PictureFile is set; a non-empty result
    // is stored with its terminating zero, an empty one leaves no content.
    bool SetText(std::string_view text);
    // SetText for a text already in the form SetText would give it (a provider's formatted
    // value): stored as it stands, without normalising it a second time.
    bool SetNormalisedText(std::string_view text);
    // Refused (false) unless PictureData or BinaryData is set; otherwise replaces the content.
    bool SetBytes(const void* bytes, size_t length);
    // The stored text up to its terminator; "" for PictureData / BinaryData cells.
    std::string GetText() const;
    // "" for PictureData / BinaryData cells and empty texts; one '*' per text byte when Masked.
    std::string DisplayText() const;
    // The content bytes of a PictureData / BinaryData cell; empty otherwise.
    std::string_view GetBytes() const;
    // Raw access to the content, whatever its kind (a text includes its terminator).
    const char* data() const { return data_.empty() ? nullptr : data_.data(); }
    int32_t dataLength() const { return static_cast<int32_t>(data_.size()); }

    // Picture cells (PictureFile, PictureData) and raw-byte cells: decodes on first use through
    // the installed decoder and caches the result, a failed decode too (tried only once).
    // nullptr when there is no image.
    const Picture* GetPicture() const;

    // Appends the serialised record (cell/cell_block.h) to out.
    void Serialise(std::string* out) const;
    // Reads one record from bytes[0..length). Clears the content first. On success returns true
    // and the number of bytes used; on a record that is cut short or unreadable returns false
    // (the cell may then hold the fields read so far, never anything past `length`).
    bool Deserialise(const void* bytes, size_t length, size_t* used);

  private:
    char fontName_[kFontNameCapacity] = {};
    std::string data_;  // content bytes; a text includes its terminating zero
    mutable std::unique_ptr<Picture> picture_;
    mutable bool pictureTried_ = false;
};

}  // namespace grid
