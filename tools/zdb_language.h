// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The language of zdb's messages: the user's, by the locale (LANGUAGE, LC_ALL, LC_MESSAGES, LANG),
// through gettext with a Chinese catalog; English, the texts of the code itself, is the fallback.
// Every text a message is made of comes through tr() or one of the functions below, so a line is
// in one language: the engine's reason, the system's and zdb's own words.
#pragma once

#include <string>

namespace tools {

// Finds the catalogs (beside the executable in a build tree, ../share/locale when installed) and
// binds them; main calls it once after setlocale.
void initLanguage();

// The text in the user's language (UTF-8); the English text itself without a translation.
[[gnu::format_arg(1)]] const char* tr(const char* english);

// Whether the messages are Chinese (the catalog in use is the Chinese one).
bool chineseMessages();

// The engine's message of a code in the user's language, UTF-8: the Chinese texts the program
// shows, or their English counterparts.
std::string engineMessage(int code);

// The system's reason for errno `error` in the user's language.
std::string systemMessage(int error);

}  // namespace tools
