#pragma once

// Finding folders and records of a tree by name and reading a record's values past the rights,
// for tests that check what an editor or a dialog left in the model.

#include <gtest/gtest.h>

#include <string>

#include "database/PwdBase.h"

namespace qv::test {

/// The value of record's field name as text; expects the field to exist ("" when it does not).
inline std::string TextOf(TPwdPassword& record, const char* name) {
    TPwdField* field = record.GetFields()->FindByName(name);
    EXPECT_NE(field, nullptr) << name;
    return field != nullptr ? std::string(ReadUnrestricted(*field).View()) : std::string();
}

/// The direct subfolder of parent called name, or null.
inline TPwdFolder* FindFolder(TPwdFolder& parent, const std::string& name) {
    for (TPwdItem* item : parent.GetItems())
        if (item->IsFolder() && static_cast<TPwdFolder*>(item)->GetName() == name) return static_cast<TPwdFolder*>(item);
    return nullptr;
}

/// The record of folder (not of its subfolders) whose title is title, or null.
inline TPwdPassword* FindRecord(TPwdFolder& folder, const std::string& title) {
    for (TPwdItem* item : folder.GetItems()) {
        if (item->IsFolder()) continue;
        auto* record = static_cast<TPwdPassword*>(item);
        if (TextOf(*record, "Title") == title) return record;
    }
    return nullptr;
}

}  // namespace qv::test
