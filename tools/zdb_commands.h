// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The zdb commands and the one table that names them. Each command is a row of the table (its
// syntax, options and help) and a function that takes the parsed arguments of the command
// (positional[0] is the PATH) and returns the process exit code (zdb_session.h). Adding a command
// is adding both.
#pragma once

#include <vector>

#include "tools/zdb_session.h"

namespace tools {

// The usage line of each command: zdb COMMAND PATH ... for every one of them; the options every
// command takes (--password, --password-file, --wait) are in each command's --help.
inline constexpr const char* kToolUsage = "zdb COMMAND PATH [ARGUMENT...] [OPTION...]";
inline constexpr const char* kCheckUsage = "zdb check PATH [--json] [--index NAME]...";
inline constexpr const char* kCreateUsage = "zdb create PATH NAME:TYPE[:SIZE]...";
inline constexpr const char* kInfoUsage = "zdb info PATH [--json]";
inline constexpr const char* kDumpUsage =
    "zdb dump PATH [--json | --jsonl | --csv] [--no-cells] [--delimiter C | --tsv] "
    "[--encoding NAME] [--from ROW] [--count N] [--where FIELD<OP>VALUE]... [--threads N]";
inline constexpr const char* kAppendUsage =
    "zdb append PATH TEXT... [--fill] [--lenient] [--index NAME]...";
inline constexpr const char* kSetUsage =
    "zdb set PATH ROW|--id ID FIELD TEXT [--lenient] [--index NAME]...";
inline constexpr const char* kDeleteUsage =
    "zdb delete PATH ROW [COUNT] | --id ID... [--index NAME]...";
inline constexpr const char* kPurgeUsage = "zdb purge PATH [--index NAME]...";
inline constexpr const char* kEmptyUsage = "zdb empty PATH [--index NAME]...";
inline constexpr const char* kImportUsage =
    "zdb import PATH FILE.csv|- [--header | --no-header] [--delimiter C | --tsv] "
    "[--encoding NAME] [--json | --jsonl] [--fill] [--lenient] [--threads N] [--index NAME]...";
inline constexpr const char* kExportUsage =
    "zdb export PATH --csv FILE|- [--delimiter C | --tsv] [--encoding NAME] [--threads N] | "
    "--sqlite FILE [--with-deleted] [--force]";
inline constexpr const char* kFindUsage =
    "zdb find PATH INDEX KEY... [--prefix] | --from KEY... --to KEY... [--json | --csv "
    "[--encoding NAME]] [--count N]";
inline constexpr const char* kSchemaUsage = "zdb schema PATH";
inline constexpr const char* kIndexUsage = "zdb index create|dump|rebuild PATH INDEX ...";
inline constexpr const char* kIndexCreateUsage =
    "zdb index create PATH INDEX --key FIELD[,FIELD...] [--ignore-case] [--ignore-spaces] "
    "[--chinese-order 0|1|2] [--node-size N] [--sort-memory MIB] [--threads N]";
inline constexpr const char* kIndexDumpUsage = "zdb index dump PATH INDEX [--json]";
inline constexpr const char* kIndexRebuildUsage =
    "zdb index rebuild PATH INDEX [--sort-memory MIB] [--threads N]";
inline constexpr const char* kDoctorUsage = "zdb doctor PATH [--via DIR]";

#ifndef ZR_VERSION
#define ZR_VERSION "0"
#endif
inline constexpr const char* kZdbVersion = ZR_VERSION;

// One row of the command table: a command ("dump") or a subcommand ("index create"), named by
// the words that call it. A group ("index") has no function of its own: its subcommands are the
// rows named by its name and one word more, and its help lists them.
struct Command {
    CommandSyntax syntax;
    int (*run)(const Args& args) = nullptr;
    // The command's line in the overview (zdb --help) when it is not the summary.
    const char* overview = nullptr;
    // A mode of the program for its own use (the doctor's helper processes): listed nowhere, and
    // its words reach run as they are, as positional arguments.
    bool hidden = false;
};

// Every command and subcommand, in the order the help lists them.
const std::vector<Command>& commandTable();
// The rows one word below `command` in the table ("index create" below "index"), hidden ones
// too.
std::vector<const Command*> subcommands(const Command& command);
// The word that calls a row after the words of the rows above it: "create" for "index create".
const char* commandWord(const Command& row);

// The records of one file (zdb_records.cpp).
int createCommand(const Args& args);
int infoCommand(const Args& args);
int dumpCommand(const Args& args);
int appendCommand(const Args& args);
int setCommand(const Args& args);
int deleteCommand(const Args& args);
int purgeCommand(const Args& args);
int emptyCommand(const Args& args);
int schemaCommand(const Args& args);
// The records an index lists under a key (zdb_find.cpp).
int findCommand(const Args& args);
// zdb_check.cpp, zdb_import.cpp, zdb_export.cpp.
int checkCommand(const Args& args);
int importCommand(const Args& args);
int exportCommand(const Args& args);
// The index files (zdb_index.cpp). PATH INDEX, or INDEX --db PATH as older scripts write it.
int indexCreateCommand(const Args& args);
int indexRebuildCommand(const Args& args);
int indexDumpCommand(const Args& args);
// The file system's self-test (zdb_doctor.cpp), and its helper processes (doctor --child ROLE
// FILE).
int doctorCommand(const Args& args);
int doctorHelperCommand(const Args& args);

// The whole tool: argv[1] is the command.
int runZdb(int argc, char** argv);

}  // namespace tools
