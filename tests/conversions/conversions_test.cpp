// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Tables of texts and values for the shared conversions. Test texts are written in UTF-8 and
// converted to GBK once, so each row reads as the user would type it.
#include "conversions/conversions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "text/text.h"

namespace binding {
namespace {

// Feeds fixed texts and values to the conversions between GBK text and integers, decimals, logical
// values and dates, and compares the results exactly or, for dates, within a tiny tolerance. Rows
// containing Chinese or full-width characters pass through G first, because the conversions expect
// GBK. Dates are doubles that count days from 1899-12-30, with the time of day as the fraction.
// The integer readers have no failure result: text without leading digits gives 0 and too large a
// number wraps. DateFromText alone reports failure, and then leaves its output untouched.
std::string G(std::string_view utf8) {
    return platform::utf8ToGbk(utf8);
}

// Full-width characters are turned into half-width ones before the leading number is read, so
// full-width 12 gives 12. The value wraps at 32 bits: 2147483648 becomes -2147483648.
TEST(ToIntegerTest, TableOfTexts) {
    struct Case {
        const char* text;  // UTF-8
        int32_t expected;
    } cases[] = {
        {"12", 12},
        {" 12", 12},
        {"\u300012", 12},  // full-width space
        {"3.7", 3},
        {"abc", 0},
        {"", 0},
        {"-5", -5},
        {"+5", 5},
        {"\uFF11\uFF12", 12},  // full-width one, two
        {"\uFF0D\uFF15", -5},  // full-width minus
        {"12abc", 12},
        {"2147483648", -2147483648},
        {"4294967297", 1},  // 2^32 + 1 wraps
        {"\t\n\v\f\r 7", 7},
        {"- 5", 0},       // no digits straight after the sign
        {"\u5E7412", 0},  // another double-byte character is kept, so no digits lead
    };
    for (const Case& c : cases)
        EXPECT_EQ(ToInteger(G(c.text)), c.expected) << c.text;
}

TEST(HalfWidthTextTest, PairsAndLoneLeadByte) {
    // The full-width letter, tilde and space have half-width forms; the middle dot has none here
    // and keeps its two bytes.
    EXPECT_EQ(HalfWidthText(G("\uFF21\uFF5E\u3000\u00B7")), "A~ " + G("\u00B7"));
    EXPECT_EQ(HalfWidthText("\xA1\xAB\xA1\xEE\xA1\xEF"), "~**");
    EXPECT_EQ(HalfWidthText("ab\xA3"), "ab");  // the lone lead byte at the end is dropped
    // The literal is split because a digit straight after \0 would be read as part of the octal
    // escape. The explicit length of 3 keeps the zero byte and the 2 behind it in the string.
    EXPECT_EQ(HalfWidthText(std::string("1\0"
                                        "2",
                                        3)),
              "1");  // a zero byte ends the text
    EXPECT_EQ(HalfWidthText(G("\u5F20\u4E09")), G("\u5F20\u4E09"));
}

TEST(LeadingIntegerTest, NoHalfWidthStepAnd64Bit) {
    // Unlike ToInteger, this reader does not convert full-width digits, so it finds no number at
    // all.
    EXPECT_EQ(LeadingInteger(G("\uFF11\uFF12")), 0);
    EXPECT_EQ(LeadingInteger(" -2147483648x"), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(LeadingInteger64("9223372036854775807"), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(LeadingInteger64("-9223372036854775808"), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(LeadingInteger64("18446744073709551617"), 1);  // wraps modulo 2^64
    // The same text gives 1 in the 32-bit reader; here it fits and must come through whole.
    EXPECT_EQ(LeadingInteger64("4294967297"), 4294967297LL);
    // A run of digits far beyond any width must neither hang nor trap.
    EXPECT_EQ(LeadingInteger(std::string(100000, '9')), LeadingInteger(std::string(100000, '9')));
}

// The longest leading part that forms a number counts. An exponent mark without digits is given
// up, so "1e+" reads as 1, and "0x10" stops at the x and gives 0. Words such as inf and nan are
// not numbers, though an overflowing number does give infinity.
TEST(LeadingDecimalTest, TableOfTexts) {
    struct Case {
        const char* text;
        double expected;
    } cases[] = {
        {"1.5e3xyz", 1500}, {"abc", 0},  {"-.5", -0.5}, {"  +2.25", 2.25},   {"1.", 1},
        {".", 0},           {"1e", 1},   {"1e+", 1},    {"2E-2", 0.02},      {"inf", 0},
        {"nan", 0},         {"0x10", 0}, {"7,5", 7},    {"1e400", HUGE_VAL}, {"-1e400", -HUGE_VAL},
        {"1e-400", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LeadingDecimal(c.text), c.expected) << c.text;
}

// Letter case is ignored but spaces are not trimmed, so "true" counts and " true" does not.
// Whatever is not in the list of true texts is false, including "yes" and 2.
TEST(IsTrueTextTest, TrueAndFalseTexts) {
    for (const char* t : {"1", "\u771F", "TRUE", "true", "T", "Zhen", "ZHENG", "zeng", "zen", "z"})
        EXPECT_TRUE(IsTrueText(G(t))) << t;
    for (const char* t : {"\u662F", "yes", "0", "", " true", "true ", "2", "\u5047", "y"})
        EXPECT_FALSE(IsTrueText(G(t))) << t;
    EXPECT_EQ(LogicalText(true), G("\u771F"));
    EXPECT_EQ(LogicalText(false), G("\u5047"));
}

TEST(CivilDateTest, EpochAndEmptyDate) {
    EXPECT_EQ(DaysFromCivil(1899, 12, 30), 0);
    EXPECT_EQ(DaysFromCivil(1900, 3, 1), 61);
    // The empty date is itself a real day, so 1 January of the year 100 cannot be told apart from
    // no date.
    EXPECT_EQ(DaysFromCivil(100, 1, 1), static_cast<int64_t>(kEmptyDate));
    EXPECT_EQ(DaysFromCivil(9999, 12, 31), 2958465);
    EXPECT_EQ(DaysFromCivil(1990, 1, 1), 32874);
    // The days cover both ends of the range and both sides of the epoch; 59 and 60 are 27 and 28
    // February 1900, just before day 61, 1 March.
    for (int64_t d : {-657434LL, -1LL, 0LL, 59LL, 60LL, 32874LL, 2958465LL}) {
        int y, m, day;
        CivilFromDays(d, &y, &m, &day);
        EXPECT_EQ(DaysFromCivil(y, m, day), d);
    }
}

constexpr double k1990 = 32874.0;
// Adds the time as a fraction of 86400 seconds, so 8:30 is 30600 / 86400. It suits days from the
// epoch on: before it the fraction is taken away from the day, and 1899-12-29 6:00 is -1.25, so
// such rows give the number directly.
double at(double days, int h, int m, int s) {
    return days + (h * 3600 + m * 60 + s) / 86400.0;
}

TEST(DateFromTextTest, AcceptedTexts) {
    struct Case {
        const char* text;
        double expected;
    } cases[] = {
        {"1990-1-1", k1990},
        {"1990/1/1", k1990},
        {"1990.1.1", k1990},
        {"1990:1:1", k1990},
        {"1990\u5E741\u67081\u65E5", k1990},
        {"19900101", k1990},
        {"1990\u5E741\u67081\u65E58\u65F630\u5206", at(k1990, 8, 30, 0)},
        {"\uFF11\uFF19\uFF19\uFF10\u5E74\uFF11\u6708\uFF11\u65E5\uFF18\u65F6\uFF13\uFF10\u5206",
         at(k1990, 8, 30, 0)},
        {"1990-1-1 8:30", at(k1990, 8, 30, 0)},
        {"1990\u5E741\u67081\u65E58\u65F630\u520615\u79D2", at(k1990, 8, 30, 15)},
        {"1990\u5E741\u67081\u65E58\u65F630\u520615\u79D2 and more", at(k1990, 8, 30, 15)},
        {"2000-2-29", 36585.0},
        {"100-1-1", kEmptyDate},
        {"9999-12-31 23:59:59", at(2958465, 23, 59, 59)},
        {"1899-12-30", 0.0},
        {"1899-12-29 6:00", -1.25},  // before the epoch the time still counts forward
    };
    for (const Case& c : cases) {
        double v = 12345.0;
        EXPECT_TRUE(DateFromText(G(c.text), &v)) << c.text;
        EXPECT_NEAR(v, c.expected, 1e-9) << c.text;
    }
}

// The year must lie between 100 and 9999 and the day must exist, so 29 February 1900 fails. Text
// after the seconds is refused in the colon form, although the accepted texts allow it after a
// Chinese seconds mark.
TEST(DateFromTextTest, RefusedTexts) {
    for (const char* t : {"", "1990-1", "1990-2-30", "1990-13-1", "99-1-1", "1900-2-29",
                          "1990-1-1 24:00", "1990-1-1 8:60", "1990-1-1 8:30:60", "1990-1-1x",
                          "1990-1-1 8:30:15x", "10000-1-1", "abc", "1990-0-1"}) {
        // An arbitrary starting value, there to show that a refused text does not write to the
        // output.
        double v = 12345.0;
        EXPECT_FALSE(DateFromText(G(t), &v)) << t;
        EXPECT_EQ(v, 12345.0) << t;
    }
}

// Zero parts at the end are left out, so 8:00:00 shows the hour only, but a zero minute stays when
// seconds follow it. Values that are not a number or lie far outside the calendar give empty text.
TEST(DateTextTest, TableOfValues) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {k1990, "1990\u5E741\u67081\u65E5"},
        {at(k1990, 8, 30, 0), "1990\u5E741\u67081\u65E58\u65F630\u5206"},
        {at(k1990, 8, 0, 0), "1990\u5E741\u67081\u65E58\u65F6"},
        {at(k1990, 8, 30, 15), "1990\u5E741\u67081\u65E58\u65F630\u520615\u79D2"},
        {at(k1990, 8, 0, 15), "1990\u5E741\u67081\u65E58\u65F60\u520615\u79D2"},
        {k1990 + 0.9999999999, "1990\u5E741\u67082\u65E5"},  // rounds into the next day
        {-1.25, "1899\u5E7412\u670829\u65E56\u65F6"},
        {kEmptyDate, "100\u5E741\u67081\u65E5"},
        {std::nan(""), ""},
        {1e300, ""},
        {-1e300, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DateText(c.value), G(c.text)) << c.value;
}

TEST(DateTextTest, RoundTripsThroughDateFromText) {
    for (double v : {k1990, at(k1990, 23, 59, 59), at(2958465, 12, 0, 1), -1.5, 61.0}) {
        double back = 0;
        ASSERT_TRUE(DateFromText(DateText(v), &back)) << v;
        EXPECT_NEAR(back, v, 1e-9) << v;
    }
}

TEST(NumberTextTest, PrintingRules) {
    EXPECT_EQ(ByteText(255), "255");
    // Written as a subtraction because 2147483648 does not fit an int, so the lowest value cannot
    // be spelled as one negated int literal.
    EXPECT_EQ(IntegerText(-2147483647 - 1), "-2147483648");
    EXPECT_EQ(Integer64Text(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(FloatText(0.1f), "0.1");
    // Floats print with six significant digits, so 1234567 is rounded and moves to exponent form.
    EXPECT_EQ(FloatText(1234567.0f), "1.23457e+06");
    EXPECT_EQ(FloatText(1e-5f), "1e-05");
    EXPECT_EQ(DoubleText(0.1), "0.1");
    EXPECT_EQ(DoubleText(1.0 / 3.0), "0.3333333333333");
    EXPECT_EQ(DoubleText(1e20), "1e+20");
    EXPECT_EQ(DoubleText(HUGE_VAL), "inf");
}

}  // namespace
}  // namespace binding
