// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "tools/zdb_session.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "engine/data_format.h"
#include "engine/errors.h"
#include "engine/file.h"
#include "engine/journal.h"
#include "engine/password_check.h"
#include "engine/paths.h"
#include "text/text.h"
#include "tools/zdb_language.h"
#include "tools/zdb_suggest.h"
#include "tools/zdb_text.h"

namespace tools {

// --password-file stores what it read under "--password" too, so this one key covers both ways of
// giving a password.
Args::~Args() {
    auto it = values.find("--password");
    if (it != values.end())
        for (std::string& v : it->second)
            engine::wipe(v);
}

// The last of several occurrences wins, and null means the option was not given. The pointer leads
// into values, so it holds as long as that entry is left unchanged.
const std::string* Args::value(const std::string& option) const {
    auto it = values.find(option);
    return it == values.end() || it->second.empty() ? nullptr : &it->second.back();
}

// Returns every occurrence in the order given, for options that may be repeated such as --index.
std::vector<std::string> Args::all(const std::string& option) const {
    auto it = values.find(option);
    return it == values.end() ? std::vector<std::string>{} : it->second;
}

const std::vector<Option> kCommonOptions = {
    {"password", "TEXT",
     "the file's password; \"?\" asks on the terminal. A password given here is visible to "
     "other local users while zdb runs: prefer \"?\" or --password-file"},
    {"password-file", "FILE",
     "reads the password from the first line of FILE (- for standard input), which must not "
     "be empty"},
    {"wait", "MS",
     "waits that long for locks held by others (default 5000, 0 none, -1 without limit)"},
    {"sync", nullptr,
     "makes every change durable before zdb goes on, so it survives a power cut (slower; "
     "also ZDB_SYNC=1)"},
};

// Holds for the rest of the process. It is called as soon as a password is about to be read,
// before there are copies to protect.
void keepSecretsOutOfCoreDumps() {
    // A core file would hold every copy of the password the process made; a process that
    // cannot dump also keeps other users' debuggers out of its memory.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Both limits are zero. Lowering the hard limit as well means an unprivileged process cannot
    // raise the soft one again.
    struct rlimit none {};
    setrlimit(RLIMIT_CORE, &none);
}

namespace {

// The first line of a password file, without its line end.
bool readPasswordFile(const std::string& path, std::string* out, std::string* error) {
    int fd = path == "-" ? ::dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "--password-file " + path + ": " + systemMessage(errno);
        return false;
    }
    std::string text;
    char c;
    for (;;) {
        ssize_t n = ::read(fd, &c, 1);  // byte by byte: what follows the line stays unread
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "--password-file " + path + ": " + systemMessage(errno);
            engine::wipe(text);
            ::close(fd);
            return false;
        }
        if (n == 0 || c == '\n') break;
        text.push_back(c);
    }
    ::close(fd);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // An empty first line is no password: taken as one, it would open a protected file as if it
    // had none, or make a new file unprotected without a word.
    if (text.empty()) {
        *error =
            formatText(tr("--password-file %s: the first line is empty, so it holds no password"),
                       path.c_str());
        return false;
    }
    *out = std::move(text);
    engine::wipe(text);
    return true;
}

}  // namespace

bool parseArgs(int argc, char** argv, int first, const std::vector<Option>& options, Args* args,
               std::string* error) {
    std::vector<struct option> table;
    for (size_t i = 0; i < options.size(); ++i)
        table.push_back({options[i].name, options[i].value ? required_argument : no_argument,
                         nullptr, static_cast<int>(1000 + i)});
    table.push_back({"help", no_argument, nullptr, 'h'});
    table.push_back({"version", no_argument, nullptr, 'V'});
    table.push_back({nullptr, 0, nullptr, 0});

    // getopt sees a copy of the arguments in which a text that starts with "-" (a negative
    // number, say) is hidden behind a placeholder, so that it stays a positional argument.
    std::vector<char*> list = {argv[0]};
    std::vector<int> origin = {0};
    static char placeholder[] = "?";
    for (int i = first; i < argc; ++i) {
        const char* a = argv[i];
        bool optionLike =
            std::strncmp(a, "--", 2) == 0 || std::strcmp(a, "-h") == 0 || std::strcmp(a, "-V") == 0;
        list.push_back(optionLike ? argv[i] : placeholder);
        origin.push_back(i);
    }
    list.push_back(nullptr);
    const int count = static_cast<int>(list.size()) - 1;

    optind = 0;  // a full reset: runZdb may run more than once in a process
    opterr = 0;
    for (;;) {
        const int at = optind == 0 ? 1 : optind;  // the argument getopt looks at next
        int longIndex = -1;
        // "-" first: positional arguments come back in place (as 1), so nothing is permuted and
        // the index of every argument stays known.
        int c = getopt_long(count, list.data(), "-:hV", table.data(), &longIndex);
        if (c == -1) break;
        const std::string given = argv[origin[static_cast<size_t>(at)]];
        if (c == 1) {
            args->positional.push_back(given);
        } else if (c == 'h') {
            args->flags.insert("--help");
        } else if (c == 'V') {
            args->flags.insert("--version");
        } else if (c == ':') {
            *error = formatText(tr("%s needs a value"), (given.substr(0, given.find('='))).c_str());
            return false;
        } else if (c == '?') {
            const std::string name = given.substr(0, given.find('='));
            int matches = 0;
            for (const struct option& o : table)
                matches += o.name && name.size() > 2 &&
                           std::strncmp(o.name, name.c_str() + 2, name.size() - 2) == 0;
            bool flag = false;
            for (const struct option& o : table)
                flag |= o.name && o.has_arg == no_argument && name == std::string("--") + o.name;
            std::vector<std::string> known;
            for (const struct option& o : table)
                if (o.name) known.push_back(std::string("--") + o.name);
            *error = flag          ? formatText(tr("%s takes no value"), name.c_str())
                     : matches > 1 ? formatText(tr("ambiguous option %s"), name.c_str())
                                   : formatText(tr("unknown option %s%s"), name.c_str(),
                                                didYouMean(name, known).c_str());
            return false;
        } else {
            const Option& o = options[static_cast<size_t>(c - 1000)];
            const std::string name = std::string("--") + o.name;
            if (!o.value) {
                args->flags.insert(name);
                continue;
            }
            // A value in its own argument may be one of the hidden texts ("--wait -1").
            char* raw =
                optarg == placeholder ? argv[origin[static_cast<size_t>(optind - 1)]] : optarg;
            std::string value = raw;
            if (name == "--password" || name == "--password-file") keepSecretsOutOfCoreDumps();
            if (name == "--password" && value != "?") {
                // Readable by every local user in the process list for as long as it stays
                // there: blank it out at once.
                std::memset(raw, 'x', std::strlen(raw));
            }
            if (name == "--password-file") {
                std::string password;
                if (!readPasswordFile(value, &password, error)) return false;
                args->values["--password"].push_back(std::move(password));
                engine::wipe(password);
                continue;
            }
            args->values[name].push_back(std::move(value));
            engine::wipe(value);
        }
    }
    for (int i = optind; i < count; ++i)
        args->positional.push_back(argv[origin[static_cast<size_t>(i)]]);
    return true;
}

namespace {

// The database the command works on, for failures that no file open names, and the path it
// was given as when that is a directory (which the engine would read as the name "DIR.ZDB").
std::string gDatabasePath;
// Both are set by Session::open and read by engineFailure. A command that opens a Database itself
// leaves them empty and passes its own file name.
std::string gDirectoryGiven;

// The terminal settings to put back if the user interrupts while echo is off.
int gTtyFd = -1;
// Means something while gTtyFd is 0 or more; both are filled before the handlers that read them
// are installed.
struct termios gSavedTty;

// Puts echo back, then raises the same signal under its default action, so the process still ends
// by that signal and the parent sees it as such. It keeps to calls that POSIX allows in a signal
// handler.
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
    keepSecretsOutOfCoreDumps();
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "zdb: %s\n", tr("no terminal to ask for the password on"));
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
    last_ = localeToGbk(line);
    engine::wipe(line);
    *password = last_;
    return true;
}

Session::~Session() {
    engine::wipe(password_);
    // A change that failed and could not be put back either: its journal stays for the next
    // opener, which puts it back; until then the file is as the failure left it.
    if (db_.isOpen() && db_.writesRefused())
        std::fprintf(stderr,
                     "zdb: %s: the failed change could not be taken back here; its journal "
                     "stays beside the file, and the next command that opens it puts it back\n",
                     pathText(gDatabasePath).c_str());
}

int Session::open(const std::string& path, bool readOnly, const Args& args) {
    engine::clearFileFailure();
    gDatabasePath = engine::paths::dataFilePath(path);
    struct stat st;
    gDirectoryGiven = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? path : "";
    engine::OpenOptions options;
    options.path = path;
    const std::string* pw = args.value("--password");
    std::string given = pw ? (*pw == "?" ? std::string("?") : localeToGbk(*pw)) : "";
    options.password = given;
    options.readOnly = readOnly;
    options.shareMode = engine::ShareMode::DenyNone;
    if (!readOnly)
        for (const std::string& name : args.all("--index"))
            options.indexFiles.push_back(name);
    applySyncSetting(args);
    TerminalPrompt prompt;
    int rc = db_.open(options, &prompt);
    engine::wipe(options.password);
    if (rc == 0) reportRecordsPastCount(db_);
    if (rc == 0) password_ = given == "?" ? prompt.lastEntered() : given;
    // When the file had no password, "?" never asked and the password is empty.
    if (rc == 0 && given == "?" && prompt.lastEntered().empty()) password_.clear();
    engine::wipe(given);
    return rc;
}

namespace {
bool gRecordsHidden = false;
}

void reportRecordsPastCount(const engine::Database& db) {
    if (!db.readOnly() || db.pastCount().empty()) return;
    gRecordsHidden = gRecordsHidden || db.hiddenRecords() > 0;
    std::fprintf(
        stderr, "%s\n",
        messageText("zdb: " + pathText(db.path()) + ": the file holds records past its " + "count" +
                    (db.hiddenRecords() > 0 ? ", which this read-only open does not show" : "") +
                    "; a read-write open (any changing command) repairs it: " + db.pastCount())
            .c_str());
}

bool recordsHidden() {
    return gRecordsHidden;
}

// Reads size bytes of the data file at offset, past the engine's record functions but through
// ScrambledFile with the session's password. The file is opened read-only on the first call and
// kept for later ones. Fewer bytes than asked for is an error.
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
    // The record number is widened before the product: record 3,000,000 at 1,000 bytes each starts
    // 3,000,000,000 bytes in, more than an int holds. The record's id is its first four bytes,
    // little-endian.
    if (int rc = readData(db_.dataStart() + int64_t(record) * db_.recordSize(), b, 4)) return rc;
    *id = engine::le::get32(b);
    return 0;
}

// Reads the whole record in one go under its lock, so the fields kept in it come from the same
// state, then turns each into its value form. On an error *values may be partly filled.
int Session::readRecord(int record, engine::RecordId* id, std::vector<std::string>* values) {
    const int fields = db_.fieldCount();
    values->resize(static_cast<size_t>(fields));
    // When the lock is refused there is nothing to unlock, so this return skips the unlock at the
    // end.
    if (int rc = db_.lockRecord(record)) return rc;
    int rc = 0;
    record_.assign(static_cast<size_t>(db_.recordSize()), '\0');
    // A read of 0 bytes does nothing but open raw_ when it is not open yet; 0 of 0 bytes counts as
    // a full read.
    if (!raw_) rc = readData(0, record_.data(), 0);
    size_t got = 0;
    if (rc == 0)
        rc = raw_->read(db_.dataStart() + int64_t(record) * db_.recordSize(), record_.data(),
                        record_.size(), &got);
    // Nothing read means the record begins at or past the end of the file; a part read means the
    // file ends inside it.
    if (rc == 0 && got != record_.size())
        rc = got == 0 ? engine::kSeekFailed : engine::kFieldReadFailed;
    if (rc == 0) *id = engine::le::get32(record_.data());
    for (int i = 0; i < fields && rc == 0; ++i) {
        const engine::FieldDescriptor& f = *db_.fieldDescriptor(i);
        std::string& v = (*values)[static_cast<size_t>(i)];
        switch (f.type) {
            case engine::FieldType::Memo:
            case engine::FieldType::ByteSet:
                // These two types are fetched by the engine, which works on its current record, so
                // that has to be set first. The current record stays changed afterwards.
                db_.currentRecord = record;
                rc = db_.readField(i, &v);
                break;
            case engine::FieldType::Bool:
                // Any non-zero byte becomes FF FF and zero becomes 00 00.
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
                // Ends at the first NUL, or at the field's full size when there is none, and then
                // gets exactly one NUL. A 10-byte field holding "AB" and NULs gives 3 bytes, a
                // full one gives 11.
                v.assign(bytes.substr(0, bytes.find('\0')));
                v.push_back('\0');
                break;
            }
            default:
                v.assign(record_.data() + f.offset, static_cast<size_t>(f.size));
        }
    }
    // Reached after a failed read too, so the lock does not stay behind. The earlier error is the
    // one returned, and an unlock error shows when there was no other.
    int unlock = db_.unlockRecord(record);
    return rc ? rc : unlock;
}

void applySyncSetting(const Args& args) {
    // The environment too, so the setting holds whatever parses the arguments.
    const char* syncEnv = std::getenv("ZDB_SYNC");
    if (args.has("--sync") || (syncEnv && *syncEnv && std::strcmp(syncEnv, "0") != 0))
        engine::setSyncWrites(true);
}

namespace {

// The lock wait applyWait set, for the message of a lock that was not had in time.
long long gLockWait = 5000;

bool lockConflict(int code) {
    return code == engine::kSharingViolation || code == engine::kLockViolation;
}

}  // namespace

int engineFailure(int code, const std::string& context, const std::string& file) {
    std::string message = engineMessage(code);
    const engine::FileFailure* f = engine::lastFileFailure();
    const std::string path = pathText(f && !f->path.empty() ? f->path
                                      : !file.empty()       ? file
                                                            : gDatabasePath);
    const int system = f ? f->systemError : 0;
    std::string line = "zdb: ";
    if (!context.empty() && context != path && pathText(context) != path) line += context + ": ";
    if (const engine::LostConnection* lost = engine::lastLostConnection()) {
        // The engine's code says only which step failed; the one thing that matters here is the
        // network, and that trying again once the folder answers is the remedy.
        const std::string& lostPath = lost->path.empty() ? path : pathText(lost->path);
        const size_t slash = lostPath.rfind('/');
        const std::string folder =
            slash == std::string::npos ? std::string(".") : lostPath.substr(0, slash ? slash : 1);
        line += "the connection to the shared folder " + folder + " (" + lost->fileSystem +
                ") was lost: " + std::strerror(lost->systemError) + ". The command on " + lostPath +
                " did not complete (" + std::to_string(code) +
                "); look at the file again when the folder answers.";
        std::fprintf(stderr, "%s\n", messageText(line).c_str());
        return kExitFailed;
    }
    if (system == EISDIR || (code == engine::kFileNotFound && !gDirectoryGiven.empty())) {
        line += formatText(tr("%s is a directory"),
                           (system == EISDIR ? path : pathText(gDirectoryGiven)).c_str());
    } else if (f && f->creating && system != 0) {
        line += formatText(tr("cannot create %s: %s"), (path).c_str(),
                           (systemMessage(system)).c_str()) +
                " (" + std::to_string(code) + ")";
    } else {
        if (!path.empty()) line += path + ": ";
        line += message + " (" + std::to_string(code) + ")";
        // A missing file is what the engine's own message says; any other reason is the
        // system's, and the one thing that tells the user what to change.
        if (f && !f->fileSystem.empty())
            line += ": the " + f->fileSystem +
                    " file system here has no byte-range locks, so the file cannot be shared for "
                    "writing (zdb doctor tells more)";
        else if (system != 0 && !(system == ENOENT && code == engine::kFileNotFound) &&
                 !(lockConflict(code) && (system == EAGAIN || system == EACCES)))
            line += std::string(": ") + std::strerror(system);
        if (lockConflict(code) && (system == 0 || system == EAGAIN || system == EACCES) &&
            (!f || f->fileSystem.empty()))
            line +=
                formatText(tr(": another process holds a lock on the file and kept it past the "
                              "wait (%lld ms); --wait MS waits longer, --wait -1 until it is free"),
                           gLockWait);
    }
    // A crashed writer's journal that this open could not recover says which and who can.
    if (!engine::journalProblem().empty()) line += ": " + engine::journalProblem();
    std::fprintf(stderr, "%s\n", messageText(line).c_str());
    return kExitFailed;
}

namespace {

// A piece of a text that a line break may not split: a word, or one wide (CJK) character with
// the closing punctuation that follows it.
struct Unit {
    std::string text;
    size_t width = 0;
    bool spaceBefore = false;
};

bool wideCharacter(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || c >= 0x20000;
}

// Punctuation that never begins a line.
bool closingPunctuation(char32_t c) {
    switch (c) {
        case 0x3001:  // 、
        case 0x3002:  // 。
        case 0xFF0C:  // ，
        case 0xFF1B:  // ；
        case 0xFF1A:  // ：
        case 0xFF09:  // ）
        case 0xFF01:  // ！
        case 0xFF1F:  // ？
        case 0x300D:  // 」
        case 0x300F:  // 』
            return true;
        default:
            return false;
    }
}

std::vector<Unit> breakUnits(std::string_view text) {
    std::vector<Unit> units;
    bool space = false, inWord = false;
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        n = std::min(n, text.size() - i);
        char32_t c = n == 1 ? lead : lead & (0x7F >> n);
        for (size_t k = 1; k < n; ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        const std::string_view bytes = text.substr(i, n);
        i += n;
        if (c == ' ') {
            space = true;
            inWord = false;
        } else if (wideCharacter(c)) {
            if (closingPunctuation(c) && !units.empty() && !space) {
                units.back().text += bytes;
                units.back().width += 2;
            } else {
                units.push_back({std::string(bytes), 2, space});
            }
            space = inWord = false;
        } else if (inWord) {
            units.back().text += bytes;
            ++units.back().width;
        } else {
            units.push_back({std::string(bytes), 1, space});
            space = false;
            inWord = true;
        }
    }
    return units;
}

}  // namespace

// Help lines end before column 80, or before COLUMNS when it is set wider (a page generator's
// way of asking for the text unwrapped).
size_t helpWidth() {
    const char* columns = std::getenv("COLUMNS");
    const long wide = columns ? std::strtol(columns, nullptr, 10) : 0;
    return wide > 80 ? static_cast<size_t>(wide) - 1 : 79;
}

std::string wrapped(std::string_view text, size_t indent, size_t first) {
    // A wide (CJK) character takes two columns, and a line may break between two of them as
    // well as at a space.
    const size_t width = helpWidth();
    std::string out;
    size_t column = first;
    for (const Unit& u : breakUnits(text)) {
        const size_t gap = !out.empty() && u.spaceBefore ? 1 : 0;
        if (!out.empty() && column + gap + u.width > width) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
        } else if (gap) {
            out += ' ';
            ++column;
        }
        out += u.text;
        column += u.width;
    }
    return out;
}

void printOptions(const std::vector<Option>& options, FILE* out) {
    for (const Option& o : options) {
        std::string head = std::string("--") + o.name + (o.value ? std::string(" ") + o.value : "");
        if (head.size() > 22)
            head += "\n" + std::string(24, ' ');
        else
            head.resize(22, ' ');
        std::fprintf(out, "  %s %s\n", head.c_str(), wrapped(tr(o.help), 25, 25).c_str());
    }
}

namespace {

// A usage line wrapped like any text, but never inside an optional part ("[--count N]").
std::string wrappedUsage(std::string_view usage) {
    std::string kept(usage);
    int depth = 0;
    for (char& c : kept) {
        depth += c == '[' ? 1 : c == ']' ? -1 : 0;
        if (c == ' ' && depth > 0) c = '\x01';
    }
    // The usage line starts after "usage: ", which is 7 columns.
    std::string out = wrapped(kept, 4, 7);
    std::replace(out.begin(), out.end(), '\x01', ' ');
    return out;
}

}  // namespace

namespace {
int gHelpWriteError = 0;
}  // namespace

void printForTerminal(FILE* out, const std::function<void(FILE*)>& print) {
    char* text = nullptr;
    size_t size = 0;
    FILE* buffer = ::open_memstream(&text, &size);
    if (!buffer) {
        print(out);
        return;
    }
    print(buffer);
    std::fclose(buffer);
    // One large write goes past the stream's buffer: a failure is seen here, not at the flush.
    if (std::fputs(terminalText(std::string_view(text, size)).c_str(), out) == EOF)
        gHelpWriteError = errno;
    std::free(text);
}

int helpWriteError() {
    return gHelpWriteError;
}

void printCommandHelp(const CommandSyntax& command, FILE* out) {
    std::fprintf(out, "%s %s\n\n%s\n", tr("usage:"), wrappedUsage(command.usage).c_str(),
                 wrapped(tr(command.summary), 0, 0).c_str());
    if (command.details) std::fprintf(out, "\n%s\n", wrapped(tr(command.details), 0, 0).c_str());
    if (!command.options.empty()) {
        std::fprintf(out, "\n%s\n", tr("Options:"));
        printOptions(command.options, out);
    }
    if (!command.common) return;
    std::fprintf(out, "\n%s\n", tr("Common options:"));
    printOptions(kCommonOptions, out);
    std::fprintf(out, "  %-22s %s\n", "-h, --help", tr("shows this help"));
}

std::vector<Option> commandOptions(const CommandSyntax& command) {
    std::vector<Option> options = command.options;
    if (command.common) options.insert(options.end(), kCommonOptions.begin(), kCommonOptions.end());
    return options;
}

int parseCommand(const CommandSyntax& command, int argc, char** argv, int first, Args* args) {
    std::string error;
    if (!parseArgs(argc, argv, first, commandOptions(command), args, &error))
        return usage(command.common ? error + " (zdb " + command.name + " --help)" : error,
                     command.usage);
    if (args->has("--help")) {
        printForTerminal(stdout, [&](FILE* f) { printCommandHelp(command, f); });
        return kExitOk;
    }
    if (!command.common) return -1;
    if (args->has("--version")) {
        std::printf("zdb %s\n", ZR_VERSION);
        return kExitOk;
    }
    if (!applyWait(*args, &error)) return usage(error, command.usage);
    return -1;
}

// A terminal acts on control characters (ESC starts a sequence that can retitle the window or
// remap keys), so a cell shows every one as an escape, never raw; so do the C1 controls, which
// UTF-8 spells C2 80 to C2 9F.
std::string terminalCell(std::string_view text) {
    std::string out;
    char hex[8];
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned char>(text[++i]));
            out += hex;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// A word the shell reads back as itself: bare when it is plain, else in single quotes.
std::string shellWord(const std::string& word) {
    // An empty word is not plain, because the shell would drop it; it comes out as ''. Bytes from
    // 0x80 up count as plain, so Chinese names stay unquoted.
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char ch) {
        const unsigned char c = static_cast<unsigned char>(ch);
        return c >= 0x80 || std::isalnum(c) || std::strchr("_-./:=+,@%", ch) != nullptr;
    });
    if (plain) return word;
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Prepares a message for standard error. Unlike terminalCell it keeps line breaks and tabs, which
// messages use for layout, and leaves backslashes single. terminalText runs last, on text whose
// control characters are already escaped.
std::string messageText(std::string_view utf8) {
    std::string out;
    char hex[8];
    for (size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else if (c == 0xC2 && i + 1 < utf8.size() &&
                   static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
            std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned char>(utf8[++i]));
            out += hex;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return terminalText(out);
}

std::string formatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, again);
    va_end(again);
    return out;
}

int failure(const std::string& message) {
    std::fprintf(stderr, "zdb: %s\n", messageText(message).c_str());
    return kExitFailed;
}

int usage(const std::string& problem, const std::string& usageLine) {
    if (!problem.empty()) std::fprintf(stderr, "zdb: %s\n", messageText(problem).c_str());
    std::fprintf(stderr, "%s %s\n", terminalText(tr("usage:")).c_str(), usageLine.c_str());
    return kExitUsage;
}

// Takes a whole decimal number from min to max. "", "12x", " 5", "+5" and numbers too large for
// long long are refused, and *out then keeps its value. from_chars does not depend on the locale.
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
            *error = tr("--wait takes milliseconds (0 for no wait, -1 to wait without limit)");
            return false;
        }
    }
    engine::setLockWaitTime(static_cast<int>(wait));
    gLockWait = wait;
    return true;
}

}  // namespace tools
