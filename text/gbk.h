// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Byte-level helpers for GBK (code page 936) texts, the encoding of every text the engine stores:
// one byte for ASCII, two bytes for a character whose lead byte is 0x81 or above. Only ASCII
// letters have a case; the trail byte of a double-byte character is never folded, even when it
// falls in the ASCII letter range (GBK trail bytes run from 0x40 to 0xFE).
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::gbk {

inline bool isLeadByte(unsigned char c) {
    return c >= 0x81;
}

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

// --- the name rule of aliases and field names ---
// A name starts with an ASCII or full-width letter, an underscore or a Chinese character, and
// goes on with those or ASCII and full-width digits. A double-byte character counts as a letter
// or Chinese character when it is a full-width Latin letter (A3 C1-DA, A3 E1-FA), a hiragana
// (A4 A1-F3), a katakana (A5 A1-F6), the character A9 60, or has a lead byte 81-A0 or AA-FE.
// Full-width digits are A3 B0-B9. Other double-byte characters (punctuation, symbols) are not
// name characters.

inline bool isTrailByte(unsigned char c) {
    return c >= 0x40 && c <= 0xFE && c != 0x7F;
}

inline bool isNameLetter(unsigned char lead, unsigned char trail) {
    if (!isTrailByte(trail) || lead == 0xFF) return false;
    if (lead == 0xA3) return (trail >= 0xC1 && trail <= 0xDA) || (trail >= 0xE1 && trail <= 0xFA);
    if (lead == 0xA4) return trail >= 0xA1 && trail <= 0xF3;
    if (lead == 0xA5) return trail >= 0xA1 && trail <= 0xF6;
    if (lead == 0xA9) return trail == 0x60;
    return (lead >= 0x81 && lead <= 0xA0) || lead >= 0xAA;
}

inline bool isFullWidthDigit(unsigned char lead, unsigned char trail) {
    return lead == 0xA3 && trail >= 0xB0 && trail <= 0xB9;
}

// True when text follows the name rule; *characters receives its length in characters.
inline bool isValidName(std::string_view text, size_t* characters = nullptr) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++count) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool first = i == 0;
        if (isLeadByte(c)) {
            if (i + 1 >= text.size()) return false;  // lead byte cut off
            unsigned char t = static_cast<unsigned char>(text[i + 1]);
            if (!isNameLetter(c, t) && (first || !isFullWidthDigit(c, t))) return false;
            i += 2;
            continue;
        }
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        bool digit = c >= '0' && c <= '9';
        if (!letter && (first || !digit)) return false;
        ++i;
    }
    if (characters) *characters = count;
    return count > 0;
}

}  // namespace platform::gbk
