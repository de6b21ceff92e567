// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The serialised cell record and block: exact sizes, a full round trip, and records that are
// damaged or hostile.
#include "cell/cell_block.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/byte_order.h"

namespace grid {
namespace {

namespace le = engine::le;

// A record built field by field, so a test can put any value in any field.
std::string Record(uint32_t flags, int32_t nameLength, const std::string& name, int32_t dataLength,
                   const std::string& data) {
    // The fixed fields take 24 bytes: three of four bytes, two of two, and two four-byte lengths.
    // The name follows its length and the data follows its own.
    std::string r;
    le::appendU32(&r, flags);
    le::appendU32(&r, 0x11223344);
    le::appendU32(&r, 0x55667788);
    le::appendU16(&r, 50);
    le::appendU16(&r, 7);
    // The length is written as given, independent of the bytes that follow, so a record can lie
    // about its size. A length of -1 becomes 0xFFFFFFFF.
    le::appendU32(&r, static_cast<uint32_t>(nameLength));
    r += name;
    le::appendU32(&r, static_cast<uint32_t>(dataLength));
    r += data;
    return r;
}

TEST(CellBlockTest, SingleTextCellHasTheDocumentedSize) {
    for (const std::string text : {"", "abc", "\xD5\xC5\xC8\xFD"}) {
        Cell c;
        c.SetText(text);
        CellBlockWriter w(1, 1);
        w.Append(c);
        // A text is stored with its terminating zero, but an empty one stores no bytes at all.
        // "abc" therefore gives 12 for the block header, 24 for the record and 4 for the text: 40.
        const size_t m = text.empty() ? 0 : text.size() + 1;
        EXPECT_EQ(w.bytes().size(), 12 + 24 + 0 + m) << text;
        EXPECT_EQ(w.bytes().substr(0, 4), "QZCB");
    }
    Cell named;
    named.SetFontName("Arial");
    named.SetText("x");
    std::string one;
    named.Serialise(&one);
    // Serialise writes the bare record without the block header. The font name has no terminator,
    // so "Arial" adds 5 bytes, while "x" adds 2.
    EXPECT_EQ(one.size(), 24u + 5 + 2);
}

TEST(CellBlockTest, RecordRoundTripKeepsEveryField) {
    Cell a;
    a.flags = 6 | kBorderLeft | kItalic | kMasked | DataTypeFlags(kTypeInt);
    a.textColor = 0x00102030;
    a.backColor = 0x00405060;
    // A negative height and a margin above 255 show that the sign and both bytes of these fields
    // survive.
    a.fontHeight = -12;
    a.margin = 300;
    a.SetFontName("\xBA\xDA\xCC\xE5");  // 黑体
    a.SetText("42");
    Cell raw;
    raw.flags = kBinaryData;
    // Zeros at both ends: the length must come from the record, since stopping at a zero would
    // lose the data.
    const std::string bytes("\0\1\2\0", 4);
    raw.SetBytes(bytes.data(), bytes.size());

    CellBlockWriter w(1, 2);
    w.Append(a);
    w.Append(raw);
    CellBlockReader r(w.bytes().data(), w.bytes().size());
    ASSERT_TRUE(r.HasMagic());
    int32_t rows = 0, columns = 0;
    ASSERT_TRUE(r.ReadCounts(&rows, &columns));
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(columns, 2);
    Cell b, c;
    // The target starts with a longer text, so anything left over from it would show in the
    // comparison with "42".
    b.SetText("old content is cleared");
    ASSERT_TRUE(r.ReadCell(&b));
    ASSERT_TRUE(r.ReadCell(&c));
    // Two reads use up the block exactly; a record read too short or too long would leave a
    // different remainder.
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(b.flags, a.flags);
    EXPECT_EQ(b.textColor, a.textColor);
    EXPECT_EQ(b.backColor, a.backColor);
    EXPECT_EQ(b.fontHeight, a.fontHeight);
    EXPECT_EQ(b.margin, a.margin);
    EXPECT_EQ(b.FontName(), a.FontName());
    EXPECT_EQ(b.GetText(), "42");
    EXPECT_EQ(c.GetBytes(), bytes);
    EXPECT_FALSE(r.ReadCell(&c));  // nothing left
}

TEST(CellBlockTest, DamagedRecordsAreRefusedWithoutReadingPastTheEnd) {
    const std::string good = Record(1, 3, "abc", 3, std::string("hi\0", 3));
    // Every proper prefix of a good record is cut short.
    for (size_t n = 0; n < good.size(); ++n) {
        Cell c;
        size_t used = 0;
        EXPECT_FALSE(c.Deserialise(good.data(), n, &used)) << n;
    }
    struct Case {
        const char* what;
        std::string bytes;
        bool ok;
    };
    // A name may have at most 31 bytes, and a negative name length is refused. A negative data
    // length is accepted as empty. The 0x7FFFFFFF lengths must be compared with the bytes left
    // before they are used for a sum or an allocation.
    const Case cases[] = {
        {"good", good, true},
        {"name of 31 bytes", Record(1, 31, std::string(31, 'n'), 0, ""), true},
        {"name of 32 bytes", Record(1, 32, std::string(32, 'n'), 0, ""), false},
        {"negative name length", Record(1, -1, "", 0, ""), false},
        {"huge name length", Record(1, 0x7FFFFFFF, "", 0, ""), false},
        {"negative data length: no data", Record(1, 0, "", -5, ""), true},
        {"data length past the end", Record(1, 0, "", 10, "short"), false},
        {"huge data length", Record(1, 0, "", 0x7FFFFFFF, "x"), false},
        {"text without terminator", Record(1, 0, "", 2, "ab"), true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        Cell c;
        size_t used = 0;
        EXPECT_EQ(c.Deserialise(tc.bytes.data(), tc.bytes.size(), &used), tc.ok);
        if (tc.ok) {
            // An accepted record reports all its bytes as used, which is what lets a reader find
            // the start of the next one.
            EXPECT_EQ(used, tc.bytes.size());
            EXPECT_LE(size_t(c.dataLength()), tc.bytes.size());
        } else {
            EXPECT_EQ(c.dataLength(), 0);  // nothing was allocated for the failing record
        }
    }
    // A text stored without its terminator still reads as a proper text.
    Cell t;
    const std::string noZero = Record(1, 0, "", 2, "ab");
    // The used count is optional: a caller with a single record passes null.
    ASSERT_TRUE(t.Deserialise(noZero.data(), noZero.size(), nullptr));
    EXPECT_EQ(t.GetText(), "ab");
}

TEST(CellBlockTest, HeaderChecks) {
    const std::string magic = "QZCB";
    // A null buffer is refused even when the stated size is large enough.
    EXPECT_FALSE(CellBlockReader(nullptr, 100).HasMagic());
    EXPECT_FALSE(CellBlockReader("QZC", 3).HasMagic());
    // Eight bytes are enough for the magic, so this one fails on the order of its letters.
    EXPECT_FALSE(CellBlockReader("BCZQ....", 8).HasMagic());
    CellBlockReader shortHeader(magic.data(), magic.size());
    EXPECT_TRUE(shortHeader.HasMagic());
    int32_t r, c;
    // The magic alone is a valid start, but the two counts need 8 more bytes. Recognising the
    // magic therefore does not promise a complete header.
    EXPECT_FALSE(shortHeader.ReadCounts(&r, &c));
    Cell cell;
    EXPECT_FALSE(shortHeader.ReadCell(&cell));
}

}  // namespace
}  // namespace grid
