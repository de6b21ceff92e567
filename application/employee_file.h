// Where the program's files are and the employee file itself. The data directory and the mapping
// of a stored file name to a host path are here; Application::prepareEmployeeFile, which makes the
// employee file at start-up, is defined beside them.
#pragma once

#include <string>

namespace app {

// The directory the register lives in: the program's own directory when a 员工表.zdb already sits
// there (a portable copy), else userDirectory, made when it does not exist. An empty userDirectory
// is the user's data directory ($XDG_DATA_HOME, by default ~/.local/share) + "/staff-register": a
// build tree or a bin/ directory is no place for data a user keeps.
std::string ChooseDataDirectory(const std::string& programDirectory,
                                const std::string& userDirectory = std::string());

// The host path to open for a stored file name (GBK). A drive-letter or network path cannot exist
// here, so it names the file of the same name in dataDirectory ("." when empty); any other name is
// the name itself in UTF-8.
std::string HostFileName(const std::string& gbkFileName, const std::string& dataDirectory);

}  // namespace app
