// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Makes zdb's bash completion from its template at build time, so that it offers exactly the
// commands, subcommands and options of the command table:
//   zdb_completion TEMPLATE OUTPUT
// The line @COMMAND_TABLE@ of the template becomes the shell variables and the function that
// hold them; the rest (what each kind of argument completes to) is written there by hand.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/zdb_commands.h"

namespace {

using tools::Command;

std::string join(const std::vector<std::string>& words, const char* between) {
    std::string out;
    for (const std::string& w : words)
        out += (out.empty() ? "" : between) + w;
    return out;
}

// The shell text that stands for @COMMAND_TABLE@.
std::string tableText() {
    std::vector<std::string> commands, groups, valued, arms;
    for (const Command& row : tools::commandTable()) {
        if (row.hidden) continue;
        const std::string name = row.syntax.name;
        const bool topLevel = name.find(' ') == std::string::npos;
        if (topLevel) commands.push_back(name);
        const std::string pattern = topLevel ? name : "\"" + name + "\"";
        if (!row.run) {
            groups.push_back(name);
            std::vector<std::string> subs;
            for (const Command* sub : tools::subcommands(row))
                if (!sub->hidden) subs.push_back(tools::commandWord(*sub));
            arms.push_back(pattern + ") subcommands=\"" + join(subs, " ") + "\" ;;");
            continue;
        }
        std::vector<std::string> options;
        for (const tools::Option& o : tools::commandOptions(row.syntax)) {
            options.push_back(std::string("--") + o.name);
            bool known = false;
            for (const std::string& v : valued)
                known |= v == o.name;
            if (o.value && !known) valued.push_back(o.name);
        }
        options.push_back("--help");
        arms.push_back(pattern + ") options=\"" + join(options, " ") + "\" ;;");
    }
    std::string out =
        "# From zdb's command table: its commands, its groups of commands, the options that take "
        "a\n# value, and what each command takes.\n";
    out += "_zdb_commands=\"" + join(commands, " ") + "\"\n";
    out += "_zdb_groups=\"" + join(groups, " ") + "\"\n";
    out += "_zdb_valued=\"" + join(valued, "|") + "\"\n\n";
    out +=
        "# Sets options, or for a group its subcommands, for a command (\"dump\", \"index "
        "create\");\n# false for a command zdb does not have.\n";
    out += "_zdb_command_options() {\n    case $1 in\n";
    for (const std::string& arm : arms)
        out += "        " + arm + "\n";
    out += "        *) return 1 ;;\n    esac\n}";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: zdb_completion TEMPLATE OUTPUT\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
        std::fprintf(stderr, "zdb_completion: cannot read %s\n", argv[1]);
        return 1;
    }
    std::string s = text.str();
    const std::string marker = "\n@COMMAND_TABLE@\n";
    const size_t at = s.find(marker);
    if (at == std::string::npos) {
        std::fprintf(stderr, "zdb_completion: %s has no line @COMMAND_TABLE@\n", argv[1]);
        return 1;
    }
    s.replace(at + 1, marker.size() - 2, tableText());
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << s;
    out.close();
    if (!out) {
        std::fprintf(stderr, "zdb_completion: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
