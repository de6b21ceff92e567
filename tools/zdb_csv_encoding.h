// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The encodings a CSV file may be in (--encoding): their names, and the conversions of a file's
// bytes to and from the UTF-8 that zdb reads and writes.
#pragma once

#include <string>
#include <string_view>

namespace tools {

struct Args;

// The field delimiter of --delimiter C or --tsv (',' without either). false with *error for a
// character that cannot separate exact values (a quote, a line end, a letter or digit, or one of
// ". - + :" that numbers and dates hold).
bool delimiterOption(const Args& args, char* delimiter, std::string* error);

// The iconv name of a CSV encoding given as --encoding (utf-8, gbk, gb18030; letter case and the
// dash ignored), or nullptr when zdb does not take it.
const char* csvEncoding(std::string_view name);

// The bytes of a CSV file in encoding (an iconv name from csvEncoding) as UTF-8. false with *error
// naming the line and column of the first byte sequence that is not valid in that encoding.
bool decodeCsv(std::string_view bytes, const char* encoding, std::string* utf8, std::string* error);
// A UTF-8 CSV text in encoding; false with *error naming the line and column of a character the
// encoding has no code for.
bool encodeCsv(std::string_view utf8, const char* encoding, std::string* bytes, std::string* error);

}  // namespace tools
