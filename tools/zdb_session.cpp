#include "tools/zdb_session.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "engine/data_format.h"
#include "engine/errors.h"
#include "engine/file.h"
#include "engine/password_check.h"
#include "platform/text.h"

namespace tools {

Args::~Args() {
    auto it = values.find("--password");
    if (it != values.end())
        for (std::string& v : it->second)
            engine::wipe(v);
}

const std::string* Args::value(const std::string& option) const {
    auto it = values.find(option);
    return it == values.end() || it->second.empty() ? nullptr : &it->second.back();
}

std::vector<std::string> Args::all(const std::string& option) const {
    auto it = values.find(option);
    return it == values.end() ? std::vector<std::string>{} : it->second;
}

bool parseArgs(int argc, char** argv, int first, const std::set<std::string>& flags,
               const std::set<std::string>& valued, Args* args, std::string* error,
               const std::set<std::string>& lists) {
    bool options = true;
    for (int i = first; i < argc; ++i) {
        std::string arg = argv[i];
        if (options && arg == "--") {
            options = false;
        } else if (options && arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            if (flags.count(arg)) {
                args->flags.insert(arg);
            } else if (lists.count(arg)) {
                std::vector<std::string>& list = args->values[arg];
                const size_t before = list.size();
                while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0)
                    list.push_back(argv[++i]);
                if (list.size() == before) {
                    *error = arg + " needs at least one value";
                    return false;
                }
            } else if (valued.count(arg)) {
                if (i + 1 >= argc) {
                    *error = arg + " needs a value";
                    return false;
                }
                args->values[arg].push_back(argv[++i]);
                // A password given on the command line is readable by every user of the machine
                // in the process list for as long as it stays there; blank it out at once.
                if (arg == "--password" && std::strcmp(argv[i], "?") != 0)
                    std::memset(argv[i], 'x', std::strlen(argv[i]));
            } else {
                *error = "unknown option " + arg;
                return false;
            }
        } else {
            args->positional.push_back(arg);
        }
    }
    return true;
}

namespace {

// The terminal settings to put back if the user interrupts while echo is off.
int gTtyFd = -1;
struct termios gSavedTty;

void restoreTtyAndDie(int sig) {
    if (gTtyFd >= 0) tcsetattr(gTtyFd, TCSAFLUSH, &gSavedTty);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

TerminalPrompt::~TerminalPrompt() {
    engine::wipe(last_);
}

bool TerminalPrompt::askPassword(int attempt, int remaining, std::string* password) {
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "zdb: no terminal to ask for the password on\n");
        return false;
    }
    std::string prompt;
    if (attempt > 0) {
        // 密码错误，您还有 %d 次重新输入的机会。
        prompt +=
            "\xE5\xAF\x86\xE7\xA0\x81\xE9\x94\x99\xE8\xAF\xAF\xEF\xBC\x8C\xE6\x82\xA8\xE8\xBF"
            "\x98\xE6\x9C\x89 " +
            std::to_string(remaining + 1) +
            " \xE6\xAC\xA1\xE9\x87\x8D\xE6\x96\xB0\xE8\xBE\x93\xE5\x85\xA5\xE7\x9A\x84\xE6"
            "\x9C\xBA\xE4\xBC\x9A\xE3\x80\x82\n";
    }
    // 请输入数据库访问密码：
    prompt +=
        "\xE8\xAF\xB7\xE8\xBE\x93\xE5\x85\xA5\xE6\x95\xB0\xE6\x8D\xAE\xE5\xBA\x93\xE8\xAE"
        "\xBF\xE9\x97\xAE\xE5\xAF\x86\xE7\xA0\x81\xEF\xBC\x9A";
    struct termios saved;
    bool restore = tcgetattr(fd, &saved) == 0;
    auto oldInt = std::signal(SIGINT, SIG_DFL);
    auto oldTerm = std::signal(SIGTERM, SIG_DFL);
    if (restore) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        gSavedTty = saved;
        gTtyFd = fd;
        std::signal(SIGINT, restoreTtyAndDie);
        std::signal(SIGTERM, restoreTtyAndDie);
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    // Echo goes off before the prompt shows, so nothing typed in answer to it can be echoed or
    // thrown away by the flush above.
    bool shown = ::write(fd, prompt.data(), prompt.size()) >= 0;
    std::string line;
    bool gotLine = false;
    char c;
    for (;;) {
        ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) break;
        if (c == '\n' || c == '\r') {
            gotLine = true;
            break;
        }
        line.push_back(c);
    }
    if (restore) {
        tcsetattr(fd, TCSAFLUSH, &saved);
        gTtyFd = -1;
    }
    std::signal(SIGINT, oldInt);
    std::signal(SIGTERM, oldTerm);
    ::close(fd);
    if (!gotLine || !shown) {  // end of input: the user gave up
        engine::wipe(line);
        return false;
    }
    engine::wipe(last_);
    last_ = platform::utf8ToGbk(line);
    engine::wipe(line);
    *password = last_;
    return true;
}

Session::~Session() {
    engine::wipe(password_);
}

int Session::open(const std::string& path, bool readOnly, const Args& args) {
    engine::OpenOptions options;
    options.path = path;
    const std::string* pw = args.value("--password");
    std::string given = pw ? (*pw == "?" ? std::string("?") : platform::utf8ToGbk(*pw)) : "";
    options.password = given;
    options.readOnly = readOnly;
    options.shareMode = engine::ShareMode::DenyNone;
    if (!readOnly)
        for (const std::string& name : args.all("--index"))
            options.indexFiles.push_back(name);
    TerminalPrompt prompt;
    int rc = db_.open(options, &prompt);
    engine::wipe(options.password);
    if (rc == 0) password_ = given == "?" ? prompt.lastEntered() : given;
    // When the file had no password, "?" never asked and the password is empty.
    if (rc == 0 && given == "?" && prompt.lastEntered().empty()) password_.clear();
    engine::wipe(given);
    return rc;
}

int Session::readData(int64_t offset, void* dst, size_t size) {
    if (!raw_) {
        std::unique_ptr<engine::File> file;
        if (int rc = engine::File::open(db_.path(), true, engine::ShareMode::DenyNone, &file))
            return rc;
        raw_ = std::make_unique<engine::ScrambledFile>(std::move(file), password_);
    }
    size_t got = 0;
    if (int rc = raw_->read(offset, dst, size, &got)) return rc;
    return got == size ? 0 : engine::kRecordReadFailed;
}

int Session::recordId(int record, engine::RecordId* id) {
    unsigned char b[4];
    if (int rc = readData(db_.dataStart() + int64_t(record) * db_.recordSize(), b, 4)) return rc;
    *id = engine::le::get32(b);
    return 0;
}

int Session::readRecord(int record, engine::RecordId* id, std::vector<std::string>* values) {
    const int fields = db_.fieldCount();
    values->resize(static_cast<size_t>(fields));
    if (int rc = db_.lockRecord(record)) return rc;
    int rc = 0;
    record_.assign(static_cast<size_t>(db_.recordSize()), '\0');
    if (!raw_) rc = readData(0, record_.data(), 0);
    size_t got = 0;
    if (rc == 0)
        rc = raw_->read(db_.dataStart() + int64_t(record) * db_.recordSize(), record_.data(),
                        record_.size(), &got);
    if (rc == 0 && got != record_.size())
        rc = got == 0 ? engine::kSeekFailed : engine::kFieldReadFailed;
    if (rc == 0) *id = engine::le::get32(record_.data());
    for (int i = 0; i < fields && rc == 0; ++i) {
        const engine::FieldDescriptor& f = *db_.fieldDescriptor(i);
        std::string& v = (*values)[static_cast<size_t>(i)];
        switch (f.type) {
            case engine::FieldType::Memo:
            case engine::FieldType::ByteSet:
                db_.currentRecord = record;
                rc = db_.readField(i, &v);
                break;
            case engine::FieldType::Bool:
                v.assign(2, record_[f.offset] ? '\xFF' : '\0');
                break;
            case engine::FieldType::DateTime: {
                v.assign(8, '\0');
                engine::le::putDouble(
                    v.data(),
                    engine::format::readableDate(engine::le::getDouble(record_.data() + f.offset)));
                break;
            }
            case engine::FieldType::Text: {
                std::string_view bytes(record_.data() + f.offset, static_cast<size_t>(f.size));
                v.assign(bytes.substr(0, bytes.find('\0')));
                v.push_back('\0');
                break;
            }
            default:
                v.assign(record_.data() + f.offset, static_cast<size_t>(f.size));
        }
    }
    int unlock = db_.unlockRecord(record);
    return rc ? rc : unlock;
}

int engineFailure(int code, const std::string& context) {
    std::string message = platform::gbkToUtf8(engine::errorMessage(code));
    std::fprintf(stderr, "zdb: %s%s%s (%d)\n", context.c_str(), context.empty() ? "" : ": ",
                 message.c_str(), code);
    return kExitFailed;
}

int failure(const std::string& message) {
    std::fprintf(stderr, "zdb: %s\n", message.c_str());
    return kExitFailed;
}

int usage(const std::string& problem, const std::string& usageLine) {
    if (!problem.empty()) std::fprintf(stderr, "zdb: %s\n", problem.c_str());
    std::fprintf(stderr, "usage: %s\n", usageLine.c_str());
    return kExitUsage;
}

bool parseNumber(const std::string& text, long long min, long long max, long long* out) {
    long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) return false;
    *out = v;
    return true;
}

bool applyWait(const Args& args, std::string* error) {
    long long wait = 5000;
    if (const std::string* w = args.value("--wait")) {
        if (!parseNumber(*w, -1, 24LL * 3600 * 1000, &wait)) {
            *error = "--wait takes milliseconds (0 for no wait, -1 to wait without limit)";
            return false;
        }
    }
    engine::setLockWaitTime(static_cast<int>(wait));
    return true;
}

}  // namespace tools
