// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// What the zdb command tests share: running a child process and what it said (its exit code and
// everything it wrote on stdout and stderr), and whole files read and written.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>

#include <sys/select.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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

inline std::string zdbPath() {
    return std::string(ZR_BINARY_DIR) + "/tools/zdb";
}

// How a child runs: its standard input (a file, or a small text through a pipe), where its
// standard output goes (collected, or a file such as /dev/full), its working directory and a
// file-size limit. It never has a controlling terminal, so a password prompt cannot hang it,
// and an alarm that outlives exec ends it whatever goes wrong.
struct Launch {
    std::string stdinFile = "/dev/null";
    std::optional<std::string> input;  // instead of stdinFile; small texts only
    const char* stdoutFile = nullptr;
    std::string dir;
    long fileLimit = 0;  // bytes, when > 0
};

// Runs argv (argv[0] is looked up on PATH when it has no slash) and collects what it said.
inline Result run(const std::vector<std::string>& argv, const Launch& how = {}) {
    int in[2] = {-1, -1}, out[2], err[2];
    if (how.input && pipe(in) != 0) return {};
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        alarm(120);
        if (!how.dir.empty() && chdir(how.dir.c_str()) != 0) _exit(126);
        dup2(how.input ? in[0] : open(how.stdinFile.c_str(), O_RDONLY), 0);
        dup2(how.stdoutFile ? open(how.stdoutFile, O_WRONLY) : out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            if (fd >= 0) close(fd);
        if (how.fileLimit > 0) {
            struct rlimit limit = {rlim_t(how.fileLimit), rlim_t(how.fileLimit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        std::vector<std::string> copy = argv;
        std::vector<char*> args;
        for (std::string& a : copy)
            args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (how.input) {
        close(in[0]);
        // The pipe holds a small input whole, so writing it before reading cannot block.
        [[maybe_unused]] ssize_t n = write(in[1], how.input->data(), how.input->size());
        close(in[1]);
    }
    return collect(pid, out[0], err[0]);
}

// zdb itself with args, run as run() runs a program.
inline Result zdb(std::vector<std::string> args, const Launch& how = {}) {
    args.insert(args.begin(), zdbPath());
    return run(args, how);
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
