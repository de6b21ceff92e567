// Another process holding a database: it opens the file, runs its part, reports the result and
// keeps everything until the test lets it go (or, with releaseAfterMs, until that time is up).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "engine/database.h"

namespace coretest {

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
