// The program's event routines: EntryWindow's add and view actions, ListWindow's delete action.
// They reach their windows only through the Application's handler services.
#include "application/application.h"
#include "application/templates.h"
#include "application/texts.h"

namespace app {

namespace {

std::string TextOf(const Value& value) {
    if (const std::string* s = std::get_if<std::string>(&value)) return *s;
    return {};  // no text: the same as ""
}

bool OnAddData(Application& a, const std::vector<Value>&) {
    static const uint32_t kEdits[4] = {entry::kEdit1, entry::kEdit2, entry::kEdit3, entry::kEdit4};
    if (a.DataSourceIsReadOnly(kEntryWindowId, entry::kDataSource1)) {
        a.ShowMessage(texts::kRefusedReadOnly);
        return true;
    }
    // The record with its four texts in one change: nobody, not even a kill or a power cut,
    // sees it blank or half filled. A failed addition stored nothing; the typed texts stay for
    // the clerk to add again, and the message says why. A column the file has no field for is
    // passed over without a word.
    std::vector<std::string> typed;
    for (uint32_t edit : kEdits)
        typed.push_back(TextOf(a.ReadText(kEntryWindowId, edit)));
    if (!a.DataSourceAppendRowTexts(kEntryWindowId, entry::kDataSource1, typed)) {
        a.ShowMessage(texts::kAddFailed + a.DataSourceFailure(kEntryWindowId, entry::kDataSource1));
        return true;
    }
    for (uint32_t edit : kEdits)
        a.WriteText(kEntryWindowId, edit, "");
    return true;
}

bool OnViewData(Application& a, const std::vector<Value>&) {
    a.LoadWindow(kListWindowId, std::nullopt, true);
    return true;
}

bool OnDeleteData(Application& a, const std::vector<Value>&) {
    const Value t = a.ReadText(kListWindowId, list::kEdit1);
    const int32_t n = Application::ToInteger(t.index() == 0 ? Value(std::string()) : t);
    if (a.DataSourceIsReadOnly(kListWindowId, list::kDataSource1)) {
        a.ShowMessage(texts::kRefusedReadOnly);
        return true;
    }
    const int ok = a.DataSourceDeleteRows(kListWindowId, list::kDataSource1, n, 1);
    a.ShowMessage(ok ? texts::kDeleted : texts::kDeleteFailed);
    return true;
}

bool OnListWindowCreated(Application&, const std::vector<Value>&) {
    return true;
}

}  // namespace

void registerProgramRoutines(Application& application) {
    application.setRoutine("OnAddData", &OnAddData);
    application.setRoutine("OnViewData", &OnViewData);
    application.setRoutine("OnDeleteData", &OnDeleteData);
    application.setRoutine("OnListWindowCreated", &OnListWindowCreated);
}

}  // namespace app
