#include "engine/paths.h"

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

std::string dataFilePath(std::string_view path) {
    return withDefaultExtension(path, "ZDB");
}

std::string auxFilePath(std::string_view dataPath) {
    return withExtension(dataPath, "ZDT");
}

std::string indexFilePath(std::string_view name, std::string_view dataPath) {
    std::string file = withDefaultExtension(name, "ZNX");
    if (lastSeparator(name) != std::string_view::npos) return file;
    size_t sep = lastSeparator(dataPath);
    if (sep == std::string_view::npos) return file;
    return std::string(dataPath.substr(0, sep + 1)) + file;
}

std::string baseName(std::string_view path) {
    size_t sep = lastSeparator(path);
    std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
    size_t dot = last.rfind('.');
    return std::string(dot == std::string_view::npos ? last : last.substr(0, dot));
}

}  // namespace engine::paths
