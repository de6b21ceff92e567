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

// The usage line of each command: zdb COMMAND PATH ... for every one of them; the options every
// command takes (--password, --password-file, --wait) are in each command's --help.
inline constexpr const char* kToolUsage = "zdb COMMAND PATH [ARGUMENT...] [OPTION...]";
inline constexpr const char* kCheckUsage = "zdb check PATH [--json] [--index NAME]...";
inline constexpr const char* kCreateUsage = "zdb create PATH NAME:TYPE[:SIZE]...";
inline constexpr const char* kInfoUsage = "zdb info PATH [--json]";
inline constexpr const char* kDumpUsage =
    "zdb dump PATH [--json | --csv [--encoding NAME]] [--from ROW] [--count N]";
inline constexpr const char* kAppendUsage =
    "zdb append PATH [TEXT...] [--lenient] [--index NAME]...";
inline constexpr const char* kSetUsage =
    "zdb set PATH ROW FIELD TEXT [--lenient] [--index NAME]...";
inline constexpr const char* kDeleteUsage = "zdb delete PATH ROW [COUNT] [--index NAME]...";
inline constexpr const char* kPurgeUsage = "zdb purge PATH [--index NAME]...";
inline constexpr const char* kEmptyUsage = "zdb empty PATH [--index NAME]...";
inline constexpr const char* kImportUsage =
    "zdb import PATH FILE.csv|- [--header | --no-header] [--lenient] [--encoding NAME] "
    "[--index NAME]...";
inline constexpr const char* kExportUsage =
    "zdb export PATH --csv FILE|- [--encoding NAME] | --sqlite FILE";
inline constexpr const char* kSchemaUsage = "zdb schema PATH";

#ifndef ZR_VERSION
#define ZR_VERSION "0"
#endif
inline constexpr const char* kZdbVersion = ZR_VERSION;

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
int schemaCommand(const Args& args);

// The whole tool: argv[1] is the command. `index` goes to indexCommand when one is given.
int runZdb(int argc, char** argv, const std::function<int(int, char**)>& indexCommand,
           const IndexChecker& indexChecker);

}  // namespace tools
