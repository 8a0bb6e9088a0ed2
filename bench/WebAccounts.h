#pragma once

// The folder template of web accounts that the benchmarks lay their records out with, and the
// records they fill it with.

#include <memory>
#include <random>
#include <string>

#include "base/Guid.h"
#include "database/PwdBase.h"
#include "database/PwdCipherRegistry.h"

namespace qv::bench {

inline constexpr char kWebAccounts[] =
    "Sections=General\\r\\nAdvanced\n"
    "FieldCount=10\n"
    "Name0=Title\nType0=1\nCharWidth0=22\n"
    "Name1=User name\nType1=1\nPosition1=1\nEditorPosition1=1\nCharWidth1=15\n"
    "Name2=Account\nType2=1\nPosition2=2\nEditorPosition2=2\nCharWidth2=11\n"
    "Name3=URL\nType3=1\nSubType3=3\nPosition3=3\nEditorPosition3=3\nCharWidth3=22\n"
    "Name4=Password\nType4=1\nSubType4=1\nVisible4=0\nPosition4=9\nEditorPosition4=4\n"
    "Name5=Modified\nType5=2\nSubType5=241\nSection5=1\nPosition5=7\nEditorPosition5=6\nCharWidth5=11\n"
    "Name6=Created\nType6=2\nSubType6=240\nSection6=1\nPosition6=6\nEditorPosition6=5\nCharWidth6=12\n"
    "Name7=Expires\nType7=2\nSubType7=242\nSection7=1\nPosition7=5\nEditorPosition7=8\nCharWidth7=11\n"
    "Name8=Description\nType8=1\nSubType8=2\nSection8=1\nPosition8=4\nEditorPosition8=9\nCharWidth8=18\n"
    "Name9=Modified by\nType9=1\nSubType9=243\nSection9=1\nPosition9=8\nEditorPosition9=7\nCharWidth9=11\n";


/// length random letters and digits.
inline std::string Word(std::mt19937& rng, int length) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string out;
    for (int i = 0; i < length; ++i) out += letters[rng() % (sizeof letters - 1)];
    return out;
}

/// Adds an empty "Web accounts" folder laid out by kWebAccounts to base, as a load adds it.
inline TPwdFolder* AddWebAccountsFolder(TPwdBase& base) {
    const TPwdBase::TUpdateScope loading(&base);
    auto* folder = static_cast<TPwdFolder*>(base.GetItems().AddItem(itFolder, true));
    folder->SetGuid(NewGuid());
    folder->SetName("Web accounts");
    folder->ResetFields(0);
    folder->OwnFields()->LoadTemplate(kWebAccounts);
    return folder;
}

/// Adds the folder with count records of five values each (title, user name, URL, password,
/// description), seeded so that every run meets the same records.
inline TPwdFolder* AddWebAccounts(TPwdBase& base, int count) {
    TPwdFolder* folder = AddWebAccountsFolder(base);
    const TPwdBase::TUpdateScope loading(&base);
    std::mt19937 rng(42);
    const int slots[5] = {0, 1, 3, 4, 8};
    for (int i = 0; i < count; ++i) {
        auto* record = static_cast<TPwdPassword*>(folder->GetItems().AddItem(itPassword, true));
        record->SetGuid(NewGuid());
        TPwdFieldsList* fields = record->GetFields();
        const std::string values[5] = {Word(rng, 6) + " " + Word(rng, 8), Word(rng, 10) + "@example.org",
                                       "https://" + Word(rng, 12) + ".com/login", Word(rng, 16), Word(rng, 30)};
        for (int v = 0; v < 5; ++v) fields->GetField(slots[v])->SetText(values[v]);
    }
    return folder;
}

/// A new database behind the default cascade with one "Web accounts" folder of count records.
inline std::unique_ptr<TPwdBase> CreateWebAccountsBase(int count, const char* password) {
    RegisterStandardCiphers();
    auto base = std::make_unique<TPwdBase>();
    base->SetPassword(password);
    base->SetCipherList(DefaultCipherList());
    AddWebAccounts(*base, count);
    return base;
}

}  // namespace qv::bench
