// Records beyond what the layout tests cover: the summary line, check-box values carried as text
// between layouts, and values staying masked after a read.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "database/PwdBase.h"
#include "tests/support/TreeSupport.h"

namespace qv {
namespace {

// Tests three record behaviours: the summary line built from a record's visible values, a boolean
// value carried by name between two folder layouts, and a value buffer that never holds plain text
// after a read or after a value is read through its field. Each test builds its own database and
// adds records through the local AddRecord, passing the database itself where a folder is
// expected.
const SecureString kPassword = "records";

// The containers are written with the default cascade.
const bool kCiphersRegistered = (RegisterStandardCiphers(), true);

// All values are set before the single Post, so the record is stored with every given value at
// once.
TPwdPassword* AddRecord(TPwdFolder& folder, std::initializer_list<std::pair<const char*, const char*>> values) {
    auto* record = static_cast<TPwdPassword*>(folder.GetItems().AddItem(itPassword, false));
    for (const auto& [name, text] : values) record->GetFields()->FindByName(name)->SetText(text);
    record->Post();
    return record;
}

// One summary row: the values to set, whether the title is included, and the exact line expected.
struct TSummaryCase {
    std::initializer_list<std::pair<const char*, const char*>> Values;
    bool WithTitle;
    const char* Summary;
};

// The rows show the rules: Password and Created are left out, values are trimmed and a blank one
// is dropped, parts are joined by " | ", Expire on is kept, WithTitle false drops Title, and an
// empty record gives "".
TEST(RecordSummaryTest, VisibleValuesJoinedWithoutPasswordsOrStamps) {
    const TSummaryCase cases[] = {
        {{{"Title", "Bank"}, {"User name", "jo"}}, true, "Bank | jo"},
        {{{"Title", "Bank"}, {"User name", "jo"}}, false, "jo"},
        {{{"Title", "Bank"}, {"Password", "s3cret"}, {"Created", "2024-03-01"}}, true, "Bank"},
        {{{"User name", "  jo \t"}, {"URL", " "}, {"Description", "note"}}, false, "jo | note"},
        {{{"Title", "T"}, {"Expire on", "2030-01-02"}}, true, "T | 2030-01-02"},
        {{}, true, ""},
    };
    for (const TSummaryCase& c : cases) {
        TPwdBase base;
        TPwdPassword* record = AddRecord(base, c.Values);
        // Starting from "stale" shows that GetSummary replaces the string rather than appending to
        // it, even when the expected line is empty.
        SecureString summary = "stale";
        record->GetSummary(summary, c.WithTitle);
        EXPECT_EQ(summary.View(), c.Summary);
    }
}

TEST(RecordCopyTest, CheckBoxesSurviveACopyBetweenLayouts) {
    TPwdBase base;
    TPwdFolder* folders[2];
    for (int i = 0; i < 2; ++i) {
        folders[i] = static_cast<TPwdFolder*>(base.GetItems().AddItem(itFolder, false));
        folders[i]->SetName(i == 0 ? "From" : "To");
        folders[i]->ResetFields(1);
        // The two layouts name the field "Active" and "active", so the copy has to match the field
        // by name regardless of case.
        folders[i]->OwnFields()->AddField(i == 0 ? "Active" : "active", ftBoolean, fstRegular);
        folders[i]->Post();
    }
    TPwdPassword* source = AddRecord(*folders[0], {{"Title", "t"}, {"Active", "1"}});
    auto* target = static_cast<TPwdPassword*>(folders[1]->GetItems().AddItem(itPassword, false));
    target->Assign(*source);
    target->Post();
    EXPECT_TRUE(target->GetFields()->FindByName("active")->GetAsBoolean());
}

// Scans the raw value buffer of a record read back from an encrypted container for its values in
// plain text.
TEST(RecordStreamTest, ValuesStayMaskedAfterAReadAndAfterUse) {
    TPwdBase base;
    base.SetPassword("db");
    AddRecord(base, {{"Title", "VisibleTitle"}, {"Password", "PlainSecret"}});
    TMemoryStream file;
    test::WriteContainer(file, kPassword, DefaultCipherList(), [&](TCryptStream& w) { base.GetItems().WriteTo(w); });

    TPwdBase copy;
    copy.SetPassword("db");
    test::ReadContainer(file, kPassword, [&](TCryptStream& r) {
        TPwdBase::TUpdateScope loading(&copy);
        copy.GetItems().ReadFrom(r);
    });
    auto* record = static_cast<TPwdPassword*>(copy.GetItems().GetItem(0));
    const auto holds = [record](std::string_view text) {
        const TRecordValues& values = record->Values();
        return std::search(values.begin(), values.end(), text.begin(), text.end()) != values.end();
    };
    EXPECT_FALSE(holds("PlainSecret"));
    EXPECT_FALSE(holds("VisibleTitle"));
    EXPECT_EQ(record->GetFields()->FindByName("Password")->GetText().View(), "PlainSecret");
    // Reading the password through its field returns it in plain text, yet the buffer still holds
    // none of it afterwards.
    EXPECT_FALSE(holds("PlainSecret"));
}

}  // namespace
}  // namespace qv
