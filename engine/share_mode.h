// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// What the other openers of a file are denied. The file layer enforces it for every file it opens;
// the database and the index files pass it down from the open options.
#pragma once

#include <cstdint>

namespace engine {

enum class ShareMode : int32_t { DenyNone = 0, DenyRead = 1, DenyWrite = 2, DenyReadWrite = 3 };

}  // namespace engine
