// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "tools/zdb_index_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "engine/errors.h"
#include "engine/journal.h"
#include "engine/paths.h"
#include "text/text.h"
#include "tools/zdb_message.h"
#include "tools/zdb_session.h"
#include "tools/zdb_text.h"

namespace tools {

namespace {

constexpr const char* kFirstLine = "zdb index state 1\n";

bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// One file's line: its inode, length and time of last change; "none" for no file.
bool fileLine(const char* what, const std::string& path, std::string* text, timespec* newest) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return false;
        *text += std::string(what) + " none\n";
        return true;
    }
    char line[160];
    std::snprintf(line, sizeof line, "%s %llu %lld %lld.%09ld\n", what,
                  static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
                  static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
    *text += line;
    if (st.st_mtim.tv_sec > newest->tv_sec ||
        (st.st_mtim.tv_sec == newest->tv_sec && st.st_mtim.tv_nsec > newest->tv_nsec))
        *newest = st.st_mtim;
    return true;
}

// The state of the files of the index at indexPath now, as the side file records it.
int stateNow(engine::Database& db, const std::string& indexPath, std::string* text,
             timespec* newest) {
    *text = kFirstLine;
    *newest = {};
    int count = 0, next = 0;
    if (int rc = db.recordCount(&count, &next)) return rc;
    const std::string aux = engine::paths::auxFilePath(db.path());
    if (!fileLine("data", db.path(), text, newest) ||
        !fileLine("aux", db.hasAuxFile() ? aux : std::string(), text, newest) ||
        !fileLine("index", indexPath, text, newest))
        return engine::kIndexOpenFailed;
    *text += "records " + std::to_string(count) + " " + std::to_string(next) + "\n";
    return 0;
}

std::string readSmallFile(const std::string& path) {
    std::string text;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return text;
    char buffer[1024];
    const size_t n = std::fread(buffer, 1, sizeof buffer, f);
    std::fclose(f);
    text.assign(buffer, n);
    return text;
}

bool later(const timespec& a, const timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// Replaces the side file with text once the file system's clock has passed `newest`: a temporary
// file beside it is touched until its own time is later, then renamed over the side file.
bool writeState(const std::string& path, const std::string& text, const timespec& newest) {
    const std::string temp = path + "." + std::to_string(::getpid()) + ".tmp";
    // A new file of this process's own: one a killed process of the same number left goes, and
    // nothing planted under the name is followed.
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    struct stat st;
    // At most three seconds (a file system that keeps times in steps of two seconds takes up to
    // two); one whose clock lags further leaves the index out of date instead.
    for (int tries = 0; ok; ++tries) {
        ok = ::fstat(fd, &st) == 0;
        if (!ok || later(st.st_mtim, newest)) break;
        if (tries == 3000) {
            ok = false;
            break;
        }
        const timespec pause = {0, 1000000};
        ::nanosleep(&pause, nullptr);
        ok = ::futimens(fd, nullptr) == 0;
    }
    if (ok && engine::syncWrites()) ok = ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

}  // namespace

int recordIndexState(engine::Database& db, const std::string& indexPath) {
    std::string text;
    timespec newest;
    if (int rc = stateNow(db, indexPath, &text, &newest)) return rc;
    const std::string path = indexStatePath(indexPath);
    if (!writeState(path, text, newest)) {
        // Whatever the side file holds now, it no longer matches: the index counts as out of
        // date, which is what the failure is reported as.
        ::unlink(path.c_str());
        return engine::kIndexUpdateFailed;
    }
    return 0;
}

std::string indexStatePath(const std::string& indexPath) {
    const size_t dot = engine::paths::extensionDot(indexPath);
    std::string ext = dot == std::string::npos ? std::string() : indexPath.substr(dot + 1);
    bool isIndexExtension = ext.size() == 3;
    for (size_t k = 0; k < ext.size() && isIndexExtension; ++k)
        isIndexExtension = isLetter(ext[k]) && (ext[k] | 0x20) == "znx"[k];
    if (!isIndexExtension) return indexPath + ".zns";
    // In the letter case of the index's extension; one named in another case is found too.
    return engine::paths::anyCaseOfExtension(indexPath.substr(0, dot + 1) +
                                             engine::paths::extensionLike(ext, "ZNS"));
}

int readIndexState(engine::Database& db, int i, IndexState* state) {
    *state = {};
    std::string now;
    timespec newest;
    if (int rc = stateNow(db, db.indexes().path(i), &now, &newest)) return rc;
    const std::string recorded = readSmallFile(indexStatePath(db.indexes().path(i)));
    state->recorded = recorded.rfind(kFirstLine, 0) == 0;
    state->current = recorded == now;
    return 0;
}

std::string staleMessage(engine::Database& db, int i, const IndexState& state) {
    const std::string index = pathText(db.indexes().path(i));
    const std::string mend =
        "zdb index rebuild " + shellWord(pathText(db.path())) + " " + shellWord(index);
    if (!state.recorded)
        return sentence(
            "the index %s may be out of date: nothing records that it was brought up to date "
            "with the register (%s mends it)",
            {index, mend});
    return sentence(
        "the index %s may be out of date: the register has changed without it since it was "
        "last brought up to date (%s mends it)",
        {index, mend});
}

bool indexesCurrent(engine::Database& db, bool warn) {
    bool all = true;
    if (db.lockDatabase() != 0) return false;
    for (int i = 0; i < db.indexes().count(); ++i) {
        IndexState state;
        if (readIndexState(db, i, &state) != 0 || !state.current) {
            all = false;
            if (warn)
                std::fprintf(stderr, "zdb: %s\n", messageText(staleMessage(db, i, state)).c_str());
        }
    }
    (void)db.unlockDatabase();
    return all;
}

IndexUpkeep::~IndexUpkeep() {
    (void)release();
}

int IndexUpkeep::release() {
    if (!locked_) return 0;
    locked_ = false;
    // A change that failed goes back here; the files are then as they were, and an index that
    // was up to date before is so again.
    const int rc = db_.landHeldOperation();
    if (rc != 0 && db_.writesRefused() == 0)
        for (int i = 0; i < db_.indexes().count() && i < int(before_.size()); ++i)
            if (before_[static_cast<size_t>(i)].current)
                (void)recordIndexState(db_, db_.indexes().path(i));  // else it counts as stale
    const int urc = db_.unlockDatabase();
    return rc ? rc : urc;
}

int IndexUpkeep::begin() {
    if (db_.indexes().empty()) return 0;
    if (int rc = db_.lockDatabase()) return rc;
    locked_ = true;
    before_.assign(static_cast<size_t>(db_.indexes().count()), IndexState{});
    for (int i = 0; i < db_.indexes().count() && !rebuilt_; ++i)
        if (int rc = readIndexState(db_, i, &before_[static_cast<size_t>(i)])) return rc;
    return 0;
}

int IndexUpkeep::commit() {
    if (!locked_) return 0;
    if (int rc = db_.landHeldOperation()) {
        locked_ = false;
        (void)db_.unlockDatabase();  // rc is the failure to report
        return rc;
    }
    int result = 0;
    std::vector<std::string> stale;
    for (int i = 0; i < db_.indexes().count(); ++i) {
        if (rebuilt_ || before_[static_cast<size_t>(i)].current) {
            if (int rc = recordIndexState(db_, db_.indexes().path(i)); result == 0) result = rc;
        } else {
            stale.push_back(pathText(db_.indexes().path(i)));
        }
    }
    locked_ = false;
    if (int rc = db_.unlockDatabase(); result == 0) result = rc;
    for (const std::string& index : stale)
        std::fprintf(
            stderr, "zdb: %s\n",
            messageText(sentence("the index %s was out of date before this change; the "
                                 "change is in it, but it stays marked out of date "
                                 "until zdb index rebuild %s %s",
                                 {index, shellWord(pathText(db_.path())), shellWord(index)}))
                .c_str());
    if (result != 0)
        std::fprintf(stderr, "zdb: %s\n",
                     messageText(sentence("the change is made, but the state of its indexes could "
                                          "not be recorded (%s); they count as out of date until "
                                          "zdb index rebuild",
                                          {platform::gbkToUtf8(engine::errorMessage(result))}))
                         .c_str());
    return 0;
}

}  // namespace tools
