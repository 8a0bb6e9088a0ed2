// Field layouts and record values: the default layout and a new record's buffer, value access by
// type with its rights, edit-mode and change-log rules, type conversion, adding and deleting
// fields, position repair, title field, templates, section names, the stream layout of layouts
// and records (with the checks on damaged input) and the auto-fill data.

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/DateTime.h"
#include "base/Locale.h"
#include "database/PwdBase.h"
#include "database/PwdStreamHelpers.h"
#include "tests/support/ByteHelpers.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TreeSupport.h"

namespace qv {
namespace {

// A name and a number (built without operator+, on which GCC 12 at -O3 warns falsely).
std::string Numbered(const char* name, long long number) {
    // Appending in place keeps the result plain: Numbered("F", 2) is "F2", the form the title and
    // raw-layout tests use for field and section names.
    std::string out = name;
    out += std::to_string(number);
    return out;
}

using test::ErrorText;

// Every container in these tests is written and read with this one password, so a read fails only
// on what a test damaged on purpose.
const SecureString kFilePassword = "file password";

// Builds a std::string from the view, so that comparisons work on plain strings and the result
// outlives the SecureString it came from.
std::string Str(const SecureString& s) {
    return std::string(s.View());
}

// Looks a field up by name in the record's layout. A record without a layout, or a name not in it,
// is reported as a test failure naming the field, and the helper then yields nullptr.
TPwdField* Field(TPwdPassword* record, const char* name) {
    TPwdFieldsList* fields = record->GetFields();
    TPwdField* field = fields != nullptr ? fields->FindByName(name) : nullptr;
    EXPECT_NE(field, nullptr) << name;
    return field;
}

// Reads the printed form, so the result already reflects formatting by type and any withholding by
// rights (see ReadRightsTest).
std::string TextOf(TPwdPassword* record, const char* name) {
    return Str(Field(record, name)->GetText());
}

/// Base64 of the SHA-1 digest, computed by OpenSSL.
std::string OpenSslFingerprint(std::string_view text) {
    // SHA-1 yields a 20-byte digest. EVP_EncodeBlock writes its Base64 as 28 characters plus a
    // terminating zero, which fits in 64 bytes, and returns the count without the terminator.
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char out[64] = {};
    const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// Fixture: each test gets a fresh database built under a fake clock, with the standard ciphers
// registered before any container is written or read.
class FieldsTest : public ::testing::Test {
protected:
    FieldsTest() { RegisterStandardCiphers(); }

    // A layoutMode of 0 or more gives the folder its own layout through ResetFields: mode 0 starts
    // empty (TypesFolder and the template tests fill it), and mode 1 holds the standard fields the
    // tests look up. The default -1 leaves out that step. Post ends the insert.
    TPwdFolder* AddFolder(TPwdFolder& parent, const std::string& name, int layoutMode = -1) {
        auto* folder = static_cast<TPwdFolder*>(parent.GetItems().AddItem(itFolder, false));
        folder->SetName(name);
        if (layoutMode >= 0) folder->ResetFields(layoutMode);
        folder->Post();
        return folder;
    }

    // The new record is still being inserted, so SetText is accepted without Edit. Post then
    // commits the values, which is when the insert entries of the change log are checked.
    TPwdPassword* AddRecord(TPwdFolder& folder, std::initializer_list<std::pair<const char*, const char*>> values) {
        auto* record = static_cast<TPwdPassword*>(folder.GetItems().AddItem(itPassword, false));
        for (const auto& [name, text] : values) Field(record, name)->SetText(text);
        record->Post();
        return record;
    }

    // Edit, write, Post: the order a change to an existing record needs, since fields refuse
    // writes outside edit mode (see WritingInBrowseIsRefusedAndChangesNothing).
    void Change(TPwdPassword* record, const char* name, std::string_view text) {
        record->Edit();
        Field(record, name)->SetText(text);
        record->Post();
    }

    /// The change-log entries from index `from` on with the field code.
    std::vector<const TPwdBaseChangeRec*> Entries(int from, std::int32_t code) {
        // The filter is on field code alone. Value entries, whose code is the field id, are
        // counted apart from definition entries (fcFieldDefinition) and section entries
        // (fcSection). The from argument skips what the setup logged.
        std::vector<const TPwdBaseChangeRec*> found;
        for (int i = from; i < base.ChangesLog().Count(); ++i) {
            if (base.ChangesLog().GetEntry(i).FieldCode == code) found.push_back(&base.ChangesLog().GetEntry(i));
        }
        return found;
    }

    /// A folder whose own layout has one field of every type after the title.
    TPwdFolder* TypesFolder() {
        // Mode 0 starts with no fields, so Title is added first. A record of this layout then
        // holds six slots in the order added here.
        TPwdFolder* folder = AddFolder(base, "Types", 0);
        TPwdFieldsList& layout = *folder->OwnFields();
        layout.SetDefaultSections();
        layout.AddField("Title", ftText, fstRegular);
        layout.AddField("Count", ftInteger, fstRegular);
        layout.AddField("When", ftDateTime, fstRegular);
        layout.AddField("Amount", ftFloat, fstRegular);
        layout.AddField("Key", ftGuid, fstRegular);
        layout.AddField("Flag", ftBoolean, fstRegular);
        return folder;
    }

    // Declared before base, so the clock is in place while the database is built and is torn down
    // only after it.
    test::ScopedFakeClock clock;
    TPwdBase base;
};

// ---------------------------------------------------------------------------------------------
// The default layout and a new record

TEST_F(FieldsTest, DefaultLayoutMatchesTheTable) {
    // One expected row of the default layout, listed in index order. Ids, column positions and
    // editor positions do not simply follow the index: Password has id 8 and editor position 4,
    // and Created has id 5.
    struct Row {
        std::int32_t id;
        const char* name;
        int type, subType, section, editorPosition, width;
        bool visible;
    };
    const Row rows[] = {
        {0, "Title", ftText, 0, 0, 0, 150, true},        {1, "User name", ftText, 0, 0, 1, 100, true},
        {2, "Account", ftText, 0, 0, 2, 70, true},       {3, "URL", ftText, 3, 0, 3, 150, true},
        {8, "Password", ftText, 1, 0, 4, 100, false},    {6, "Modified", ftDateTime, 241, 1, 6, 140, true},
        {5, "Created", ftDateTime, 240, 1, 5, 140, true}, {7, "Expire on", ftDateTime, 242, 1, 8, 70, true},
        {4, "Description", ftText, 2, 1, 9, 200, true},  {9, "Modified by", ftText, 243, 1, 7, 70, true},
    };
    // Ten fields in two sections. Each field's column position equals its index, and its Uid is
    // checked to be non-null and distinct from all earlier ones.
    TPwdFieldsList& layout = *base.GetFields();
    ASSERT_EQ(layout.Count(), 10);
    EXPECT_EQ(layout.SectionNames(), (std::vector<std::string>{"General", "Advanced"}));
    std::vector<TGuid> uids;
    for (int i = 0; i < 10; ++i) {
        const Row& row = rows[i];
        const TPwdField& f = *layout.GetField(i);
        SCOPED_TRACE(row.name);
        EXPECT_EQ(f.Index(), i);
        EXPECT_EQ(f.Position(), i);
        EXPECT_EQ(f.Id(), row.id);
        EXPECT_EQ(f.Name(), row.name);
        EXPECT_EQ(f.FieldType(), row.type);
        EXPECT_EQ(f.SubType(), row.subType);
        EXPECT_EQ(layout.GetField(i)->GetSection(), row.section);
        EXPECT_EQ(f.EditorPosition(), row.editorPosition);
        EXPECT_EQ(f.ColumnWidth(), row.width);
        EXPECT_EQ(f.Visible(), row.visible);
        // Each subtype has its own description. For Created (subtype 240) this is "Creation date
        // of a record", checked right after the loop.
        EXPECT_EQ(f.Description(), SystemFieldDescription(row.subType));
        EXPECT_FALSE(IsNullGuid(f.Uid()));
        for (const TGuid& other : uids) EXPECT_FALSE(SameGuid(other, f.Uid()));
        uids.push_back(f.Uid());
    }
    EXPECT_EQ(layout.GetField(6)->Description(), "Creation date of a record");
    EXPECT_EQ(layout.GetTitleField()->Name(), "Title");

    // Columns: every field but the password, in position order; then the end.
    std::vector<std::string> columns;
    // GetVisibleField returns nullptr one past the last visible column, which ends the loop.
    // Password is hidden by default, so nine columns remain.
    for (int k = 0; TPwdField* f = layout.GetVisibleField(k); ++k) columns.push_back(f->Name());
    EXPECT_EQ(columns, (std::vector<std::string>{"Title", "User name", "Account", "URL", "Modified", "Created",
                                                 "Expire on", "Description", "Modified by"}));
    // Editor order: by section, then editor position.
    std::vector<std::string> sorted;
    // The editor order sorts by section first. The five General fields come first, then the
    // Advanced fields by editor position: Created (5), Modified (6), Modified by (7), Expire on
    // (8), Description (9).
    for (int i = 0; TPwdField* f = layout.GetSortedField(i); ++i) sorted.push_back(f->Name());
    EXPECT_EQ(sorted, (std::vector<std::string>{"Title", "User name", "Account", "URL", "Password", "Created",
                                                "Modified", "Modified by", "Expire on", "Description"}));
}

TEST_F(FieldsTest, NewRecordIsLaidOutAsTenEmptySlots) {
    // Right after AddItem the buffer is still empty. Once GetFields has returned a layout,
    // GetValueBuffer sees the 52-byte laid-out buffer.
    auto* record = static_cast<TPwdPassword*>(base.GetItems().AddItem(itPassword, false));
    EXPECT_EQ(record->StoredIconIndex(), 1);
    EXPECT_TRUE(record->GetValueBuffer().empty());
    ASSERT_NE(record->GetFields(), nullptr);
    const SecureBytes buffer = record->GetValueBuffer();
    // Worked size: seven text slots of a 4-byte length and no bytes, plus three date slots of 8
    // bytes, gives 28 + 24 = 52. The offsets below follow field index order.
    ASSERT_EQ(buffer.size(), 52u);
    // Seven texts of 4 length bytes, three dates of 8 bytes, in field order.
    EXPECT_EQ(std::vector<std::int32_t>(record->Offsets().begin(), record->Offsets().end()),
              (std::vector<std::int32_t>{0, 4, 8, 12, 16, 20, 28, 36, 44, 48}));
    // The text slots hold a zero length, and lengths are stored unmasked, so these bytes are read
    // as they are.
    for (std::int32_t at : {0, 4, 8, 12, 16, 44, 48}) {
        for (int i = 0; i < 4; ++i) EXPECT_EQ(buffer[static_cast<std::size_t>(at + i)], 0) << at;
    }
    for (std::int32_t at : {20, 28, 36}) {
        // A date of 0, masked like every value: unmasked it is eight zero bytes.
        SecureBytes date(buffer.begin() + at, buffer.begin() + at + 8);
        MaskBuffer(date.data(), date.size());
        EXPECT_EQ(date, SecureBytes(8, 0)) << at;
    }
    // A zero date reads back as 0 through the typed getter, and an empty text prints as "".
    EXPECT_EQ(Field(record, "Created")->GetAsDateTime(), 0);
    EXPECT_EQ(TextOf(record, "Title"), "");
    // The insert was never posted, so Cancel drops it.
    record->Cancel();
}

TEST_F(FieldsTest, ValuesAreMaskedInMemory) {
    TPwdPassword* record = AddRecord(base, {{"Title", "visible"}, {"Password", "s3cret"}});
    const SecureBytes buffer = record->GetValueBuffer();
    const std::string bytes(buffer.begin(), buffer.end());
    // Searching the whole buffer as raw text: neither value appears in it as written.
    EXPECT_EQ(bytes.find("s3cret"), std::string::npos);
    EXPECT_EQ(bytes.find("visible"), std::string::npos);
    // The lengths stay plain.
    EXPECT_EQ(buffer[0], 7);
    EXPECT_EQ(TextOf(record, "Password"), "s3cret");
}

// ---------------------------------------------------------------------------------------------
// Writing values: change test, log, edit mode

TEST_F(FieldsTest, SameTextTwiceLogsOnceAndMarksModifiedOnce) {
    TPwdPassword* record = AddRecord(base, {{"Title", "Bank"}});
    const int before = base.ChangesLog().Count();
    // Clearing the flag lets each SetText be judged on its own. The first write changes the value
    // and marks the base; the second writes the same text and leaves the flag clear.
    base.SetModified(false);
    record->Edit();
    TPwdField* user = Field(record, "User name");
    user->SetText("jo");
    EXPECT_TRUE(base.Modified());
    base.SetModified(false);
    user->SetText("jo");
    EXPECT_FALSE(base.Modified());
    record->Post();

    // Two writes, one entry. Its old value is the text before Edit, its new value the text
    // written, and its code 1 is User name's id.
    ASSERT_EQ(base.ChangesLog().Count(), before + 1);
    const TPwdBaseChangeRec& entry = base.ChangesLog().GetEntry(before);
    EXPECT_EQ(entry.Action, caUpdate);
    EXPECT_EQ(entry.FieldCode, 1);
    EXPECT_EQ(Str(entry.GetOldValue()), "");
    EXPECT_EQ(Str(entry.GetNewValue()), "jo");
    EXPECT_TRUE(SameGuid(entry.ItemGuid, record->Guid()));
}

TEST_F(FieldsTest, WritingInBrowseIsRefusedAndChangesNothing) {
    TPwdPassword* record = AddRecord(base, {{"Title", "Bank"}, {"User name", "jo"}});
    const SecureBytes before = record->GetValueBuffer();
    // A text field and a date field both refuse in browse state. Afterwards the buffer is byte for
    // byte what it was.
    for (const char* name : {"User name", "Expire on"}) {
        EXPECT_EQ(ErrorText([&] { Field(record, name)->SetText("2030-01-01"); }), "Not in edit mode.");
    }
    EXPECT_EQ(record->GetValueBuffer(), before);
}

TEST_F(FieldsTest, StampFieldsAreNotLoggedAndModifiedByStaysBlankForOneUser) {
    TPwdPassword* record = AddRecord(base, {{"Title", "Bank"}});
    const int before = base.ChangesLog().Count();
    base.SetModified(false);
    record->Edit();
    // Modified (subtype 241) and Modified by (subtype 243) are written here. The base is marked
    // modified, but the change log gains no entry.
    Field(record, "Modified")->SetAsDateTime(46000.5);
    Field(record, "Modified by")->SetText("someone");
    record->Post();
    EXPECT_TRUE(base.Modified());
    EXPECT_EQ(base.ChangesLog().Count(), before);
    // In this base no logon state is set, and Modified by prints empty even though GetRawValue
    // still returns the stored text.
    EXPECT_EQ(TextOf(record, "Modified by"), "");
    EXPECT_EQ(Str(Field(record, "Modified by")->GetRawValue()), "someone");
    EXPECT_EQ(Field(record, "Modified")->GetAsDateTime(), 46000.5);
}

TEST_F(FieldsTest, DateThatCannotBePrintedIsLoggedAndShownEmpty) {
    TPwdPassword* record = AddRecord(base, {{"Title", "Bank"}});
    record->Edit();
    // A date this large cannot be printed, so GetText returns "" instead of throwing.
    Field(record, "Expire on")->SetAsDateTime(1e7);  // beyond the year 9999
    record->Post();
    std::vector<std::string> lines;
    // The hook captures log lines only while the text is read. It is reset to nullptr before any
    // check runs, so a failing expectation cannot leave it set for later tests.
    PwdLogHook = [&](const std::string& text) { lines.push_back(text); };
    const std::string text = TextOf(record, "Expire on");
    PwdLogHook = nullptr;
    EXPECT_EQ(text, "");
    // The value itself is record content and stays out of the log.
    EXPECT_EQ(lines, (std::vector<std::string>{"PwdBase: Error converting date to string: Invalid date."}));
}

TEST_F(FieldsTest, SetterOfAnotherSizeIsRefused) {
    TPwdPassword* record = AddRecord(base, {{"Title", "Bank"}});
    const SecureBytes before = record->GetValueBuffer();
    record->Edit();
    // Expire on is an 8-byte date slot and SetAsInteger writes 4 bytes. A setter whose size
    // differs from the slot is refused, and even after Post the buffer is unchanged.
    EXPECT_EQ(ErrorText([&] { Field(record, "Expire on")->SetAsInteger(5); }), "Invalid field value.");
    record->Post();
    EXPECT_EQ(record->GetValueBuffer(), before);
}

// One SetText case: the field name in TypesFolder's layout, the text written, and the text GetText
// must print back.
struct TextCase {
    const char* field;
    const char* input;
    const char* text;  // GetText afterwards
};

class SetTextTest : public FieldsTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(SetTextTest, ParsesAndPrintsByType) {
    const TextCase& c = GetParam();
    // SetText is accepted here because the record is still in insert state; the test never posts
    // it.
    auto* record = static_cast<TPwdPassword*>(TypesFolder()->GetItems().AddItem(itPassword, false));
    TPwdField* field = Field(record, c.field);
    field->SetText(c.input);
    EXPECT_EQ(Str(field->GetText()), c.text);
}

// Integers trim spaces and turn unparsable or empty text into 0. A boolean prints "+" for any
// nonzero number or "+", and "" for 0 or empty. A date prints seconds once a time was given, and
// "" for empty or unparsable text. A float turns unparsable text into 0.
INSTANTIATE_TEST_SUITE_P(
    Types, SetTextTest,
    ::testing::Values(TextCase{"Title", "h\xC3\xA9llo", "h\xC3\xA9llo"}, TextCase{"Count", "42", "42"},
                      TextCase{"Count", " -7 ", "-7"}, TextCase{"Count", "abc", "0"}, TextCase{"Count", "", "0"},
                      TextCase{"Flag", "1", "+"}, TextCase{"Flag", "2", "+"}, TextCase{"Flag", "+", "+"},
                      TextCase{"Flag", "0", ""}, TextCase{"Flag", "", ""}, TextCase{"When", "2024-03-01", "2024-03-01"},
                      TextCase{"When", "2024-03-01 13:45", "2024-03-01 13:45:00"}, TextCase{"When", "", ""},
                      TextCase{"When", "soon", ""}, TextCase{"Amount", "2500.5", "2500.5"},
                      TextCase{"Amount", "-0.25", "-0.25"}, TextCase{"Amount", "x", "0"}));

TEST_F(FieldsTest, TypedValuesMatchTheirTexts) {
    auto* record = static_cast<TPwdPassword*>(TypesFolder()->GetItems().AddItem(itPassword, false));
    // The parsed date equals EncodeDateTime of the same parts, so text access and typed access
    // agree.
    Field(record, "When")->SetText("2024-03-01 13:45");
    EXPECT_EQ(Field(record, "When")->GetAsDateTime(), EncodeDateTime(2024, 3, 1, 13, 45, 0, 0));
    Field(record, "Flag")->SetText("1");
    EXPECT_TRUE(Field(record, "Flag")->GetAsBoolean());
    Field(record, "Count")->SetText("-7");
    EXPECT_EQ(Field(record, "Count")->GetAsInteger(), -7);
    Field(record, "Amount")->SetText("2500.5");
    EXPECT_EQ(Field(record, "Amount")->GetAsFloat(), 2500.5);

    // The 16-byte value holds exactly 16 bytes: short texts are padded with zeros, long ones cut.
    TPwdField* key = Field(record, "Key");
    key->SetText("abc");
    EXPECT_EQ(Str(key->GetRawValue()), std::string("abc") + std::string(13, '\0'));
    // Nineteen characters are written; only the first 16 are kept, and GetAsGuid sees exactly
    // those bytes.
    key->SetText("0123456789abcdefXYZ");
    EXPECT_EQ(Str(key->GetRawValue()), "0123456789abcdef");
    EXPECT_EQ(std::memcmp(key->GetAsGuid().Bytes, "0123456789abcdef", 16), 0);
    EXPECT_EQ(key->GetText().View(), std::string_view("0123456789abcdef"));
    // Slot sizes in index order: Title 4 (an empty text), Count 4, When 8, Amount 8, Key 16, Flag
    // 1, giving 41 bytes whatever texts were written.
    EXPECT_EQ(record->GetValueBuffer().size(), 4u + 4 + 8 + 8 + 16 + 1);
    record->Cancel();
}

// ---------------------------------------------------------------------------------------------
// Reading with rights

struct RightsCase {
    // Expected printed values under one rights string: the password of a full record, the password
    // of a record whose password is empty, and that full record's Title and Created.
    const char* rights;
    bool seesRecord;  // the identity has an entry on the folder
    const char* password;
    const char* emptyPassword;
    const char* title;
    const char* created;
};

class ReadRightsTest : public FieldsTest, public ::testing::WithParamInterface<RightsCase> {};

TEST_P(ReadRightsTest, PasswordsNeedViewAndMore) {
    const RightsCase& c = GetParam();
    const TGuid user = NewGuid();
    TPwdFolder* web = AddFolder(base, "Web");
    // The folder stops inheriting and grants the rights only to user. SetLogonState then logs on
    // as jo, whose identities include user only when seesRecord holds; otherwise they hold an
    // unrelated guid.
    web->SetInheritsPermissions(false);
    web->Permissions()->Add(user, c.rights, "");
    TPwdPassword* full = AddRecord(*web, {{"Title", "Bank"}, {"Password", "s3cret"}, {"Created", "2024-03-01"}});
    TPwdPassword* empty = AddRecord(*web, {{"Title", ""}});

    base.SetPassword("x");
    base.SetLogonState("jo", c.rights, {c.seesRecord ? user : NewGuid()}, false);
    EXPECT_EQ(TextOf(full, "Password"), c.password);
    EXPECT_EQ(TextOf(empty, "Password"), c.emptyPassword);
    EXPECT_EQ(TextOf(full, "Title"), c.title);
    EXPECT_EQ(TextOf(full, "Created"), c.created);
    // Withheld bytes are zeros of the stored length; an empty value has none to withhold.
    const std::string raw = Str(Field(full, "Password")->GetRawValue());
    // A withheld password gives six zero bytes, the stored length of "s3cret". The empty password
    // has no bytes to withhold.
    EXPECT_EQ(raw, std::string(c.password) == "s3cret" ? "s3cret" : std::string(6, '\0'));
    EXPECT_EQ(Str(Field(empty, "Password")->GetRawValue()), "");
}

// Only "IUDVM" with an entry on the folder shows the password. Dropping V or M prints "******" for
// the password, even an empty one, while Title and Created stay readable. Without an entry, every
// field prints "******".
INSTANTIATE_TEST_SUITE_P(Rights, ReadRightsTest,
                         ::testing::Values(RightsCase{"IUDVM", true, "s3cret", "", "Bank", "2024-03-01"},
                                           RightsCase{"IUDV", true, "******", "******", "Bank", "2024-03-01"},
                                           RightsCase{"IUDM", true, "******", "******", "Bank", "2024-03-01"},
                                           RightsCase{"IUDVM", false, "******", "******", "******", "******"}));

// Logged on as jo with full record rights, and with the last flag of SetLogonState false.
TEST_F(FieldsTest, DefinitionChangesNeedAdministrator) {
    const TGuid user = NewGuid();
    TPwdFolder* web = AddFolder(base, "Web");
    web->SetInheritsPermissions(false);
    web->Permissions()->Add(user, "IUDVM", "");
    base.SetPassword("x");
    base.SetLogonState("jo", "IUDVM", {user}, false);
    TPwdFieldsList& layout = *base.GetFields();
    TPwdField* title = layout.FindByName("Title");
    // Renaming a field, changing its description, adding a field and deleting one are all refused
    // with "Access denied." for this user.
    EXPECT_EQ(ErrorText([&] { title->SetName("Name"); }), "Access denied.");
    EXPECT_EQ(ErrorText([&] { title->SetDescription("x"); }), "Access denied.");
    EXPECT_EQ(ErrorText([&] { layout.AddField("X", ftText, 0); }), "Access denied.");
    EXPECT_EQ(ErrorText([&] { layout.DeleteField(1); }), "Access denied.");
    // Column layout is the user's own business.
    title->SetCharWidth(300);
    title->SetVisible(false);
    EXPECT_EQ(title->ColumnWidth(), 300);
    EXPECT_EQ(layout.GetVisibleField(0)->Name(), "User name");
}

// ---------------------------------------------------------------------------------------------
// Definitions

TEST_F(FieldsTest, DefinitionSettersCheckSystemFieldsAndValues) {
    // Created has subtype 240. Its type, subtype, description and default text are fixed, but
    // writing the value it already has is accepted, and renaming it is allowed.
    TPwdFieldsList& layout = *base.GetFields();
    TPwdField* created = layout.FindByName("Created");
    EXPECT_EQ(ErrorText([&] { created->SetFieldType(ftText); }), "Field \"Created\" can not be modified.");
    EXPECT_EQ(ErrorText([&] { created->SetSubType(0); }), "Field \"Created\" can not be modified.");
    EXPECT_EQ(ErrorText([&] { created->SetDescription("when"); }), "Field \"Created\" can not be modified.");
    EXPECT_EQ(ErrorText([&] { created->SetDefaultText("2024-03-01"); }), "Field \"Created\" can not be modified.");
    // Unchanged values pass, so that an editor may write every row back.
    created->SetDescription("Creation date of a record");
    created->SetDefaultText("");
    created->SetName("Made");  // a system field may be renamed
    EXPECT_EQ(created->Name(), "Made");

    TPwdField* title = layout.FindByName("Title");
    // Types 0 and 7 and subtypes 5 and 239 are refused by the setters. AddField applies the same
    // checks (type 9, subtype 244) and adds nothing when it refuses, so ten fields remain.
    EXPECT_EQ(ErrorText([&] { title->SetFieldType(0); }), "Invalid field type: 0");
    EXPECT_EQ(ErrorText([&] { title->SetFieldType(7); }), "Invalid field type: 7");
    EXPECT_EQ(ErrorText([&] { title->SetSubType(5); }), "Invalid field subtype: 5");
    EXPECT_EQ(ErrorText([&] { title->SetSubType(239); }), "Invalid field subtype: 239");
    EXPECT_EQ(ErrorText([&] { layout.AddField("X", 9, 0); }), "Invalid field type: 9");
    EXPECT_EQ(ErrorText([&] { layout.AddField("X", 1, 244); }), "Invalid field subtype: 244");
    EXPECT_EQ(layout.Count(), 10);
}

TEST_F(FieldsTest, DefaultTextIsShownInTheUsersFormat) {
    // The user's format now uses a comma. SetFormatSettings returns the previous settings so the
    // end of the test can restore them for the tests that follow.
    TFormatSettings comma;
    comma.DecimalSeparator = ',';
    const TFormatSettings previous = SetFormatSettings(comma);
    TPwdFieldsList& layout = *TypesFolder()->OwnFields();
    TPwdField* amount = layout.FindByName("Amount");
    EXPECT_EQ(amount->GetDefaultText(), "0");
    // Default text is stored in a fixed form and printed in the user's form: "2,5" is kept as
    // "2.5" and printed back with the comma.
    amount->SetDefaultText("2,5");
    EXPECT_EQ(amount->DefaultValue(), "2.5");
    EXPECT_EQ(amount->GetDefaultText(), "2,5");
    TPwdField* when = layout.FindByName("When");
    when->SetDefaultText("2024-03-01");
    // A date default is stored as the plain number "45352" and printed back as a date.
    EXPECT_EQ(when->DefaultValue(), "45352");
    EXPECT_EQ(when->GetDefaultText(), "2024-03-01");
    TPwdField* count = layout.FindByName("Count");
    // Unparsable text is refused, and the stored default stays empty.
    EXPECT_EQ(ErrorText([&] { count->SetDefaultText("many"); }), "Invalid field value.");
    EXPECT_EQ(count->DefaultValue(), "");
    SetFormatSettings(previous);
}

// Within one change group each field gets one definition entry, holding the name before and after.
// Title's rename and its new description share one entry. Account's position change logs its
// unchanged name as both old and new value.
TEST_F(FieldsTest, DefinitionChangesLogOncePerFieldAndChangeGroup) {
    TPwdFieldsList& layout = *base.GetFields();
    const int before = base.ChangesLog().Count();
    TPwdField* title = layout.FindByName("Title");
    title->SetName("Name");
    title->SetDescription("What it is");
    layout.FindByName("Account")->SetPosition(12);
    std::vector<const TPwdBaseChangeRec*> entries = Entries(before, fcFieldDefinition);
    ASSERT_EQ(entries.size(), 2u);
    // The entry's SubGuid is the field's Uid and its ItemGuid is the base's Guid, because the
    // layout belongs to the base.
    EXPECT_EQ(Str(entries[0]->GetOldValue()), "Title");
    EXPECT_EQ(Str(entries[0]->GetNewValue()), "Name");
    EXPECT_TRUE(SameGuid(entries[0]->SubGuid, title->Uid()));
    EXPECT_TRUE(SameGuid(entries[0]->ItemGuid, base.Guid()));
    EXPECT_EQ(Str(entries[1]->GetOldValue()), "Account");
    EXPECT_EQ(Str(entries[1]->GetNewValue()), "Account");

    base.SetChangeGroup(TGuid{});  // a new change of the folder
    // After a new change group is set, the same field logs a new entry, making three.
    title->SetDescription("Something else");
    EXPECT_EQ(Entries(before, fcFieldDefinition).size(), 3u);

    // A definition without its identity cannot be logged.
    TPwdField* loose;
    {
        // Inside an update scope AddField gives the field no Uid.
        TPwdBase::TUpdateScope loading(&base);
        loose = layout.AddField("Loose", ftText, 0);
    }
    EXPECT_TRUE(IsNullGuid(loose->Uid()));
    // Any logged definition change on such a field is refused, and the type change is refused
    // before any record is converted, so the type stays text.
    EXPECT_EQ(ErrorText([&] { loose->SetName("Tight"); }), "AddChangeAct: Field UID is empty.");
    EXPECT_EQ(ErrorText([&] { loose->SetFieldType(ftInteger); }), "AddChangeAct: Field UID is empty.");
    EXPECT_EQ(loose->FieldType(), ftText);  // refused before anything was converted
    TPwdFieldsList copy(nullptr);
    // Assign refuses the whole layout and leaves the copy empty.
    EXPECT_EQ(ErrorText([&] { copy.Assign(layout); }), "Assign: Field UID is empty.");
    EXPECT_EQ(copy.Count(), 0);
}

// ---------------------------------------------------------------------------------------------
// Adding, deleting and converting fields

TEST_F(FieldsTest, AddingAFieldGrowsEveryRecordByAnEmptySlot) {
    // Web gets no layout of its own and uses the base layout, as the PIN field found in its record
    // shows.
    TPwdFolder* web = AddFolder(base, "Web");
    TPwdPassword* a = AddRecord(*web, {{"Title", "Bank"}, {"Password", "s3cret"}});
    TPwdPassword* b = AddRecord(base, {{"Title", "Mail"}, {"Expire on", "2030-01-01"}});
    TPwdFieldsList& layout = *base.GetFields();
    // NextFieldId holds the last id handed out, so the next two fields get next+1 and next+2.
    // Note's column position 11 follows the ten defaults and PIN.
    const std::int32_t next = base.NextFieldId;
    TPwdField* pin = layout.AddField("PIN", ftInteger, fstRegular);
    TPwdField* note = layout.AddField("Note", ftText, fstRegular);
    EXPECT_EQ(pin->Id(), next + 1);
    EXPECT_EQ(note->Id(), next + 2);
    EXPECT_EQ(note->Position(), 11);
    EXPECT_FALSE(IsNullGuid(note->Uid()));
    for (TPwdPassword* record : {a, b}) {
        ASSERT_NE(record->GetFields(), nullptr);
        // Four bytes of integer and four of empty text after the values that were there.
        EXPECT_EQ(record->GetValueBuffer().size(), record == a ? 52u + 4 + 6 + 8 : 52u + 4 + 8);
        EXPECT_EQ(Field(record, "PIN")->GetAsInteger(), 0);
        EXPECT_EQ(TextOf(record, "Note"), "");
    }
    EXPECT_EQ(TextOf(a, "Password"), "s3cret");
    EXPECT_EQ(TextOf(b, "Expire on"), "2030-01-01");
    // Writing into the appended slot leaves the earlier slots readable.
    Change(a, "Note", "grown");
    EXPECT_EQ(TextOf(a, "Note"), "grown");
    EXPECT_EQ(TextOf(a, "Title"), "Bank");

    // A given id raises the counter.
    layout.AddField("Far", ftText, fstRegular, 500);
    // Id 500 was given, so the counter jumps to it.
    EXPECT_EQ(base.NextFieldId, 500);
}

TEST_F(FieldsTest, DeletingAFieldCutsItsValueAndLogsIt) {
    TPwdFieldsList& layout = *base.GetFields();
    layout.AddField("Extra", ftText, fstRegular);
    TPwdPassword* a = AddRecord(base, {{"Title", "Bank"}, {"Account", "12-34"}, {"Extra", "x"}});
    TPwdPassword* b = AddRecord(base, {{"Title", "Mail"}, {"Account", "  "}});
    const int before = base.ChangesLog().Count();
    const TGuid uid = layout.FindByName("Account")->Uid();

    // Created (index 6, subtype 240) is persistent, so its deletion is refused. Account at index 2
    // is then deleted.
    EXPECT_EQ(ErrorText([&] { layout.DeleteField(6); }), "Persistent field \"Created\" (240) can not be deleted.");
    layout.DeleteField(2);

    // Ten fields remain because Extra was added first. The fields after Account move down by one
    // in index, column position and editor position.
    ASSERT_EQ(layout.Count(), 10);
    EXPECT_EQ(layout.FindByName("Account"), nullptr);
    EXPECT_EQ(layout.GetField(2)->Name(), "URL");
    EXPECT_EQ(layout.GetField(2)->Index(), 2);
    EXPECT_EQ(layout.GetField(2)->Position(), 2);
    EXPECT_EQ(layout.FindByName("Password")->EditorPosition(), 3);
    EXPECT_EQ(TextOf(a, "Extra"), "x");
    EXPECT_EQ(TextOf(a, "Title"), "Bank");
    EXPECT_EQ(TextOf(b, "Title"), "Mail");
    // Worked size: 52 default bytes, plus 4 for Extra's length, less Account's 4-byte length, plus
    // Bank (4) and x (1). Account's five value bytes are cut too.
    EXPECT_EQ(a->GetValueBuffer().size(), 52u - 4 + 4 + 4 + 1);  // Account gone; Bank and x
    // The non-blank value is logged; the blank one is not.
    std::vector<const TPwdBaseChangeRec*> values = Entries(before, 2);
    // Code 2 is Account's id. b's value of two spaces counts as blank and logs nothing.
    ASSERT_EQ(values.size(), 1u);
    EXPECT_TRUE(SameGuid(values[0]->ItemGuid, a->Guid()));
    EXPECT_EQ(Str(values[0]->GetOldValue()), "12-34");
    EXPECT_EQ(Str(values[0]->GetNewValue()), "");
    // One definition entry: the name as old value, an empty new value, and the deleted field's Uid
    // as SubGuid.
    std::vector<const TPwdBaseChangeRec*> definitions = Entries(before, fcFieldDefinition);
    ASSERT_EQ(definitions.size(), 1u);
    EXPECT_EQ(Str(definitions[0]->GetOldValue()), "Account");
    EXPECT_EQ(Str(definitions[0]->GetNewValue()), "");
    EXPECT_TRUE(SameGuid(definitions[0]->SubGuid, uid));
}

// Cards uses mode 1 and gets four extra fields. Sub uses Cards' layout, and outside belongs to the
// base layout.
TEST_F(FieldsTest, ConvertingTypesRewritesEveryRecordAndLogsChangedOnes) {
    TPwdFolder* cards = AddFolder(base, "Cards", 1);
    TPwdFieldsList& layout = *cards->OwnFields();
    layout.AddField("PIN", ftText, fstRegular);
    layout.AddField("Paid", ftDateTime, fstRegular);
    layout.AddField("Valid", ftBoolean, fstRegular);
    layout.AddField("Rate", ftFloat, fstRegular);
    TPwdFolder* sub = AddFolder(*cards, "Sub");
    TPwdPassword* twelve =
        AddRecord(*cards, {{"Title", "A"}, {"PIN", "12"}, {"Paid", "2024-03-01 13:45"}, {"Valid", "1"}});
    TPwdPassword* letters = AddRecord(*sub, {{"Title", "B"}, {"PIN", "abc"}, {"Rate", "2.5"}});
    TPwdPassword* empty = AddRecord(*cards, {{"Title", "C"}});
    TPwdPassword* outside = AddRecord(base, {{"Title", "D"}});
    const SecureBytes outsideBefore = outside->GetValueBuffer();
    // The change group is reset so that the type change below gets entries of its own.
    cards->SetChangeGroup(TGuid{});  // adding the fields was a change of its own
    const int before = base.ChangesLog().Count();
    base.SetModified(false);

    TPwdField* pin = layout.FindByName("PIN");
    // Converting text to integer: "12" reads as 12 and prints the same, so it logs nothing. "abc"
    // becomes 0, and the empty text prints "0", so both records are logged, the second with old
    // value "".
    pin->SetFieldType(ftInteger);
    EXPECT_EQ(pin->FieldType(), ftInteger);
    EXPECT_TRUE(base.Modified());
    EXPECT_EQ(Field(twelve, "PIN")->GetAsInteger(), 12);
    EXPECT_EQ(Field(letters, "PIN")->GetAsInteger(), 0);
    EXPECT_EQ(TextOf(empty, "PIN"), "0");
    std::vector<const TPwdBaseChangeRec*> changed = Entries(before, pin->Id());
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_TRUE(SameGuid(changed[0]->ItemGuid, letters->Guid()));
    EXPECT_EQ(Str(changed[0]->GetOldValue()), "abc");
    EXPECT_EQ(Str(changed[0]->GetNewValue()), "0");
    EXPECT_TRUE(SameGuid(changed[1]->ItemGuid, empty->Guid()));
    EXPECT_EQ(Str(changed[1]->GetOldValue()), "");
    // The type change itself adds one definition entry.
    EXPECT_EQ(Entries(before, fcFieldDefinition).size(), 1u);

    // Back to text, and the other kinds of slot: the printed value survives.
    pin->SetFieldType(ftText);
    EXPECT_EQ(TextOf(twelve, "PIN"), "12");
    layout.FindByName("Paid")->SetFieldType(ftText);
    // Converting a date to text keeps its printed form with seconds. A boolean converted to text
    // becomes "+", or "" when it was never set.
    EXPECT_EQ(TextOf(twelve, "Paid"), "2024-03-01 13:45:00");
    layout.FindByName("Valid")->SetFieldType(ftText);
    EXPECT_EQ(TextOf(twelve, "Valid"), "+");
    EXPECT_EQ(TextOf(letters, "Valid"), "");
    layout.FindByName("Rate")->SetFieldType(ftInteger);
    // Rate held "2.5" as a float, and after conversion to integer it reads back as 0.
    EXPECT_EQ(Field(letters, "Rate")->GetAsInteger(), 0);
    // "+", the printed true, reads back as true: the way back restores the value.
    layout.FindByName("Valid")->SetFieldType(ftBoolean);
    EXPECT_TRUE(Field(twelve, "Valid")->GetAsBoolean());
    // letters never had Valid set, so its text was "" and converts back to false.
    EXPECT_FALSE(Field(letters, "Valid")->GetAsBoolean());

    // Nothing else moved, and records of other layouts were left alone.
    for (TPwdPassword* record : {twelve, letters, empty}) {
        EXPECT_EQ(TextOf(record, "Created"), "");
        EXPECT_EQ(TextOf(record, "Description"), "");
    }
    EXPECT_EQ(TextOf(twelve, "Title"), "A");
    EXPECT_EQ(TextOf(letters, "Title"), "B");
    EXPECT_EQ(outside->GetValueBuffer(), outsideBefore);
    // Every record reads its buffer to the end and no further.
    for (TPwdPassword* record : {twelve, letters, empty}) {
        // DropOffsets makes GetFields lay out the buffer again. The last slot, Rate, is now a
        // 4-byte integer and must end exactly at the end of the buffer.
        record->DropOffsets();
        ASSERT_NE(record->GetFields(), nullptr);
        const SecureBytes buffer = record->GetValueBuffer();
        EXPECT_EQ(static_cast<std::size_t>(record->Offsets().back()) + 4, buffer.size());  // Rate: integer now
    }
}

// ---------------------------------------------------------------------------------------------
// Index maps, title field, sections, templates

std::string PositionsTemplate(const std::vector<int>& positions) {
    // Builds a template of fields F0, F1, ... of one type in one section, each with the given
    // column position, so that LoadTemplate has to repair the positions.
    std::string text = "Sections=General\nFieldCount=" + std::to_string(positions.size()) + "\n";
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const std::string n = std::to_string(i);
        text += "Name" + n + "=F" + n + "\nType" + n + "=1\nPosition" + n + "=" + std::to_string(positions[i]) + "\n";
    }
    return text;
}

struct PositionsCase {
    std::vector<int> given;
    std::vector<int> repaired;
};

class PositionRepairTest : public FieldsTest, public ::testing::WithParamInterface<PositionsCase> {};

TEST_P(PositionRepairTest, DuplicatesAndStrayPositionsTakeTheLowestFreeOne) {
    TPwdFolder* folder = AddFolder(base, "T", 0);
    TPwdFieldsList& layout = *folder->OwnFields();
    layout.LoadTemplate(PositionsTemplate(GetParam().given));
    std::vector<int> positions;
    // After repair the positions are a permutation of 0..Count-1. Each position maps back to a
    // field holding it, and with every field visible the visible map is the same map.
    for (int i = 0; i < layout.Count(); ++i) positions.push_back(layout.GetField(i)->Position());
    EXPECT_EQ(positions, GetParam().repaired);
    for (int p = 0; p < layout.Count(); ++p) {
        ASSERT_NE(layout.GetFieldByPosition(p), nullptr);
        EXPECT_EQ(layout.GetFieldByPosition(p)->Position(), p);
        EXPECT_EQ(layout.GetVisibleField(p), layout.GetFieldByPosition(p));
    }
    // One past the last position yields nullptr.
    EXPECT_EQ(layout.GetFieldByPosition(layout.Count()), nullptr);
}

// The last field that names a position keeps it. Earlier duplicates and out-of-range positions
// then take the lowest free position, in index order. For {5, -1, 0}: field 2 keeps 0, field 0
// takes 1 and field 1 takes 2. A valid permutation is left as it is.
INSTANTIATE_TEST_SUITE_P(Positions, PositionRepairTest,
                         ::testing::Values(PositionsCase{{0, 0, 2}, {1, 0, 2}}, PositionsCase{{2, 2, 2}, {0, 1, 2}},
                                           PositionsCase{{5, -1, 0}, {1, 2, 0}},
                                           PositionsCase{{0, 0, 0, 0}, {1, 2, 3, 0}},
                                           PositionsCase{{2, 0, 1}, {2, 0, 1}}));

// Visibility changes take effect at once. Hiding User name and showing Password leaves nine
// columns in position order, and indexes 9 and -1 give nullptr.
TEST_F(FieldsTest, HiddenFieldsLeaveTheVisibleMapInColumnOrder) {
    TPwdFieldsList& layout = *base.GetFields();
    layout.FindByName("User name")->SetVisible(false);
    layout.FindByName("Password")->SetVisible(true);
    std::vector<std::string> columns;
    for (int k = 0; TPwdField* f = layout.GetVisibleField(k); ++k) columns.push_back(f->Name());
    EXPECT_EQ(columns, (std::vector<std::string>{"Title", "Account", "URL", "Password", "Modified", "Created",
                                                 "Expire on", "Description", "Modified by"}));
    EXPECT_EQ(layout.GetVisibleField(9), nullptr);
    EXPECT_EQ(layout.GetVisibleField(-1), nullptr);
}

struct TitleCase {
    std::vector<std::pair<int, int>> fields;  // type, subtype; named F0, F1, ...
    const char* title;                        // nullptr: none
};

class TitleFieldTest : public FieldsTest, public ::testing::WithParamInterface<TitleCase> {};

TEST_P(TitleFieldTest, PicksTheFirstPlainTextThenUrlThenDateOrNumber) {
    TPwdFolder* folder = AddFolder(base, "T", 0);
    TPwdFieldsList& layout = *folder->OwnFields();
    layout.SetDefaultSections();
    int i = 0;
    // Fields are added to an empty layout in the given order, named F0, F1, and so on.
    for (const auto& [type, subType] : GetParam().fields) layout.AddField(Numbered("F", i++), type, subType);
    const TPwdField* title = layout.GetTitleField();
    if (GetParam().title == nullptr) {
        EXPECT_EQ(title, nullptr);
    } else {
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(title->Name(), GetParam().title);
    }
}

// From the cases: a URL is taken over a password; a multiline text over a password and an integer;
// a Created date over a password; a modified-by text over an integer with the password subtype. A
// layout holding only a password, or no fields at all, has no title field.
INSTANTIATE_TEST_SUITE_P(
    Titles, TitleFieldTest,
    ::testing::Values(TitleCase{{{ftText, fstUrl}, {ftText, fstPassword}}, "F0"},
                      TitleCase{{{ftText, fstPassword}, {ftText, fstUrl}}, "F1"},
                      TitleCase{{{ftText, fstPassword}, {ftInteger, fstRegular}, {ftText, fstMultiline}}, "F2"},
                      TitleCase{{{ftText, fstPassword}, {ftDateTime, fstCreated}}, "F1"},
                      TitleCase{{{ftText, fstModifiedBy}, {ftInteger, fstPassword}}, "F0"},
                      TitleCase{{{ftText, fstPassword}}, nullptr}, TitleCase{{}, nullptr}));

// First (a list field in section 0) comes before Later (section 1) and is the title.
TEST_F(FieldsTest, TitleFollowsTheEditorOrder) {
    TPwdFolder* folder = AddFolder(base, "T", 0);
    TPwdFieldsList& layout = *folder->OwnFields();
    layout.SetDefaultSections();
    layout.AddField("Later", ftText, fstRegular)->SetSection(1);
    layout.AddField("First", ftText, fstList);
    EXPECT_EQ(layout.GetTitleField()->Name(), "First");
    // With both fields in section 1 and First's column position set to -1, First is still chosen.
    layout.FindByName("First")->SetSection(1);
    layout.FindByName("First")->SetPosition(-1);
    EXPECT_EQ(layout.GetTitleField()->Name(), "First");
    layout.FindByName("First")->SetSubType(fstPassword);
    // With the password subtype, First no longer counts, and Later becomes the title.
    EXPECT_EQ(layout.GetTitleField()->Name(), "Later");
}

// Naming section 3 of two fills the gap at index 2 with the same name, and each new name logs an
// entry from "".
TEST_F(FieldsTest, SectionNamesAreReplacedDeletedAndAppended) {
    TPwdFieldsList& layout = *base.GetFields();
    const int before = base.ChangesLog().Count();
    layout.SetSectionName(3, "X");
    EXPECT_EQ(layout.SectionNames(), (std::vector<std::string>{"General", "Advanced", "X", "X"}));
    layout.SetSectionName(0, "Main");
    // Writing the name a section already has logs nothing, so the second "Main" adds no entry.
    layout.SetSectionName(0, "Main");
    // An empty name deletes the section and moves later ones down: index 3's X becomes index 2.
    // The entry records X as old value and "" as new.
    layout.SetSectionName(2, "");
    EXPECT_EQ(layout.SectionNames(), (std::vector<std::string>{"Main", "Advanced", "X"}));
    std::vector<const TPwdBaseChangeRec*> entries = Entries(before, fcSection);
    ASSERT_EQ(entries.size(), 4u);
    const std::pair<const char*, const char*> expected[] = {{"", "X"}, {"", "X"}, {"General", "Main"}, {"X", ""}};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(Str(entries[i]->GetOldValue()), expected[i].first);
        EXPECT_EQ(Str(entries[i]->GetNewValue()), expected[i].second);
    }
    // A field in a section that is gone is shown in the last one.
    TPwdField* description = layout.FindByName("Description");
    description->SetSection(2);
    layout.SetSectionName(2, "");
    // Section 2 is gone and only names 0 and 1 remain, so the field reports the last one, 1.
    EXPECT_EQ(description->GetSection(), 1);
    // A field in a list with no base and no section names reports 255.
    TPwdFieldsList empty(nullptr);
    auto* loose = new TPwdField(&empty);
    EXPECT_EQ(loose->GetSection(), 255);
    delete loose;
}

TEST_F(FieldsTest, TemplateKeysAndEscapes) {
    TPwdFolder* folder = AddFolder(base, "Cards", 0);
    TPwdFieldsList& layout = *folder->OwnFields();
    const std::string text =
        "Sections=General\\r\\nAdvanced\r\n"
        "FieldCount=3\r\n"
        "Name0=Card\r\nType0=1\r\nSubType0=4\r\nSection0=1\r\nVisible0=0\r\nCharWidth0=20\r\n"
        "Description0=C:\\\\cards\r\nDicValues0=Visa\\r\\nAmex\r\nPosition0=2\r\nEditorPosition0=1\r\n"
        "Name1=Made\r\nType1=2\r\nSubType1=240\r\nDescription1=mine\r\nPosition1=0\r\n"
        "Name2=Notes\r\nType2=1\r\nSubType2=2\r\nDescription2=a\\\\nb\r\nSection2=7\r\nPosition2=1\r\n"
        "EditorPosition2=bad\r\n";
    layout.LoadTemplate(text);
    EXPECT_EQ(layout.SectionNames(), (std::vector<std::string>{"General", "Advanced"}));
    ASSERT_EQ(layout.Count(), 3);
    const TPwdField& card = *layout.GetField(0);
    EXPECT_EQ(card.Name(), "Card");
    EXPECT_EQ(card.SubType(), fstList);
    EXPECT_EQ(layout.GetField(0)->GetSection(), 1);
    EXPECT_FALSE(card.Visible());
    EXPECT_EQ(card.CharWidth(), 20);
    EXPECT_EQ(card.Description(), "C:\\cards");
    // DicValues turns the escaped break into a real CR LF between the list values.
    EXPECT_EQ(card.ListValues(), "Visa\r\nAmex");
    EXPECT_EQ(card.Position(), 2);
    EXPECT_EQ(card.EditorPosition(), 1);
    // Made has subtype 240, so its given description "mine" is replaced by the system one. It is
    // visible because no Visible key says otherwise.
    const TPwdField& made = *layout.GetField(1);
    EXPECT_EQ(made.FieldType(), ftDateTime);
    EXPECT_EQ(made.Description(), "Creation date of a record");
    EXPECT_TRUE(made.Visible());
    // "\r", "\n" and "\\" are replaced in that order, so a backslash before n yields a line feed.
    const TPwdField& notes = *layout.GetField(2);
    EXPECT_EQ(notes.Description(), "a\\\nb");
    // EditorPosition2=bad is not a number and reads as 0. Section 7 is past the two names, so the
    // field reports the last section.
    EXPECT_EQ(notes.EditorPosition(), 0);
    EXPECT_EQ(layout.GetField(2)->GetSection(), 1);
    // The loaded fields get ids of 100 or more here.
    EXPECT_GE(notes.Id(), 100);

    AddRecord(*folder, {{"Card", "Visa"}});
    // With a record in the folder, loading is refused and the three fields stay as they were.
    EXPECT_EQ(ErrorText([&] { layout.LoadTemplate(text); }), "Folder is not empty.");
    EXPECT_EQ(layout.Count(), 3);
}

// ---------------------------------------------------------------------------------------------
// Stream layout of layouts

/// Writes what body puts into a container (the default cipher cascade, with a clear part).
void WriteFile(TMemoryStream& file, const std::function<void(TCryptStream&)>& body) {
    test::WriteContainer(file, kFilePassword, DefaultCipherList(), body);
}

void ReadFile(TMemoryStream& file, const SecureString& password, const std::function<void(TCryptStream&)>& body) {
    test::ReadContainer(file, password, body);
}

// Compares every attribute written to the stream, Uid included. SCOPED_TRACE names the field whose
// attribute a round trip lost.
void ExpectSameField(const TPwdField& a, const TPwdField& b) {
    SCOPED_TRACE(a.Name());
    EXPECT_EQ(a.FieldType(), b.FieldType());
    EXPECT_EQ(a.SubType(), b.SubType());
    EXPECT_EQ(a.Id(), b.Id());
    EXPECT_EQ(a.Name(), b.Name());
    EXPECT_EQ(a.Index(), b.Index());
    EXPECT_EQ(a.Position(), b.Position());
    EXPECT_EQ(a.Visible(), b.Visible());
    EXPECT_EQ(a.ColumnWidth(), b.ColumnWidth());
    EXPECT_EQ(a.Description(), b.Description());
    EXPECT_EQ(a.EditorPosition(), b.EditorPosition());
    EXPECT_EQ(a.CharWidth(), b.CharWidth());
    EXPECT_EQ(a.DefaultValue(), b.DefaultValue());
    EXPECT_EQ(a.ListValues(), b.ListValues());
    EXPECT_TRUE(SameGuid(a.Uid(), b.Uid()));
}

// Runs once for each of two format versions. The test writes a mode-1 folder layout holding a
// field of every type, a list field in a named third section, and Account converted to a date,
// then reads it into a list of another base.
TEST_F(FieldsTest, LayoutStreamRoundTrip) {
    for (const std::int32_t version : {40001, 40000}) {
        SCOPED_TRACE(version);
        TPwdBase source;
        source.SetFormatVersion(version);
        TPwdFolder* folder = static_cast<TPwdFolder*>(source.GetItems().AddItem(itFolder, false));
        folder->ResetFields(1);
        TPwdFieldsList& layout = *folder->OwnFields();
        layout.AddField("Count", ftInteger, fstRegular)->SetDefaultText("5");
        layout.AddField("Key", ftGuid, fstRegular)->SetDescription("a key");
        layout.AddField("Flag", ftBoolean, fstRegular)->SetVisible(false);
        layout.AddField("Rate", ftFloat, fstRegular)->SetCharWidth(33);
        // Id 700 is given explicitly, and reading it raises the target's NextFieldId to the same
        // value.
        TPwdField* kind = layout.AddField("Kind", ftText, fstList, 700);
        kind->SetListValues("Visa\r\nAmex");
        kind->SetSection(2);
        layout.FindByName("Account")->SetFieldType(ftDateTime);
        layout.SetSectionName(2, "Card");

        TMemoryStream file;
        WriteFile(file, [&](TCryptStream& w) { layout.WriteTo(w); });
        TPwdBase target;
        target.SetFormatVersion(version);
        TPwdFieldsList copy(&target);
        // The list is read into copy, which belongs to target; target's NextFieldId is checked at
        // the end.
        ReadFile(file, kFilePassword, [&](TCryptStream& r) { copy.ReadFrom(r); });

        ASSERT_EQ(copy.Count(), layout.Count());
        for (int i = 0; i < copy.Count(); ++i) ExpectSameField(*copy.GetField(i), *layout.GetField(i));
        EXPECT_EQ(copy.SectionNames(), layout.SectionNames());
        EXPECT_TRUE(copy.SameLayout(layout));
        EXPECT_EQ(copy.FindByName("Account")->FieldType(), ftDateTime);
        EXPECT_EQ(copy.GetField(copy.Count() - 1)->GetSection(), 2);
        // Nine default columns (Password is hidden) take 0 to 8, Count takes 9 and Key 10.
        EXPECT_EQ(copy.GetVisibleField(10)->Name(), "Key");  // Flag is hidden
        EXPECT_EQ(target.NextFieldId, 700);
    }
}

// The field is added inside an update scope, so it has no Uid. It is written as it is.
TEST_F(FieldsTest, ReadingGivesAMissingUidOnlyWhenOpen) {
    TPwdFieldsList layout(&base);
    {
        TPwdBase::TUpdateScope loading(&base);
        layout.AddField("Loose", ftText, 0);
    }
    ASSERT_TRUE(IsNullGuid(layout.GetField(0)->Uid()));
    TMemoryStream file;
    WriteFile(file, [&](TCryptStream& w) { layout.WriteTo(w); });
    for (bool open : {false, true}) {
        TPwdBase target;
        // A target counts as open once SetPassword was called. Only then does reading give the
        // field a new Uid; otherwise the Uid stays null.
        if (open) target.SetPassword("x");
        TPwdFieldsList copy(&target);
        ReadFile(file, kFilePassword, [&](TCryptStream& r) { copy.ReadFrom(r); });
        EXPECT_EQ(IsNullGuid(copy.GetField(0)->Uid()), !open);
    }
}

/// One field definition as the file stores it, written by hand.
struct RawField {
    // The defaults describe a regular text field at position 0 in section 0.
    int type = ftText;
    int subType = fstRegular;
    std::int32_t position = 0;
    std::uint8_t section = 0;
};

// Writes a layout by hand so that tests can feed ReadFrom values this program does not write. The
// count is written separately and can disagree with the fields. Each field has type and subtype
// bytes, fixed other values, its position and section, a fresh Uid and an empty block. Section
// names S0, S1, ... and a closing empty block follow.
void WriteRawLayout(TCryptStream& w, std::int32_t count, const std::vector<RawField>& fields, std::int32_t sections) {
    w.WriteInt32(count, true);
    for (const RawField& f : fields) {
        w.WriteByte(static_cast<std::uint8_t>(f.type), true);
        w.WriteByte(static_cast<std::uint8_t>(f.subType), true);
        w.WriteInt32(3, true);
        w.WriteString("Field");
        w.WriteInt32(f.position, true);
        w.WriteByte(1, true);
        w.WriteInt32(70, true);
        w.WriteByte(f.section);
        // A description is written only for subtypes below 240; system fields get theirs from
        // SystemFieldDescription when read.
        if (f.subType < 240) w.WriteString("help");
        w.WriteInt32(0);
        w.WriteInt32(0);
        w.WriteString("");
        w.WriteString("");
        const TGuid uid = NewGuid();
        w.WriteData(uid.Bytes, 16);
        w.BeginWriteBlock();
        w.EndWriteBlock(0);
    }
    w.WriteInt32(sections);
    for (std::int32_t i = 0; i < sections; ++i) w.WriteString(Numbered("S", i));
    w.BeginWriteBlock();
    w.EndWriteBlock(0);
}

struct DamageCase {
    const char* name;
    std::int32_t count;
    std::vector<RawField> fields;
    std::int32_t sections;
    const char* error;
};

class LayoutReadTest : public FieldsTest, public ::testing::WithParamInterface<DamageCase> {};

// Each case is a valid container, so the only damage is in the layout bytes. A case expecting "(no
// exception)" is one the reader accepts.
TEST_P(LayoutReadTest, RefusesWhatThisProgramNeverWrites) {
    const DamageCase& c = GetParam();
    TMemoryStream file;
    WriteFile(file, [&](TCryptStream& w) { WriteRawLayout(w, c.count, c.fields, c.sections); });
    TPwdFieldsList layout(&base);
    EXPECT_EQ(ErrorText([&] { ReadFile(file, kFilePassword, [&](TCryptStream& r) { layout.ReadFrom(r); }); }), c.error);
}

// Types 0 and 7 and subtypes 5, 239 and 244 fail as they do in the setters. A negative field or
// section count is damage, and so is a position that is negative or not below the count. A section
// past the names is accepted.
INSTANTIATE_TEST_SUITE_P(
    Damage, LayoutReadTest,
    ::testing::Values(DamageCase{"type0", 1, {{0, 0, 0, 0}}, 1, "Invalid field type: 0"},
                      DamageCase{"type7", 1, {{7, 0, 0, 0}}, 1, "Invalid field type: 7"},
                      DamageCase{"sub5", 1, {{1, 5, 0, 0}}, 1, "Invalid field subtype: 5"},
                      DamageCase{"sub239", 1, {{1, 239, 0, 0}}, 1, "Invalid field subtype: 239"},
                      DamageCase{"sub244", 1, {{2, 244, 0, 0}}, 1, "Invalid field subtype: 244"},
                      DamageCase{"negativeCount", -1, {}, 1, "The data is damaged."},
                      DamageCase{"negativeSections", 1, {{1, 0, 0, 0}}, -5, "The data is damaged."},
                      DamageCase{"positionPastEnd", 2, {{1, 0, 0, 0}, {1, 0, 2, 0}}, 1, "The data is damaged."},
                      DamageCase{"negativePosition", 2, {{1, 0, -1, 0}, {1, 0, 0, 0}}, 1, "The data is damaged."},
                      DamageCase{"sectionPastNames", 2, {{1, 0, 1, 9}, {1, 240, 0, 0}}, 2, "(no exception)"}),
    [](const ::testing::TestParamInfo<DamageCase>& param) { return std::string(param.param.name); });

// Reading applies the same duplicate rule as templates. For {1,1,1,0}: field 3 keeps 0, field 2
// keeps 1, and fields 0 and 1 take 2 and 3.
TEST_F(FieldsTest, ReadingRepairsAPositionHeldTwiceAndSavesTheRepair) {
    const std::vector<PositionsCase> cases = {{{0, 0, 2}, {1, 0, 2}}, {{1, 1, 1, 0}, {2, 3, 1, 0}}};
    for (const PositionsCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.given));
        std::vector<RawField> raw;
        for (int p : c.given) raw.push_back({ftText, fstRegular, p, 0});
        TMemoryStream file;
        WriteFile(file, [&](TCryptStream& w) { WriteRawLayout(w, static_cast<std::int32_t>(raw.size()), raw, 1); });
        TPwdFieldsList layout(&base);
        ReadFile(file, kFilePassword, [&](TCryptStream& r) { layout.ReadFrom(r); });

        std::vector<int> positions;
        for (int i = 0; i < layout.Count(); ++i) positions.push_back(layout.GetField(i)->Position());
        EXPECT_EQ(positions, c.repaired);
        for (int p = 0; p < layout.Count(); ++p) {
            ASSERT_NE(layout.GetFieldByPosition(p), nullptr);
            EXPECT_EQ(layout.GetFieldByPosition(p)->Position(), p);
            EXPECT_EQ(layout.GetVisibleField(p), layout.GetFieldByPosition(p));
        }

        TMemoryStream saved;
        // Writing the repaired layout and reading it back gives the same fields, so the repair is
        // saved and not redone on every read.
        WriteFile(saved, [&](TCryptStream& w) { layout.WriteTo(w); });
        TPwdFieldsList reloaded(&base);
        ReadFile(saved, kFilePassword, [&](TCryptStream& r) { reloaded.ReadFrom(r); });
        ASSERT_EQ(reloaded.Count(), layout.Count());
        for (int i = 0; i < layout.Count(); ++i) ExpectSameField(*reloaded.GetField(i), *layout.GetField(i));
    }
}

// Field 0 points at section 9 of two names and keeps its written description "help". Field 1 has
// subtype 242, is written without a description, and gets the system one.
TEST_F(FieldsTest, ReadingKeepsAStraySectionAndFixesSystemDescriptions) {
    TMemoryStream file;
    WriteFile(file, [&](TCryptStream& w) { WriteRawLayout(w, 2, {{1, 0, 1, 9}, {2, 242, 0, 0}}, 2); });
    TPwdFieldsList layout(&base);
    ReadFile(file, kFilePassword, [&](TCryptStream& r) { layout.ReadFrom(r); });
    EXPECT_EQ(layout.GetField(0)->Description(), "help");
    EXPECT_EQ(layout.GetField(1)->Description(), "Expiration date of a record");
    EXPECT_EQ(layout.GetField(0)->GetSection(), 1);
    // Field 1 was written at position 0, so it holds column 0.
    EXPECT_EQ(layout.GetFieldByPosition(0), layout.GetField(1));
}

// ---------------------------------------------------------------------------------------------
// Damaged value buffers

TEST_F(FieldsTest, DamagedValueBuffersNeverReachPastTheBuffer) {
    TPwdPassword* record = AddRecord(base, {{"Title", "Bank"}});
    // Builds a buffer from Title's length as a little-endian int32, followed by the given bytes
    // exactly as passed, without masking them.
    const auto withTitleLength = [](std::int32_t length, std::string_view maskedBytes) {
        const test::Bytes head = test::Le32(length);
        SecureBytes buffer(head.begin(), head.end());
        buffer.insert(buffer.end(), maskedBytes.begin(), maskedBytes.end());
        return buffer;
    };
    record->Edit();
    // Lengths of -1, INT_MIN and INT_MAX are refused when GetFields lays out the buffer, and the
    // offsets are left empty each time.
    for (std::int32_t length : {-1, -2147483647 - 1, 0x7FFFFFFF}) {
        EXPECT_EQ(ErrorText([&] {
                      record->SetValueBuffer(withTitleLength(length, "abc"));
                      record->GetFields();
                  }),
                  "The data is damaged.")
            << length;
        EXPECT_TRUE(record->Offsets().empty());
    }

    // A buffer that ends inside a slot (a value cut short, or a length cut in two) is damaged too.
    const SecureString masked = MaskString("abc");
    // A length of 6 followed by three bytes ends inside Title's value. Two 0xFF bytes end inside
    // the first length itself.
    for (const SecureBytes& cut : {withTitleLength(6, masked.View()), SecureBytes{0xFF, 0xFF}}) {
        EXPECT_EQ(ErrorText([&] {
                      record->SetValueBuffer(cut);
                      record->GetFields();
                  }),
                  "The data is damaged.");
    }

    // One that ends between slots was written for a smaller layout: the missing values are zero.
    record->SetValueBuffer(withTitleLength(3, masked.View()));
    ASSERT_NE(record->GetFields(), nullptr);
    EXPECT_EQ(TextOf(record, "Title"), "abc");
    // Only Title's slot was present, so the nine missing slots are filled with 48 zero bytes: 52 +
    // 3 in all.
    EXPECT_EQ(record->GetValueBuffer().size(), 52u + 3);
    EXPECT_EQ(TextOf(record, "User name"), "");
    EXPECT_EQ(Field(record, "Created")->GetAsDateTime(), 0);
    record->Post();
}

// ---------------------------------------------------------------------------------------------
// Records: log entries, copies, stream

TEST_F(FieldsTest, InsertAndDeleteLogEveryNonEmptyValueButTheStamps) {
    // On insert each non-empty value is logged with an empty old value, in field index order,
    // using field ids as codes: Title 0, Password 8, Expire on 7. Created is set but not logged.
    const int before = base.ChangesLog().Count();
    TPwdPassword* record = AddRecord(
        base, {{"Title", "Bank"}, {"Password", "s3cret"}, {"Created", "2024-03-01"}, {"Expire on", "2030-01-01"}});
    std::vector<std::pair<std::int32_t, std::string>> inserted;
    for (int i = before; i < base.ChangesLog().Count(); ++i) {
        const TPwdBaseChangeRec& e = base.ChangesLog().GetEntry(i);
        EXPECT_EQ(e.Action, caInsert);
        EXPECT_EQ(Str(e.GetOldValue()), "");
        inserted.emplace_back(e.FieldCode, Str(e.GetNewValue()));
    }
    EXPECT_EQ(inserted,
              (std::vector<std::pair<std::int32_t, std::string>>{{0, "Bank"}, {8, "s3cret"}, {7, "2030-01-01"}}));
    const int middle = base.ChangesLog().Count();
    // Freeing the record logs the same three values as deletions, with the old value set and the
    // new one empty, all in one change group.
    record->Free();
    ASSERT_EQ(base.ChangesLog().Count(), middle + 3);
    const TPwdBaseChangeRec& first = base.ChangesLog().GetEntry(middle);
    EXPECT_EQ(first.Action, caDelete);
    EXPECT_EQ(Str(first.GetOldValue()), "Bank");
    EXPECT_EQ(Str(first.GetNewValue()), "");
    EXPECT_TRUE(SameGuid(first.ChangeGroup, base.ChangesLog().GetEntry(middle + 2).ChangeGroup));
}

// Within one layout Assign copies the value buffer byte for byte, and the auto-fill lists with it.
TEST_F(FieldsTest, CopyingWithinALayoutCopiesTheBuffer) {
    TPwdPassword* source = AddRecord(base, {{"Title", "Bank"}, {"Password", "s3cret"}});
    source->AutoFill().Add().SetName("login");
    auto* copy = static_cast<TPwdPassword*>(base.GetItems().AddItem(itPassword, false));
    copy->Assign(*source);
    EXPECT_EQ(copy->GetValueBuffer(), source->GetValueBuffer());
    EXPECT_EQ(TextOf(copy, "Password"), "s3cret");
    ASSERT_EQ(copy->AutoFill().Count(), 1);
    EXPECT_EQ(copy->AutoFill().GetItem(0).Name(), "login");
    copy->Post();
}

// The user's rights lack M, so the password is withheld from reads.
TEST_F(FieldsTest, CopyingToAnotherDatabaseWithoutMoreEmptiesPasswords) {
    const TGuid user = NewGuid();
    TPwdFolder* web = AddFolder(base, "Web");
    web->SetInheritsPermissions(false);
    web->Permissions()->Add(user, "IUDV", "");
    TPwdPassword* source = AddRecord(*web, {{"Title", "Bank"}, {"Password", "s3cret"}});
    base.SetPassword("x");
    base.SetLogonState("jo", "IUDV", {user}, false);

    TPwdBase other;
    auto* copy = static_cast<TPwdPassword*>(other.GetItems().AddItem(itPassword, false));
    copy->Assign(*source);
    EXPECT_EQ(TextOf(copy, "Title"), "Bank");
    // Copied into another base, the withheld password becomes empty, not six zeros, while Title
    // copies normally.
    EXPECT_EQ(TextOf(copy, "Password"), "");
    copy->Post();

    // Within the same database and the same rights the password stays.
    auto* same = static_cast<TPwdPassword*>(web->GetItems().AddItem(itPassword, false));
    same->Assign(*source);
    EXPECT_EQ(Str(Field(same, "Password")->GetRawValue()), std::string(6, '\0'));  // unreadable, but kept
    // Logged on with the last flag true, the copy in the same base shows the real password, so
    // Assign kept the stored bytes.
    base.SetLogonState("admin", "", {TGuid{}}, true);
    EXPECT_EQ(TextOf(same, "Password"), "s3cret");
    same->Post();
}

// The target layout has different names and a hidden password field, Pwd.
TEST_F(FieldsTest, CopyingBetweenLayoutsMatchesByNameThenKindThenOrder) {
    TPwdFolder* from = AddFolder(base, "From", 0);
    TPwdFieldsList& a = *from->OwnFields();
    a.SetDefaultSections();
    a.AddField("Title", ftText, fstRegular);
    a.AddField("E-mail", ftText, fstRegular);
    a.AddField("Site", ftText, fstUrl);
    a.AddField("Secret", ftText, fstPassword);
    a.AddField("Notes", ftText, fstRegular);
    a.AddField("Made", ftDateTime, fstCreated);
    TPwdFolder* to = AddFolder(base, "To", 0);
    TPwdFieldsList& b = *to->OwnFields();
    b.SetDefaultSections();
    b.AddField("Pwd", ftText, fstPassword);
    b.AddField("Name", ftText, fstRegular);
    b.AddField("e-mail", ftText, fstRegular);
    b.AddField("Link", ftText, fstUrl);
    b.AddField("Born", ftDateTime, fstCreated);
    b.FindByName("Pwd")->SetVisible(false);

    TPwdPassword* source = AddRecord(*from, {{"Title", "Bank"},
                                             {"E-mail", "jo@bank"},
                                             {"Site", "https://bank"},
                                             {"Secret", "s3cret"},
                                             {"Notes", "lost"},
                                             {"Made", "2024-03-01"}});
    auto* copy = static_cast<TPwdPassword*>(to->GetItems().AddItem(itPassword, false));
    // Values go first by name, ignoring case (E-mail to e-mail), then by subtype (URL, password,
    // created date). The remaining Title goes to the first free visible field, Name, since Pwd is
    // hidden and already filled. Notes finds no field left.
    copy->Assign(*source);
    EXPECT_EQ(TextOf(copy, "e-mail"), "jo@bank");
    EXPECT_EQ(TextOf(copy, "Link"), "https://bank");
    EXPECT_EQ(TextOf(copy, "Pwd"), "s3cret");
    EXPECT_EQ(TextOf(copy, "Born"), "2024-03-01");
    EXPECT_EQ(TextOf(copy, "Name"), "Bank");  // the first free visible field
    copy->Post();
}

TEST_F(FieldsTest, RecordStreamRoundTripWithAndWithoutPassword) {
    base.SetPassword("db");
    TPwdPassword* record = AddRecord(
        base, {{"Title", "Bank"}, {"User name", "jo"}, {"Password", "s3cret"}, {"Expire on", "2030-01-01 08:30"}});
    record->Edit();
    TAutoFillFieldsList& mapping = record->AutoFill().Add();
    mapping.SetName("https://bank/login");
    TAutoFillField& user = mapping.Add();
    user.SetName("user");
    // Field ids 1 and 8 are User name and Password in the default layout.
    user.SetFieldId(1);
    TAutoFillField& pass = mapping.Add();
    pass.SetName("pass");
    pass.SetFieldId(8);
    record->Post();
    const SecureBytes inMemory = record->GetValueBuffer();

    TMemoryStream file;
    // Writing the items recomputes each mapping's cached fingerprint, here from user:jo and
    // pass:s3cret, without changing the in-memory buffer.
    WriteFile(file, [&](TCryptStream& w) { base.GetItems().WriteTo(w); });
    // Writing leaves the buffer as it was.
    EXPECT_EQ(record->GetValueBuffer(), inMemory);
    EXPECT_EQ(mapping.CachedFingerprint(), OpenSslFingerprint("user:jopass:s3cret"));

    // The file is read once into a base with the same password and once with none. Without it,
    // Title and Password come back empty, while the date, the mapping and its cached fingerprint
    // still arrive.
    for (bool withPassword : {true, false}) {
        SCOPED_TRACE(withPassword);
        TPwdBase copy;
        if (withPassword) copy.SetPassword("db");
        ReadFile(file, withPassword ? kFilePassword : SecureString(), [&](TCryptStream& r) {
            TPwdBase::TUpdateScope loading(&copy);
            copy.GetItems().ReadFrom(r);
        });
        ASSERT_EQ(copy.GetItems().Count(), 1);
        auto* read = static_cast<TPwdPassword*>(copy.GetItems().GetItem(0));
        EXPECT_EQ(TextOf(read, "Title"), withPassword ? "Bank" : "");
        EXPECT_EQ(TextOf(read, "Password"), withPassword ? "s3cret" : "");
        EXPECT_EQ(TextOf(read, "Expire on"), "2030-01-01 08:30:00");
        if (withPassword) {
            // With the password the read buffer has the same size as the one written.
            EXPECT_EQ(read->GetValueBuffer().size(), inMemory.size());
        }
        ASSERT_EQ(read->AutoFill().Count(), 1);
        const TAutoFillFieldsList& got = read->AutoFill().GetItem(0);
        EXPECT_EQ(got.Name(), "https://bank/login");
        ASSERT_EQ(got.Count(), 2);
        EXPECT_EQ(got.GetItem(1).Name(), "pass");
        EXPECT_EQ(got.GetItem(1).FieldId(), 8);
        EXPECT_EQ(got.CachedFingerprint(), mapping.CachedFingerprint());
    }
}

TEST_F(FieldsTest, RecordWithoutAttachmentsWritesOnlyTheCount) {
    base.SetPassword("db");
    AddRecord(base, {{"Title", "Bank"}});
    TMemoryStream file;
    WriteFile(file, [&](TCryptStream& w) { base.GetItems().WriteTo(w); });
    TMemoryStream ends;
    WriteFile(ends, [](TCryptStream& w) { detail::WriteBlockEnd(w, 0); });
    // blockEnd is the size one block end takes in the main part, measured by writing a block end
    // on its own.
    const std::size_t blockEnd = test::PlainPart(ends, kFilePassword, false).size();

    // The main part ends with the attachment count 0 and the block ends of the record and the
    // items list: no block end of an attachment list.
    const std::string clear = test::PlainPart(file, kFilePassword, true);
    std::string main = test::PlainPart(file, kFilePassword, false);
    ASSERT_GT(main.size(), 2 * blockEnd + 4);
    // Counting back from the end: the record's block end and the items list's block end, then the
    // four-byte attachment count, which must be zero.
    const std::size_t at = main.size() - 2 * blockEnd - 4;
    ASSERT_EQ(main.substr(at, 4), std::string(4, '\0'));
    // The count's low byte is set to 1. Both parts are then written back as raw data with nothing
    // else changed, so the reader expects an attachment that is not there.
    main[at] = 1;
    TMemoryStream patched;
    WriteFile(patched, [&](TCryptStream& w) {
        w.WriteData(clear.data(), clear.size(), true, true);
        w.WriteData(main.data(), main.size(), false, true);
    });
    TPwdBase copy;
    copy.SetPassword("db");
    EXPECT_EQ(ErrorText([&] {
                  ReadFile(patched, kFilePassword, [&](TCryptStream& r) {
                      TPwdBase::TUpdateScope loading(&copy);
                      copy.GetItems().ReadFrom(r);
                  });
              }),
              "Stream read error");  // a count of 1 announces a description that is not there
}

// ---------------------------------------------------------------------------------------------
// Auto-fill data

TEST_F(FieldsTest, FingerprintIsTheBase64OfTheSha1OfNameValuePairs) {
    TPwdPassword* record = AddRecord(base, {{"Title", "Bank"}, {"User name", "jo"}, {"Password", "s3cret"}});
    record->Edit();
    TAutoFillFieldsList& first = record->AutoFill().Add();
    TAutoFillFieldsList& second = record->AutoFill().Add();
    TAutoFillFieldsList& none = record->AutoFill().Add();
    for (TAutoFillFieldsList* mapping : {&first, &second}) {
        TAutoFillField& user = mapping->Add();
        user.SetName("user");
        user.SetFieldId(1);
        // Field id 77 is in no layout, so this pair is left out of the hash.
        TAutoFillField& gone = mapping->Add();  // names no field: left out
        gone.SetName("gone");
        gone.SetFieldId(77);
        TAutoFillField& pass = mapping->Add();
        pass.SetName("pass");
        pass.SetFieldId(8);
    }
    record->Post();
    // The hash input is name:value for each existing field, in list order, with no separator
    // between pairs, for example "user:jo" followed by "pass:s3cret".
    EXPECT_EQ(first.GetFingerprint(), OpenSslFingerprint("user:jopass:s3cret"));
    // The 20-byte digest takes 28 Base64 characters.
    EXPECT_EQ(first.GetFingerprint().size(), 28u);
    EXPECT_EQ(second.GetFingerprint(), first.GetFingerprint());
    // A mapping with no entries hashes empty input.
    EXPECT_EQ(none.GetFingerprint(), "2jmj7l5rSw0yVb/vlWAYkK/YBwk=");  // SHA-1 of nothing

    // Kept until the record is written, which computes it afresh.
    Change(record, "User name", "ann");
    // After User name changes, the stored fingerprint is still the old one until writing the items
    // recomputes it.
    const std::string old = first.GetFingerprint();
    EXPECT_EQ(old, OpenSslFingerprint("user:jopass:s3cret"));
    TMemoryStream file;
    WriteFile(file, [&](TCryptStream& w) { base.GetItems().WriteTo(w); });
    EXPECT_EQ(first.GetFingerprint(), OpenSslFingerprint("user:annpass:s3cret"));
}

TEST_F(FieldsTest, AutoFillSettersMarkModifiedAndCopiesFollowFieldNames) {
    TPwdPassword* record = AddRecord(base, {{"Title", "Bank"}});
    record->Edit();
    TAutoFillFieldsList& mapping = record->AutoFill().Add();
    TAutoFillField& entry = mapping.Add();
    base.SetModified(false);
    // Setting the empty name a new entry already has does not mark the base; a real change does.
    entry.SetName("");
    EXPECT_FALSE(base.Modified());
    entry.SetName("user");
    EXPECT_TRUE(base.Modified());
    entry.SetFieldId(1);
    TAutoFillField& other = mapping.Add();
    other.SetName("code");
    other.SetFieldId(2);  // Account: no such field in the target layout
    mapping.SetName("login");
    record->Post();

    // In another database the user-name field has another id; Account does not exist there.
    TPwdBase target;
    TPwdFolder* folder = AddFolder(target, "F", 0);
    folder->OwnFields()->AddField("USER NAME", ftText, fstRegular, 41);
    auto* copy = static_cast<TPwdPassword*>(folder->GetItems().AddItem(itPassword, false));
    // Assign maps each auto-fill entry by its field's name, ignoring case. user follows to id 41
    // in the target, and code pointed at Account, which the target layout lacks, so it is dropped.
    copy->Assign(*record);
    ASSERT_EQ(copy->AutoFill().Count(), 1);
    const TAutoFillFieldsList& copied = copy->AutoFill().GetItem(0);
    EXPECT_EQ(copied.Name(), "login");
    ASSERT_EQ(copied.Count(), 1);
    EXPECT_EQ(copied.GetItem(0).Name(), "user");
    EXPECT_EQ(copied.GetItem(0).FieldId(), 41);
    copy->Post();
}

}  // namespace
}  // namespace qv
