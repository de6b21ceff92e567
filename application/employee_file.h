// Where the program's files are and the employee file itself. The data directory and the mapping
// of a stored file name to a host path are here; Application::prepareEmployeeFile, which makes the
// employee file at start-up, is defined beside them.
#pragma once

#include <string>

namespace app {

// The directory the program keeps its files in: the program's own directory when it is writable,
// else the user's application-data location, made when it does not exist.
std::string ChooseDataDirectory(const std::string& programDirectory);

// The host path to open for a stored file name (GBK). A drive-letter or network path cannot exist
// here, so it names the file of the same name in dataDirectory ("." when empty); any other name is
// the name itself in UTF-8.
std::string HostFileName(const std::string& gbkFileName, const std::string& dataDirectory);

}  // namespace app
