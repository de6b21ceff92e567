// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// JSON read back by import: what dump --json and dump --jsonl write, an array of objects keyed
// by field name, and such objects one a line (JSON Lines). Each record becomes a row of texts in
// field order for the import (zdb_import.h): a string is its text, a number its digits as
// written, true and false those words, null the empty value. The strings "inf", "-inf" and "nan"
// that dump writes for a float or double that JSON has no number for read back to those values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/database.h"
#include "tools/zdb_import.h"

namespace tools {

// One parsed JSON value. Numbers keep the text they were written with, strings their UTF-8
// (the escapes \udc80 to \udcff that jsonString writes for bytes that are not UTF-8 give those
// bytes back).
struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    std::string text;  // a number's digits, a string's text, "true" or "false"
    std::vector<JsonValue> items;
    // An object's members: names[i] names values[i] (a pair would need JsonValue whole here).
    std::vector<std::string> names;
    std::vector<JsonValue> values;
    const JsonValue* member(std::string_view name) const;
};

// The records of a JSON text (UTF-8) as rows. lines: one object a line (--jsonl); else one
// document, an array of records or the object dump --json writes (its "records"). A record is
// an object keyed by field name (letter case ignored), or a record of dump (its "values"; one
// marked "deleted" is left out). fill: a field the record lacks is empty, else the row is
// refused.
class JsonRows : public RowSource {
  public:
    JsonRows(const engine::Database& db, std::string_view text, bool lines, bool fill);
    bool next(std::vector<std::string>* fields) override;
    const std::string& error() const override { return error_; }
    int64_t line() const override { return recordLine_; }
    size_t position() const override { return pos_; }
    void rewind() override;
    size_t size() const override { return text_.size(); }
    bool inFieldOrder() const override { return true; }
    const std::string& rowProblem() const override { return problem_; }
    bool deletedRow() const override { return deleted_; }

  private:
    void skipSpace();
    bool fail(const std::string& what);
    bool parseValue(JsonValue* out, int depth);
    bool parseString(std::string* out);
    // A member's name and the colon after it.
    bool parseName(std::string* name);
    // Moves to the first record of a document; false when it has none or is malformed.
    bool enterDocument();
    // After the last record of the array: the rest of the document.
    bool leaveDocument();
    void takeRecord(const JsonValue& record, std::vector<std::string>* fields);

    const engine::Database& db_;
    std::string_view text_;
    const bool lines_, fill_;
    size_t pos_ = 0;
    int64_t line_ = 1, recordLine_ = 0;
    bool started_ = false, inArray_ = false, inDocument_ = false, done_ = false;
    bool deleted_ = false;
    std::string error_, problem_;
};

}  // namespace tools
