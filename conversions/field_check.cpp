// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "conversions/field_check.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>

#include "conversions/conversions.h"
#include "text/text.h"

namespace binding {

using engine::FieldType;
using Kind = TextRefusal::Kind;

namespace {

// Judges whether a typed text can go into a database field as it was meant, and words the refusal
// when it cannot. GbkOfTyped turns the typed UTF-8 into GBK, the encoding FieldTakesText expects;
// that function picks a check by field type and, on success, hands back the text for the field
// conversion. A failed check records its reason in a TextRefusal, from which RefusalText builds
// the GBK message. The helpers keep no state between calls: results travel through the output
// pointers.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Knows ASCII white space alone, so FieldTakesText runs HalfWidthText first to turn full-width
// spaces into ASCII ones. The result is a view into the caller's text and must not outlive it.
std::string_view trimmed(std::string_view t) {
    while (!t.empty() && isSpace(t.front()))
        t.remove_prefix(1);
    while (!t.empty() && isSpace(t.back()))
        t.remove_suffix(1);
    return t;
}

// The next UTF-8 character at t[*i]: its code point (U+FFFD for a byte that starts none) and
// *i past it.
uint32_t nextCodePoint(std::string_view t, size_t* i) {
    const auto b = static_cast<unsigned char>(t[*i]);
    // The lead byte's top bits give the length: 110 means two bytes, 1110 three, 11110 four. A
    // continuation byte, or any other lead, gets 0 and is refused below.
    const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || *i + size_t(len) > t.size()) {
        // Moves one byte even on failure, so callers' loops always end and a good character right
        // after a bad byte is still read.
        ++*i;
        return 0xFFFD;
    }
    // The mask keeps the lead byte's payload bits. For E5 B9 B4 (年), E5 & 0F is 5, adding 39 makes
    // 179 and adding 34 makes 5E74, all in hexadecimal.
    uint32_t cp = len == 1 ? b : b & (0x7Fu >> len);
    for (int k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(t[*i + size_t(k)]);
        if ((c & 0xC0) != 0x80) {
            ++*i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    *i += size_t(len);
    return cp;
}

std::string codePointText(uint32_t cp) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(cp));
    return buffer;
}

// A whole number, its sign and its digits, with a fraction of zeros allowed ("30.0" is 30).
bool wholeNumber(std::string_view t, int64_t min, int64_t max, std::string* stored,
                 TextRefusal* why) {
    size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    const size_t digitsStart = i;
    while (i < t.size() && isDigit(t[i]))
        ++i;
    const std::string_view digits = t.substr(digitsStart, i - digitsStart);
    bool fraction = false;
    if (i < t.size() && t[i] == '.') {
        ++i;
        const size_t fractionStart = i;
        while (i < t.size() && isDigit(t[i]))
            fraction = fraction || t[i++] != '0';
        if (i == fractionStart && digits.empty()) i = fractionStart - 1;  // a lone "."
    }
    // Something must stand before the point and nothing may follow the number: "12abc", "+" and
    // ".5" all end here.
    if (digits.empty() || i != t.size()) {
        why->kind = Kind::NotWholeNumber;
        return false;
    }
    if (fraction) {
        why->kind = Kind::Fraction;
        return false;
    }
    // Magnitude up to 2^63, in unsigned arithmetic; more digits than that are out of any range.
    uint64_t magnitude = 0;
    bool tooLarge = false;
    for (char c : digits) {
        const auto d = static_cast<uint64_t>(c - '0');
        // The first test keeps magnitude * 10 from overflowing 64 bits; the second then stops
        // exactly past 2^63, the magnitude of INT64_MIN. Leading zeros cost nothing, so
        // "0000000000000000000000007" is still 7.
        if (magnitude > (uint64_t(1) << 63) / 10 || magnitude * 10 + d > (uint64_t(1) << 63)) {
            tooLarge = true;
            break;
        }
        magnitude = magnitude * 10 + d;
    }
    // Unsigned negation gives the magnitude of min without overflowing on INT64_MIN. For a 16-bit
    // field the limit is 32768 below zero and 32767 above, so "-32768" passes and "32768" does
    // not. With min 0 the limit is 0, which lets "-0" through as "0".
    const uint64_t limit = negative ? uint64_t(0) - uint64_t(min) : uint64_t(max);
    if (tooLarge || (negative && min >= 0 && magnitude != 0) || magnitude > limit) {
        why->kind = Kind::OutOfRange;
        why->minimum = std::to_string(min);
        why->maximum = std::to_string(max);
        return false;
    }
    *stored = std::string(negative && magnitude != 0 ? "-" : "") + std::to_string(magnitude);
    return true;
}

// What LeadingDecimal reads, used to the end of the text.
bool decimalNumber(std::string_view t, bool single, std::string* stored, TextRefusal* why) {
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    // Counts digits on both sides of the point, so "5." and ".5" are numbers while "." and "-" are
    // not.
    size_t mantissa = 0;
    while (i < t.size() && isDigit(t[i]))
        ++i, ++mantissa;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && isDigit(t[i]))
            ++i, ++mantissa;
    }
    if (mantissa > 0 && i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        size_t j = i + 1;
        if (j < t.size() && (t[j] == '+' || t[j] == '-')) ++j;
        const size_t exponent = j;
        while (j < t.size() && isDigit(t[j]))
            ++j;
        // An exponent counts when it has a digit. In "1e" or "1e+", i stays on the "e", and the
        // end-of-text test below refuses the text.
        if (j > exponent) i = j;
    }
    if (mantissa == 0 || i != t.size()) {
        why->kind = Kind::NotNumber;
        return false;
    }
    const double v = LeadingDecimal(t);
    // "1e39" is finite as a double but beyond FLT_MAX; in a single-precision field toSingle in
    // field_text.cpp would turn it into infinity.
    if (!std::isfinite(v) || (single && std::fabs(v) > FLT_MAX)) {
        why->kind = Kind::OutOfRange;
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%g", single ? double(FLT_MAX) : DBL_MAX);
        why->minimum = std::string("-") + buffer;
        why->maximum = buffer;
        return false;
    }
    *stored = std::string(t);
    return true;
}

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool logical(std::string_view t, std::string* stored, TextRefusal* why) {
    static constexpr std::string_view kFalse[] = {"0", "\xBC\xD9" /* 假 */, "false", "f", "jia"};
    // The field conversion stores every text that is not true as 0. The list of false words is
    // what separates a meant "false" from a text such as "abc", which is refused.
    bool known = IsTrueText(t);
    for (std::string_view f : kFalse) {
        if (t.size() != f.size()) continue;
        bool same = true;
        for (size_t k = 0; k < t.size() && same; ++k)
            same = lowerAscii(t[k]) == f[k];
        known = known || same;
    }
    if (!known) {
        why->kind = Kind::NotLogical;
        return false;
    }
    *stored = std::string(t);
    return true;
}

// The UTF-8 literals below are the messages' wording; they are GBK where they are used.
std::string gbk(std::string_view utf8) {
    return platform::utf8ToGbk(utf8);
}

// The typed text as a message shows it: at most 40 characters, a character GBK lacks by its
// code point, control characters as spaces.
std::string shownText(std::string_view typed) {
    constexpr int kMaxCharacters = 40;
    std::string out;
    size_t i = 0;
    int n = 0;
    for (; i < typed.size() && n < kMaxCharacters; ++n) {
        // Remembers where the character began, because its original bytes, not the decoded code
        // point, go to the GBK conversion.
        const size_t start = i;
        const uint32_t cp = nextCodePoint(typed, &i);
        // Line breaks and tabs in a pasted text would otherwise split the message.
        if (cp < 0x20 || cp == 0x7F) {
            out.push_back(' ');
            continue;
        }
        std::string one;
        if (cp == 0xFFFD || !platform::utf8ToGbkExactly(typed.substr(start, i - start), &one))
            one = gbk("\u3014") + codePointText(cp) + gbk("\u3015");  // 〔U+4DAE〕
        out += one;
    }
    // Text is left over when the limit stopped the loop: 41 characters show 40 and the ellipsis,
    // exactly 40 show no ellipsis.
    if (i < typed.size()) out += gbk("\u2026");  // …
    return out;
}

}  // namespace

bool GbkOfTyped(std::string_view utf8, std::string* out, TextRefusal* why) {
    out->clear();
    // The usual case converts in one call and leaves *why untouched.
    if (platform::utf8ToGbkExactly(utf8, out)) return true;
    // Find the character, one at a time only now that one is known to be there.
    out->clear();
    std::string one;
    for (size_t i = 0; i < utf8.size();) {
        const size_t start = i;
        const uint32_t cp = nextCodePoint(utf8, &i);
        one.clear();
        // A U+FFFD really typed is refused just like a malformed byte, since nextCodePoint returns
        // the same value for both. On refusal *out holds the characters before this one.
        if (cp == 0xFFFD || !platform::utf8ToGbkExactly(utf8.substr(start, i - start), &one)) {
            why->kind = Kind::NotGbk;
            why->codePoint = cp;
            return false;
        }
        *out += one;
    }
    return true;
}

bool FieldTakesText(FieldType type, int32_t size, std::string_view text, std::string* stored,
                    TextRefusal* why) {
    *why = TextRefusal();
    // FieldValueFromText also stops at the first zero byte, so the judgement, and the length
    // measured for a text field, cover the same bytes it will store.
    const size_t zero = text.find('\0');
    if (zero != std::string_view::npos) text = text.substr(0, zero);
    const std::string half = HalfWidthText(text);
    const std::string_view t = trimmed(half);
    // Relies on the order of the type codes; the range takes in Bool and DateTime too.
    const bool numeric = type >= FieldType::Byte && type <= FieldType::DateTime;
    // The conversion reads an empty text as 0, false or the empty date, so white space alone
    // clears such a field.
    if (numeric && t.empty()) {
        stored->clear();
        return true;
    }
    switch (type) {
        case FieldType::Byte:
            // Without the range check the conversion's cast would wrap: "300" would be stored as
            // 300 - 256 = 44.
            return wholeNumber(t, 0, UINT8_MAX, stored, why);
        case FieldType::Short:
            return wholeNumber(t, INT16_MIN, INT16_MAX, stored, why);
        case FieldType::Int:
            return wholeNumber(t, INT32_MIN, INT32_MAX, stored, why);
        case FieldType::Long:
            return wholeNumber(t, INT64_MIN, INT64_MAX, stored, why);
        case FieldType::Float:
            return decimalNumber(t, true, stored, why);
        case FieldType::Double:
            return decimalNumber(t, false, stored, why);
        case FieldType::Bool:
            return logical(t, stored, why);
        case FieldType::DateTime: {
            double value = 0;
            // The parsed value is dropped; it just proves that the conversion, which calls
            // DateFromText again on *stored, will find a date.
            if (!DateFromText(t, &value)) {
                why->kind = Kind::NotDate;
                return false;
            }
            *stored = std::string(t);
            return true;
        }
        case FieldType::Text:
            // Counts GBK bytes, not characters: with size 4, "张三" fits and "张三A" does not. A
            // negative size counts as 0, since casting it directly would give a huge limit. Here
            // and for memos the text is kept as typed, with its full-width forms and outer spaces.
            if (text.size() > size_t(std::max<int32_t>(size, 0))) {
                why->kind = Kind::TooLong;
                why->length = int64_t(text.size());
                why->limit = size;
                return false;
            }
            *stored = std::string(text);
            return true;
        case FieldType::Memo:
        case FieldType::ByteSet:
            *stored = std::string(text);
            return true;
        default:
            // A type without a text form accepts just the empty text.
            if (!text.empty()) {
                why->kind = Kind::NoText;
                return false;
            }
            stored->clear();
            return true;
    }
}

std::string RefusalText(std::string_view fieldName, std::string_view typed,
                        const TextRefusal& why) {
    // fieldName is already GBK and goes in unchanged, while typed is UTF-8 and must pass through
    // shownText. Numbers and code points are ASCII, which has the same bytes in GBK.
    std::string out = std::string(fieldName) + gbk("\uFF1A\u201C") + shownText(typed) +
                      gbk("\u201D");  // 年龄：“abc”
    // Each case reads just the TextRefusal members its check filled in. A new Kind needs a case
    // here, or its message stops after the quoted text.
    switch (why.kind) {
        case Kind::NotGbk:
            out += gbk("含有 GBK 编码里没有的字符 ") + codePointText(why.codePoint) +
                   gbk("，员工数据库存不下");
            break;
        case Kind::TooLong:
            out += gbk("有 ") + std::to_string(why.length) + gbk(" 个字节，这一栏最多存 ") +
                   std::to_string(why.limit) + gbk(" 个字节（一个汉字占 2 个字节）");
            break;
        case Kind::NotWholeNumber:
            out += gbk("不是整数");
            break;
        case Kind::Fraction:
            out += gbk("带小数，这一栏只存整数");
            break;
        case Kind::OutOfRange:
            out += gbk("超出了这一栏能存的范围（") + why.minimum + gbk(" 至 ") + why.maximum +
                   gbk("）");
            break;
        case Kind::NotNumber:
            out += gbk("不是数字");
            break;
        case Kind::NotDate:
            out += gbk("不是有效的日期（可以写成 1990-1-2、1990/1/2 或 1990年1月2日）");
            break;
        case Kind::NotLogical:
            out += gbk("不是逻辑值（真或假）");
            break;
        case Kind::NoText:
            out += gbk("放不进这一栏，这一栏不收文字");
            break;
        case Kind::None:
            break;
    }
    return out;
}

}  // namespace binding
