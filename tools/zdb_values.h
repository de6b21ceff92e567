// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Field values as zdb exchanges them: the exact text of every stored value (for CSV and JSON) and
// the strict reading of a text back into the stored bytes, so that what is exported imports to the
// same bytes and a text that has no exact value in its field is refused instead of changed.
//
// Exact texts: integers and u32 in decimal, float and double in the shortest form that reads back
// to the same bits (-0, inf, -inf and nan included), booleans true/false, date-times in ISO 8601
// (1990-01-02, 1990-01-02T08:30:00, with as many digits of a second as the stored value needs),
// the empty date as an empty text, byte sets in lowercase hexadecimal, texts and memos in UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/database.h"
#include "tools/zdb_text.h"

namespace tools {

// Appends the exact text of a stored value (the bytes Database::readField returns) to *out.
void appendExactText(engine::FieldType type, std::string_view value, std::string* out);
// Appends the value as JSON: numbers as numbers, floats and doubles always with a fraction or an
// exponent (3.0, -0.0, 1e+20), and inf and nan, which JSON lacks, as the strings "inf", "-inf",
// "nan" (and "-nan"), which import --json reads back; true/false, the empty date as null,
// everything else as a string.
void appendJsonValue(engine::FieldType type, std::string_view value, std::string* out);

// The ISO 8601 text of a date-time value that reads back (parseDateTime) to the same double: the
// whole seconds where they suffice, else the fewest digits of a second that do. "" for the empty
// date. The values between -1 and 0 name the same moments as those between 0 and 1 and are
// written as those.
std::string isoDateTime(double value);
// Reads an ISO 8601 date or date-time (a T or a space before the time; minutes, seconds and a
// fraction of a second optional) or a date as the windows take it (1990-1-1, 1990年1月1日8时30分),
// UTF-8. false with *reason for an impossible or unreadable date and one outside
// 0100-01-01..9999-12-31. "" is the empty date.
bool parseDateTime(std::string_view utf8, double* value, std::string* reason);

// Reads texts (UTF-8) into the bytes Database::writeField takes. Strict, a text that has no exact
// value in its field is refused: not a number, a fraction into an integer field, a number out of
// the field's range, a date that does not exist, a text longer than its field or with a character
// GBK lacks. Lenient, such a text gets the windows' conversion instead (what typing it into a cell
// stores) and is counted; a text that has an exact value still gets it. An empty text is the
// field's empty value in both modes (0, false, the empty date, no text).
class ValueReader {
  public:
    explicit ValueReader(bool lenient) : lenient_(lenient) {}

    // false with *reason when the text is refused: in strict mode whenever it is not exact, in
    // lenient mode only for u32 and byte-set texts, which the windows have no conversion for.
    bool read(const engine::FieldDescriptor& field, std::string_view utf8, std::string* value,
              std::string* reason);
    // How many texts read() changed (lenient mode).
    int64_t changed() const { return changed_; }
    // Told of each text read() changed, with the bytes it stored.
    std::function<void(const engine::FieldDescriptor& field, std::string_view typed,
                       std::string_view stored)>
        onChange;
    bool lenient() const { return lenient_; }

  private:
    bool exact(const engine::FieldDescriptor& field, std::string_view utf8, std::string* value,
               std::string* reason);
    bool windows(const engine::FieldDescriptor& field, std::string_view utf8, std::string* value);

    bool lenient_;
    int64_t changed_ = 0;
    Recoder toGbk_{"UTF-8", "CP936"};
};

// The stored bytes of fields 0, 1, ... from command-line texts (in the locale's code set), one
// per field in field order. false with *error (naming the field, the text and the reason) for
// the first text that is refused; nothing is to be written then.
bool argumentValues(const engine::Database& db, const std::vector<std::string>& texts,
                    ValueReader& reader, std::vector<std::string>* values, std::string* error);

// The message for a refused text: `<where>field 年龄: "abc" is not a number`, where is "" or ends
// in ", " ("row 3, ").
std::string refusedText(std::string_view where, const engine::FieldDescriptor& field,
                        std::string_view utf8, std::string_view reason);

// A value lenient reading changed: `<where>field 年龄: "3.7" is stored as "4"`, the stored value
// (the bytes read gave) as its exact text.
std::string changedText(std::string_view where, const engine::FieldDescriptor& field,
                        std::string_view typed, std::string_view stored);

// The note a lenient command prints: "zdb: 3 values were changed to fit their fields".
std::string changedNote(int64_t changed);
// Each change (changedText) on stderr, then the note when count is not 0.
void printChanges(const std::vector<std::string>& changes, int64_t count);

}  // namespace tools
