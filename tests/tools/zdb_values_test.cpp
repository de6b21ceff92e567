// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Exact values in and out of zdb, run as a user runs it: the built binary in its own process, with
// the environment (locale) it is given, on real files. What a text becomes is read back through
// dump --csv, and what a file holds through the engine, byte by byte.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/byte_order.h"
#include "engine/data_format.h"
#include "engine/database.h"
#include "text/text.h"

// POSIX leaves the declaration of environ to the program. zdb() reads it only to build a filtered
// copy for the child; the environment of the test process itself is not changed.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using engine::FieldType;

// What one run of zdb() left behind. The streams are kept as raw bytes, since a run may answer in
// GBK, and code stays -1 until the child has been waited for.
struct Outcome {
    int code = -1;
    std::string out, err;
};

// Reads in binary so that CRLF and NUL bytes arrive as they are. A file that cannot be opened
// gives an empty string, the same as an empty file.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed at the
// end of the statement and a child started next sees all the bytes.
void spill(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// Googletest makes a new fixture object for each test, so each test has its own directory and may
// reuse names such as in.csv or r.zdb without meeting another test's files.
class ZdbValuesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, not a pointer to a literal, because mkdtemp puts the chosen suffix in
        // place of the X characters.
        char tmpl[] = "/tmp/zdb_values_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Runs the built zdb with args; env replaces the locale variables of the test's environment.
    // Output goes to files, so neither stream can fill up and stall the child.
    Outcome zdb(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        const std::string binary = std::string(ZR_BINARY_DIR) + "/tools/zdb";
        // argStore and envStore own the characters that argv and envp point into. Both must be
        // complete before the first data() is taken: a later insertion could move the strings and
        // leave dangling pointers.
        std::vector<std::string> argStore = {binary};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<std::string> envStore;
        for (char** e = environ; *e; ++e) {
            std::string_view v = *e;
            // LC_ is matched as a prefix to drop the whole family, while the other names include
            // their equals sign so that only those exact variables go. Without env, the child
            // therefore runs with no locale settings, and the locale of whoever runs the tests
            // cannot change a result.
            if (v.substr(0, 3) != "LC_" && v.substr(0, 5) != "LANG=" &&
                v.substr(0, 9) != "LANGUAGE=" && v.substr(0, 8) != "LOCPATH=")
                envStore.emplace_back(v);
        }
        // Added after the filter, so a locale variable given by the test appears once and does not
        // compete with an inherited one.
        envStore.insert(envStore.end(), env.begin(), env.end());
        std::vector<char*> argv, envp;
        for (std::string& a : argStore)
            argv.push_back(a.data());
        // posix_spawn takes no counts: a null pointer must end both argv and envp.
        argv.push_back(nullptr);
        for (std::string& e : envStore)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        // Every run uses the same two files, so their contents are copied into the Outcome before
        // zdb() returns and the next run truncates them.
        const std::string out = path(".out"), err = path(".err");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // With /dev/null as standard input, a child that tries to read gets end of file at once
        // instead of waiting on the terminal of the test run.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        pid_t pid = 0;
        Outcome r;
        // An EXPECT because this method returns a value; the ASSERT macros of googletest return
        // without one and compile only in void functions.
        EXPECT_EQ(posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data()),
                  0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        // The output files are complete only once the child has ended, so this wait must come
        // before they are read.
        waitpid(pid, &status, 0);
        // A child killed by a signal gets 128 plus its number, as a shell reports it: SIGABRT, 6,
        // gives 134. A crash thus cannot pass for the codes 0, 1 and 2 that the tests expect.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    // Made by SetUp and removed with everything in it by TearDown; path() builds names inside it.
    fs::path dir_;
};

// One field of every type; the text field is short so that its limit is easy to reach.
const std::vector<std::string> kFields = {"b:byte",  "s:short",  "i:int",  "l:long",
                                          "f:float", "d:double", "o:bool", "t:datetime",
                                          "u:u32",   "x:text:4", "m:memo", "y:byteset"};
// The names of kFields in the same order. The position here serves as the field's index on the
// append command line and in a dumped row, so the two lists must change together.
const std::vector<std::string> kNames = {"b", "s", "i", "l", "f", "d",
                                         "o", "t", "u", "x", "m", "y"};

// Three kinds of case follow from the null pointers. With exact set, the text is stored in both
// modes without a message; with only lenient set, it is refused normally and converted under
// --lenient; with neither, it is refused in both. A case without exact needs a reason, because the
// refusal check reads it.
struct Case {
    const char* field;
    const char* text;
    const char* exact;    // the stored value's exact text; nullptr: refused
    const char* reason;   // part of the refusal
    const char* lenient;  // the exact text after --lenient; nullptr: refused there too
};

// For every field type: texts stored exactly, texts refused (and why), and what the windows'
// conversion makes of the refused ones.
const Case kCases[] = {
    {"b", "255", "255", nullptr, "255"},
    {"b", "+7", "7", nullptr, "7"},
    {"b", "3.00", "3", nullptr, "3"},
    {"b", "256", nullptr, "out of the field's range (0 to 255)", "0"},
    {"b", "-1", nullptr, "out of the field's range", "255"},
    {"b", "1.5", nullptr, "has a fraction", "1"},
    {"b", "abc", nullptr, "is not a whole number", "0"},
    {"s", "-32768", "-32768", nullptr, "-32768"},
    {"s", "32768", nullptr, "out of the field's range (-32768 to 32767)", "-32768"},
    {"i", "2147483647", "2147483647", nullptr, "2147483647"},
    {"i", "-0", "0", nullptr, "0"},
    {"i", "200000000000", nullptr, "out of the field's range", "-1863462912"},
    {"i", "12abc", nullptr, "is not a whole number", "12"},
    {"i", " 5", nullptr, "is not a whole number", "5"},
    {"l", "-9223372036854775808", "-9223372036854775808", nullptr, "-9223372036854775808"},
    {"l", "9223372036854775808", nullptr, "out of the field's range", "-9223372036854775808"},
    {"l", "1.5", nullptr, "has a fraction", "1"},
    {"l", "1e3", nullptr, "is not a whole number", "1"},
    {"f", "0.1", "0.1", nullptr, "0.1"},
    {"f", "-0", "-0", nullptr, "-0"},
    {"f", "-inf", "-inf", nullptr, "-inf"},
    {"f", "nan", "nan", nullptr, "nan"},
    {"f", "1e-45", "1e-45", nullptr, "1e-45"},  // the smallest subnormal
    {"f", "3.4028235e38", "3.4028235e+38", nullptr, "3.4028235e+38"},
    {"f", "1e40", nullptr, "is beyond the range of a float", "inf"},
    {"f", "1e-50", nullptr, "is too small for a float", "0"},
    {"f", "0x10", nullptr, "is not a number", "0"},
    {"d", "3.141592653589793", "3.141592653589793", nullptr, "3.141592653589793"},
    {"d", "5e-324", "5e-324", nullptr, "5e-324"},
    {"d", "inf", "inf", nullptr, "inf"},
    {"d", "1e400", nullptr, "is beyond the range of a double", "inf"},
    {"d", "1,5", nullptr, "is not a number", "1"},
    {"o", "true", "true", nullptr, "true"},
    {"o", "FALSE", "false", nullptr, "false"},
    {"o", "1", "true", nullptr, "true"},
    {"o", "\u771F", "true", nullptr, "true"},  // 真
    {"o", "\u5047", "false", nullptr, "false"},
    {"o", "yes", nullptr, "is not a logical value", "false"},
    {"o", "zhen", nullptr, "is not a logical value", "true"},
    {"t", "1990-01-02", "1990-01-02", nullptr, "1990-01-02"},
    {"t", "1990-01-02 08:30", "1990-01-02T08:30:00", nullptr, "1990-01-02T08:30:00"},
    {"t", "1990-01-02T08:30:00.25", "1990-01-02T08:30:00.25", nullptr, "1990-01-02T08:30:00.25"},
    {"t", "1850-06-15T12:00:01", "1850-06-15T12:00:01", nullptr, "1850-06-15T12:00:01"},
    {"t", "1990\u5E741\u67082\u65E58\u65F630\u5206", "1990-01-02T08:30:00", nullptr,
     "1990-01-02T08:30:00"},  // 1990年1月2日8时30分, as the windows take it
    {"t", "1899-12-30", "1899-12-30", nullptr, "1899-12-30"},
    {"t", "0100-01-01", "", nullptr, ""},  // the empty date
    {"t", "9999-12-31", "9999-12-31", nullptr, "9999-12-31"},
    {"t", "1990-02-30", nullptr, "is not a date that exists", ""},
    {"t", "not a date", nullptr, "is not a date", ""},
    {"t", "0099-12-31", nullptr, "is outside the dates a field holds", ""},
    {"t", "9999-12-31 12:00", nullptr, "is outside the dates a field holds", "9999-12-31"},
    {"u", "4294967295", "4294967295", nullptr, "4294967295"},
    {"u", "4294967296", nullptr, "out of the field's range", nullptr},
    {"u", "-1", nullptr, "out of the field's range", nullptr},
    {"x", "abcd", "abcd", nullptr, "abcd"},
    {"x", "\u5F20\u4E09", "\u5F20\u4E09", nullptr, "\u5F20\u4E09"},  // 张三: the field's 4 bytes
    {"x", "\u5F20\u4E09\u4E30", nullptr, "takes 6 bytes in GBK; the field holds 4", "\u5F20\u4E09"},
    {"x", "a\u5F20\u4E09", nullptr, "takes 5 bytes", "a\u5F20"},  // never half a character
    {"x", "\u738B\u4DAE", nullptr, "holds \u4DAE, which GBK has no code for", "\u738B?"},  // 王䶮
    {"m", "\u4DAE", nullptr, "GBK has no code for", "?"},
    {"y", "00ff10", "00ff10", nullptr, "00ff10"},
    {"y", "ABCD", "abcd", nullptr, "abcd"},
    {"y", "abc", nullptr, "is not a byte set", nullptr},
};

// Compares contents, since the left side is a std::string. Every field named in kCases has to be
// in kNames: the callers use the result without testing for -1.
int fieldIndex(const char* name) {
    for (size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == name) return static_cast<int>(i);
    return -1;
}

// The exact text of field `field` on each line of dump --csv after its header.
std::vector<std::string> column(const std::string& csv, int field) {
    // Splits at each comma and knows nothing of quotes, which is enough only while no dumped value
    // holds a comma, a quote or a line break. A new case in kCases must keep to that or this needs
    // a real CSV reader.
    std::vector<std::string> out;
    std::istringstream in(csv);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        // getline removes only the line feed, and the rows end in CRLF; a carriage return left
        // here would become part of the last cell.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> cells;
        std::string cell;
        std::istringstream fields(line);
        while (std::getline(fields, cell, ','))
            cells.push_back(cell);
        // getline reports no empty cell after a final comma: "a,b," gives two cells. Without this
        // addition, a row whose last field is empty would be one cell short.
        if (line.back() == ',') cells.emplace_back();
        // The first three cells are row, id and deleted, so field i, index 2, is cell 5. at()
        // throws on a short row rather than reading past its end.
        out.push_back(cells.at(static_cast<size_t>(field) + 3));
    }
    return out;
}

// Quotes a text only when it holds a comma, a quote or a line break, or is empty; a quote inside
// is doubled, so a"b becomes "a""b". Quoting the empty text keeps a record with one empty field
// from turning into a blank line.
std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos && !text.empty()) return text;
    std::string out = "\"";
    for (char c : text)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// Each pass creates a fresh file, gives it every case in turn, and dumps it once at the end.
// Because the dump comes last, it also shows that later writes and refusals left the earlier rows
// alone.
TEST_F(ZdbValuesTest, TextsAreStoredExactlyOrRefusedThroughAppendSetAndImport) {
    for (const char* mode : {"append", "set", "--fill", "import"}) {
        for (bool lenient : {false, true}) {
            SCOPED_TRACE(std::string(mode) + (lenient ? " --lenient" : ""));
            std::string p = path(std::string(mode) + (lenient ? "-l" : "") + ".zdb");
            std::vector<std::string> create = {"create", p};
            create.insert(create.end(), kFields.begin(), kFields.end());
            ASSERT_EQ(zdb(create).code, 0);
            // Points into kCases, which lives as long as the program. Its size is also the number
            // of rows in the file, so the next row is stored.size() + 1; the code below has to
            // keep the two in step.
            std::vector<const Case*> stored;  // in row order
            int64_t changed = 0;
            for (const Case& c : kCases) {
                const int field = fieldIndex(c.field);
                // For the text 200000000000 in field i, the strict pass expects a refusal. The
                // lenient pass expects the low 32 bits taken as signed: 200000000000 - 46 *
                // 4294967296 = 2431504384, and less 4294967296 that is -1863462912.
                const char* expected = lenient ? c.lenient : c.exact;
                std::vector<std::string> args;
                if (std::string(mode) == "append") {
                    // append takes values in field order, so empty arguments stand for the fields
                    // before the one under test: field l, index 3, gets three of them. The fields
                    // after it are left to --fill.
                    args = {"append", p, "--fill"};
                    for (int k = 0; k < field; ++k)
                        args.emplace_back();
                    args.emplace_back(c.text);
                } else if (std::string(mode) == "set") {
                    // set changes an existing row, so an empty one is appended first. It is row
                    // stored.size() + 1 only because the row of each refused case is removed again
                    // below.
                    ASSERT_EQ(zdb({"append", p, "--fill"}).code, 0);
                    args = {"set", p, std::to_string(stored.size() + 1), c.field, c.text};
                } else {
                    // The file has a single column, named in its header. csvField matters here for
                    // a text like 1,5, which would otherwise be read as two cells.
                    spill(path("one.csv"),
                          std::string(c.field) + "\r\n" + csvField(c.text) + "\r\n");
                    args = {"import", p, path("one.csv"), "--header"};
                }
                if (lenient) args.push_back("--lenient");
                Outcome r = zdb(args);
                if (expected) {
                    EXPECT_EQ(r.code, 0) << c.text << "\n" << r.err;
                    stored.push_back(&c);
                    // Only a lenient pass gets here with exact null: the text was accepted
                    // although it could not be kept as written. zdb must then say that one value
                    // was changed, while a text stored exactly must leave standard error empty.
                    if (!c.exact) {
                        ++changed;
                        EXPECT_NE(r.err.find("1 value was changed"), std::string::npos) << r.err;
                    } else {
                        EXPECT_EQ(r.err, "") << c.text;
                    }
                } else {
                    EXPECT_EQ(r.code, 1) << c.text << "\n" << r.err;
                    // The refusal has to quote the text as given, as in field b: "256" followed by
                    // the reason, so that a user can find the value in a long command or file.
                    const std::string named =
                        std::string("field ") + c.field + ": \"" + c.text + "\" ";
                    EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
                    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.text << "\n" << r.err;
                    EXPECT_NE(r.err.find("nothing"), std::string::npos) << r.err;
                    if (std::string(mode) == "set") {
                        // set also names the row, right before the field. Searching for the joined
                        // string checks that the two stand together and in this order.
                        const std::string row = "row " + std::to_string(stored.size() + 1) + ", ";
                        EXPECT_NE(r.err.find(row + named), std::string::npos) << r.err;
                        // The row set up for it stays as it was; drop it so rows match cases.
                        ASSERT_EQ(zdb({"delete", p, std::to_string(stored.size() + 1)}).code, 0);
                        // Purging after the delete takes the row out of the file. Otherwise the
                        // next appended row would not be stored.size() + 1, and the dump would
                        // have more rows than stored has cases.
                        ASSERT_EQ(zdb({"purge", p}).code, 0);
                    }
                }
            }
            Outcome dump = zdb({"dump", p, "--csv"});
            ASSERT_EQ(dump.code, 0) << dump.err;
            for (size_t row = 0; row < stored.size(); ++row) {
                const Case& c = *stored[row];
                std::vector<std::string> values = column(dump.out, fieldIndex(c.field));
                // Must stop the test on a mismatch, because values is indexed by row on the next
                // line.
                ASSERT_EQ(values.size(), stored.size());
                EXPECT_EQ(values[row], lenient ? c.lenient : c.exact) << c.text;
            }
        }
    }
}

TEST_F(ZdbValuesTest, RefusedImportNamesRowAndLineAndWritesNothing) {
    std::string p = path("r.zdb");
    ASSERT_EQ(zdb({"create", p, "name:text:8", "age:int"}).code, 0);
    spill(path("in.csv"), "name,age\r\n\"two\nline\",30\r\nbad,3x\r\n");
    Outcome r = zdb({"import", p, path("in.csv")});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("row 2 (line 4), field age: \"3x\" is not a whole number"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("nothing imported"), std::string::npos);
    // The header alone: even the valid first row was not written.
    EXPECT_EQ(zdb({"dump", p, "--csv"}).out, "row,id,deleted,name,age\r\n");
    // The header is data when --no-header says so, and then it is refused like any text.
    spill(path("in.csv"), "name,age\r\nann,30\r\n");
    // Read as data, the first line puts the text age into an int field and is refused as row 1.
    // The import without the flag then takes the same line as the header, since it names the
    // fields, and reports the one row left.
    r = zdb({"import", p, path("in.csv"), "--no-header"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("row 1 (line 1), field age: \"age\""), std::string::npos) << r.err;
    r = zdb({"import", p, path("in.csv")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "1\n");
}

// A random value of every type, with the extremes and the special values weighted in.
class Values {
  public:
    // The same seed and the same order of calls give the same values, so a failure reported with
    // its seed can be repeated.
    explicit Values(uint32_t seed) : rng_(seed) {}

    // Returns the bytes as a field stores them, not digits, because fillRandomly hands them
    // straight to the engine.
    template <typename T>
    std::string integer() {
        static const T kEdges[] = {std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                   T(0), T(1)};
        // One draw in four is an edge. Otherwise the cast keeps as many low bits as T has, so one
        // expression serves every width from uint8_t to int64_t.
        T v = pick() ? kEdges[rng_() % 4] : static_cast<T>(rng_() | uint64_t(rng_()) << 32);
        std::string out;
        engine::le::append(&out, v);
        return out;
    }

    template <typename T, typename Bits>
    std::string floating() {
        using L = std::numeric_limits<T>;
        // Holds pairs that differ only in sign, such as the two zeros and the two NaNs. They
        // compare equal or unordered as numbers, so only a comparison of bytes can show that a
        // text form lost the sign.
        static const T kEdges[] = {
            T(-0.0),     L::infinity(), -L::infinity(), L::denorm_min(), -L::denorm_min(), L::max(),
            L::lowest(), L::min(),      L::quiet_NaN(), -L::quiet_NaN(), T(0.1),           T(0)};
        T v;
        if (pick()) {
            v = kEdges[rng_() % (sizeof kEdges / sizeof kEdges[0])];
        } else {
            // Random bits: normal and subnormal numbers of every exponent. NaN payloads do not
            // survive a text form, so a NaN drawn here becomes another draw.
            do {
                Bits bits = static_cast<Bits>(rng_() | uint64_t(rng_()) << 32);
                // Copies the bits instead of converting the number. Bits must therefore be as wide
                // as T: uint32_t for float, uint64_t for double.
                std::memcpy(&v, &bits, sizeof v);
            } while (std::isnan(v));
        }
        std::string out;
        engine::le::append(&out, v);
        return out;
    }

    // A date is a double counting days from 1899-12-30, with the time of day as its fraction. The
    // last whole day drawn is 2958464, so that adding a time stays below 2958465, which is
    // 9999-12-31.
    std::string date() {
        double v = 0;
        const int64_t days = std::uniform_int_distribution<int64_t>(-657434, 2958464)(rng_);
        const int seconds = std::uniform_int_distribution<int>(0, 86399)(rng_);
        switch (rng_() % 6) {
            case 0: {  // whole seconds, computed as the windows compute them
                double time = seconds / 86400.0;
                // The fraction counts forward from midnight even when the day is negative, so it
                // is added away from zero. Day -2 at 06:00 is -2 - 0.25 = -2.25; adding 0.25 would
                // give -1.75, which is 18:00 on day -1.
                v = days < 0 ? days - time : days + time;
                break;
            }
            case 1: {  // milliseconds
                // At most 86399.999 seconds, so the fraction stays below 1 and cannot carry into
                // the next day.
                double time = (seconds + (rng_() % 1000) / 1000.0) / 86400.0;
                v = days < 0 ? days - time : days + time;
                break;
            }
            case 2:  // any double in the range
                v = std::uniform_real_distribution<double>(engine::format::kEmptyDate,
                                                           engine::format::kMaxDate)(rng_);
                break;
            case 3: {
                static const double kEdges[] = {
                    engine::format::kEmptyDate, engine::format::kMaxDate, 0.0, 1.0, -1.5, 0.75};
                // The 6 is the length of kEdges and has to follow it. The entries -1.5 and 0.75
                // put a time of day on either side of day zero.
                v = kEdges[rng_() % 6];
                break;
            }
            default:  // before 1899-12-30, with a time of day
                // Takes two of the six outcomes of the switch, 4 and 5. Starting at 1.0 keeps a
                // whole day in the number: between -1 and 0 the day is zero, and -0.5 means the
                // same moment as 0.5.
                v = -std::uniform_real_distribution<double>(1.0, 657434.0)(rng_);
        }
        std::string out;
        engine::le::append(&out, v);
        return out;
    }

    // GBK text: ASCII (the CSV's own characters among it), GB2312 and GBK extension characters.
    std::string gbk(size_t bytes, bool full) {
        std::string out;
        static const char kAscii[] = "az AZ09,\"\r\n;'\\\t-";
        while (out.size() < bytes) {
            const unsigned kind = rng_() % 3;
            // With a single byte left only ASCII fits. Two-byte characters are thus never split
            // here, and the loop ends at exactly the requested number of bytes.
            if (kind == 0 || out.size() + 1 == bytes) {
                // The - 1 leaves out the array's closing NUL, which would end a stored text early.
                out.push_back(kAscii[rng_() % (sizeof kAscii - 1)]);
            } else if (kind == 1) {
                // Lead bytes B0 to D6 with trail bytes A1 to FE, where every code is a character.
                // Lead D7 is left out because its last five codes have none.
                out.push_back(static_cast<char>(0xB0 + rng_() % (0xD7 - 0xB0)));
                out.push_back(static_cast<char>(0xA1 + rng_() % (0xFF - 0xA1)));
            } else {
                out.push_back(static_cast<char>(0x81 + rng_() % (0xA1 - 0x81)));
                unsigned trail = 0x40 + rng_() % (0xFF - 0x40);
                // 7F is not a trail byte in GBK, so it is moved to the next value; the range is
                // otherwise 40 to FE.
                if (trail == 0x7F) trail = 0x80;
                out.push_back(static_cast<char>(trail));
            }
        }
        if (!full) out.resize(rng_() % (bytes + 1));
        // A cut may leave a lead byte alone at the end; that is not a text anyone stores.
        size_t end = 0;
        // Trail bytes can have the same values as lead bytes, so the last byte alone does not tell
        // whether a character was cut; the text has to be walked from its start. For B0 A1 B0, end
        // goes from 0 to 2, the next character would need byte 4 of 3, and the text is cut to 2
        // bytes.
        while (end < out.size()) {
            size_t len = static_cast<unsigned char>(out[end]) >= 0x81 ? 2 : 1;
            if (end + len > out.size()) break;
            end += len;
        }
        out.resize(end);
        return out;
    }

    // Any byte may occur, NUL included, so a byte set survives only if its length is carried along
    // and never found by a terminator.
    std::string bytes(size_t n) {
        std::string out(n, '\0');
        for (char& c : out)
            c = static_cast<char>(rng_());
        return out;
    }

    // Chosen by row and not at random, so that each size is certain to occur: in 60 rows every one
    // comes ten times. The largest, 70000, is more than a 16-bit length can count.
    size_t sizeClass(size_t row) {
        static const size_t kSizes[] = {0, 1, 15, 200, 4000, 70000};
        return kSizes[row % 6];
    }

    // True for one draw in four. It advances the shared generator like any other draw, so adding a
    // call changes all the values after it.
    bool pick() { return rng_() % 4 == 0; }

  private:
    // Shared by all the methods, which makes each value depend on every draw before it.
    std::mt19937_64 rng_;
};

const std::vector<std::string> kRoundTripFields = {
    "b:byte", "s:short",    "i:int", "l:long",       "f:float", "d:double",
    "o:bool", "t:datetime", "u:u32", "名字:text:32", "m:memo",  "y:byteset"};

// Fills a file made with kRoundTripFields with random values through the engine, so that every
// bit pattern can be there, not only what zdb writes. Returns the rows written.
int fillRandomly(const std::string& path, uint32_t seed, int rows) {
    engine::Database db;
    engine::OpenOptions options;
    options.path = path;
    if (db.open(options) != 0) return -1;
    Values values(seed);
    for (int row = 0; row < rows; ++row) {
        if (db.appendRecord() != 0) return -1;
        // Remembered because it is set again before each field is written, so no write depends on
        // where the one before left currentRecord.
        const int record = db.currentRecord;
        const size_t size = values.sizeClass(static_cast<size_t>(row));
        // The order must match kRoundTripFields. Values in braces are evaluated from left to
        // right, so the draws also come in a fixed order. The logical value is two equal bytes, FF
        // FF or 00 00, and text and memo carry their closing NUL, which counts in the size
        // written.
        const std::string v[] = {
            values.integer<uint8_t>(),
            values.integer<int16_t>(),
            values.integer<int32_t>(),
            values.integer<int64_t>(),
            values.floating<float, uint32_t>(),
            values.floating<double, uint64_t>(),
            std::string(2, values.pick() ? '\xFF' : '\0'),
            values.date(),
            values.integer<uint32_t>(),
            values.gbk(32, row % 2 == 0) + std::string(1, '\0'),
            values.gbk(size, true) + std::string(1, '\0'),
            values.bytes(size),
        };
        for (int f = 0; f < 12; ++f) {
            db.currentRecord = record;
            const std::string& bytes = v[f];
            // Any failure ends in -1, which cannot equal the row count the test asks for.
            if (db.writeField(f, bytes.data(), bytes.size()) != 0) return -1;
        }
    }
    return rows;
}

// Every field of every record as the engine reads it, and the data file's records with the
// references into the auxiliary file left out (where a memo lands there is the file's business).
std::string storedBytes(const std::string& path) {
    engine::Database db;
    engine::OpenOptions options;
    options.path = path;
    // Opened for reading only, so that taking the picture of a file cannot alter what is compared.
    options.readOnly = true;
    // Failures come back as text. Each names its path, so two files that both fail to open still
    // compare as different.
    if (db.open(options) != 0) return "cannot open " + path;
    int count = 0;
    if (db.recordCount(&count) != 0) return "cannot count the records of " + path;
    std::string out;
    for (int r = 0; r < count; ++r) {
        for (int f = 0; f < db.fieldCount(); ++f) {
            db.currentRecord = r;
            std::string v;
            if (db.readField(f, &v) != 0) return "cannot read " + path;
            // The length in front keeps the boundaries clear, because values may hold any byte,
            // the separators included: without it, bytes moving from one field to the next could
            // go unnoticed.
            out += std::to_string(v.size()) + ":" + v + "|";
        }
    }
    std::string file = slurp(path);
    for (int r = 0; r < count; ++r) {
        std::string record =
            file.substr(static_cast<size_t>(db.dataStart() + int64_t(r) * db.recordSize()),
                        static_cast<size_t>(db.recordSize()));
        for (int f = 0; f < db.fieldCount(); ++f) {
            const engine::FieldDescriptor* d = db.fieldDescriptor(f);
            // Only the reference in the record is blanked. What the memo or byte set holds was
            // already added through readField, so a changed value still shows.
            if (d->type == FieldType::Memo || d->type == FieldType::ByteSet)
                std::memset(record.data() + d->offset, 0, static_cast<size_t>(d->size));
        }
        out += record;
    }
    return out;
}

// A small reader for what dump --json writes: the values of each record as CSV cells, strings
// unescaped, numbers and true/false as written, null as an empty cell.
class JsonValues {
  public:
    // Keeps a view, not a copy: the text has to outlive the reader.
    explicit JsonValues(std::string_view text) : t_(text) {}

    // The CSV of every record's "values", in field order, after a header of the field names.
    bool csv(std::string* out) {
        size_t at = t_.find("\"records\":[");
        if (at == std::string_view::npos) return false;
        // 11 is the length of the searched text, "records":[ with its quotes, so i_ lands on the
        // first record or on the closing bracket. The 10 used for "values":{ below works the same
        // way.
        i_ = at + 11;
        bool header = false;
        while (i_ < t_.size() && t_[i_] != ']') {
            if (t_[i_] == ',') ++i_;
            // Searching forward from i_ passes over whatever members a record has before its
            // values.
            size_t values = t_.find("\"values\":{", i_);
            if (values == std::string_view::npos) return false;
            i_ = values + 10;
            std::vector<std::string> names, cells;
            while (t_[i_] != '}') {
                if (t_[i_] == ',') ++i_;
                std::string name, cell;
                // The order of the three tests matters: each moves i_ on, past the name, the colon
                // and then the value, and a failed one stops the rest.
                if (!string(&name) || t_[i_++] != ':' || !value(&cell)) return false;
                names.push_back(name);
                cells.push_back(cell);
            }
            // Relies on values being the last member of a record, so that its closing brace is
            // followed directly by that of the record.
            i_ += 2;  // "}}"
            auto line = [&](const std::vector<std::string>& v) {
                for (size_t k = 0; k < v.size(); ++k)
                    *out += (k ? "," : "") + csvField(v[k]);
                *out += "\r\n";
            };
            // The names are taken from the first record. With no records at all, out stays empty
            // and has no header either.
            if (!header) line(names);
            header = true;
            line(cells);
        }
        return true;
    }

  private:
    // A value without a quote runs to the next comma or brace and is copied as written, so a
    // number keeps every digit zdb printed. For null, out is left as the caller passed it, which
    // is empty.
    bool value(std::string* out) {
        if (t_[i_] == '"') return string(out);
        size_t end = t_.find_first_of(",}", i_);
        std::string_view word = t_.substr(i_, end - i_);
        i_ = end;
        if (word != "null") *out = std::string(word);
        return true;
    }

    // Reads from the opening quote and leaves i_ just behind the closing one. Text outside escapes
    // is copied byte by byte, so UTF-8 passes through unchanged.
    bool string(std::string* out) {
        if (t_[i_++] != '"') return false;
        while (i_ < t_.size() && t_[i_] != '"') {
            char c = t_[i_++];
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            char e = t_[i_++];
            switch (e) {
                case 'n':
                    out->push_back('\n');
                    break;
                case 'r':
                    out->push_back('\r');
                    break;
                case 't':
                    out->push_back('\t');
                    break;
                case 'u': {
                    uint32_t cp = std::stoul(std::string(t_.substr(i_, 4)), nullptr, 16);
                    i_ += 4;
                    appendUtf8(cp, out);
                    break;
                }
                default:
                    // A quote or a backslash after a backslash stands for itself.
                    out->push_back(e);
            }
        }
        ++i_;
        return true;
    }

    // Splits the code point into groups of six bits from the right. U+738B takes the three-byte
    // form: E0 | 7 = E7, 80 | 0E = 8E and 80 | 0B = 8B.
    static void appendUtf8(uint32_t cp, std::string* out) {
        if (cp < 0x80) {
            out->push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out->push_back(static_cast<char>(0xC0 | cp >> 6));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xE0 | cp >> 12));
            out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    std::string_view t_;
    // The next character to read, shared by csv, value and string; each leaves it just behind what
    // it has taken.
    size_t i_ = 0;
};

// Fills a source file through the engine and sends it out and back by each route. Every result is
// compared with the same picture of the source, so a failure points at one route.
TEST_F(ZdbValuesTest, RandomValuesOfEveryTypeRoundTripByteForByte) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        auto make = [&](const std::string& name) {
            // Each target is created anew with the fields of the source, since storedBytes also
            // compares the raw records and they must have the same layout.
            std::vector<std::string> args = {"create", path(name)};
            args.insert(args.end(), kRoundTripFields.begin(), kRoundTripFields.end());
            EXPECT_EQ(zdb(args).code, 0);
            return path(name);
        };
        // All seeds share one directory, so the seed is part of the name and create does not meet
        // a file from the round before.
        const std::string source = make("source" + std::to_string(seed) + ".zdb");
        ASSERT_EQ(fillRandomly(source, seed, 60), 60);
        const std::string expected = storedBytes(source);
        // Each of the 60 * 12 values adds more than one byte, while the error texts of storedBytes
        // are far shorter than 720. This catches a source that could not be read before anything
        // is compared with it.
        ASSERT_GT(expected.size(), 60u * 12) << expected;

        // export --csv, then import into a file made with the same fields.
        const std::string csv = path("export" + std::to_string(seed) + ".csv");
        Outcome e = zdb({"export", source, "--csv", csv});
        ASSERT_EQ(e.code, 0) << e.err;
        const std::string viaCsv = make("csv" + std::to_string(seed) + ".zdb");
        Outcome i = zdb({"import", viaCsv, csv});
        ASSERT_EQ(i.code, 0) << i.err;
        EXPECT_EQ(i.out, "60\n");
        // Compared inside EXPECT_TRUE so that a failure prints one sentence: ten rows with 70000
        // bytes in both memo and byte set make each string more than 1.4 million bytes.
        EXPECT_TRUE(storedBytes(viaCsv) == expected) << "export --csv / import changed a value";

        // dump --csv, with its row, id and deleted columns, imports the same way.
        Outcome d = zdb({"dump", source, "--csv"});
        ASSERT_EQ(d.code, 0) << d.err;
        spill(path("dump.csv"), d.out);
        const std::string viaDump = make("dump" + std::to_string(seed) + ".zdb");
        ASSERT_EQ(zdb({"import", viaDump, path("dump.csv")}).code, 0);
        EXPECT_TRUE(storedBytes(viaDump) == expected) << "dump --csv / import changed a value";

        // dump --json: its values, read back by a small importer into CSV.
        Outcome j = zdb({"dump", source, "--json"});
        ASSERT_EQ(j.code, 0) << j.err;
        std::string fromJson;
        // The reader views j.out, which stays alive until the end of the round.
        ASSERT_TRUE(JsonValues(j.out).csv(&fromJson));
        spill(path("json.csv"), fromJson);
        const std::string viaJson = make("json" + std::to_string(seed) + ".zdb");
        Outcome ij = zdb({"import", viaJson, path("json.csv")});
        ASSERT_EQ(ij.code, 0) << ij.err;
        EXPECT_TRUE(storedBytes(viaJson) == expected) << "dump --json / import changed a value";

        // The same through GBK and GB18030 files.
        for (const char* encoding : {"gbk", "gb18030"}) {
            const std::string encoded = path(std::string(encoding) + std::to_string(seed) + ".csv");
            ASSERT_EQ(zdb({"export", source, "--csv", encoded, "--encoding", encoding}).code, 0);
            const std::string back = make(std::string(encoding) + std::to_string(seed) + ".zdb");
            // The encoding has to be named on import as well; the test below shows GBK bytes
            // refused when it is left out.
            Outcome ie = zdb({"import", back, encoded, "--encoding", encoding});
            ASSERT_EQ(ie.code, 0) << ie.err;
            EXPECT_TRUE(storedBytes(back) == expected) << encoding << " changed a value";
        }
    }
}

TEST_F(ZdbValuesTest, CsvEncodingsAndInvalidBytes) {
    std::string p = path("e.zdb");
    ASSERT_EQ(zdb({"create", p, "\u59D3\u540D:text:8", "n:int"}).code, 0);  // 姓名
    // What a Chinese spreadsheet program writes: GBK, header included.
    const std::string gbkCsv = platform::utf8ToGbk("\u59D3\u540D,n\r\n\u738B\u4E94,1\r\n");
    spill(path("gbk.csv"), gbkCsv);
    Outcome asUtf8 = zdb({"import", p, path("gbk.csv")});
    EXPECT_EQ(asUtf8.code, 1);
    EXPECT_NE(asUtf8.err.find("line 1, column 1: the bytes are not valid UTF-8"), std::string::npos)
        << asUtf8.err;
    Outcome asGbk = zdb({"import", p, path("gbk.csv"), "--encoding=GBK"});
    EXPECT_EQ(asGbk.code, 0) << asGbk.err;
    // A bad byte further on is placed by line and column (in characters).
    spill(path("bad.csv"), "\u59D3\u540D,n\r\n\u738B\xFF,1\r\n");
    // The character before the bad byte takes three bytes in UTF-8 but counts as one column, so FF
    // stands in column 2 and not 4.
    Outcome bad = zdb({"import", p, path("bad.csv")});
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.err.find("line 2, column 2"), std::string::npos) << bad.err;
    // GB18030 has 䶮, which the field's GBK cannot hold.
    spill(path("gb18030.csv"), "\x81\x39\xEE\x39,2\r\n");  // 䶮 in GB18030
    Outcome lacks = zdb({"import", p, path("gb18030.csv"), "--encoding", "gb18030"});
    EXPECT_EQ(lacks.code, 1);
    EXPECT_NE(lacks.err.find("GBK has no code for"), std::string::npos) << lacks.err;
    // An encoding zdb does not know ends with 2, apart from the 1 given for data it refuses.
    EXPECT_EQ(zdb({"import", p, path("gb18030.csv"), "--encoding", "latin1"}).code, 2);
    // One row, from the import that named GBK: the refused imports before and after it added
    // nothing.
    Outcome dump = zdb({"dump", p, "--csv", "--encoding", "gbk"});
    EXPECT_EQ(dump.out,
              platform::utf8ToGbk("row,id,deleted,\u59D3\u540D,n\r\n1,1,no,\u738B\u4E94,1\r\n"));
}

// A GBK locale, made for the test: arguments come in GBK and the terminal gets GBK, while JSON
// and CSV stay UTF-8.
TEST_F(ZdbValuesTest, ArgumentsAndTerminalFollowTheLocale) {
    std::string p = path("loc.zdb");
    ASSERT_EQ(zdb({"create", p, "\u59D3\u540D:text:8", "n:float"}).code, 0);
    // Row 1, with a negative zero whose sign is looked for again in the dump below. The value
    // starts with a dash and must still be taken as a value, not as an option.
    Outcome utf8 = zdb({"append", p, "--fill", "\u738B\u4E94", "-0"}, {"LANG=C.UTF-8"});
    ASSERT_EQ(utf8.code, 0) << utf8.err;

    const std::string locales = path("locales");
    fs::create_directories(locales);
    const std::string command =
        "localedef -i zh_CN -f GBK " + locales + "/zh_CN.GBK >/dev/null 2>&1";
    // Whether the locale can be built depends on the machine, so the rest of the test is skipped,
    // not failed. The existence check covers a localedef that reports success without leaving the
    // locale there.
    if (std::system(command.c_str()) != 0 || !fs::exists(locales + "/zh_CN.GBK"))
        GTEST_SKIP() << "localedef or the zh_CN locale source is missing (Debian package locales)";
    // LOCPATH makes the C library look for locales in the test's directory, so nothing has to be
    // installed on the system. LC_ALL outranks the other locale variables.
    const std::vector<std::string> gbk = {"LOCPATH=" + locales, "LC_ALL=zh_CN.GBK"};
    Outcome a =
        zdb({"append", p, "--fill", platform::utf8ToGbk("\u674E\u56DB"), "1.5"}, gbk);  // 李四
    ASSERT_EQ(a.code, 0) << a.err;
    Outcome shown = zdb({"dump", p}, gbk);
    EXPECT_NE(shown.out.find(platform::utf8ToGbk("\u674E\u56DB\t1.5")), std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find(platform::utf8ToGbk("\u738B\u4E94\t-0")),
              std::string::npos);  // a stored -0
    Outcome json = zdb({"dump", p, "--json"}, gbk);
    // The same record under the same locale: dump turns to GBK for the terminal, while --json does
    // not follow it.
    EXPECT_NE(json.out.find("\"\u674E\u56DB\""), std::string::npos) << json.out;  // UTF-8
    // A field named in GBK, and bytes that are not GBK refused with their place.
    EXPECT_EQ(zdb({"set", p, "2", platform::utf8ToGbk("\u59D3\u540D"), "x"}, gbk).code, 0);
    // 81 opens a two-byte character in GBK and nothing follows it, so the argument is refused at
    // its first byte, before it could be judged as a number.
    Outcome bad = zdb({"set", p, "2", "n", "\x81"}, gbk);
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.err.find("not valid GBK at byte 1"), std::string::npos) << bad.err;

    // Field names, a password and index keys typed in GBK are the same names and password as
    // in a UTF-8 locale; what zdb prints for the shell and its messages are GBK again.
    auto g = [](const char* utf8) { return platform::utf8ToGbk(utf8); };
    const std::string q = path("q.zdb");
    ASSERT_EQ(
        zdb({"create", q, g("\u540D\u5B57:text:8"), "--password", g("\u5BC6\u7801")}, gbk).code,
        0);  // 名字, 密码
    ASSERT_EQ(
        zdb({"append", q, "--fill", g("\u738B\u4E94"), "--password", g("\u5BC6\u7801")}, gbk).code,
        0);
    // The password was set as GBK bytes and is given here as UTF-8 ones. The file opens only if
    // both are brought to the same form first.
    Outcome read = zdb({"dump", q, "--csv", "--password", "\u5BC6\u7801"}, {"LANG=C.UTF-8"});
    EXPECT_EQ(read.out, "row,id,deleted,\u540D\u5B57\r\n1,1,no,\u738B\u4E94\r\n") << read.err;
    EXPECT_EQ(zdb({"schema", q, "--password", g("\u5BC6\u7801")}, gbk).out,
              "zdb create " + q + " " + g("\u540D\u5B57:text:8") + "\n");
    Outcome index = zdb({"index", "create", q, "byname", "--key", g("\u540D\u5B57"), "--password",
                         g("\u5BC6\u7801")},
                        gbk);
    EXPECT_EQ(index.code, 0) << index.err;
    // A file named in GBK: its path and name in JSON are UTF-8.
    ASSERT_EQ(zdb({"create", path(g("\u5458\u5DE5.zdb")), "n:int"}, gbk).code, 0);  // 员工
    // The file's name on disk is made of GBK bytes, while the expected text is UTF-8. The
    // directory part is ASCII and the same in both.
    EXPECT_NE(
        zdb({"info", path(g("\u5458\u5DE5.zdb")), "--json"}, gbk)
            .out.find("\"path\":\"" + path("\u5458\u5DE5.zdb") + "\",\"name\":\"\u5458\u5DE5\""),
        std::string::npos);
    const std::string missing = path(g("\u96C7\u5458"));  // 雇员
    // Compares the whole of standard error, so the path, the added extension, the message and the
    // code must all be there and nothing else. The text is converted as a whole, because ASCII is
    // unchanged in GBK.
    EXPECT_EQ(zdb({"dump", missing}, gbk).err,
              g(("zdb: " + path("\u96C7\u5458") +
                 ".ZDB: \u6307\u5B9A\u6587\u4EF6\u672A\u627E\u5230 (-3)\n")
                    .c_str()));  // 指定文件未找到
}

TEST_F(ZdbValuesTest, JsonStaysValidUtf8WhateverTheFileNameHolds) {
    // In UTF-8, E9 opens a three-byte sequence, and the dot after it cannot continue one, so the
    // name is not valid UTF-8.
    const std::string p = path("caf\xE9.zdb");  // a Latin-1 name
    ASSERT_EQ(zdb({"create", p, "n:int"}).code, 0);
    Outcome info = zdb({"info", p, "--json"});
    ASSERT_EQ(info.code, 0) << info.err;
    // The byte that cannot be decoded is written as an escape of DC00 + E9 = DCE9. The output
    // itself stays plain ASCII there, and the byte can still be told from the escape.
    EXPECT_NE(info.out.find("caf\\udce9.zdb"), std::string::npos) << info.out;
    // The odd name earns a notice on standard error, not a failure: the exit code above is 0 and
    // the JSON on standard output is complete.
    EXPECT_NE(info.err.find("not UTF-8"), std::string::npos) << info.err;
}

}  // namespace
