// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Bulk work: the bulk record formatter writes what the field-by-field writers write, byte for
// byte, on one thread or many, taking records one by one or whole chunks (and dump and export
// with any --threads the same bytes); and through
// real zdb processes, a dump beside a process that removes and appends rows is one moment of the
// file and never fails half-way; an import that meets a full disk (a file-size limit on the zdb
// process, or the file layer failing its Nth write in a forked child) leaves the records, memos and
// indexes as they were and says nothing was imported; an import from standard input streams like
// one from a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "child_output.h"
#include "conversions/conversions.h"
#include "engine/aux_file.h"
#include "engine/byte_order.h"
#include "engine/data_format.h"
#include "engine/database.h"
#include "engine/errors.h"
#include "engine/file.h"
#include "engine/record_cursor.h"
#include "text/text.h"
#include "tools/zdb_csv_encoding.h"
#include "tools/zdb_csv_writer.h"
#include "tools/zdb_import.h"
#include "tools/zdb_record_format.h"
#include "tools/zdb_text.h"
#include "tools/zdb_values.h"

namespace {

namespace fs = std::filesystem;
using zdbtest::Result;

// zdb with args; stdin from `input` (a file path, or /dev/null), and a file-size limit in bytes
// when fileLimit > 0.
Result zdb(const std::vector<std::string>& args, const std::string& input = "/dev/null",
           long fileLimit = 0) {
    int outPipe[2], errPipe[2];
    EXPECT_EQ(pipe(outPipe), 0);
    EXPECT_EQ(pipe(errPipe), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(input.c_str(), O_RDONLY);
        dup2(in, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        setsid();
        alarm(120);
        if (fileLimit > 0) {
            struct rlimit limit = {rlim_t(fileLimit), rlim_t(fileLimit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        std::string path = std::string(ZR_BINARY_DIR) + "/tools/zdb";
        std::vector<std::string> copy = args;
        std::vector<char*> argv = {path.data()};
        for (std::string& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    return zdbtest::collect(pid, outPipe[0], errPipe[0]);
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ZdbBulk : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zdb_bulk_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Employees with a memo and three records, and an index on the name.
    std::string employees() {
        std::string p = path("staff.zdb");
        Result r = zdb({"create", p, "name:text:32", "age:int", "note:memo"});
        EXPECT_EQ(r.code, 0) << r.err;
        for (const char* name : {"wang", "li", "zhang"})
            EXPECT_EQ(zdb({"append", p, "--fill", name, "30", std::string(700, 'n')}).code, 0);
        EXPECT_EQ(zdb({"index", "create", p, path("byname"), "--key", "name"}).code, 0);
        return p;
    }
    // `rows` CSV records, each with a memo long enough to take two blocks.
    std::string csv(int rows) {
        std::string text;
        for (int i = 0; i < rows; ++i)
            text += "p" + std::to_string(i) + "," + std::to_string(i % 90) + "," +
                    std::string(600, char('a' + i % 26)) + "\n";
        std::string p = path("in.csv");
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

    fs::path dir_;
};

// What dump --csv, dump --json and export --csv printed a record as before they formatted in
// bulk: every value read alone and written by the field-by-field writers.
// With liveOnly the records marked deleted are left out (as export writes them).
std::string referenceText(engine::Database& db, tools::RecordFormatter::Form form,
                          bool liveOnly = false) {
    using Form = tools::RecordFormatter::Form;
    const int fields = db.fieldCount();
    std::string o;
    std::vector<std::string> values, cells;
    engine::RecordCursor cursor(db);
    EXPECT_EQ(cursor.start(), 0);
    for (int64_t k = 0;; ++k) {
        engine::RecordId id = 0;
        bool more = false;
        EXPECT_EQ(cursor.nextValues(&more, &id, &values), 0);
        if (!more) break;
        if (liveOnly && id < 0) continue;
        cells.clear();
        if (form == Form::DumpCsv)
            cells = {std::to_string(k + 1), std::to_string(id), id < 0 ? "yes" : "no"};
        if (form == Form::DumpJson) {
            o += std::string(k ? "," : "") + "{\"row\":" + std::to_string(k + 1) +
                 ",\"id\":" + std::to_string(id) + ",\"deleted\":" + (id < 0 ? "true" : "false") +
                 ",\"cells\":[";
            for (int i = 0; i < fields; ++i)
                o += (i ? "," : "") + tools::jsonString(tools::fieldText(
                                          db.fieldDescriptor(i)->type, values[size_t(i)]));
            o += "],\"values\":{";
            for (int i = 0; i < fields; ++i) {
                o += (i ? "," : "") +
                     tools::jsonString(platform::gbkToUtf8(db.fieldDescriptor(i)->name)) + ":";
                tools::appendJsonValue(db.fieldDescriptor(i)->type, values[size_t(i)], &o);
            }
            o += "}}";
            continue;
        }
        for (int i = 0; i < fields; ++i) {
            cells.emplace_back();
            tools::appendExactText(db.fieldDescriptor(i)->type, values[size_t(i)], &cells.back());
        }
        tools::appendCsvRecord(cells, &o);
    }
    return o;
}

// The records as the bulk formatter writes them on `threads` threads, read chunk by chunk as
// dump reads them, `chunkBytes` at a time (an odd size puts the chunks' ends anywhere in the
// formatter's gatherings): one by one, or with `chunks` (where the fields allow) each chunk
// straight into a gathering, a gathering holding several; with liveOnly as export leaves out the
// records marked deleted.
struct Formatting {
    int threads = 1;
    size_t chunkBytes = engine::RecordCursor::kDefaultChunkBytes;
    bool cells = true, chunks = false, liveOnly = false;
};
std::string formatted(engine::Database& db, tools::RecordFormatter::Form form,
                      const Formatting& how = {}) {
    std::string o;
    engine::RecordCursor cursor(db, engine::RecordCursor::Hold::PerChunk, how.chunkBytes);
    tools::RecordFormatter format(db, form, ',', how.cells, how.threads);
    if (how.liveOnly) format.leaveOutDeleted();
    EXPECT_EQ(cursor.start(), 0);
    for (bool more = true; more;) {
        if (how.chunks && format.takesChunks()) {
            EXPECT_EQ(format.addChunk(cursor, &more), 0);
        } else {
            const unsigned char* record = nullptr;
            int64_t row = 0;
            EXPECT_EQ(cursor.next(&record, &row), 0);
            more = record != nullptr;
            if (record && !(how.liveOnly && int32_t(engine::le::get32(record)) < 0)) {
                EXPECT_EQ(format.add(cursor, record, row), 0);
            }
        }
        if (!more)
            format.write(&o);
        else if (format.ready())
            format.pass(&o);
    }
    return o;
}

// Random stored bytes in every field of every type, past several gatherings and with more
// distinct dates than the kept texts hold: texts with broken GBK (a lead byte alone, before a
// comma or at the end), quotes, backslashes, line breaks and control bytes; numbers, dates and
// booleans as any bit pattern (NaN, -0, infinities, dates outside the range); memos and byte
// sets of several sizes; some records marked removed. A file of one text field checks the
// quoting of a lone empty value. On 2 and 8 threads, and with the chunks of the reading
// anywhere, every form gives the bytes of one thread.
TEST_F(ZdbBulk, RecordFormatterWritesWhatTheFieldByFieldWritersWrite) {
    using engine::FieldType;
    using Form = tools::RecordFormatter::Form;
    struct Layout {
        std::vector<engine::FieldSpec> fields;
        int records;
    };
    const std::vector<Layout> layouts = {
        {{{"b", FieldType::Byte, 0},
          {"s", FieldType::Short, 0},
          {"i", FieldType::Int, 0},
          {"l", FieldType::Long, 0},
          {"f", FieldType::Float, 0},
          {"d", FieldType::Double, 0},
          {"o", FieldType::Bool, 0},
          {"\xC8\xD5\xC6\xDA", FieldType::DateTime, 0},  // 日期
          {"u", FieldType::Unsigned32, 0},
          {"x", FieldType::Text, 12},
          {"y", FieldType::ByteSet, 0},
          {"m", FieldType::Memo, 0}},
         6000},
        {{{"t", FieldType::Text, 6}}, 300},
        // No value read through the cursor: dump and export take each chunk whole.
        {{{"i", FieldType::Int, 0},
          {"d", FieldType::Double, 0},
          {"\xC8\xD5\xC6\xDA", FieldType::DateTime, 0},
          {"x", FieldType::Text, 12},
          {"o", FieldType::Bool, 0}},
         3000},
    };
    const unsigned char textBytes[] = {'a',  ',',  '"',  '\\', '\n', '\r', 0x01, 0x7F, 0x81,
                                       0x80, 0xFF, 0xD5, 0xC5, 0xB0, 0xA1, 0x95, 0x5C, 0};
    std::mt19937 rng(11);
    int made = 0;
    for (const Layout& layout : layouts) {
        const std::string path = this->path("f" + std::to_string(made++) + ".zdb");
        ASSERT_EQ(engine::createDatabase(path, layout.fields), 0);
        engine::Database db;
        engine::OpenOptions o;
        o.path = path;
        ASSERT_EQ(db.open(o), 0);
        std::vector<char> records(size_t(layout.records) * size_t(db.recordSize()));
        ASSERT_EQ(db.appendRecords(records.data(), layout.records), 0);
        // Raw bytes into the fields, then memos and byte sets through the engine.
        std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
        for (int r = 0; r < layout.records; ++r) {
            std::string bytes(size_t(db.recordSize()), '\0');
            file.seekg(db.dataStart() + int64_t(r) * db.recordSize());
            file.read(bytes.data(), std::streamsize(bytes.size()));
            if (r % 7 == 3) engine::le::put32(bytes.data(), -engine::le::get32(bytes.data()));
            for (int i = 0; i < db.fieldCount(); ++i) {
                const engine::FieldDescriptor* f = db.fieldDescriptor(i);
                char* at = bytes.data() + f->offset;
                if (f->type == FieldType::Text) {
                    for (int k = 0; k < f->size; ++k)
                        at[k] = char(textBytes[rng() % sizeof textBytes]);
                } else if (f->type == FieldType::DateTime && r % 3) {
                    // Mostly whole days and a few times of day, values that come again.
                    engine::le::putDouble(at, double(int(rng() % 40000) - 2000) +
                                                  (r % 5 ? 0.0 : double(rng() % 8) / 8));
                } else if (f->type != FieldType::Memo && f->type != FieldType::ByteSet) {
                    for (int k = 0; k < f->size; ++k)
                        at[k] = char(rng() % 4 ? rng() : 0);
                }
            }
            file.seekp(db.dataStart() + int64_t(r) * db.recordSize());
            file.write(bytes.data(), std::streamsize(bytes.size()));
        }
        file.close();
        for (int i = 0; i < db.fieldCount(); ++i) {
            const FieldType type = db.fieldDescriptor(i)->type;
            if (type != FieldType::Memo && type != FieldType::ByteSet) continue;
            for (int r = 0; r < layout.records; r += 1 + int(rng() % 4)) {
                std::string value(size_t(rng() % 3 ? rng() % 40 : 500 + rng() % 700), '\0');
                for (char& c : value)
                    c = char(type == FieldType::Memo ? textBytes[rng() % (sizeof textBytes - 1)]
                                                     : rng());
                db.currentRecord = r;
                ASSERT_EQ(db.writeField(i, value.data(), value.size()), 0);
            }
        }
        auto expectSame = [](const std::string& got, const std::string& want) {
            const size_t at =
                size_t(std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first -
                       got.begin());
            EXPECT_EQ(at, want.size()) << "first difference in: " << want.substr(at - at % 64, 160)
                                       << "\nwritten as: " << got.substr(at - at % 64, 160);
            EXPECT_EQ(got.size(), want.size());
        };
        // Chunks are taken whole only where no value is read through the cursor.
        const bool whole =
            std::none_of(layout.fields.begin(), layout.fields.end(), [](const auto& f) {
                return f.type == FieldType::Memo || f.type == FieldType::ByteSet;
            });
        for (Form form : {Form::Csv, Form::DumpCsv, Form::DumpJson})
            for (bool liveOnly : {false, true}) {
                if (liveOnly && form != Form::Csv) continue;
                const std::string want = referenceText(db, form, liveOnly);
                for (int threads : {1, 2, 8})
                    for (bool chunks : {false, true}) {
                        if (chunks && !whole) continue;
                        SCOPED_TRACE(path + " form " + std::to_string(int(form)) + ", " +
                                     std::to_string(threads) + " threads" +
                                     (chunks ? ", whole chunks" : "") +
                                     (liveOnly ? ", live records" : ""));
                        Formatting how;
                        how.threads = threads;
                        how.chunks = chunks;
                        how.liveOnly = liveOnly;
                        expectSame(formatted(db, form, how), want);
                    }
            }
        // On more threads the same bytes as on one, in every form, whatever the chunks: an odd
        // number of bytes, and (in one form) one record a chunk; taken whole, a gathering then
        // holds many chunks and ends where a chunk ends.
        for (Form form : {Form::Csv, Form::DumpCsv, Form::DumpJson, Form::DumpJsonLines})
            for (bool cells : {true, false}) {
                if (!cells && form != Form::DumpJson) continue;
                Formatting how;
                how.chunkBytes = 4093;
                how.cells = cells;
                const std::string one = formatted(db, form, how);
                for (int threads : {2, 8})
                    for (size_t chunk : {size_t(1), size_t(4093)})
                        for (bool chunks : {false, true}) {
                            if ((chunk == 1 && form != Form::DumpCsv) || (chunks && !whole))
                                continue;
                            SCOPED_TRACE(path + " form " + std::to_string(int(form)) + ", " +
                                         std::to_string(threads) + " threads, chunks of " +
                                         std::to_string(chunk) + (cells ? "" : ", no cells") +
                                         (chunks ? ", taken whole" : ""));
                            how.threads = threads;
                            how.chunkBytes = chunk;
                            how.chunks = chunks;
                            expectSame(formatted(db, form, how), one);
                        }
            }
        // And the commands: dump in every form and export, on 1, 2 and 8 threads; export's
        // records are the live ones (all of them with --with-deleted) after the header.
        const std::string live = referenceText(db, Form::Csv, true),
                          all = referenceText(db, Form::Csv);
        db.close();
        const std::vector<std::vector<std::string>> commands = {
            {"dump", path, "--csv"},
            {"dump", path, "--json"},
            {"dump", path, "--jsonl"},
            {"dump", path, "--json", "--no-cells"},
            {"dump", path, "--csv", "--tsv"},
            {"export", path, "--csv", "-"},
            {"export", path, "--csv", "-", "--with-deleted"}};
        for (const std::vector<std::string>& command : commands) {
            std::string one;
            for (const char* threads : {"1", "2", "8"}) {
                std::vector<std::string> args = command;
                args.insert(args.end(), {"--threads", threads});
                SCOPED_TRACE(command[0] + " " + command[2] + " --threads " + threads);
                const Result r = zdb(args);
                EXPECT_EQ(r.code, 0) << r.err;
                if (one.empty()) one = r.out;
                EXPECT_GT(one.size(), size_t(1000));
                expectSame(r.out, one);
                if (command[0] == "export") {
                    const std::string& want = command.size() > 4 ? all : live;
                    EXPECT_EQ(r.out.substr(std::min(r.out.size(), r.out.find("\r\n") + 2)), want);
                }
            }
        }
    }
}

// The day-number shortcut gives the cell text and ISO text the general writers give, over every
// 13th day a date field holds (0100-01-01 to 9999-12-31) and every day of the years where the
// digits or the leap rule change (three- and four-digit years, 1900, 2000, the last years); the
// empty date and day 0, which show no cell, and values with a time of day are left to the general
// writers. (Every single day also agrees; that pass takes a minute under the sanitizers.)
TEST(ZdbDates, WholeDaysWriteWhatTheGeneralWritersWrite) {
    using engine::FieldType;
    using engine::format::kEmptyDate;
    using engine::format::kMaxDate;
    std::vector<double> days;
    for (double day = kEmptyDate; day <= kMaxDate; day += 13)
        days.push_back(day);
    for (auto [from, to] :
         {std::pair{100, 120}, {996, 1003}, {1895, 1905}, {1996, 2004}, {9990, 9999}}) {
        const double last = std::min<double>(kMaxDate, binding::DaysFromCivil(to + 1, 1, 1) - 1);
        for (double day = binding::DaysFromCivil(from, 1, 1); day <= last; ++day)
            days.push_back(day);
    }
    days.insert(days.end(), {kEmptyDate, 0, kMaxDate});
    std::string value(8, '\0'), want, got;
    for (double day : days) {
        engine::le::putDouble(value.data(), day);
        const bool special = day == kEmptyDate || day == 0;
        for (bool cell : {true, false}) {
            got.clear();
            ASSERT_EQ(tools::appendWholeDayJson(day, cell, &got), !special) << day;
            if (special) continue;
            want.clear();
            if (cell)
                want = tools::jsonString(tools::fieldText(FieldType::DateTime, value));
            else
                tools::appendJsonValue(FieldType::DateTime, value, &want);
            ASSERT_EQ(got, want) << day;
        }
    }
    for (double other : {0.5, -1.25, 1e-9, kMaxDate + 1, -1e300})
        EXPECT_FALSE(tools::appendWholeDayJson(other, true, &got)) << other;
}

// A strict import converts its texts many at a time, yet the refusal it reports is the first in
// the file, whatever kind the ones after it are; and nothing is appended.
TEST_F(ZdbBulk, ImportReportsTheFirstRefusalInTheFile) {
    const std::string p = path("first.zdb");
    ASSERT_EQ(engine::createDatabase(p, {{"name", engine::FieldType::Text, 4},
                                         {"age", engine::FieldType::Int, 0},
                                         {"note", engine::FieldType::Memo, 0}}),
              0);
    engine::Database db;
    engine::OpenOptions o;
    o.path = p;
    ASSERT_EQ(db.open(o), 0);
    std::string many;
    for (int i = 0; i < 9000; ++i)
        many += "ab," + std::to_string(i) + ",n\n";
    struct Case {
        std::string csv, first;  // first: the message starts so
    };
    const std::vector<Case> cases = {
        {"ab,1,x\nabcde,2,x\nab,z,x\n", "row 2 (line 2), field name"},
        {"ab,1,x\nab,z,x\nabcde,2,x\n", "row 2 (line 2), field age"},
        {"abcde,z,x\n", "row 1 (line 1), field name"},
        {"ab,z,\xF0\x9F\x98\x80\n", "row 1 (line 1), field age"},
        {"ab,1,\xF0\x9F\x98\x80\nabcde,2,x\n", "row 1 (line 1), field note"},
        {"\xE7\x8E\x8B\xE7\x8E\x8B\xE7\x8E\x8B,1,x\nab,1\n", "row 1 (line 1), field name"},
        {"ab,1,x\nabcde,1,x\nab,\"1\"x,x\n", "row 2 (line 2), field name"},
        {"ab,1,x\nab,1\n", "row 2 (line 2): 2 values where the file has 3 fields"},
        {many + "abcde,1,x\nab,z,x\n", "row 9001 (line 9001), field name"},
        {many + "ab,z,x\nabcde,1,x\n", "row 9001 (line 9001), field age"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.csv.substr(std::max<size_t>(c.csv.size(), 60) - 60));
        int64_t rows = -1;
        std::string error;
        tools::ImportOptions options;
        options.header = tools::HeaderMode::Data;
        EXPECT_EQ(tools::importCsv(db, c.csv, options, nullptr, &rows, &error), tools::kBadInput);
        EXPECT_EQ(error.rfind(c.first, 0), 0u) << error;
        EXPECT_EQ(rows, 0);
        int count = -1;
        ASSERT_EQ(db.recordCount(&count), 0);
        EXPECT_EQ(count, 0);
    }
    // The same texts that fit go in exactly, converted together.
    int64_t rows = 0;
    std::string error;
    ASSERT_EQ(tools::importCsv(db, many + "\xE7\x8E\x8B\xE4\xBA\x94,7,\xE5\xA4\x87\xE6\xB3\xA8\n",
                               false, nullptr, &rows, &error),
              0)
        << error;
    EXPECT_EQ(rows, 9001);
    db.currentRecord = 9000;
    std::string value;
    ASSERT_EQ(db.readField(0, &value), 0);
    EXPECT_EQ(value, std::string("\xCD\xF5\xCE\xE5") + '\0');  // 王五
    ASSERT_EQ(db.readField(2, &value), 0);
    EXPECT_EQ(value, std::string("\xB1\xB8\xD7\xA2") + '\0');  // 备注
}

// An index whose keys need more memory than the sort may use is sorted in runs on disk and
// merged: the tree is the one a sort in memory builds, byte for byte, zdb check passes it, and
// it lists every record in key order. Rebuilding in place gives the same file again.
TEST_F(ZdbBulk, IndexOverTheSortMemoryIsTheTreeASortInMemoryBuilds) {
    const std::string p = path("many.zdb");
    ASSERT_EQ(zdb({"create", p, "name:text:32", "n:int"}).code, 0);
    std::string text;
    for (int i = 0; i < 40000; ++i)  // about 3.6 MB of sort entries: four runs of 1 MiB
        text += "k" + std::to_string((i * 7919) % 40000 / 3) + "," + std::to_string(i) + "\n";
    std::ofstream(path("many.csv"), std::ios::binary) << text;
    ASSERT_EQ(zdb({"import", p, path("many.csv")}).code, 0);
    Result inMemory = zdb({"index", "create", p, path("a"), "--key", "name"});
    ASSERT_EQ(inMemory.code, 0) << inMemory.err;
    Result inRuns = zdb({"index", "create", p, path("b"), "--key", "name", "--sort-memory", "1"});
    ASSERT_EQ(inRuns.code, 0) << inRuns.err;
    EXPECT_EQ(readFile(path("b.znx")), readFile(path("a.znx")));
    Result check = zdb({"check", p, "--index", path("b")});
    EXPECT_EQ(check.code, 0) << check.out << check.err;
    ASSERT_EQ(zdb({"index", "rebuild", p, path("b"), "--sort-memory", "1"}).code, 0);
    EXPECT_EQ(readFile(path("b.znx")), readFile(path("a.znx")));
    // The same bytes on one thread and on two, in memory and in runs (the default is every core),
    // and from the rebuild at the end of import --index.
    for (const char* threads : {"1", "2"})
        for (const char* memory : {"64", "1"}) {
            ASSERT_EQ(zdb({"index", "create", p, path("c"), "--key", "name", "--replace",
                           "--sort-memory", memory, "--threads", threads})
                          .code,
                      0);
            EXPECT_EQ(readFile(path("c.znx")), readFile(path("a.znx"))) << threads << memory;
        }
    const std::string q = path("imported.zdb");
    ASSERT_EQ(zdb({"create", q, "name:text:32", "n:int"}).code, 0);
    ASSERT_EQ(zdb({"index", "create", q, path("d"), "--key", "name"}).code, 0);
    ASSERT_EQ(zdb({"import", q, path("many.csv"), "--index", path("d")}).code, 0);
    EXPECT_EQ(readFile(path("d.znx")), readFile(path("a.znx")));
    for (const char* bad : {"0", "x"})
        EXPECT_EQ(zdb({"index", "create", p, path("e"), "--key", "name", "--threads", bad}).code, 2)
            << bad;
    // Key order, and the records of one key in record order.
    Result dump = zdb({"index", "dump", p, path("b")});
    ASSERT_EQ(dump.code, 0) << dump.err;
    std::istringstream lines(dump.out);
    std::string line, lastKey;
    long lastRow = 0, entries = 0;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        const long row = std::stol(line.substr(0, tab));
        const std::string key = line.substr(tab + 1);
        EXPECT_TRUE(key > lastKey || (key == lastKey && row > lastRow)) << line;
        lastKey = key;
        lastRow = row;
        ++entries;
    }
    EXPECT_EQ(entries, 40000);
    for (const char* bad : {"0", "4097", "x"})
        EXPECT_EQ(zdb({"index", "rebuild", p, path("b"), "--sort-memory", bad}).code, 2) << bad;
}

// A rebuild whose sort cannot make its spill file (both places refuse it: strace injects the
// error) fails with the code of a failed index build and the system's reason, and leaves the
// index as it was: on one thread, and when the thread that fails is one of four sorting threads.
TEST_F(ZdbBulk, ASortThatCannotSpillFailsTheBuildWithItsReason) {
    if (zdbtest::run({"strace", "-V"}).code != 0) GTEST_SKIP() << "no strace to inject the error";
    const std::string p = path("spill.zdb"), trace = path("trace.txt");
    ASSERT_EQ(zdb({"create", p, "n:int"}).code, 0);
    std::string text;
    for (int i = 0; i < 60000; ++i)  // more than one run of 1 MiB
        text += std::to_string((i * 7919) % 60000) + "\n";
    std::ofstream(path("spill.csv"), std::ios::binary) << text;
    ASSERT_EQ(zdb({"import", p, path("spill.csv"), "--no-header"}).code, 0);
    ASSERT_EQ(zdb({"index", "create", p, path("s"), "--key", "n"}).code, 0);
    const Result dumped = zdb({"index", "dump", p, path("s")});
    ASSERT_EQ(dumped.code, 0) << dumped.err;
    // LeakSanitizer cannot work under ptrace: a sanitizer build's zdb runs here without it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string noLeaks =
        std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "detect_leaks=0";
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        // Every open of the two places fails; strace counts calls thread by thread, so the
        // places are named (-P) instead of the spill's call being counted.
        std::vector<std::string> traced = {
            "strace", "-f",   "-o", trace,          "-P", dir_.string(),
            "-P",     "/tmp", "-e", "trace=openat", "-e", "inject=openat:error=EIO"};
        for (const std::string& a :
             {std::string("env"), noLeaks, zdbtest::zdbPath(), std::string("index"),
              std::string("rebuild"), p, path("s"), std::string("--sort-memory"), std::string("1"),
              std::string("--threads"), std::string(threads)})
            traced.push_back(a);
        const Result r = zdbtest::run(traced);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("the index file cannot be created (-41): Input/output error"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("the index stays as it was"), std::string::npos) << r.err;
        // The spill file's open was among those refused (strace may split its line in two
        // when another thread makes a call meanwhile).
        EXPECT_NE(readFile(trace).find("O_TMPFILE"), std::string::npos);
        const Result dump = zdb({"index", "dump", p, path("s")});
        EXPECT_EQ(dump.code, 0) << dump.err;
        EXPECT_EQ(dump.out, dumped.out);
    }
}

// check lists each identifier met again once per extra time, in ascending order, whether it lies
// below the next record id (kept in a bitmap) or not (sorted), and whatever the header's next id.
TEST_F(ZdbBulk, CheckReportsRepeatedIdentifiersInOrder) {
    const std::string p = path("ids.zdb");
    ASSERT_EQ(zdb({"create", p, "n:int"}).code, 0);
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(zdb({"append", p, "--fill", "1"}).code, 0);
    const int64_t dataStart = 112 + 4 + 72, recordSize = 8;
    auto put32 = [&](int64_t at, int32_t v) {
        std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(at);
        char b[4];
        engine::le::put32(b, v);
        f.write(b, 4);
    };
    const int32_t ids[] = {9, 3, -3, 9, 3, 9};
    for (int i = 0; i < 6; ++i)
        put32(dataStart + i * recordSize, ids[i]);
    for (int32_t nextId : {7, 0x7FFFFFF0}) {
        SCOPED_TRACE(nextId);
        put32(20, nextId);
        Result r = zdb({"check", p});
        EXPECT_EQ(r.code, 1);
        const std::string twice =
            "records: RecordId 3 is given twice\nrecords: RecordId 3 is given twice\n"
            "records: RecordId 9 is given twice\nrecords: RecordId 9 is given twice\n";
        EXPECT_NE(r.out.find(twice), std::string::npos) << r.out;
    }
}

// The records are what they were, memos included (the identifiers the import took are not given
// out again), the removed memos' blocks are free again, and check passes with the index.
void expectUnchanged(const std::string& db, const std::string& index, const std::string& before,
                     const std::string& dumpBefore) {
    EXPECT_EQ(zdb({"dump", db, "--csv"}).out, dumpBefore);
    Result check = zdb({"check", db, "--index", index});
    EXPECT_EQ(check.code, 0) << check.out << check.err;
    EXPECT_EQ(check.out.find("warning"), std::string::npos) << check.out;
    EXPECT_EQ(readFile(db).size(), before.size());
}

TEST_F(ZdbBulk, ImportOverTheFileSizeLimitImportsNothing) {
    const std::string p = employees(), index = path("byname");
    const std::string before = readFile(p), dumped = zdb({"dump", p, "--csv"}).out;
    const std::string in = csv(3000);  // about 6,000 blocks, 3 MB of memos
    for (long limit : {200L * 1024, 1024L * 1024, 2500L * 1024}) {
        SCOPED_TRACE(limit);
        Result r = zdb({"import", p, in, "--index", index}, "/dev/null", limit);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("nothing imported"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        expectUnchanged(p, index, before, dumped);
    }
    // Without the limit the same import goes in whole, and from standard input alike.
    Result whole = zdb({"import", p, in, "--index", index});
    ASSERT_EQ(whole.code, 0) << whole.err;
    EXPECT_EQ(whole.out, "3000\n");
    Result piped = zdb({"import", p, "-", "--index", index}, in);
    ASSERT_EQ(piped.code, 0) << piped.err;
    EXPECT_EQ(piped.out, "3000\n");
    Result check = zdb({"check", p, "--index", index});
    EXPECT_EQ(check.code, 0) << check.out << check.err;
    Result info = zdb({"info", p});
    EXPECT_NE(info.out.find("records:        6003"), std::string::npos) << info.out;
}

// The file layer fails its Nth operation with ENOSPC in a forked child running the import (on
// one thread, and on four in parts of about two rows); for every N, the child reports a failure
// with no rows, or the whole import.
TEST_F(ZdbBulk, ImportFailingAtAnyWriteLeavesTheRecordsAsTheyWere) {
    const std::string p = employees(), index = path("byname");
    const std::string before = readFile(p), dumped = zdb({"dump", p, "--csv"}).out;
    std::string text;
    for (int i = 0; i < 400; ++i)
        text += "q" + std::to_string(i) + ",7," + std::string(i % 3 ? 0 : 520, 'm') + "\n";
    for (int threads : {1, 4}) {
        int whole = 0;
        for (long nth = 1; nth < 400; nth += 13) {
            SCOPED_TRACE(std::to_string(nth) + "th write, threads " + std::to_string(threads));
            pid_t pid = fork();
            if (pid == 0) {
                engine::Database db;
                engine::OpenOptions o;
                o.path = p;
                o.indexFiles = {index};
                if (db.open(o) != 0) _exit(20);
                int64_t rows = -1;
                std::string error;
                tools::ImportOptions options;
                options.threads = threads;
                setenv("ZDB_IMPORT_PART_BYTES", "20", 1);
                engine::FaultInjection::failNth(nth, engine::kDiskFull);
                int rc = tools::importCsv(db, text, options, nullptr, &rows, &error);
                engine::FaultInjection::clear();
                _exit(rc == 0 ? (rows == 400 ? 0 : 21) : (rows == 0 ? 1 : 22));
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status));
            const int code = WEXITSTATUS(status);
            ASSERT_TRUE(code == 0 || code == 1) << code;
            if (code == 0) {
                // The failure met a retried or ignored operation: everything went in. Take it out
                // again for the next round.
                ++whole;
                ASSERT_EQ(zdb({"delete", p, "4", "400", "--index", index}).code, 0);
                ASSERT_EQ(zdb({"check", p, "--index", index}).code, 0);
                continue;
            }
            expectUnchanged(p, index, before, dumped);
        }
        EXPECT_LT(whole, 31);
    }
}

// Another zdb removes the first row and appends one, over and over; every dump beside it exits
// 0 with strictly growing record ids and, the file being smaller than the dump's chunk, the rows
// of one moment (3,000, or 2,999 between a removal and its append).
TEST_F(ZdbBulk, DumpBesideAWriterIsOneMomentOfTheFile) {
    const std::string p = path("rows.zdb");
    ASSERT_EQ(zdb({"create", p, "n:int", "t:text:40"}).code, 0);
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += std::to_string(i) + ",row " + std::to_string(i) + "\n";
    std::ofstream(path("rows.csv"), std::ios::binary) << text;
    ASSERT_EQ(zdb({"import", p, path("rows.csv")}).code, 0);
    pid_t writer = fork();
    if (writer == 0) {
        for (int i = 0; i < 60; ++i) {
            if (zdb({"delete", p, "1", "--wait", "-1"}).code != 0) _exit(2);
            if (zdb({"append", p, "--fill", "--wait", "-1", "1", "x"}).code != 0) _exit(3);
        }
        _exit(0);
    }
    int dumps = 0, status = 0;
    for (bool running = true; running; ++dumps) {
        running = waitpid(writer, &status, WNOHANG) == 0;
        Result d = zdb({"dump", p, "--csv", "--wait", "-1"});
        ASSERT_EQ(d.code, 0) << d.err;
        std::istringstream lines(d.out);
        std::string line;
        std::getline(lines, line);  // header
        long last = 0, rows = 0;
        while (std::getline(lines, line)) {
            const size_t comma = line.find(',');
            const long id = std::stol(line.substr(comma + 1));
            ASSERT_GT(id, last) << "dump " << dumps << " row " << rows + 1;
            last = id;
            ++rows;
        }
        // Between a removal and the append after it the file holds one row less.
        EXPECT_TRUE(rows == 3000 || rows == 2999) << rows;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GT(dumps, 2);
}

}  // namespace

// Every file in a folder, by name.
std::map<std::string, std::string> folderFiles(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir))
        files[e.path().filename().string()] = readFile(e.path());
    return files;
}

// A CSV value, quoted where it must be.
std::string csvValue(const std::string& v) {
    if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
    std::string q = "\"";
    for (char c : v)
        q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

// The threads of an import read the rows in parts cut at row ends: with 1, 2 and 8 threads and
// parts of one row, of 53 bytes (their ends anywhere in a row, inside quotes too) and of 4 KiB,
// every file of the register is the bytes one thread makes, and the output, the lenient
// changes and a refusal's problems are its words. The rows: every field type, texts with
// quotes, commas, line breaks and CR LF inside quotes, memos and byte sets over several blocks,
// CR LF and LF line ends and empty lines, a header (and a byte order mark); read from a file
// (part by part), from standard input and as GBK (both held whole).
TEST_F(ZdbBulk, ImportOnAnyThreadsAndPartsWritesTheSameFiles) {
    const std::vector<std::string> schema = {"名:text:12", "备注:memo", "位:byteset",  "小:byte",
                                             "短:short",   "整:int",    "长:long",     "单:float",
                                             "双:double",  "是:bool",   "日:datetime", "无:u32"};
    std::mt19937 random(29);
    auto pick = [&](std::initializer_list<const char*> from) {
        return std::string(*(from.begin() + random() % from.size()));
    };
    auto hex = [&](size_t n) {
        std::string h;
        for (size_t i = 0; i < n; ++i)
            h += "0123456789abcdef"[random() % 16], h += "0123456789abcdef"[random() % 16];
        return h;
    };
    std::string text = "\xEF\xBB\xBF名,备注,位,小,短,整,长,单,双,是,日,无\r\n";
    std::string lenient = text, refused = text;
    for (int i = 0; i < 300; ++i) {
        const std::string memo =
            i % 7 == 0 ? std::string(700 + size_t(i), char('a' + i % 26)) + "\n,\"尾\""
                       : pick({"", "备注", "a\r\nb", "\"", "x,y"});
        std::vector<std::string> row = {
            pick({"张三", "a,b", "x\"y", "两\n行", "", "王五六", "c\r\nd"}),
            memo,
            i % 11 == 0 ? hex(1100) : hex(random() % 12),
            std::to_string(random() % 256),
            std::to_string(int(random() % 65536) - 32768),
            std::to_string(int32_t(random())),
            std::to_string(int64_t(random()) * 4096 - (int64_t(1) << 40)),
            pick({"1.5", "-0", "inf", "3.25e-5", ""}),
            pick({"0.1", "-2.5e300", "nan", "12345.678", ""}),
            pick({"true", "false", ""}),
            pick({"1990-01-02", "2024-02-29T08:30:00", "", "0100-01-01", "9999-12-31",
                  "2000-01-01T00:00:00.25"}),
            std::to_string(random())};
        auto join = [](const std::vector<std::string>& values) {
            std::string line;
            for (size_t k = 0; k < values.size(); ++k)
                line += (k ? "," : "") + csvValue(values[k]);
            return line;
        };
        const std::string end = i % 3 ? "\n" : "\r\n";
        text += join(row) + end + (i % 50 == 7 ? "\n\r\n" : "");
        // The same with values lenient reading changes, and with problems in many parts.
        std::vector<std::string> changed = row, bad = row;
        if (i % 40 == 5) changed[0] = "名字太长了太长了";
        if (i % 13 == 4) bad[5] = "abc";
        lenient += join(changed) + end;
        refused += i % 29 == 9 ? std::string("x,1\n") : join(bad) + end;
    }
    refused += "\"not closed,1\n";
    // Bytes that are not UTF-8 in the middle: the one problem, named by its line in the file.
    const size_t middle = text.find('\n', text.size() / 2) + 1;
    std::ofstream(path("bad.csv"), std::ios::binary)
        << text.substr(0, middle) + "ab\xFF,1\n" + text.substr(middle);
    std::ofstream(path("rows.csv"), std::ios::binary) << text;
    std::ofstream(path("lenient.csv"), std::ios::binary) << lenient;
    std::ofstream(path("refused.csv"), std::ios::binary) << refused;
    std::string gbk, why;
    ASSERT_TRUE(tools::encodeCsv(text.substr(3), "CP936", &gbk, &why)) << why;
    std::ofstream(path("rows.gbk"), std::ios::binary) << gbk;

    struct Case {
        const char* name;
        std::vector<std::string> args;  // after the register's path
        std::string input = "/dev/null";
        int code = 0;
    };
    const std::vector<Case> cases = {
        {"file", {path("rows.csv")}},
        {"standard input", {"-"}, path("rows.csv")},
        {"GBK", {path("rows.gbk"), "--encoding", "gbk"}},
        {"lenient", {path("lenient.csv"), "--lenient"}},
        {"refused", {path("refused.csv"), "--header"}, "/dev/null", 1},
        {"refused, standard input", {"-"}, path("refused.csv"), 1},
        {"not UTF-8", {path("bad.csv")}, "/dev/null", 1},
    };
    const std::vector<std::pair<int, const char*>> runs = {
        {1, nullptr}, {2, "1"}, {8, "1"}, {8, "53"}, {8, "4096"}};
    for (const Case& c : cases) {
        std::map<std::string, std::string> first;
        Result said;
        for (size_t r = 0; r < runs.size(); ++r) {
            const auto [threads, partBytes] = runs[r];
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads, parts " +
                         (partBytes ? partBytes : "as they come"));
            const fs::path dir = dir_ / ("run" + std::to_string(r));
            fs::remove_all(dir);
            fs::create_directory(dir);
            const std::string p = (dir / "t.zdb").string();
            std::vector<std::string> create = {"create", p};
            create.insert(create.end(), schema.begin(), schema.end());
            ASSERT_EQ(zdb(create).code, 0);
            const auto before = folderFiles(dir);
            std::vector<std::string> args = {"import", p};
            args.insert(args.end(), c.args.begin(), c.args.end());
            args.insert(args.end(), {"--threads", std::to_string(threads)});
            if (partBytes) setenv("ZDB_IMPORT_PART_BYTES", partBytes, 1);
            Result got = zdb(args, c.input);
            unsetenv("ZDB_IMPORT_PART_BYTES");
            ASSERT_EQ(got.code, c.code) << got.err;
            const auto files = folderFiles(dir);
            if (c.code != 0) {
                EXPECT_TRUE(files == before) << "a refused import wrote";
            }
            if (r == 0) {
                first = files;
                said = got;
                if (c.code == 0) {
                    EXPECT_EQ(got.out, "300\n");
                    EXPECT_EQ(zdb({"check", p}).code, 0);
                }
                continue;
            }
            EXPECT_EQ(got.out, said.out);
            EXPECT_EQ(got.err, said.err);
            ASSERT_EQ(files.size(), first.size());
            for (const auto& [name, bytes] : first)
                EXPECT_TRUE(files.at(name) == bytes) << name << " differs";
        }
        if (std::string(c.name) == "lenient") {
            EXPECT_NE(said.err.find("row 246 (line 385), field 名"), std::string::npos) << said.err;
        }
        if (std::string(c.name) == "not UTF-8") {
            const std::string before = text.substr(0, middle);
            const size_t line = size_t(std::count(before.begin(), before.end(), '\n')) + 1;
            EXPECT_EQ(said.err, "zdb: " + path("bad.csv") + ": line " + std::to_string(line) +
                                    ", column 3: the bytes are not valid UTF-8 (--encoding gbk "
                                    "reads a GBK file); nothing imported\n");
            continue;
        }
        if (c.code != 0) {
            // The first problems in file order, the count of the rest, the one after the rows.
            EXPECT_LT(said.err.find(": row 5 (line 9), field 整: \"abc\""), said.err.find('\n'))
                << said.err;
            EXPECT_NE(said.err.find("more problems"), std::string::npos) << said.err;
        }
    }
}

// A file that changes between the pass that checks its rows and the one that writes them: the
// import appends nothing and says so.
TEST_F(ZdbBulk, AFileChangedBetweenThePassesImportsNothing) {
    const std::string p = path("c.zdb");
    ASSERT_EQ(engine::createDatabase(
                  p, {{"name", engine::FieldType::Text, 8}, {"age", engine::FieldType::Int, 0}}),
              0);
    engine::Database db;
    engine::OpenOptions o;
    o.path = p;
    ASSERT_EQ(db.open(o), 0);
    const std::string csv = path("rows.csv");
    std::string rows;
    for (int i = 0; i < 5000; ++i)
        rows += "n" + std::to_string(i) + "," + std::to_string(i) + "\n";
    std::ofstream(csv, std::ios::binary) << rows;
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        const int fd = open(csv.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        bool changed = false;
        tools::ImportOptions options;
        options.threads = threads;
        int64_t imported = -1;
        std::string error;
        // The first pass has read the whole file when the progress reaches half.
        const int rc = tools::importCsvFile(
            db, fd, options,
            [&](size_t done, size_t total) {
                if (changed || done < total / 2) return;
                changed = true;
                std::ofstream(csv, std::ios::binary | std::ios::app) << "late,1\n";
            },
            &imported, &error);
        close(fd);
        EXPECT_TRUE(changed);
        EXPECT_EQ(rc, tools::kBadInput);
        EXPECT_EQ(error, "the file changed while it was imported");
        EXPECT_EQ(imported, 0);
        int count = -1;
        ASSERT_EQ(db.recordCount(&count), 0);
        EXPECT_EQ(count, 0);
        std::ofstream(csv, std::ios::binary) << rows;
    }
    // Unchanged, it goes in.
    const int fd = open(csv.c_str(), O_RDONLY);
    int64_t imported = 0;
    std::string error;
    EXPECT_EQ(tools::importCsvFile(db, fd, {}, nullptr, &imported, &error), 0) << error;
    close(fd);
    EXPECT_EQ(imported, 5000);
}
