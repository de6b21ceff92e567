// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Which typed texts a field takes as meant, what is then handed to the field conversion, and the
// message for the ones it refuses.
#include "conversions/field_check.h"

#include <gtest/gtest.h>

#include "conversions/field_text.h"
#include "text/text.h"

namespace binding {
namespace {

using engine::FieldType;
using Kind = TextRefusal::Kind;

std::string G(std::string_view utf8) {
    return platform::utf8ToGbk(utf8);
}

struct Judged {
    bool taken;
    std::string stored;  // UTF-8
    TextRefusal why;
};

// The typed UTF-8 text through both steps, as the windows judge it.
Judged judge(FieldType type, int32_t size, std::string_view typed) {
    Judged j;
    std::string gbk, stored;
    j.taken = GbkOfTyped(typed, &gbk, &j.why) && FieldTakesText(type, size, gbk, &stored, &j.why);
    j.stored = platform::gbkToUtf8(stored);
    return j;
}

TEST(FieldCheckTest, TakenAsMeantOrRefused) {
    struct Case {
        FieldType type;
        int32_t size;
        const char* typed;   // UTF-8
        Kind kind;           // None: taken
        const char* stored;  // what the field conversion is given, when taken
    } cases[] = {
        // Names: every character GBK has, up to the field's bytes.
        {FieldType::Text, 32, "张三", Kind::None, "张三"},
        {FieldType::Text, 32, "刘䶮", Kind::NotGbk, ""},
        {FieldType::Text, 32, "褚䲜𠮷", Kind::NotGbk, ""},
        {FieldType::Text, 32, "欧阳一二三四五六七八九十甲乙丙丁", Kind::None,
         "欧阳一二三四五六七八九十甲乙丙丁"},  // 32 bytes exactly
        {FieldType::Text, 32, "欧阳一二三四五六七八九十甲乙丙丁戊", Kind::TooLong, ""},
        {FieldType::Text, 32, "Zhang San the thirty-third clerk!", Kind::TooLong, ""},
        {FieldType::Text, 8, "  ", Kind::None, "  "},  // a text keeps its spaces
        {FieldType::Text, 8, "", Kind::None, ""},
        {FieldType::Memo, 0, "一段很长的备注，比任何文字栏都长，也照样存下。", Kind::None,
         "一段很长的备注，比任何文字栏都长，也照样存下。"},
        // Ages: whole numbers in range, full-width digits as digits.
        {FieldType::Int, 0, "30", Kind::None, "30"},
        {FieldType::Int, 0, "３０", Kind::None, "30"},
        {FieldType::Int, 0, " -５ ", Kind::None, "-5"},
        {FieldType::Int, 0, "+7", Kind::None, "7"},
        {FieldType::Int, 0, "30.0", Kind::None, "30"},
        {FieldType::Int, 0, "", Kind::None, ""},
        {FieldType::Int, 0, "   ", Kind::None, ""},
        {FieldType::Int, 0, "2147483647", Kind::None, "2147483647"},
        {FieldType::Int, 0, "-2147483648", Kind::None, "-2147483648"},
        {FieldType::Int, 0, "9999999999", Kind::OutOfRange, ""},
        {FieldType::Int, 0, "2147483648", Kind::OutOfRange, ""},
        {FieldType::Int, 0, "99999999999999999999999", Kind::OutOfRange, ""},
        {FieldType::Int, 0, "abc", Kind::NotWholeNumber, ""},
        {FieldType::Int, 0, "12abc", Kind::NotWholeNumber, ""},
        {FieldType::Int, 0, "30.5", Kind::Fraction, ""},
        {FieldType::Int, 0, "-", Kind::NotWholeNumber, ""},
        {FieldType::Int, 0, ".", Kind::NotWholeNumber, ""},
        {FieldType::Int, 0, "3 0", Kind::NotWholeNumber, ""},
        {FieldType::Byte, 0, "255", Kind::None, "255"},
        {FieldType::Byte, 0, "256", Kind::OutOfRange, ""},
        {FieldType::Byte, 0, "-1", Kind::OutOfRange, ""},
        {FieldType::Byte, 0, "-0", Kind::None, "0"},
        {FieldType::Short, 0, "-32769", Kind::OutOfRange, ""},
        {FieldType::Long, 0, "-9223372036854775808", Kind::None, "-9223372036854775808"},
        {FieldType::Long, 0, "9223372036854775808", Kind::OutOfRange, ""},
        // Fractions and logical values.
        {FieldType::Double, 0, "1.5e3", Kind::None, "1.5e3"},
        {FieldType::Double, 0, "-.5", Kind::None, "-.5"},
        {FieldType::Double, 0, "１．５", Kind::None, "1.5"},
        {FieldType::Double, 0, "1.5e3xyz", Kind::NotNumber, ""},
        {FieldType::Double, 0, "1e400", Kind::OutOfRange, ""},
        {FieldType::Float, 0, "1e39", Kind::OutOfRange, ""},
        {FieldType::Float, 0, "inf", Kind::NotNumber, ""},
        {FieldType::Bool, 0, "真", Kind::None, "真"},
        {FieldType::Bool, 0, "FALSE", Kind::None, "FALSE"},
        {FieldType::Bool, 0, "是", Kind::NotLogical, ""},
        // Dates: what the date reading takes, full-width included.
        {FieldType::DateTime, 0, "1990-1-2", Kind::None, "1990-1-2"},
        {FieldType::DateTime, 0, "１９９０年１月２日", Kind::None, "1990年1月2日"},
        {FieldType::DateTime, 0, " 1990/1/2 ", Kind::None, "1990/1/2"},
        {FieldType::DateTime, 0, "1990-2-30", Kind::NotDate, ""},
        {FieldType::DateTime, 0, "1991/13/1", Kind::NotDate, ""},
        {FieldType::DateTime, 0, "1992年7月", Kind::NotDate, ""},
        {FieldType::DateTime, 0, "1996-2-30", Kind::NotDate, ""},
        {FieldType::DateTime, 0, "", Kind::None, ""},
        // A field that takes no text.
        {FieldType::Unsigned32, 0, "5", Kind::NoText, ""},
        {FieldType::Unsigned32, 0, "", Kind::None, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const Judged j = judge(c.type, c.size, c.typed);
        EXPECT_EQ(j.taken, c.kind == Kind::None);
        EXPECT_EQ(j.why.kind, c.kind);
        if (j.taken) {
            EXPECT_EQ(j.stored, c.stored);
        }
    }
}

// What is taken is stored as typed: the field conversion gives back the same value the text
// names, where the plain conversion of the raw text would not.
TEST(FieldCheckTest, TakenTextsStoreWhatWasTyped) {
    struct Case {
        FieldType type;
        const char* typed;
        const char* shown;
    } cases[] = {
        {FieldType::Int, "３０", "30"},
        {FieldType::Int, "30.0", "30"},
        {FieldType::DateTime, "１９９０年１月２日", "1990年1月2日"},
        {FieldType::Text, "张三", "张三"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const Judged j = judge(c.type, 32, c.typed);
        ASSERT_TRUE(j.taken);
        std::string value;
        ASSERT_TRUE(FieldValueFromText(c.type, G(j.stored), &value));
        EXPECT_EQ(platform::gbkToUtf8(FieldValueText(c.type, value)), c.shown);
    }
}

TEST(FieldCheckTest, MessagesNameFieldTextAndReason) {
    struct Case {
        FieldType type;
        int32_t size;
        const char* field;
        const char* typed;
        const char* message;
    } cases[] = {
        {FieldType::Text, 32, "姓名", "刘䶮",
         "姓名：“刘〔U+4DAE〕”含有 GBK 编码里没有的字符 U+4DAE，员工数据库存不下"},
        {FieldType::Text, 32, "姓名", "褚䲜𠮷",
         "姓名：“褚〔U+4C9C〕〔U+20BB7〕”含有 GBK 编码里没有的字符 U+4C9C，员工数据库存不下"},
        {FieldType::Text, 8, "性别", "男男男男男",
         "性别：“男男男男男”有 10 个字节，这一栏最多存 8 个字节（一个汉字占 2 个字节）"},
        {FieldType::Int, 0, "年龄", "9999999999",
         "年龄：“9999999999”超出了这一栏能存的范围（-2147483648 至 2147483647）"},
        {FieldType::Int, 0, "年龄", "abc", "年龄：“abc”不是整数"},
        {FieldType::Int, 0, "年龄", "30.5", "年龄：“30.5”带小数，这一栏只存整数"},
        {FieldType::DateTime, 0, "出生日期", "1992年7月",
         "出生日期：“1992年7月”不是有效的日期（可以写成 1990-1-2、1990/1/2 或 1990年1月2日）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const Judged j = judge(c.type, c.size, c.typed);
        ASSERT_FALSE(j.why.kind == Kind::None);
        EXPECT_EQ(platform::gbkToUtf8(RefusalText(G(c.field), c.typed, j.why)), c.message);
    }
    // A long text is cut to 40 characters in the message, control characters show as spaces.
    const std::string longText = "a\tb\n" + std::string(60, 'x');
    TextRefusal why;
    why.kind = Kind::NotWholeNumber;
    EXPECT_EQ(platform::gbkToUtf8(RefusalText(G("年龄"), longText, why)),
              "年龄：“a b " + std::string(36, 'x') + "…”不是整数");
}

}  // namespace
}  // namespace binding
