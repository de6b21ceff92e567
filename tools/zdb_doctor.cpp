// zdb doctor: a self-test of the file system a register lives on. Several processes share one file
// safely only when the file system forwards byte-range locks between them and shows each the
// other's writes; a network file system tuned for speed can break either promise without an error.
// The test runs the checks on a scratch file in the register's directory with processes of its own
// (this program started again as "zdb doctor --child ROLE FILE") and says what each result means.
#include "tools/zdb_commands.h"
#include "tools/zdb_language.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/file.h"
#include "engine/journal.h"
#include "engine/paths.h"

namespace tools {

namespace {

constexpr off_t kLockByte = 0;        // the lock the first checks contend for
constexpr off_t kCounterAt = 8;       // the counter of the last check, under its own lock
constexpr off_t kPatternAt = 4096;    // the block written under a lock and read by the other side
constexpr off_t kExtendTo = 1 << 20;  // the length the extension check grows the file to
constexpr int kCounterProcesses = 4;
constexpr int kCounterRounds = 200;
constexpr int kPatternRounds = 20;

// A waiting lock is taken the way the engine takes it: attempts with short sleeps between them,
// never a blocking request (which some network file systems do not forward faithfully).
int setLock(int fd, short type, off_t start, off_t len, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    for (;;) {
        if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
        int e = errno;
        if (e == EINTR) continue;
        if (!wait || (e != EAGAIN && e != EACCES)) return e;
        usleep(1000);
    }
}

bool readExact(int fd, off_t at, void* dst, size_t size) {
    return pread(fd, dst, size, at) == static_cast<ssize_t>(size);
}

bool writeExact(int fd, off_t at, const void* src, size_t size) {
    return pwrite(fd, src, size, at) == static_cast<ssize_t>(size);
}

// A pipe pair to one child: the parent says "go" with a byte and the child answers with a line.
struct Child {
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
};

Child startChild(const std::string& self, const std::string& role, const std::string& file) {
    int down[2], up[2];
    Child c;
    if (pipe(down) != 0) return c;
    if (pipe(up) != 0) {
        close(down[0]);
        close(down[1]);
        return c;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(down[0], STDIN_FILENO);
        dup2(up[1], STDOUT_FILENO);
        close(down[0]);
        close(down[1]);
        close(up[0]);
        close(up[1]);
        execl(self.c_str(), self.c_str(), "doctor", "--child", role.c_str(), file.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(down[0]);
    close(up[1]);
    c.pid = pid;
    c.toChild = down[1];
    c.fromChild = up[0];
    if (pid < 0) {
        close(down[1]);
        close(up[0]);
        c = Child{};
    }
    return c;
}

void say(const Child& c, char command) {
    if (write(c.toChild, &command, 1) != 1) {
        // The child is gone; its missing answer reports it.
    }
}

std::string answer(const Child& c) {
    std::string line;
    char ch;
    while (read(c.fromChild, &ch, 1) == 1 && ch != '\n')
        line += ch;
    return line;
}

int finish(Child& c) {
    if (c.pid < 0) return -1;
    close(c.toChild);
    close(c.fromChild);
    int status = 0;
    while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    c.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The child's side of each check. Commands come as single bytes on standard input; each answer
// is one line on standard output.
int childMain(const std::string& role, const std::string& file) {
    int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::printf("open failed: %s\n", std::strerror(errno));
        return 1;
    }
    if (role == "counter") {
        for (int i = 0; i < kCounterRounds; ++i) {
            if (int e = setLock(fd, F_WRLCK, kCounterAt, 4, true)) {
                std::printf("lock failed: %s\n", std::strerror(e));
                return 1;
            }
            uint32_t n = 0;
            if (!readExact(fd, kCounterAt, &n, 4)) n = 0;
            ++n;
            bool wrote = writeExact(fd, kCounterAt, &n, 4);
            setLock(fd, F_UNLCK, kCounterAt, 4, false);
            if (!wrote) {
                std::printf("write failed: %s\n", std::strerror(errno));
                return 1;
            }
        }
        std::printf("done\n");
        return 0;
    }
    char command;
    while (read(STDIN_FILENO, &command, 1) == 1) {
        switch (command) {
            case 'T': {  // try the lock the parent holds
                int e = setLock(fd, F_WRLCK, kLockByte, 1, false);
                if (e == 0) {
                    setLock(fd, F_UNLCK, kLockByte, 1, false);
                    std::printf("granted\n");
                } else if (e == EAGAIN || e == EACCES) {
                    std::printf("refused\n");
                } else {
                    std::printf("error %s\n", std::strerror(e));
                }
                break;
            }
            case 'G': {  // ask who holds it
                struct flock fl {};
                fl.l_type = F_WRLCK;
                fl.l_whence = SEEK_SET;
                fl.l_start = kLockByte;
                fl.l_len = 1;
                if (fcntl(fd, F_OFD_GETLK, &fl) != 0)
                    std::printf("error %s\n", std::strerror(errno));
                else
                    std::printf("%s\n", fl.l_type == F_UNLCK ? "free" : "held");
                break;
            }
            case 'R': {  // read the pattern block under the lock
                setLock(fd, F_RDLCK, kPatternAt, 512, true);
                unsigned char block[512];
                bool got = readExact(fd, kPatternAt, block, sizeof block);
                setLock(fd, F_UNLCK, kPatternAt, 512, false);
                std::printf("%d\n", got ? block[0] : -1);
                break;
            }
            case 'S': {  // the length the file has now
                struct stat st {};
                if (fstat(fd, &st) != 0)
                    std::printf("-1\n");
                else
                    std::printf("%lld\n", static_cast<long long>(st.st_size));
                break;
            }
            default:
                break;
        }
        std::fflush(stdout);
    }
    close(fd);
    return 0;
}

struct Verdict {
    std::string property;
    bool ok = false;
    std::string detail;
    std::string meaning;  // what a failure means for a shared register
};

}  // namespace

int doctorHelperCommand(const Args& args) {
    // Started by hand without its ROLE and FILE, it is the option doctor does not take.
    if (args.positional.size() < 2) return usage(tr("unknown option --child"), kDoctorUsage);
    return childMain(args.positional[0], args.positional[1]);
}

int doctorCommand(const Args& args) {
    if (args.positional.size() != 1 || args.all("--via").size() > 1)
        return usage(tr("doctor takes one PATH and an optional --via DIR"), kDoctorUsage);
    const std::string target = args.positional[0];
    const std::string via = args.value("--via") ? *args.value("--via") : std::string();

    struct stat st {};
    std::string dir = target;
    // A path that does not exist names no file system: the directory above it may be another
    // one (a mount point not mounted leaves the root file system there).
    if (stat(target.c_str(), &st) != 0)
        return failure(formatText(
            tr("%s: %s; doctor tests the file system of an existing directory or register"),
            target.c_str(), std::strerror(errno)));
    if (!S_ISDIR(st.st_mode)) {
        size_t slash = target.rfind('/');
        dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
    }
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return failure(dir + ": " + std::strerror(errno ? errno : ENOTDIR));

    // A crashed writer's journal beside the register is recovered by the next open of it.
    if (dir != target)
        for (const std::string& j : engine::pendingJournals(engine::paths::dataFilePath(target)))
            std::printf("%s\n", formatText(tr("journal pending: %s; `zdb check %s` run by a "
                                              "user who may write the register recovers it"),
                                           j.c_str(), target.c_str())
                                    .c_str());

    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return failure(tr("cannot find this program to start its helpers"));
    self[n] = 0;

    std::string name = "/.zdb-doctor-" + std::to_string(getpid());
    std::string scratch = dir + name;
    // The other processes reach the file through --via when it is given: the same directory as
    // another client (a second mount, another machine's view) sees it.
    std::string peerScratch = via.empty() ? scratch : via + name;
    int fd = open(scratch.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return failure("cannot create " + scratch + ": " + std::strerror(errno));
    std::vector<unsigned char> zeros(kPatternAt + 512, 0);
    bool sized = writeExact(fd, 0, zeros.data(), zeros.size());
    // Tested as a register is used: made, closed, and opened again. (A Gluster client caches a
    // file it has just made for as long as it stays open, so other clients' writes to it stay
    // invisible there until then.)
    close(fd);
    fd = open(scratch.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        unlink(scratch.c_str());
        return failure("cannot open " + scratch + ": " + std::strerror(errno));
    }

    std::vector<Verdict> verdicts;
    std::string fsType = engine::fileSystemType(dir);
    std::printf("zdb doctor: %s (%s)\n", dir.c_str(), fsType.c_str());
    if (!via.empty()) {
        std::printf("the other processes use %s (%s)\n", via.c_str(),
                    engine::fileSystemType(via).c_str());
        if (access(peerScratch.c_str(), R_OK | W_OK) != 0) {
            close(fd);
            unlink(scratch.c_str());
            return failure(via + " does not show the files of " + dir +
                           ": it must be the same directory seen another way");
        }
    }

    Child peer = startChild(self, "peer", peerScratch);
    if (!sized || peer.pid < 0) {
        close(fd);
        unlink(scratch.c_str());
        return failure("cannot set up the test in " + dir);
    }

    // 1. Locks conflict and are visible.
    int e = setLock(fd, F_WRLCK, kLockByte, 1, false);
    {
        Verdict v{"byte-range locks conflict between processes",
                  false,
                  {},
                  "two writers can change the same record at once: the file system must forward "
                  "locks to its server (on Gluster: client.strict-locks on)"};
        if (e != 0) {
            v.detail = std::string("taking a lock failed: ") + std::strerror(e);
        } else {
            say(peer, 'T');
            std::string a = answer(peer);
            v.ok = a == "refused";
            v.detail = "the other process was " + (a.empty() ? std::string("silent") : a);
        }
        verdicts.push_back(v);
    }
    {
        Verdict v{"a lock is visible to another process (F_OFD_GETLK)",
                  false,
                  {},
                  "a program cannot tell whether a record is in use"};
        if (e == 0) {
            say(peer, 'G');
            std::string a = answer(peer);
            v.ok = a == "held";
            v.detail = "the other process saw it " + (a.empty() ? std::string("silent") : a);
        }
        verdicts.push_back(v);
    }
    if (e == 0) setLock(fd, F_UNLCK, kLockByte, 1, false);

    // 2. A write made under a lock is seen by the next holder's read.
    {
        Verdict v{"a write under a lock is seen by the other process's read",
                  true,
                  {},
                  "writes can be lost or read stale: turn off write-behind and read caches "
                  "(performance.write-behind, quick-read, open-behind, stat-prefetch off; mount "
                  "with direct-io-mode=enable)"};
        int seen = 0;
        for (int round = 1; round <= kPatternRounds && v.ok; ++round) {
            unsigned char block[512];
            std::memset(block, round, sizeof block);
            setLock(fd, F_WRLCK, kPatternAt, 512, true);
            bool wrote = writeExact(fd, kPatternAt, block, sizeof block);
            setLock(fd, F_UNLCK, kPatternAt, 512, false);
            say(peer, 'R');
            std::string a = answer(peer);
            if (!wrote || a != std::to_string(round)) {
                v.ok = false;
                v.detail = "round " + std::to_string(round) + ": wrote " + std::to_string(round) +
                           ", the other process read " + (a.empty() ? "nothing" : a);
            } else {
                ++seen;
            }
        }
        if (v.ok)
            v.detail = std::to_string(seen) + " of " + std::to_string(kPatternRounds) + " seen";
        verdicts.push_back(v);
    }

    // 3. The length after an extension is seen.
    {
        Verdict v{"the new length after an extension is seen by another process",
                  false,
                  {},
                  "a new record can stay invisible to other programs: turn off attribute caching "
                  "(mount with attribute-timeout=0, stat-prefetch off)"};
        unsigned char one = 1;
        bool wrote = writeExact(fd, kExtendTo - 1, &one, 1);
        say(peer, 'S');
        std::string a = answer(peer);
        v.ok = wrote && a == std::to_string(kExtendTo);
        v.detail = "length " + std::to_string(kExtendTo) + ", the other process saw " +
                   (a.empty() ? "nothing" : a);
        verdicts.push_back(v);
    }
    finish(peer);

    // 4. A counter under a lock, incremented by several processes at once, ends exact.
    {
        Verdict v{"a counter incremented under locks by four processes ends exact",
                  false,
                  {},
                  "concurrent additions can be lost or duplicated: the locks or the writes are "
                  "not coherent between clients"};
        uint32_t zero = 0;
        writeExact(fd, kCounterAt, &zero, 4);
        std::vector<Child> counters;
        for (int i = 0; i < kCounterProcesses; ++i)
            counters.push_back(startChild(self, "counter", i % 2 ? peerScratch : scratch));
        int failed = 0;
        std::string why;
        for (Child& c : counters) {
            std::string a = c.pid < 0 ? std::string("could not start") : answer(c);
            if (finish(c) != 0 || a != "done") {
                ++failed;
                why = a;
            }
        }
        uint32_t total = 0;
        readExact(fd, kCounterAt, &total, 4);
        const uint32_t want = kCounterProcesses * kCounterRounds;
        v.ok = failed == 0 && total == want;
        v.detail = std::to_string(total) + " of " + std::to_string(want);
        if (failed) v.detail += ", " + std::to_string(failed) + " processes failed: " + why;
        verdicts.push_back(v);
    }
    close(fd);
    unlink(scratch.c_str());

    bool safe = true;
    for (const Verdict& v : verdicts) {
        std::printf("  %-5s %s (%s)\n", v.ok ? "ok" : "FAIL", v.property.c_str(), v.detail.c_str());
        if (!v.ok) {
            std::printf("        %s\n", v.meaning.c_str());
            safe = false;
        }
    }
    std::printf("%s\n",
                safe ? "sharing a register here is safe" : "sharing a register here is NOT safe");
    if (std::fflush(stdout) != 0) return kExitFailed;
    return safe ? kExitOk : kExitFailed;
}

}  // namespace tools
