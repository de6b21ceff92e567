// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The cell record: defaults, text normalisation by value type, content kinds, copying and the
// picture cache.
#include "cell/cell.h"

#include <gtest/gtest.h>

#include <string>

namespace grid {
namespace {

// Checks the cell record through its public calls: the starting field values, what SetText keeps
// for each value type, which content kinds take text or bytes, copying, font names and pictures.
// The tests set type or kind bits in flags before giving content, because SetText and SetBytes
// judge the content by the flags in force. Expected texts are GBK bytes written as escapes, so a
// Chinese character counts as two in lengths. The picture test also installs a decoder that cells
// reach through a shared setting, and has to take it out again.
const std::string kTrue = "\xD5\xE6";   // 真
const std::string kFalse = "\xBC\xD9";  // 假

TEST(CellTest, NewCellHasTheDocumentedDefaults) {
    Cell c;
    EXPECT_EQ(c.flags, 1u);  // top-left, text type
    EXPECT_EQ(c.textColor, 0u);
    EXPECT_EQ(c.backColor, 0xFF000000u);
    EXPECT_EQ(c.fontHeight, 40);
    EXPECT_EQ(c.margin, 9);
    EXPECT_EQ(c.GetFontFace(), "\xCB\xCE\xCC\xE5");  // 宋体
    EXPECT_EQ(c.Kind(), ContentKind::Text);
    EXPECT_EQ(c.dataLength(), 0);
    EXPECT_EQ(c.data(), nullptr);
}

// One row: type goes through DataTypeFlags into the cell's flags, in is handed to SetText, and
// stored is what GetText must give back.
struct NormCase {
    int type;
    std::string in;
    std::string stored;
};

// Whole numbers are clamped to their type's range, not wrapped: 300 as a byte becomes 255. A
// numeric zero is stored as empty text, so -5 as a byte clamps to 0 and ends as "". Logical cells
// differ: even empty input is stored as the false character.
TEST(CellTest, SetTextNormalisesByValueType) {
    const NormCase cases[] = {
        {kTypeInt, "0", ""},
        {kTypeText, "0", "0"},
        {kTypeByte, "300", "255"},
        {kTypeByte, "-5", ""},
        {kTypeShort, "40000", "32767"},
        {kTypeInt, "12abc", "12"},
        {kTypeInt, "99999999999", "2147483647"},
        {kTypeLong, "-9000000000", "-9000000000"},
        {kTypeDouble, "abc", ""},
        {kTypeDouble, "1.50", "1.5"},
        {kTypeDouble, "0.1", "0.1"},
        {kTypeFloat, "0.1", "0.1"},
        {kTypeLogical, "TRUE", kTrue},
        {kTypeLogical, "Z", kTrue},
        {kTypeLogical, "no", kFalse},
        {kTypeLogical, "0", kFalse},
        {kTypeLogical, "", kFalse},
        {kTypeDateTime, "1990-1-1",
         "1990\xC4\xEA"
         "1\xD4\xC2"
         "1\xC8\xD5"},
        {kTypeDateTime, "1990-2-30", ""},
        {kTypeDateTime, "1899-12-30", ""},  // the value 0.0 shows as empty
        {12, "abc", "abc"},                 // 9..15 behave as text
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE("type " + std::to_string(tc.type) + " text '" + tc.in + "'");
        Cell c;
        c.flags |= DataTypeFlags(tc.type);
        // The result says whether this kind of cell takes text at all, not whether the text made
        // sense: "abc" in a double cell returns true and leaves the cell empty.
        EXPECT_TRUE(c.SetText(tc.in));
        EXPECT_EQ(c.GetText(), tc.stored);
        // A text is stored with its terminator; an empty result leaves no content.
        EXPECT_EQ(c.dataLength(), tc.stored.empty() ? 0 : int(tc.stored.size()) + 1);
    }
}

TEST(CellTest, PictureFileTextIsStoredWithoutNormalisation) {
    Cell c;
    // The integer type is set on purpose. Read as a number this path has no leading digits and
    // would end up empty, so getting it back whole shows that the picture-file kind overrides the
    // value type.
    c.flags |= kPictureFile | DataTypeFlags(kTypeInt);
    EXPECT_TRUE(c.SetText("pics/0.png"));
    EXPECT_EQ(c.GetText(), "pics/0.png");
    EXPECT_EQ(c.Kind(), ContentKind::PictureFile);
}

TEST(CellTest, TextAndByteContentRefuseEachOther) {
    Cell pic;
    pic.flags |= kPictureData;
    // The zero in the middle shows that byte content is kept by its length and does not end at a
    // terminator.
    const char bytes[] = {1, 2, 0, 3};
    EXPECT_TRUE(pic.SetBytes(bytes, sizeof bytes));
    EXPECT_FALSE(pic.SetText("hello"));
    EXPECT_EQ(pic.GetBytes(), std::string_view(bytes, 4));  // kept
    EXPECT_EQ(pic.GetText(), "");
    EXPECT_EQ(pic.DisplayText(), "");

    Cell text;
    EXPECT_TRUE(text.SetText("hi"));
    EXPECT_FALSE(text.SetBytes(bytes, sizeof bytes));
    EXPECT_EQ(text.GetText(), "hi");
    EXPECT_TRUE(text.GetBytes().empty());

    // Kind precedence: raw bytes over picture bytes over picture file.
    Cell k;
    k.flags |= kPictureFile | kPictureData | kBinaryData;
    EXPECT_EQ(k.Kind(), ContentKind::RawBytes);
    // The picture-file bit is still set here, yet picture bytes win once the raw-bytes bit is
    // gone.
    k.flags &= ~kBinaryData;
    EXPECT_EQ(k.Kind(), ContentKind::PictureBytes);
}

// Masking changes DisplayText only; GetText still returns the real content. The terminator gets no
// star, so two letters and one two-byte character give 2 + 2 = 4.
TEST(CellTest, MaskedCellShowsOneStarPerByte) {
    Cell c;
    c.flags |= kMasked;
    c.SetText("ab\xD6\xD0");  // two letters and one double-byte character
    EXPECT_EQ(c.DisplayText(), "****");
    EXPECT_EQ(c.GetText(), "ab\xD6\xD0");
    Cell empty;
    empty.flags |= kMasked;
    EXPECT_EQ(empty.DisplayText(), "");
}

TEST(CellTest, CopyFromTakesContentOnlyWhenAsked) {
    Cell src;
    src.flags = 5 | kBold;
    src.textColor = 0x123456;
    src.backColor = 0xABCDEF;
    src.fontHeight = 55;
    src.margin = 3;
    src.SetFontName("Arial");
    src.SetText("content");

    Cell with;
    with.SetText("old");
    with.CopyFrom(src, true);
    EXPECT_EQ(with.GetText(), "content");
    Cell without;
    without.SetText("old");
    without.CopyFrom(src, false);
    // The old text is cleared even when content is not copied, so it never stays behind under the
    // flags taken from the source.
    EXPECT_EQ(without.GetText(), "");
    for (const Cell* c : {&with, &without}) {
        EXPECT_EQ(c->flags, src.flags);
        EXPECT_EQ(c->textColor, src.textColor);
        EXPECT_EQ(c->backColor, src.backColor);
        EXPECT_EQ(c->fontHeight, 55);
        EXPECT_EQ(c->margin, 3);
        EXPECT_EQ(c->FontName(), "Arial");
    }
}

TEST(CellTest, FontNameKeepsAtMost31BytesWithoutSplittingACharacter) {
    Cell c;
    c.SetFontName(std::string(40, 'x'));
    EXPECT_EQ(c.FontName(), std::string(31, 'x'));
    // 30 ASCII bytes and a double-byte character: the character would need bytes 31 and 32.
    c.SetFontName(std::string(30, 'y') + "\xCB\xCE");
    EXPECT_EQ(c.FontName(), std::string(30, 'y'));
    // An empty name removes the stored one, and GetFontFace then falls back to the default face.
    c.SetFontName("");
    EXPECT_EQ(c.GetFontFace(), kDefaultFontFace);
}

// Counts decoding attempts and always hands back a picture object. Failure is reported through
// HasImage, not through a null pointer, so the cell has to check both the object and its answer.
class CountingDecoder : public PictureDecoder {
  public:
    struct Pic : Picture {
        bool ok;
        explicit Pic(bool o) : ok(o) {}
        bool HasImage() const override { return ok; }
    };
    int bytesCalls = 0, fileCalls = 0;
    // Copied into each Pic as it is made, so changing it later affects new pictures only.
    bool succeed = false;
    std::string lastPath;
    std::unique_ptr<Picture> DecodeBytes(const void*, size_t) override {
        ++bytesCalls;
        return std::make_unique<Pic>(succeed);
    }
    std::unique_ptr<Picture> LoadFile(const std::string& path) override {
        ++fileCalls;
        lastPath = path;
        return std::make_unique<Pic>(succeed);
    }
};

TEST(CellTest, PictureIsDecodedOnceAndAFailureIsCached) {
    CountingDecoder decoder;
    // The decoder is a local object and stays owned by this test. It must be unset before the test
    // returns, or later cells could call an object that no longer exists.
    SetPictureDecoder(&decoder);
    Cell pic;
    pic.flags |= kPictureData;
    pic.SetBytes("\x89PNG", 4);
    EXPECT_EQ(pic.GetPicture(), nullptr);
    EXPECT_EQ(pic.GetPicture(), nullptr);
    EXPECT_EQ(decoder.bytesCalls, 1);  // not tried again

    decoder.succeed = true;
    Cell file;
    file.flags |= kPictureFile;
    file.SetText("a.png");
    EXPECT_NE(file.GetPicture(), nullptr);
    EXPECT_NE(file.GetPicture(), nullptr);
    EXPECT_EQ(decoder.fileCalls, 1);
    EXPECT_EQ(decoder.lastPath, "a.png");

    // The cache is not copied, and new content drops it.
    Cell copy(file);
    // The copy has to decode for itself, which takes the file count from 1 to 2.
    EXPECT_NE(copy.GetPicture(), nullptr);
    EXPECT_EQ(decoder.fileCalls, 2);

    Cell text;
    text.SetText("a.png");
    EXPECT_EQ(text.GetPicture(), nullptr);  // text cells have no picture
    EXPECT_EQ(decoder.fileCalls, 2);
    SetPictureDecoder(nullptr);
}

}  // namespace
}  // namespace grid
