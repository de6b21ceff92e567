// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Another process holding a database: it opens the file, runs its part, reports the result and
// keeps everything until the test lets it go (or, with releaseAfterMs, until that time is up).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/database.h"

namespace coretest {

// Starts `program` with `args` as a child process; *output receives the read end of its standard
// output. The child's id, -1 when it could not be started.
inline pid_t startProgram(const std::string& program, const std::vector<std::string>& args,
                          int* output) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    *output = fds[0];
    return pid;
}

// Runs `program` with `args` and waits for it: its exit status (-1 when it did not exit) and,
// appended to *out, what it wrote to standard output.
inline int runProgram(const std::string& program, const std::vector<std::string>& args,
                      std::string* out) {
    int output = -1;
    const pid_t pid = startProgram(program, args, &output);
    if (pid < 0) return -1;
    char buf[512];
    for (ssize_t n; (n = read(output, buf, sizeof buf)) > 0;)
        out->append(buf, size_t(n));
    close(output);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every record of the file at `path` as readField gives its fields, read through a read-only
// open of its own; empty when the file cannot be read.
inline std::vector<std::vector<std::string>> readRecords(const std::string& path) {
    std::vector<std::vector<std::string>> records;
    engine::Database db;
    engine::OpenOptions options;
    options.path = path;
    options.readOnly = true;
    int count = 0;
    if (db.open(options) != 0 || db.recordCount(&count) != 0) return records;
    for (int row = 0; row < count; ++row) {
        db.currentRecord = row;
        std::vector<std::string> fields(size_t(db.fieldCount()));
        for (int f = 0; f < db.fieldCount(); ++f)
            if (db.readField(f, &fields[size_t(f)]) != 0) return {};
        records.push_back(std::move(fields));
    }
    return records;
}

class OtherProcess {
  public:
    OtherProcess(const engine::OpenOptions& options, std::function<int(engine::Database&)> part,
                 int releaseAfterMs = -1) {
        signal(SIGPIPE, SIG_IGN);  // the other process may have ended before it is let go
        if (pipe(toParent_) != 0 || pipe(toChild_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(toParent_[0]);
            close(toChild_[1]);
            int rc;
            {
                engine::Database db;
                rc = db.open(options);
                if (rc == 0 && part) rc = part(db);
                signed char b = static_cast<signed char>(rc);
                if (write(toParent_[1], &b, 1) != 1) _exit(3);
                if (releaseAfterMs >= 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(releaseAfterMs));
                } else {
                    char q;
                    (void)!read(toChild_[0], &q, 1);  // returns when the parent writes or dies
                }
            }
            _exit(0);
        }
        close(toParent_[1]);
        close(toChild_[0]);
    }
    ~OtherProcess() { finish(); }

    // Waits until the other process has done its part; its result code.
    int result() {
        signed char b = -128;
        if (pid_ <= 0 || read(toParent_[0], &b, 1) != 1) return -1000;
        return b;
    }
    // Lets it go and waits until it has ended (and so released everything).
    void finish() {
        if (pid_ <= 0) return;
        char q = 'q';
        (void)!write(toChild_[1], &q, 1);
        close(toChild_[1]);
        close(toParent_[0]);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int toParent_[2] = {-1, -1};
    int toChild_[2] = {-1, -1};
};

}  // namespace coretest
