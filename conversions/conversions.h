// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Text conversions shared by the database provider, the cell record and the handler services:
// reading a number from the start of a text, recognising a logical value, parsing and printing
// dates, and printing numbers. Every text is GBK bytes; a zero byte inside a view ends the text,
// as it would end the zero-terminated text it came from. Nothing here fails loudly: a text with
// nothing readable gives 0 (or false / no date), never an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/data_format.h"

namespace binding {

// 0100-01-01 00:00, the value that stands for "no date" in a date-time field.
inline constexpr double kEmptyDate = engine::format::kEmptyDate;

// Full-width ASCII forms (0xA3 0xA1..0xFE), the full-width space and the three look-alike
// marks become their single-byte forms; every other double-byte character is kept. A lead byte
// without its trail byte at the end is dropped.
std::string HalfWidthText(std::string_view text);

// The handler services' integer: HalfWidthText, then LeadingInteger.
int32_t ToInteger(std::string_view text);

// White space, an optional sign, decimal digits up to the first other byte. Wraps modulo 2^32
// (2^64 for the 64-bit form) rather than saturating: "2147483648" gives -2147483648.
int32_t LeadingInteger(std::string_view text);
int64_t LeadingInteger64(std::string_view text);
// White space, optional sign, digits with an optional fraction, optional exponent; the longest
// such prefix, 0 when there is none. Never reads "inf", "nan" or hexadecimal forms.
double LeadingDecimal(std::string_view text);

// "1", "真", "true", "t", "zheng", "zhen", "zeng", "zen", "z", ASCII letter case ignored.
bool IsTrueText(std::string_view text);
// "真" or "假".
std::string LogicalText(bool value);

// Dates such as 1990-1-1, 1990/1/1, 1990.1.1, 19900101, 1990年1月1日8时30分15秒 (full-width
// digits and separators count as their ASCII forms). Returns false, leaving *value alone, for
// a text that is not a valid date and time with a year of 100..9999.
[[nodiscard]] bool DateFromText(std::string_view text, double* value);
// "1990年1月1日", with "8时", "8时30分" or "8时30分15秒" appended when the time is not midnight.
// The time is rounded to the nearest second. A value that is not finite or lies outside
// the years 1..9999 gives "".
std::string DateText(double value);

// Civil date arithmetic on the proleptic Gregorian calendar, independent of any time zone.
// DaysFromCivil(1899, 12, 30) is 0.
int64_t DaysFromCivil(int year, int month, int day);
void CivilFromDays(int64_t days, int* year, int* month, int* day);

// A date-time value as its calendar date and its time of day rounded to the second (a time that
// rounds up to midnight is the next day's 00:00:00).
struct CivilDateTime {
    int year, month, day;
    int hour, minute, second;
};
CivilDateTime CivilFromValue(double value);

// Number printing: unsigned 8-bit "%u", signed 8/16/32-bit "%d", 64-bit signed decimal,
// single precision "%.6g", double precision "%.13g".
std::string ByteText(uint8_t value);
std::string IntegerText(int32_t value);
std::string Integer64Text(int64_t value);
std::string FloatText(float value);
std::string DoubleText(double value);

}  // namespace binding
