// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "tools/zdb_text.h"

#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "conversions/field_text.h"
#include "engine/byte_order.h"
#include "engine/password_check.h"

namespace tools {

using engine::FieldType;

namespace {

struct TypeRow {
    FieldType type;
    const char* name;
};

// Both lookups search this one table, so a name from typeName parses back to the same type. A type
// without a row prints as "unknown", which parseTypeName refuses.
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
        // Where char is signed, a byte from 0x80 up would shift to a negative index; as unsigned,
        // 0xB0 gives 11 and 0, "b0".
        auto b = static_cast<unsigned char>(c);
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

// An odd length is refused before *bytes is touched, but a bad digit further on leaves the bytes
// decoded so far, so *bytes counts only after true. Empty input succeeds with no bytes.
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
        // A value shorter than the four bytes getU32 reads gives an empty text.
        if (value.size() < 4) return {};
        return std::to_string(engine::le::getU32(value.data()));
    }
    thread_local platform::TextConverter utf8(platform::TextConverter::Direction::GbkToUtf8);
    return utf8(binding::FieldValueText(type, value));
}

// The result is the offset where the first bad sequence begins, never a point inside a character,
// so callers can cut the text there.
size_t validUtf8Prefix(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len = 0;
        uint32_t min = 0, cp = 0;
        // C0 and C1 could only start overlong forms, F5 and up would pass U+10FFFF, and 80 to BF
        // cannot lead. For E4 B8 AD, cp goes from 4 to 0x138 to 0x4E2D.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2, min = 0x80, cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3, min = 0x800, cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4, min = 0x10000, cp = c & 0x07;
        } else {
            return i;
        }
        if (i + len > n) return i;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return i;
            cp = cp << 6 | (p[i + k] & 0x3F);
        }
        // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are not UTF-8.
        if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return i;
        i += len;
    }
    return n;
}

// Alternates between copying a valid run and escaping one bad byte. *escaped is set but never
// cleared, so the caller initialises it and can collect the answer over several strings.
std::string jsonString(std::string_view utf8, bool* escaped) {
    std::string out;
    out.reserve(utf8.size() + 2);
    out.push_back('"');
    while (!utf8.empty()) {
        const size_t good = validUtf8Prefix(utf8);
        for (char c : utf8.substr(0, good)) {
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
                    // Without the cast, the bytes of multi-byte characters would be negative where
                    // char is signed and would be escaped as controls.
                    if (static_cast<unsigned char>(c) < 0x20) {
                        char buffer[8];
                        std::snprintf(buffer, sizeof buffer, "\\u%04x",
                                      static_cast<unsigned char>(c));
                        out += buffer;
                    } else {
                        out.push_back(c);
                    }
            }
        }
        if (good == utf8.size()) break;
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\udc%02x", static_cast<unsigned char>(utf8[good]));
        out += buffer;
        if (escaped) *escaped = true;
        utf8.remove_prefix(good + 1);
    }
    out.push_back('"');
    return out;
}

namespace {

// iconv_open reports failure as -1, not null, so the same value marks a Recoder without a
// descriptor.
const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// Case, '-' and '_' are ignored, so "utf8" equals "UTF-8". Real aliases such as GBK and CP936
// still differ and go through iconv.
bool sameCodeset(const char* a, const char* b) {
    auto plain = [](const char* s) {
        std::string out;
        for (; *s; ++s)
            if (*s != '-' && *s != '_') out.push_back(static_cast<char>(std::toupper(*s)));
        return out;
    };
    return plain(a) == plain(b);
}

}  // namespace

Recoder::Recoder(const char* from, const char* to)
    : cd_(kNoConverter), identity_(sameCodeset(from, to)) {
    // iconv_open takes the target first. A failure is kept in cd_ for ok() and append to find.
    if (!identity_) cd_ = iconv_open(to, from);
}

Recoder::~Recoder() {
    if (cd_ != kNoConverter) iconv_close(static_cast<iconv_t>(cd_));
}

bool Recoder::ok() const {
    return identity_ || cd_ != kNoConverter;
}

// *badOffset has a meaning only after false. Text is appended, so what *out already held stays.
bool Recoder::append(std::string_view text, std::string* out, size_t* badOffset) {
    if (identity_) {
        // A UTF-8 text is still checked: the caller relies on getting valid text back.
        const size_t good = validUtf8Prefix(text);
        out->append(text.substr(0, good));
        *badOffset = good;
        return good == text.size();
    }
    // Leading ASCII is copied without iconv, so plain ASCII succeeds even when no converter could
    // be opened.
    size_t ascii = 0;
    while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80)
        ++ascii;
    out->append(text.substr(0, ascii));
    if (ascii == text.size()) return true;
    if (cd_ == kNoConverter) {
        *badOffset = ascii;
        return false;
    }
    auto cd = static_cast<iconv_t>(cd_);
    // An earlier call may have stopped in the middle of a text; this returns the descriptor to its
    // initial state.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(text.data()) + ascii;
    size_t inLeft = text.size() - ascii;
    char buffer[4096];
    for (;;) {
        char* dst = buffer;
        size_t dstLeft = sizeof buffer;
        size_t r = inLeft ? iconv(cd, &in, &inLeft, &dst, &dstLeft)
                          : iconv(cd, nullptr, nullptr, &dst, &dstLeft);
        // Appending before looking at the error keeps the text ahead of a bad sequence, which
        // terminalText relies on.
        out->append(buffer, static_cast<size_t>(dst - buffer));
        // A full buffer is no failure: in and inLeft have advanced, so the next round continues
        // from there.
        if (r == static_cast<size_t>(-1) && errno == E2BIG) continue;
        if (r == static_cast<size_t>(-1)) {
            // EILSEQ: invalid or without a code in the target; EINVAL: cut off at the end.
            *badOffset = static_cast<size_t>(in - text.data());
            return false;
        }
        if (inLeft == 0) return true;
    }
}

const std::string& localeCodeset() {
    // Read once and kept for the process, so setlocale has to run before the first call.
    static const std::string codeset = [] {
        const char* name = nl_langinfo(CODESET);
        std::string s = name && *name ? name : "ANSI_X3.4-1968";
        // The C locale's ASCII: its texts are taken as UTF-8, which holds ASCII unchanged, so
        // that a script run without a locale still reads and writes Chinese texts.
        if (s == "ANSI_X3.4-1968" || s == "ASCII") s = "UTF-8";
        return s;
    }();
    return codeset;
}

bool localeIsUtf8() {
    return sameCodeset(localeCodeset().c_str(), "UTF-8");
}

std::string textPosition(std::string_view text, size_t offset) {
    offset = std::min(offset, text.size());
    const size_t lastBreak = text.substr(0, offset).rfind('\n');
    const size_t lineStart = lastBreak == std::string_view::npos ? 0 : lastBreak + 1;
    size_t line = 1;
    for (size_t i = 0; i < lineStart; ++i)
        if (text[i] == '\n') ++line;
    std::string_view before = text.substr(lineStart, offset - lineStart);
    size_t column = 1;
    if (validUtf8Prefix(before) == before.size()) {
        for (char c : before)
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++column;
        return "line " + std::to_string(line) + ", column " + std::to_string(column);
    }
    return "line " + std::to_string(line) + ", byte " + std::to_string(before.size() + 1);
}

// On failure *utf8 keeps the part converted before the bad byte, which is why localeToGbk
// overwrites it.
bool argumentText(std::string_view text, std::string* utf8, std::string* error) {
    utf8->clear();
    thread_local Recoder fromLocale(localeCodeset().c_str(), "UTF-8");
    size_t bad = 0;
    if (fromLocale.append(text, utf8, &bad)) return true;
    *error = "the text is not valid " + localeCodeset() + " at byte " + std::to_string(bad + 1);
    return false;
}

std::string localeToGbk(std::string_view text, bool* exact) {
    std::string utf8, error;
    if (!argumentText(text, &utf8, &error)) utf8.assign(text);
    // The bytes are the platform's conversion, the one the windows use for the same text.
    std::string gbk = platform::utf8ToGbk(utf8);
    // A '?' in the GBK result may have been typed, so exactness is decided by a second, strict
    // conversion whose output is only wiped. The returned string is the caller's to wipe.
    if (exact) {
        thread_local Recoder toGbk("UTF-8", "CP936");
        std::string check;
        size_t bad = 0;
        *exact = toGbk.append(utf8, &check, &bad);
        engine::wipe(check);
    }
    engine::wipe(utf8);  // it may be a password
    return gbk;
}

std::string pathText(std::string_view path) {
    std::string utf8, error;
    if (localeIsUtf8() || !argumentText(path, &utf8, &error)) return std::string(path);
    return utf8;
}

// Each round converts as far as it can, then handles one obstacle of at least one byte, so the
// loop ends.
std::string terminalText(std::string_view utf8) {
    if (localeIsUtf8()) return std::string(utf8);
    thread_local Recoder toLocale("UTF-8", localeCodeset().c_str());
    std::string out;
    while (!utf8.empty()) {
        size_t bad = 0;
        if (toLocale.append(utf8, &out, &bad)) break;
        std::string_view rest = utf8.substr(bad);
        // Four bytes hold the longest UTF-8 character, enough to tell whether a valid one starts
        // here.
        size_t skip = validUtf8Prefix(rest.substr(0, 4));
        if (skip == 0) {
            // Not UTF-8: bytes that came in the locale's code set (a file name, an argument)
            // and go back out unchanged.
            out.push_back(rest[0]);
            skip = 1;
        } else {
            // A character the code set lacks.
            out.push_back('?');
            // The prefix may span several characters: C3 A9 61 62 gives 4. Counting again from the
            // lead byte gives 2, so the letters after it are kept.
            skip = 1;
            while (skip < rest.size() && (static_cast<unsigned char>(rest[skip]) & 0xC0) == 0x80)
                ++skip;
        }
        utf8.remove_prefix(bad + skip);
    }
    return out;
}

}  // namespace tools
