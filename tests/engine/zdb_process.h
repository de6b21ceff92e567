// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The built zdb as a process, for the tests of damaged files and full disks.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zdbtest {

// Runs zdb with `args` (and, when sizeLimit is not 0, that file-size limit) and waits for it. Its
// exit status, 1000 + the signal when a signal ended it; *out receives stdout and stderr together.
inline int runZdb(const std::vector<std::string>& args, std::string* out, rlim_t sizeLimit = 0) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        if (sizeLimit) {
            struct rlimit limit = {sizeLimit, sizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        static const std::string zdb = ZR_BINARY_DIR "/tools/zdb";
        std::vector<char*> argv{const_cast<char*>(zdb.c_str())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(zdb.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out->append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace zdbtest
