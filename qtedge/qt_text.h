// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The Qt edge of text conversion: widgets hold QString, the system holds GBK bytes.
#pragma once

#include <QString>

#include <string>
#include <string_view>

namespace platform {

QString fromGbk(std::string_view gbk);
std::string toGbk(const QString& text);

// Maps the face names the system uses ("宋体", "SimSun", ...) to installed CJK faces, once per
// process, through QFont substitutions (never through system configuration).
void installFontSubstitutions();

}  // namespace platform
