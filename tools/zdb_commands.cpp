// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The command table, the overview, and the dispatch of the words of a command line to a row.
#include "tools/zdb_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "tools/zdb_language.h"
#include "tools/zdb_suggest.h"

namespace tools {

namespace {

// Kept as a one-element vector, not a plain Option, so that withIndex can splice it in as a range.
// The check row words its own --index, because there the file is compared with the records instead
// of being kept up to date.
const std::vector<Option> kIndexOption = {
    {"index", "NAME", "keeps the index file NAME (.znx beside the file) up to date; repeat it"}};

// Takes its list by value, so the caller's braces become a private copy that can be changed and
// returned. --index comes first in the result: withIndex({kFill, kLenient}) gives index, fill,
// lenient, and withIndex({}) gives --index alone.
std::vector<Option> withIndex(std::vector<Option> options) {
    options.insert(options.begin(), kIndexOption.begin(), kIndexOption.end());
    return options;
}

// The null in second place marks a flag that takes no value; where a text such as "ID" or "NAME"
// stands there, the option needs one. commonOptionWords makes the same distinction when it counts
// an option's words.
const Option kLenient = {"lenient", nullptr,
                         "converts the way the windows do instead of refusing inexact texts, and "
                         "names each value it changed"};
const Option kId = {"id", "ID",
                    "the record whose RecordId (the id column of dump, which never changes) is ID"};
const Option kEncoding = {"encoding", "NAME",
                          "the CSV file's encoding: utf-8 (default), gbk, gb18030"};
// The rows that offer this one, dump, import and export, also offer kTsv, which is a short way to
// ask for tabs. A row that gains one should gain the other, since the help text of kTsv refers to
// --delimiter.
const Option kDelimiter = {"delimiter", "C",
                           "separates the CSV fields by C (; or |, say; tab for tabs) instead "
                           "of commas"};
const Option kTsv = {"tsv", nullptr, "separates the fields by tabs (--delimiter tab)"};
// Shares the name "threads" with kKeyThreads and with the entry written out in the import row;
// only the help text differs. A row must hold just one of them, or its option list would name
// --threads twice.
const Option kThreads = {"threads", "N",
                         "formats CSV and JSON on N threads (default: the cores it may use; "
                         "the output is the same)"};
const Option kKeyThreads = {"threads", "N",
                            "makes and sorts the keys on N threads (default: the cores it may "
                            "use; the index is the same)"};
const Option kFill = {"fill", nullptr,
                      "leaves the fields a row has no value for empty instead of refusing it"};

// PATH first as in every command; "INDEX --db PATH", the older order, is still understood.
const Option kDb = {"db", "PATH", "the database (the older way to name it: INDEX --db PATH)"};
// Both commands that fill an index from the records, index create and index rebuild, list this
// option, so its limits and default are worded once for the two.
const Option kSortMemory = {"sort-memory", "MIB",
                            "memory for sorting the keys, 1 to 4096 MiB (64 unless given); "
                            "more keys are sorted in runs on disk"};

}  // namespace

// The rows are built on the first call and live until the program ends, so pointers to them, as
// subcommands and namedRow return, stay valid. The first call must come after this file's
// constants are initialised, since the rows copy them: do not call it from another file's static
// initialiser. A row's name carries its place in the tree: "index create" lies below "index". A
// null function makes a row a group, and the last member hides it. Lists of commands follow the
// order here.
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
          "values as JSON or CSV. Other programs may write beside it: a record kept in the file "
          "meanwhile comes once, in file order; one added, removed or changed meanwhile may come "
          "or not, or as before or after the change.",
          {{"json", nullptr,
            "prints JSON with the exact values (\"values\") and the texts the list window shows "
            "(\"cells\")"},
           {"jsonl", nullptr, "prints the same records as JSON Lines, one object a line"},
           {"no-cells", nullptr, "leaves the cells out of the JSON records"},
           {"csv", nullptr, "prints CSV with the exact values"},
           kDelimiter,
           kTsv,
           {"from", "ROW", "starts at that row (from 1)"},
           {"count", "N", "prints at most N records"},
           {"where", "FIELD<OP>VALUE",
            "only the records whose field compares so with VALUE: = != < <= > >=; repeat it "
            "for more conditions, all of which hold"},
           kEncoding,
           kThreads},
          "CSV starts with the columns row, id and deleted, named #row, #id and #deleted when "
          "the file has a field of one of those names. Floats and doubles are JSON numbers "
          "with a fraction or an exponent (3.0, -0.0); inf, -inf and nan are the strings "
          "\"inf\", \"-inf\" and \"nan\", which import --json reads back."},
         dumpCommand},
        {{"find",
          kFindUsage,
          "Prints the records the index INDEX lists under a key, as dump does, in key order: "
          "one text for each leading key part, read as the field reads it and compared as the "
          "index compares (its letter case, spaces and Chinese order rules). Refuses an index "
          "the register may have changed without.",
          {{"prefix", nullptr, "the last KEY is the start of a text key part"},
           {"from", "KEY", "the lowest key of a range (repeat it for more key parts)"},
           {"to", "KEY", "the highest key of a range (repeat it for more key parts)"},
           {"json", nullptr, "prints JSON with the exact values"},
           {"csv", nullptr, "prints CSV with the exact values"},
           {"count", "N", "prints at most N records"},
           kEncoding}},
         findCommand},
        {{"append", kAppendUsage,
          "Adds one record with the given field texts, one for each field in field order, and "
          "prints its row.",
          withIndex({kFill, kLenient})},
         appendCommand},
        {{"set", kSetUsage,
          "Changes one field (by name or number) of one record, named by its row or its "
          "RecordId.",
          withIndex({kLenient, kId})},
         setCommand},
        {{"delete", kDeleteUsage,
          "Removes COUNT records (default 1) from ROW, or the records named by --id; the "
          "records after them move up.",
          withIndex({kId})},
         deleteCommand},
        {{"purge", kPurgeUsage,
          "Removes the records marked as deleted for good and prints how many went.",
          withIndex({})},
         purgeCommand},
        {{"empty", kEmptyUsage, "Removes every record, deleted or not, and frees their memos.",
          withIndex({})},
         emptyCommand},
        {{"check",
          kCheckUsage,
          "Verifies the file, its auxiliary file and the named indexes without changing them; "
          "exit 1 when something is wrong.",
          {{"index", "NAME",
            "also checks the index file NAME (.znx beside the file) against the records; "
            "repeat it"},
           {"json", nullptr, "prints the findings as JSON"}}},
         checkCommand},
        {{"import", kImportUsage,
          "Appends the rows of a CSV or JSON file (- for standard input): every row or, on any "
          "problem, none; the problems are listed (the first 20, then how many more).",
          withIndex({{"header", nullptr, "the first row is a header: skip it"},
                     {"no-header", nullptr, "the first row is data even when it names the fields"},
                     kDelimiter,
                     kTsv,
                     kEncoding,
                     {"json", nullptr,
                      "reads JSON: what dump --json writes, or an array of objects keyed by "
                      "field name"},
                     {"jsonl", nullptr, "reads JSON Lines: one such object a line"},
                     kFill,
                     kLenient,
                     {"threads", "N",
                      "reads and checks the rows of a CSV file on N threads (default: the cores "
                      "it may use; the records are the same)"}})},
         importCommand},
        {{"export",
          kExportUsage,
          "Writes the records that are not marked deleted to a CSV file (- for standard "
          "output) or to a new SQLite file. Other programs may write beside it, as beside dump.",
          {{"csv", "FILE", "writes CSV with the exact values"},
           {"sqlite", "FILE",
            "writes an SQLite database with typed columns (date-times as ISO 8601 texts)"},
           kDelimiter,
           kTsv,
           kEncoding,
           kThreads,
           {"with-deleted", nullptr, "writes the records marked deleted too"},
           {"force", nullptr,
            "replaces FILE when it exists (once the new one is complete; it stays as it was "
            "on a failure)"}}},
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
           kKeyThreads,
           kDb}},
         indexCreateCommand},
        {{"index rebuild",
          kIndexRebuildUsage,
          "Fills INDEX anew from the records, in place and with the definition its header "
          "holds: also an index that no longer opens after a failed write.",
          {kSortMemory, kKeyThreads, kDb}},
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

// Finds the rows exactly one level below the given one. For "index" the prefix is "index ", which
// "index create" starts with, while "index" itself and "info" do not. Hidden rows are included,
// because runCommand has to reach them; callers that print, suggest or look up help names leave
// them out themselves.
std::vector<const Command*> subcommands(const Command& command) {
    const std::string prefix = std::string(command.syntax.name) + " ";
    std::vector<const Command*> rows;
    for (const Command& row : commandTable()) {
        const std::string name = row.syntax.name;
        // The rfind with position 0 can match only at the start, so it is a plain test for the
        // prefix. The second test looks for a further space after the prefix and so drops rows two
        // or more levels down.
        if (name.rfind(prefix, 0) == 0 && name.find(' ', prefix.size()) == std::string::npos)
            rows.push_back(&row);
    }
    return rows;
}

// The last word of a row's name, the one typed at its own level: "create" for "index create",
// "--child" for "doctor --child", and the whole name where there is no space. The result points
// into the row's name and is not to be freed.
const char* commandWord(const Command& row) {
    const char* space = std::strrchr(row.syntax.name, ' ');
    return space ? space + 1 : row.syntax.name;
}

namespace {

// A command of its own, not one below another.
bool topLevel(const Command& row) {
    // A name with a space never passes, so "index create" given as one quoted argument matches no
    // command; the words have to come separately. Both the dispatch and the lists use this test.
    return !row.hidden && std::strchr(row.syntax.name, ' ') == nullptr;
}

// A command's line in a list of commands.
void printLine(const Command& row, const char* word, FILE* out) {
    // The 11 is the column where the text starts: two spaces, a name padded to 8 and one space.
    // Change the padding and both numbers must change with it. A word longer than 8 characters
    // pushes its first line to the right. The short overview text is preferred, and the row's
    // summary serves where there is none.
    std::fprintf(out, "  %-8s %s\n", word,
                 wrapped(tr(row.overview ? row.overview : row.syntax.summary), 11, 11).c_str());
}

// Takes only the stream, so that runZdb can hand it to printForTerminal as it is.
void printOverview(FILE* out) {
    std::fprintf(out,
                 "%s zdb COMMAND PATH [ARGUMENT...] [OPTION...]\n"
                 "       zdb help COMMAND | zdb COMMAND --help | zdb --help | zdb --version\n\n"
                 "%s\n\n%s\n",
                 tr("usage:"),
                 wrapped(tr("Reads and changes the employee register's database files: PATH.zdb, "
                            "with its memos in PATH.zdt and its indexes in NAME.znx beside it."),
                         0, 0)
                     .c_str(),
                 tr("Commands:"));
    // The list comes from the table, so a new top-level row appears here without further work,
    // while rows below a group show only in that group's help.
    for (const Command& row : commandTable())
        if (topLevel(row)) printLine(row, row.syntax.name, out);
    std::fprintf(out, "\n%s\n", tr("Common options:"));
    // The same kCommonOptions that commonOptionWords recognises before a command. --help and
    // --version are written out after it, since runZdb compares those words itself.
    printOptions(kCommonOptions, out);
    std::fprintf(out, "  %-22s %s\n  %-22s %s\n", "-h, --help",
                 tr("shows this help, or a command's"), "--version", tr("shows the version"));
    // Each paragraph one literal, in parentheses so that no one reads the lines as elements.
    const char* paragraphs[] = {
        ("Rows are numbered from 1 as the list window shows them. Arguments and the terminal are "
         "in the locale's encoding, CSV files in UTF-8 unless --encoding names another. Options "
         "may stand anywhere, as --name VALUE or --name=VALUE, the common ones before the "
         "command too; an argument starting with a single - is a text (-5), and -- ends the "
         "options."),
        ("Plain dump shows the values as the list window does; --json, --csv and export write "
         "exact values that import reads back to the same bytes. append, set and import refuse "
         "a text that does not fit its field exactly (not a number, out of range, no such date, "
         "too long, a character GBK lacks) and write nothing; with --lenient they convert it as "
         "the windows do and name each value they changed. A row or an append needs one value "
         "for each field (--fill leaves the missing ones empty); an import that refuses lists "
         "every problem. export leaves out the records marked deleted unless --with-deleted."),
        ("Exit status: 0 done; 1 a failure (the message names the file and the reason), for "
         "check a problem found, or for a reading command records the file holds past its count "
         "that it did not show (it says so, and that a changing command repairs the file); 2 "
         "bad usage."),
    };
    // Each paragraph goes to tr whole and is wrapped afterwards, so a translation has to match the
    // entire literal and may break its lines elsewhere.
    for (const char* p : paragraphs)
        std::fprintf(out, "\n%s\n", wrapped(tr(p), 0, 0).c_str());
}

// The help of a group: its usage and summary, and its commands.
void printGroupHelp(const Command& group, FILE* out) {
    std::fprintf(out, "%s %s\n\n%s\n\n%s\n", tr("usage:"), group.syntax.usage,
                 tr(group.syntax.summary), tr("Commands:"));
    // Prints the last word alone ("create"), as the usage line above already shows the group's
    // name.
    for (const Command* row : subcommands(group))
        if (!row->hidden) printLine(*row, commandWord(*row), out);
    std::fprintf(
        out, "\n%s\n",
        formatText(tr("zdb %s COMMAND --help shows a command's options."), group.syntax.name)
            .c_str());
}

// Runs the row with the words argv[first..argc): a row below it when the next word names one, a
// group's help or the problem with its words, else the row's function with the parsed arguments.
int runCommand(const Command& row, int argc, char** argv, int first) {
    // An empty argument and a missing one both give "" here, so the tests below ask first < argc
    // or first >= argc and not whether next is empty.
    const std::string next = first < argc ? argv[first] : "";
    // Words that name a row below are tried before anything is parsed as an option, so "doctor
    // --child" reaches its hidden row and --child is never offered to doctor's own options. Each
    // step down uses up one word: "zdb index create f" enters with first at 2, matches create, and
    // runs that row with first at 3, where f stands.
    if (first < argc)
        for (const Command* sub : subcommands(row))
            if (next == commandWord(*sub)) return runCommand(*sub, argc, argv, first + 1);
    Args args;
    // A hidden row gets its words as they are, all as positional arguments: nothing starting with
    // -- is read as an option and --help has no meaning. This comes before the test for a missing
    // function, so a hidden row must have one.
    if (row.hidden) {
        args.positional.assign(argv + first, argv + argc);
        return row.run(args);
    }
    // A group has nothing to run, so each path in this block returns; falling through would call
    // an empty function at the end.
    if (!row.run) {
        const std::string name = row.syntax.name;
        if (first >= argc)
            return usage(
                formatText(tr("an %1$s command is needed (zdb %1$s --help)"), (name).c_str()),
                row.syntax.usage);
        // Handled here because a group never gets as far as parseCommand. The status is
        // provisional: runZdb passes it to finishOutput, which turns it into a failure if the help
        // could not be written.
        if (next == "--help" || next == "-h") {
            printForTerminal(stdout, [&](FILE* f) { printGroupHelp(row, f); });
            return kExitOk;
        }
        // Only visible words are collected, so a suggestion never gives away a hidden row.
        std::vector<std::string> known;
        for (const Command* sub : subcommands(row))
            if (!sub->hidden) known.push_back(commandWord(*sub));
        return usage(formatText(tr("unknown %1$s command %2$s%3$s (zdb %1$s --help)"), name.c_str(),
                                next.c_str(), didYouMean(next, known).c_str()),
                     row.syntax.usage);
    }
    // A result of 0 or more is a finished exit status and the command must not run; a negative one
    // means the arguments are in args and the command goes ahead.
    int parsed = parseCommand(row.syntax, argc, argv, first, &args);
    if (parsed >= 0) return parsed;
    return row.run(args);
}

// Standard output is checked once at the end, so a command whose output was lost (a full disk,
// a closed pipe) never reports success.
int finishOutput(int code) {
    // stdout first: flushing cout flushes it too and would leave no errno behind.
    const int e = std::fflush(stdout) != 0 ? errno : helpWriteError();
    // Text may have been written through either cout or stdio, so both are flushed before judging
    // whether output was lost.
    std::cout.flush();
    // Three signs are joined because each can catch what the others miss. The error flag of stdout
    // stays set after a failed write, even when the last flush had nothing left to do and
    // succeeded, and cout keeps a state of its own. In those cases e is 0 and the message below
    // falls back to "a write failed".
    const bool lost = e != 0 || std::ferror(stdout) || !std::cout;
    if (!lost) return code;
    // A command that failed has said why already.
    if (code == kExitOk)
        std::fprintf(stderr, "zdb: %s: %s\n", tr("cannot write the output"),
                     e ? systemMessage(e).c_str() : tr("a write failed"));
    // Lost output only turns success into failure. Any other status is kept, so a bad-usage or
    // failure code from the command still reaches the shell unchanged.
    return code == kExitOk ? kExitFailed : code;
}

}  // namespace

namespace {

// The candidates for "did you mean" after an unknown command. "help" is added by hand because
// runZdb handles it without a row in the table.
std::vector<std::string> topLevelNames() {
    std::vector<std::string> names = {"help"};
    for (const Command& row : commandTable())
        if (topLevel(row)) names.push_back(row.syntax.name);
    return names;
}

// The row a command line's words name ("index create"), and how many words that took; nullptr
// when the first word names no command.
const Command* namedRow(const std::vector<char*>& words, size_t first, size_t* used) {
    // The first word has to name a top-level row; otherwise the result stays null, used becomes 0
    // and the loop below does not start.
    const Command* found = nullptr;
    for (const Command& row : commandTable())
        if (topLevel(row) && first < words.size() && words[first] &&
            std::strcmp(words[first], row.syntax.name) == 0)
            found = &row;
    *used = found ? 1 : 0;
    // Goes down one level for each further word that names a visible row. With the words zdb,
    // index, create, f and first at 1, index sets used to 1, create raises it to 2, and f names
    // nothing below, so the result is the "index create" row. Stopping at an unknown word is no
    // error here: it is simply the command's first argument.
    while (found && first + *used < words.size() && words[first + *used]) {
        const Command* deeper = nullptr;
        for (const Command* sub : subcommands(*found))
            if (!sub->hidden && std::strcmp(words[first + *used], commandWord(*sub)) == 0)
                deeper = sub;
        if (!deeper) break;
        found = deeper;
        ++*used;
    }
    return found;
}

// Whether an argument is one of the common options (--wait 5, --wait=5, --sync ...), and how many
// arguments it takes (0 when it is none).
int commonOptionWords(const char* arg, const char* next) {
    // Short forms with a single dash are never common options, so -h before a command ends the run
    // of leading options.
    if (std::strncmp(arg, "--", 2) != 0) return 0;
    const std::string given = arg + 2;
    // Without a "=", find gives npos and substr keeps the whole text; "--wait=5" is cut down to
    // "wait".
    const std::string name = given.substr(0, given.find('='));
    // A value is looked for in the next argument only when the option takes one and has no "=".
    // "--wait 5" counts 2 and "--wait=5" counts 1. With no next argument the count is 1, which
    // keeps the range that runZdb copies inside its vector.
    for (const Option& o : kCommonOptions)
        if (name == o.name)
            return o.value && given.find('=') == std::string::npos ? (next ? 2 : 1) : 1;
    return 0;
}

}  // namespace

// Works in a fixed order: leading common options are moved, then help and version are answered,
// then the table is searched. Only pointers are copied and reordered; the argument texts stay the
// caller's and must outlive the call.
int runZdb(int argc, char** argv) {
    // Common options before the command ("zdb --wait 0 dump f") go after its words, where the
    // command's own parsing takes them.
    std::vector<char*> words(argv, argv + argc);
    std::vector<char*> leading;
    size_t at = 1;
    while (at < words.size()) {
        // The count is 0, 1 or 2. The first word that is not a common option ends the search, so
        // options after the command stay where they are.
        const int n = commonOptionWords(words[at], at + 1 < words.size() ? words[at + 1] : nullptr);
        if (n == 0) break;
        leading.insert(leading.end(), words.begin() + static_cast<long>(at),
                       words.begin() + static_cast<long>(at) + n);
        at += static_cast<size_t>(n);
    }
    // Traced with "zdb --wait 0 index create f": leading holds --wait and 0, at is 3 and used is
    // 2, so the words become zdb index create --wait 0 f. The options go after both command words
    // because runCommand expects "create" directly behind "index".
    if (!leading.empty()) {
        std::vector<char*> moved = {words[0]};
        size_t used = 0;
        if (at < words.size()) namedRow(words, at, &used);
        // A word that names no row still goes to the front, so the checks below judge it as the
        // command. That is how "zdb --wait 0 --version" prints the version.
        if (used == 0 && at < words.size()) used = 1;
        moved.insert(moved.end(), words.begin() + static_cast<long>(at),
                     words.begin() + static_cast<long>(at + used));
        moved.insert(moved.end(), leading.begin(), leading.end());
        moved.insert(moved.end(), words.begin() + static_cast<long>(at + used), words.end());
        words = std::move(moved);
        argc = static_cast<int>(words.size());
        // argv now points into words, which lives until this function returns. The vector holds no
        // closing null pointer, so code further down must stop at argc and never read argv[argc].
        argv = words.data();
    }
    // Also guards the read of argv[1] just below.
    if (argc < 2) return usage(tr("a command is needed (zdb --help)"), kToolUsage);
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        if (argc > 2) {
            // "zdb help index create" and "zdb --help dump" are "zdb index create --help".
            std::vector<char*> again(argv, argv + argc);
            // Drops the help word, so the command's words start at index 1 as on an ordinary
            // command line.
            again.erase(again.begin() + 1);
            size_t used = 0;
            const Command* row = namedRow(again, 1, &used);
            if (!row)
                return usage(formatText(tr("unknown command %s%s (zdb --help lists them)"), argv[2],
                                        didYouMean(argv[2], topLevelNames()).c_str()),
                             kToolUsage);
            // Cuts off what follows the command's name, so "zdb help dump f" becomes "zdb dump
            // --help" and the f plays no part.
            again.resize(1 + used);
            // A writable array, because argv holds char* and a string literal does not convert to
            // that.
            static char help[] = "--help";
            again.push_back(help);
            // Goes one level deep at most: the first word now names a row of the table, and no row
            // is called help. The inner call also checks the output.
            return runZdb(static_cast<int>(again.size()), again.data());
        }
        printForTerminal(stdout, printOverview);
        return finishOutput(kExitOk);
    }
    if (command == "--version" || command == "-V") {
        std::printf("zdb %s\n", kZdbVersion);
        return finishOutput(kExitOk);
    }
    for (const Command& row : commandTable())
        if (topLevel(row) && command == row.syntax.name) {
            // Words 0 and 1 are the program and the command, so the command's own words start at
            // 2.
            int code = runCommand(row, argc, argv, 2);
            // A reader that showed fewer records than the file holds did not do all it was asked.
            if (code == kExitOk && recordsHidden()) code = kExitFailed;
            return finishOutput(code);
        }
    // Reached by a misspelt common option before the command, for instance. It gets its own
    // message, since comparing it with command names would suggest nothing useful; a word with a
    // single dash goes on to the message below.
    if (command.rfind("--", 0) == 0)
        return usage(
            formatText(tr("unknown option %s before the command (zdb --help)"), command.c_str()),
            kToolUsage);
    return usage(formatText(tr("unknown command %s%s (zdb --help lists them)"), command.c_str(),
                            didYouMean(command, topLevelNames()).c_str()),
                 kToolUsage);
}

}  // namespace tools
