// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// "Did you mean": the known word nearest to a mistyped command or option.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tools {

// The candidate nearest to word by edit distance (a swap of two neighbours counting as one
// edit), when it is near enough to be what was meant: at most one edit for a short word, two for
// a longer one, or the one candidate that starts with word. "" when none is.
std::string nearestWord(std::string_view word, const std::vector<std::string>& candidates);

// " (did you mean X?)" for the nearest candidate, or "".
std::string didYouMean(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace tools
