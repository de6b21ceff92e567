// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Names of the files of a database file set. Paths are host (UTF-8) paths; "\" and "/" both
// separate directories, so a path written the Windows way keeps its meaning.
//
//   data file   the given path; ".ZDB" appended when its last component has no ".", "ZDB" when
//               it ends in "."; a path with an extension is used unchanged
//   aux file    the data file's path with its extension replaced by "ZDT"
//   index file  the given name with the ZDB rule for "ZNX"; a name without a directory is taken
//               from the data file's directory
//
// On a disk that tells letter cases apart, the extension a side file is given takes the letter
// case of the data file's extension (x.zdb: x.zdt and i.znx; X.ZDB: X.ZDT and I.ZNX), and an
// existing file whose extension differs only in case is found instead (x.ZDT beside x.zdb). So
// these functions look at the disk: a name they make is the existing file's when there is one.
#pragma once

#include <string>
#include <string_view>

namespace engine::paths {

// Position of the last directory separator, or npos.
size_t lastSeparator(std::string_view path);
// Position of the extension's "." in the last component, or npos.
size_t extensionDot(std::string_view path);

// Appends "." + ext when the last component has no ".", ext alone when the path ends in ".".
std::string withDefaultExtension(std::string_view path, std::string_view ext);
// Replaces the extension (or appends one) with ext.
std::string withExtension(std::string_view path, std::string_view ext);

// ext ("ZDT") in the letter case of model ("zdb"), letter by letter; the last letter of the
// model rules past its end.
std::string extensionLike(std::string_view model, std::string_view ext);

// The path itself when it exists, else an existing file that differs from it only in the letter
// case of its extension, else the path. Only "/" separates directories on this system.
std::string anyCaseOfExtension(const std::string& path);

std::string dataFilePath(std::string_view path);
std::string auxFilePath(std::string_view dataPath);
std::string indexFilePath(std::string_view name, std::string_view dataPath);
// The last component without its extension.
std::string baseName(std::string_view path);

}  // namespace engine::paths
