// staff-register: the employee register's windows over the employee database.
#include <QApplication>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "application/application.h"

namespace {

// Answered before any Qt object exists, so that they work without a display (help2man makes the
// manual page from them at build time).
bool answeredWithoutWindows(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf(
                "usage: staff-register [QT-OPTION...]\n\n"
                "The employee register: a window to enter employees (name, sex, age, date of\n"
                "birth) and one listing them, over the database file \xE5\x91\x98\xE5\xB7\xA5"
                "\xE8\xA1\xA8.zdb kept in\n~/.local/share/staff-register/ "
                "(or beside the program when a copy sits there).\nThe command-line tool zdb "
                "reads and changes the same files.\n\n"
                "Options:\n"
                "  -h, --help       shows this help\n"
                "  --version        shows the version\n"
                "  -platform NAME   and the other options of Qt programs\n");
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
    // "could not connect to display" is what scripts look for to tell a missing X server.
    std::fprintf(stderr,
                 "staff-register: could not connect to display \"%s\"; start it on a desktop or "
                 "in a virtual X server (xvfb-run -a staff-register)\n",
                 display ? display : "");
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGXFSZ, SIG_IGN);  // a write past a file-size limit fails with its message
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
