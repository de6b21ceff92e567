// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The libraries depend on each other in one direction only. Each library has a folder of its own,
// and every source file belongs to the library of its folder; a library may include the headers
// of the libraries below it and nothing else, and only the libraries above the cell record may
// include Qt. The same order is checked in the CMake files' link lines, and each folder's
// CMakeLists.txt builds its one library and no other, so neither an #include, a
// target_link_libraries nor a file put in the wrong folder can bring a cycle back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Library {
    std::string name;
    std::string folder;
    std::set<std::string> below;  // every library it may use, directly or not
    bool qt = false;
};

// Bottom up, as the top-level CMakeLists.txt draws it.
const std::vector<Library>& libraries() {
    static const std::vector<Library> table = [] {
        std::vector<Library> t;
        auto add = [&t](std::string name, std::string folder, std::vector<std::string> direct,
                        bool qt) {
            std::set<std::string> below;
            for (const std::string& d : direct) {
                below.insert(d);
                for (const Library& l : t)
                    if (l.name == d) below.insert(l.below.begin(), l.below.end());
            }
            t.push_back({std::move(name), std::move(folder), std::move(below), qt});
        };
        add("zr_text", "text", {}, false);
        add("zr_engine", "engine", {"zr_text"}, false);
        add("zr_conversions", "conversions", {"zr_engine"}, false);
        add("zr_cell", "cell", {"zr_conversions"}, false);
        add("zr_binding", "binding", {"zr_cell"}, false);
        add("zr_component", "component", {"zr_binding"}, true);
        add("zr_qtedge", "qtedge", {"zr_text"}, true);
        add("zr_grid", "grid", {"zr_component", "zr_qtedge"}, true);
        add("zr_appcore", "application", {"zr_grid"}, true);
        add("zdb_tool", "tools", {"zr_conversions"}, false);
        return t;
    }();
    return table;
}

const Library* library(const std::string& name) {
    for (const Library& l : libraries())
        if (l.name == name) return &l;
    return nullptr;
}

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// The library a source path (relative to the source root, "cell/cell.h") belongs to: the one of
// its folder; empty for a path outside the libraries.
std::string libraryOf(const std::string& path) {
    const std::string folder = path.substr(0, path.find('/'));
    for (const Library& l : libraries())
        if (l.folder == folder) return l.name;
    return "";
}

// Every forbidden edge of one source file's #include lines, as "file: reason" lines.
std::vector<std::string> forbiddenIncludes(const std::string& path, std::istream& in) {
    std::vector<std::string> found;
    const std::string owner = libraryOf(path);
    const Library* from = library(owner);
    if (!from) return {path + ": belongs to no library"};
    static const std::regex include(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::smatch m;
        if (!std::regex_search(line, m, include)) continue;
        const std::string target = m[2];
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (m[1] == "<") {
            if (startsWith(target, "Q") && !from->qt)
                found.push_back(where + owner + " includes Qt (" + target + ")");
            continue;
        }
        const std::string to = libraryOf(target);
        if (to.empty()) {
            found.push_back(where + "includes " + target + ", which no library owns");
        } else if (to != owner && !from->below.count(to)) {
            found.push_back(where + owner + " includes " + target + " of " + to);
        }
    }
    return found;
}

TEST(Layering, EveryIncludeGoesDown) {
    const fs::path root = ZR_SOURCE_DIR;
    std::vector<std::string> found;
    int files = 0;
    for (const Library& l : libraries()) {
        for (const auto& entry : fs::recursive_directory_iterator(root / l.folder)) {
            const std::string ext = entry.path().extension().string();
            if (ext != ".h" && ext != ".cpp") continue;
            std::ifstream in(entry.path());
            ASSERT_TRUE(in) << entry.path();
            const std::string rel = fs::relative(entry.path(), root).generic_string();
            for (std::string& f : forbiddenIncludes(rel, in))
                found.push_back(std::move(f));
            ++files;
        }
    }
    EXPECT_GT(files, 50);
    std::string all;
    for (const std::string& f : found)
        all += f + "\n";
    EXPECT_TRUE(found.empty()) << all;
}

// The checker itself: each kind of forbidden edge is caught, and the allowed ones pass.
TEST(Layering, ForbiddenEdgesAreCaught) {
    struct Case {
        const char* file;
        const char* line;
        bool forbidden;
    } cases[] = {
        {"engine/records.cpp", "#include <QString>", true},
        {"binding/provider.cpp", "#include <QWidget>", true},
        {"cell/cell.cpp", "#include <QImage>", true},
        {"grid/grid.cpp", "#include <QImage>", false},
        {"engine/records.cpp", "#include \"conversions/conversions.h\"", true},
        {"engine/file.h", "#include \"qtedge/qt_text.h\"", true},
        {"text/text.cpp", "#include \"engine/database.h\"", true},
        {"conversions/conversions.cpp", "#include \"cell/cell.h\"", true},
        {"binding/data_source.cpp", "#include \"cell/cell.h\"", false},
        {"binding/data_source.cpp", "#include \"grid/grid.h\"", true},
        {"binding/provider.h", "#include \"component/component.h\"", true},
        {"cell/cell.cpp", "#include \"binding/provider.h\"", true},
        {"cell/cell.cpp", "#include \"conversions/field_text.h\"", false},
        {"grid/grid_component.h", "#include \"component/component.h\"", false},
        {"grid/grid.cpp", "#include \"application/application.h\"", true},
        {"component/component.cpp", "#include \"application/window.h\"", true},
        {"component/component.cpp", "#include \"grid/grid.h\"", true},
        {"component/component.cpp", "#include \"qtedge/qt_text.h\"", true},
        {"qtedge/qt_text.cpp", "#include \"component/component.h\"", true},
        {"qtedge/qt_text.cpp", "#include \"text/text.h\"", false},
        {"application/window.cpp", "#include \"grid/grid_component.h\"", false},
        {"tools/zdb_commands.cpp", "#include \"binding/provider.h\"", true},
        {"tools/zdb_commands.cpp", "#include \"cell/cell.h\"", true},
        {"tools/zdb_commands.cpp", "#include \"conversions/field_text.h\"", false},
        {"tools/zdb_commands.cpp", "#include <QString>", true},
        {"engine/records.cpp", "#include \"tools/zdb_values.h\"", true},
        {"engine/records.cpp", "#include \"tests/temp_dir.h\"", true},
        {"engine/records.cpp", "  #  include \"cell/cell.h\"", true},
        {"text/text.h", "#include \"engine/database.h\"", true},  // a folder of no library
    };
    for (const Case& c : cases) {
        std::istringstream in(c.line);
        EXPECT_EQ(!forbiddenIncludes(c.file, in).empty(), c.forbidden) << c.file << " " << c.line;
    }
}

// The link lines of the CMake files name only libraries below their own.
TEST(Layering, LinkLinesGoDown) {
    const fs::path root = ZR_SOURCE_DIR;
    static const std::regex link(
        R"(target_link_libraries\(\s*(\w+)\s+(?:PUBLIC|PRIVATE)([^)]*)\))");
    std::string found;
    int lines = 0;
    for (const Library& l : libraries()) {
        std::ifstream in(root / l.folder / "CMakeLists.txt");
        ASSERT_TRUE(in) << l.folder;
        std::stringstream text;
        text << in.rdbuf();
        const std::string s = text.str();
        for (std::sregex_iterator it(s.begin(), s.end(), link), end; it != end; ++it) {
            const Library* from = library((*it)[1]);
            if (!from) continue;  // an executable: it may link anything
            ++lines;
            std::istringstream names((*it)[2].str());
            std::string name;
            while (names >> name) {
                if (library(name) && !from->below.count(name))
                    found += from->name + " links " + name + "\n";
                if (startsWith(name, "Qt6::") && !from->qt)
                    found += from->name + " links " + name + "\n";
            }
        }
    }
    EXPECT_EQ(lines, static_cast<int>(libraries().size()) - 1);  // zr_text links nothing
    EXPECT_TRUE(found.empty()) << found;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each library's folder builds that library and no other; no other folder builds one.
TEST(Layering, EachFolderBuildsItsOneLibrary) {
    const fs::path root = ZR_SOURCE_DIR;
    static const std::regex addLibrary(R"(add_library\(\s*(\w+))");
    std::string found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::directory_entry& entry = *it;
        const std::string name = entry.path().filename().string();
        if (it.depth() == 0 && entry.is_directory() && (name == "build" || name[0] == '.')) {
            it.disable_recursion_pending();  // build trees and git's own files
            continue;
        }
        if (name != "CMakeLists.txt") continue;
        const std::string rel = fs::relative(entry.path(), root).generic_string();
        const std::string owner = libraryOf(rel);
        const std::string s = readFile(entry.path());
        int built = 0;
        for (std::sregex_iterator it(s.begin(), s.end(), addLibrary), end; it != end; ++it) {
            ++built;
            if ((*it)[1] != owner) found += rel + " builds " + (*it)[1].str() + "\n";
        }
        if (!owner.empty() && built != 1)
            found += rel + " builds " + std::to_string(built) + " libraries\n";
    }
    EXPECT_TRUE(found.empty()) << found;
}

// The top-level CMakeLists.txt adds the folders, and the README's layout table lists the
// libraries, in the order they build on each other.
TEST(Layering, FoldersAreListedInBuildOrder) {
    const fs::path root = ZR_SOURCE_DIR;
    std::vector<std::string> expected;
    for (const Library& l : libraries())
        expected.push_back(l.folder);
    auto inOrder = [](const std::string& s, const std::regex& r) {
        std::vector<std::string> seen;
        for (std::sregex_iterator it(s.begin(), s.end(), r), end; it != end; ++it)
            if (!libraryOf((*it)[1].str() + "/").empty()) seen.push_back((*it)[1]);
        return seen;
    };
    EXPECT_EQ(
        inOrder(readFile(root / "CMakeLists.txt"), std::regex(R"(add_subdirectory\((\w+)\))")),
        expected);
    EXPECT_EQ(inOrder(readFile(root / "README.md"), std::regex(R"(\n\| `(\w+)/` \| `\w+` \|)")),
              expected);
}

}  // namespace
