// The zdb commands. Each takes the parsed arguments of its command (positional[0] is the PATH)
// and returns the process exit code (zdb_session.h).
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "tools/zdb_session.h"

namespace tools {

// Checks the index files of a database (opened with password, GBK, empty for none): problems as
// lines (or a JSON value) on out; 0 when they are consistent. Supplied by the index commands when
// they are built in.
using IndexChecker =
    std::function<int(const std::string& dbPath, const std::string& password,
                      const std::vector<std::string>& indexes, std::ostream& out, bool json)>;

// The usage line of each command.
inline constexpr const char* kCheckUsage =
    "zdb check PATH [--json] [--index INDEX...] [--password P]";
inline constexpr const char* kCreateUsage = "zdb create PATH NAME:TYPE[:SIZE]... [--password P]";
inline constexpr const char* kInfoUsage = "zdb info PATH [--json] [--password P]";
inline constexpr const char* kDumpUsage =
    "zdb dump PATH [--json | --csv] [--from ROW] [--count N] [--password P]";
inline constexpr const char* kAppendUsage =
    "zdb append PATH [TEXT...] [--index INDEX...] [--password P]";
inline constexpr const char* kSetUsage =
    "zdb set PATH ROW FIELD TEXT [--index INDEX...] [--password P]";
inline constexpr const char* kDeleteUsage =
    "zdb delete PATH ROW [COUNT] [--index INDEX...] [--password P]";
inline constexpr const char* kPurgeUsage = "zdb purge PATH [--index INDEX...] [--password P]";
inline constexpr const char* kEmptyUsage = "zdb empty PATH [--index INDEX...] [--password P]";
inline constexpr const char* kImportUsage =
    "zdb import PATH FILE.csv [--header] [--index INDEX...] [--password P]";
inline constexpr const char* kExportUsage =
    "zdb export PATH --csv FILE | --sqlite FILE [--password P]";

int createCommand(const Args& args);
int infoCommand(const Args& args);
int dumpCommand(const Args& args);
int appendCommand(const Args& args);
int setCommand(const Args& args);
int deleteCommand(const Args& args);
int purgeCommand(const Args& args);
int emptyCommand(const Args& args);
int checkCommand(const Args& args, const IndexChecker& indexChecker);
int importCommand(const Args& args);
int exportCommand(const Args& args);

// The whole tool: argv[1] is the command. `index` goes to indexCommand when one is given.
int runZdb(int argc, char** argv, const std::function<int(int, char**)>& indexCommand,
           const IndexChecker& indexChecker);

}  // namespace tools
