// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "application/employee_file.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "application/application.h"
#include "application/message_box.h"
#include "application/texts.h"
#include "binding/database_provider.h"
#include "engine/database.h"
#include "engine/errors.h"
#include "engine/file.h"
#include "engine/journal.h"
#include "text/gbk.h"
#include "text/system_reason.h"
#include "text/text.h"

namespace app {

namespace {

constexpr uint32_t kInformationIcon = 0x40;  // the style's "i" icon

// Why the register at path could not be opened or made, as an errno value (0 when the system gave
// none): the file layer's own report, or, for a folder that is missing because it could not be
// made, why the nearest folder that exists takes no new entry.
int failureReason(const std::string& path) {
    const engine::FileFailure* failure = engine::lastFileFailure();
    int reason = failure ? failure->systemError : 0;
    if (reason != 0 && reason != ENOENT) return reason;
    QFileInfo folder(QFileInfo(QString::fromStdString(path)).absolutePath());
    while (!folder.exists() && !folder.isRoot())
        folder = QFileInfo(folder.absolutePath());
    if (folder.exists() &&
        ::access(QFile::encodeName(folder.absoluteFilePath()).constData(), W_OK) != 0)
        return errno;
    return reason;
}

}  // namespace

OpenWait::OpenWait() : wait_(kOpenLockWaitMs, true) {
    if (qApp) QApplication::setOverrideCursor(Qt::WaitCursor);
}

OpenWait::~OpenWait() {
    if (qApp) QApplication::restoreOverrideCursor();
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return path.substr(0, slash ? slash : 1);
}

std::string FailureReason(int code, const std::string& path, bool opening) {
    const engine::LostConnection* lost = engine::lastLostConnection();
    if (lost && FolderOf(lost->path) == FolderOf(path))
        return std::string(texts::kConnectionLost) + platform::utf8ToGbk(FolderOf(path)) + " (" +
               lost->fileSystem + ", " +
               platform::utf8ToGbk(platform::chineseSystemReason(lost->systemError)) + ")" +
               texts::kConnectionLostTail;
    const engine::FileFailure* f = engine::lastFileFailure();
    if (code == engine::kLockFailed && f && !f->fileSystem.empty())
        return std::string(texts::kNoLocksHead) + f->fileSystem + texts::kNoLocksTail;
    if (opening && (code == engine::kLockViolation || code == engine::kSharingViolation))
        return std::string(texts::kOpenWaitedFor) + std::to_string(kOpenLockWaitMs / 1000) +
               texts::kOpenWaitedForTail;
    return {};
}

std::string ChooseDataDirectory(const std::string& programDirectory,
                                const std::string& userDirectory) {
    const std::string beside = HostFileName(texts::kEmployeeFilePath, programDirectory);
    if (!programDirectory.empty() && QFileInfo::exists(QString::fromStdString(beside)))
        return programDirectory;
    QString directory = QString::fromStdString(userDirectory);
    if (directory.isEmpty())
        directory = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                    QStringLiteral("/staff-register");
    // A directory that cannot be made is reported when the register cannot be made in it.
    QDir().mkpath(directory);
    return directory.toStdString();
}

std::string HostFileName(const std::string& gbkFileName, const std::string& dataDirectory) {
    const std::string& name = gbkFileName;
    const bool driveLetter =
        name.size() >= 3 &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) &&
        name[1] == ':' && (name[2] == '\\' || name[2] == '/');
    const bool network = name.size() >= 2 && name[0] == '\\' && name[1] == '\\';
    if (!driveLetter && !network) return platform::gbkToUtf8(name);
    size_t slash = platform::gbk::findLastSingle(name, '\\');
    size_t forward = platform::gbk::findLastSingle(name, '/');
    if (slash == std::string::npos || (forward != std::string::npos && forward > slash))
        slash = forward;
    const std::string base = name.substr(slash + 1);
    std::string directory = dataDirectory.empty() ? std::string(".") : dataDirectory;
    return directory + "/" + platform::gbkToUtf8(base);
}

std::string Application::resolveFileName(const std::string& gbkFileName) const {
    return HostFileName(gbkFileName, dataDirectory_);
}

int Application::prepareEmployeeFile() {
    // A clerk who was told an employee was stored must find it after a power cut too.
    engine::setSyncWrites(true);
    const std::string path = resolveFileName(texts::kEmployeeFilePath);
    // Opened as the windows' providers will open it, so the reason is the one they would meet.
    engine::clearFileFailure();
    binding::DatabaseProviderProperties file;
    file.fileName = texts::kEmployeeFilePath;
    std::optional<OpenWait> wait;  // over the opens, not over a box that says why one failed
    wait.emplace();
    std::optional<binding::DatabaseProvider> probe;
    probe.emplace(std::string(), file, nullptr);
    int code = probe->lastError();
    if (code == 0 && probe->database() && probe->database()->readOnly()) {
        // The clerk learns it before typing an employee that could not be stored.
        wait.reset();
        presenter_->show(std::string(texts::kReadOnlyRegister) + platform::utf8ToGbk(path),
                         texts::kCaptionInfo, kInformationIcon | kStyleTaskModal, nullptr);
        return 0;
    }
    if (code == engine::kFileNotFound) {
        using engine::FieldType;
        code = engine::createDatabase(path, {{texts::kFieldName, FieldType::Text, 32},
                                             {texts::kFieldGender, FieldType::Text, 8},
                                             {texts::kFieldAge, FieldType::Int, 0},
                                             {texts::kFieldBirth, FieldType::DateTime, 0}});
        // Made, it is opened as the windows will open it: a file system without byte-range
        // locks lets a register be made but refuses it to a writer that shares it.
        if (code == 0) {
            probe.reset();
            probe.emplace(std::string(), file, nullptr);
            code = probe->lastError();
        }
    }
    wait.reset();
    if (code == 0) return 0;
    // Without this every addition would vanish without a word: say once why, with the system's
    // reason, which is what the clerk (or the administrator) can change.
    const int reason = failureReason(path);
    std::string text = texts::kErrEmployeeFile;
    text += platform::utf8ToGbk(path);
    text += "\r\n";
    // A lost connection, a file system without locks or a wait in vain says itself; otherwise
    // the engine's reason and the system's.
    const std::string said = FailureReason(code, path, true);
    text += said.empty() ? std::string(engine::errorMessage(code)) : said;
    if (said.empty() && reason != 0) {
        text += "\xa3\xba";  // ：
        text += platform::utf8ToGbk(platform::chineseSystemReason(reason));
    }
    presenter_->show(text, texts::kCaptionError, kStyleErrorIcon | kStyleTaskModal, nullptr);
    return code;
}

}  // namespace app
