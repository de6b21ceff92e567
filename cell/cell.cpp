// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "cell/cell.h"

#include <cstring>

#include "cell/cell_block.h"
#include "conversions/field_text.h"
#include "engine/byte_order.h"
#include "text/gbk.h"

namespace grid {

namespace le = engine::le;

namespace {
// Keeps one table cell's formatting and its content in a single byte buffer whose meaning depends
// on flags: text, picture file name, encoded picture or other bytes. The setters look at those
// flags before they store, so the kind and type bits have to be set before the content. GetPicture
// decodes the buffer on demand through gDecoder, a borrowed pointer shared by the whole process,
// and caches the result. Serialise and Deserialise turn the cell into a little-endian record and
// back.
PictureDecoder* gDecoder = nullptr;

// The result is a view into the caller's buffer, not a copy. Text without a zero byte comes back
// whole.
std::string_view UntilZero(std::string_view text) {
    size_t z = text.find('\0');
    return z == std::string_view::npos ? text : text.substr(0, z);
}
}  // namespace

void SetPictureDecoder(PictureDecoder* decoder) {
    gDecoder = decoder;
}
PictureDecoder* GetPictureDecoder() {
    return gDecoder;
}

Cell::Cell(const Cell& other) {
    CopyFrom(other, true);
}

Cell& Cell::operator=(const Cell& other) {
    if (this != &other) CopyFrom(other, true);
    return *this;
}

void Cell::Initialise() {
    ClearContent();
    flags = kDefaultFlags;
    textColor = 0;
    backColor = kInheritBackColor;
    fontHeight = kDefaultFontHeight;
    margin = kDefaultMargin;
    std::memset(fontName_, 0, sizeof fontName_);
}

void Cell::ClearContent() {
    // The buffer's capacity is kept: views and pastes refill one Cell again and again.
    data_.clear();
    // Without these two resets GetPicture would go on returning the image decoded from the old
    // content.
    picture_.reset();
    pictureTried_ = false;
}

// Copying a cell onto itself needs its own branch: further down ClearContent empties data_ before
// it is read from other, which would lose the content.
void Cell::CopyFrom(const Cell& other, bool withContent) {
    if (this == &other) {
        if (!withContent) ClearContent();
        return;
    }
    flags = other.flags;
    textColor = other.textColor;
    backColor = other.backColor;
    fontHeight = other.fontHeight;
    margin = other.margin;
    std::memcpy(fontName_, other.fontName_, sizeof fontName_);
    ClearContent();
    if (withContent) data_ = other.data_;
}

// The order of the tests decides when several bits are set: flags 0x18001 has both kPictureData
// and kBinaryData and gives RawBytes.
ContentKind Cell::Kind() const {
    if (flags & kBinaryData) return ContentKind::RawBytes;
    if (flags & kPictureData) return ContentKind::PictureBytes;
    if (flags & kPictureFile) return ContentKind::PictureFile;
    return ContentKind::Text;
}

std::string_view Cell::FontName() const {
    return std::string_view(fontName_, strnlen(fontName_, kFontNameCapacity - 1));
}

void Cell::SetFontName(std::string_view name) {
    name = UntilZero(name);
    size_t keep = 0;
    // Cut on a character boundary so a double-byte character is never split.
    for (size_t i = 0; i < name.size();) {
        size_t n = platform::gbk::charLength(name, i);
        // One byte stays reserved for the terminator. After 30 single-byte characters a
        // double-byte one would end at 32, above 31, so the name is cut at 30.
        if (i + n > kFontNameCapacity - 1) break;
        i += n;
        keep = i;
    }
    // Zeroing the whole array first supplies the terminator, as keep is at most 31.
    std::memset(fontName_, 0, sizeof fontName_);
    std::memcpy(fontName_, name.data(), keep);
}

std::string_view Cell::GetFontFace() const {
    std::string_view name = FontName();
    return name.empty() ? std::string_view(kDefaultFontFace) : name;
}

// DataType() is read from flags here, so changing the type bits later does not normalise the
// stored text again.
bool Cell::SetText(std::string_view text) {
    if (flags & (kPictureData | kBinaryData)) return false;
    ClearContent();
    text = UntilZero(text);
    std::string stored =
        (flags & kPictureFile) ? std::string(text) : binding::NormalizedCellText(DataType(), text);
    if (!stored.empty()) {
        data_ = std::move(stored);
        // The terminator counts as content: "abc" gives a dataLength of 4, and Serialise writes
        // all four bytes.
        data_.push_back('\0');
    }
    return true;
}

bool Cell::SetNormalisedText(std::string_view text) {
    if (flags & (kPictureData | kBinaryData)) return false;
    ClearContent();
    text = UntilZero(text);
    if (!text.empty()) {
        data_.assign(text);
        data_.push_back('\0');
    }
    return true;
}

// Null or zero-length input still succeeds and leaves the cell empty. Zero bytes inside the data
// are kept, and no terminator is added.
bool Cell::SetBytes(const void* bytes, size_t length) {
    if (!(flags & (kPictureData | kBinaryData))) return false;
    ClearContent();
    if (bytes && length > 0) data_.assign(static_cast<const char*>(bytes), length);
    return true;
}

std::string Cell::GetText() const {
    if (flags & (kPictureData | kBinaryData)) return {};
    // Stops at the first zero, but also copes with a text from Deserialise that came without a
    // terminator.
    return std::string(UntilZero(data_));
}

std::string Cell::DisplayText() const {
    std::string text = GetText();
    if (!text.empty() && (flags & kMasked)) return std::string(text.size(), '*');
    return text;
}

std::string_view Cell::GetBytes() const {
    if (!(flags & (kPictureData | kBinaryData))) return {};
    return data_;
}

// The cell owns the returned picture, which lasts until the content is replaced or cleared.
// Although const, the first call writes the cache, so threads sharing a cell need their own
// locking.
const Picture* Cell::GetPicture() const {
    if (Kind() == ContentKind::Text) return nullptr;
    if (!pictureTried_) {
        // Set before decoding, so a failure is remembered too. A call made with no decoder
        // installed also counts as the one try, until ClearContent resets it.
        pictureTried_ = true;
        if (gDecoder) {
            if (flags & (kPictureData | kBinaryData)) {
                if (!data_.empty()) picture_ = gDecoder->DecodeBytes(data_.data(), data_.size());
            } else {
                std::string path = GetText();
                if (!path.empty()) picture_ = gDecoder->LoadFile(path);
            }
        }
    }
    return picture_ && picture_->HasImage() ? picture_.get() : nullptr;
}

void Cell::Serialise(std::string* out) const {
    std::string_view name = FontName();
    // For the text "abc" and an empty font name this reserves 24 + 0 + 4 = 28 more bytes.
    out->reserve(out->size() + kCellRecordFixedSize + name.size() + data_.size());
    le::appendU32(out, flags);
    le::appendU32(out, textColor);
    le::appendU32(out, backColor);
    le::appendU16(out, static_cast<uint16_t>(fontHeight));
    le::appendU16(out, static_cast<uint16_t>(margin));
    le::appendU32(out, static_cast<uint32_t>(name.size()));
    out->append(name);
    le::appendU32(out, static_cast<uint32_t>(data_.size()));
    out->append(data_);
}

// pos never passes length, because each advance follows a check of the bytes left; that keeps the
// unsigned length - pos from wrapping.
bool Cell::Deserialise(const void* bytes, size_t length, size_t* used) {
    ClearContent();
    const auto* p = static_cast<const unsigned char*>(bytes);
    if (!p) length = 0;
    size_t pos = 0;
    // Each field is taken only when its bytes are there; nothing is sized from a count before
    // the count has been checked against what is left.
    if (length - pos < 20) return false;
    flags = le::getU32(p);
    textColor = le::getU32(p + 4);
    backColor = le::getU32(p + 8);
    fontHeight = le::get16(p + 12);
    margin = le::get16(p + 14);
    int32_t n = le::get32(p + 16);
    pos = 20;
    std::memset(fontName_, 0, sizeof fontName_);
    // The upper limit also keeps the last byte of fontName_ zero, which the memset has just
    // written.
    if (n < 0 || n > kMaxFontNameLength) return false;
    if (length - pos < static_cast<size_t>(n)) return false;
    std::memcpy(fontName_, p + pos, static_cast<size_t>(n));
    pos += static_cast<size_t>(n);
    if (length - pos < 4) return false;
    int32_t m = le::get32(p + pos);
    pos += 4;
    if (m > 0) {
        if (length - pos < static_cast<size_t>(m)) return false;
        data_.assign(reinterpret_cast<const char*>(p + pos), static_cast<size_t>(m));
        pos += static_cast<size_t>(m);
    }
    // Set on success only. With n = 4 and m = 3 it is 20 + 4 + 4 + 3 = 31.
    if (used) *used = pos;
    return true;
}

}  // namespace grid
