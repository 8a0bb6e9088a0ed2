#include "app/PwdGenUI.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

#include "app/PwdMgrApp.h"
#include "app/pwdgen.h"
#include "base/Format.h"
#include "base/IniFile.h"
#include "base/Locale.h"
#include "net/SSLUtils.h"

namespace qv {

namespace {

namespace msg = res::pwdmgrapp;

constexpr char kSection[] = "PwdGenerator";
constexpr char kTemplatesCount[] = "TemplatesCount";
constexpr std::int32_t kMaxTemplates = 1000;
constexpr char kTemplateKey[] = "Template";

// The field names are also the settings keys.
constexpr char kLength[] = "Length";
constexpr char kLowerCase[] = "LowerCase";
constexpr char kUpperCase[] = "UpperCase";
constexpr char kDigits[] = "Digits";
constexpr char kSpecial[] = "Special";
constexpr char kCustomChars[] = "CustomChars";
constexpr char kExcludeChars[] = "ExcludeChars";
constexpr char kTemplate[] = "Template";
constexpr char kResult[] = "Result";

constexpr char kDefaultLength[] = "8";
constexpr const char* kBuiltInTemplates[] = {"\"PW\"Aa$C9", "AA9$$"};

// The length as the user or the settings file wrote it: trimmed, an optional sign and decimal
// digits, 0 for anything else. In 64 bits and saturating, so that a number too large for 32 bits
// reads as too large rather than as 0 or as a wrapped-around small length.
std::int64_t LengthOf(std::string_view text) {
    text = Trimmed(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return 0;
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 10;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value >= kLimit ? kLimit : value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

std::int32_t ToInt32(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

void LoadHistory(const TIniFile& settings, std::vector<std::string>& history) {
    history.clear();
    const std::int32_t count = settings.ReadInteger(kSection, kTemplatesCount, -1);
    if (count == -1) {
        history.assign(std::begin(kBuiltInTemplates), std::end(kBuiltInTemplates));
        return;
    }
    // Entries missing from the file stay in the history as empty templates. A count beyond any
    // real history (an edited file) would read keys for ever: the history keeps its first ones.
    const std::int32_t kept = std::min(count, kMaxTemplates);
    for (std::int32_t i = 0; i < kept; ++i)
        history.push_back(settings.ReadString(kSection, kTemplateKey + std::to_string(i), ""));
}

// Stores the options; returns the template used, trimmed.
std::string SaveOptions(TIniFile& settings, const TEditorFields& fields) {
    settings.WriteInt64(kSection, kLength, LengthOf(fields.FieldByName(kLength).Value()));
    for (const char* name : {kLowerCase, kUpperCase, kDigits, kSpecial})
        settings.WriteBool(kSection, name, fields.FieldByName(name).AsBoolean());
    settings.WriteString(kSection, kCustomChars, fields.FieldByName(kCustomChars).Value());
    settings.WriteString(kSection, kExcludeChars, fields.FieldByName(kExcludeChars).Value());
    std::string used(Trimmed(fields.FieldByName(kTemplate).Value()));
    settings.WriteString(kSection, kTemplate, used);
    return used;
}

// The history with used first; "" for used keeps the history's order.
void SaveHistory(TIniFile& settings, std::string used, std::vector<std::string>& history) {
    if (used.empty() && !history.empty()) used = history.front();
    if (!used.empty() && std::none_of(history.begin(), history.end(),
                                      [&used](const std::string& entry) { return SameTextAscii(entry, used); }))
        history.push_back(used);
    // The count is the history's size even when an entry equal to the template used (a case-only
    // difference) is written after it below, beyond the count: the next load leaves it out.
    settings.WriteInteger(kSection, kTemplatesCount, static_cast<std::int32_t>(history.size()));
    settings.WriteString(kSection, kTemplateKey + std::string("0"), used);
    std::int32_t number = 1;
    for (const std::string& entry : history) {
        if (entry != used) settings.WriteString(kSection, kTemplateKey + std::to_string(number++), entry);
    }
}

}  // namespace

// =============================================================================================
// TPwdGenUI

void TPwdGenUI::Generate(std::string& result, bool showErrors) {
    result.clear();
    try {
        if (Executing()) {
            // The window's values are read afresh even when they were read already, and OK
            // reads the window again afterwards.
            SetValuesRead(false);
            const bool read = ReadValues();
            SetValuesRead(false);
            if (!read) return;
        }
        const TEditorFields& fields = Fields();
        std::uint8_t flags = 0;
        if (fields.FieldByName(kUpperCase).AsBoolean()) flags |= pgUpper;
        if (fields.FieldByName(kLowerCase).AsBoolean()) flags |= pgLower;
        if (fields.FieldByName(kDigits).AsBoolean()) flags |= pgDigits;
        if (fields.FieldByName(kSpecial).AsBoolean()) flags |= pgSpecial;
        TPwdMgrApp& app = App();
        GeneratePassword(result, ToInt32(LengthOf(fields.FieldByName(kLength).Value())), flags,
                         fields.FieldByName(kCustomChars).Value(), fields.FieldByName(kExcludeChars).Value(),
                         fields.FieldByName(kTemplate).Value(),
                         [&app](std::uint8_t* buffer, std::size_t count) { app.RandomBytes(buffer, count); });
    } catch (...) {
        result.clear();
        if (!showErrors) return;
        try {
            App().ShowException();
        } catch (...) {
            // The error box itself failed; the caller only learns that no password came.
        }
    }
}

bool TPwdGenUI::Validate() {
    if (!TCustomEditor::Validate()) return false;
    if (ReadOnly()) return true;
    TEditorField& length = Fields().FieldByName(kLength);
    if (LengthOf(length.Value()) < kMinPwdGenLength) {
        length.ShowError(msg::sInvalidLength);
        return false;
    }
    return true;
}

// =============================================================================================
// The command

void RunPasswordGenerator(TPwdMgrApp& app, TPwdGenUI& editor, std::string& password, bool standAlone) {
    password.clear();
    // Ends before the dialog shows, or when the command fails before that.
    TWaitScope wait(app);
    // A TLS library that cannot be loaded shows up at the first draw, as the first password's error.
    InitSSL();
    InitSSLUtils();

    editor.SetCaption(msg::sPasswordGenerator);
    editor.SetMode(true);
    editor.SetStandAlone(standAlone);

    TIniFile& settings = app.GetSettings();
    TEditorFields& fields = editor.Fields();
    // A length from the file that the dialog's range cannot show (a hand-edited or damaged file)
    // is clamped into that range, so the first password and the dialog agree.
    const std::int64_t length = std::clamp<std::int64_t>(
        LengthOf(settings.ReadString(kSection, kLength, kDefaultLength)), kMinPwdGenLength, kMaxPwdGenLength);
    fields.Add(kLength, msg::sPwdLength, std::to_string(length), true);
    const auto addBoolean = [&](const char* name, const std::string& caption, bool defaultValue) {
        fields.Add(name, caption, settings.ReadBool(kSection, name, defaultValue) ? "1" : "");
    };
    addBoolean(kLowerCase, std::string(msg::sPwdLowerCase) + " (a-z)", true);
    addBoolean(kUpperCase, std::string(msg::sPwdUpperCase) + " (A-Z)", true);
    addBoolean(kDigits, std::string(msg::sPwdDigits) + " (0-9)", true);
    addBoolean(kSpecial, std::string(msg::sPwdSymbols) + " ($,%,!,@, ...)", false);
    fields.Add(kCustomChars, msg::sPwdCustom, settings.ReadString(kSection, kCustomChars, ""));
    fields.Add(kExcludeChars, msg::sPwdExclude, settings.ReadString(kSection, kExcludeChars, ""));
    fields.Add(kTemplate, msg::sPwdTemplate, settings.ReadString(kSection, kTemplate, ""));

    LoadHistory(settings, editor.Templates());

    std::string first;
    editor.Generate(first, true);
    fields.Add(kResult, msg::sPassword, first);

    const TEditorSession session(editor);
    wait.End();
    if (!editor.Execute()) return;

    password = fields.FieldByName(kResult).Value();
    // The options go with a password only; the history is written on every OK, and without a
    // password no template counts as used.
    std::string used;
    if (!password.empty()) used = SaveOptions(settings, fields);
    SaveHistory(settings, used, editor.Templates());
}

}  // namespace qv
