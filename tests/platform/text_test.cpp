#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gbk.h"

namespace {

struct Case {
    const char* utf8;
    const char* gbk;
};

TEST(Text, RoundTripsChineseAndAscii) {
    const Case cases[] = {
        {"", ""},
        {"abc", "abc"},
        {"\xE5\xA7\x93\xE5\x90\x8D", "\xD0\xD5\xC3\xFB"},                              // 姓名
        {"\xE5\x91\x98\xE5\xB7\xA5\xE8\xA1\xA8.zdb", "\xD4\xB1\xB9\xA4\xB1\xED.zdb"},  // 员工表.zdb
        {"\xEF\xBC\xA1", "\xA3\xC1"},  // full-width A
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::utf8ToGbk(c.utf8), c.gbk) << c.utf8;
        EXPECT_EQ(platform::gbkToUtf8(c.gbk), c.utf8) << c.utf8;
    }
}

struct Bad {
    std::string in, out;
};

// GBK: a lead byte at the end of a text, and a lead byte followed by an invalid trail byte (the
// 0x7F after it survives).
const std::vector<Bad> kBadGbk = {
    {"ab\xD0", "ab\xEF\xBF\xBD"},
    {std::string("\x81\x7F") + "a", std::string("\xEF\xBF\xBD\x7F") + "a"},
};
// UTF-8: a character GBK has no code for (an emoji), and a character cut short.
const std::vector<Bad> kBadUtf8 = {
    {std::string("a\xF0\x9F\x98\x80") + "b", "a?b"},
    {std::string("a\xC3") + "b", "a?b"},
};

TEST(Text, BadInputIsMarkedNotDropped) {
    for (const Bad& c : kBadGbk)
        EXPECT_EQ(platform::gbkToUtf8(c.in), c.out) << c.in;
    for (const Bad& c : kBadUtf8)
        EXPECT_EQ(platform::utf8ToGbk(c.in), c.out) << c.in;
}

// One converter for many texts gives what a fresh conversion of each text gives, also after a
// bad text (the descriptor's state is reset) and with ASCII, which skips iconv, in between.
TEST(Text, ConverterForManyTextsMatchesOneConversionEach) {
    using platform::TextConverter;
    TextConverter toUtf8(TextConverter::Direction::GbkToUtf8);
    TextConverter toGbk(TextConverter::Direction::Utf8ToGbk);
    for (int round = 0; round < 2; ++round) {
        for (const Bad& c : kBadGbk) {
            EXPECT_EQ(toUtf8(c.in), c.out) << c.in;
            EXPECT_EQ(toUtf8("\xD0\xD5\xC3\xFB"), "\xE5\xA7\x93\xE5\x90\x8D");
            EXPECT_EQ(toUtf8("abc"), "abc");
        }
        for (const Bad& c : kBadUtf8) {
            EXPECT_EQ(toGbk(c.in), c.out) << c.in;
            EXPECT_EQ(toGbk("\xE5\xA7\x93\xE5\x90\x8D"), "\xD0\xD5\xC3\xFB");
            EXPECT_EQ(toGbk("abc"), "abc");
        }
    }
    // append adds to what is there.
    std::string out = "x";
    toGbk.append("\xEF\xBC\xA1", &out);
    EXPECT_EQ(out, "x\xA3\xC1");
}

TEST(Gbk, CaseIsFoldedForAsciiOnly) {
    using platform::gbk::compareNoCase;
    EXPECT_EQ(compareNoCase("Name", "nAME"), 0);
    EXPECT_LT(compareNoCase("abc", "ABD"), 0);
    EXPECT_GT(compareNoCase("abcd", "ABC"), 0);
    // 0xB1 0x61 and 0xB1 0x41: the trail bytes look like 'a' and 'A' but must not be folded.
    EXPECT_NE(compareNoCase("\xB1\x61", "\xB1\x41"), 0);
    EXPECT_TRUE(platform::gbk::equalsNoCase("\xD0\xD5x", "\xD0\xD5X"));
}

TEST(Gbk, FindLastSingleSkipsTrailBytes) {
    // 0x5C ('\') is a valid GBK trail byte: in "\x95\x5C" it is part of a character.
    EXPECT_EQ(platform::gbk::findLastSingle("a\\b\x95\x5C", '\\'), 1u);
    EXPECT_EQ(platform::gbk::findLastSingle("abc", '.'), std::string_view::npos);
}

}  // namespace
