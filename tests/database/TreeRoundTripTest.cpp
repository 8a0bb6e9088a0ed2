// A whole tree (folders with their own, inherited and copied layouts, converted field types,
// edited sections, permissions, icons, sort settings and records) written through the default
// cipher cascade and read back: the read tree equals the written one, and writing it again gives
// the same plain bytes in both parts.

#include <gtest/gtest.h>

#include <string>

#include "database/PwdBase.h"
#include "tests/support/TreeSupport.h"

namespace qv {
namespace {

const SecureString kPassword = "round trip";

using test::AddFolder;
using test::AddRecord;

void Build(TPwdBase& base) {
    base.SetOptions(optKeepSortOrder);
    TPwdFolder* web = AddFolder(base, "Web");
    AddRecord(*web, {{"Title", "Bank"}, {"User name", "jo"}, {"Password", "s3cret"}, {"URL", "https://bank"}});
    web->SetSortField(1);
    web->SetSortDescending(true);

    // A folder with a layout of its own: extra types, a converted field, edited sections.
    TPwdFolder* cards = AddFolder(base, "Cards");
    cards->Edit();
    cards->SetIconIndex(7);
    cards->Post();
    cards->ResetFields(1);
    TPwdFieldsList& layout = *cards->OwnFields();
    layout.AddField("PIN", ftText, fstRegular);
    layout.AddField("Valid", ftBoolean, fstRegular);
    layout.AddField("Limit", ftFloat, fstRegular);
    layout.AddField("Kind", ftText, fstList)->SetListValues("Visa\r\nAmex");
    layout.SetSectionName(2, "Card");
    layout.SetSectionName(1, "More");
    layout.FindByName("Limit")->SetSection(2);
    layout.FindByName("Valid")->SetVisible(false);
    AddRecord(*cards, {{"Title", "Visa"}, {"PIN", "1234"}, {"Valid", "1"}, {"Limit", "2500.5"}, {"Kind", "Visa"}});
    AddRecord(*cards, {{"Title", "Amex"}, {"PIN", "x"}});
    layout.FindByName("PIN")->SetFieldType(ftInteger);
    layout.FindByName("Account")->SetFieldType(ftDateTime);

    // Inherits the cards layout; a subfolder copies it with fields not yet matched; own rights.
    TPwdFolder* old = AddFolder(*cards, "Old");
    AddRecord(*old, {{"Title", "Expired"}, {"PIN", "99"}});
    TPwdFolder* copied = AddFolder(*old, "Copied");
    copied->ResetFields(2);
    AddRecord(*copied, {{"Title", "In copy"}});
    old->SetInheritsPermissions(false);
    old->Permissions()->Add(NewGuid(), "UV", "D");
    AddFolder(base, "Empty");
}

std::string PlainParts(TMemoryStream& file) {
    return test::PlainPart(file, kPassword, true) + "|part|" + test::PlainPart(file, kPassword, false);
}

std::string Dump(TPwdBase& base) {
    return test::DumpLayout(*base.GetFields()) + test::DumpChildren(base, 0);
}

TEST(TreeRoundTripTest, TreeReadsBackExactly) {
    RegisterStandardCiphers();
    TPwdBase base;
    base.SetPassword("db");
    Build(base);

    TMemoryStream first;
    test::WriteTree(base, first, kPassword, DefaultCipherList());
    TPwdBase copy;
    copy.SetPassword("db");
    copy.SetOptions(optKeepSortOrder);
    test::ReadTree(copy, first, kPassword);
    EXPECT_EQ(Dump(copy), Dump(base));

    TMemoryStream second;
    test::WriteTree(copy, second, kPassword, DefaultCipherList());
    EXPECT_EQ(PlainParts(second), PlainParts(first));

    // Spot checks that the dump itself is not empty of meaning.
    auto* cards = static_cast<TPwdFolder*>(copy.GetItems().GetItem(1));
    ASSERT_EQ(cards->GetName(), "Cards");
    EXPECT_EQ(cards->StoredIconIndex(), 7);
    auto* visa = static_cast<TPwdPassword*>(cards->GetItems().GetItem(0));
    TPwdFieldsList* fields = visa->GetFields();
    EXPECT_EQ(fields->FindByName("PIN")->FieldType(), ftInteger);
    EXPECT_EQ(fields->FindByName("PIN")->GetAsInteger(), 1234);
    EXPECT_EQ(fields->FindByName("Limit")->GetAsFloat(), 2500.5);
    EXPECT_TRUE(fields->FindByName("Valid")->GetAsBoolean());
    EXPECT_EQ(fields->SectionNames(), (std::vector<std::string>{"General", "More", "Card"}));
    auto* old = static_cast<TPwdFolder*>(cards->GetItems().GetItem(2));
    EXPECT_FALSE(old->HasOwnFields());
    EXPECT_EQ(old->GetFields(), cards->OwnFields());
    auto* copied = static_cast<TPwdFolder*>(old->GetItems().GetItem(1));
    ASSERT_TRUE(copied->HasOwnFields());
    EXPECT_LT(copied->OwnFields()->FindByName("Title")->Id(), 0);
    auto* web = static_cast<TPwdFolder*>(copy.GetItems().GetItem(0));
    EXPECT_EQ(web->StoredSortFieldId(), 1);
    EXPECT_TRUE(web->StoredDescending());
}

}  // namespace
}  // namespace qv
