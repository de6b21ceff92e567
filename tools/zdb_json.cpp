// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "tools/zdb_json.h"

#include <cstring>

#include "text/text.h"
#include "tools/zdb_language.h"
#include "tools/zdb_session.h"
#include "tools/zdb_text.h"

namespace tools {

namespace {

// Nesting beyond this is refused instead of taking the stack: no record is that deep.
constexpr int kMaxDepth = 64;

// Its caller passes at most 0x10FFFF and has already dealt with surrogates, so the last branch
// needs no upper check. Each byte after the first carries six bits under the mark 0x80: 0x5E74
// becomes E5 B9 B4.
void appendUtf8(uint32_t c, std::string* out) {
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xC0 | c >> 6));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | c >> 12));
        out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | c >> 18));
        out->push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

// A linear search, so the first of several equal names wins. The pointer leads into values and
// holds as long as this object stays unchanged. A value that is not an object has no names and
// gives nullptr.
const JsonValue* JsonValue::member(std::string_view name) const {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return &values[i];
    return nullptr;
}

// The text is held as a view and the database by reference, so both must outlive this object.
JsonRows::JsonRows(const engine::Database& db, std::string_view text, bool lines, bool fill)
    : db_(db), text_(text), lines_(lines), fill_(fill) {
    rewind();
}

// Resets every part of the reading state, the failure included, so the same text can be read again
// from its first record. With started_ false, the next call of next() enters the document anew.
void JsonRows::rewind() {
    // A UTF-8 byte order mark is passed over, since no JSON value begins with it. A text shorter
    // than three bytes compares unequal and starts at 0.
    pos_ = text_.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    line_ = 1;
    recordLine_ = 0;
    started_ = inArray_ = inDocument_ = done_ = deleted_ = false;
    error_.clear();
    problem_.clear();
}

// The one place that advances line_. Code that meets a newline elsewhere must leave it unread for
// this method, or the lines in messages go wrong.
void JsonRows::skipSpace() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c == '\n')
            ++line_;
        else if (c != ' ' && c != '\t' && c != '\r')
            return;
        ++pos_;
    }
}

// Ends the reading for good: done_ makes later calls of next() return false until rewind(). The
// result is false so that callers can return it directly. The line named is where reading stopped,
// which can lie below the start of the record.
bool JsonRows::fail(const std::string& what) {
    error_ = formatText("line %lld: %s", static_cast<long long>(line_), what.c_str());
    done_ = true;
    return false;
}

// Expects pos_ on the opening quote and leaves it just after the closing one. Stretches without a
// quote, backslash or newline are copied whole; a raw newline is refused, which also keeps line_
// right.
bool JsonRows::parseString(std::string* out) {
    out->clear();
    ++pos_;  // the opening quote
    for (;;) {
        const size_t stop = text_.find_first_of("\"\\\n", pos_);
        if (stop == std::string_view::npos || text_[stop] == '\n')
            return fail("a string is not closed on its line");
        out->append(text_.substr(pos_, stop - pos_));
        pos_ = stop + 1;
        if (text_[stop] == '"') break;
        if (pos_ >= text_.size()) return fail("a string is not closed");
        const char e = text_[pos_++];
        switch (e) {
            case '"':
            case '\\':
            case '/':
                out->push_back(e);
                break;
            case 'b':
                out->push_back('\b');
                break;
            case 'f':
                out->push_back('\f');
                break;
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
                // Reads four digits from pos_. On a bad digit pos_ stays part of the way in, so
                // the caller must fail or put it back.
                auto hex4 = [&](uint32_t* v) {
                    if (pos_ + 4 > text_.size()) return false;
                    *v = 0;
                    for (int i = 0; i < 4; ++i) {
                        const char h = text_[pos_++];
                        const int d = h >= '0' && h <= '9'   ? h - '0'
                                      : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                      : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                             : -1;
                        if (d < 0) return false;
                        *v = *v << 4 | static_cast<uint32_t>(d);
                    }
                    return true;
                };
                uint32_t c = 0;
                if (!hex4(&c)) return fail("a \\u escape needs four hexadecimal digits");
                if (c >= 0xD800 && c <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
                    const size_t back = pos_;
                    pos_ += 2;
                    uint32_t low = 0;
                    if (hex4(&low) && low >= 0xDC00 && low <= 0xDFFF) {
                        appendUtf8(0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00), out);
                        // Leaves the switch, not the loop around it, so the rest of the string is
                        // read next.
                        break;
                    }
                    // What follows is no low half. The high half then stands alone and is refused
                    // below.
                    pos_ = back;
                }
                if (c >= 0xDC80 && c <= 0xDCFF)
                    out->push_back(static_cast<char>(c - 0xDC00));  // a byte that is not UTF-8
                else if (c >= 0xD800 && c <= 0xDFFF)
                    return fail("a \\u escape names half a character");
                else
                    appendUtf8(c, out);
                break;
            }
            default:
                return fail(std::string("an unknown escape \\") + e);
        }
    }
    return true;
}

bool JsonRows::parseName(std::string* name) {
    skipSpace();
    if (pos_ >= text_.size() || text_[pos_] != '"')
        return fail("a name in quotes is expected in an object");
    if (!parseString(name)) return false;
    skipSpace();
    if (pos_ >= text_.size() || text_[pos_] != ':') return fail("a \":\" is expected after a name");
    ++pos_;
    return true;
}

// Leaves pos_ right after the value and does not look at what follows; each caller checks that.
// Callers start at depth 1, so 64 levels are read and the 65th is refused. On failure *out may be
// partly filled.
bool JsonRows::parseValue(JsonValue* out, int depth) {
    if (depth > kMaxDepth) return fail("the values nest too deep");
    skipSpace();
    if (pos_ >= text_.size()) return fail("a value is missing at the end");
    *out = JsonValue();
    const char c = text_[pos_];
    if (c == '"') {
        out->kind = JsonValue::Kind::String;
        return parseString(&out->text);
    }
    if (c == '{' || c == '[') {
        const bool object = c == '{';
        out->kind = object ? JsonValue::Kind::Object : JsonValue::Kind::Array;
        ++pos_;
        skipSpace();
        const char close = object ? '}' : ']';
        if (pos_ < text_.size() && text_[pos_] == close) {
            ++pos_;
            return true;
        }
        // A comma must be followed by another member or item: before a closing bracket, parseName
        // or parseValue fails.
        for (;;) {
            skipSpace();
            if (object) {
                std::string key;
                if (!parseName(&key)) return false;
                out->names.push_back(std::move(key));
                // Grows together with names, so that both keep the same index for a member. The
                // recursion fills the new element and does not touch this vector, so the pointer
                // to it stays good.
                out->values.emplace_back();
                if (!parseValue(&out->values.back(), depth + 1)) return false;
            } else {
                out->items.emplace_back();
                if (!parseValue(&out->items.back(), depth + 1)) return false;
            }
            skipSpace();
            if (pos_ < text_.size() && text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < text_.size() && text_[pos_] == close) {
                ++pos_;
                return true;
            }
            return fail(std::string("a \",\" or \"") + close + "\" is expected");
        }
    }
    // Just the word's own letters are compared. With "truex" the value ends before the x, and the
    // caller's check of what follows refuses it.
    for (const char* word : {"true", "false", "null"}) {
        const size_t n = std::strlen(word);
        if (text_.substr(pos_, n) == word) {
            pos_ += n;
            out->kind = word[0] == 'n' ? JsonValue::Kind::Null : JsonValue::Kind::Bool;
            // Null keeps its text empty, which is how it becomes the empty value of a field.
            if (word[0] != 'n') out->text = word;
            return true;
        }
    }
    // A number as JSON writes it: -? digits (. digits)? ([eE] [+-]? digits)?
    size_t end = pos_;
    // Wants at least one digit, so "-", "1." and "1e" are refused. It moves end, while pos_ waits
    // until the whole number is accepted.
    auto digits = [&] {
        const size_t from = end;
        while (end < text_.size() && text_[end] >= '0' && text_[end] <= '9')
            ++end;
        return end > from;
    };
    if (end < text_.size() && text_[end] == '-') ++end;
    bool ok = digits();
    if (ok && end < text_.size() && text_[end] == '.') {
        ++end;
        ok = digits();
    }
    if (ok && end < text_.size() && (text_[end] == 'e' || text_[end] == 'E')) {
        ++end;
        if (end < text_.size() && (text_[end] == '+' || text_[end] == '-')) ++end;
        ok = digits();
    }
    if (!ok) return fail("a JSON value is expected");
    out->kind = JsonValue::Kind::Number;
    // Kept as written rather than converted, so "1.50" keeps its zero and long numbers lose no
    // digits.
    out->text = std::string(text_.substr(pos_, end - pos_));
    pos_ = end;
    return true;
}

// On success pos_ is just after the "[" of the records, where next() looks for the first one or
// the closing bracket.
bool JsonRows::enterDocument() {
    skipSpace();
    if (pos_ >= text_.size()) return fail("the file holds no JSON");
    if (text_[pos_] == '[') {
        ++pos_;
        inArray_ = true;
        return true;
    }
    if (text_[pos_] != '{')
        return fail("an array of records or the object zdb dump --json writes is expected");
    // The members of dump's object up to its records; the others ("fields") are read and left.
    ++pos_;
    inDocument_ = true;
    for (;;) {
        skipSpace();
        if (pos_ < text_.size() && text_[pos_] == '}')
            return fail("the object has no \"records\" array");
        std::string key;
        if (!parseName(&key)) return false;
        skipSpace();
        // A "records" member that is not an array is read and dropped like the others, and the
        // search goes on.
        if (key == "records" && pos_ < text_.size() && text_[pos_] == '[') {
            ++pos_;
            inArray_ = true;
            return true;
        }
        JsonValue ignored;
        if (!parseValue(&ignored, 1)) return false;
        skipSpace();
        if (pos_ < text_.size() && text_[pos_] == ',') ++pos_;
    }
}

// Returns false on every path, as next() passes the result on: there are no more records. Whether
// the end was in order shows in error_, so a fault after the array comes to light once all records
// have been handed out.
bool JsonRows::leaveDocument() {
    inArray_ = false;
    done_ = true;
    // For a bare array inDocument_ is false and the loop does not run.
    for (skipSpace(); inDocument_;) {
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
            inDocument_ = false;
            break;
        }
        if (pos_ >= text_.size() || text_[pos_] != ',') return fail("a \",\" or \"}\" is expected");
        ++pos_;
        skipSpace();
        std::string key;
        if (!parseName(&key)) return false;
        JsonValue ignored;
        if (!parseValue(&ignored, 1)) return false;
        skipSpace();
    }
    skipSpace();
    if (pos_ < text_.size()) return fail("more text follows the JSON document");
    return false;
}

// Faults found here go to problem_, not error_: they concern this row alone, and reading can go on
// with the next record. The fields have their full number from the start, but after a problem they
// may be partly filled.
void JsonRows::takeRecord(const JsonValue& record, std::vector<std::string>* fields) {
    const int count = db_.fieldCount();
    fields->assign(static_cast<size_t>(count), std::string());
    if (record.kind != JsonValue::Kind::Object) {
        problem_ = "a record is a JSON object keyed by field name";
        return;
    }
    const JsonValue* values = record.member("values");
    // The kind is checked as well, so a plain record whose field is called "values" and holds a
    // text is still read as a plain record.
    const bool dumped = values && values->kind == JsonValue::Kind::Object;
    if (dumped) {
        const JsonValue* deleted = record.member("deleted");
        deleted_ = deleted && deleted->kind == JsonValue::Kind::Bool && deleted->text == "true";
    }
    const JsonValue& object = dumped ? *values : record;
    std::vector<bool> given(static_cast<size_t>(count));
    for (size_t m = 0; m < object.names.size(); ++m) {
        const std::string& key = object.names[m];
        const JsonValue& value = object.values[m];
        // The database keeps its field names in GBK, the JSON text is UTF-8.
        const int field = db_.findField(platform::utf8ToGbk(key));
        if (field < 0) {
            problem_ = formatText(tr("the file has no field \"%s\""), key.c_str());
            return;
        }
        // Kept by field number, not by key, because keys that differ in letter case can mean the
        // same field.
        if (given[static_cast<size_t>(field)]) {
            problem_ = formatText(tr("field \"%s\" is named twice"), key.c_str());
            return;
        }
        // A null counts as given too; just a name that is absent makes a field missing.
        given[static_cast<size_t>(field)] = true;
        if (value.kind == JsonValue::Kind::Array || value.kind == JsonValue::Kind::Object) {
            problem_ =
                value.kind == JsonValue::Kind::Array
                    ? formatText(tr("field %s: an array is no value of a field"), key.c_str())
                    : formatText(tr("field %s: an object is no value of a field"), key.c_str());
            return;
        }
        (*fields)[static_cast<size_t>(field)] = value.text;
    }
    if (fill_) return;
    std::string missing;
    int lacking = 0;
    for (int k = 0; k < count; ++k)
        if (!given[static_cast<size_t>(k)]) {
            // The separator goes before each name but the first: two missing fields A and C give
            // "A, C" and lacking = 2.
            missing += (lacking++ ? ", " : "") + platform::gbkToUtf8(db_.fieldDescriptor(k)->name);
        }
    if (lacking == 1)
        problem_ = formatText(tr("no value for field %s (--fill leaves missing fields empty)"),
                              missing.c_str());
    else if (lacking)
        problem_ = formatText(tr("no values for fields %s (--fill leaves missing fields empty)"),
                              missing.c_str());
}

// False means the end or a failure, told apart by error(). True means a record was parsed, yet
// rowProblem() may still refuse it and deletedRow() mark it, so the caller must ask both before
// using the fields.
bool JsonRows::next(std::vector<std::string>* fields) {
    problem_.clear();
    deleted_ = false;
    fields->clear();
    if (done_) return false;
    if (lines_) {
        skipSpace();
        if (pos_ >= text_.size()) {
            done_ = true;
            return false;
        }
    } else {
        if (!started_) {
            started_ = true;
            if (!enterDocument()) return false;
            skipSpace();
            // An empty array ends here, before a record is expected.
            if (pos_ < text_.size() && text_[pos_] == ']') {
                ++pos_;
                return leaveDocument();
            }
        } else {
            skipSpace();
            if (pos_ < text_.size() && text_[pos_] == ']') {
                ++pos_;
                return leaveDocument();
            }
            if (pos_ >= text_.size() || text_[pos_] != ',')
                return fail("a \",\" or \"]\" is expected between records");
            ++pos_;
        }
    }
    skipSpace();
    // Taken after the spaces, so it is the line the record begins on; line_ moves on while a
    // record spread over lines is parsed.
    recordLine_ = line_;
    JsonValue record;
    if (!parseValue(&record, 1)) return false;
    // skipSpace() would run past the newline and hide a second record on the same line. The
    // newline is left for the next call, which counts it.
    if (lines_) {
        // Nothing else on the line.
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r'))
            ++pos_;
        if (pos_ < text_.size() && text_[pos_] != '\n')
            return fail("a record ends its line in JSON Lines");
    }
    takeRecord(record, fields);
    return true;
}

}  // namespace tools
