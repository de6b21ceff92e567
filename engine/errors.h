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

// Codes that more than one part of the engine returns. Codes used in one file only are named
// beside their use.
constexpr int kNotOpen = -27;           // "当前未打开数据库"
constexpr int kLockFailed = -28;        // "加锁失败"
constexpr int kUnlockFailed = -29;      // "解锁失败"
constexpr int kNoMemory = -45;          // "分配内存空间失败"
constexpr int kRecordReadFailed = -62;  // "读记录失败"

// The message of a code (GBK), "未知错误" for a code without a row, 0 included.
std::string_view errorMessage(int code);

}  // namespace engine
