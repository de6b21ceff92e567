// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// dump --where: the records whose fields compare with given values, found by reading every
// record (what a file without an index for the field offers).
#pragma once

#include <string>
#include <vector>

#include "engine/database.h"
#include "engine/index_key.h"
#include "engine/record_cursor.h"

namespace tools {

// A field named by its name (letter case ignored; the text in UTF-8) or by its 1-based number;
// -1 when the file has neither.
int resolveField(engine::Database& db, const std::string& text);

// Conditions FIELD=VALUE, FIELD!=VALUE, FIELD<VALUE, FIELD<=VALUE, FIELD>VALUE, FIELD>=VALUE, all
// of which a record must meet. VALUE is read as append reads a text for the field (exactly), and
// compared as an index orders the field's values: numbers and dates by value, texts by their GBK
// bytes (letter case counts), memos and byte sets by their bytes.
class RecordFilter {
  public:
    explicit RecordFilter(engine::Database& db) : db_(db) {}
    // The conditions as given (the locale's code set); false with *error for the first that is
    // not one or whose value the field cannot hold.
    bool parse(const std::vector<std::string>& conditions, std::string* error);
    bool empty() const { return conditions_.empty(); }
    // Whether the record the cursor handed out last meets every condition; 0 or the code of a
    // memo or byte-set read.
    int matches(engine::RecordCursor& cursor, const unsigned char* record, bool* match);

  private:
    enum class Op { Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual };
    struct Condition {
        int field = 0;
        Op op = Op::Equal;
        bool aux = false;          // a memo or byte set: compared as its bytes
        std::string value;         // the field's bytes (aux: the value without a terminator)
        engine::IndexInfo info{};  // the field as a one-part key
    };
    engine::Database& db_;
    std::vector<Condition> conditions_;
    std::string scratch_;
};

}  // namespace tools
