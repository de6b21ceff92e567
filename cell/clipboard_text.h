// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The forms in which cells travel to and from other programs through the clipboard, beside the
// grid's own block (cell_block.h): tab-separated text, as spreadsheets put on the clipboard and
// take from it, and an HTML table, as spreadsheets and web pages do. Texts are UTF-8.
//
// Tab-separated text: the cells of a row joined by tabs, each row ended by a line feed (the form
// the common spreadsheet programs put on the clipboard). A cell that holds a tab, a line break or
// a double quote goes in double quotes with its quotes doubled, the way spreadsheets quote such
// cells. Reading takes LF and CR LF line ends alike, a last row without a line end, and quoted
// cells; a quote that does not close a cell is an ordinary character.
//
// HTML: the first <table> of the document; its <tr> rows and their <td> and <th> cells. A cell's
// text has its tags removed, its white space runs as one space and trimmed, <br> as a line
// break, character references decoded; colspan repeats a cell as empty ones. A cell whose value
// attributes name a date (the serial day count with a date format, as one spreadsheet writes
// them) gives that date as 1990-01-02, since its displayed text may be cut to a two-digit year.
//
// Both readers are given outside input: they refuse, and return nothing, what is too large,
// what is not a table, rows of different lengths and HTML they cannot follow.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace grid {

using TextTable = std::vector<std::vector<std::string>>;

// What the readers take at most: the bytes of the clipboard text and the cells of the table.
inline constexpr size_t kMaxClipboardTextBytes = size_t(16) << 20;
inline constexpr size_t kMaxClipboardCells = 100000;

enum class TableError {
    None,
    TooLarge,   // more bytes or cells than the limits above
    Empty,      // no cell at all
    Ragged,     // rows of different lengths
    Malformed,  // HTML that cannot be followed (a tag not closed, a table inside a cell), a zero
                // byte
};

std::string WriteTabSeparated(const TextTable& table);
std::string WriteHtmlTable(const TextTable& table);

// False with *error, *table empty, when the text is refused.
bool ReadTabSeparated(std::string_view text, TextTable* table, TableError* error);
// False with *error when refused; TableError::Empty also when the document holds no table.
bool ReadHtmlTable(std::string_view html, TextTable* table, TableError* error);
// Whether an HTML document has a table to read (a "<table" tag, any letter case).
bool HasHtmlTable(std::string_view html);

}  // namespace grid
