#pragma once

// Two copies of one database for merge tests: a copy is the database written and read back, as
// a second installation would download it; dumps of the whole database and of its change log
// compare copies as texts.

#include <memory>
#include <string>
#include <string_view>

#include "base/Stream.h"
#include "database/PwdBase.h"
#include "tests/support/TreeSupport.h"

namespace qv::test {

/// The database as another installation reads it from the file base would write.
inline std::unique_ptr<TPwdBase> CopyOf(TPwdBase& base) {
    TMemoryStream file;
    base.WriteToStream(file);
    auto copy = std::make_unique<TPwdBase>();
    copy->SetPassword(base.GetPassword().View());
    file.SetPosition(0);
    copy->LoadFromStream(file);
    return copy;
}

/// One line per log entry: action, field code, item, parent, group, sub-GUID, time, values.
inline std::string DumpLog(TPwdBase& base) {
    std::string out;
    TPwdBaseChangesLog& log = base.ChangesLog();
    for (int i = 0; i < log.Count(); ++i) {
        const TPwdBaseChangeRec& e = log.GetEntry(i);
        out += std::to_string(e.Action) + " " + std::to_string(e.FieldCode) + " " + Hex(e.ItemGuid.Bytes, 16) + " " +
               Hex(e.ParentGuid.Bytes, 16) + " " + Hex(e.ChangeGroup.Bytes, 16) + " " + Hex(e.SubGuid.Bytes, 16) + " " +
               std::to_string(e.Time) + " [" + std::string(e.GetOldValue().View()) + "] [" +
               std::string(e.GetNewValue().View()) + "]" + (e.Received ? " R" : "") + "\n";
    }
    return out;
}

/// The root's layout, the tree with every stored value, the options and the log.
inline std::string DumpDatabase(TPwdBase& base) {
    std::string out = "options " + std::to_string(base.Options()) + "\n";
    out += DumpLayout(*base.OwnFields());
    out += DumpChildren(base, 0);
    out += DumpLog(base);
    return out;
}

}  // namespace qv::test
