// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The list window's grid over employee files of 10, 100 and 1,000,000 records: opening the window
// and painting its first screen, its peak memory, and paging through the records. The small files
// are the peers of the large one in the same run: a paint reads only the rows on screen, so the
// figures should not grow with the record count.
//
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise. Peak memory is measured
// in a child process per file (this program started again with --first-screen DIR), so each
// figure is the high-water mark of exactly one window opening.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QKeyEvent>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "application/application.h"
#include "application/templates.h"
#include "application/texts.h"
#include "application/window.h"
#include "engine/database.h"
#include "grid/grid.h"
#include "grid/grid_component.h"

extern char** environ;

namespace {

const char kEmployeeFile[] = "/\xe5\x91\x98\xe5\xb7\xa5\xe8\xa1\xa8.zdb";  // 员工表.zdb
std::map<int, std::string> gDirs;                                          // records -> directory
std::string gSelf;

bool makeEmployeeFile(const std::string& dir, int records) {
    std::filesystem::create_directories(dir);
    const std::string path = dir + kEmployeeFile;
    if (engine::createDatabase(path, {{app::texts::kFieldName, engine::FieldType::Text, 32},
                                      {app::texts::kFieldGender, engine::FieldType::Text, 8},
                                      {app::texts::kFieldAge, engine::FieldType::Int, 4},
                                      {app::texts::kFieldBirth, engine::FieldType::DateTime, 8}}) !=
        0)
        return false;
    engine::Database db;
    engine::OpenOptions options;
    options.path = path;
    if (db.open(options) != 0) return false;
    for (int i = 0; i < records; ++i) {
        if (db.appendRecord() != 0) return false;
        char name[32];
        // Names of one length, so that the files differ in their record count only.
        int n = std::snprintf(name, sizeof name, "Employee %07d", i + 1);
        int32_t age = 20 + i % 45;
        double birth = 30000.0 + i % 9000;
        if (db.writeField(0, name, size_t(n) + 1) != 0 || db.writeField(1, "M", 2) != 0 ||
            db.writeField(2, &age, 4) != 0 || db.writeField(3, &birth, 8) != 0)
            return false;
    }
    return true;
}

// The program's Application over one directory, with the list window's grid.
struct Program {
    explicit Program(const std::string& dir) {
        app::Application::Options o;
        o.programDirectory = dir;
        o.prepareEmployeeFile = false;
        application = std::make_unique<app::Application>(o);
        grid::registerGridComponent();
        application->setTemplates(app::builtinTemplates());
        application->setDataDirectory(dir);
    }
    grid::Grid* open() {
        if (!application->LoadWindow(app::kListWindowId, std::nullopt, false)) return nullptr;
        app::Window* w = application->loadedWindow(app::kListWindowId);
        auto* c =
            w ? dynamic_cast<grid::GridComponent*>(w->componentById(app::list::kGrid1)) : nullptr;
        return c ? c->grid() : nullptr;
    }
    void close() {
        app::Window* w = application->loadedWindow(app::kListWindowId);
        if (w) application->requestClose(w);
        for (int i = 0; i < 1000 && application->loadedWindow(app::kListWindowId); ++i)
            QCoreApplication::processEvents();
    }
    std::unique_ptr<app::Application> application;
};

// Every paint the grid has asked for, done.
void settle(grid::Grid* g) {
    for (int i = 0; i < 1000; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        if (g->pendingRender().isEmpty()) return;
    }
}

// Opens the list window, paints its first screen, closes it.
bool firstScreen(Program& p) {
    grid::Grid* g = p.open();
    if (!g) return false;
    g->viewport()->repaint();  // the first screen, painted now
    settle(g);
    benchmark::DoNotOptimize(g->takeRendered());
    p.close();
    return true;
}

long childPeakRssKb(const std::string& dir) {
    std::string flag = "--first-screen";
    char* argv[] = {gSelf.data(), flag.data(), const_cast<char*>(dir.c_str()), nullptr};
    int pipes[2];
    if (pipe(pipes) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipes[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipes[0]);
    pid_t pid;
    int rc = posix_spawn(&pid, gSelf.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipes[1]);
    if (rc != 0) {
        close(pipes[0]);
        return -1;
    }
    char buf[64] = {};
    ssize_t n = read(pipes[0], buf, sizeof buf - 1);
    close(pipes[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return n > 0 ? std::atol(buf) : -1;
}

void BM_OpenListWindowFirstScreen(benchmark::State& state) {
    const int records = int(state.range(0));
    Program p(gDirs[records]);
    for (auto _ : state) {
        if (!firstScreen(p)) {
            state.SkipWithError("the list window did not open");
            return;
        }
    }
    state.counters["records"] = records;
    state.counters["peak_rss_kb"] = double(childPeakRssKb(gDirs[records]));
}
BENCHMARK(BM_OpenListWindowFirstScreen)->Arg(10)->Arg(1000000)->Unit(benchmark::kMillisecond);

// One Page Down or Page Up with its repaint: eight pages down, eight up, from row 0, or from the
// middle of the file when the second argument is 1 (where the row numbers are six digits long).
void BM_PageThroughRecords(benchmark::State& state) {
    const int records = int(state.range(0));
    const bool middle = state.range(1) != 0;
    Program p(gDirs[records]);
    grid::Grid* g = p.open();
    if (!g) {
        state.SkipWithError("the list window did not open");
        return;
    }
    g->setFocus();
    const int start = middle ? records / 2 : 0;
    g->SetCurrentCell(start, 0, false, true, true);
    settle(g);
    int step = 0;
    for (auto _ : state) {
        const bool down = (step++ / 8) % 2 == 0;
        QKeyEvent key(QEvent::KeyPress, down ? Qt::Key_PageDown : Qt::Key_PageUp, Qt::NoModifier);
        QApplication::sendEvent(g, &key);
        settle(g);
    }
    state.counters["records"] = records;
    state.counters["last_row"] = g->anchorRow();
    p.close();
}
BENCHMARK(BM_PageThroughRecords)
    ->Args({100, 0})
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// The offscreen platform's notes ("does not support raise()") would drown the figures.
void quiet(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtFatalMsg) std::fprintf(stderr, "%s\n", qPrintable(message));
}

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    qInstallMessageHandler(quiet);
    gSelf = std::filesystem::canonical("/proc/self/exe").string();
    if (argc == 3 && std::strcmp(argv[1], "--first-screen") == 0) {
        int qargc = 1;
        QApplication qt(qargc, argv);
        Program p(argv[2]);
        if (!firstScreen(p)) return 1;
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        std::printf("%ld\n", long(u.ru_maxrss));
        return 0;
    }
    int qargc = 1;
    QApplication qt(qargc, argv);
    char pattern[] = "/tmp/grid_bench.XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string root = pattern;
    for (int n : {10, 100, 1000000}) {
        gDirs[n] = root + "/n" + std::to_string(n);
        if (!makeEmployeeFile(gDirs[n], n)) {
            std::fprintf(stderr, "grid_bench: cannot make the %d-record file\n", n);
            std::filesystem::remove_all(root);
            return 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(root);
    return 0;
}
