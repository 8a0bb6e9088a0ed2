#pragma once

// Two copies of one database for merge tests: a copy is the database written and read back, as
// a second installation would download it; dumps of the whole database and of its change log
// compare copies as texts.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/Stream.h"
#include "database/PwdBase.h"
#include "database/PwdCipherRegistry.h"
#include "tests/support/TreeSupport.h"

namespace qv::test {

/// Every item under folder, each folder before its items, depth first.
inline void CollectItems(TPwdFolder& folder, std::vector<TPwdItem*>& out) {
    for (TPwdItem* child : folder.GetItems()) {
        out.push_back(child);
        if (child->IsFolder()) CollectItems(*static_cast<TPwdFolder*>(child), out);
    }
}

/// item is ancestor or lies somewhere under it.
inline bool Within(const TPwdItem* item, const TPwdItem* ancestor) {
    for (const TPwdItem* up = item; up != nullptr; up = up->GetParentFolder())
        if (up == ancestor) return true;
    return false;
}

/// A randomized merge test: its parameter seeds the choices, so that a failing seed runs again
/// alike.
class RandomMergeTest : public ::testing::TestWithParam<std::uint32_t> {
protected:
    RandomMergeTest() : m_rng(GetParam()) { RegisterStandardCiphers(); }

    int Pick(int count) { return static_cast<int>(m_rng() % static_cast<std::uint32_t>(count)); }
    bool Chance(int percent) { return Pick(100) < percent; }
    std::string Fresh(const char* prefix) { return prefix + std::to_string(++m_counter); }

    std::mt19937 m_rng;

private:
    int m_counter = 0;
};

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

/// An own icon of db, as the icon picker would import one: a side x side image whose GUID is
/// sixteen bytes of fill. Returns the icon number items use for it.
inline std::int32_t AddOwnIcon(TPwdBase& db, std::uint8_t fill, std::int32_t side = 2) {
    std::string stored;
    const auto le32 = [&stored](std::int32_t v) {
        for (int i = 0; i < 4; ++i) stored += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    le32(1);
    le32(12 + side * side * 4);
    le32(side);
    le32(side);
    for (std::int32_t p = 0; p < side * side * 4; ++p) stored += static_cast<char>(fill + p);
    stored += std::string(16, static_cast<char>(fill));
    TMemoryStream file;
    WriteContainer(file, "icon", DefaultCipherList(),
                   [&](TCryptStream& w) { w.WriteData(stored.data(), stored.size()); });
    TIconList picked(nullptr);
    ReadContainer(file, "icon", [&](TCryptStream& r) { picked.ReadFrom(r); });
    int index = db.Icons().CopyIcon(picked, 0);
    if (index < 0) index = db.Icons().IndexOfGuid(picked.GetIcon(0).Guid);
    return kBuiltInIconCount + 1 + index;
}

/// The GUID of the own icon an item shows, as hex; for a built-in icon (or none) its number.
inline std::string IconOf(TPwdItem& item) {
    const std::int32_t index = item.StoredIconIndex();
    const TIconList& icons = item.GetBase()->Icons();
    if (index > kBuiltInIconCount && index - kBuiltInIconCount - 1 < icons.GetCount())
        return Hex(icons.GetIcon(index - kBuiltInIconCount - 1).Guid.Bytes, 16);
    return std::to_string(index);
}

/// Each record's attachments: the record, then GUID and name of each.
inline std::string DumpAttachments(TPwdFolder& folder) {
    std::string out;
    for (TPwdItem* item : folder.GetItems()) {
        if (item->IsFolder()) {
            out += DumpAttachments(*static_cast<TPwdFolder*>(item));
            continue;
        }
        TPwdFilesList& list = static_cast<TPwdPassword*>(item)->GetAttachments();
        if (list.Count() == 0) continue;
        // Appended piece by piece: GCC 12 at -O3 warns (wrongly) about a literal + a temporary.
        out += "attachments of ";
        out += Hex(item->Guid().Bytes, 16);
        out += "\n";
        for (int i = 0; i < list.Count(); ++i) {
            out += " ";
            out += Hex(list.GetItem(i)->Guid.Bytes, 16);
            out += " [" + list.GetItem(i)->Name + "]\n";
        }
    }
    return out;
}

/// The name, own icons, root's layout, the tree with every stored value and attachment, the
/// options and the log.
inline std::string DumpDatabase(TPwdBase& base) {
    std::string out = "name " + base.StoredName() + "\noptions " + std::to_string(base.Options()) + "\nicons";
    for (int i = 0; i < base.Icons().GetCount(); ++i) {
        out += " ";
        out += Hex(base.Icons().GetIcon(i).Guid.Bytes, 16);
    }
    out += "\n";
    out += DumpLayout(*base.OwnFields());
    out += DumpChildren(base, 0);
    out += DumpAttachments(base);
    out += DumpLog(base);
    return out;
}

}  // namespace qv::test
