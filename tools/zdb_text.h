// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Texts of the zdb tool: field values as the list window shows them (UTF-8), the code sets of the
// locale and of CSV files, and JSON strings. A field's text is its cell text, with two additions
// for the types whose cells have no text: an Unsigned32 field is its unsigned decimal value and a
// byte set is its bytes in lowercase hexadecimal. The exact values of CSV and JSON are
// zdb_values.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/database.h"
#include "text/text.h"

namespace tools {

// The field's name, UTF-8, as the register's type names spell them ("text", "u32", ...).
const char* typeName(engine::FieldType type);
// Parses a type name; false when there is no such type.
bool parseTypeName(std::string_view name, engine::FieldType* type);

// The text of a stored value (the bytes Database::readField returns), UTF-8.
std::string fieldText(engine::FieldType type, std::string_view value);

std::string toHex(std::string_view bytes);
bool fromHex(std::string_view hex, std::string* bytes);

// JSON string literal (with quotes) of a UTF-8 text. Bytes that are not UTF-8 (a file name made
// under another encoding, say) are written as the escapes \udc80..\udcff, which keeps the output
// valid UTF-8 and lets a reader that knows the convention get the bytes back; *escaped is then set.
std::string jsonString(std::string_view utf8, bool* escaped = nullptr);

// Converts between two code sets with iconv and refuses what does not convert: a byte sequence
// that is not valid in the source code set, or a character the target has no code for. Nothing is
// replaced or dropped, so what it hands back is exactly the text it was given.
class Recoder {
  public:
    Recoder(const char* from, const char* to);
    ~Recoder();
    Recoder(const Recoder&) = delete;
    Recoder& operator=(const Recoder&) = delete;

    // Appends the converted text to *out. On failure returns false with *badOffset the offset in
    // text of the first sequence that does not convert (out then holds the text before it).
    bool append(std::string_view text, std::string* out, size_t* badOffset);
    // Whether the converter could be opened (the code set is known to iconv).
    bool ok() const;
    bool identity() const { return identity_; }

  private:
    void* cd_;  // iconv_t
    bool identity_;
};

// The code set of the locale (nl_langinfo(CODESET)) as iconv names it: "UTF-8", "GBK", ...
const std::string& localeCodeset();
bool localeIsUtf8();

// A text from the command line, in the locale's code set, as UTF-8. false with *error naming the
// character position when it is not valid in that code set.
bool argumentText(std::string_view text, std::string* utf8, std::string* error);
// A UTF-8 text for the terminal, in the locale's code set; characters it lacks become '?'.
std::string terminalText(std::string_view utf8);
// A text from the command line or the terminal (a field name, a password), in the locale's code
// set, as the GBK bytes the files hold. Bytes that are not valid in the code set are read as
// UTF-8, the way the C locale's texts are. *exact, when given, tells whether every character
// had a GBK code (a '?' stands for each one that did not).
std::string localeToGbk(std::string_view text, bool* exact = nullptr);
// A path as the locale names it, in UTF-8 for a message or JSON; a path that is not valid in the
// locale's code set comes back unchanged.
std::string pathText(std::string_view path);

// The length of the valid UTF-8 prefix of text (text.size() when all of it is valid).
size_t validUtf8Prefix(std::string_view text);

// Where offset lies in text: "line L, column C" (both from 1; the column counts characters when
// the text before it on that line is UTF-8, bytes otherwise).
std::string textPosition(std::string_view text, size_t offset);

}  // namespace tools
