#include "tools/zdb_text.h"

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "binding/field_text.h"
#include "platform/text.h"

namespace tools {

using engine::FieldType;

GbkEncoder::GbkEncoder() : cd_(iconv_open("CP936", "UTF-8")) {}

GbkEncoder::~GbkEncoder() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
}

void GbkEncoder::append(std::string_view utf8, std::string* out) {
    bool ascii = true;
    for (char c : utf8)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii || cd_ == reinterpret_cast<iconv_t>(-1)) {
        if (ascii) {
            out->append(utf8);
        } else {
            out->append(platform::utf8ToGbk(utf8));
        }
        return;
    }
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    while (inLeft > 0) {
        char buffer[512];
        char* dst = buffer;
        size_t dstLeft = sizeof buffer;
        size_t r = iconv(cd_, &in, &inLeft, &dst, &dstLeft);
        out->append(buffer, static_cast<size_t>(dst - buffer));
        if (r != static_cast<size_t>(-1) || errno == E2BIG) continue;
        // Invalid or unconvertible: one "?" for the whole character, then go on.
        out->push_back('?');
        auto lead = static_cast<unsigned char>(*in);
        size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (n > inLeft) n = inLeft;
        for (size_t i = 1; i < n; ++i)
            if ((static_cast<unsigned char>(in[i]) & 0xC0) != 0x80) {
                n = i;
                break;
            }
        in += n;
        inLeft -= n;
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
}

Utf8Decoder::Utf8Decoder() : cd_(iconv_open("UTF-8", "CP936")) {}

Utf8Decoder::~Utf8Decoder() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
}

std::string Utf8Decoder::operator()(std::string_view gbk) {
    bool ascii = true;
    for (char c : gbk)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) return std::string(gbk);
    if (cd_ == reinterpret_cast<iconv_t>(-1)) return platform::gbkToUtf8(gbk);
    std::string out;
    out.reserve(gbk.size() * 3 / 2 + 4);
    char* in = const_cast<char*>(gbk.data());
    size_t inLeft = gbk.size();
    while (inLeft > 0) {
        char buffer[512];
        char* dst = buffer;
        size_t dstLeft = sizeof buffer;
        size_t r = iconv(cd_, &in, &inLeft, &dst, &dstLeft);
        out.append(buffer, static_cast<size_t>(dst - buffer));
        if (r != static_cast<size_t>(-1) || errno == E2BIG) continue;
        // A bad sequence: drop its lead byte alone, so that an ASCII byte after it survives.
        out.append("\xEF\xBF\xBD");
        ++in;
        --inLeft;
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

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
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = v << 8 | static_cast<unsigned char>(value[i]);
        return std::to_string(v);
    }
    thread_local Utf8Decoder utf8;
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
        value->assign(4, '\0');
        for (int i = 0; i < 4; ++i)
            (*value)[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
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
