/*
 * Keeps an item's rights entries, each pairing a user or group GUID with the letters it is allowed
 * and denied. Add, Assign and Clear first ask the owning database, if there is one, for right A.
 * ReadFrom and WriteTo carry the list through a stream, and RightsLogText and ReadRightsLogText
 * turn it into a change-log text and back again.
 */
#include "database/PwdRights.h"

#include <algorithm>

#include "database/PwdDatabase.h"
#include "database/PwdStreamHelpers.h"

namespace qv {

void TPwdPermissionsList::CheckAdmin() const {
    if (m_owner != nullptr) m_owner->CheckRights("A");
}

TPwdPermission& TPwdPermissionsList::Add(const TGuid& userGuid, const std::string& allowed, const std::string& denied) {
    CheckAdmin();
    auto entry = std::make_unique<TPwdPermission>(this);
    entry->UserGuid = userGuid;
    entry->Allowed = allowed;
    entry->Denied = denied;
    m_entries.push_back(std::move(entry));
    return *m_entries.back();
}

void TPwdPermissionsList::Assign(const TPwdPermissionsList& source) {
    CheckAdmin();
    // Runs after the rights test, so even a self-assignment needs right A; without this return the
    // clear would empty the source before it is copied.
    if (&source == this) return;
    m_entries.clear();
    for (const auto& from : source.m_entries) {
        auto entry = std::make_unique<TPwdPermission>(this);
        entry->UserGuid = from->UserGuid;
        entry->Allowed = from->Allowed;
        entry->Denied = from->Denied;
        m_entries.push_back(std::move(entry));
    }
}

void TPwdPermissionsList::Clear() {
    CheckAdmin();
    m_entries.clear();
}

void TPwdPermissionsList::WriteTo(TCryptStream& stream) const {
    stream.WriteInt32(Count());
    for (const auto& entry : m_entries) {
        detail::WriteGuid(stream, entry->UserGuid);
        stream.WriteString(entry->Allowed);
        stream.WriteString(entry->Denied);
        detail::WriteBlockEnd(stream, entry->BlockIndex);
    }
    detail::WriteBlockEnd(stream, BlockIndex);
}

void TPwdPermissionsList::ReadFrom(TCryptStream& stream) {
    // The flag is true when the list has no owner or the owner's HasVersion(40001) holds; every
    // entry and the list's own end use the same flag.
    const bool blockEnds = m_owner == nullptr || m_owner->HasVersion(40001);
    m_entries.clear();
    const std::int32_t count = detail::ReadCount(stream);
    for (std::int32_t i = 0; i < count; ++i) {
        auto entry = std::make_unique<TPwdPermission>(this);
        entry->UserGuid = detail::ReadGuid(stream);
        entry->Allowed = stream.ReadString();
        entry->Denied = stream.ReadString();
        detail::ReadBlockEnd(stream, entry->BlockIndex, blockEnds);
        m_entries.push_back(std::move(entry));
    }
    detail::ReadBlockEnd(stream, BlockIndex, blockEnds);
}

namespace {

constexpr std::string_view kRightsTag = "rights:";

/// Rights letters are upper-case ASCII; the form leans on it for its separators.
bool PlainLetters(std::string_view letters) {
    return std::all_of(letters.begin(), letters.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

std::string RightsLogText(const TPwdPermissionsList* own) {
    std::string text(kRightsTag);
    if (own == nullptr) return text;
    for (int k = 0; k < own->Count(); ++k) {
        const TPwdPermission& entry = own->GetEntry(k);
        // One character outside A–Z in any entry empties the whole result, so no partial record is
        // logged. For example, {g1, "AB", ""} and {g2, "", "C"} give "rights:", g1's text,
        // "=AB/;", g2's text and "=/C".
        if (!PlainLetters(entry.Allowed) || !PlainLetters(entry.Denied)) return {};
        if (k > 0) text += ';';
        text += GuidToString(entry.UserGuid) + "=" + entry.Allowed + "/" + entry.Denied;
    }
    return text;
}

bool ReadRightsLogText(std::string_view text, TPwdPermissionsList& list) {
    if (!text.starts_with(kRightsTag)) return false;
    text.remove_prefix(kRightsTag.size());
    struct TEntry {
        TGuid User;
        std::string Allowed;
        std::string Denied;
    };
    std::vector<TEntry> entries;
    while (!text.empty()) {
        // When no ';' is left, find returns npos and min turns it into the text's length, so the
        // last entry runs to the end.
        const std::size_t end = std::min(text.find(';'), text.size());
        const std::string_view one = text.substr(0, end);
        const std::size_t equals = one.find('=');
        const std::size_t slash = one.find('/');
        TEntry entry;
        // The first '=' and the first '/' split the entry; a '/' before the '=' or an unreadable
        // GUID rejects the whole text.
        if (equals == std::string_view::npos || slash == std::string_view::npos || slash < equals ||
            !TryStringToGuid(one.substr(0, equals), entry.User))
            return false;
        entry.Allowed = one.substr(equals + 1, slash - equals - 1);
        entry.Denied = one.substr(slash + 1);
        if (!PlainLetters(entry.Allowed) || !PlainLetters(entry.Denied)) return false;
        entries.push_back(std::move(entry));
        // A separator must be followed by an entry.
        if (end == text.size()) break;
        text.remove_prefix(end + 1);
        // A trailing ';' leaves nothing after it and rejects the text, while "rights:" alone skips
        // the loop and just empties the list.
        if (text.empty()) return false;
    }
    // All entries are gathered first, so the list changes only after the whole text has parsed.
    list.Clear();
    for (const TEntry& entry : entries) list.Add(entry.User, entry.Allowed, entry.Denied);
    return true;
}

}  // namespace qv
