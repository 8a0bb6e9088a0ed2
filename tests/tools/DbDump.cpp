// qv_dbdump: prints a database file's content for the end-to-end test, which cannot look inside
// the running program. The password is read from standard input (its first line), never from the
// command line, where other processes could see it.
//
//   qv_dbdump FILE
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: qv_dbdump FILE (the password on stdin)\n";
        return 2;
    }
    std::string password;
    std::getline(std::cin, password);
    try {
        qv::RegisterStandardCiphers();
        qv::TPwdBase db;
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
