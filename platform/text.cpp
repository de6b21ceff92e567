#include "platform/text.h"

#include <iconv.h>

#include <cerrno>

namespace platform {
namespace {

// One conversion descriptor per direction and thread would be faster, but conversions happen at
// the edges only (a widget text, a file name, a line of terminal output); a fresh descriptor per
// call keeps this free of shared state.
class Converter {
public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Converter() {
        if (ok()) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts as much as it can. On an invalid or unconvertible sequence it appends
    // `replacement`, skips `skip(in, left)` input bytes and carries on.
    template <typename Skip>
    std::string run(std::string_view input, std::string_view replacement, Skip skip) {
        std::string out;
        if (!ok()) return out;
        out.reserve(input.size() * 3 / 2 + 4);
        char* in = const_cast<char*>(input.data());
        size_t inLeft = input.size();
        char buffer[1024];
        while (inLeft > 0) {
            char* dst = buffer;
            size_t dstLeft = sizeof buffer;
            size_t r = iconv(cd_, &in, &inLeft, &dst, &dstLeft);
            out.append(buffer, dst - buffer);
            if (r != static_cast<size_t>(-1)) continue;
            if (errno == E2BIG) continue;
            // EILSEQ (invalid or unconvertible) or EINVAL (truncated at the end).
            out.append(replacement);
            size_t n = skip(reinterpret_cast<const unsigned char*>(in), inLeft);
            in += n;
            inLeft -= n;
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        }
        return out;
    }

private:
    iconv_t cd_;
};

// A bad GBK sequence: drop the lead byte alone, so an ASCII byte after it survives.
size_t skipGbk(const unsigned char*, size_t) { return 1; }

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

std::string gbkToUtf8(std::string_view gbk) {
    Converter c("UTF-8", "CP936");
    return c.run(gbk, "\xEF\xBF\xBD", skipGbk);
}

std::string utf8ToGbk(std::string_view utf8) {
    Converter c("CP936", "UTF-8");
    return c.run(utf8, "?", skipUtf8);
}

}  // namespace platform
