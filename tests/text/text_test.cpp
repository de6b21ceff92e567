// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "text/text.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <random>

#include <string>
#include <vector>

#include "text/gbk.h"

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

// A whole text through iconv alone, marking each bad or unconvertible sequence as the converter
// does (U+FFFD for one GBK byte, '?' for one UTF-8 character): what every text gave before the
// converter looked characters up in tables.
std::string iconvOnly(bool toUtf8, std::string_view text) {
    iconv_t cd = toUtf8 ? iconv_open("UTF-8", "CP936") : iconv_open("CP936", "UTF-8");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string out(text.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(text.data());
    char* dst = out.data();
    size_t inLeft = text.size(), dstLeft = out.size();
    while (inLeft > 0) {
        if (iconv(cd, &in, &inLeft, &dst, &dstLeft) != static_cast<size_t>(-1)) continue;
        const char* mark = toUtf8 ? "\xEF\xBF\xBD" : "?";
        for (const char* m = mark; *m; ++m, --dstLeft)
            *dst++ = *m;
        size_t n = 1;
        const auto lead = static_cast<unsigned char>(*in);
        if (!toUtf8) n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        n = std::min(n, inLeft);
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(in[k]) & 0xC0) != 0x80) {
                n = k;
                break;
            }
        in += n;
        inLeft -= n;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    iconv_close(cd);
    out.resize(out.size() - dstLeft);
    return out;
}

// The whole text through iconv, refusing; nullopt where iconv stops.
std::optional<std::string> iconvExactly(std::string_view utf8) {
    iconv_t cd = iconv_open("CP936", "UTF-8");
    std::string out(utf8.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(utf8.data());
    char* dst = out.data();
    size_t inLeft = utf8.size(), dstLeft = out.size();
    const bool whole = iconv(cd, &in, &inLeft, &dst, &dstLeft) != static_cast<size_t>(-1);
    iconv_close(cd);
    if (!whole || inLeft) return std::nullopt;
    out.resize(out.size() - dstLeft);
    return out;
}

void expectExactlyAsIconv(std::string_view utf8) {
    std::string got = "x";
    const std::optional<std::string> want = iconvExactly(utf8);
    ASSERT_EQ(platform::utf8ToGbkExactly(utf8, &got), want.has_value())
        << ::testing::PrintToString(std::string(utf8));
    if (want) {
        ASSERT_EQ(got, "x" + *want) << ::testing::PrintToString(std::string(utf8));
    }
}

std::string utf8Of(uint32_t code) {
    std::string s;
    if (code < 0x80) {
        s.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        s.push_back(static_cast<char>(0xC0 | code >> 6));
        s.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        s.push_back(static_cast<char>(0xE0 | code >> 12));
        s.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
    return s;
}

// The converters' tables stand in for iconv: every byte pair, every character of the basic plane
// (surrogates included, as the three bytes a broken encoder writes), and random texts mixing
// valid characters with broken, cut and unconvertible ones convert exactly as iconv alone
// converts them, and the refusing conversion refuses where iconv does.
TEST(Text, ConverterGivesWhatIconvAloneGives) {
    using platform::TextConverter;
    TextConverter toUtf8(TextConverter::Direction::GbkToUtf8);
    TextConverter toGbk(TextConverter::Direction::Utf8ToGbk);
    // A process's first 256 KiB of non-ASCII text go to iconv alone: spend them, so that what
    // follows is the tables' work.
    (void)toUtf8(std::string(size_t(256) << 10, '\xB0'));
    for (unsigned lead = 0x80; lead <= 0xFF; ++lead)
        for (unsigned trail = 0; trail <= 0xFF; ++trail) {
            const std::string pair = {static_cast<char>(lead), static_cast<char>(trail), 'x'};
            ASSERT_EQ(toUtf8(pair), iconvOnly(true, pair)) << lead << " " << trail;
        }
    for (uint32_t code = 0x80; code < 0x10000; ++code) {
        const std::string c = "a" + utf8Of(code);
        ASSERT_EQ(toGbk(c), iconvOnly(false, c)) << code;
        expectExactlyAsIconv(c);
    }
    std::mt19937 rng(16);
    const std::string gbkPieces[] = {
        "a",    ",",    std::string(1, '\0'), "\xD0\xD5", "\xC3\xFB", "\xA3\xC1", "\x80",
        "\xFF", "\x81", "\xFE\xFE",           "\xA1\x7F", "\x95\x5C", "\xAA\xA1"};
    const std::string utf8Pieces[] = {"a",
                                      ",",
                                      std::string(1, '\0'),
                                      "\xE5\xA7\x93",
                                      "\xC3\xA9",
                                      "\xEF\xBC\xA1",
                                      "\xE2\x82\xAC",
                                      "\xC3",
                                      "\xE5\xA7",
                                      "\xF0\x9F\x98\x80",
                                      "\x80",
                                      "\xC0\x80",
                                      "\xED\xA0\x80",
                                      "\xEE\x80\x80"};
    for (int round = 0; round < 4000; ++round) {
        std::string gbk, utf8;
        const int pieces = static_cast<int>(rng() % 12);
        for (int k = 0; k < pieces; ++k) {
            gbk += gbkPieces[rng() % std::size(gbkPieces)];
            if (rng() % 4 == 0) gbk.push_back(static_cast<char>(0x80 + rng() % 128));
            utf8 += utf8Pieces[rng() % std::size(utf8Pieces)];
            if (rng() % 4 == 0) utf8 += utf8Of(0x80 + rng() % 0xFF80);
        }
        ASSERT_EQ(toUtf8(gbk), iconvOnly(true, gbk)) << ::testing::PrintToString(gbk);
        ASSERT_EQ(toGbk(utf8), iconvOnly(false, utf8)) << ::testing::PrintToString(utf8);
        expectExactlyAsIconv(utf8);
    }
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
