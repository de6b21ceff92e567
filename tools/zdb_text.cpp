#include "tools/zdb_text.h"

#include <charconv>
#include <cstdio>

#include "binding/field_text.h"
#include "engine/byte_order.h"

namespace tools {

using engine::FieldType;

namespace {

struct TypeRow {
    FieldType type;
    const char* name;
};

constexpr TypeRow kTypes[] = {
    {FieldType::Byte, "byte"}, {FieldType::Short, "short"},       {FieldType::Int, "int"},
    {FieldType::Long, "long"}, {FieldType::Float, "float"},       {FieldType::Double, "double"},
    {FieldType::Bool, "bool"}, {FieldType::DateTime, "datetime"}, {FieldType::Unsigned32, "u32"},
    {FieldType::Text, "text"}, {FieldType::ByteSet, "byteset"},   {FieldType::Memo, "memo"},
};

}  // namespace

const char* typeName(FieldType type) {
    for (const TypeRow& row : kTypes)
        if (row.type == type) return row.name;
    return "unknown";
}

bool parseTypeName(std::string_view name, FieldType* type) {
    for (const TypeRow& row : kTypes)
        if (name == row.name) {
            *type = row.type;
            return true;
        }
    return false;
}

std::string toHex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

bool fromHex(std::string_view hex, std::string* bytes) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) return false;
    bytes->clear();
    bytes->reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes->push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

std::string fieldText(FieldType type, std::string_view value) {
    if (type == FieldType::ByteSet) return toHex(value);
    if (type == FieldType::Unsigned32) {
        if (value.size() < 4) return {};
        return std::to_string(engine::le::getU32(value.data()));
    }
    thread_local platform::TextConverter utf8(platform::TextConverter::Direction::GbkToUtf8);
    return utf8(binding::FieldValueText(type, value));
}

bool fieldValue(FieldType type, std::string_view utf8, GbkEncoder& gbk, std::string* value,
                std::string* error) {
    if (type == FieldType::ByteSet) {
        if (!fromHex(utf8, value)) {
            *error = "a byte set is written as pairs of hexadecimal digits";
            return false;
        }
        return true;
    }
    if (type == FieldType::Unsigned32) {
        uint32_t v = 0;
        if (!utf8.empty()) {
            auto [end, ec] = std::from_chars(utf8.data(), utf8.data() + utf8.size(), v);
            if (ec != std::errc() || end != utf8.data() + utf8.size()) {
                *error = "an u32 field takes a number from 0 to 4294967295";
                return false;
            }
        }
        value->clear();
        engine::le::appendU32(value, v);
        return true;
    }
    std::string text;
    gbk.append(utf8, &text);
    if (!binding::FieldValueFromText(type, text, value)) {
        *error = "this field type takes no text";
        return false;
    }
    return true;
}

std::string jsonString(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size() + 2);
    out.push_back('"');
    for (char c : utf8) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned char>(c));
                    out += buffer;
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace tools
