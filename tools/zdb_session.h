// What every zdb command shares: its arguments, the open database with the password it was
// opened with, the terminal password prompt, and how failures are reported.
//
// Exit codes: 0 done; 1 an engine failure (its message and code on stderr) or, for check, a
// problem found; 2 bad usage (a usage line on stderr).
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/database.h"
#include "engine/scrambled_file.h"

namespace tools {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Long options only ("--name"); "--" ends them, so a text may start with "--". A single "-"
// is never an option, so "-5" is a text.
struct Args {
    Args() = default;
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;
    ~Args();  // wipes the passwords it holds

    std::vector<std::string> positional;
    std::map<std::string, std::vector<std::string>> values;  // option -> every value given
    std::set<std::string> flags;

    bool has(const std::string& flag) const { return flags.count(flag) != 0; }
    const std::string* value(const std::string& option) const;
    std::vector<std::string> all(const std::string& option) const;
};

// Parses argv[first..argc) with the given options (those in `valued` take one value each and may
// repeat; those in `lists` take every following argument up to the next option, at least one).
// On a bad option writes the problem to *error and returns false.
bool parseArgs(int argc, char** argv, int first, const std::set<std::string>& flags,
               const std::set<std::string>& valued, Args* args, std::string* error,
               const std::set<std::string>& lists = {});

// Asks on the controlling terminal without echo, with the system's prompt texts. The entered
// text is handed to the engine and kept only for the command's raw reads, then wiped.
class TerminalPrompt : public engine::PasswordPrompt {
  public:
    ~TerminalPrompt() override;
    bool askPassword(int attempt, int remaining, std::string* password) override;
    const std::string& lastEntered() const { return last_; }

  private:
    std::string last_;
};

// The open database of one command.
class Session {
  public:
    ~Session();
    // Opens with the --password of args ("?" asks on the terminal). readOnly commands open for
    // reading only; the others read-write with share mode 0 and the --index files.
    int open(const std::string& path, bool readOnly, const Args& args);
    engine::Database& db() { return db_; }
    // The password the files were opened with (GBK), for reads beside the engine.
    const std::string& password() const { return password_; }
    // The data file as a second, read-only file object (RecordIds are not fields, so the engine
    // does not hand them out). Opened on first use.
    int readData(int64_t offset, void* dst, size_t size);
    int recordId(int record, engine::RecordId* id);
    // The RecordId and every field of a record, each value shaped as Database::readField gives
    // it, under one lock of the record: one read of the whole record instead of one locked read
    // per field (memo and byte-set values still come through the engine).
    int readRecord(int record, engine::RecordId* id, std::vector<std::string>* values);

  private:
    engine::Database db_;
    std::string password_;
    std::unique_ptr<engine::ScrambledFile> raw_;
    std::string record_;
};

// "zdb: <engine message> (<code>)" on stderr; returns kExitFailed.
int engineFailure(int code, const std::string& context = {});
// "zdb: <message>" on stderr; returns kExitFailed.
int failure(const std::string& message);
// The problem and the usage line of the command on stderr; returns kExitUsage.
int usage(const std::string& problem, const std::string& usageLine);

// Parses a whole decimal number in [min, max]; false otherwise.
bool parseNumber(const std::string& text, long long min, long long max, long long* out);

// Applies --wait (default 5000 ms) to the engine's lock wait.
bool applyWait(const Args& args, std::string* error);

}  // namespace tools
