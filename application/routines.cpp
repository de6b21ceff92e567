// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The program's event routines: EntryWindow's add and view actions, ListWindow's delete action.
// They reach their windows only through the Application's handler services.
#include "application/application.h"
#include "application/templates.h"
#include "application/texts.h"

namespace app {

namespace {

bool OnAddData(Application& a, const std::vector<Value>&) {
    static const uint32_t kEdits[4] = {entry::kEdit1, entry::kEdit2, entry::kEdit3, entry::kEdit4};
    if (a.DataSourceIsReadOnly(kEntryWindowId, entry::kDataSource1)) {
        a.ShowMessage(texts::kRefusedReadOnly);
        return true;
    }
    // What the file would store otherwise than typed (a character GBK lacks, a name longer than
    // its field, an age that is no whole number, a date that does not exist) is said before
    // anything is stored, and the typed texts stay. Empty boxes store empty values.
    std::vector<std::string> stored(4);
    for (int k = 1; k <= 4; ++k) {
        const std::string typed = a.ReadTypedText(kEntryWindowId, kEdits[k - 1]);
        std::string refusal;
        if (!a.DataSourceTakesText(kEntryWindowId, entry::kDataSource1, k, typed,
                                   &stored[size_t(k - 1)], &refusal)) {
            a.ShowMessage(texts::kAddFailed + refusal + texts::kNotStoredEnd);
            return true;
        }
    }
    // The record with its four texts in one change: nobody, not even a kill or a power cut,
    // sees it blank or half filled. A failed addition stored nothing; the typed texts stay for
    // the clerk to add again, and the message says why. A column the file has no field for is
    // passed over without a word.
    if (!a.DataSourceAppendRowTexts(kEntryWindowId, entry::kDataSource1, stored)) {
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
