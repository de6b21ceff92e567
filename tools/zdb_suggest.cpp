// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "tools/zdb_suggest.h"

#include <algorithm>
#include <cstddef>

#include "tools/zdb_language.h"
#include "tools/zdb_session.h"

namespace tools {

namespace {

// Optimal string alignment distance: insertions, deletions, substitutions and swaps of two
// neighbouring characters, each one edit.
size_t editDistance(std::string_view a, std::string_view b) {
    const size_t n = a.size(), m = b.size();
    std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
    for (size_t i = 0; i <= n; ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= m; ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= n; ++i)
        for (size_t j = 1; j <= m; ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[n][m];
}

}  // namespace

std::string nearestWord(std::string_view word, const std::vector<std::string>& candidates) {
    if (word.empty()) return {};
    // A word that starts one candidate only is that one ("dum" for dump, not "in" for info).
    std::string started;
    int starts = 0;
    for (const std::string& c : candidates)
        if (c.rfind(word, 0) == 0 && word.size() >= 2) {
            started = c;
            ++starts;
        }
    if (starts == 1) return started;
    std::string best;
    size_t bestDistance = 0;
    for (const std::string& c : candidates) {
        const size_t distance = editDistance(word, c);
        if (best.empty() || distance < bestDistance) {
            best = c;
            bestDistance = distance;
        }
    }
    const size_t allowed = word.size() <= 4 ? 1 : 2;
    return !best.empty() && bestDistance <= allowed ? best : std::string();
}

std::string didYouMean(std::string_view word, const std::vector<std::string>& candidates) {
    const std::string near = nearestWord(word, candidates);
    return near.empty() ? std::string() : formatText(tr(" (did you mean %s?)"), near.c_str());
}

}  // namespace tools
