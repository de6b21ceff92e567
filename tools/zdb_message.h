// Messages as whole sentences: one literal with a %s for each text put in, so that each message
// reads (and will be translated) as a unit.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tools {

// format with each "%s" replaced by the next of args, in order.
inline std::string sentence(std::string_view format, std::initializer_list<std::string_view> args) {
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
