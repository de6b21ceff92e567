// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Another program on the employee file, for the process tests: it adds employees through the
// command the start window's add routine calls (one record with its four texts), or removes the
// first row the way the list window's delete does, in a loop for a number of seconds. One line per
// run on standard output:
//   add:    TAG APPENDED WRITTEN   (1 or 0 each; WRITTEN counts the writes that succeeded)
//   delete: 0 DELETED    (only when there was a row to delete)
//
//   road_helper add PATH SECONDS PREFIX
//   road_helper delete PATH SECONDS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "binding/data_source.h"
#include "binding/data_source_component.h"
#include "binding/database_provider.h"
#include "engine/file.h"

namespace {

// The value of column k (0..3) for an addition tagged t; the test reads the tags back.
std::string cellText(int t, int k) {
    return std::string(1, char('a' + k)) + std::to_string(t);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const bool add = std::strcmp(argv[1], "add") == 0;
    if (add && argc < 5) return 2;
    // The opens of the others hold the whole file for a moment.
    engine::setLockWaitTime(5000);
    binding::SetPathResolver([](const std::string& name) { return name; });
    binding::DatabaseProviderProperties properties;
    properties.fileName = argv[2];
    binding::DatabaseProvider provider("p", properties, nullptr);
    if (!provider.HasDatabase()) return 3;
    provider.SetWriteLockWait(2000);  // as the start window's provider waits
    binding::DataSourceComponent component("d", {}, nullptr, nullptr);
    binding::DataSource& source = component.source();
    source.SetProvider(&provider);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));
    const int prefix = add ? std::atoi(argv[4]) : 0;
    for (int i = 1; std::chrono::steady_clock::now() < end; ++i) {
        if (!add) {
            // Slower than the two adders together, so that the records of many additions stay
            // to be read back, and still many times in the middle of an addition's writes.
            if (source.RowCount() > 0) {
                std::printf("0 %d\n", source.DeleteRows(0, 1) ? 1 : 0);
                usleep(4000);
            }
            continue;
        }
        const int tag = prefix * 1000000 + i;
        std::vector<std::string> texts;
        for (int k = 0; k < 4; ++k)
            texts.push_back(cellText(tag, k));
        const bool appended = component.AppendRowTextsCommand(texts) == 1;
        const int written = appended ? 4 : 0;
        std::printf("%d %d %d\n", tag, appended ? 1 : 0, written);
        usleep(3000);  // a clerk's pace, compressed: the deleter keeps the file short
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
