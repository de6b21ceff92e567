// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// What every zdb command shares: its arguments, the open database with the password it was
// opened with, the terminal password prompt, and how failures are reported.
//
// Exit codes: 0 done; 1 an engine failure (its message and code on stderr) or, for check, a
// problem found; 2 bad usage (a usage line on stderr).
#pragma once

#include <cstdio>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/database.h"
#include "engine/scrambled_file.h"

namespace tools {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// What the import and export functions return in place of an engine code when the input (a
// malformed CSV text, a refused value) or the output (a write that failed) is at fault; their
// error text says which.
constexpr int kBadInput = 1;

// One option a command takes: "--name" alone, or "--name VALUE" / "--name=VALUE" when value
// names what it takes (shown in the help). Valued options may repeat; Args keeps every value.
struct Option {
    const char* name;   // without the dashes
    const char* value;  // nullptr for a flag
    const char* help;
};

// The parsed arguments. Flags and options are kept under their "--name"; -h is "--help".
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

// Parses argv[first..argc) against options with getopt_long: options may stand anywhere among
// the positional arguments, an unambiguous prefix of a long name is that option, and "--" ends
// the options. An argument starting with a single "-" is a text (so "-5" and "-inf" are values)
// unless it is -h or -V, and "-" alone is a text (standard input where a file is expected).
// On a bad option writes the problem to *error and returns false.
bool parseArgs(int argc, char** argv, int first, const std::vector<Option>& options, Args* args,
               std::string* error);

// Options every command that opens a database takes.
extern const std::vector<Option> kCommonOptions;

// A command as its help shows it: "usage: <usage>", the summary, its options and the common ones.
struct CommandSyntax {
    const char* name;     // "dump", "index create"
    const char* usage;    // the whole usage line, "zdb dump PATH ..."
    const char* summary;  // one line, also in the overview
    std::vector<Option> options;
    const char* details = nullptr;  // more lines for --help, or nullptr
    // Takes the common options. A command that opens no database (doctor) takes only its own:
    // its help and its usage errors then say nothing of the others, and --version is not its.
    bool common = true;
};

// The options a command's arguments are parsed with: its own, then the common ones it takes.
std::vector<Option> commandOptions(const CommandSyntax& command);

// The help of a command on out.
void printCommandHelp(const CommandSyntax& command, FILE* out);
// Runs print on a buffer and writes what it printed (UTF-8) to out in the terminal's code set.
void printForTerminal(FILE* out, const std::function<void(FILE*)>& print);
// The errno of a help text printForTerminal could not write, 0 when there was none.
int helpWriteError();
// The options as the help lists them, and a text wrapped before column 80 (the first line
// starting at column `first`, the others indented by `indent`).
void printOptions(const std::vector<Option>& options, FILE* out);
std::string wrapped(std::string_view text, size_t indent, size_t first);

// Parses the arguments of a command (argv[first..argc)) with commandOptions(command).
// Returns -1 when the command is to run with *args; otherwise the exit code (its help was
// asked for: 0; a bad option: the usage, 2).
int parseCommand(const CommandSyntax& command, int argc, char** argv, int first, Args* args);

// Turns core dumps off for the rest of the process, once a password is held.
void keepSecretsOutOfCoreDumps();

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
    // Opens with the password of args (--password TEXT, "?" asking on the terminal, or
    // --password-file). readOnly commands open for reading only; the others read-write with share
    // mode 0 and the --index files.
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

// After a read-only open: when the file holds whole records past its count, says so on stderr
// with what a read-write open does with them. A reading command whose open did not show records
// the file holds ends with kExitFailed even when it succeeded (runZdb applies recordsHidden()).
void reportRecordsPastCount(const engine::Database& db);
bool recordsHidden();

// The engine's failure on stderr, naming the file it concerns: the one whose open or creation
// failed (with the system's reason where there is one), else `file`, else the database the
// command opened.
//   zdb: [context: ]<path>: <engine message> (<code>)[: <system reason>]
//   zdb: cannot create <path>: <system reason> (<code>)
//   zdb: <path> is a directory
// Returns kExitFailed.
int engineFailure(int code, const std::string& context = {}, const std::string& file = {});
// The durable setting, from --sync or ZDB_SYNC=1.
void applySyncSetting(const Args& args);
// A text for a terminal line: tab, line ends and backslash as \t \n \r \\, every other control
// character as \xHH (C1 controls as \u00HH).
std::string terminalCell(std::string_view text);

// A word the shell reads back as itself (a path, a field definition): bare when it is plain,
// else in single quotes.
std::string shellWord(const std::string& word);

// A message line for stderr, in the locale's code set, with every control character but line
// end and tab as an escape (a name or a text in it may come from any file or argument).
std::string messageText(std::string_view utf8);
// "zdb: <message>" on stderr; returns kExitFailed.
int failure(const std::string& message);
// A message from one whole sentence with printf conversions in it (a sentence a translation can
// take as it is): formatText("%s: %lld values where the file has %d fields", ...).
[[gnu::format(printf, 1, 2)]] std::string formatText(const char* format, ...);
// The problem and the usage line of the command on stderr; returns kExitUsage.
int usage(const std::string& problem, const std::string& usageLine);

// Parses a whole decimal number in [min, max]; false otherwise.
bool parseNumber(const std::string& text, long long min, long long max, long long* out);

// Applies --wait (default 5000 ms) to the engine's lock wait.
bool applyWait(const Args& args, std::string* error);

}  // namespace tools
