// The engine's error codes and their messages. Every engine operation returns 0 or one of these
// negative codes; callers look up the message only for a non-zero code. Messages are GBK.
#pragma once

#include <string_view>

namespace engine {

// What the file layer reports; fileErrorCode turns it into an engine code.
enum class FileCause {
    None,
    Generic,
    NotFound,
    BadPath,
    TooManyOpenFiles,
    AccessDenied,
    InvalidHandle,
    RemoveCurrentDirectory,
    DirectoryFull,
    SeekFailed,
    HardwareIo,
    SharingViolation,
    LockViolation,
    DiskFull,
    EndOfFile,
    Other,
};

int fileErrorCode(FileCause cause);

// The message of a code (GBK), "未知错误" for a code without a row, 0 included.
std::string_view errorMessage(int code);

}  // namespace engine
