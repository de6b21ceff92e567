// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Where the program's files are and the employee file itself. The data directory and the mapping
// of a stored file name to a host path are here; Application::prepareEmployeeFile, which makes the
// employee file at start-up, is defined beside them.
#pragma once

#include <string>

#include "engine/file.h"

namespace app {

// How long the program's opens of the register wait for the locks other openers hold: on a
// network file system another PC's writers hold the whole file for a round trip each, so an open
// beside two busy writers needs seconds, not the moment a local disk does.
inline constexpr int kOpenLockWaitMs = 15000;

// For its lifetime the engine's opens wait up to kOpenLockWaitMs for other openers' locks, under
// the wait cursor.
class OpenWait {
  public:
    OpenWait();
    ~OpenWait();
    OpenWait(const OpenWait&) = delete;
    OpenWait& operator=(const OpenWait&) = delete;

  private:
    engine::ScopedLockWait wait_;
};

// The folder (UTF-8) a file path lives in.
std::string FolderOf(const std::string& path);

// What the clerk is told (GBK) when a failure with engine code `code` on the file at `path` had a
// reason of its own: the connection to the shared folder lost, a file system without byte-range
// locks, or, for an open (`opening`), kOpenLockWaitMs of waiting in vain for another opener's
// locks. Empty when it had none of these; then the engine's message says it.
std::string FailureReason(int code, const std::string& path, bool opening);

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
