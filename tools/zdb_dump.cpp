#include "tools/zdb_dump.h"

#include "text/text.h"
#include "tools/zdb_csv_writer.h"
#include "tools/zdb_values.h"

namespace tools {

namespace {

Output::Form outputForm(DumpForm form) {
    switch (form) {
        case DumpForm::Json:
            return Output::Form::Utf8;
        case DumpForm::Csv:
            return Output::Form::Encoded;
        default:
            return Output::Form::Terminal;
    }
}

}  // namespace

int dumpFormOptions(const Args& args, const char* usageLine, DumpForm* form,
                    const char** encoding) {
    const bool json = args.has("--json"), csv = args.has("--csv");
    if (json && csv) return usage("--json and --csv exclude each other", usageLine);
    const std::string* name = args.value("--encoding");
    if (name && !csv)
        return usage("--encoding is for --csv (JSON is UTF-8, the plain dump follows the locale)",
                     usageLine);
    *encoding = name ? csvEncoding(*name) : "UTF-8";
    if (!*encoding) return usage("--encoding takes utf-8, gbk or gb18030", usageLine);
    *form = json ? DumpForm::Json : csv ? DumpForm::Csv : DumpForm::Table;
    return -1;
}

DumpPrinter::DumpPrinter(engine::Database& db, DumpForm form, const char* encoding, bool gather)
    : db_(db),
      form_(form),
      gather_(gather),
      out_(stdout, outputForm(form), encoding),
      format_(db, form == DumpForm::Json ? RecordFormatter::Form::DumpJson
                                         : RecordFormatter::Form::DumpCsv) {}

DumpPrinter::~DumpPrinter() = default;

void DumpPrinter::begin() {
    std::string& o = out_.buffer();
    const int fields = db_.fieldCount();
    std::vector<std::string> names;
    for (int i = 0; i < fields; ++i)
        names.push_back(platform::gbkToUtf8(db_.fieldDescriptor(i)->name));
    if (form_ == DumpForm::Json) {
        o += "{\"fields\":[";
        for (int i = 0; i < fields; ++i) {
            const engine::FieldDescriptor* f = db_.fieldDescriptor(i);
            o += std::string(i ? "," : "") + "{\"name\":" + jsonString(names[i]) +
                 ",\"type\":" + jsonString(typeName(f->type)) +
                 ",\"size\":" + std::to_string(f->size) + "}";
        }
        o += "],\"records\":[";
    } else if (form_ == DumpForm::Csv) {
        std::vector<std::string> head = {"row", "id", "deleted"};
        head.insert(head.end(), names.begin(), names.end());
        appendCsvRecord(head, &o);
    } else {
        o += "row\tid\tdeleted";
        for (const std::string& n : names)
            o += "\t" + terminalCell(n);
        o += "\n";
    }
}

int DumpPrinter::add(engine::RecordCursor& cursor, const unsigned char* record, int64_t row) {
    if (form_ != DumpForm::Table) {
        const int rc = format_.add(cursor, record, row);
        if (rc == 0 && format_.ready()) flush();
        return rc;
    }
    engine::RecordId id = 0;
    if (int rc = cursor.recordValues(&id, &values_)) return rc;
    const int fields = db_.fieldCount();
    cells_.resize(static_cast<size_t>(fields) + 3);
    cells_[0] = std::to_string(row + 1);
    cells_[1] = std::to_string(id);
    cells_[2] = id < 0 ? "yes" : "no";
    for (int i = 0; i < fields; ++i)
        cells_[static_cast<size_t>(i) + 3] = fieldText(db_.fieldDescriptor(i)->type, values_[i]);
    std::string& o = out_.buffer();
    for (size_t i = 0; i < cells_.size(); ++i)
        o += (i ? "\t" : "") + terminalCell(cells_[i]);
    o += "\n";
    if (!gather_) out_.maybeFlush();
    return 0;
}

void DumpPrinter::flush() {
    if (form_ != DumpForm::Table) format_.write(&out_.buffer());
    if (!gather_) out_.maybeFlush();
}

int DumpPrinter::finish() {
    flush();
    if (form_ == DumpForm::Json) out_.buffer() += "]}\n";
    return out_.finish();
}

}  // namespace tools
