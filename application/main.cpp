// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// staff-register: the employee register's windows over the employee database.
#include <QApplication>

#include <iconv.h>
#include <langinfo.h>

#include <cctype>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application/application.h"

namespace {

// The texts the program says before it has windows, in English and in Chinese. The help text is
// what help2man makes the manual page from (in English: the build runs it under C.UTF-8).
struct StartUpTexts {
    const char* help;
    const char* noDisplay;  // "%s": the display; scripts look for "could not connect to display"
};

constexpr StartUpTexts kEnglish{
    "usage: staff-register [QT-OPTION...]\n\n"
    "The employee register: a window to enter employees (name, sex, age, date of\n"
    "birth) and one listing them, over the database file \xE5\x91\x98\xE5\xB7\xA5"
    "\xE8\xA1\xA8.zdb kept in\n~/.local/share/staff-register/ "
    "(or beside the program when a copy sits there).\nThe command-line tool zdb "
    "reads and changes the same files.\n\n"
    "Options:\n"
    "  -h, --help       shows this help\n"
    "  --version        shows the version\n"
    "  -platform NAME   and the other options of Qt programs\n",
    "staff-register: could not connect to display \"%s\"; start it on a desktop or in a virtual "
    "X server (xvfb-run -a staff-register)\n"};

constexpr StartUpTexts kChinese{
    "用法：staff-register [Qt 选项...]\n\n"
    "员工登记：一个录入员工（姓名、性别、年龄、出生日期）的窗口和一个列出员工的窗口，\n"
    "数据库文件 员工表.zdb 位于 ~/.local/share/staff-register/（程序旁已有一份时用那一份）。\n"
    "命令行工具 zdb 读取和修改同样的文件。\n\n"
    "选项：\n"
    "  -h, --help       显示此帮助\n"
    "  --version        显示版本\n"
    "  -platform 名称   以及 Qt 程序的其他选项\n",
    "staff-register: 无法连接到显示“%s”；请在桌面上或虚拟 X 服务器中启动"
    "（xvfb-run -a staff-register）\n"};

// Whether a locale or LANGUAGE entry names the language: "zh", "zh_CN", "zh_TW.UTF-8", "zh@x".
bool names(std::string_view entry, std::string_view language) {
    return entry.starts_with(language) &&
           (entry.size() == language.size() ||
            std::string_view("_.@").find(entry[language.size()]) != std::string_view::npos);
}

const char* environment(std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (const char* value = std::getenv(name); value && *value) return value;
    return nullptr;
}

// Chinese or English, as gettext picks a catalogue: the messages' locale (LC_ALL, LC_MESSAGES,
// LANG) C or unset means English; otherwise the first of LANGUAGE's entries that is Chinese or
// English, and failing that the locale itself.
bool chinese() {
    const char* set = environment({"LC_ALL", "LC_MESSAGES", "LANG"});
    const std::string_view locale = set ? set : "C";
    if (locale == "C" || locale == "POSIX" || locale.starts_with("C.")) return false;
    if (const char* list = std::getenv("LANGUAGE")) {
        for (std::string_view rest = list; !rest.empty();) {
            const size_t colon = rest.find(':');
            const std::string_view entry = rest.substr(0, colon);
            if (names(entry, "zh")) return true;
            if (names(entry, "en")) return false;
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    return names(locale, "zh");
}

// A UTF-8 text in the terminal's code set (GBK and GB18030 locales), empty if it has no such
// characters. The code set is the locale's, or what the locale's name says when this machine has
// not made that locale.
std::string forTerminal(const char* text) {
    std::string codeSet;
    if (std::setlocale(LC_CTYPE, "")) {
        codeSet = nl_langinfo(CODESET);
    } else if (const char* name = environment({"LC_ALL", "LC_CTYPE", "LANG"})) {
        const std::string_view n = name;
        if (const size_t dot = n.find('.'); dot != std::string_view::npos)
            codeSet = n.substr(dot + 1, n.find('@', dot) - dot - 1);
    }
    std::string lower;
    for (char c : codeSet)
        if (c != '-') lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.empty() || lower == "utf8") return text;
    iconv_t cd = iconv_open(codeSet.c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    std::string in = text, out(in.size() * 2, '\0');
    char* from = in.data();
    char* to = out.data();
    size_t fromLeft = in.size(), toLeft = out.size();
    const bool whole =
        iconv(cd, &from, &fromLeft, &to, &toLeft) != static_cast<size_t>(-1) && fromLeft == 0;
    iconv_close(cd);
    if (!whole) return {};
    out.resize(out.size() - toLeft);
    return out;
}

// The start-up texts in the user's language, made once before QApplication: English when the
// terminal cannot show the Chinese ones.
std::string gHelp, gNoDisplay;

void chooseStartUpTexts() {
    if (chinese()) {
        gHelp = forTerminal(kChinese.help);
        gNoDisplay = forTerminal(kChinese.noDisplay);
    }
    if (gHelp.empty() || gNoDisplay.empty()) {
        gHelp = forTerminal(kEnglish.help);  // it names the file in Chinese
        if (gHelp.empty()) gHelp = kEnglish.help;
        gNoDisplay = kEnglish.noDisplay;
    }
}

// Answered before any Qt object exists, so that they work without a display (help2man makes the
// manual page from them at build time).
bool answeredWithoutWindows(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(gHelp.c_str(), stdout);
            return true;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("staff-register %s\n", ZR_VERSION);
            return true;
        }
    }
    return false;
}

// While QApplication starts, Qt's own complaints about a display it cannot reach wait here: they
// are several lines ending in an abort, where one line and exit code 1 say it all.
bool gStarting = false;
std::vector<std::pair<QtMsgType, std::string>> gHeldBack;
QtMessageHandler gQtHandler = nullptr;

void StartUpMessages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (!gStarting) return gQtHandler(type, context, text);
    if (type != QtFatalMsg) {
        gHeldBack.emplace_back(type, text.toStdString());
        return;
    }
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr, gNoDisplay.c_str(), display ? display : "");
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGXFSZ, SIG_IGN);  // a write past a file-size limit fails with its message
    chooseStartUpTexts();
    if (answeredWithoutWindows(argc, argv)) return std::fflush(stdout) == 0 ? 0 : 1;
    // The window class a taskbar matches with the desktop entry, whatever the file is called.
    QCoreApplication::setApplicationName(QStringLiteral("staff-register"));
    gQtHandler = qInstallMessageHandler(StartUpMessages);
    gStarting = true;
    QApplication qt(argc, argv);
    gStarting = false;
    for (const auto& [type, text] : gHeldBack)
        gQtHandler(type, QMessageLogContext(), QString::fromStdString(text));
    gHeldBack.clear();
    app::InstallDesktopSettings();
    app::Application application;
    return application.Run();
}
