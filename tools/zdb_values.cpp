// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "tools/zdb_values.h"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "conversions/conversions.h"
#include "conversions/field_text.h"
#include "engine/byte_order.h"
#include "engine/data_format.h"
#include "text/text.h"
#include "tools/zdb_language.h"
#include "tools/zdb_session.h"

namespace tools {

using engine::FieldDescriptor;
using engine::FieldType;

namespace {

// The value of a fixed-size field as the engine hands it over; a shorter value (which the engine
// never gives) reads as zeros rather than past its end.
template <typename T>
T stored(std::string_view value) {
    char bytes[sizeof(T)] = {};
    // Copying also means the source needs no alignment for T; of a longer value only the first
    // sizeof(T) bytes count.
    std::memcpy(bytes, value.data(), std::min(value.size(), sizeof bytes));
    return engine::le::get<T>(bytes);
}

// Sets *value to the little-endian bytes of v.
template <typename T>
void store(T v, std::string* value) {
    // The append below adds at the end, so bytes left from an earlier field or a failed attempt
    // must go first.
    value->clear();
    engine::le::append(value, v);
}

template <typename T>
void appendNumber(T value, std::string* out) {
    // 64 characters hold the longest result, about 24 for a double and 20 for an int64_t, which is
    // why the error code of to_chars is not looked at.
    char buffer[64];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out->append(buffer, end);
}

// Texts are stored with a closing zero (exact adds it); a value without one is taken whole.
std::string_view untilZero(std::string_view text) {
    size_t end = text.find('\0');
    return end == std::string_view::npos ? text : text.substr(0, end);
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads 'count' digits at *i exactly.
bool digits(std::string_view t, size_t* i, size_t count, int* out) {
    // *i and *out change only when all the digits are there. Callers ask for at most 4, so v stays
    // within 9999 and cannot overflow.
    if (*i + count > t.size()) return false;
    int v = 0;
    for (size_t k = 0; k < count; ++k) {
        char c = t[*i + k];
        if (!isDigit(c)) return false;
        v = v * 10 + (c - '0');
    }
    *i += count;
    *out = v;
    return true;
}

// month must be 1 to 12, since it indexes the table; parseDateTime tests it first. February has 28
// days in 1900 but 29 in 2000, because a century year must divide by 400.
int daysIn(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// The day count and the time of day (seconds, with the fraction as digits) of a date-time text in
// ISO form; false when the text does not have that form.
struct IsoParts {
    // The zeros stand for the parts a text leaves out, so a bare date means midnight. fraction
    // points into the parsed text and is valid only as long as that text is.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::string_view fraction;
};

// Checks the shape only: 1990-13-45 passes here and is refused by parseDateTime as a date that
// does not exist. 1990-1-1 fails, because the month needs two digits, and goes on to
// binding::DateFromText.
bool isoParts(std::string_view t, IsoParts* p) {
    size_t i = 0;
    // Each i >= t.size() test must stay ahead of the t[i++] beside it, or a text that ends early
    // would be read past its end.
    if (!digits(t, &i, 4, &p->year) || i >= t.size() || t[i++] != '-' ||
        !digits(t, &i, 2, &p->month) || i >= t.size() || t[i++] != '-' ||
        !digits(t, &i, 2, &p->day))
        return false;
    if (i == t.size()) return true;
    if (t[i] != 'T' && t[i] != ' ') return false;
    ++i;
    if (!digits(t, &i, 2, &p->hour) || i >= t.size() || t[i++] != ':' ||
        !digits(t, &i, 2, &p->minute))
        return false;
    if (i == t.size()) return true;
    // No length test is needed before t[i++] here, as the line above has already returned for a
    // text that ends after the minutes.
    if (t[i++] != ':' || !digits(t, &i, 2, &p->second)) return false;
    if (i == t.size()) return true;
    if (t[i++] != '.') return false;
    p->fraction = t.substr(i);
    // A point with no digits after it, as in 08:30:00., is not accepted.
    if (p->fraction.empty()) return false;
    for (char c : p->fraction)
        if (!isDigit(c)) return false;
    return true;
}

// Digits of a second beyond these add nothing a double can hold at any date but the first days
// after 1899-12-30.
constexpr size_t kMaxFractionDigits = 18;

// The value of a date and time of day, the way the windows compute it for whole seconds (so that
// every date they store reads back unchanged) and in extended precision for a fraction.
double dateValue(int64_t days, int seconds, std::string_view fraction) {
    if (fraction.empty()) {
        double time = seconds / 86400.0;
        double whole = static_cast<double>(days);
        // Before day 0 the time of day still counts away from zero: day -2 at 06:00 is -2 - 0.25 =
        // -2.25, not -1.75. isoDateTime undoes this by truncating and taking the absolute rest.
        return days < 0 ? whole - time : whole + time;
    }
    // Needs at most 18 digits, which parseDateTime ensures: the largest such number is below 10^18
    // and fits in 64 bits. The digits 25 give n = 25 and scale = 100, so 0.25 of a second.
    uint64_t n = 0;
    long double scale = 1.0L;
    for (char c : fraction) {
        n = n * 10 + static_cast<uint64_t>(c - '0');
        scale *= 10.0L;
    }
    long double time =
        (static_cast<long double>(seconds) + static_cast<long double>(n) / scale) / 86400.0L;
    long double whole = static_cast<long double>(days);
    return static_cast<double>(days < 0 ? whole - time : whole + time);
}

// v must be 0 to 99, or the result is not two digits; 7 gives 07.
void appendTwo(int v, std::string* out) {
    out->push_back(static_cast<char>('0' + v / 10));
    out->push_back(static_cast<char>('0' + v % 10));
}

// Expects seconds from 0 to 86399 and a year of at most four digits, which is written as two
// pairs: 1990 as 19 and 90, 100 as 01 and 00.
std::string isoText(int64_t days, int64_t seconds, std::string_view fraction) {
    int year = 0, month = 0, day = 0;
    binding::CivilFromDays(days, &year, &month, &day);
    std::string out;
    appendTwo(year / 100, &out);
    appendTwo(year % 100, &out);
    out.push_back('-');
    appendTwo(month, &out);
    out.push_back('-');
    appendTwo(day, &out);
    // Exact midnight is written as the date alone. Half a second later has seconds == 0 too, but
    // its fraction keeps the time: T00:00:00.5.
    if (seconds == 0 && fraction.empty()) return out;
    out.push_back('T');
    // 30600 seconds give 30600 / 3600 = 8 hours, 510 % 60 = 30 minutes and 0 seconds: 08:30:00.
    appendTwo(static_cast<int>(seconds / 3600), &out);
    out.push_back(':');
    appendTwo(static_cast<int>(seconds / 60 % 60), &out);
    out.push_back(':');
    appendTwo(static_cast<int>(seconds % 60), &out);
    if (!fraction.empty()) {
        out.push_back('.');
        out.append(fraction);
    }
    return out;
}

// Comparing bytes tells -0.0 from 0.0, which == would call equal, so a date text is accepted only
// if it restores the very same stored value.
bool sameBits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Works byte by byte, so non-ASCII words must match in their UTF-8 bytes. The casts matter because
// std::tolower is undefined for negative char values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A whole number in decimal (a '+' or '-' before it, a fraction of zeros after it allowed).
bool readInteger(std::string_view t, int64_t min, int64_t max, int64_t* out, std::string* reason) {
    std::string_view digitsPart = t;
    if (digitsPart.size() > 1 && digitsPart[0] == '+' && digitsPart[1] != '-')
        digitsPart.remove_prefix(1);
    size_t dot = digitsPart.find('.');
    std::string_view fraction;
    if (dot != std::string_view::npos) {
        fraction = digitsPart.substr(dot + 1);
        digitsPart = digitsPart.substr(0, dot);
    }
    const size_t start = !digitsPart.empty() && digitsPart[0] == '-' ? 1 : 0;
    bool wellFormed = digitsPart.size() > start;
    for (size_t i = start; i < digitsPart.size() && wellFormed; ++i)
        wellFormed = isDigit(digitsPart[i]);
    for (char c : fraction)
        wellFormed = wellFormed && isDigit(c);
    if (!wellFormed) {
        *reason = tr("is not a whole number");
        return false;
    }
    for (char c : fraction)
        if (c != '0') {
            *reason = tr("has a fraction, which an integer field cannot hold");
            return false;
        }
    int64_t v = 0;
    auto [end, ec] = std::from_chars(digitsPart.data(), digitsPart.data() + digitsPart.size(), v);
    if (ec != std::errc() || v < min || v > max) {
        *reason = "is out of the field's range (" + std::to_string(min) + " to " +
                  std::to_string(max) + ")";
        return false;
    }
    *out = v;
    return true;
}

template <typename T>
bool readFloating(std::string_view t, T* out, std::string* reason) {
    if (t.size() > 1 && t[0] == '+' && t[1] != '-' && t[1] != '+') t.remove_prefix(1);
    T v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (end != t.data() + t.size() || t.empty() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        *reason = tr("is not a number");
        return false;
    }
    if (ec == std::errc::result_out_of_range) {
        // Too large, or so small that only zero is left: neither is the number that was written.
        static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
        const bool small = std::fabs(strtod_l(std::string(t).c_str(), nullptr, cLocale)) < 1.0;
        const char* name = sizeof(T) == 4 ? "float" : "double";
        *reason = small ? std::string("is too small for a ") + name + " (it would be 0)"
                        : std::string("is beyond the range of a ") + name;
        return false;
    }
    *out = v;
    return true;
}

}  // namespace

std::string isoDateTime(double value) {
    // Infinite and nan values have no calendar date either and get the same empty text.
    if (value == engine::format::kEmptyDate || !std::isfinite(value)) return {};
    const double whole = std::trunc(value);
    const auto days = static_cast<int64_t>(whole);
    // Truncation leaves a rest with the sign of the value, hence fabs: -2.25 splits into day -2
    // and 0.25 * 86400 = 21600 seconds, 06:00.
    const long double seconds = static_cast<long double>(std::fabs(value - whole)) * 86400.0L;
    std::string best;
    double check = 0;
    std::string reason;
    const int64_t rounded = std::llround(seconds);
    // A time within half a second of midnight rounds to 86400, which has no spelling within the
    // day; such a value goes straight to the fractions.
    if (rounded < 86400) {
        best = isoText(days, rounded, {});
        if (parseDateTime(best, &check, &reason) && sameBits(check, value)) return best;
    }
    char buffer[64];
    // Goes from few digits to many and stops at the first text that reads back, which makes the
    // result the shortest one.
    for (int precision = 1; precision <= static_cast<int>(kMaxFractionDigits); ++precision) {
        auto end = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed,
                                 precision)
                       .ptr;
        std::string_view printed(buffer, static_cast<size_t>(end - buffer));
        size_t dot = printed.find('.');
        int64_t whole = 0;
        std::from_chars(printed.data(), printed.data() + dot, whole);
        // Rounding can carry into the next day: 86399.96 prints as 86400.0 with one digit and is
        // skipped, then as 86399.96 with two.
        if (whole >= 86400) continue;
        std::string text = isoText(days, whole, printed.substr(dot + 1));
        if (parseDateTime(text, &check, &reason) && sameBits(check, value)) return text;
        // Keeps a fallback for a value that no candidate reads back to; the text with all 18
        // digits replaces any coarser one.
        if (best.empty() || precision == static_cast<int>(kMaxFractionDigits)) best = text;
    }
    return best;
}

bool parseDateTime(std::string_view text, double* value, std::string* reason) {
    if (text.empty()) {
        *value = engine::format::kEmptyDate;
        return true;
    }
    IsoParts p;
    double v = 0;
    if (isoParts(text, &p)) {
        if (p.month < 1 || p.month > 12 || p.day < 1 || p.year < 1 ||
            p.day > daysIn(p.year, p.month) || p.hour > 23 || p.minute > 59 || p.second > 59) {
            *reason = tr("is not a date that exists");
            return false;
        }
        if (p.fraction.size() > kMaxFractionDigits) {
            *reason = tr("has more than 18 digits of a second");
            return false;
        }
        v = dateValue(binding::DaysFromCivil(p.year, p.month, p.day),
                      p.hour * 3600 + p.minute * 60 + p.second, p.fraction);
    } else if (!binding::DateFromText(platform::utf8ToGbk(text), &v)) {
        *reason = tr("is not a date (write it as 1990-01-02 or 1990-01-02T08:30:00)");
        return false;
    }
    if (!(v >= engine::format::kEmptyDate && v <= engine::format::kMaxDate)) {
        *reason = tr("is outside the dates a field holds (0100-01-01 to 9999-12-31)");
        return false;
    }
    *value = v;
    return true;
}

// Adds to *out without clearing it, and adds nothing for a type it does not know.
void appendExactText(FieldType type, std::string_view value, std::string* out) {
    switch (type) {
        case FieldType::Byte:
            return appendNumber(static_cast<unsigned>(stored<uint8_t>(value)), out);
        case FieldType::Short:
            return appendNumber(static_cast<int>(stored<int16_t>(value)), out);
        case FieldType::Int:
            return appendNumber(stored<int32_t>(value), out);
        case FieldType::Long:
            return appendNumber(stored<int64_t>(value), out);
        case FieldType::Unsigned32:
            return appendNumber(stored<uint32_t>(value), out);
        // to_chars' shortest round trip, which also spells inf, -inf, nan and -nan.
        case FieldType::Float:
            return appendNumber(stored<float>(value), out);
        case FieldType::Double:
            return appendNumber(stored<double>(value), out);
        case FieldType::Bool:
            // Any nonzero value counts as true, not only the -1 that exact stores.
            out->append(stored<int16_t>(value) ? "true" : "false");
            return;
        case FieldType::DateTime:
            out->append(isoDateTime(stored<double>(value)));
            return;
        case FieldType::ByteSet:
            out->append(toHex(value));
            return;
        case FieldType::Text:
        case FieldType::Memo: {
            // One converter per thread is kept between calls, so threads do not share its state.
            thread_local platform::TextConverter utf8(
                platform::TextConverter::Direction::GbkToUtf8);
            // Bytes after the first zero are not part of the text and are left out.
            utf8.append(untilZero(value), out);
            return;
        }
        default:
            return;
    }
}

void appendJsonValue(FieldType type, std::string_view value, std::string* out) {
    std::string text;
    appendExactText(type, value, &text);
    switch (type) {
        case FieldType::Byte:
        case FieldType::Short:
        case FieldType::Int:
        case FieldType::Long:
        case FieldType::Unsigned32:
        case FieldType::Bool:
            out->append(text);
            return;
        case FieldType::Float:
        case FieldType::Double:
            // JSON has no inf or nan: those go as the strings that read back to them. A finite
            // value always has a fraction or an exponent (3.0, -0.0), so that a reader takes it
            // for a floating-point number and not an integer.
            if (text.find_first_of("in") != std::string::npos)
                out->append(jsonString(text));
            else if (text.find_first_of(".e") == std::string::npos)
                out->append(text + ".0");
            else
                out->append(text);
            return;
        case FieldType::DateTime:
            out->append(text.empty() ? std::string("null") : jsonString(text));
            return;
        default:
            out->append(jsonString(text));
            return;
    }
}

bool ValueReader::read(const FieldDescriptor& field, std::string_view utf8, std::string* value,
                       std::string* reason) {
    if (exact(field, utf8, value, reason)) return true;
    if (!lenient_ || !windows(field, utf8, value)) return false;
    ++changed_;
    if (onChange) onChange(field, utf8, *value);
    return true;
}

bool ValueReader::exact(const FieldDescriptor& field, std::string_view t, std::string* value,
                        std::string* reason) {
    int64_t n = 0;
    switch (field.type) {
        case FieldType::Byte:
            if (t.empty())
                n = 0;
            else if (!readInteger(t, 0, 255, &n, reason))
                return false;
            store(static_cast<uint8_t>(n), value);
            return true;
        case FieldType::Short:
            if (!t.empty() && !readInteger(t, INT16_MIN, INT16_MAX, &n, reason)) return false;
            store(static_cast<int16_t>(n), value);
            return true;
        case FieldType::Int:
            if (!t.empty() && !readInteger(t, INT32_MIN, INT32_MAX, &n, reason)) return false;
            store(static_cast<int32_t>(n), value);
            return true;
        case FieldType::Long:
            if (!t.empty() && !readInteger(t, INT64_MIN, INT64_MAX, &n, reason)) return false;
            store(n, value);
            return true;
        case FieldType::Unsigned32:
            if (!t.empty() && !readInteger(t, 0, UINT32_MAX, &n, reason)) return false;
            store(static_cast<uint32_t>(n), value);
            return true;
        case FieldType::Float: {
            float v = 0;
            if (!t.empty() && !readFloating(t, &v, reason)) return false;
            store(v, value);
            return true;
        }
        case FieldType::Double: {
            double v = 0;
            if (!t.empty() && !readFloating(t, &v, reason)) return false;
            store(v, value);
            return true;
        }
        case FieldType::Bool: {
            static constexpr std::string_view kTrue[] = {"true", "1", "\xE7\x9C\x9F"};    // 真
            static constexpr std::string_view kFalse[] = {"false", "0", "\xE5\x81\x87"};  // 假
            bool known = t.empty(), v = false;
            for (std::string_view s : kTrue)
                if (equalsIgnoringCase(t, s)) known = v = true;
            for (std::string_view s : kFalse)
                if (equalsIgnoringCase(t, s)) known = true;
            if (!known) {
                *reason = tr("is not a logical value (true or false)");
                return false;
            }
            store(static_cast<int16_t>(v ? -1 : 0), value);
            return true;
        }
        case FieldType::DateTime: {
            double v = 0;
            if (!parseDateTime(t, &v, reason)) return false;
            store(v, value);
            return true;
        }
        case FieldType::ByteSet:
            if (!fromHex(t, value)) {
                *reason = tr("is not a byte set (pairs of hexadecimal digits)");
                return false;
            }
            return true;
        case FieldType::Text:
        case FieldType::Memo: {
            if (t.find('\0') != std::string_view::npos) {
                *reason = tr("holds a zero byte, which ends a text");
                return false;
            }
            value->clear();
            size_t bad = 0;
            if (!toGbk_.append(t, value, &bad)) {
                size_t len = 1;
                while (bad + len < t.size() &&
                       (static_cast<unsigned char>(t[bad + len]) & 0xC0) == 0x80)
                    ++len;
                *reason = validUtf8Prefix(t) <= bad ? "is not UTF-8"
                                                    : "holds " + std::string(t.substr(bad, len)) +
                                                          ", which GBK has no code for";
                return false;
            }
            if (field.type == FieldType::Text && value->size() > static_cast<size_t>(field.size)) {
                *reason = "takes " + std::to_string(value->size()) +
                          " bytes in GBK; the field holds " + std::to_string(field.size);
                return false;
            }
            value->push_back('\0');
            return true;
        }
        default:
            *reason = tr("is for a field type zdb does not know");
            return false;
    }
}

bool ValueReader::windows(const FieldDescriptor& field, std::string_view utf8, std::string* value) {
    if (field.type == FieldType::Unsigned32 || field.type == FieldType::ByteSet) return false;
    std::string gbk = platform::utf8ToGbk(utf8);
    if (field.type == FieldType::Text) {
        // Cut at the last whole character that fits: a lead byte without its trail byte would
        // show as a broken character, or swallow the next byte where the text is read.
        gbk = std::string(untilZero(gbk));
        // Walks from the start because a trail byte can also be 0x81 or above, so a byte seen
        // alone does not tell whether it begins a character. With field.size 5 and three two-byte
        // characters, end goes 2, 4 and stops, as 6 is too long.
        size_t end = 0;
        while (end < gbk.size()) {
            size_t len = static_cast<unsigned char>(gbk[end]) >= 0x81 ? 2 : 1;
            // The second test drops a lead byte that is the last byte of the text and has no trail
            // byte.
            if (end + len > static_cast<size_t>(field.size) || end + len > gbk.size()) break;
            end += len;
        }
        gbk.resize(end);
    }
    return binding::FieldValueFromText(field.type, gbk, value);
}

bool argumentValues(const engine::Database& db, const std::vector<std::string>& texts,
                    ValueReader& reader, std::vector<std::string>* values, std::string* error) {
    values->assign(texts.size(), std::string());
    std::string utf8, reason;
    for (size_t k = 0; k < texts.size(); ++k) {
        const FieldDescriptor* f = db.fieldDescriptor(static_cast<int>(k));
        if (!f) {
            *error = "the file has " + std::to_string(db.fieldCount()) + " fields, " +
                     std::to_string(texts.size()) + " texts were given";
            return false;
        }
        if (!argumentText(texts[k], &utf8, &reason)) {
            *error = formatText(tr("field %s: %s"), platform::gbkToUtf8(f->name).c_str(),
                                reason.c_str());
            return false;
        }
        if (!reader.read(*f, utf8, &(*values)[k], &reason)) {
            *error = refusedText("", *f, utf8, reason);
            return false;
        }
    }
    return true;
}

namespace {

// A text as a terminal line shows it (control characters as escapes), cut to a length a message
// can carry, never inside a character.
std::string shownText(std::string_view utf8) {
    std::string shown = terminalCell(utf8);
    if (shown.size() > 80) {
        size_t cut = 77;
        while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80)
            --cut;
        shown = shown.substr(0, cut) + "...";
    }
    return shown;
}

}  // namespace

std::string refusedText(std::string_view where, const FieldDescriptor& field, std::string_view utf8,
                        std::string_view reason) {
    return std::string(where) + formatText(tr("field %s: \"%s\" %s"),
                                           terminalCell(platform::gbkToUtf8(field.name)).c_str(),
                                           shownText(utf8).c_str(), std::string(reason).c_str());
}

std::string changedText(std::string_view where, const FieldDescriptor& field,
                        std::string_view typed, std::string_view stored) {
    std::string exact;
    appendExactText(field.type, stored, &exact);
    return refusedText(where, field, typed,
                       formatText(tr("is stored as \"%s\""), shownText(exact).c_str()));
}

std::string changedNote(int64_t changed) {
    return "zdb: " + (changed == 1 ? std::string(tr("1 value was changed to fit its field"))
                                   : formatText(tr("%lld values were changed to fit their fields"),
                                                static_cast<long long>(changed)));
}

void printChanges(const std::vector<std::string>& changes, int64_t count) {
    for (const std::string& change : changes)
        std::fprintf(stderr, "zdb: %s\n", messageText(change).c_str());
    if (count) std::fprintf(stderr, "%s\n", terminalText(changedNote(count)).c_str());
}

}  // namespace tools
