// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "tools/zdb_where.h"

#include <algorithm>
#include <cstring>

#include "engine/data_format.h"
#include "text/text.h"
#include "tools/zdb_message.h"
#include "tools/zdb_session.h"
#include "tools/zdb_text.h"
#include "tools/zdb_values.h"

namespace tools {

int resolveField(engine::Database& db, const std::string& text) {
    int byName = db.findField(platform::utf8ToGbk(text));
    if (byName >= 0) return byName;
    long long n = 0;
    if (parseNumber(text, 1, db.fieldCount(), &n)) return static_cast<int>(n - 1);
    return -1;
}

bool RecordFilter::parse(const std::vector<std::string>& conditions, std::string* error) {
    static const struct {
        const char* text;
        Op op;
    } kOps[] = {{"!=", Op::NotEqual}, {"<=", Op::LessEqual}, {">=", Op::GreaterEqual},
                {"=", Op::Equal},     {"<", Op::Less},       {">", Op::Greater}};
    ValueReader reader(false);
    for (const std::string& given : conditions) {
        std::string text;
        if (!argumentText(given, &text, error)) return false;
        // The first operator from the left; at one place the two-character ones first.
        size_t at = std::string::npos, length = 0;
        Condition c;
        for (size_t i = 0; i < text.size() && at == std::string::npos; ++i)
            for (const auto& o : kOps)
                if (text.compare(i, std::strlen(o.text), o.text) == 0) {
                    at = i;
                    length = std::strlen(o.text);
                    c.op = o.op;
                    break;
                }
        if (at == std::string::npos || at == 0) {
            *error = sentence(
                "--where takes FIELD=VALUE, FIELD!=VALUE, FIELD<VALUE, FIELD<=VALUE, "
                "FIELD>VALUE or FIELD>=VALUE, not %s",
                {text});
            return false;
        }
        const std::string name = text.substr(0, at), value = text.substr(at + length);
        c.field = resolveField(db_, name);
        if (c.field < 0) {
            *error = sentence("--where %s: the file has no field %s", {text, name});
            return false;
        }
        const engine::FieldDescriptor& f = *db_.fieldDescriptor(c.field);
        std::string reason;
        if (!reader.read(f, value, &c.value, &reason)) {
            *error = refusedText("--where: ", f, value, reason);
            return false;
        }
        c.aux = engine::format::isAuxType(f.type);
        if (c.aux) {
            if (!c.value.empty() && c.value.back() == '\0' && f.type == engine::FieldType::Memo)
                c.value.pop_back();
        } else {
            // The stored bytes of the field, laid out as in a record.
            std::string bytes(static_cast<size_t>(f.size), '\0');
            std::memcpy(bytes.data(), c.value.data(), std::min(bytes.size(), c.value.size()));
            c.value = std::move(bytes);
            engine::KeyPart& p = c.info.parts[0];
            p.field = c.field;
            p.type = f.type == engine::FieldType::Text ? -f.size : static_cast<int32_t>(f.type);
            p.size = f.size;
            p.recordOffset = f.offset;
            c.info.keySize = f.size;
            c.info.keyFieldCount = 1;
        }
        conditions_.push_back(std::move(c));
    }
    return true;
}

int RecordFilter::matches(engine::RecordCursor& cursor, const unsigned char* record, bool* match) {
    *match = true;
    for (const Condition& c : conditions_) {
        int order = 0;
        if (c.aux) {
            if (int rc = cursor.fieldValue(c.field, &scratch_)) return rc;
            if (db_.fieldDescriptor(c.field)->type == engine::FieldType::Memo)
                scratch_.resize(std::min(scratch_.size(), scratch_.find('\0')));
            order = scratch_.compare(c.value);
        } else {
            order = engine::compareKeys(c.info, record + db_.fieldDescriptor(c.field)->offset,
                                        reinterpret_cast<const unsigned char*>(c.value.data()));
        }
        bool ok = false;
        switch (c.op) {
            case Op::Equal:
                ok = order == 0;
                break;
            case Op::NotEqual:
                ok = order != 0;
                break;
            case Op::Less:
                ok = order < 0;
                break;
            case Op::LessEqual:
                ok = order <= 0;
                break;
            case Op::Greater:
                ok = order > 0;
                break;
            case Op::GreaterEqual:
                ok = order >= 0;
                break;
        }
        if (!ok) {
            *match = false;
            return 0;
        }
    }
    return 0;
}

}  // namespace tools
