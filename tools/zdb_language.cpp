// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "tools/zdb_language.h"

#include <libintl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "engine/errors.h"
#include "text/system_reason.h"
#include "text/text.h"

namespace tools {

namespace {

constexpr const char* kDomain = "zdb";

bool gChinese = false;

bool isDirectory(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

// The folder holding this executable, "" when /proc cannot tell.
std::string executableFolder() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

void initLanguage() {
    const std::string here = executableFolder();
    std::string dir;
    for (const std::string& candidate : {here + "/locale", here + "/../share/locale"}) {
        if (!here.empty() && isDirectory(candidate)) {
            dir = candidate;
            break;
        }
    }
    if (!dir.empty()) ::bindtextdomain(kDomain, dir.c_str());
    // The messages are composed in UTF-8 and turned into the terminal's code set on output.
    ::bind_textdomain_codeset(kDomain, "UTF-8");
    // The catalog says which language it is in; without one the texts stay English.
    gChinese = std::string_view(::dgettext(kDomain, "language-of-these-messages")) == "zh_CN";
}

const char* tr(const char* english) {
    if (!english || !*english) return english;
    return ::dgettext(kDomain, english);
}

bool chineseMessages() {
    return gChinese;
}

std::string engineMessage(int code) {
    if (gChinese) return platform::gbkToUtf8(engine::errorMessage(code));
    return std::string(engine::errorMessageEnglish(code));
}

std::string systemMessage(int error) {
    if (gChinese) return platform::chineseSystemReason(error);
    // The C library's text follows LC_MESSAGES, which may name a language zdb has no catalog for:
    // under English messages its English text keeps the line in one language.
    const char* english = ::strerrordesc_np(error);
    return english ? english : std::strerror(error);
}

}  // namespace tools
