// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The cell text of each field type's stored value, and the stored value of a cell text, as the
// database provider and zdb use them.
#include "conversions/field_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "conversions/conversions.h"
#include "text/text.h"

namespace binding {
namespace {

using engine::FieldType;

// Checks how typed text becomes a field's stored bytes, how those bytes become cell text again,
// and how a cell normalises text by value type. FieldValueFromText and FieldValueText are tried
// one after the other through roundTrip, then each alone against exact bytes, some of them built
// by bytesOf for values a user would hardly type. Integer fields and cells treat large numbers
// differently: a field wraps and a cell clamps, so 300 as a byte is 44 in one and 255 in the
// other. The last test makes sure that normalising twice gives the same text as normalising once.
std::string G(std::string_view utf8) {
    return platform::utf8ToGbk(utf8);
}

// Copies the value's memory in the machine's own byte order, with no terminator. The argument's
// type decides the length, so 0.1f gives float bytes and 0.1 gives double bytes, and a 16-bit
// integer has to be named explicitly.
template <typename T>
std::string bytesOf(T v) {
    std::string s(sizeof(T), '\0');
    std::memcpy(s.data(), &v, sizeof(T));
    return s;
}

// What a cell shows after the user typed `text` into a field: store, then read back.
std::string roundTrip(FieldType type, std::string_view text) {
    std::string stored;
    // This is an EXPECT because a fatal assertion returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(FieldValueFromText(type, text, &stored));
    return FieldValueText(type, stored);
}

// Integer fields keep the low bits of what was typed: 300 - 256 = 44 for a byte and 70000 - 65536
// = 4464 for a short. Zero shows as an empty cell, but a negative zero in a float or double keeps
// its sign and shows as "-0". Logical fields always show one of two characters, so empty input
// becomes the false one.
TEST(FieldTextTest, TypedTextShowsAsTheCellWould) {
    struct Case {
        FieldType type;
        const char* typed;  // UTF-8
        const char* shown;
    } cases[] = {
        {FieldType::Int, "abc", ""},
        {FieldType::Int, "12abc", "12"},
        {FieldType::Int, "-5", "-5"},
        {FieldType::Int, "0", ""},
        {FieldType::Int, "2147483648", "-2147483648"},
        {FieldType::Byte, "300", "44"},  // the low 8 bits are stored
        {FieldType::Byte, "-1", "255"},
        {FieldType::Short, "70000", "4464"},
        {FieldType::Long, "9223372036854775807", "9223372036854775807"},
        {FieldType::Float, "0.1", "0.1"},
        {FieldType::Float, "1e39", ""},  // infinity reprints as "inf", which reads as 0
        {FieldType::Float, "-0", "-0"},  // a negative zero is kept, not shown as empty
        {FieldType::Double, "-0.0", "-0"},
        {FieldType::Double, "0.0", ""},
        {FieldType::Double, "1.50", "1.5"},
        {FieldType::Double, "abc", ""},
        {FieldType::Double, "1e400", ""},
        {FieldType::Bool, "TRUE", "\u771F"},
        {FieldType::Bool, "Zhen", "\u771F"},
        {FieldType::Bool, "1", "\u771F"},
        {FieldType::Bool, "\u662F", "\u5047"},
        {FieldType::Bool, "yes", "\u5047"},
        {FieldType::Bool, "", "\u5047"},
        {FieldType::DateTime, "1990-1-1", "1990\u5E741\u67081\u65E5"},
        {FieldType::DateTime, "1990/1/1", "1990\u5E741\u67081\u65E5"},
        {FieldType::DateTime, "1990.1.1", "1990\u5E741\u67081\u65E5"},
        {FieldType::DateTime, "19900101", "1990\u5E741\u67081\u65E5"},
        {FieldType::DateTime, "1990\u5E741\u67081\u65E58\u65F630\u5206",
         "1990\u5E741\u67081\u65E58\u65F630\u5206"},
        {FieldType::DateTime, "1990-1", ""},
        {FieldType::DateTime, "1990-2-30", ""},
        {FieldType::DateTime, "1990-13-1", ""},
        {FieldType::DateTime, "1899-12-30", ""},  // the date 0.0 shows as empty
        {FieldType::Text, "\u5F20\u4E09", "\u5F20\u4E09"},
        {FieldType::Text, "0", "0"},
        {FieldType::Memo, "\u5907\u6CE8 memo", "\u5907\u6CE8 memo"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(roundTrip(c.type, G(c.typed)), G(c.shown))
            << static_cast<int>(c.type) << " " << c.typed;
}

TEST(FieldTextTest, StoredValueBytes) {
    std::string v;
    ASSERT_TRUE(FieldValueFromText(FieldType::Bool, "t", &v));
    // True is stored as two bytes with all bits set, and false as two zero bytes.
    EXPECT_EQ(v, std::string("\xFF\xFF", 2));
    ASSERT_TRUE(FieldValueFromText(FieldType::Bool, "no", &v));
    EXPECT_EQ(v, std::string(2, '\0'));
    ASSERT_TRUE(FieldValueFromText(FieldType::DateTime, "not a date", &v));
    // Unreadable date text is no failure: the call succeeds and stores the empty date, which later
    // shows as an empty cell.
    EXPECT_EQ(v, bytesOf(kEmptyDate));
    ASSERT_TRUE(FieldValueFromText(FieldType::Text, G("\u674E\u56DB"), &v));
    // A text value carries one terminating zero byte, while the byte set below is stored exactly
    // as given.
    EXPECT_EQ(v, G("\u674E\u56DB") + std::string(1, '\0'));
    ASSERT_TRUE(FieldValueFromText(FieldType::ByteSet, "ab", &v));
    EXPECT_EQ(v, "ab");
    ASSERT_TRUE(FieldValueFromText(FieldType::Float, "0.1", &v));
    EXPECT_EQ(v, bytesOf(0.1f));
    // False is kept for types that cannot be filled from text, whether known to the engine or,
    // like the number 42 below, not a case the conversion handles.
    EXPECT_FALSE(FieldValueFromText(FieldType::Unsigned32, "5", &v));
    EXPECT_FALSE(FieldValueFromText(static_cast<FieldType>(42), "5", &v));
}

TEST(FieldTextTest, StoredValuesWithoutOrWithBadText) {
    EXPECT_EQ(FieldValueText(FieldType::DateTime, bytesOf(kEmptyDate)), "");
    EXPECT_EQ(FieldValueText(FieldType::DateTime, bytesOf(0.0)), "");
    EXPECT_EQ(FieldValueText(FieldType::DateTime, bytesOf(std::nan(""))), "");
    EXPECT_EQ(FieldValueText(FieldType::Float, bytesOf(std::nanf(""))), "");
    EXPECT_EQ(FieldValueText(FieldType::Float, bytesOf(-0.0f)), "-0");
    EXPECT_EQ(FieldValueText(FieldType::Double, bytesOf(-0.0)), "-0");
    EXPECT_EQ(FieldValueText(FieldType::Double, bytesOf(0.0)), "");
    // Reading accepts 1 as true even though writing produces all bits set, so stored logical
    // values must not be compared with one fixed pattern.
    EXPECT_EQ(FieldValueText(FieldType::Bool, bytesOf<int16_t>(1)), G("\u771F"));
    EXPECT_EQ(FieldValueText(FieldType::Unsigned32, bytesOf<uint32_t>(7)), "");
    EXPECT_EQ(FieldValueText(FieldType::ByteSet, "\x01\x02"), "");
    // The text ends at the first zero byte, even when the stored value goes on behind it.
    EXPECT_EQ(FieldValueText(FieldType::Text, std::string("ab\0cd", 5)), "ab");
    EXPECT_EQ(FieldValueText(FieldType::Int, "\x01\x02"), "");  // shorter than the type
    EXPECT_FALSE(FieldHasText(FieldType::Unsigned32));
    // A byte set can be filled from text, as the stored-bytes test shows, yet it has no text to
    // display.
    EXPECT_FALSE(FieldHasText(FieldType::ByteSet));
    EXPECT_TRUE(FieldHasText(FieldType::Memo));
}

// The type numbers are those a cell carries in its flags. Numbers outside the range stop at its
// ends: -40000 as type 2 becomes -32768 and 4294967296 as type 3 becomes 2147483647. Leading zeros
// go, and type 12 passes its text through unchanged.
TEST(NormalizedCellTextTest, ByValueType) {
    struct Case {
        int type;
        const char* text;
        const char* stored;
    } cases[] = {
        {3, "0", ""},
        {0, "0", "0"},
        {1, "300", "255"},
        {1, "-5", ""},
        {2, "-40000", "-32768"},
        {3, "4294967296", "2147483647"},
        {4, "-0012", "-12"},
        {6, "abc", ""},
        {6, "1.50", "1.5"},
        {6, "0.1", "0.1"},
        {5, "0.1", "0.1"},
        {7, "TRUE", "\u771F"},
        {7, "Z", "\u771F"},
        {7, "no", "\u5047"},
        {7, "", "\u5047"},
        {8, "1990-1-1 8:00", "1990\u5E741\u67081\u65E58\u65F6"},
        {8, "x", ""},
        {12, "abc", "abc"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NormalizedCellText(c.type, G(c.text)), G(c.stored)) << c.type << " " << c.text;
}

}  // namespace
}  // namespace binding

namespace binding {
namespace {

// The provider hands FieldValueText's result to a cell, which normalises it again: a second pass
// must change nothing. (Beyond the float range the first pass prints "inf", which reads as 0; a
// float field holding infinity shows as empty either way.)
TEST(NormalizedCellTextTest, IsIdempotent) {
    // These texts strain the rounding and the limits. The largest float, for example, prints in
    // six digits as 3.40282e+38, which is still below the limit, so reading it again does not turn
    // it into infinity.
    const char* texts[] = {"0.1",
                           "-0",
                           "3.4028235e38",
                           "123456789",
                           "1.0000005",
                           "2.2250738585072014e-308",
                           "9.999999999999999e22",
                           "-2147483649",
                           "300",
                           "1990-1-1 23:59:59",
                           "100-1-1",
                           "9999-12-31 23:59:59",
                           "Z",
                           "abc",
                           ""};
    // Runs past the date type, 8, so that numbers treated as plain text are covered too.
    for (int type = 0; type <= 12; ++type)
        for (const char* t : texts) {
            // The first pass may change the text, and only its result has to be stable: 123456789
            // as type 2 becomes 32767, which must then stay 32767. The texts are plain ASCII, so
            // they need no conversion to GBK.
            std::string once = NormalizedCellText(type, t);
            EXPECT_EQ(NormalizedCellText(type, once), once) << type << " " << t;
        }
}

}  // namespace
}  // namespace binding
