// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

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

[[nodiscard]] int fileErrorCode(FileCause cause);

// Every code the engine returns, one name each; the message table in errors.cpp is keyed by these
// names. -77 has no row and no name.
constexpr int kUnknownError = -1;            // "未知错误"
constexpr int kCreateFailed = -2;            // "创建数据库失败"
constexpr int kFileNotFound = -3;            // "指定文件未找到"
constexpr int kBadPath = -4;                 // "无效的路径"
constexpr int kTooManyOpenFiles = -5;        // "打开文件过多"
constexpr int kAccessDenied = -6;            // "指定文件不能被访问"
constexpr int kBadFileHandle = -7;           // "无效的文件号"
constexpr int kRemoveCurrentDirectory = -8;  // "不能删除现行工作目录"
constexpr int kTooManyDirectories = -9;      // "创建目录过多"
constexpr int kSeekFailed = -10;             // "文件指针定位失败"
constexpr int kHardwareFault = -11;          // "访问文件时硬件产生故障"
constexpr int kSharingViolation = -12;       // "访问文件时产生共享冲突"
constexpr int kLockViolation = -13;          // "加锁文件失败"
constexpr int kDiskFull = -14;               // "磁盘空间不够"
constexpr int kEndOfFile = -15;              // "已经到达文件尾"
constexpr int kBadFieldCount = -16;          // "字段数目必须大于 0 "
constexpr int kBadFieldType = -17;           // "无效的字段类型"
constexpr int kBadFieldName = -18;           // "无效的字段名称。..."
constexpr int kBadFieldSize = -19;           // "无效的字段尺寸"
constexpr int kDuplicateFieldName = -20;     // "存在重复的字段名称"
constexpr int kOpenFailed = -21;             // "打开指定数据库失败"
constexpr int kNotDatabase = -22;            // "指定文件不是数据库文件"
constexpr int kVersionTooNew = -23;  // "指定数据库文件版本太高，无法读入，请升级系统软件"
constexpr int kBadAlias = -24;           // "无效的别名。..."
constexpr int kBeforeFirstRecord = -25;  // "已经越过数据库的首记录"
constexpr int kAfterLastRecord = -26;    // "已经越过数据库的末记录"
constexpr int kNotOpen = -27;            // "当前未打开数据库"
constexpr int kLockFailed = -28;         // "加锁失败"
constexpr int kUnlockFailed = -29;       // "解锁失败"
constexpr int kIndexOpenFailed = -30;    // "打开指定索引文件失败"
constexpr int kBadIndexFile = -31;       // "指定文件不是数据库索引文件或已被损坏"
constexpr int kIndexVersionMismatch = -32;  // "索引文件的版本与数据库本身不一致"
constexpr int kIndexAlreadyOpen = -33;      // "索引文件已经被打开"
constexpr int kTooManyIndexes = -34;        // "为同一数据库打开索引文件过多"
constexpr int kAuxReadFailed = -35;         // "读入数据库辅助文件失败"
constexpr int kAuxVersionMismatch = -36;  // "数据库辅助文件的版本与数据库本身不一致"
constexpr int kBadAuxFile = -37;  // "指定文件不是数据库辅助文件或已被损坏"
constexpr int kDatabaseAlreadyOpen = -38;  // "指定数据库已经被打开"
constexpr int kTooManyKeyFields = -39;     // "索引所使用的字段太多"
constexpr int kFieldNotFound = -40;        // "未找到指定字段"
constexpr int kIndexCreateFailed = -41;    // "创建数据库索引文件失败"
constexpr int kUnindexableKeyField = -42;  // "索引所使用的字段不能为备注或者字节集类型"
constexpr int kKeyFieldNotFound = -43;        // "不能找到索引所使用的字段"
constexpr int kNoSuchRecord = -44;            // "指定记录不存在"
constexpr int kNoMemory = -45;                // "分配内存空间失败"
constexpr int kFieldReadFailed = -46;         // "读指定字段失败"
constexpr int kFieldWriteFailed = -47;        // "写指定字段失败"
constexpr int kBadDataFileSize = -48;         // "数据库文件尺寸错误"
constexpr int kBadIndexFileSize = -49;        // "数据库索引文件尺寸错误"
constexpr int kAuxCreateFailed = -50;         // "创建数据库辅助文件失败"
constexpr int kIndexEntryAddFailed = -51;     // "加入索引项目失败"
constexpr int kIndexEntryAccessFailed = -52;  // "访问索引项目失败"
constexpr int kKeyFieldSizeMismatch = -53;  // "索引所使用字段的尺寸与数据库内的字段不一致"
constexpr int kKeyFieldTypeMismatch = -54;  // "索引所使用字段的类型与数据库内的字段不一致"
constexpr int kMemoryShortage = -55;        // "内存不足"
constexpr int kKeyTooLarge = -56;           // "索引字段的尺寸过大"
constexpr int kEndOfIndex = -57;            // "已到最后一个索引项"
constexpr int kIndexEntryNotFound = -58;    // "找不到指定记录的索引项"
constexpr int kAuxAccessFailed = -59;       // "访问数据库的辅助文件失败"
constexpr int kNoCurrentRecord = -60;       // "现行记录不存在"
constexpr int kNoSuchField = -61;           // "指定字段不存在"
constexpr int kRecordReadFailed = -62;      // "读记录失败"
constexpr int kRecordWriteFailed = -63;     // "写记录失败"
constexpr int kIndexUpdateFailed = -64;     // "更改索引失败"
constexpr int kRecordCountFailed = -65;     // "取数据库记录数失败"
constexpr int kGivenDatabaseNotOpen = -66;  // "未打开指定数据库"
constexpr int kNoCurrentDatabase = -67;     // "未设置当前数据库"
constexpr int kIndexNotFound = -68;         // "找不到指定的索引"
constexpr int kNoCurrentIndex = -69;        // "未设置当前索引"
constexpr int kWrongFieldType = -70;        // "字段类型错误"
constexpr int kNoFieldOrWrongType = -71;    // "未指定字段或者字段类型错误"
constexpr int kValueTypeMismatch = -72;     // "所提供数据的类型与字段类型不匹配"
constexpr int kKeyCountMismatch = -73;  // "所提供欲查找数据的数目与当前索引的索引字段数不相等"
constexpr int kNotExclusive = -74;      // "数据库的共享打开方式不是“#禁止读写”"
constexpr int kExpressionFailed = -75;  // "计算表达式出错"
constexpr int kWrongExpressionType = -76;  // "表达式类型错误"
constexpr int kBadPassword = -78;  // "未提供数据库访问密码或提供了错误的密码"
constexpr int kPasswordUpdateFailed = -79;  // "修改访问密码时更新数据库数据失败"
constexpr int kBadPasswordText = -80;       // "无效的密码文本"

// The message of a code (GBK), "未知错误" for a code without a row, 0 included.
std::string_view errorMessage(int code);
// The same message in English (ASCII), for a tool whose user reads English.
std::string_view errorMessageEnglish(int code);

}  // namespace engine
