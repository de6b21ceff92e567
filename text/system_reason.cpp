// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "text/system_reason.h"

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// Turns an errno value into a message by scanning a small constant table from the top, with the C
// library's wording as the fallback.
struct Reason {
    int error;
    const char* chinese;
};

// The reasons a file operation of the register meets.
constexpr Reason kReasons[] = {
    {ENOENT, "没有那个文件或目录"}, {EACCES, "权限不够"},
    {EPERM, "不允许的操作"},        {ENOSPC, "设备上没有空间"},
    {EDQUOT, "超出磁盘配额"},       {EROFS, "只读文件系统"},
    {EISDIR, "是一个目录"},         {ENOTDIR, "不是目录"},
    {EEXIST, "文件已存在"},         {EFBIG, "文件过大"},
    {EIO, "输入/输出错误"},         {ENOTCONN, "传输端点尚未连接"},
    {ESTALE, "过旧的文件句柄"},     {ENOLCK, "没有可用的锁"},
    {EAGAIN, "资源暂时不可用"},     {EPIPE, "断开的管道"},
    {ENOMEM, "无法分配内存"},       {EMFILE, "打开的文件过多"},
    {ENAMETOOLONG, "文件名过长"},   {ELOOP, "符号链接的层数过多"},
    {EINVAL, "无效的参数"},
};

}  // namespace

std::string chineseSystemReason(int error) {
    // EWOULDBLOCK equals EAGAIN on Linux, so the EAGAIN row answers for both.
    for (const Reason& r : kReasons)
        if (r.error == error) return r.chinese;
    // Zero and unlisted values end here; the returned string copies the text, since a later
    // strerror call may overwrite its buffer.
    return std::strerror(error);
}

}  // namespace platform
