// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// zdb: the command-line tool for the register's database files. See tools/zdb_commands.h.
#include <clocale>
#include <csignal>
#include <cstdio>
#include <new>

#include "tools/zdb_commands.h"
#include "tools/zdb_language.h"

int main(int argc, char** argv) {
    // Arguments and terminal output follow the locale's code set; numbers are read and printed
    // with the C locale's decimal point whatever the user's locale writes.
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_NUMERIC, "C");
    tools::initLanguage();
    // Past a file-size limit a write then fails with EFBIG, reported like a full disk, instead
    // of the process dying without a word half-way through a change.
    std::signal(SIGXFSZ, SIG_IGN);
    // A file whose header asks for more memory than there is (a record size of 2 GB, say) ends
    // with a message instead of an abort.
    int code = tools::kExitFailed;
    try {
        code = tools::runZdb(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "zdb: %s\n", tools::tr("out of memory"));
    }
    // The output was flushed and checked; a file system may still report a lost write only
    // when the file is closed.
    if (std::fclose(stdout) != 0 && code == tools::kExitOk) {
        std::fprintf(stderr, "zdb: %s\n", tools::tr("cannot write the output"));
        code = tools::kExitFailed;
    }
    return code;
}
