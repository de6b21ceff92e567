// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "cell/clipboard_text.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "conversions/conversions.h"

namespace grid {

namespace {

// Converts a table of texts to and from two clipboard forms, tab-separated lines and an HTML
// table. The readers first check the size and refuse unusable control characters, then count cells
// as they parse, and pass the result to finished, which accepts only a non-empty rectangle. When a
// reader fails, the table is left empty and error tells why. The HTML reader is one forward pass
// that gathers a cell's raw text and lets cellText tidy it, unless dateOfValue supplies a date
// instead. In the tab-separated form a quote matters only at the start of a cell, so a quote
// further in does not by itself call for quoting.
bool needsQuotes(std::string_view cell) {
    return cell.find_first_of("\t\r\n") != std::string_view::npos ||
           (!cell.empty() && cell.front() == '"');
}

// ASCII letters only and independent of the locale, so the bytes of multi-byte characters pass
// through unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Only text is lowered, so word has to be given in lower case.
bool startsWithNoCase(std::string_view text, size_t at, std::string_view word) {
    // When at lies past the end the subtraction wraps to a huge value and the first test passes;
    // the second test catches that case before any byte is read.
    if (text.size() - at < word.size() || at > text.size()) return false;
    for (size_t k = 0; k < word.size(); ++k)
        if (lower(text[at + k]) != word[k]) return false;
    return true;
}

size_t findNoCase(std::string_view text, std::string_view word, size_t from) {
    for (size_t i = from; i + word.size() <= text.size(); ++i)
        if (startsWithNoCase(text, i, word)) return i;
    return std::string_view::npos;
}

void appendUtf8(uint32_t cp, std::string* out) {
    // Zero, surrogates and values above 0x10FFFF have no usable encoding here and become U+FFFD,
    // the replacement character.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out->push_back(char(cp));
    } else if (cp < 0x800) {
        out->push_back(char(0xC0 | (cp >> 6)));
        out->push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // Three bytes carry 4 + 6 + 6 bits: 0x5B8B becomes E5 AE 8B.
        out->push_back(char(0xE0 | (cp >> 12)));
        out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(char(0xF0 | (cp >> 18)));
        out->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(char(0x80 | (cp & 0x3F)));
    }
}

// The table is complete: every row as long as the first, something in it.
bool finished(TextTable* table, TableError* error) {
    if (table->empty()) {
        *error = TableError::Empty;
        return false;
    }
    // Rows of 3, 3 and 2 cells are refused as Ragged and the whole table is dropped, so a caller
    // never sees part of it.
    for (const auto& row : *table)
        if (row.size() != table->front().size()) {
            table->clear();
            *error = TableError::Ragged;
            return false;
        }
    *error = TableError::None;
    return true;
}

// Returns false so that a reader can clear the table, set the error and leave in one statement.
bool refuse(TextTable* table, TableError* error, TableError why) {
    table->clear();
    *error = why;
    return false;
}

// ---- HTML ----

// An attribute's value in a tag's text after its name ("" when absent).
std::string attribute(std::string_view tag, std::string_view name) {
    // The search goes on after a rejected hit, since the name may first turn up inside another
    // attribute's name or value.
    for (size_t at = findNoCase(tag, name, 0); at != std::string_view::npos;
         at = findNoCase(tag, name, at + 1)) {
        // The name must start the text or follow white space, otherwise "data-colspan" would be
        // taken for "colspan".
        if (at > 0 && tag[at - 1] != ' ' && tag[at - 1] != '\t' && tag[at - 1] != '\n' &&
            tag[at - 1] != '\r')
            continue;
        size_t i = at + name.size();
        while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\t'))
            ++i;
        if (i >= tag.size() || tag[i] != '=') continue;
        ++i;
        while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\t'))
            ++i;
        if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
            const size_t end = tag.find(tag[i], i + 1);
            // If the closing quote is missing, the value runs to the end of the tag.
            return std::string(tag.substr(
                i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1));
        }
        size_t end = i;
        while (end < tag.size() && tag[end] != ' ' && tag[end] != '\t' && tag[end] != '>')
            ++end;
        return std::string(tag.substr(i, end - i));
    }
    return {};
}

// A reference at html[*i] ('&'): appends what it stands for and moves past it; an unknown one is
// an ordinary '&'.
void decodeReference(std::string_view html, size_t* i, std::string* out) {
    static constexpr struct {
        std::string_view name;
        uint32_t cp;
    } kNamed[] = {{"amp;", '&'},  {"lt;", '<'},    {"gt;", '>'},
                  {"quot;", '"'}, {"apos;", '\''}, {"nbsp;", ' '}};
    const size_t at = *i + 1;
    // The names include their semicolon, so "&amp" without one stays as typed. A decoded nbsp is a
    // plain space and is folded with its neighbours by cellText.
    for (const auto& n : kNamed)
        if (startsWithNoCase(html, at, n.name)) {
            appendUtf8(n.cp, out);
            *i = at + n.name.size();
            return;
        }
    if (at < html.size() && html[at] == '#') {
        size_t k = at + 1;
        const bool hex = k < html.size() && lower(html[k]) == 'x';
        if (hex) ++k;
        const size_t digits = k;
        uint64_t cp = 0;
        // Eight digits at most keep cp far from overflowing. A longer number then fails the
        // semicolon test below and its '&' is taken literally.
        while (k < html.size() && k - digits < 8 &&
               (hex ? std::isxdigit(static_cast<unsigned char>(html[k]))
                    : html[k] >= '0' && html[k] <= '9')) {
            const char c = lower(html[k++]);
            // For "&#x41;" the digits give 4, then 4 * 16 + 1 = 65, the letter A.
            cp = cp * (hex ? 16 : 10) + uint64_t(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        if (k > digits && k < html.size() && html[k] == ';') {
            appendUtf8(cp > 0x10FFFF ? 0xFFFD : uint32_t(cp), out);
            *i = k + 1;
            return;
        }
    }
    out->push_back('&');
    *i = at;
}

// White space runs as one space, trimmed; the line breaks marked by <br> kept.
constexpr char kBreak = '\x01';
// White space is only remembered when met and written before the next visible character, which
// trims both ends. "  a \t b " becomes "a b".
std::string cellText(std::string_view raw) {
    std::string out;
    bool space = false;
    for (char c : raw) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f') {
            space = true;
            continue;
        }
        if (c == kBreak) {
            out.push_back('\n');
            // Forgetting the pending space here drops the white space that stood before the break.
            space = false;
            continue;
        }
        if (space && !out.empty() && out.back() != '\n') out.push_back(' ');
        space = false;
        out.push_back(c);
    }
    // No space before a line break.
    std::string tidy;
    for (size_t k = 0; k < out.size(); ++k)
        if (!(out[k] == ' ' && k + 1 < out.size() && out[k + 1] == '\n')) tidy.push_back(out[k]);
    return tidy;
}

// The date a cell's value attributes name, as 1990-01-02 (with the time when it has one), or "".
std::string dateOfValue(std::string_view tag) {
    const std::string value = attribute(tag, "sdval"), format = attribute(tag, "sdnum");
    // The number format is what follows the second semicolon: "1;0;yyyy" leaves "yyyy". With fewer
    // than two semicolons the result is npos and no date is made.
    const size_t second = format.find(';', format.find(';') + 1);
    if (value.empty() || second == std::string::npos) return {};
    bool date = false;
    // A y or d in the format is what marks the number as a date; without one the caller falls back
    // to the cell's visible text.
    for (char c : format.substr(second + 1))
        date = date || lower(c) == 'y' || lower(c) == 'd';
    char* end = nullptr;
    const double serial = std::strtod(value.c_str(), &end);
    // The value must be a number to its last character. strtod also accepts "nan" and "inf", hence
    // the isfinite test, and the range is checked before the conversion.
    if (!date || *end != '\0' || !std::isfinite(serial) || serial < -657434.0 || serial > 2958465.0)
        return {};
    const binding::CivilDateTime t = binding::CivilFromValue(serial);
    char buffer[40];
    if (t.hour == 0 && t.minute == 0 && t.second == 0)
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", t.year, t.month, t.day);
    else
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month,
                      t.day, t.hour, t.minute, t.second);
    return buffer;
}

}  // namespace

// Each row, the last included, ends with a line feed, which ReadTabSeparated takes as the end of
// that row and not as the start of another.
std::string WriteTabSeparated(const TextTable& table) {
    std::string out;
    for (const auto& row : table) {
        for (size_t c = 0; c < row.size(); ++c) {
            if (c > 0) out.push_back('\t');
            const std::string& cell = row[c];
            if (!needsQuotes(cell)) {
                out += cell;
                continue;
            }
            out.push_back('"');
            for (char ch : cell) {
                // Quotes inside a quoted cell are doubled: a cell holding "x with its leading
                // quote is written as """x".
                if (ch == '"') out.push_back('"');
                out.push_back(ch);
            }
            out.push_back('"');
        }
        out.push_back('\n');
    }
    return out;
}

// The header declares UTF-8 and other characters are copied byte for byte, so the cells must
// already be UTF-8.
std::string WriteHtmlTable(const TextTable& table) {
    std::string out =
        "<html><head><meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\">"
        "</head><body><table>\n";
    for (const auto& row : table) {
        out += "<tr>";
        for (const std::string& cell : row) {
            out += "<td>";
            for (size_t k = 0; k < cell.size(); ++k) {
                const char ch = cell[k];
                if (ch == '&')
                    out += "&amp;";
                else if (ch == '<')
                    out += "&lt;";
                else if (ch == '>')
                    out += "&gt;";
                else if (ch == '"')
                    out += "&quot;";
                else if (ch == '\r' && k + 1 < cell.size() && cell[k + 1] == '\n')
                    continue;  // the line feed after it makes the break
                else if (ch == '\r' || ch == '\n')
                    out += "<br>";
                else
                    out.push_back(ch);
            }
            out += "</td>";
        }
        out += "</tr>\n";
    }
    out += "</table></body></html>\n";
    return out;
}

// Each pass of the loop takes one cell and the separator after it. CR, LF and CR LF all end a row,
// and a blank line gives a row with one empty cell.
bool ReadTabSeparated(std::string_view text, TextTable* table, TableError* error) {
    table->clear();
    if (text.size() > kMaxClipboardTextBytes) return refuse(table, error, TableError::TooLarge);
    if (text.find('\0') != std::string_view::npos)
        return refuse(table, error, TableError::Malformed);
    const size_t n = text.size();
    size_t i = 0, cells = 0;
    std::vector<std::string> row;
    while (i < n) {
        std::string cell;
        size_t close = std::string_view::npos;
        if (text[i] == '"') {
            // Quoted only when a closing quote ends the cell.
            for (size_t j = i + 1; j < n; ++j) {
                if (text[j] != '"') continue;
                // A doubled quote is content, so both characters are stepped over and the search
                // for the closing one goes on.
                if (j + 1 < n && text[j + 1] == '"') {
                    ++j;
                    continue;
                }
                // In "a"b the second quote is followed by b, so close stays unset and the cell is
                // read literally, quotes included.
                if (j + 1 == n || text[j + 1] == '\t' || text[j + 1] == '\r' || text[j + 1] == '\n')
                    close = j;
                break;
            }
        }
        if (close != std::string_view::npos) {
            for (size_t k = i + 1; k < close; ++k) {
                cell.push_back(text[k]);
                // Every quote before close is the first of a pair, so one is kept and its twin
                // skipped.
                if (text[k] == '"') ++k;
            }
            i = close + 1;
        } else {
            const size_t end = text.find_first_of("\t\r\n", i);
            const size_t stop = end == std::string_view::npos ? n : end;
            cell.assign(text.substr(i, stop - i));
            i = stop;
        }
        // Checked before the cell is stored, so the table cannot grow past the limit first and be
        // refused afterwards.
        if (++cells > kMaxClipboardCells) return refuse(table, error, TableError::TooLarge);
        row.push_back(std::move(cell));
        if (i < n && text[i] == '\t') {
            ++i;
            if (i == n) row.emplace_back();  // a tab at the very end ends an empty cell
            continue;
        }
        if (i < n && text[i] == '\r') ++i;
        if (i < n && text[i] == '\n') ++i;
        table->push_back(std::move(row));
        row.clear();
    }
    // A row is still open here only when the text ended in a tab: "a" and a tab give one row of
    // two cells.
    if (!row.empty()) table->push_back(std::move(row));
    return finished(table, error);
}

bool HasHtmlTable(std::string_view html) {
    return findNoCase(html, "<table", 0) != std::string_view::npos;
}

bool ReadHtmlTable(std::string_view html, TextTable* table, TableError* error) {
    table->clear();
    if (html.size() > kMaxClipboardTextBytes) return refuse(table, error, TableError::TooLarge);
    // Checked before parsing because kBreak is itself a control character: a literal one in the
    // document would otherwise read as a line break.
    for (char c : html)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r' && c != '\n' &&
             c != '\f') ||
            c == kBreak)
            return refuse(table, error, TableError::Malformed);
    const size_t n = html.size();
    size_t i = 0, cells = 0;
    bool inTable = false, inRow = false, inCell = false;
    std::vector<std::string> row;
    std::string raw, date;
    size_t span = 1;
    // Closes the open cell, if there is one, and returns false once the cell limit is passed. A
    // colspan of 3 adds the text and two empty cells, which keeps the columns of later cells
    // aligned.
    auto endCell = [&]() -> bool {
        if (!inCell) return true;
        inCell = false;
        row.push_back(date.empty() ? cellText(raw) : date);
        for (size_t k = 1; k < span; ++k)
            row.emplace_back();
        cells += span;
        return cells <= kMaxClipboardCells;
    };
    // Rows without cells are dropped, so an empty tr does not make the table ragged.
    auto endRow = [&] {
        if (inRow && !row.empty()) table->push_back(std::move(row));
        row.clear();
        inRow = false;
    };
    while (i < n) {
        if (html[i] == '&' && inCell) {
            // The decoded character goes straight into raw and is not scanned again, so an escaped
            // '<' cannot start a tag.
            decodeReference(html, &i, &raw);
            continue;
        }
        if (html[i] != '<') {
            if (inCell) raw.push_back(html[i]);
            ++i;
            continue;
        }
        // Comments are handled before the search for '>', since they may contain that character
        // and whole tags that must not count.
        if (html.substr(i, 4) == "<!--") {
            const size_t end = html.find("-->", i + 4);
            if (end == std::string_view::npos) return refuse(table, error, TableError::Malformed);
            i = end + 3;
            continue;
        }
        const size_t close = html.find('>', i);
        if (close == std::string_view::npos) return refuse(table, error, TableError::Malformed);
        const std::string_view tag = html.substr(i + 1, close - i - 1);
        i = close + 1;
        const bool ending = !tag.empty() && tag[0] == '/';
        size_t k = ending ? 1 : 0, start = k;
        while (k < tag.size() && std::isalnum(static_cast<unsigned char>(tag[k])))
            ++k;
        std::string name;
        for (size_t m = start; m < k; ++m)
            name.push_back(lower(tag[m]));
        // Script and style bodies are not markup, and a '<' in them would be misread. Scanning
        // resumes at the closing tag, which then passes through as one without effect.
        if (!ending && (name == "script" || name == "style")) {
            const size_t end = findNoCase(html, "</" + name, i);
            if (end == std::string_view::npos) return refuse(table, error, TableError::Malformed);
            i = end;
            continue;
        }
        if (name == "table") {
            if (ending) {
                if (!inTable) continue;
                if (!endCell()) return refuse(table, error, TableError::TooLarge);
                endRow();
                // Only the first table is read; whatever follows its closing tag is ignored.
                break;
            }
            // A table inside the table (inside a cell, mostly) has no place in a grid block.
            if (inTable) return refuse(table, error, TableError::Malformed);
            inTable = true;
            continue;
        }
        if (!inTable) continue;
        if (name == "tr") {
            // A new tr also ends an open cell and row, because HTML allows their closing tags to
            // be left out.
            if (!endCell()) return refuse(table, error, TableError::TooLarge);
            endRow();
            inRow = !ending;
        } else if (name == "td" || name == "th") {
            if (!endCell()) return refuse(table, error, TableError::TooLarge);
            if (ending) continue;
            // A cell outside any tr opens a row by itself; otherwise endRow would discard it.
            inRow = true;
            inCell = true;
            raw.clear();
            date = dateOfValue(tag);
            const long s = std::strtol(attribute(tag, "colspan").c_str(), nullptr, 10);
            // Missing, unreadable, zero and negative spans count as 1. The upper bound limits how
            // many empty cells endCell can add before its check refuses them.
            span = s > 1 ? size_t(std::min<long>(s, long(kMaxClipboardCells))) : 1;
        } else if (name == "br" && inCell) {
            raw.push_back(kBreak);
        } else if ((name == "p" || name == "div") && ending && inCell) {
            // Two paragraphs a and b give "a", a break, "b" and a break; the final trim removes
            // the last one and leaves two lines.
            raw.push_back(kBreak);
        }
    }
    if (!inTable) return refuse(table, error, TableError::Empty);
    // A table the document does not close ends with the document, as a browser ends it.
    if (!endCell()) return refuse(table, error, TableError::TooLarge);
    // After a closed table both calls do nothing, as inCell and inRow are already false.
    endRow();
    // Breaks from closing paragraphs at a cell's end are not lines of their own.
    for (auto& r : *table)
        for (std::string& cell : r)
            while (!cell.empty() && cell.back() == '\n')
                cell.pop_back();
    return finished(table, error);
}

}  // namespace grid
