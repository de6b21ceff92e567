// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Cells as tab-separated text and as an HTML table, both ways, and what the readers refuse.
#include "cell/clipboard_text.h"

#include <gtest/gtest.h>

namespace grid {
namespace {

// Runs tables of UTF-8 cell texts through the tab-separated and HTML writers and readers. The
// first test writes one awkward table both ways and reads it back, the second reads texts laid out
// as other programs do, and the third feeds in texts that must be refused. A reader returns true
// and fills the table, or returns false, gives a TableError and leaves the table empty.
TEST(ClipboardText, WrittenAsSpreadsheetsWriteAndReadBack) {
    const TextTable table = {{"张三", "30", "1990年1月2日"},
                             {"a\tb", "say \"hi\"", "\"quoted\""},
                             {"line one\r\nline two", "", "<b>&amp;</b>"}};
    const std::string tsv = WriteTabSeparated(table);
    EXPECT_EQ(tsv,
              "张三\t30\t1990年1月2日\n"
              "\"a\tb\"\tsay \"hi\"\t\"\"\"quoted\"\"\"\n"
              "\"line one\r\nline two\"\t\t<b>&amp;</b>\n");
    TextTable back;
    TableError error;
    ASSERT_TRUE(ReadTabSeparated(tsv, &back, &error));
    EXPECT_EQ(back, table);

    const std::string html = WriteHtmlTable(table);
    EXPECT_NE(html.find("<tr><td>张三</td><td>30</td><td>1990年1月2日</td></tr>"),
              std::string::npos);
    EXPECT_NE(html.find("<td>line one<br>line two</td>"), std::string::npos);
    EXPECT_NE(html.find("<td>&lt;b&gt;&amp;amp;&lt;/b&gt;</td>"), std::string::npos);
    ASSERT_TRUE(ReadHtmlTable(html, &back, &error));
    TextTable expected = table;
    expected[1][0] = "a b";  // HTML white space runs as one space
    expected[2][0] = "line one\nline two";
    EXPECT_EQ(back, expected);
}

// The sdval attribute wins over the shown text for dates: 32875 is a day count in which 32874 is
// 1990-1-1, so the cell reads 1990-01-02 and not 01/02/90. A cell spanning two columns gives its
// text followed by an empty cell, which keeps the row as wide as the others. Character references
// work in both bases: 51 and hexadecimal 32 are the digits 3 and 2.
TEST(ClipboardText, ReadAsOtherProgramsPutThem) {
    // The html member picks the reader; table is the exact result expected from it.
    struct Case {
        bool html;
        const char* text;
        TextTable table;
    } cases[] = {
        {false,
         "张三\t30\t1990-01-01\n李四\t45\t1985-12-31\n",  // a spreadsheet's block
         {{"张三", "30", "1990-01-01"}, {"李四", "45", "1985-12-31"}}},
        {false, "a\tb\r\nc\td\r\n", {{"a", "b"}, {"c", "d"}}},  // CR LF line ends
        {false, "a\tb\nc\td", {{"a", "b"}, {"c", "d"}}},        // no line end after the last row
        {false, "just one line", {{"just one line"}}},          // a text editor's line
        {false, "a\t\nb\t\n", {{"a", ""}, {"b", ""}}},          // empty last cells
        {false, "\"unclosed\tx\n", {{"\"unclosed", "x"}}},      // a quote that closes nothing
        {false, "\"in \"\"quotes\"\"\"\n", {{"in \"quotes\""}}},
        // A spreadsheet's cells: fonts around texts, value attributes on dates and numbers.
        {true,
         "<html><body><table cellspacing=0 border=0><colgroup width=85></colgroup>\n"
         "<tr>\n<td height=17 align=left><font face=\"Noto\">张三</font></td>\n"
         "<td align=right sdval=\"30\" sdnum=\"2052;\">30</td>\n"
         "<td align=right sdval=\"32875\" sdnum=\"1033;0;MM/DD/YY\">01/02/90</td>\n</tr>\n"
         "</table></body></html>",
         {{"张三", "30", "1990-01-02"}}},
        // A web page: a header row, entities, line breaks, a spanned cell, comments, scripts.
        {true,
         "<p>Staff</p><TABLE><thead><TR><TH>姓名</TH><TH>年龄</TH></TR></thead>"
         "<!-- <tr><td>hidden</td></tr> --><script>var s = '<td>';</script>"
         "<tr><td> 王&nbsp;五 </td><td>&#51;&#x32;</td></tr>"
         "<tr><td colspan=\"2\">a<br>b</td></tr></TABLE>",
         {{"姓名", "年龄"}, {"王 五", "32"}, {"a\nb", ""}}},
        // A table the document never closes ends with it.
        {true, "<table><tr><td>x<td>y<tr><td>z<td>w", {{"x", "y"}, {"z", "w"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TextTable t;
        TableError error;
        // A failed assertion ends the whole test, so the rows after it are not tried; the trace
        // above names the row that stopped it.
        ASSERT_TRUE(c.html ? ReadHtmlTable(c.text, &t, &error)
                           : ReadTabSeparated(c.text, &t, &error));
        EXPECT_EQ(t, c.table);
    }
}

TEST(ClipboardText, HostileTextsAreRefusedWhole) {
    // One byte past the limit, the smallest size that must be refused.
    const std::string huge(kMaxClipboardTextBytes + 1, 'x');
    std::string manyCells;
    // The loop includes the limit itself, so it adds one more filled cell than is allowed.
    for (size_t k = 0; k <= kMaxClipboardCells; ++k)
        manyCells += "1\t";
    // The text is a std::string because one row holds a zero byte, where a plain character pointer
    // would end after the first letter. The row with the giant colspan expects TooLarge although
    // its rows also differ in width, so the span counts against the cell limit before widths are
    // compared.
    struct Case {
        bool html;
        std::string text;
        TableError error;
    } cases[] = {
        {false, huge, TableError::TooLarge},
        {false, manyCells, TableError::TooLarge},
        {false, "a\tb\nc\n", TableError::Ragged},
        {false, "", TableError::Empty},
        {false, std::string("a\0b", 3), TableError::Malformed},
        {true, huge, TableError::TooLarge},
        {true, "<table><tr><td colspan=99999999>x</td></tr><tr><td>y</td></tr></table>",
         TableError::TooLarge},
        {true, "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>",
         TableError::Ragged},
        {true, "<table><tr><td>a</td></tr><tr><td><table><tr><td>b</td></tr></table></td></tr>",
         TableError::Malformed},
        {true, "<table><tr><td>a</td></tr><tr><td", TableError::Malformed},
        {true, "<table><!-- never closed", TableError::Malformed},
        {true, "<p>no table here</p>", TableError::Empty},
        {true, "<table></table>", TableError::Empty},
        {true, std::string("<table><tr><td>\x01</td></tr></table>"), TableError::Malformed},
    };
    for (const Case& c : cases) {
        // Only the first 80 bytes go into the trace, otherwise a failure on an oversized row would
        // print the whole text.
        SCOPED_TRACE(c.text.substr(0, 80));
        // Starts with a leftover row, so the check below proves that a refusal clears the caller's
        // table.
        TextTable t = {{"left", "over"}};
        TableError error = TableError::None;
        const bool ok =
            c.html ? ReadHtmlTable(c.text, &t, &error) : ReadTabSeparated(c.text, &t, &error);
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(t.empty());
    }
    // The tag name is matched in any letter case and may carry attributes, while the word "tables"
    // in running text is not a match.
    EXPECT_TRUE(HasHtmlTable("<p></p><TaBlE border=1>"));
    EXPECT_FALSE(HasHtmlTable("<p>tables</p>"));
}

}  // namespace
}  // namespace grid
