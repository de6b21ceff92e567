// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Conversions between the system's internal GBK (code page 936) texts and the UTF-8 of the
// host: file names, terminal output and Qt widgets. Everything inside the engine, the binding
// layer and the grid is GBK bytes; convert only at those edges, through these two functions or,
// for many texts in a row, a TextConverter.
//
// glibc iconv does the work ("CP936"), through tables of its double-byte characters read from
// it once a process, which give what it gives. A character GBK cannot hold becomes "?"; a byte
// sequence that is not valid GBK becomes U+FFFD, so a damaged text is shown, never silently
// mangled into private-use characters.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// GBK bytes to UTF-8. Invalid or truncated sequences become U+FFFD (EF BF BD).
std::string gbkToUtf8(std::string_view gbk);

// UTF-8 to GBK bytes. Characters GBK has no code for, and invalid UTF-8, become '?'.
std::string utf8ToGbk(std::string_view utf8);

// UTF-8 to GBK that refuses instead of replacing: appends the GBK of the whole text and returns
// true, or returns false at the first character GBK has no code for or byte sequence that is not
// UTF-8 (*out then holds an unspecified part of the text before it).
bool utf8ToGbkExactly(std::string_view utf8, std::string* out);

// One direction of the conversion above for many texts: one conversion descriptor for the
// object's lifetime, and ASCII, the same in both encodings, passes without iconv. A descriptor
// that cannot be opened is tried again on the next text that needs it; until then such texts
// convert to nothing.
class TextConverter {
  public:
    enum class Direction { GbkToUtf8, Utf8ToGbk };

    explicit TextConverter(Direction direction);
    ~TextConverter();
    TextConverter(const TextConverter&) = delete;
    TextConverter& operator=(const TextConverter&) = delete;

    // Appends the converted form of text to *out.
    void append(std::string_view text, std::string* out);
    std::string operator()(std::string_view text) {
        std::string out;
        append(text, &out);
        return out;
    }

  private:
    bool open();

    Direction direction_;
    void* cd_;  // an iconv_t, which glibc defines as a pointer; keeps <iconv.h> out of here
};

}  // namespace platform
