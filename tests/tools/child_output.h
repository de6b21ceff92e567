// What the zdb command tests share: what a child process said (its exit code and everything it
// wrote on stdout and stderr), and whole files read and written.
#pragma once

#include <sys/select.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zdbtest {

struct Result {
    int code = -1;
    std::string out, err;
};

// Reads the child's stdout and stderr pipes (either may be -1) until both close, then waits for
// it. Both are drained together so that a child filling one of them cannot block.
inline Result collect(pid_t pid, int outFd, int errFd) {
    Result r;
    int fds[2] = {outFd, errFd};
    std::string* sinks[2] = {&r.out, &r.err};
    while (fds[0] >= 0 || fds[1] >= 0) {
        fd_set set;
        FD_ZERO(&set);
        for (int fd : fds)
            if (fd >= 0) FD_SET(fd, &set);
        select(std::max(fds[0], fds[1]) + 1, &set, nullptr, nullptr, nullptr);
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0 || !FD_ISSET(fds[i], &set)) continue;
            char buf[65536];
            ssize_t n = read(fds[i], buf, sizeof buf);
            if (n <= 0) {
                close(fds[i]);
                fds[i] = -1;
            } else {
                sinks[i]->append(buf, static_cast<size_t>(n));
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace zdbtest
