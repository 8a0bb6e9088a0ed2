#pragma once

// Round trips of an item tree in tests and fuzzers: writing and reading a database's layout and
// root part through a container, and a text dump of every stored member of folders, layouts,
// permissions and record values, so that two trees compare as texts.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

#include "base/Stream.h"
#include "database/PwdBase.h"

namespace qv::test {

/// A posted folder named name in parent.
inline TPwdFolder* AddFolder(TPwdFolder& parent, const std::string& name) {
    auto* folder = static_cast<TPwdFolder*>(parent.GetItems().AddItem(itFolder, false));
    folder->SetName(name);
    folder->Post();
    return folder;
}

/// A posted record in parent with the given field texts (fields found by name).
/// Adds a field to layout in section at position.
inline TPwdField* AddSectionField(TPwdFieldsList& layout, const char* name, int type, int subType, int section,
                                  int position) {
    TPwdField* field = layout.AddField(name, type, subType);
    field->SetSection(section);
    field->SetPosition(position);
    return field;
}

inline TPwdPassword* AddRecord(TPwdFolder& parent, std::initializer_list<std::pair<const char*, const char*>> values) {
    auto* record = static_cast<TPwdPassword*>(parent.GetItems().AddItem(itPassword, false));
    TPwdFieldsList* fields = record->GetFields();
    for (const auto& [name, text] : values) fields->FindByName(name)->SetText(text);
    record->Post();
    return record;
}

/// A container written through body.
inline void WriteContainer(TMemoryStream& file, const SecureString& password, const std::string& ids,
                           const std::function<void(TCryptStream&)>& body) {
    TCryptStream writer(file, password, ids, true);
    writer.SetUtf8(true);
    body(writer);
    writer.Finish();
}

/// Reads a container from the start of file through body.
inline void ReadContainer(TMemoryStream& file, const SecureString& password,
                          const std::function<void(TCryptStream&)>& body) {
    file.SetPosition(0);
    TCryptStream reader(file, password, std::string(), true);
    reader.SetUtf8(true);
    body(reader);
}

/// The plain bytes of one part of a container, as the reader sees them.
inline std::string PlainPart(TMemoryStream& file, const SecureString& password, bool clear) {
    std::string bytes;
    ReadContainer(file, password, [&](TCryptStream& reader) {
        try {
            for (;;) {
                char byte = 0;
                reader.ReadData(&byte, 1, clear, true);
                bytes += byte;
            }
        } catch (const Exception&) {
        }
    });
    return bytes;
}

/// The database's layout and root part (sort settings, block end, children) into a container.
inline void WriteTree(TPwdBase& base, TMemoryStream& file, const SecureString& password, const std::string& ids) {
    TCryptStream writer(file, password, ids, true);
    writer.SetUtf8(true);
    writer.SetBlockStore(&base.BlockStore());
    base.GetFields()->WriteTo(writer);
    base.WriteFolderTail(writer);
    writer.Finish();
}

/// Reads what WriteTree wrote, from the start of file, as a database load does.
inline void ReadTree(TPwdBase& base, TMemoryStream& file, const SecureString& password) {
    file.SetPosition(0);
    TCryptStream reader(file, password, std::string(), true);
    reader.SetUtf8(true);
    reader.SetBlockStore(&base.BlockStore());
    TPwdBase::TUpdateScope loading(&base);
    base.ResetFields(0);
    base.OwnFields()->ReadFrom(reader);
    base.ReadFolderTail(reader);
}

inline std::string Hex(const void* bytes, std::size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    for (std::size_t i = 0; i < count; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

/// The layout's field names in section and editor order, sections as "[name]".
inline std::string LayoutText(TPwdFieldsList& layout) {
    std::string text;
    int shown = -1;
    for (int i = 0; i < layout.Count(); ++i) {
        TPwdField* field = layout.GetSortedField(i);
        const int section = layout.SectionCount() > 0 ? field->GetSection() : -1;
        while (shown < section) {
            ++shown;
            text += (text.empty() ? "[" : " [") + layout.SectionNames()[static_cast<std::size_t>(shown)] + "]";
        }
        text += (text.empty() ? "" : " ") + field->Name();
    }
    while (shown + 1 < layout.SectionCount())
        text += " [" + layout.SectionNames()[static_cast<std::size_t>(++shown)] + "]";
    return text;
}

inline std::string DumpLayout(TPwdFieldsList& fields) {
    std::string out = "layout " + std::to_string(fields.Count()) + "\n";
    for (int i = 0; i < fields.Count(); ++i) {
        TPwdField& f = *fields.GetField(i);
        out += "field " + std::to_string(f.FieldType()) + " " + std::to_string(f.SubType()) + " " +
               std::to_string(f.Id()) + " [" + f.Name() + "] " + std::to_string(f.Position()) + " " +
               std::to_string(f.Visible()) + " " + std::to_string(f.ColumnWidth()) + " " +
               std::to_string(f.GetSection()) + " [" + f.Description() + "] " + std::to_string(f.EditorPosition()) +
               " " + std::to_string(f.CharWidth()) + " [" + f.DefaultValue() + "] [" + f.ListValues() + "] " +
               Hex(f.Uid().Bytes, 16) + "\n";
    }
    for (const std::string& name : fields.SectionNames()) out += "section [" + name + "]\n";
    return out;
}

inline std::string DumpItem(TPwdItem& item, int depth);

inline std::string DumpChildren(TPwdFolder& folder, int depth) {
    std::string out;
    for (TPwdItem* child : folder.GetItems()) out += DumpItem(*child, depth + 1);
    return out;
}

inline std::string DumpItem(TPwdItem& item, int depth) {
    std::string out(static_cast<std::size_t>(depth), ' ');
    out += "item " + std::to_string(item.ItemType()) + " " + Hex(item.Guid().Bytes, 16) + " icon " +
           std::to_string(item.StoredIconIndex()) + "\n";
    if (const TPwdPermissionsList* perms = item.Permissions()) {
        for (int i = 0; i < perms->Count(); ++i) {
            const TPwdPermission& p = perms->GetEntry(i);
            out += "perm " + Hex(p.UserGuid.Bytes, 16) + " [" + p.Allowed + "] [" + p.Denied + "]\n";
        }
    }
    if (item.IsFolder()) {
        auto& folder = static_cast<TPwdFolder&>(item);
        out += "folder [" + folder.StoredName() + "] sort " + std::to_string(folder.StoredSortFieldId()) + " " +
               std::to_string(folder.StoredDescending()) + "\n";
        if (folder.HasOwnFields()) out += DumpLayout(*folder.OwnFields());
        out += DumpChildren(folder, depth);
    } else {
        auto& record = static_cast<TPwdPassword&>(item);
        if (TPwdFieldsList* fields = record.GetFields()) {
            for (int i = 0; i < fields->Count(); ++i) {
                TPwdField& f = *fields->GetField(i);
                f.UnrestrictedRead = true;
                const SecureString raw = f.GetRawValue();
                f.UnrestrictedRead = false;
                out += "value " + Hex(raw.data(), raw.size()) + "\n";
            }
        }
    }
    return out;
}

}  // namespace qv::test
