// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "conversions/conversions.h"

#include <locale.h>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>

namespace binding {

namespace {

// GBK code points of the characters the conversions read and print.
constexpr std::string_view kTrue = "\xD5\xE6";    // 真
constexpr std::string_view kFalse = "\xBC\xD9";   // 假
constexpr std::string_view kYear = "\xC4\xEA";    // 年
constexpr std::string_view kMonth = "\xD4\xC2";   // 月
constexpr std::string_view kDay = "\xC8\xD5";     // 日
constexpr std::string_view kHour = "\xCA\xB1";    // 时
constexpr std::string_view kMinute = "\xB7\xD6";  // 分
constexpr std::string_view kSecond = "\xC3\xEB";  // 秒

// The text as the zero-terminated string it stands for.
std::string_view untilZero(std::string_view text) {
    size_t end = text.find('\0');
    return end == std::string_view::npos ? text : text.substr(0, end);
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The white space, sign and digit reading shared by both integer widths, in unsigned arithmetic
// so that overflow wraps instead of being undefined.
template <typename Unsigned>
Unsigned leadingUnsigned(std::string_view text) {
    text = untilZero(text);
    size_t i = 0;
    while (i < text.size() && isSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    Unsigned value = 0;
    for (; i < text.size() && isDigit(text[i]); ++i)
        value = static_cast<Unsigned>(value * 10u + static_cast<Unsigned>(text[i] - '0'));
    return negative ? static_cast<Unsigned>(0u - value) : value;
}

std::string printed(char* first, std::to_chars_result result) {
    return result.ec == std::errc() ? std::string(first, static_cast<size_t>(result.ptr - first))
                                    : std::string();
}

// Reads up to maxDigits digits at text[*i]; no digits count as 0.
int readNumber(std::string_view text, size_t* i, int maxDigits) {
    int value = 0;
    for (int n = 0; n < maxDigits && *i < text.size() && isDigit(text[*i]); ++n, ++*i)
        value = value * 10 + (text[*i] - '0');
    return value;
}

// Skips one of the single-byte separators in `singles`, or the double-byte `word`, if present.
void skipSeparator(std::string_view text, size_t* i, std::string_view singles,
                   std::string_view word) {
    if (*i >= text.size()) return;
    if (singles.find(text[*i]) != std::string_view::npos)
        ++*i;
    else if (text.substr(*i, word.size()) == word)
        *i += word.size();
}

bool isLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// 1899-12-30 counted from 1970-01-01.
constexpr int64_t kEpochShift = -25569;

}  // namespace

std::string HalfWidthText(std::string_view text) {
    text = untilZero(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            continue;
        }
        if (i + 1 >= text.size()) break;  // a lead byte whose trail byte is missing
        auto trail = static_cast<unsigned char>(text[++i]);
        if (lead == 0xA3 && trail >= 0xA1 && trail <= 0xFE) {
            out.push_back(static_cast<char>(trail - 0x80));
        } else if (lead == 0xA1 && trail == 0xA1) {
            out.push_back(' ');
        } else if (lead == 0xA1 && trail == 0xAB) {
            out.push_back('~');
        } else if (lead == 0xA1 && (trail == 0xEE || trail == 0xEF)) {
            out.push_back('*');
        } else {
            out.push_back(static_cast<char>(lead));
            out.push_back(static_cast<char>(trail));
        }
    }
    return out;
}

int32_t ToInteger(std::string_view text) {
    return LeadingInteger(HalfWidthText(text));
}

int32_t LeadingInteger(std::string_view text) {
    return static_cast<int32_t>(leadingUnsigned<uint32_t>(text));
}

int64_t LeadingInteger64(std::string_view text) {
    return static_cast<int64_t>(leadingUnsigned<uint64_t>(text));
}

double LeadingDecimal(std::string_view text) {
    text = untilZero(text);
    size_t i = 0;
    while (i < text.size() && isSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Find the longest prefix of the grammar, then let from_chars (locale-free, unlike strtod,
    // which a Qt program's setlocale would switch to a decimal comma) convert exactly it.
    size_t start = i;
    size_t digits = 0;
    while (i < text.size() && isDigit(text[i]))
        ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        size_t j = i + 1;
        size_t fraction = 0;
        while (j < text.size() && isDigit(text[j]))
            ++j, ++fraction;
        if (digits + fraction > 0) {
            i = j;
            digits += fraction;
        }
    }
    if (digits == 0) return 0.0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        if (j < text.size() && isDigit(text[j])) {
            while (j < text.size() && isDigit(text[j]))
                ++j;
            i = j;
        }
    }
    double value = 0.0;
    // Out of range: from_chars leaves value alone and reports it; give what strtod would.
    auto result =
        std::from_chars(text.data() + start, text.data() + i, value, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
        // Overflow or underflow: the C-locale strtod gives the saturated value (HUGE_VAL or 0).
        static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
        std::string prefix(text.substr(start, i - start));
        value = strtod_l(prefix.c_str(), nullptr, cLocale);
    }
    return negative ? -value : value;
}

bool IsTrueText(std::string_view text) {
    text = untilZero(text);
    static constexpr std::string_view kTrueTexts[] = {"1",    kTrue,  "true", "t", "zheng",
                                                      "zhen", "zeng", "zen",  "z"};
    for (std::string_view candidate : kTrueTexts) {
        if (candidate.size() != text.size()) continue;
        bool same = true;
        for (size_t i = 0; i < text.size() && same; ++i) {
            char a = text[i], b = candidate[i];
            if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
            same = a == b;
        }
        if (same) return true;
    }
    return false;
}

std::string LogicalText(bool value) {
    return std::string(value ? kTrue : kFalse);
}

int64_t DaysFromCivil(int year, int month, int day) {
    // Howard Hinnant's days_from_civil, shifted from the Unix epoch to 1899-12-30.
    int64_t y = static_cast<int64_t>(year) - (month <= 2 ? 1 : 0);
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t mp = (month + 9) % 12;
    int64_t doy = (153 * mp + 2) / 5 + day - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468 - kEpochShift;
}

void CivilFromDays(int64_t days, int* year, int* month, int* day) {
    int64_t z = days + kEpochShift + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
    *month = static_cast<int>(m);
    *day = static_cast<int>(d);
}

bool DateFromText(std::string_view text, double* value) {
    std::string normal = HalfWidthText(text);
    std::string_view t = normal;
    if (t.empty()) return false;
    size_t i = 0;
    int year = readNumber(t, &i, 4);
    skipSeparator(t, &i, "-./:", kYear);
    int month = readNumber(t, &i, 2);
    skipSeparator(t, &i, "-./:", kMonth);
    int day = readNumber(t, &i, 2);
    skipSeparator(t, &i, " -./:", kDay);
    int hour = readNumber(t, &i, 2);
    skipSeparator(t, &i, "-./:", kHour);
    int minute = readNumber(t, &i, 2);
    skipSeparator(t, &i, "-./:", kMinute);
    int second = readNumber(t, &i, 2);
    if (i != t.size() && t.substr(i, kSecond.size()) != kSecond) return false;
    if (year < 100 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59)
        return false;
    double days = static_cast<double>(DaysFromCivil(year, month, day));
    double time = (hour * 3600 + minute * 60 + second) / 86400.0;
    // Before 1899-12-30 the whole part counts back while the fraction still counts the time of
    // day forward, so the time is subtracted from a negative day number.
    *value = days < 0 ? days - time : days + time;
    return true;
}

CivilDateTime CivilFromValue(double value) {
    double whole = std::trunc(value);
    auto days = static_cast<int64_t>(whole);
    auto seconds = static_cast<int64_t>(std::llround(std::fabs(value - whole) * 86400.0));
    if (seconds >= 86400) {
        seconds -= 86400;
        ++days;
    }
    CivilDateTime t{};
    CivilFromDays(days, &t.year, &t.month, &t.day);
    t.hour = static_cast<int>(seconds / 3600);
    t.minute = static_cast<int>(seconds / 60 % 60);
    t.second = static_cast<int>(seconds % 60);
    return t;
}

std::string DateText(double value) {
    // Beyond years 1..9999 (and for NaN) there is no date to print; the engine clamps stored
    // values well inside this.
    if (!(value > -693960.0 && value < 2958466.0)) return {};
    const auto [year, month, day, hour, minute, second] = CivilFromValue(value);
    std::string out = IntegerText(year) + std::string(kYear) + IntegerText(month) +
                      std::string(kMonth) + IntegerText(day) + std::string(kDay);
    if (hour == 0 && minute == 0 && second == 0) return out;
    out += IntegerText(hour) + std::string(kHour);
    if (second != 0)
        out +=
            IntegerText(minute) + std::string(kMinute) + IntegerText(second) + std::string(kSecond);
    else if (minute != 0)
        out += IntegerText(minute) + std::string(kMinute);
    return out;
}

std::string ByteText(uint8_t value) {
    return IntegerText(value);
}

std::string IntegerText(int32_t value) {
    return Integer64Text(value);
}

std::string Integer64Text(int64_t value) {
    char buffer[24];
    return printed(buffer, std::to_chars(buffer, buffer + sizeof buffer, value));
}

// to_chars with a precision prints exactly as printf's "%.Ng" does in the C locale.
std::string FloatText(float value) {
    char buffer[64];
    return printed(buffer, std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value),
                                         std::chars_format::general, 6));
}

std::string DoubleText(double value) {
    char buffer[64];
    return printed(buffer, std::to_chars(buffer, buffer + sizeof buffer, value,
                                         std::chars_format::general, 13));
}

}  // namespace binding
