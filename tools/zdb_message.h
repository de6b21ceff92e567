// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Messages as whole sentences: one literal with a %s for each text put in, so that each message
// reads, and is translated, as a unit (the literal is the message id of the catalogs).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "tools/zdb_language.h"

namespace tools {

// format, in the user's language, with each "%s" replaced by the next of args, in order.
inline std::string sentence(const char* english, std::initializer_list<std::string_view> args) {
    const std::string_view format = tr(english);
    std::string out;
    auto next = args.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' &&
            next != args.end()) {
            out += *next++;
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

}  // namespace tools
