// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// PasswordCheck: the 32-character value a protected data file keeps at header offset 28 so that a
// password can be tested without reading any data. How it is formed is part of the file format
// (data_format.h).
#pragma once

#include <string>
#include <string_view>

namespace engine {

// The check of a password (GBK bytes, no terminator): 32 lowercase hexadecimal characters.
std::string passwordCheck(std::string_view password);

// Compares a check as stored (the first 32 bytes count) with a computed one, ignoring letter case.
[[nodiscard]] bool passwordCheckMatches(std::string_view stored, std::string_view computed);

// Overwrites a text that held a password before its memory goes back to the allocator.
void wipe(std::string& secret);

}  // namespace engine
