// The command table, the overview, and the dispatch of the words of a command line to a row.
#include "tools/zdb_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace tools {

namespace {

const std::vector<Option> kIndexOption = {
    {"index", "NAME", "keeps the index file NAME (.znx beside the file) up to date; repeat it"}};

std::vector<Option> withIndex(std::vector<Option> options) {
    options.insert(options.begin(), kIndexOption.begin(), kIndexOption.end());
    return options;
}

const Option kLenient = {"lenient", nullptr,
                         "converts the way the windows do instead of refusing inexact texts"};
const Option kEncoding = {"encoding", "NAME",
                          "the CSV file's encoding: utf-8 (default), gbk, gb18030"};

// PATH first as in every command; "INDEX --db PATH", the older order, is still understood.
const Option kDb = {"db", "PATH", "the database (the older way to name it: INDEX --db PATH)"};
const Option kSortMemory = {"sort-memory", "MIB",
                            "memory for sorting the keys, 1 to 4096 MiB (64 unless given); "
                            "more keys are sorted in runs on disk"};

}  // namespace

const std::vector<Command>& commandTable() {
    static const std::vector<Command> rows = {
        {{"create",
          kCreateUsage,
          "Makes a new, empty database file with the given fields (and its .zdt file when a memo "
          "or byte-set field needs one).",
          {},
          "TYPE is byte short int long float double bool datetime u32 text memo byteset; a text "
          "field takes its size in bytes (GBK: two for a Chinese character)."},
         createCommand},
        {{"info",
          kInfoUsage,
          "Shows the file's header, its fields and its auxiliary file.",
          {{"json", nullptr, "prints one JSON object"}}},
         infoCommand},
        {{"dump",
          kDumpUsage,
          "Prints the records, deleted ones too: as the list window shows them, or with exact "
          "values as JSON or CSV.",
          {{"json", nullptr, "prints JSON with the exact values"},
           {"csv", nullptr, "prints CSV with the exact values"},
           {"from", "ROW", "starts at that row (from 1)"},
           {"count", "N", "prints at most N records"},
           kEncoding}},
         dumpCommand},
        {{"append", kAppendUsage,
          "Adds one record with the given field texts, in field order, and prints its row.",
          withIndex({kLenient})},
         appendCommand},
        {{"set", kSetUsage, "Changes one field (by name or number) of one record.",
          withIndex({kLenient})},
         setCommand},
        {{"delete", kDeleteUsage,
          "Removes COUNT records (default 1) from ROW; the records after them move up.",
          withIndex({})},
         deleteCommand},
        {{"purge", kPurgeUsage,
          "Removes the records marked as deleted for good and prints how many went.",
          withIndex({})},
         purgeCommand},
        {{"empty", kEmptyUsage, "Removes every record, deleted or not, and frees their memos.",
          withIndex({})},
         emptyCommand},
        {{"check", kCheckUsage,
          "Verifies the file, its auxiliary file and the named indexes without changing them; "
          "exit 1 when something is wrong.",
          withIndex({{"json", nullptr, "prints the findings as JSON"}})},
         checkCommand},
        {{"import", kImportUsage,
          "Appends the rows of a CSV file (- for standard input): every row or, on any problem, "
          "none.",
          withIndex({{"header", nullptr, "the first row is a header: skip it"},
                     {"no-header", nullptr, "the first row is data even when it names the fields"},
                     kLenient,
                     kEncoding})},
         importCommand},
        {{"export",
          kExportUsage,
          "Writes every record to a CSV file (- for standard output) or to a new SQLite file.",
          {{"csv", "FILE", "writes CSV with the exact values"},
           {"sqlite", "FILE", "writes an SQLite database with typed columns"},
           kEncoding}},
         exportCommand},
        {{"schema",
          kSchemaUsage,
          "Prints the zdb create command that makes an empty file with the same fields.",
          {}},
         schemaCommand},
        {{"index", kIndexUsage, "The index files of a database.", {}},
         nullptr,
         "Makes, lists and rebuilds index files (zdb index --help)."},
        {{"index create",
          kIndexCreateUsage,
          "Makes the index file INDEX (.znx beside the database unless INDEX has a directory) "
          "and fills it from the records.",
          {{"key", "FIELD[,FIELD...]", "the key fields, by name, in order"},
           {"ignore-case", nullptr, "compares letters without their case"},
           {"ignore-spaces", nullptr, "leaves spaces out of the keys"},
           {"chinese-order", "0|1|2", "text order: 0 by code, 1 by reading, 2 by strokes"},
           {"node-size", "N", "bytes per tree node, 512 to 1048576"},
           {"replace", nullptr, "makes INDEX anew when it exists, also when it is damaged"},
           kSortMemory,
           kDb}},
         indexCreateCommand},
        {{"index rebuild",
          kIndexRebuildUsage,
          "Fills INDEX anew from the records, in place and with the definition its header "
          "holds: also an index that no longer opens after a failed write.",
          {kSortMemory, kDb}},
         indexRebuildCommand},
        {{"index dump",
          kIndexDumpUsage,
          "Lists the entries of INDEX in key order: the row (from 1) and the key part texts.",
          {{"json", nullptr, "prints a JSON array"}, kDb}},
         indexDumpCommand},
        {{"doctor",
          kDoctorUsage,
          "Tests the file system that PATH (a register or a directory) lives on: byte-range "
          "locks conflict between processes and are visible, a write under a lock is seen by the "
          "next reader, a file's new length is seen, and a counter kept under locks by four "
          "processes ends exact. With --via the helper processes use DIR for the same directory: "
          "a second mount of a network volume, as another machine sees it. Each failing property "
          "is named with what it means. On a network or FUSE file system it also reads the "
          "mount's options and the volume's (from a glusterd here or the mount's server), and "
          "says which it could not check; without --via it cannot judge sharing between machines "
          "there. Exit 0 when sharing is safe, 1 when it is not, 2 when one mount cannot tell. "
          "A PATH that does not exist is refused.",
          {{"via", "DIR", "the helper processes reach the same directory through DIR"}},
          nullptr,
          false},
         doctorCommand,
         "Tests whether the file system under PATH shares a register safely between processes "
         "and machines (zdb doctor --help)."},
        {{"doctor --child", kDoctorUsage, "", {}, nullptr, false},
         doctorHelperCommand,
         nullptr,
         true},
    };
    return rows;
}

std::vector<const Command*> subcommands(const Command& command) {
    const std::string prefix = std::string(command.syntax.name) + " ";
    std::vector<const Command*> rows;
    for (const Command& row : commandTable()) {
        const std::string name = row.syntax.name;
        if (name.rfind(prefix, 0) == 0 && name.find(' ', prefix.size()) == std::string::npos)
            rows.push_back(&row);
    }
    return rows;
}

const char* commandWord(const Command& row) {
    const char* space = std::strrchr(row.syntax.name, ' ');
    return space ? space + 1 : row.syntax.name;
}

namespace {

// A command of its own, not one below another.
bool topLevel(const Command& row) {
    return !row.hidden && std::strchr(row.syntax.name, ' ') == nullptr;
}

// A command's line in a list of commands.
void printLine(const Command& row, const char* word, FILE* out) {
    std::fprintf(out, "  %-8s %s\n", word,
                 wrapped(row.overview ? row.overview : row.syntax.summary, 11, 11).c_str());
}

void printOverview(FILE* out) {
    std::fprintf(out,
                 "usage: zdb COMMAND PATH [ARGUMENT...] [OPTION...]\n"
                 "       zdb COMMAND --help | zdb --help | zdb --version\n\n"
                 "Reads and changes the employee register's database files: PATH.zdb, with its\n"
                 "memos in PATH.zdt and its indexes in NAME.znx beside it.\n\nCommands:\n");
    for (const Command& row : commandTable())
        if (topLevel(row)) printLine(row, row.syntax.name, out);
    std::fprintf(out, "\nCommon options:\n");
    printOptions(kCommonOptions, out);
    std::fprintf(out, "  %-22s %s\n  %-22s %s\n", "-h, --help", "shows this help, or a command's",
                 "--version", "shows the version");
    // Each paragraph one literal, in parentheses so that no one reads the lines as elements.
    const char* paragraphs[] = {
        ("Rows are numbered from 1 as the list window shows them. Arguments and the terminal are "
         "in the locale's encoding, CSV files in UTF-8 unless --encoding names another. Options "
         "may stand anywhere, as --name VALUE or --name=VALUE; an argument starting with a "
         "single - is a text (-5), and -- ends the options."),
        ("Plain dump shows the values as the list window does; --json, --csv and export write "
         "exact values that import reads back to the same bytes. append, set and import refuse "
         "a text that does not fit its field exactly (not a number, out of range, no such date, "
         "too long, a character GBK lacks) and write nothing; with --lenient they convert it as "
         "the windows do and say how many values changed."),
        ("Exit status: 0 done; 1 a failure (the message names the file and the reason), for "
         "check a problem found, or for a reading command records the file holds past its count "
         "that it did not show (it says so, and that a changing command repairs the file); 2 "
         "bad usage."),
    };
    for (const char* p : paragraphs)
        std::fprintf(out, "\n%s\n", wrapped(p, 0, 0).c_str());
}

// The help of a group: its usage and summary, and its commands.
void printGroupHelp(const Command& group, FILE* out) {
    std::fprintf(out, "usage: %s\n\n%s\n\nCommands:\n", group.syntax.usage, group.syntax.summary);
    for (const Command* row : subcommands(group))
        if (!row->hidden) printLine(*row, commandWord(*row), out);
    std::fprintf(out, "\nzdb %s COMMAND --help shows a command's options.\n", group.syntax.name);
}

// Runs the row with the words argv[first..argc): a row below it when the next word names one, a
// group's help or the problem with its words, else the row's function with the parsed arguments.
int runCommand(const Command& row, int argc, char** argv, int first) {
    const std::string next = first < argc ? argv[first] : "";
    if (first < argc)
        for (const Command* sub : subcommands(row))
            if (next == commandWord(*sub)) return runCommand(*sub, argc, argv, first + 1);
    Args args;
    if (row.hidden) {
        args.positional.assign(argv + first, argv + argc);
        return row.run(args);
    }
    if (!row.run) {
        const std::string name = row.syntax.name;
        if (first >= argc)
            return usage("an " + name + " command is needed (zdb " + name + " --help)",
                         row.syntax.usage);
        if (next == "--help" || next == "-h") {
            printGroupHelp(row, stdout);
            return kExitOk;
        }
        return usage("unknown " + name + " command " + next + " (zdb " + name + " --help)",
                     row.syntax.usage);
    }
    int parsed = parseCommand(row.syntax, argc, argv, first, &args);
    if (parsed >= 0) return parsed;
    return row.run(args);
}

// Standard output is checked once at the end, so a command whose output was lost (a full disk,
// a closed pipe) never reports success.
int finishOutput(int code) {
    // stdout first: flushing cout flushes it too and would leave no errno behind.
    const int e = std::fflush(stdout) != 0 ? errno : 0;
    std::cout.flush();
    const bool lost = e != 0 || std::ferror(stdout) || !std::cout;
    if (!lost) return code;
    // A command that failed has said why already.
    if (code == kExitOk)
        std::fprintf(stderr, "zdb: cannot write the output: %s\n",
                     e ? std::strerror(e) : "a write failed");
    return code == kExitOk ? kExitFailed : code;
}

}  // namespace

int runZdb(int argc, char** argv) {
    if (argc < 2) return usage("a command is needed (zdb --help)", kToolUsage);
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        if (command == "help" && argc > 2) {
            // "zdb help dump" is "zdb dump --help".
            std::vector<char*> again = {argv[0], argv[2], const_cast<char*>("--help")};
            return runZdb(3, again.data());
        }
        printOverview(stdout);
        return finishOutput(kExitOk);
    }
    if (command == "--version" || command == "-V") {
        std::printf("zdb %s\n", kZdbVersion);
        return finishOutput(kExitOk);
    }
    for (const Command& row : commandTable())
        if (topLevel(row) && command == row.syntax.name) {
            int code = runCommand(row, argc, argv, 2);
            // A reader that showed fewer records than the file holds did not do all it was asked.
            if (code == kExitOk && recordsHidden()) code = kExitFailed;
            return finishOutput(code);
        }
    return usage("unknown command " + command + " (zdb --help lists them)", kToolUsage);
}

}  // namespace tools
