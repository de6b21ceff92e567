// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "text/text.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace platform {
namespace {

const iconv_t kClosed = reinterpret_cast<iconv_t>(-1);

bool isAscii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// A bad or unconvertible UTF-8 character: skip the whole character when its length byte is
// plausible, one byte otherwise.
size_t skipUtf8(const unsigned char* p, size_t left) {
    size_t n = 1;
    if (p[0] >= 0xF0)
        n = 4;
    else if (p[0] >= 0xE0)
        n = 3;
    else if (p[0] >= 0xC0)
        n = 2;
    if (n > left) n = left;
    for (size_t i = 1; i < n; ++i)
        if ((p[i] & 0xC0) != 0x80) return i;
    return n;
}

}  // namespace

TextConverter::TextConverter(Direction direction) : direction_(direction), cd_(kClosed) {}

TextConverter::~TextConverter() {
    if (cd_ != kClosed) iconv_close(cd_);
}

bool TextConverter::open() {
    if (cd_ == kClosed)
        cd_ = direction_ == Direction::GbkToUtf8 ? iconv_open("UTF-8", "CP936")
                                                 : iconv_open("CP936", "UTF-8");
    return cd_ != kClosed;
}

namespace {

// The iconv conversion of a whole text, which every text took before the tables below and every
// byte sequence they do not map still takes. A bad or unconvertible sequence becomes U+FFFD
// (GBK to UTF-8) or '?' (UTF-8 to GBK).
void convertWithIconv(iconv_t cd, bool toUtf8, std::string_view text, std::string* out) {
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    size_t at = out->size();
    while (inLeft > 0) {
        // Straight into out, with room for what the rest converts to (a GBK pair becomes at most
        // three bytes of UTF-8, a UTF-8 character at most as many of GBK): through a small
        // buffer in between, iconv takes several times as long over a long text.
        out->resize(at + inLeft * 3 / 2 + 8);
        char* dst = out->data() + at;
        size_t dstLeft = out->size() - at;
        const size_t r = iconv(cd, &in, &inLeft, &dst, &dstLeft);
        const int error = errno;
        at = static_cast<size_t>(dst - out->data());
        out->resize(at);
        if (r != static_cast<size_t>(-1) || error == E2BIG) continue;
        // EILSEQ (invalid or unconvertible) or EINVAL (truncated at the end): mark it, step over
        // it and carry on from the initial state. A bad GBK sequence loses its lead byte alone,
        // so that an ASCII byte after it survives.
        out->append(toUtf8 ? "\xEF\xBF\xBD" : "?");
        at = out->size();
        size_t n = toUtf8 ? 1 : skipUtf8(reinterpret_cast<const unsigned char*>(in), inLeft);
        in += n;
        inLeft -= n;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
}

// The double-byte characters of GBK both ways, read once from iconv itself, so that what they
// give is what iconv gives: `utf8` by lead and trail byte (the UTF-8 bytes, lowest first, and
// their count in the top byte; 0 where iconv does not map the pair to one character of two or
// three bytes), `gbk` by code point (lead byte high, 0 where iconv's code is not known to be
// the pair). A pair or character that a table lacks goes through iconv.
struct Tables {
    uint32_t utf8[65536] = {};
    uint16_t gbk[65536] = {};

    Tables() {
        iconv_t cd = iconv_open("UTF-8", "CP936");
        if (cd == kClosed) return;
        for (unsigned lead = 0x81; lead <= 0xFE; ++lead)
            readRow(cd, lead);
        iconv_close(cd);
        keepEncodingsIconvAgreesWith();
    }

    // The pairs of one lead byte, converted together as "pair \n pair \n ...": a pair iconv
    // refuses leaves an empty line.
    void readRow(iconv_t cd, unsigned lead) {
        constexpr unsigned kFirst = 0x40, kLast = 0xFE;
        std::string pairs;
        for (unsigned trail = kFirst; trail <= kLast; ++trail)
            pairs += {static_cast<char>(lead), static_cast<char>(trail), '\n'};
        std::string out(pairs.size() * 2, '\0');
        char* in = pairs.data();
        char* dst = out.data();
        size_t inLeft = pairs.size(), dstLeft = out.size();
        while (inLeft > 0) {
            if (iconv(cd, &in, &inLeft, &dst, &dstLeft) != static_cast<size_t>(-1)) continue;
            const size_t at = static_cast<size_t>(in - pairs.data());
            if (at % 3 != 0 || dstLeft == 0) return;  // not at a pair: leave the row to iconv
            *dst++ = '\n';
            --dstLeft;
            in += 3;
            inLeft -= 3;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
        out.resize(out.size() - dstLeft);
        std::vector<std::string_view> lines;
        for (size_t begin = 0, end; (end = out.find('\n', begin)) != std::string::npos;
             begin = end + 1)
            lines.emplace_back(out.data() + begin, end - begin);
        if (lines.size() != kLast - kFirst + 1) return;
        for (unsigned trail = kFirst; trail <= kLast; ++trail) {
            const auto* u = reinterpret_cast<const unsigned char*>(lines[trail - kFirst].data());
            const size_t n = lines[trail - kFirst].size();
            uint32_t code = 0;
            if (n == 2 && u[0] >= 0xC2 && u[0] < 0xE0 && (u[1] & 0xC0) == 0x80)
                code = (u[0] & 0x1Fu) << 6 | (u[1] & 0x3Fu);
            else if (n == 3 && u[0] >= 0xE0 && u[0] < 0xF0 && (u[1] & 0xC0) == 0x80 &&
                     (u[2] & 0xC0) == 0x80)
                code = (u[0] & 0x0Fu) << 12 | (u[1] & 0x3Fu) << 6 | (u[2] & 0x3Fu);
            if (code < 0x80 || (code >= 0xD800 && code < 0xE000)) continue;
            utf8[lead << 8 | trail] = uint32_t(n) << 24 | u[0] | uint32_t(u[1]) << 8 |
                                      (n == 3 ? uint32_t(u[2]) << 16 : 0);
            // A character two pairs decode to has no one pair: it is left to iconv.
            gbk[code] = gbk[code] ? 0xFFFF : static_cast<uint16_t>(lead << 8 | trail);
        }
    }

    // Encodes every character of the `gbk` table with iconv in one conversion and keeps the
    // table only where iconv writes that very pair.
    void keepEncodingsIconvAgreesWith() {
        std::string chars;
        std::vector<uint32_t> codes;
        for (uint32_t code = 0x80; code < 65536; ++code) {
            if (gbk[code] == 0xFFFF) gbk[code] = 0;
            if (!gbk[code]) continue;
            codes.push_back(code);
            const uint32_t e = utf8[gbk[code]];
            for (uint32_t k = 0; k < e >> 24; ++k)
                chars.push_back(static_cast<char>(e >> (8 * k)));
        }
        std::string pairs;
        iconv_t cd = iconv_open("CP936", "UTF-8");
        if (cd != kClosed) {
            pairs.resize(codes.size() * 2 + 16);
            char* in = chars.data();
            char* dst = pairs.data();
            size_t inLeft = chars.size(), dstLeft = pairs.size();
            const size_t r = iconv(cd, &in, &inLeft, &dst, &dstLeft);
            pairs.resize(r == 0 && inLeft == 0 ? pairs.size() - dstLeft : 0);
            iconv_close(cd);
        }
        const bool aligned = pairs.size() == codes.size() * 2;
        for (size_t k = 0; k < codes.size(); ++k) {
            const uint16_t want = gbk[codes[k]];
            if (!aligned || static_cast<unsigned char>(pairs[2 * k]) != want >> 8 ||
                static_cast<unsigned char>(pairs[2 * k + 1]) != (want & 0xFF))
                gbk[codes[k]] = 0;
        }
    }
};

// The code of the two- or three-byte UTF-8 character at p[i] (below U+10000, where the table
// reaches) and its length; 0 when p[i] starts no such character.
size_t utf8Below10000(const unsigned char* p, size_t i, size_t n, uint32_t* code) {
    const unsigned char c = p[i];
    if (c >= 0xC2 && c < 0xE0 && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
        *code = (c & 0x1Fu) << 6 | (p[i + 1] & 0x3Fu);
        return 2;
    }
    if (c >= 0xE0 && c < 0xF0 && i + 2 < n && (p[i + 1] & 0xC0) == 0x80 &&
        (p[i + 2] & 0xC0) == 0x80) {
        *code = (c & 0x0Fu) << 12 | (p[i + 1] & 0x3Fu) << 6 | (p[i + 2] & 0x3Fu);
        return 3;
    }
    return 0;
}

const Tables& tables() {
    static const Tables* const t = new Tables;  // kept for the process, like iconv's own tables
    return *t;
}

// Writes the GBK code of the UTF-8 character at p[i] to d[*at] when the table has one, and
// moves i and *at past it; false (nothing moved) when the table does not map it.
bool tableToGbk(const Tables& t, const unsigned char* p, size_t* i, size_t n, unsigned char* d,
                size_t* at) {
    uint32_t code = 0;
    const size_t len = utf8Below10000(p, *i, n, &code);
    const uint16_t g = len ? t.gbk[code] : 0;
    if (!g) return false;
    d[(*at)++] = static_cast<unsigned char>(g >> 8);
    d[(*at)++] = static_cast<unsigned char>(g);
    *i += len;
    return true;
}

// Building the tables costs about as much as iconv converting 400 KB: a process that converts
// less than this (a find, an info, a short dump) has its texts converted by iconv alone, which the
// tables give byte for byte.
constexpr size_t kIconvAloneBytes = size_t(256) << 10;
std::atomic<size_t> gConvertedAlone{0};

bool convertAlone(size_t n) {
    if (gConvertedAlone.load(std::memory_order_relaxed) >= kIconvAloneBytes) return false;
    return gConvertedAlone.fetch_add(n, std::memory_order_relaxed) + n < kIconvAloneBytes;
}

}  // namespace

void TextConverter::append(std::string_view text, std::string* out) {
    if (isAscii(text)) {
        out->append(text);
        return;
    }
    const bool toUtf8 = direction_ == Direction::GbkToUtf8;
    if (convertAlone(text.size()) && open()) {
        convertWithIconv(static_cast<iconv_t>(cd_), toUtf8, text, out);
        return;
    }
    const Tables& t = tables();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t at = out->size();
    // Room for the rest: a GBK pair becomes at most three bytes of UTF-8, a UTF-8 character of
    // two or three bytes two of GBK.
    out->resize(at + n * 3 / 2 + 8);
    auto* d = reinterpret_cast<unsigned char*>(out->data());
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            d[at++] = c;
            ++i;
            continue;
        }
        if (toUtf8) {
            const uint32_t e = i + 1 < n ? t.utf8[c << 8 | p[i + 1]] : 0;
            if (e) {
                d[at] = static_cast<unsigned char>(e);
                d[at + 1] = static_cast<unsigned char>(e >> 8);
                d[at + 2] = static_cast<unsigned char>(e >> 16);
                at += e >> 24;
                i += 2;
                continue;
            }
        } else if (tableToGbk(t, p, &i, n, d, &at)) {
            continue;
        }
        // Something the tables do not map: iconv converts from here to the next byte that
        // always starts a character of its own, ASCII in UTF-8, below 0x40 (never a trail byte)
        // in GBK, so that the pieces convert as the whole text would.
        size_t end = i + 1;
        while (end < n && p[end] >= (toUtf8 ? 0x40 : 0x80))
            ++end;
        out->resize(at);
        if (open())
            convertWithIconv(static_cast<iconv_t>(cd_), toUtf8, text.substr(i, end - i), out);
        at = out->size();
        out->resize(at + (n - end) * 3 / 2 + 8);
        d = reinterpret_cast<unsigned char*>(out->data());
        i = end;
    }
    out->resize(at);
}

bool utf8ToGbkExactly(std::string_view utf8, std::string* out) {
    const Tables& t = tables();
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const size_t n = utf8.size();
    size_t at = out->size();
    out->resize(at + n + 8);  // no character takes more bytes in GBK than in UTF-8
    auto* d = reinterpret_cast<unsigned char*>(out->data());
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            d[at++] = c;
            ++i;
            continue;
        }
        if (tableToGbk(t, p, &i, n, d, &at)) continue;
        // What the table lacks, up to the next ASCII byte, goes to iconv, which refuses.
        size_t end = i + 1;
        while (end < n && p[end] >= 0x80)
            ++end;
        iconv_t cd = iconv_open("CP936", "UTF-8");
        if (cd == kClosed) return false;
        char* in = const_cast<char*>(utf8.data()) + i;
        char* dst = out->data() + at;
        size_t inLeft = end - i, dstLeft = out->size() - at;
        const bool whole = iconv(cd, &in, &inLeft, &dst, &dstLeft) != static_cast<size_t>(-1) &&
                           iconv(cd, nullptr, nullptr, &dst, &dstLeft) != static_cast<size_t>(-1) &&
                           inLeft == 0;
        iconv_close(cd);
        if (!whole) {
            out->resize(at);
            return false;
        }
        at = static_cast<size_t>(dst - out->data());
        i = end;
    }
    out->resize(at);
    return true;
}

// A fresh converter per call: conversions happen at the edges only (a widget text, a file name, a
// line of terminal output), and this keeps them free of shared state.
std::string gbkToUtf8(std::string_view gbk) {
    return TextConverter(TextConverter::Direction::GbkToUtf8)(gbk);
}

std::string utf8ToGbk(std::string_view utf8) {
    return TextConverter(TextConverter::Direction::Utf8ToGbk)(utf8);
}

}  // namespace platform
