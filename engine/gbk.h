// Byte-level helpers for GBK (code page 936) texts, the encoding of every text the engine stores:
// one byte for ASCII, two bytes for a character whose lead byte is 0x81 or above. Only ASCII
// letters have a case; the trail byte of a double-byte character is never folded, even when it
// falls in the ASCII letter range (GBK trail bytes run from 0x40 to 0xFE).
#pragma once

#include <cstddef>
#include <string_view>

namespace engine::gbk {

inline bool isLeadByte(unsigned char c) { return c >= 0x81; }

// Length in bytes of the character starting at text[i]: 2 for a lead byte followed by another
// byte, 1 otherwise (ASCII, or a lead byte cut off at the end of the text).
inline size_t charLength(std::string_view text, size_t i) {
    return (isLeadByte(static_cast<unsigned char>(text[i])) && i + 1 < text.size()) ? 2 : 1;
}

inline unsigned char foldAscii(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// Three-way comparison ignoring ASCII letter case, character by character so that trail bytes of
// double-byte characters compare exactly. Returns <0, 0 or >0.
inline int compareNoCase(std::string_view a, std::string_view b) {
    size_t i = 0;
    while (i < a.size() && i < b.size()) {
        size_t la = charLength(a, i), lb = charLength(b, i);
        if (la == 1 && lb == 1) {
            unsigned char ca = foldAscii(a[i]), cb = foldAscii(b[i]);
            if (ca != cb) return ca < cb ? -1 : 1;
            ++i;
            continue;
        }
        // At least one side has a double-byte character here: compare raw bytes.
        size_t n = la < lb ? la : lb;
        for (size_t k = 0; k < n; ++k) {
            unsigned char ca = a[i + k], cb = b[i + k];
            if (ca != cb) return ca < cb ? -1 : 1;
        }
        if (la != lb) return la < lb ? -1 : 1;
        i += la;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

inline bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && compareNoCase(a, b) == 0;
}

// Position of the last occurrence of the single-byte character c that is not the trail byte of a
// double-byte character, or npos. Used for path separators and the extension dot in GBK paths.
inline size_t findLastSingle(std::string_view text, char c) {
    size_t found = std::string_view::npos;
    for (size_t i = 0; i < text.size(); i += charLength(text, i))
        if (text[i] == c) found = i;
    return found;
}

}  // namespace engine::gbk
