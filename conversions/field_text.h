// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The two directions between a database field's stored value and the text of its cell, by field
// type. The database provider uses these for every cell it reads or writes; the zdb tool uses them
// so that what it prints and stores is what the list window would show and store.
#pragma once

#include <string>
#include <string_view>

#include "engine/database.h"

namespace binding {

// The text a cell shows for a stored value, `value` being the bytes Database::readField returns
// for a field of `type`. The cell record's normalisation is applied, so a numeric zero and the
// date 1899-12-30 00:00 show as "" (a negative zero as "-0"), and the empty date shows as "".
// Unsigned32 and ByteSet fields have no text (""), and a value shorter than its type's size gives
// "".
std::string FieldValueText(engine::FieldType type, std::string_view value);

// Whether a cell of this field type has a text at all (false for Unsigned32, ByteSet and codes
// outside the known types).
bool FieldHasText(engine::FieldType type);

// The bytes to hand to Database::writeField for a cell text (a zero byte in `text` ends it).
// Text and Memo keep their terminating zero, ByteSet takes the bytes without it, Bool is a 16-bit
// -1 or 0, DateTime falls back to the empty date when the text is not a date. Returns false for
// Unsigned32 and unknown codes, which take no text.
[[nodiscard]] bool FieldValueFromText(engine::FieldType type, std::string_view text,
                                      std::string* value);

// The cell record's normalisation of a text by its value type (0 text, 1 byte, 2 short, 3 int,
// 4 long, 5 float, 6 double, 7 logical, 8 date-time; 9..15 behave as text): a leading number,
// clamped and reprinted, with "0" becoming ""; "真"/"假"; a date reprinted or "".
std::string NormalizedCellText(int dataType, std::string_view text);

}  // namespace binding
