// qv_dbdump: prints a database file's content for the end-to-end test, which cannot look inside
// the running program. The password is read from standard input (its first line), never from the
// command line, where other processes could see it.
//
//   qv_dbdump FILE             prints every folder's own layout and every record's values
//   qv_dbdump --create FILE NAME [--kinds]
//                              writes an empty database named NAME (the program's default layout);
//                              with --kinds, a folder "Kinds" whose own layout adds to the default
//                              fields one of each kind the default lacks (list, integer, float,
//                              check box, date) on its second page, after the description (editor
//                              positions run across the whole layout)
//
// Output, one item a line, folders and records in tree order:
//   folder <path>
//   section <index> <name>                 (a folder with a layout of its own)
//   field <section>.<editor position> <name> type=<t> sub=<s> list=<list values>
//   record <folder path>
//   value <field name>=<text>
// Multi-line values have their line ends written as "\n" (CR as "\r"), so each stays on one line.

#include <exception>
#include <iostream>
#include <string>

#include "database/PwdBase.h"
#include "database/PwdCipherRegistry.h"

namespace {

std::string OneLine(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

/// The fields the program fills by itself (created, modified, modified by) change with every
/// save; the expiry date is the user's and is shown.
bool Hidden(const qv::TPwdField& field) {
    return field.IsSystem() && field.SubType() != qv::fstExpire;
}

void DumpLayout(qv::TPwdFieldsList& layout) {
    for (int i = 0; i < layout.SectionCount(); ++i) std::cout << "section " << i << ' ' << layout.SectionNames()[static_cast<std::size_t>(i)] << '\n';
    for (int i = 0; i < layout.Count(); ++i) {
        qv::TPwdField* field = layout.GetSortedField(i);
        if (Hidden(*field)) continue;
        std::cout << "field " << int(field->GetSection()) << '.' << field->EditorPosition() << ' ' << field->Name()
                  << " type=" << int(field->FieldType()) << " sub=" << int(field->SubType())
                  << " list=" << OneLine(field->ListValues()) << '\n';
    }
}

void DumpFolder(qv::TPwdFolder& folder) {
    const std::string path = qv::GetItemPath(&folder);
    std::cout << "folder " << path << '\n';
    if (folder.HasOwnFields()) DumpLayout(*folder.OwnFields());
    for (qv::TPwdItem* item : folder.GetItems()) {
        if (item->IsFolder()) continue;
        auto* record = static_cast<qv::TPwdPassword*>(item);
        std::cout << "record " << path << '\n';
        qv::TPwdFieldsList* fields = record->GetFields();
        if (fields == nullptr) continue;
        for (int i = 0; i < fields->Count(); ++i) {
            qv::TPwdField* field = fields->GetSortedField(i);
            if (Hidden(*field)) continue;
            std::cout << "value " << field->Name() << '=' << OneLine(field->GetText().View()) << '\n';
        }
    }
    for (qv::TPwdItem* item : folder.GetItems())
        if (item->IsFolder()) DumpFolder(static_cast<qv::TPwdFolder&>(*item));
}

void AddKindsFolder(qv::TPwdBase& db) {
    auto* folder = static_cast<qv::TPwdFolder*>(db.GetItems().AddItem(qv::itFolder, false));
    folder->SetName("Kinds");
    folder->ResetFields(1);
    qv::TPwdFieldsList& fields = *folder->OwnFields();
    const auto add = [&](const char* name, int type, int subType, int position) {
        qv::TPwdField* field = fields.AddField(name, type, subType);
        field->SetSection(1);
        field->SetPosition(position);
        return field;
    };
    add("Level", qv::ftText, qv::fstList, 10)->SetListValues("Gold\r\nSilver\r\nBronze");
    add("Count", qv::ftInteger, qv::fstRegular, 11);
    add("Rate", qv::ftFloat, qv::fstRegular, 12);
    add("Active", qv::ftBoolean, qv::fstRegular, 13);
    add("Due", qv::ftDateTime, qv::fstRegular, 14);
    fields.RebuildIndexMaps();
    folder->Post();
}

}  // namespace

int main(int argc, char** argv) {
    const bool create = (argc == 4 || argc == 5) && std::string(argv[1]) == "--create";
    const bool kinds = create && argc == 5 && std::string(argv[4]) == "--kinds";
    if ((!create && argc != 2) || (create && argc == 5 && !kinds)) {
        std::cerr << "usage: qv_dbdump FILE | qv_dbdump --create FILE NAME [--kinds] (password on stdin)\n";
        return 2;
    }
    std::string password;
    std::getline(std::cin, password);
    try {
        qv::RegisterStandardCiphers();
        qv::TPwdBase db;
        if (create) {
            db.SetName(argv[3]);
            if (kinds) AddKindsFolder(db);
            db.SetPassword(password);
            db.SaveToFile(argv[2], true);
            return 0;
        }
        db.Open(argv[1]);
        db.OpenWithPassword(password);
        std::cout << "database " << db.GetName() << '\n';
        DumpFolder(db);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "qv_dbdump: " << error.what() << '\n';
        return 1;
    }
}
