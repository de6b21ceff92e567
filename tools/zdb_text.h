// Texts of the zdb tool: field values as the terminal, CSV and JSON show them (UTF-8), and the
// reverse for the commands that store texts. A field's text is its cell text, as the list window
// shows it, with two additions for the types whose cells have no text: an Unsigned32 field is its
// unsigned decimal value and a byte set is its bytes in lowercase hexadecimal, so that every field
// can be dumped, exported and imported again.
#pragma once

#include <iconv.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/database.h"

namespace tools {

// UTF-8 to GBK for many short texts: one conversion descriptor for the object's lifetime, and
// ASCII passes without iconv. Characters GBK cannot hold and invalid UTF-8 become "?", as the
// platform conversion does.
class GbkEncoder {
  public:
    GbkEncoder();
    ~GbkEncoder();
    GbkEncoder(const GbkEncoder&) = delete;
    GbkEncoder& operator=(const GbkEncoder&) = delete;
    // Appends the GBK form of utf8 to *out.
    void append(std::string_view utf8, std::string* out);
    std::string operator()(std::string_view utf8) {
        std::string out;
        append(utf8, &out);
        return out;
    }

  private:
    iconv_t cd_;
};

// GBK to UTF-8 the same way for many short texts; invalid bytes become U+FFFD as in the
// platform conversion.
class Utf8Decoder {
  public:
    Utf8Decoder();
    ~Utf8Decoder();
    Utf8Decoder(const Utf8Decoder&) = delete;
    Utf8Decoder& operator=(const Utf8Decoder&) = delete;
    std::string operator()(std::string_view gbk);

  private:
    iconv_t cd_;
};

// The field's name, UTF-8, as the register's type names spell them ("text", "u32", ...).
const char* typeName(engine::FieldType type);
// Parses a type name; false when there is no such type.
bool parseTypeName(std::string_view name, engine::FieldType* type);

// The text of a stored value (the bytes Database::readField returns), UTF-8.
std::string fieldText(engine::FieldType type, std::string_view value);

// The bytes for Database::writeField from a UTF-8 text. false with *error set when the text does
// not fit the type (a byte set that is not hexadecimal, an Unsigned32 that is not a number).
bool fieldValue(engine::FieldType type, std::string_view utf8, GbkEncoder& gbk, std::string* value,
                std::string* error);

std::string toHex(std::string_view bytes);
bool fromHex(std::string_view hex, std::string* bytes);

// JSON string literal (with quotes) of a UTF-8 text.
std::string jsonString(std::string_view utf8);

}  // namespace tools
