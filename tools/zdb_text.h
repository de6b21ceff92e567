// Texts of the zdb tool: field values as the terminal, CSV and JSON show them (UTF-8), and the
// reverse for the commands that store texts. A field's text is its cell text, as the list window
// shows it, with two additions for the types whose cells have no text: an Unsigned32 field is its
// unsigned decimal value and a byte set is its bytes in lowercase hexadecimal, so that every field
// can be dumped, exported and imported again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/database.h"
#include "platform/text.h"

namespace tools {

// UTF-8 to GBK for the many short texts of the commands that store texts.
class GbkEncoder : public platform::TextConverter {
  public:
    GbkEncoder() : TextConverter(Direction::Utf8ToGbk) {}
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
