#include "platform/text.h"

#include <iconv.h>

#include <cerrno>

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

void TextConverter::append(std::string_view text, std::string* out) {
    if (isAscii(text)) {
        out->append(text);
        return;
    }
    if (!open()) return;
    const bool toUtf8 = direction_ == Direction::GbkToUtf8;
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
        const size_t r = iconv(cd_, &in, &inLeft, &dst, &dstLeft);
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
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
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
