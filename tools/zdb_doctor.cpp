// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// zdb doctor: a self-test of the file system a register lives on. Several processes share one file
// safely only when the file system forwards byte-range locks between them and shows each the
// other's writes; a network file system tuned for speed can break either promise without an error.
// The test runs the checks on a scratch file in the register's directory with processes of its own
// (this program started again as "zdb doctor --child ROLE FILE") and says what each result means.
#include "tools/zdb_commands.h"
#include "tools/zdb_language.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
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
// The exit status of a verdict doctor cannot give: one mount of a network file system.
constexpr int kExitCannotTell = 2;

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

// The mount a directory lives on, as /proc/self/mountinfo tells it.
struct Mount {
    std::string point;
    std::string type;     // "ext4", "fuse.glusterfs", "nfs4"
    std::string source;   // "server:/volume"
    std::string options;  // the mount's and the super block's options
};

// Undoes the octal escapes (\040 for a space) of a mountinfo field.
std::string unescaped(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            int v = 0;
            bool octal = true;
            for (size_t k = 1; k <= 3; ++k) {
                octal = octal && field[i + k] >= '0' && field[i + k] <= '7';
                v = v * 8 + (field[i + k] - '0');
            }
            if (octal) {
                out += static_cast<char>(v);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

Mount mountOf(const std::string& dir) {
    Mount best;
    char resolved[PATH_MAX];
    const std::string real = ::realpath(dir.c_str(), resolved) ? resolved : dir;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, options, word;
        fields >> id >> parent >> device >> root >> point >> options;
        while (fields >> word && word != "-") {
        }
        Mount m;
        std::string super;
        fields >> m.type >> m.source >> super;
        m.point = unescaped(point);
        m.source = unescaped(m.source);
        m.options = options + "," + super;
        const bool under = m.point == "/" || real == m.point ||
                           (real.compare(0, m.point.size(), m.point) == 0 &&
                            real.size() > m.point.size() && real[m.point.size()] == '/');
        if (under && m.point.size() >= best.point.size()) best = m;
    }
    if (best.type.empty()) best.type = "unknown";
    return best;
}

bool isGluster(const Mount& m) {
    return m.type == "fuse.glusterfs" || m.type == "glusterfs";
}

// What to change where a property fails, in the words of the file system found there.
std::string advice(const Mount& m, const std::string& gluster, const std::string& nfs) {
    if (isGluster(m)) return gluster;
    if (m.type.compare(0, 3, "nfs") == 0) return nfs;
    if (m.type == "overlay")
        return "an overlay file system passes locks and writes to the file system beneath it; "
               "test that one (the upper directory) instead.";
    if (m.type.compare(0, 5, "fuse.") == 0)
        return "the " + m.type.substr(5) +
               " FUSE file system does not pass this on faithfully; keep the register on the "
               "file system beneath it or on one that does.";
    return "the " + m.type + " file system here does not keep this promise between processes.";
}

// Runs a command and returns what it printed; false when it could not run or failed.
bool commandOutput(const std::string& command, std::string* out) {
    out->clear();
    FILE* p = popen(command.c_str(), "re");
    if (!p) return false;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        out->append(buffer, n);
    return pclose(p) == 0;
}

std::string shellQuoted(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The value of one option in the output of "gluster volume get VOLUME all".
std::string glusterValue(const std::string& table, const std::string& option) {
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string name, value;
        if (words >> name >> value && name == option) return value;
    }
    return {};
}

// The options of the FUSE client that serves a mount point, from its command line: the Gluster
// mount options (direct-io-mode, attribute-timeout) do not show in the mount table.
std::string clientCommandLine(const Mount& m) {
    DIR* proc = opendir("/proc");
    if (!proc) return {};
    std::string found;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> args;
        std::string arg;
        for (char c : all) {
            if (c) {
                arg += c;
            } else {
                args.push_back(arg);
                arg.clear();
            }
        }
        if (args.size() < 2 || args.back() != m.point) continue;
        const std::string& program = args.front();
        if (program.size() < 9 || program.compare(program.size() - 9, 9, "glusterfs") != 0)
            continue;
        for (const std::string& a : args)
            found += a + " ";
        break;
    }
    closedir(proc);
    return found;
}

struct Setting {
    std::string name;
    std::string state;  // "ok", "FAIL" or "not checked"
    std::string detail;
};

// The settings one mount cannot test: the mount's own options and, where a glusterd on this
// machine knows the volume, the volume's. Each is checked, failed, or said to be unchecked.
std::vector<Setting> readSettings(const Mount& m) {
    std::vector<Setting> settings;
    if (!isGluster(m)) {
        if (m.type.compare(0, 3, "nfs") == 0) {
            const bool noac = m.options.find("noac") != std::string::npos ||
                              m.options.find("actimeo=0") != std::string::npos;
            settings.push_back(
                {"mount option noac (or actimeo=0)", noac ? "ok" : "FAIL", "mounted " + m.options});
            settings.push_back({"locks reach the server (lockd or NFSv4)", "not checked",
                                "this mount cannot show whether another machine's locks conflict"});
        }
        return settings;
    }
    const std::string client = clientCommandLine(m);
    struct MountOption {
        const char* name;
        const char* want;
    };
    static const MountOption kMountOptions[] = {{"--direct-io-mode=", "enable"},
                                                {"--attribute-timeout=", "0"},
                                                {"--entry-timeout=", "0"},
                                                {"--negative-timeout=", "0"}};
    for (const MountOption& o : kMountOptions) {
        Setting s{std::string("mount option ") + (o.name + 2), "not checked", {}};
        if (client.empty()) {
            s.detail = "the client process of " + m.point + " is not visible from here";
        } else {
            size_t at = client.find(o.name);
            std::string value =
                at == std::string::npos
                    ? std::string("(Gluster's default)")
                    : client.substr(at + std::strlen(o.name),
                                    client.find(' ', at) - at - std::strlen(o.name));
            s.state = value == o.want ? "ok" : "FAIL";
            s.detail = "is " + value + ", wanted " + o.want;
        }
        s.name.pop_back();  // the "="
        settings.push_back(s);
    }

    const size_t colon = m.source.find(':');
    std::string volume = colon == std::string::npos ? m.source : m.source.substr(colon + 1);
    while (!volume.empty() && volume.front() == '/')
        volume.erase(0, 1);
    // The volume's settings from the glusterd here when it serves this very volume (one of its
    // bricks is on the server the mount names: another pool may have a volume of the same name),
    // else from the mount's server: "volume info" answers remote callers, with the options set
    // on the volume; any other option has Gluster's default.
    const std::string server =
        colon == std::string::npos ? std::string() : m.source.substr(0, colon);
    const std::string vol = shellQuoted(volume);
    const std::string cli = "timeout 15 gluster --mode=script ";
    std::string table, info;
    auto servesIt = [&](const std::string& remote) {
        return commandOutput(cli + remote + "volume info " + vol + " 2>/dev/null", &info) &&
               info.find(": " + server + ":/") != std::string::npos;
    };
    bool remote = false;
    bool known = !volume.empty() && servesIt("") &&
                 commandOutput(cli + "volume get " + vol + " all 2>/dev/null", &table);
    if (!known && !volume.empty() && !server.empty() &&
        servesIt("--remote-host=" + shellQuoted(server) + " ")) {
        known = remote = true;
        const size_t at = info.find("Options Reconfigured:");
        std::istringstream lines(at == std::string::npos ? std::string() : info.substr(at));
        std::string line;
        while (std::getline(lines, line)) {
            const size_t sep = line.find(": ");
            if (sep != std::string::npos)
                table += line.substr(0, sep) + " " + line.substr(sep + 2) + "\n";
        }
    }
    struct VolumeOption {
        const char* name;
        std::vector<std::string> want;
        const char* why;
        const char* unset;  // Gluster's default, where a setting it does not list has it
    };
    static const VolumeOption kVolumeOptions[] = {
        {"performance.write-behind",
         {"off"},
         "a write reaches the server before the lock goes",
         "on"},
        {"performance.quick-read", {"off"}, "reads come from the server", "on"},
        {"performance.open-behind", {"off"}, "an open is a real open with real locks", "on"},
        {"performance.stat-prefetch", {"off"}, "a file's length is never stale", "on"},
        {"client.strict-locks", {"on"}, "a client whose locks the server dropped fails", "off"},
    };
    static const VolumeOption kReplicaOptions[] = {
        {"cluster.quorum-type",
         {"auto", "fixed"},
         "a client cut from most copies stops writing",
         nullptr},
        // A server back from a cut served its old bytes as current: appends confirmed by one
        // client were overwritten by the other's, and zdb check said ok. In runs with one server
        // cut for 30 s during 4 x 100 appends this happened in 1 of 20 with the options above,
        // in 1 of 40 with eager locking off and no post-op delay as well, and in none of 60 with
        // consistent metadata and quorum reads on top (tests/shared/pool_cut.sh).
        {"cluster.eager-lock", {"off"}, "each write marks the copies that missed it at once", "on"},
        {"cluster.post-op-delay-secs", {"0"}, "a copy's change marks are not delayed", "1"},
        {"cluster.consistent-metadata",
         {"yes", "on"},
         "a file's length comes from a good copy",
         "no"},
        {"cluster.quorum-reads", {"yes", "on"}, "reads need most copies up", "no"},
        {"cluster.server-quorum-type",
         {},
         "whether a server cut from the others stops serving",
         nullptr},
        {"cluster.read-hash-mode", {}, "which copy serves a client's reads", "1"},
        {"cluster.choose-local", {}, "whether a client reads the copy on its own machine", "true"},
        {"network.ping-timeout", {}, "seconds a writer stalls when a server goes", "42"},
    };
    auto check = [&](const VolumeOption& o) {
        Setting s{"volume option " + std::string(o.name), "not checked", o.why};
        if (!known) {
            s.detail = "neither a glusterd here nor the server " + server +
                       " tells the settings of the volume " + volume +
                       " (run: gluster volume get " + volume + " " + o.name + ")";
        } else {
            std::string value = glusterValue(table, o.name);
            if (value.empty() && remote && o.unset) value = o.unset;
            bool ok = false;
            for (const std::string& w : o.want)
                ok = ok || value == w;
            s.state = value.empty() ? "not checked" : ok || o.want.empty() ? "ok" : "FAIL";
            s.detail = "is " + (value.empty() ? std::string("unknown") : value) +
                       (o.want.empty() ? std::string() : ", wanted " + o.want.front()) + ": " +
                       o.why;
        }
        settings.push_back(s);
    };
    for (const VolumeOption& o : kVolumeOptions)
        check(o);
    const bool replicated = known && info.find("Type: Replicate") != std::string::npos;
    if (known) {
        // "Number of Bricks: 1 x (2 + 1) = 3" has an arbiter; "1 x 2 = 2" is two bare copies,
        // where a cut decides nothing and each side may go on writing (split brain).
        std::string bricks;
        size_t at = info.find("Number of Bricks:");
        if (at != std::string::npos) bricks = info.substr(at + 18, info.find('\n', at) - at - 18);
        Setting s{"copies of the volume", "ok", "Number of Bricks: " + bricks};
        if (replicated && bricks.find("x 2 =") != std::string::npos) {
            s.state = "FAIL";
            s.detail +=
                ": two copies without an arbiter split apart when the network does; "
                "use replica 3 or replica 2 with an arbiter brick";
        }
        settings.push_back(s);
    } else {
        settings.push_back({"copies of the volume", "not checked",
                            "neither a glusterd here nor the server " + server +
                                " tells how the volume " + volume + " is made"});
    }
    if (!known || replicated) {
        for (const VolumeOption& o : kReplicaOptions)
            check(o);
    }
    return settings;
}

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
            target.c_str(), systemMessage(errno).c_str()));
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
    const Mount mount = mountOf(dir);
    std::printf("zdb doctor: %s (%s)\n", dir.c_str(), mount.type.c_str());
    if (!via.empty()) {
        std::printf("the other processes use %s (%s)\n", via.c_str(), mountOf(via).type.c_str());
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
        Verdict v{
            "byte-range locks conflict between processes",
            false,
            {},
            "two writers can change the same record at once: " +
                advice(mount, "Gluster must forward locks to its server (client.strict-locks on).",
                       "locks must reach the server (NFSv4, or lockd for NFSv3; not "
                       "the nolock mount option).")};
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
                  "writes can be lost or read stale: " +
                      advice(mount,
                             "turn off write-behind and read caches (performance.write-behind, "
                             "quick-read, open-behind, stat-prefetch off; mount with "
                             "direct-io-mode=enable).",
                             "mount with noac (or actimeo=0) and lookupcache=none.")};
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
                  "a new record can stay invisible to other programs: " +
                      advice(mount,
                             "turn off attribute caching (mount with attribute-timeout=0, "
                             "performance.stat-prefetch off).",
                             "mount with noac (or actimeo=0).")};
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
        std::printf("  %-11s %s (%s)\n", v.ok ? "ok" : "FAIL", v.property.c_str(),
                    v.detail.c_str());
        if (!v.ok) {
            std::printf("              %s\n", v.meaning.c_str());
            safe = false;
        }
    }
    const std::vector<Setting> settings = readSettings(mount);
    int unchecked = 0;
    for (const Setting& s : settings) {
        std::printf("  %-11s %s (%s)\n", s.state.c_str(), s.name.c_str(), s.detail.c_str());
        if (s.state == "FAIL") safe = false;
        if (s.state == "not checked") ++unchecked;
    }
    const bool blind = safe && via.empty() && engine::isNetworkFileSystem(mount.type);
    if (!safe) {
        std::printf("Sharing a register here is NOT safe.\n");
    } else if (blind) {
        // One mount shows only how processes of this machine share the file: client caches and
        // locks that do not reach the server show between machines only.
        std::printf(
            "Processes of this machine share a register here safely, but %s is a %s file "
            "system and one mount cannot show how other machines see it. Run zdb doctor "
            "%s --via DIR, where DIR is this folder mounted as another machine mounts "
            "it.\n",
            dir.c_str(), mount.type.c_str(), target.c_str());
    } else {
        std::printf("Sharing a register here is safe.\n");
        if (unchecked)
            std::printf(
                "%d settings were not checked (above); check them where the volume is "
                "served.\n",
                unchecked);
    }
    if (std::fflush(stdout) != 0) return kExitFailed;
    return !safe ? kExitFailed : blind ? kExitCannotTell : kExitOk;
}

}  // namespace tools
