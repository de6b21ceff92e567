// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "engine/paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "text/gbk.h"

namespace engine::paths {

// Host paths are UTF-8, in which no byte of a multi-byte character is ASCII, so separators and
// dots can be searched for byte by byte.
size_t lastSeparator(std::string_view path) {
    return path.find_last_of("\\/");
}

size_t extensionDot(std::string_view path) {
    size_t dot = path.rfind('.');
    size_t sep = lastSeparator(path);
    if (dot == std::string_view::npos) return dot;
    // A dot before the last separator belongs to a directory: in "a.b/c" the dot is at 1 and the
    // separator at 3, so there is no extension.
    if (sep != std::string_view::npos && dot < sep) return std::string_view::npos;
    return dot;
}

std::string withDefaultExtension(std::string_view path, std::string_view ext) {
    std::string out(path);
    size_t dot = extensionDot(path);
    if (dot == std::string_view::npos) {
        out += '.';
        out += ext;
    } else if (dot + 1 == path.size()) {
        out += ext;
    }
    return out;
}

std::string withExtension(std::string_view path, std::string_view ext) {
    size_t dot = extensionDot(path);
    std::string out(path.substr(0, dot == std::string_view::npos ? path.size() : dot));
    out += '.';
    out += ext;
    return out;
}

std::string extensionLike(std::string_view model, std::string_view ext) {
    std::string out(ext);
    for (size_t i = 0; i < out.size() && !model.empty(); ++i) {
        // The index stops at the model's last letter: model "Zd" turns "ZDT" into "Zdt". An empty
        // model never gets here, so size() - 1 cannot wrap, and ext stays as given.
        const unsigned char m = static_cast<unsigned char>(model[std::min(i, model.size() - 1)]);
        const unsigned char c = static_cast<unsigned char>(out[i]);
        // Anything in the model that is not a lowercase letter, a digit for instance, gives
        // uppercase.
        out[i] = static_cast<char>(std::islower(m) ? std::tolower(c) : std::toupper(c));
    }
    return out;
}

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string anyCaseOfExtension(const std::string& path) {
    // An exact match wins over other spellings and spares the directory scan.
    if (exists(path)) return path;
    const size_t dot = extensionDot(path);
    if (dot == std::string::npos) return path;
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string_view name =
        std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    // The dot's place within the name: "a/x.zdb" has its dot at 3 and its slash at 1, which gives
    // 1. extensionDot() returns only a dot after the last separator, so this cannot go below zero.
    const size_t nameDot = dot - (slash == std::string::npos ? 0 : slash + 1);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return path;
    std::string found;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view entry(e->d_name);
        // The name up to and including the dot must match byte for byte; only the extension is
        // compared without case. When several entries qualify, the first one readdir() returns is
        // taken.
        if (entry.size() == name.size() &&
            entry.substr(0, nameDot + 1) == name.substr(0, nameDot + 1) &&
            platform::gbk::equalsNoCase(entry.substr(nameDot + 1), name.substr(nameDot + 1))) {
            // The directory part is kept as the caller wrote it, so no "./" appears in front of a
            // bare name.
            found = path.substr(0, path.size() - name.size()) + std::string(entry);
            break;
        }
    }
    ::closedir(d);
    // An unmatched path comes back unchanged, so it can still name a file yet to be made.
    return found.empty() ? path : found;
}

namespace {

// The extension of the data file, which the side files copy the letter case of.
std::string_view dataExtension(std::string_view dataPath) {
    const size_t dot = extensionDot(dataPath);
    // Without an extension to copy, the uppercase default makes the side files' extensions
    // uppercase too.
    return dot == std::string_view::npos ? std::string_view("ZDB") : dataPath.substr(dot + 1);
}

}  // namespace

std::string dataFilePath(std::string_view path) {
    std::string file = withDefaultExtension(path, "ZDB");
    // withDefaultExtension() only ever appends, so an equal size means the caller gave the
    // extension, and the disk is not searched.
    return file.size() == path.size() ? file : anyCaseOfExtension(file);
}

std::string auxFilePath(std::string_view dataPath) {
    return anyCaseOfExtension(
        withExtension(dataPath, extensionLike(dataExtension(dataPath), "ZDT")));
}

std::string indexFilePath(std::string_view name, std::string_view dataPath) {
    std::string file = withDefaultExtension(name, extensionLike(dataExtension(dataPath), "ZNX"));
    // Must be taken before the directory is put in front, which also changes the size.
    const bool defaulted = file.size() != name.size();
    size_t sep = lastSeparator(dataPath);
    // With data file "r/x.zdb", the name "i" becomes "r/i.znx".
    if (lastSeparator(name) == std::string_view::npos && sep != std::string_view::npos)
        file = std::string(dataPath.substr(0, sep + 1)) + file;
    return defaulted ? anyCaseOfExtension(file) : file;
}

std::string baseName(std::string_view path) {
    size_t sep = lastSeparator(path);
    std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
    // Searching the last component alone leaves directory dots out, and only the last dot cuts:
    // "a.b/c.d.zdb" gives "c.d".
    size_t dot = last.rfind('.');
    return std::string(dot == std::string_view::npos ? last : last.substr(0, dot));
}

}  // namespace engine::paths
