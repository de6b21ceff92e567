// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "conversions/field_text.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "conversions/conversions.h"
#include "engine/byte_order.h"

namespace binding {

namespace {

using engine::FieldType;

// The cell record's value-type codes are the field type codes Byte..DateTime.
int dataTypeOf(FieldType type) {
    // Other types become 0, which NormalizedCellText treats as plain text.
    return type >= FieldType::Byte && type <= FieldType::DateTime ? static_cast<int>(type) : 0;
}

// Decodes a stored value; false when the value is too short for the type.
template <typename T>
bool decode(std::string_view value, T* out) {
    // A longer value is accepted and its first sizeof(T) bytes are read; on false, *out is left
    // unset.
    if (value.size() < sizeof(T)) return false;
    *out = engine::le::get<T>(value.data());
    return true;
}

// The argument's type fixes how many bytes are stored, which is why callers cast to the field's
// width first.
template <typename T>
std::string encode(T value) {
    std::string out;
    engine::le::append(&out, value);
    return out;
}

// Rounds to single precision the way the hardware does, without the undefined behaviour of
// casting a double beyond the float range.
float toSingle(double value) {
    constexpr double kMax = std::numeric_limits<float>::max();
    // Halfway between FLT_MAX and the next power of two rounds to infinity.
    constexpr double kOverflow = 3.4028235677973366e38;
    // NaN needs its own test because it fails every comparison; casting it to float is well
    // defined.
    if (std::isnan(value) || std::fabs(value) <= kMax) return static_cast<float>(value);
    // 3.4028235e38 lies just above FLT_MAX and below the halfway point, so it becomes FLT_MAX;
    // 1e39 becomes infinity. The sign is put back below.
    float limit = std::fabs(value) < kOverflow ? std::numeric_limits<float>::max()
                                               : std::numeric_limits<float>::infinity();
    return value < 0 ? -limit : limit;
}

template <typename T>
T clampTo(int64_t value) {
    if (value < std::numeric_limits<T>::min()) return std::numeric_limits<T>::min();
    if (value > std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}

// Drops the terminator that stored texts carry, and anything after it.
std::string_view untilZero(std::string_view text) {
    size_t end = text.find('\0');
    return end == std::string_view::npos ? text : text.substr(0, end);
}

}  // namespace

// Reads the text as its type and prints it again, so different spellings of one value end up
// alike: "007" and "7abc" both give "7" for an integer type.
std::string NormalizedCellText(int dataType, std::string_view text) {
    text = untilZero(text);
    std::string out;
    // A zero number shows as an empty cell. A negative zero prints as "-0" and stays: it is a
    // value of its own, which a cell showing nothing would lose on the next edit.
    bool zero = false;
    switch (static_cast<FieldType>(dataType)) {
        case FieldType::Byte: {
            // Clamps where FieldValueFromText wraps: "300" shows as 255 here, and "-5" becomes 0
            // and so an empty cell.
            int64_t v = clampTo<uint8_t>(LeadingInteger(text));
            zero = v == 0;
            out = IntegerText(static_cast<int32_t>(v));
            break;
        }
        case FieldType::Short: {
            int16_t v = clampTo<int16_t>(LeadingInteger(text));
            zero = v == 0;
            out = IntegerText(v);
            break;
        }
        case FieldType::Int: {
            // The 64-bit reading lets a large number reach the clamp: "9999999999" gives
            // 2147483647, where LeadingInteger would already have wrapped it to 1410065407.
            int32_t v = clampTo<int32_t>(LeadingInteger64(text));
            zero = v == 0;
            out = IntegerText(v);
            break;
        }
        case FieldType::Long: {
            int64_t v = LeadingInteger64(text);
            zero = v == 0;
            out = Integer64Text(v);
            break;
        }
        case FieldType::Float: {
            float v = toSingle(LeadingDecimal(text));
            // Tested after narrowing, since a tiny number can become zero in single precision:
            // "1e-60" shows as empty, "-1e-60" as "-0".
            zero = v == 0.0f && !std::signbit(v);
            out = FloatText(v);
            break;
        }
        case FieldType::Double: {
            double v = LeadingDecimal(text);
            zero = v == 0.0 && !std::signbit(v);
            out = DoubleText(v);
            break;
        }
        case FieldType::Bool:
            // Returns at once because false has a text of its own: an empty or unreadable text
            // shows as "假", not as an empty cell.
            return LogicalText(IsTrueText(text));
        case FieldType::DateTime: {
            double v = 0.0;
            // Day 0 is 1899-12-30, so midnight of that date counts as zero and shows as empty,
            // like the numeric types.
            if (DateFromText(text, &v) && v != 0.0) return DateText(v);
            return {};
        }
        default:
            return std::string(text);
    }
    return zero ? std::string() : out;
}

// Tells a type that has no text from a value whose text happens to be empty; FieldValueText
// returns "" for both. ByteSet is false here although FieldValueFromText can write one.
bool FieldHasText(FieldType type) {
    switch (type) {
        case FieldType::Byte:
        case FieldType::Short:
        case FieldType::Int:
        case FieldType::Long:
        case FieldType::Float:
        case FieldType::Double:
        case FieldType::Bool:
        case FieldType::DateTime:
        case FieldType::Text:
        case FieldType::Memo:
            return true;
        default:
            return false;
    }
}

// Decodes the bytes, prints them and passes the print through NormalizedCellText, so a stored
// value and a typed text follow one display rule. An Int of 0 prints as "0" and comes back as "".
std::string FieldValueText(FieldType type, std::string_view value) {
    std::string printed;
    switch (type) {
        case FieldType::Byte: {
            uint8_t v;
            if (!decode(value, &v)) return {};
            printed = ByteText(v);
            break;
        }
        case FieldType::Short: {
            int16_t v;
            if (!decode(value, &v)) return {};
            printed = IntegerText(v);
            break;
        }
        case FieldType::Int: {
            int32_t v;
            if (!decode(value, &v)) return {};
            printed = IntegerText(v);
            break;
        }
        case FieldType::Long: {
            int64_t v;
            if (!decode(value, &v)) return {};
            printed = Integer64Text(v);
            break;
        }
        case FieldType::Float: {
            float v;
            if (!decode(value, &v)) return {};
            printed = FloatText(v);
            break;
        }
        case FieldType::Double: {
            double v;
            if (!decode(value, &v)) return {};
            printed = DoubleText(v);
            break;
        }
        case FieldType::Bool: {
            int16_t v;
            if (!decode(value, &v)) return {};
            // Any nonzero value counts as true, not just the -1 that FieldValueFromText writes.
            printed = LogicalText(v != 0);
            break;
        }
        case FieldType::DateTime: {
            double v;
            // The empty date has to be caught before printing: year 100 is within DateText's range
            // and would show as a real date.
            if (!decode(value, &v) || v == kEmptyDate) return {};
            printed = DateText(v);
            break;
        }
        case FieldType::Text:
        case FieldType::Memo:
            // Goes back without normalisation, so a text such as "007" or "0" keeps its
            // characters.
            return std::string(untilZero(value));
        default:
            return {};
    }
    return NormalizedCellText(dataTypeOf(type), printed);
}

// Stores whatever can be read and reports no bad input; false means the type takes no text, and
// *value is then untouched. Narrow integers wrap in the cast: "300" becomes 44 in a Byte field.
// FieldTakesText is the check that refuses such texts beforehand.
bool FieldValueFromText(FieldType type, std::string_view text, std::string* value) {
    text = untilZero(text);
    switch (type) {
        case FieldType::Byte:
            *value = encode(static_cast<uint8_t>(LeadingInteger(text)));
            return true;
        case FieldType::Short:
            *value = encode(static_cast<int16_t>(LeadingInteger(text)));
            return true;
        case FieldType::Int:
            *value = encode(LeadingInteger(text));
            return true;
        case FieldType::Long:
            *value = encode(LeadingInteger64(text));
            return true;
        case FieldType::Float:
            *value = encode(toSingle(LeadingDecimal(text)));
            return true;
        case FieldType::Double:
            *value = encode(LeadingDecimal(text));
            return true;
        case FieldType::Bool:
            *value = encode(static_cast<int16_t>(IsTrueText(text) ? -1 : 0));
            return true;
        case FieldType::DateTime: {
            // An empty or unreadable date text therefore clears the field rather than failing.
            double date = kEmptyDate;
            if (!DateFromText(text, &date)) date = kEmptyDate;
            *value = encode(date);
            return true;
        }
        case FieldType::Text:
        case FieldType::Memo:
            *value = std::string(text);
            // The terminator is part of the stored value: "ab" becomes three bytes here and two in
            // a ByteSet.
            value->push_back('\0');
            return true;
        case FieldType::ByteSet:
            *value = std::string(text);
            return true;
        default:
            return false;
    }
}

}  // namespace binding
