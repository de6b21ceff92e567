// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include <gtest/gtest.h>

#include "engine/errors.h"
#include "text/text.h"

namespace {

// Pins the engine's error numbers from both ends: the text that belongs to a code and the code
// that belongs to a file failure. Expected texts are written in UTF-8 and pass through
// platform::utf8ToGbk before they are compared with what engine::errorMessage returns, so a wrong
// conversion fails here just as a wrong text does. The tests share no state and touch no file, so
// they can run in any order.
struct Row {
    int code;
    const char* utf8;
};

}  // namespace

// Every row of the table, byte for byte once converted to GBK.
TEST(CoreErrors, MessagesAreTheTableTexts) {
    // The codes run from -1 down to -80 with a gap at -77, which the next test expects to be
    // unknown; a row added for it here means taking it out of that list.
    const Row rows[] = {
        {-1, "未知错误"},
        {-2, "创建数据库失败"},
        {-3, "指定文件未找到"},
        {-4, "无效的路径"},
        {-5, "打开文件过多"},
        {-6, "指定文件不能被访问"},
        {-7, "无效的文件号"},
        {-8, "不能删除现行工作目录"},
        {-9, "创建目录过多"},
        {-10, "文件指针定位失败"},
        {-11, "访问文件时硬件产生故障"},
        {-12, "访问文件时产生共享冲突"},
        {-13, "加锁文件失败"},
        {-14, "磁盘空间不够"},
        {-15, "已经到达文件尾"},
        {-16, "字段数目必须大于 0 "},
        {-17, "无效的字段类型"},
        {-18,
         "无效的字段名称。名称首字符必须为全半角字母或汉字，其他字符必须为全半角字母、全半角数字或"
         "汉字。名称长度必须小于 16 字符"},
        {-19, "无效的字段尺寸"},
        {-20, "存在重复的字段名称"},
        {-21, "打开指定数据库失败"},
        {-22, "指定文件不是数据库文件"},
        {-23, "指定数据库文件版本太高，无法读入，请升级系统软件"},
        {-24,
         "无效的别名。别名首字符必须为全半角字母或汉字，其他字符必须为全半角字母、全半角数字或汉"
         "字"},
        {-25, "已经越过数据库的首记录"},
        {-26, "已经越过数据库的末记录"},
        {-27, "当前未打开数据库"},
        {-28, "加锁失败"},
        {-29, "解锁失败"},
        {-30, "打开指定索引文件失败"},
        {-31, "指定文件不是数据库索引文件或已被损坏"},
        {-32, "索引文件的版本与数据库本身不一致"},
        {-33, "索引文件已经被打开"},
        {-34, "为同一数据库打开索引文件过多"},
        {-35, "读入数据库辅助文件失败"},
        {-36, "数据库辅助文件的版本与数据库本身不一致"},
        {-37, "指定文件不是数据库辅助文件或已被损坏"},
        {-38, "指定数据库已经被打开"},
        {-39, "索引所使用的字段太多"},
        {-40, "未找到指定字段"},
        {-41, "创建数据库索引文件失败"},
        {-42, "索引所使用的字段不能为备注或者字节集类型"},
        {-43, "不能找到索引所使用的字段"},
        {-44, "指定记录不存在"},
        {-45, "分配内存空间失败"},
        {-46, "读指定字段失败"},
        {-47, "写指定字段失败"},
        {-48, "数据库文件尺寸错误"},
        {-49, "数据库索引文件尺寸错误"},
        {-50, "创建数据库辅助文件失败"},
        {-51, "加入索引项目失败"},
        {-52, "访问索引项目失败"},
        {-53, "索引所使用字段的尺寸与数据库内的字段不一致"},
        {-54, "索引所使用字段的类型与数据库内的字段不一致"},
        {-55, "内存不足"},
        {-56, "索引字段的尺寸过大"},
        {-57, "已到最后一个索引项"},
        {-58, "找不到指定记录的索引项"},
        {-59, "访问数据库的辅助文件失败"},
        {-60, "现行记录不存在"},
        {-61, "指定字段不存在"},
        {-62, "读记录失败"},
        {-63, "写记录失败"},
        {-64, "更改索引失败"},
        {-65, "取数据库记录数失败"},
        {-66, "未打开指定数据库"},
        {-67, "未设置当前数据库"},
        {-68, "找不到指定的索引"},
        {-69, "未设置当前索引"},
        {-70, "字段类型错误"},
        {-71, "未指定字段或者字段类型错误"},
        {-72, "所提供数据的类型与字段类型不匹配"},
        {-73, "所提供欲查找数据的数目与当前索引的索引字段数不相等"},
        {-74, "数据库的共享打开方式不是“#禁止读写”"},
        {-75, "计算表达式出错"},
        {-76, "表达式类型错误"},
        {-78, "未提供数据库访问密码或提供了错误的密码"},
        {-79, "修改访问密码时更新数据库数据失败"},
        {-80, "无效的密码文本"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(engine::errorMessage(r.code), platform::utf8ToGbk(r.utf8)) << r.code;
    // The trailing blank and the full-width quotation marks are part of their texts.
    EXPECT_EQ(engine::errorMessage(-16).back(), ' ');
    // 0xA1 0xB0 is the opening full-width quotation mark in GBK. Spelling the bytes by hand checks
    // the encoding without relying on the converter used for the rows.
    EXPECT_NE(engine::errorMessage(-74).find("\xA1\xB0#"), std::string_view::npos);
}

// A code without a row gets the same text as -1, so the text alone cannot tell the two apart.
TEST(CoreErrors, CodesWithoutRowAreUnknown) {
    const std::string unknown = platform::utf8ToGbk("未知错误");
    // Covers zero, positive codes, the gap at -77, -81 just past the last row, and both ends of
    // int. The minimum is written as a subtraction because 2147483648 does not fit a 32-bit int.
    for (int code : {0, 5, 1, -77, -81, -1000, 2147483647, -2147483647 - 1})
        EXPECT_EQ(engine::errorMessage(code), unknown) << code;
    EXPECT_EQ(engine::errorMessage(-12), platform::utf8ToGbk("访问文件时产生共享冲突"));
}

TEST(CoreErrors, FileCausesMapToCodes) {
    using engine::FileCause;
    // None gives 0, which means no error and has no text of its own. Generic and Other both give
    // -1, so the mapping cannot be reversed.
    const std::pair<FileCause, int> map[] = {
        {FileCause::None, 0},
        {FileCause::Generic, -1},
        {FileCause::NotFound, -3},
        {FileCause::BadPath, -4},
        {FileCause::TooManyOpenFiles, -5},
        {FileCause::AccessDenied, -6},
        {FileCause::InvalidHandle, -7},
        {FileCause::RemoveCurrentDirectory, -8},
        {FileCause::DirectoryFull, -9},
        {FileCause::SeekFailed, -10},
        {FileCause::HardwareIo, -11},
        {FileCause::SharingViolation, -12},
        {FileCause::LockViolation, -13},
        {FileCause::DiskFull, -14},
        {FileCause::EndOfFile, -15},
        {FileCause::Other, -1},
    };
    for (auto [cause, code] : map)
        EXPECT_EQ(engine::fileErrorCode(cause), code);
}
