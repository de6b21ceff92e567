// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "tools/zdb_csv_encoding.h"

#include <cctype>
#include <cstring>

#include "tools/zdb_language.h"
#include "tools/zdb_session.h"
#include "tools/zdb_text.h"

namespace tools {

// Dashes and underscores are dropped wherever they stand, so "UTF_8" and "utf-8" both become
// "utf8". The cast to unsigned char is needed because tolower is undefined for negative values
// other than EOF.
const char* csvEncoding(std::string_view name) {
    std::string plain;
    for (char c : name)
        if (c != '-' && c != '_')
            plain.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (plain == "utf8") return "UTF-8";
    // What Chinese spreadsheet programs call GBK is code page 936, which the files' texts use.
    if (plain == "gbk" || plain == "cp936") return "CP936";
    if (plain == "gb18030") return "GB18030";
    return nullptr;
}

// On failure *utf8 keeps the text decoded before the bad bytes, and the error position is the end
// of that text.
bool decodeCsv(std::string_view bytes, const char* encoding, std::string* utf8,
               std::string* error) {
    Recoder recoder(encoding, "UTF-8");
    utf8->clear();
    utf8->reserve(bytes.size() + bytes.size() / 2);
    size_t bad = 0;
    if (recoder.append(bytes, utf8, &bad)) return true;
    // The position is counted in the decoded text before the bad bytes, so the column is in
    // characters whatever the file's encoding.
    *error = textPosition(*utf8, utf8->size()) + ": the bytes are not valid " +
             std::string(encoding == std::string_view("CP936") ? "GBK" : encoding) +
             (encoding == std::string_view("UTF-8") ? " (--encoding gbk reads a GBK file)" : "");
    return false;
}

// Unlike decodeCsv, this finds the error position in its input, at the offset left in bad.
bool encodeCsv(std::string_view utf8, const char* encoding, std::string* bytes,
               std::string* error) {
    Recoder recoder("UTF-8", encoding);
    bytes->clear();
    size_t bad = 0;
    if (recoder.append(utf8, bytes, &bad)) return true;
    *error = textPosition(utf8, bad) + ": a character " +
             std::string(encoding == std::string_view("CP936") ? "GBK" : encoding) +
             " has no code for";
    return false;
}

// On success *delimiter is a comma unless an option changes it. When both options are given it is
// left untouched.
bool delimiterOption(const Args& args, char* delimiter, std::string* error) {
    const std::string* given = args.value("--delimiter");
    if (given && args.has("--tsv")) {
        *error = tr("--delimiter and --tsv exclude each other");
        return false;
    }
    *delimiter = args.has("--tsv") ? '\t' : ',';
    if (!given) return true;
    const std::string& d = *given;
    // An empty value or one of several characters becomes the zero byte, which the range test
    // below rejects; a backslash followed by t, the word tab and a real tab all give a tab.
    const char c = d == "\\t" || d == "tab" ? '\t' : d.size() == 1 ? d[0] : '\0';
    const unsigned char u = static_cast<unsigned char>(c);
    // The range admits printable ASCII without the space, so ; (0x3B) passes and a byte of 0x80 or
    // more does not. Testing it first also keeps a zero byte from strchr, which would match it
    // with the string's terminator.
    if (c == '\t' ||
        (u > 0x20 && u < 0x7F && !std::isalnum(u) && std::strchr("\".-+:", c) == nullptr)) {
        *delimiter = c;
        return true;
    }
    *error =
        tr("--delimiter takes one character such as ; or | (tab for tabs), not a quote, a letter "
           "or digit, a space or one of . - + : that numbers and dates hold");
    return false;
}

}  // namespace tools
