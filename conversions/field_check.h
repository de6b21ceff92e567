// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Whether a field stores a typed text as it was meant. The field conversions (field_text.h) store
// whatever they can read from a text: a character GBK lacks becomes "?", a long text is cut at the
// field's size, "abc" becomes 0, 9999999999 wraps, a date that does not exist becomes the empty
// date. The windows take a text only where those conversions take it as meant, and refuse every
// other text with a message that names the field, the text and the reason; these functions make
// that judgement, the same for typing into the start window, editing a cell and pasting.
//
// Taken as meant: the conversions' own reading where it uses the whole text, with full-width
// digits and signs counting as their ASCII forms (the date and row-number readings do so already)
// and white space around a number or date ignored. An empty text is the field's empty value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/database.h"

namespace binding {

// Why a text was refused.
struct TextRefusal {
    enum class Kind {
        None,
        NotGbk,          // a character GBK has no code for (codePoint)
        TooLong,         // more GBK bytes (length) than the text field holds (limit)
        NotWholeNumber,  // an integer field given something else than a whole number
        Fraction,        // an integer field given a number with a fraction
        OutOfRange,      // a number beyond what the field holds (minimum .. maximum)
        NotNumber,       // a floating-point field given something else than a number
        NotDate,         // a date-time field given a text that is no date
        NotLogical,      // a logical field given neither a true nor a false text
        NoText,          // a field that takes no text at all (u32)
    };
    Kind kind = Kind::None;
    uint32_t codePoint = 0;
    int64_t length = 0, limit = 0;
    std::string minimum, maximum;  // ASCII
};

// The GBK of a typed (UTF-8) text, exactly: false with NotGbk and the character at the first one
// GBK lacks (a byte sequence that is not UTF-8 counts as U+FFFD).
[[nodiscard]] bool GbkOfTyped(std::string_view utf8, std::string* gbk, TextRefusal* why);

// Whether a field of this type and size stores the GBK text as meant. On true, *stored is the text
// to hand to the field conversion (a number typed in full-width digits in ASCII digits, white space
// around a number or a date dropped); on false, *why says what is wrong.
[[nodiscard]] bool FieldTakesText(engine::FieldType type, int32_t size, std::string_view gbk,
                                  std::string* stored, TextRefusal* why);

// The Chinese message for a refusal, GBK, without an ending: `年龄：“abc”不是整数`. fieldName is
// GBK; typed is the text as typed (UTF-8), shown cut to 40 characters, a character GBK lacks
// written as 〔U+4DAE〕.
std::string RefusalText(std::string_view fieldName, std::string_view typed, const TextRefusal& why);

}  // namespace binding
