// Conversions between the system's internal GBK (code page 936) texts and the UTF-8 of the
// host: file names, terminal output and Qt widgets. Everything inside the engine, the binding
// layer and the grid is GBK bytes; convert only at those edges, through these two functions.
//
// glibc iconv does the work ("CP936"). A character GBK cannot hold becomes "?"; a byte sequence
// that is not valid GBK becomes U+FFFD, so a damaged text is shown, never silently mangled into
// private-use characters.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// GBK bytes to UTF-8. Invalid or truncated sequences become U+FFFD (EF BF BD).
std::string gbkToUtf8(std::string_view gbk);

// UTF-8 to GBK bytes. Characters GBK has no code for, and invalid UTF-8, become '?'.
std::string utf8ToGbk(std::string_view utf8);

}  // namespace platform
