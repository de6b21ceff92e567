// The libraries depend on each other in one direction only. Each source file belongs to one
// library (by its folder and, where a folder holds two libraries, by its name); a library may
// include the headers of the libraries below it and nothing else, and only the libraries above the
// cell record may include Qt. The same order is checked in the CMake files' link lines, so neither
// an #include nor a target_link_libraries can bring a cycle back.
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
    std::set<std::string> below;  // every library it may use, directly or not
    bool qt = false;
};

// Bottom up, as the top-level CMakeLists.txt draws it.
const std::vector<Library>& libraries() {
    static const std::vector<Library> table = [] {
        std::vector<Library> t;
        auto add = [&t](std::string name, std::vector<std::string> direct, bool qt) {
            std::set<std::string> below;
            for (const std::string& d : direct) {
                below.insert(d);
                for (const Library& l : t)
                    if (l.name == d) below.insert(l.below.begin(), l.below.end());
            }
            t.push_back({std::move(name), std::move(below), qt});
        };
        add("zr_text", {}, false);
        add("zr_engine", {"zr_text"}, false);
        add("zr_conversions", {"zr_engine"}, false);
        add("zr_cell", {"zr_conversions"}, false);
        add("zr_binding", {"zr_cell"}, false);
        add("zdb_tool", {"zr_conversions"}, false);
        add("zr_qtedge", {"zr_text"}, true);
        add("zr_component", {"zr_binding"}, true);
        add("zr_grid", {"zr_component", "zr_qtedge"}, true);
        add("zr_appcore", {"zr_grid"}, true);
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

// The library a source path (relative to the source root, "grid/cell.h") belongs to; empty for a
// path outside the libraries.
std::string libraryOf(const std::string& path) {
    const std::string folder = path.substr(0, path.find('/'));
    const std::string file = path.substr(folder.size() + 1);
    if (folder == "platform") return startsWith(file, "qt_") ? "zr_qtedge" : "zr_text";
    if (folder == "engine") return "zr_engine";
    if (folder == "binding")
        return startsWith(file, "conversions.") || startsWith(file, "field_text.")
                   ? "zr_conversions"
                   : "zr_binding";
    if (folder == "grid")
        return startsWith(file, "cell.") || startsWith(file, "cell_block.") ? "zr_cell" : "zr_grid";
    if (folder == "application")
        return startsWith(file, "component.") ? "zr_component" : "zr_appcore";
    if (folder == "tools") return "zdb_tool";
    return "";
}

const char* const kFolders[] = {"platform", "engine", "binding", "grid", "application", "tools"};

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
    for (const char* folder : kFolders) {
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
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
        {"grid/cell.cpp", "#include <QImage>", true},
        {"grid/grid.cpp", "#include <QImage>", false},
        {"engine/records.cpp", "#include \"binding/conversions.h\"", true},
        {"engine/file.h", "#include \"platform/qt_text.h\"", true},
        {"platform/text.cpp", "#include \"engine/database.h\"", true},
        {"binding/conversions.cpp", "#include \"grid/cell.h\"", true},
        {"binding/data_source.cpp", "#include \"grid/cell.h\"", false},
        {"binding/data_source.cpp", "#include \"grid/grid.h\"", true},
        {"binding/provider.h", "#include \"application/component.h\"", true},
        {"grid/cell.cpp", "#include \"binding/provider.h\"", true},
        {"grid/cell.cpp", "#include \"binding/field_text.h\"", false},
        {"grid/grid_component.h", "#include \"application/component.h\"", false},
        {"grid/grid.cpp", "#include \"application/application.h\"", true},
        {"application/component.cpp", "#include \"application/window.h\"", true},
        {"application/component.cpp", "#include \"grid/grid.h\"", true},
        {"application/window.cpp", "#include \"grid/grid_component.h\"", false},
        {"tools/zdb_commands.cpp", "#include \"binding/provider.h\"", true},
        {"tools/zdb_commands.cpp", "#include \"binding/field_text.h\"", false},
        {"tools/zdb_commands.cpp", "#include <QString>", true},
        {"engine/records.cpp", "#include \"tests/temp_dir.h\"", true},
        {"engine/records.cpp", "  #  include \"grid/cell.h\"", true},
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
    for (const char* folder : kFolders) {
        std::ifstream in(root / folder / "CMakeLists.txt");
        ASSERT_TRUE(in) << folder;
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

}  // namespace
