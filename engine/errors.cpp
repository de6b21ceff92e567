// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The message table and the file-error mapping. The texts are GBK bytes written as escapes, each
// with its UTF-8 reading above it; they are returned byte for byte, including the trailing blank
// of kBadFieldCount and the full-width quotation marks of kNotExclusive.
#include "engine/errors.h"

#include <algorithm>
#include <iterator>

namespace engine {

namespace {

// Turns a failure reported by the file layer into an engine code, and an engine code into text a
// user can read. A cause first passes through the switch in fileErrorCode; the code it gives can
// then be looked up by errorMessage for the GBK text or errorMessageEnglish for the English one.
// Both lookups bisect a table of Row sorted by code and fall back to the text of the first row
// when the code has none. The order of the tables and their agreement with each other are checked
// while compiling, so the lookups themselves check nothing but the match. Nothing here changes at
// run time, so calls depend on no earlier call.
struct Row {
    // The sort key of both tables. Codes are negative and run downwards, so a row for a new code
    // goes where its number belongs, and in both tables at the same position.
    int code;
    // Points at a string literal, which lives as long as the program, so the views handed out by
    // the lookups never dangle. The length is found from the terminating zero, so a text cannot
    // contain a zero byte. In a literal, a hex escape swallows all hex digits that follow it: the
    // blank before the 0 in the text of kBadFieldCount also ends the escape \xDA, and without it
    // the 0 would be read as part of that escape.
    const char* text;
};

// Ordered by descending code (kUnknownError = -1, then -2, ...) so a lookup can bisect.
constexpr Row kMessages[] = {
    // 未知错误
    {kUnknownError, "\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3"},
    // 创建数据库失败
    {kCreateFailed, "\xB4\xB4\xBD\xA8\xCA\xFD\xBE\xDD\xBF\xE2\xCA\xA7\xB0\xDC"},
    // 指定文件未找到
    {kFileNotFound, "\xD6\xB8\xB6\xA8\xCE\xC4\xBC\xFE\xCE\xB4\xD5\xD2\xB5\xBD"},
    // 无效的路径
    {kBadPath, "\xCE\xDE\xD0\xA7\xB5\xC4\xC2\xB7\xBE\xB6"},
    // 打开文件过多
    {kTooManyOpenFiles, "\xB4\xF2\xBF\xAA\xCE\xC4\xBC\xFE\xB9\xFD\xB6\xE0"},
    // 指定文件不能被访问
    {kAccessDenied, "\xD6\xB8\xB6\xA8\xCE\xC4\xBC\xFE\xB2\xBB\xC4\xDC\xB1\xBB\xB7\xC3\xCE\xCA"},
    // 无效的文件号
    {kBadFileHandle, "\xCE\xDE\xD0\xA7\xB5\xC4\xCE\xC4\xBC\xFE\xBA\xC5"},
    // 不能删除现行工作目录
    {kRemoveCurrentDirectory,
     "\xB2\xBB\xC4\xDC\xC9\xBE\xB3\xFD\xCF\xD6\xD0\xD0\xB9\xA4\xD7\xF7\xC4\xBF\xC2\xBC"},
    // 创建目录过多
    {kTooManyDirectories, "\xB4\xB4\xBD\xA8\xC4\xBF\xC2\xBC\xB9\xFD\xB6\xE0"},
    // 文件指针定位失败
    {kSeekFailed, "\xCE\xC4\xBC\xFE\xD6\xB8\xD5\xEB\xB6\xA8\xCE\xBB\xCA\xA7\xB0\xDC"},
    // 访问文件时硬件产生故障
    {kHardwareFault,
     "\xB7\xC3\xCE\xCA\xCE\xC4\xBC\xFE\xCA\xB1\xD3\xB2\xBC\xFE\xB2\xFA\xC9\xFA\xB9\xCA\xD5\xCF"},
    // 访问文件时产生共享冲突
    {kSharingViolation,
     "\xB7\xC3\xCE\xCA\xCE\xC4\xBC\xFE\xCA\xB1\xB2\xFA\xC9\xFA\xB9\xB2\xCF\xED\xB3\xE5\xCD\xBB"},
    // 加锁文件失败
    {kLockViolation, "\xBC\xD3\xCB\xF8\xCE\xC4\xBC\xFE\xCA\xA7\xB0\xDC"},
    // 磁盘空间不够
    {kDiskFull, "\xB4\xC5\xC5\xCC\xBF\xD5\xBC\xE4\xB2\xBB\xB9\xBB"},
    // 已经到达文件尾
    {kEndOfFile, "\xD2\xD1\xBE\xAD\xB5\xBD\xB4\xEF\xCE\xC4\xBC\xFE\xCE\xB2"},
    // 字段数目必须大于 0
    {kBadFieldCount, "\xD7\xD6\xB6\xCE\xCA\xFD\xC4\xBF\xB1\xD8\xD0\xEB\xB4\xF3\xD3\xDA 0 "},
    // 无效的字段类型
    {kBadFieldType, "\xCE\xDE\xD0\xA7\xB5\xC4\xD7\xD6\xB6\xCE\xC0\xE0\xD0\xCD"},
    // 无效的字段名称。名称首字符必须为全半角字母或汉字，其他字符必须为全半角字母、全半角数字或汉字。名称长度必须小于
    // 16 字符
    {kBadFieldName,
     "\xCE\xDE\xD0\xA7\xB5\xC4\xD7\xD6\xB6\xCE\xC3\xFB\xB3\xC6\xA1\xA3\xC3\xFB\xB3\xC6\xCA\xD7\xD7"
     "\xD6\xB7\xFB\xB1\xD8\xD0\xEB\xCE\xAA\xC8\xAB\xB0\xEB\xBD\xC7\xD7\xD6\xC4\xB8\xBB\xF2\xBA\xBA"
     "\xD7\xD6\xA3\xAC\xC6\xE4\xCB\xFB\xD7\xD6\xB7\xFB\xB1\xD8\xD0\xEB\xCE\xAA\xC8\xAB\xB0\xEB\xBD"
     "\xC7\xD7\xD6\xC4\xB8\xA1\xA2\xC8\xAB\xB0\xEB\xBD\xC7\xCA\xFD\xD7\xD6\xBB\xF2\xBA\xBA\xD7\xD6"
     "\xA1\xA3\xC3\xFB\xB3\xC6\xB3\xA4\xB6\xC8\xB1\xD8\xD0\xEB\xD0\xA1\xD3\xDA 16 "
     "\xD7\xD6\xB7\xFB"},
    // 无效的字段尺寸
    {kBadFieldSize, "\xCE\xDE\xD0\xA7\xB5\xC4\xD7\xD6\xB6\xCE\xB3\xDF\xB4\xE7"},
    // 存在重复的字段名称
    {kDuplicateFieldName,
     "\xB4\xE6\xD4\xDA\xD6\xD8\xB8\xB4\xB5\xC4\xD7\xD6\xB6\xCE\xC3\xFB\xB3\xC6"},
    // 打开指定数据库失败
    {kOpenFailed, "\xB4\xF2\xBF\xAA\xD6\xB8\xB6\xA8\xCA\xFD\xBE\xDD\xBF\xE2\xCA\xA7\xB0\xDC"},
    // 指定文件不是数据库文件
    {kNotDatabase,
     "\xD6\xB8\xB6\xA8\xCE\xC4\xBC\xFE\xB2\xBB\xCA\xC7\xCA\xFD\xBE\xDD\xBF\xE2\xCE\xC4\xBC\xFE"},
    // 指定数据库文件版本太高，无法读入，请升级系统软件
    {kVersionTooNew,
     "\xD6\xB8\xB6\xA8\xCA\xFD\xBE\xDD\xBF\xE2\xCE\xC4\xBC\xFE\xB0\xE6\xB1\xBE\xCC\xAB\xB8\xDF\xA3"
     "\xAC\xCE\xDE\xB7\xA8\xB6\xC1\xC8\xEB\xA3\xAC\xC7\xEB\xC9\xFD\xBC\xB6\xCF\xB5\xCD\xB3\xC8\xED"
     "\xBC\xFE"},
    // 无效的别名。别名首字符必须为全半角字母或汉字，其他字符必须为全半角字母、全半角数字或汉字
    {kBadAlias,
     "\xCE\xDE\xD0\xA7\xB5\xC4\xB1\xF0\xC3\xFB\xA1\xA3\xB1\xF0\xC3\xFB\xCA\xD7\xD7\xD6\xB7\xFB\xB1"
     "\xD8\xD0\xEB\xCE\xAA\xC8\xAB\xB0\xEB\xBD\xC7\xD7\xD6\xC4\xB8\xBB\xF2\xBA\xBA\xD7\xD6\xA3\xAC"
     "\xC6\xE4\xCB\xFB\xD7\xD6\xB7\xFB\xB1\xD8\xD0\xEB\xCE\xAA\xC8\xAB\xB0\xEB\xBD\xC7\xD7\xD6\xC4"
     "\xB8\xA1\xA2\xC8\xAB\xB0\xEB\xBD\xC7\xCA\xFD\xD7\xD6\xBB\xF2\xBA\xBA\xD7\xD6"},
    // 已经越过数据库的首记录
    {kBeforeFirstRecord,
     "\xD2\xD1\xBE\xAD\xD4\xBD\xB9\xFD\xCA\xFD\xBE\xDD\xBF\xE2\xB5\xC4\xCA\xD7\xBC\xC7\xC2\xBC"},
    // 已经越过数据库的末记录
    {kAfterLastRecord,
     "\xD2\xD1\xBE\xAD\xD4\xBD\xB9\xFD\xCA\xFD\xBE\xDD\xBF\xE2\xB5\xC4\xC4\xA9\xBC\xC7\xC2\xBC"},
    // 当前未打开数据库
    {kNotOpen, "\xB5\xB1\xC7\xB0\xCE\xB4\xB4\xF2\xBF\xAA\xCA\xFD\xBE\xDD\xBF\xE2"},
    // 加锁失败
    {kLockFailed, "\xBC\xD3\xCB\xF8\xCA\xA7\xB0\xDC"},
    // 解锁失败
    {kUnlockFailed, "\xBD\xE2\xCB\xF8\xCA\xA7\xB0\xDC"},
    // 打开指定索引文件失败
    {kIndexOpenFailed,
     "\xB4\xF2\xBF\xAA\xD6\xB8\xB6\xA8\xCB\xF7\xD2\xFD\xCE\xC4\xBC\xFE\xCA\xA7\xB0\xDC"},
    // 指定文件不是数据库索引文件或已被损坏
    {kBadIndexFile,
     "\xD6\xB8\xB6\xA8\xCE\xC4\xBC\xFE\xB2\xBB\xCA\xC7\xCA\xFD\xBE\xDD\xBF\xE2\xCB\xF7\xD2\xFD\xCE"
     "\xC4\xBC\xFE\xBB\xF2\xD2\xD1\xB1\xBB\xCB\xF0\xBB\xB5"},
    // 索引文件的版本与数据库本身不一致
    {kIndexVersionMismatch,
     "\xCB\xF7\xD2\xFD\xCE\xC4\xBC\xFE\xB5\xC4\xB0\xE6\xB1\xBE\xD3\xEB\xCA\xFD\xBE\xDD\xBF\xE2\xB1"
     "\xBE\xC9\xED\xB2\xBB\xD2\xBB\xD6\xC2"},
    // 索引文件已经被打开
    {kIndexAlreadyOpen, "\xCB\xF7\xD2\xFD\xCE\xC4\xBC\xFE\xD2\xD1\xBE\xAD\xB1\xBB\xB4\xF2\xBF\xAA"},
    // 为同一数据库打开索引文件过多
    {kTooManyIndexes,
     "\xCE\xAA\xCD\xAC\xD2\xBB\xCA\xFD\xBE\xDD\xBF\xE2\xB4\xF2\xBF\xAA\xCB\xF7\xD2\xFD\xCE\xC4\xBC"
     "\xFE\xB9\xFD\xB6\xE0"},
    // 读入数据库辅助文件失败
    {kAuxReadFailed,
     "\xB6\xC1\xC8\xEB\xCA\xFD\xBE\xDD\xBF\xE2\xB8\xA8\xD6\xFA\xCE\xC4\xBC\xFE\xCA\xA7\xB0\xDC"},
    // 数据库辅助文件的版本与数据库本身不一致
    {kAuxVersionMismatch,
     "\xCA\xFD\xBE\xDD\xBF\xE2\xB8\xA8\xD6\xFA\xCE\xC4\xBC\xFE\xB5\xC4\xB0\xE6\xB1\xBE\xD3\xEB\xCA"
     "\xFD\xBE\xDD\xBF\xE2\xB1\xBE\xC9\xED\xB2\xBB\xD2\xBB\xD6\xC2"},
    // 指定文件不是数据库辅助文件或已被损坏
    {kBadAuxFile,
     "\xD6\xB8\xB6\xA8\xCE\xC4\xBC\xFE\xB2\xBB\xCA\xC7\xCA\xFD\xBE\xDD\xBF\xE2\xB8\xA8\xD6\xFA\xCE"
     "\xC4\xBC\xFE\xBB\xF2\xD2\xD1\xB1\xBB\xCB\xF0\xBB\xB5"},
    // 指定数据库已经被打开
    {kDatabaseAlreadyOpen,
     "\xD6\xB8\xB6\xA8\xCA\xFD\xBE\xDD\xBF\xE2\xD2\xD1\xBE\xAD\xB1\xBB\xB4\xF2\xBF\xAA"},
    // 索引所使用的字段太多
    {kTooManyKeyFields,
     "\xCB\xF7\xD2\xFD\xCB\xF9\xCA\xB9\xD3\xC3\xB5\xC4\xD7\xD6\xB6\xCE\xCC\xAB\xB6\xE0"},
    // 未找到指定字段
    {kFieldNotFound, "\xCE\xB4\xD5\xD2\xB5\xBD\xD6\xB8\xB6\xA8\xD7\xD6\xB6\xCE"},
    // 创建数据库索引文件失败
    {kIndexCreateFailed,
     "\xB4\xB4\xBD\xA8\xCA\xFD\xBE\xDD\xBF\xE2\xCB\xF7\xD2\xFD\xCE\xC4\xBC\xFE\xCA\xA7\xB0\xDC"},
    // 索引所使用的字段不能为备注或者字节集类型
    {kUnindexableKeyField,
     "\xCB\xF7\xD2\xFD\xCB\xF9\xCA\xB9\xD3\xC3\xB5\xC4\xD7\xD6\xB6\xCE\xB2\xBB\xC4\xDC\xCE\xAA\xB1"
     "\xB8\xD7\xA2\xBB\xF2\xD5\xDF\xD7\xD6\xBD\xDA\xBC\xAF\xC0\xE0\xD0\xCD"},
    // 不能找到索引所使用的字段
    {kKeyFieldNotFound,
     "\xB2\xBB\xC4\xDC\xD5\xD2\xB5\xBD\xCB\xF7\xD2\xFD\xCB\xF9\xCA\xB9\xD3\xC3\xB5\xC4\xD7\xD6\xB6"
     "\xCE"},
    // 指定记录不存在
    {kNoSuchRecord, "\xD6\xB8\xB6\xA8\xBC\xC7\xC2\xBC\xB2\xBB\xB4\xE6\xD4\xDA"},
    // 分配内存空间失败
    {kNoMemory, "\xB7\xD6\xC5\xE4\xC4\xDA\xB4\xE6\xBF\xD5\xBC\xE4\xCA\xA7\xB0\xDC"},
    // 读指定字段失败
    {kFieldReadFailed, "\xB6\xC1\xD6\xB8\xB6\xA8\xD7\xD6\xB6\xCE\xCA\xA7\xB0\xDC"},
    // 写指定字段失败
    {kFieldWriteFailed, "\xD0\xB4\xD6\xB8\xB6\xA8\xD7\xD6\xB6\xCE\xCA\xA7\xB0\xDC"},
    // 数据库文件尺寸错误
    {kBadDataFileSize, "\xCA\xFD\xBE\xDD\xBF\xE2\xCE\xC4\xBC\xFE\xB3\xDF\xB4\xE7\xB4\xED\xCE\xF3"},
    // 数据库索引文件尺寸错误
    {kBadIndexFileSize,
     "\xCA\xFD\xBE\xDD\xBF\xE2\xCB\xF7\xD2\xFD\xCE\xC4\xBC\xFE\xB3\xDF\xB4\xE7\xB4\xED\xCE\xF3"},
    // 创建数据库辅助文件失败
    {kAuxCreateFailed,
     "\xB4\xB4\xBD\xA8\xCA\xFD\xBE\xDD\xBF\xE2\xB8\xA8\xD6\xFA\xCE\xC4\xBC\xFE\xCA\xA7\xB0\xDC"},
    // 加入索引项目失败
    {kIndexEntryAddFailed, "\xBC\xD3\xC8\xEB\xCB\xF7\xD2\xFD\xCF\xEE\xC4\xBF\xCA\xA7\xB0\xDC"},
    // 访问索引项目失败
    {kIndexEntryAccessFailed, "\xB7\xC3\xCE\xCA\xCB\xF7\xD2\xFD\xCF\xEE\xC4\xBF\xCA\xA7\xB0\xDC"},
    // 索引所使用字段的尺寸与数据库内的字段不一致
    {kKeyFieldSizeMismatch,
     "\xCB\xF7\xD2\xFD\xCB\xF9\xCA\xB9\xD3\xC3\xD7\xD6\xB6\xCE\xB5\xC4\xB3\xDF\xB4\xE7\xD3\xEB\xCA"
     "\xFD\xBE\xDD\xBF\xE2\xC4\xDA\xB5\xC4\xD7\xD6\xB6\xCE\xB2\xBB\xD2\xBB\xD6\xC2"},
    // 索引所使用字段的类型与数据库内的字段不一致
    {kKeyFieldTypeMismatch,
     "\xCB\xF7\xD2\xFD\xCB\xF9\xCA\xB9\xD3\xC3\xD7\xD6\xB6\xCE\xB5\xC4\xC0\xE0\xD0\xCD\xD3\xEB\xCA"
     "\xFD\xBE\xDD\xBF\xE2\xC4\xDA\xB5\xC4\xD7\xD6\xB6\xCE\xB2\xBB\xD2\xBB\xD6\xC2"},
    // 内存不足
    {kMemoryShortage, "\xC4\xDA\xB4\xE6\xB2\xBB\xD7\xE3"},
    // 索引字段的尺寸过大
    {kKeyTooLarge, "\xCB\xF7\xD2\xFD\xD7\xD6\xB6\xCE\xB5\xC4\xB3\xDF\xB4\xE7\xB9\xFD\xB4\xF3"},
    // 已到最后一个索引项
    {kEndOfIndex, "\xD2\xD1\xB5\xBD\xD7\xEE\xBA\xF3\xD2\xBB\xB8\xF6\xCB\xF7\xD2\xFD\xCF\xEE"},
    // 找不到指定记录的索引项
    {kIndexEntryNotFound,
     "\xD5\xD2\xB2\xBB\xB5\xBD\xD6\xB8\xB6\xA8\xBC\xC7\xC2\xBC\xB5\xC4\xCB\xF7\xD2\xFD\xCF\xEE"},
    // 访问数据库的辅助文件失败
    {kAuxAccessFailed,
     "\xB7\xC3\xCE\xCA\xCA\xFD\xBE\xDD\xBF\xE2\xB5\xC4\xB8\xA8\xD6\xFA\xCE\xC4\xBC\xFE\xCA\xA7\xB0"
     "\xDC"},
    // 现行记录不存在
    {kNoCurrentRecord, "\xCF\xD6\xD0\xD0\xBC\xC7\xC2\xBC\xB2\xBB\xB4\xE6\xD4\xDA"},
    // 指定字段不存在
    {kNoSuchField, "\xD6\xB8\xB6\xA8\xD7\xD6\xB6\xCE\xB2\xBB\xB4\xE6\xD4\xDA"},
    // 读记录失败
    {kRecordReadFailed, "\xB6\xC1\xBC\xC7\xC2\xBC\xCA\xA7\xB0\xDC"},
    // 写记录失败
    {kRecordWriteFailed, "\xD0\xB4\xBC\xC7\xC2\xBC\xCA\xA7\xB0\xDC"},
    // 更改索引失败
    {kIndexUpdateFailed, "\xB8\xFC\xB8\xC4\xCB\xF7\xD2\xFD\xCA\xA7\xB0\xDC"},
    // 取数据库记录数失败
    {kRecordCountFailed,
     "\xC8\xA1\xCA\xFD\xBE\xDD\xBF\xE2\xBC\xC7\xC2\xBC\xCA\xFD\xCA\xA7\xB0\xDC"},
    // 未打开指定数据库
    {kGivenDatabaseNotOpen, "\xCE\xB4\xB4\xF2\xBF\xAA\xD6\xB8\xB6\xA8\xCA\xFD\xBE\xDD\xBF\xE2"},
    // 未设置当前数据库
    {kNoCurrentDatabase, "\xCE\xB4\xC9\xE8\xD6\xC3\xB5\xB1\xC7\xB0\xCA\xFD\xBE\xDD\xBF\xE2"},
    // 找不到指定的索引
    {kIndexNotFound, "\xD5\xD2\xB2\xBB\xB5\xBD\xD6\xB8\xB6\xA8\xB5\xC4\xCB\xF7\xD2\xFD"},
    // 未设置当前索引
    {kNoCurrentIndex, "\xCE\xB4\xC9\xE8\xD6\xC3\xB5\xB1\xC7\xB0\xCB\xF7\xD2\xFD"},
    // 字段类型错误
    {kWrongFieldType, "\xD7\xD6\xB6\xCE\xC0\xE0\xD0\xCD\xB4\xED\xCE\xF3"},
    // 未指定字段或者字段类型错误
    {kNoFieldOrWrongType,
     "\xCE\xB4\xD6\xB8\xB6\xA8\xD7\xD6\xB6\xCE\xBB\xF2\xD5\xDF\xD7\xD6\xB6\xCE\xC0\xE0\xD0\xCD\xB4"
     "\xED\xCE\xF3"},
    // 所提供数据的类型与字段类型不匹配
    {kValueTypeMismatch,
     "\xCB\xF9\xCC\xE1\xB9\xA9\xCA\xFD\xBE\xDD\xB5\xC4\xC0\xE0\xD0\xCD\xD3\xEB\xD7\xD6\xB6\xCE\xC0"
     "\xE0\xD0\xCD\xB2\xBB\xC6\xA5\xC5\xE4"},
    // 所提供欲查找数据的数目与当前索引的索引字段数不相等
    {kKeyCountMismatch,
     "\xCB\xF9\xCC\xE1\xB9\xA9\xD3\xFB\xB2\xE9\xD5\xD2\xCA\xFD\xBE\xDD\xB5\xC4\xCA\xFD\xC4\xBF\xD3"
     "\xEB\xB5\xB1\xC7\xB0\xCB\xF7\xD2\xFD\xB5\xC4\xCB\xF7\xD2\xFD\xD7\xD6\xB6\xCE\xCA\xFD\xB2\xBB"
     "\xCF\xE0\xB5\xC8"},
    // 数据库的共享打开方式不是“#禁止读写”
    {kNotExclusive,
     "\xCA\xFD\xBE\xDD\xBF\xE2\xB5\xC4\xB9\xB2\xCF\xED\xB4\xF2\xBF\xAA\xB7\xBD\xCA\xBD\xB2\xBB\xCA"
     "\xC7\xA1\xB0#\xBD\xFB\xD6\xB9\xB6\xC1\xD0\xB4\xA1\xB1"},
    // 计算表达式出错
    {kExpressionFailed, "\xBC\xC6\xCB\xE3\xB1\xED\xB4\xEF\xCA\xBD\xB3\xF6\xB4\xED"},
    // 表达式类型错误
    {kWrongExpressionType, "\xB1\xED\xB4\xEF\xCA\xBD\xC0\xE0\xD0\xCD\xB4\xED\xCE\xF3"},
    // 未提供数据库访问密码或提供了错误的密码
    {kBadPassword,
     "\xCE\xB4\xCC\xE1\xB9\xA9\xCA\xFD\xBE\xDD\xBF\xE2\xB7\xC3\xCE\xCA\xC3\xDC\xC2\xEB\xBB\xF2\xCC"
     "\xE1\xB9\xA9\xC1\xCB\xB4\xED\xCE\xF3\xB5\xC4\xC3\xDC\xC2\xEB"},
    // 修改访问密码时更新数据库数据失败
    {kPasswordUpdateFailed,
     "\xD0\xDE\xB8\xC4\xB7\xC3\xCE\xCA\xC3\xDC\xC2\xEB\xCA\xB1\xB8\xFC\xD0\xC2\xCA\xFD\xBE\xDD\xBF"
     "\xE2\xCA\xFD\xBE\xDD\xCA\xA7\xB0\xDC"},
    // 无效的密码文本
    {kBadPasswordText, "\xCE\xDE\xD0\xA7\xB5\xC4\xC3\xDC\xC2\xEB\xCE\xC4\xB1\xBE"},
};

// The same messages in English, for tools whose user reads English; same order as kMessages.
constexpr Row kEnglishMessages[] = {
    {kUnknownError, "unknown error"},
    {kCreateFailed, "the database cannot be created"},
    {kFileNotFound, "the file was not found"},
    {kBadPath, "the path is not valid"},
    {kTooManyOpenFiles, "too many files are open"},
    {kAccessDenied, "the file cannot be accessed"},
    {kBadFileHandle, "the file handle is not valid"},
    {kRemoveCurrentDirectory, "the current working directory cannot be removed"},
    {kTooManyDirectories, "too many directories were created"},
    {kSeekFailed, "the file position cannot be set"},
    {kHardwareFault, "a hardware fault occurred while accessing the file"},
    {kSharingViolation, "another process holds the file (sharing conflict)"},
    {kLockViolation, "the file cannot be locked"},
    {kDiskFull, "there is not enough disk space"},
    {kEndOfFile, "the end of the file was reached"},
    {kBadFieldCount, "the number of fields must be greater than 0"},
    {kBadFieldType, "the field type is not valid"},
    {kBadFieldName,
     "the field name is not valid: it must begin with a letter or a Chinese character, go on with "
     "letters, digits or Chinese characters, and be shorter than 16 characters"},
    {kBadFieldSize, "the field size is not valid"},
    {kDuplicateFieldName, "two fields have the same name"},
    {kOpenFailed, "the database cannot be opened"},
    {kNotDatabase, "the file is not a database file"},
    {kVersionTooNew, "the database file's version is too new to be read; upgrade the software"},
    {kBadAlias,
     "the alias is not valid: it must begin with a letter or a Chinese character and go on with "
     "letters, digits or Chinese characters"},
    {kBeforeFirstRecord, "before the first record of the database"},
    {kAfterLastRecord, "past the last record of the database"},
    {kNotOpen, "no database is open"},
    {kLockFailed, "the lock cannot be taken"},
    {kUnlockFailed, "the lock cannot be released"},
    {kIndexOpenFailed, "the index file cannot be opened"},
    {kBadIndexFile, "the file is not an index file of a database, or it is damaged"},
    {kIndexVersionMismatch, "the index file's version does not match the database's"},
    {kIndexAlreadyOpen, "the index file is open already"},
    {kTooManyIndexes, "too many index files are open for one database"},
    {kAuxReadFailed, "the auxiliary file cannot be read"},
    {kAuxVersionMismatch, "the auxiliary file's version does not match the database's"},
    {kBadAuxFile, "the file is not an auxiliary file of a database, or it is damaged"},
    {kDatabaseAlreadyOpen, "the database is open already"},
    {kTooManyKeyFields, "the index uses too many fields"},
    {kFieldNotFound, "the field was not found"},
    {kIndexCreateFailed, "the index file cannot be created"},
    {kUnindexableKeyField, "an index cannot use a memo or byte-set field"},
    {kKeyFieldNotFound, "a field the index uses cannot be found"},
    {kNoSuchRecord, "the record does not exist"},
    {kNoMemory, "memory cannot be allocated"},
    {kFieldReadFailed, "the field cannot be read"},
    {kFieldWriteFailed, "the field cannot be written"},
    {kBadDataFileSize, "the database file's size is wrong"},
    {kBadIndexFileSize, "the index file's size is wrong"},
    {kAuxCreateFailed, "the auxiliary file cannot be created"},
    {kIndexEntryAddFailed, "the index entry cannot be added"},
    {kIndexEntryAccessFailed, "the index entry cannot be accessed"},
    {kKeyFieldSizeMismatch, "a field the index uses differs in size from the database's field"},
    {kKeyFieldTypeMismatch, "a field the index uses differs in type from the database's field"},
    {kMemoryShortage, "there is not enough memory"},
    {kKeyTooLarge, "the index key is too large"},
    {kEndOfIndex, "the last index entry was reached"},
    {kIndexEntryNotFound, "the index has no entry for the record"},
    {kAuxAccessFailed, "the database's auxiliary file cannot be accessed"},
    {kNoCurrentRecord, "there is no current record"},
    {kNoSuchField, "the field does not exist"},
    {kRecordReadFailed, "the record cannot be read"},
    {kRecordWriteFailed, "the record cannot be written"},
    {kIndexUpdateFailed, "the index cannot be changed"},
    {kRecordCountFailed, "the record count cannot be read"},
    {kGivenDatabaseNotOpen, "the given database is not open"},
    {kNoCurrentDatabase, "no current database is set"},
    {kIndexNotFound, "the index cannot be found"},
    {kNoCurrentIndex, "no current index is set"},
    {kWrongFieldType, "the field type is wrong"},
    {kNoFieldOrWrongType, "no field given, or the field type is wrong"},
    {kValueTypeMismatch, "the value's type does not match the field's type"},
    {kKeyCountMismatch,
     "the number of values to find differs from the number of the index's key fields"},
    {kNotExclusive, "the database is not opened exclusively"},
    {kExpressionFailed, "the expression cannot be evaluated"},
    {kWrongExpressionType, "the expression's type is wrong"},
    {kBadPassword, "no password or a wrong password was given for the database"},
    {kPasswordUpdateFailed, "the database could not be updated while changing its password"},
    {kBadPasswordText, "the password text is not valid"},
};
// Comes before the order check because strictlyDescending indexes the English table with the size
// of kMessages. A shorter English table would be read past its end there, and extra rows at the
// end of a longer one would go unnoticed. Both have 79 rows now: codes -1 to -80 without -77.
static_assert(std::size(kEnglishMessages) == std::size(kMessages));

// Strictly descending: the bisection needs it, and it proves no two names share a code. The
// English table has the same codes in the same order.
constexpr bool strictlyDescending() {
    // Starts at 1 because each row is compared with the one before it. Neighbours are enough,
    // since the order carries over from pair to pair. Gaps are allowed: -78 right after -76
    // passes, while a second -76 fails because equal codes are refused too.
    for (size_t i = 1; i < std::size(kMessages); ++i)
        if (kMessages[i].code >= kMessages[i - 1].code) return false;
    // Comparing position by position gives the English table the same strict order without a
    // second order check, and errorMessageEnglish bisects on the strength of it. Only codes are
    // compared: a text put beside the wrong code in either table still compiles.
    for (size_t i = 0; i < std::size(kMessages); ++i)
        if (kEnglishMessages[i].code != kMessages[i].code) return false;
    return true;
}
// Evaluated by the compiler, so a misplaced, repeated or unmatched row stops the build and costs
// nothing at run time. Without it a row out of order could be missed by the bisection, and its
// code would quietly get the fallback text.
static_assert(strictlyDescending());

// Relies on the row of kUnknownError staying first. The checks above prove the order but not which
// code leads, so a row with a code above -1 would take index 0 and its text would become the
// fallback, here and in errorMessageEnglish, which also uses row 0.
constexpr const char* kUnknown = kMessages[0].text;  // -1 is also the text of codes without a row

}  // namespace

// Chooses the code by name, not by arithmetic on the enumerator. The two numberings do not line
// up: NotFound has the value 2 but gives -3, and Other has the value 15 but gives -1. Enumerators
// can therefore be reordered without changing a code. The switch has no default, so a compiler
// that warns about unhandled enumerators can point out a new cause that was not given a case.
int fileErrorCode(FileCause cause) {
    switch (cause) {
        // The one cause that maps to 0, the engine's success value. Test for it before asking for
        // a message: 0 has no row, so both lookups would answer with the unknown-error text for a
        // success.
        case FileCause::None:
            return 0;
        // Shares -1 with Other below, so the code alone no longer tells which of the two causes
        // was reported.
        case FileCause::Generic:
            return kUnknownError;
        // -2 is passed over: kCreateFailed has no cause of its own in FileCause, so this function
        // never returns it.
        case FileCause::NotFound:
            return kFileNotFound;
        case FileCause::BadPath:
            return kBadPath;
        case FileCause::TooManyOpenFiles:
            return kTooManyOpenFiles;
        case FileCause::AccessDenied:
            return kAccessDenied;
        case FileCause::InvalidHandle:
            return kBadFileHandle;
        case FileCause::RemoveCurrentDirectory:
            return kRemoveCurrentDirectory;
        // The cause speaks of a full directory, but the text of the code says that too many
        // directories were created; the user sees the latter.
        case FileCause::DirectoryFull:
            return kTooManyDirectories;
        case FileCause::SeekFailed:
            return kSeekFailed;
        case FileCause::HardwareIo:
            return kHardwareFault;
        // Kept apart from LockViolation: a sharing conflict gives -12 and a failed file lock gives
        // -13, each with its own text.
        case FileCause::SharingViolation:
            return kSharingViolation;
        // This is the file-level code -13. kLockFailed (-28) is a separate code with a text of its
        // own, and no cause leads to it here.
        case FileCause::LockViolation:
            return kLockViolation;
        case FileCause::DiskFull:
            return kDiskFull;
        // Gives -15, which concerns the file. Running past the last record (-26) and reaching the
        // last index entry (-57) are different codes, so code that tests for one of them will not
        // catch this.
        case FileCause::EndOfFile:
            return kEndOfFile;
        case FileCause::Other:
            return kUnknownError;
    }
    // Reached when the value matches no enumerator, as static_cast<FileCause>(99) would, which the
    // enum's int storage can hold. Without this return, control would run off the end of a
    // function that must give a value, which is undefined behaviour.
    return kUnknownError;
}

// Accepts any int and always returns a non-empty text, so a caller needs no check on the result.
// The view covers a whole literal, so its data() is also terminated by a zero. The bytes are GBK
// and need converting before they are shown as UTF-8.
std::string_view errorMessage(int code) {
    // Finds the first row whose code is not greater than the one asked for; the comparison uses >
    // because the table descends, and with < the bisection would go the wrong way. For -14 that is
    // index 13, an exact match. The code cannot serve as an index directly: past the gap at -77
    // the rows move up by one, so -78 sits at index 76, not 77.
    auto it = std::lower_bound(std::begin(kMessages), std::end(kMessages), code,
                               [](const Row& r, int c) { return r.code > c; });
    // The bisection gives a position, not a match, so both tests are needed, and in this order.
    // For -81 the position is the end, which must not be dereferenced. For -77 it is the row of
    // -78, and for 0 or a positive number the row of -1; the codes differ there, so the fallback
    // is used.
    if (it != std::end(kMessages) && it->code == code) return it->text;
    return kUnknown;
}

// Follows the same steps as errorMessage on the other table. Because the codes of the two tables
// are proved equal, a code has a row here exactly when it has one there, and both functions fall
// back for the same inputs.
std::string_view errorMessageEnglish(int code) {
    // Needs the same descending comparison as the GBK lookup, since this table is held to the same
    // order. If one table's order is ever changed, both comparisons must change with it.
    auto it = std::lower_bound(std::begin(kEnglishMessages), std::end(kEnglishMessages), code,
                               [](const Row& r, int c) { return r.code > c; });
    if (it != std::end(kEnglishMessages) && it->code == code) return it->text;
    // Row 0 belongs to kUnknownError, so a code without a row, such as -77, reads "unknown error".
    // A caller cannot tell this from a real -1 by the text and has to look at the code.
    return kEnglishMessages[0].text;
}

}  // namespace engine
