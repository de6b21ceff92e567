// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The system's reason for a failure (an errno value) in Chinese, for the messages the program and
// zdb show a Chinese user: the C library's own texts are English unless its translations and the
// user's locale are both installed.
#pragma once

#include <string>

namespace platform {

// UTF-8; the C library's text (strerror) for a reason without a Chinese text of ours.
std::string chineseSystemReason(int error);

}  // namespace platform
